#!/usr/bin/env python3
"""NTFS engine benchmark against peer tools, on one image, page cache warm.

  bench/ntfs_bench.py IMAGE [--runs N] [--build DIR]

Scan: `norvex-cli scan IMAGE` (result table to /dev/null) beside `ntfsundelete --scan`,
`fls -r -d -p` and the floor, dd of the $MFT's bytes at their places in the image.
Recovery: the engine recovering the volume's largest deleted file (Google Benchmark
BM_NtfsRecoverLargestDeletedFile) beside dd copying the same clusters into a file.
Prints medians with min-max and the ratios. Build first:
  cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DNORVEX_BUILD_BENCH=ON
  cmake --build build-bench --target norvex-cli norvex_bench -j2
"""
import argparse
import json
import os
import re
import resource
import statistics
import subprocess
import sys
import tempfile
import time


def run_timed(cmd, **kw):
    t0 = time.perf_counter()
    subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True, **kw)
    return time.perf_counter() - t0


def max_rss_kib(cmd):
    out = subprocess.run(["/usr/bin/time", "-f", "%M"] + cmd, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, text=True, check=True)
    return int(out.stderr.strip().splitlines()[-1])


def extents(image, record, cluster_size):
    """Runs (lcn, count) of the unnamed $DATA of a record, from The Sleuth Kit's istat."""
    out = subprocess.run(["istat", image, str(record)], capture_output=True, text=True, check=True).stdout
    part = out.split("Type: $DATA (128-", 1)[1]
    part = part.split("\n", 1)[1]
    part = re.split(r"\nType: ", part)[0]
    clusters = [int(x) for x in part.split() if x.isdigit()]
    runs = []
    for c in clusters:
        if runs and runs[-1][0] + runs[-1][1] == c:
            runs[-1][1] += 1
        elif c != 0:
            runs.append([c, 1])
    return runs


def dd_runs(image, runs, cluster_size, dest):
    """dd of each run, at its place in the image, into dest (a file or /dev/null)."""
    t0 = time.perf_counter()
    pos = 0
    for lcn, count in runs:
        cmd = ["dd", "if=" + image, "of=" + dest, "bs=1M", "iflag=skip_bytes,count_bytes",
               "skip=%d" % (lcn * cluster_size), "count=%d" % (count * cluster_size), "status=none"]
        if dest != "/dev/null":
            cmd += ["oflag=seek_bytes", "seek=%d" % pos, "conv=notrunc"]
        subprocess.run(cmd, check=True)
        pos += count * cluster_size
    return time.perf_counter() - t0


def summary(xs):
    return statistics.median(xs), min(xs), max(xs)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("image")
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--fls-runs", type=int, default=None,
                    help="runs of fls (default: --runs); 0 leaves it out, it takes minutes per run")
    ap.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..", "build-bench"))
    a = ap.parse_args()
    cli = os.path.join(a.build, "cli", "norvex-cli")
    bench = os.path.join(a.build, "bench", "norvex_bench")
    image = os.path.abspath(a.image)
    cluster_size = int(re.search(r"Cluster Size: (\d+)", subprocess.run(
        ["fsstat", image], capture_output=True, text=True, check=True).stdout).group(1))
    mft = extents(image, 0, cluster_size)
    subprocess.run(["cat", image], stdout=subprocess.DEVNULL, check=True)  # warm the cache

    tools = {
        "norvex-cli scan": [cli, "scan", image],
        "ntfsundelete --scan": ["ntfsundelete", "--scan", "--force", image],
        "fls -r -d -p": ["fls", "-r", "-d", "-p", image],
    }
    fls_runs = a.runs if a.fls_runs is None else a.fls_runs
    if fls_runs == 0:
        del tools["fls -r -d -p"]
    times = {k: [] for k in tools}
    times["dd of $MFT (floor)"] = []
    for i in range(a.runs):
        for name, cmd in tools.items():
            if name.startswith("fls") and i >= fls_runs:
                continue
            times[name].append(run_timed(cmd))
        times["dd of $MFT (floor)"].append(dd_runs(image, mft, cluster_size, "/dev/null"))
    found = subprocess.run([cli, "scan", image], capture_output=True, text=True).stdout.count("\n") - 1
    rss = max_rss_kib([cli, "scan", image])

    print("image: %s, cluster %d, $MFT %d bytes in %d run(s), runs: %d, deleted files listed: %d"
          % (image, cluster_size, sum(c for _, c in mft) * cluster_size, len(mft), a.runs, found))
    print("%-22s %10s %21s %10s" % ("scan", "median s", "min-max s", "ratio"))
    ours = statistics.median(times["norvex-cli scan"])
    for name, xs in times.items():
        med, lo, hi = summary(xs)
        print("%-22s %10.3f %10.3f-%-10.3f %9.2fx" % (name, med, lo, hi, ours / med))
    print("norvex-cli scan max RSS: %d KiB" % rss)

    # Recovery of the largest deleted file, against dd of the same clusters into a file.
    with tempfile.TemporaryDirectory(dir=os.path.dirname(image)) as tmp:
        target = os.path.join(tmp, "recovered")
        env = dict(os.environ, NORVEX_NTFS_BENCH_IMAGE=image, NORVEX_NTFS_BENCH_TARGET=target)
        out = subprocess.run([bench, "--benchmark_filter=NtfsRecover", "--benchmark_repetitions=%d" % a.runs,
                              "--benchmark_format=json"], env=env, capture_output=True, text=True, check=True).stdout
        rows = [b for b in json.loads(out)["benchmarks"] if b.get("run_type") == "iteration"]
        record, size = int(rows[0]["record"]), int(rows[0]["size"])
        ours = [r["real_time"] / 1000.0 for r in rows]
        runs = extents(image, record, cluster_size)
        ddt = []
        for _ in range(a.runs):
            os.unlink(target) if os.path.exists(target) else None
            ddt.append(dd_runs(image, runs, cluster_size, target))
            subprocess.run(["truncate", "-s", str(size), target], check=True)
    print("\nrecovery of record %d (%d bytes, %d run(s))" % (record, size, len(runs)))
    print("%-22s %10s %21s %12s" % ("", "median s", "min-max s", "MB/s"))
    for name, xs in (("recover_ntfs", ours), ("dd of the same bytes", ddt)):
        med, lo, hi = summary(xs)
        print("%-22s %10.3f %10.3f-%-10.3f %12.1f" % (name, med, lo, hi, size / med / 1e6))
    print("throughput ratio recover_ntfs / dd: %.2f" % (statistics.median(ddt) / statistics.median(ours)))


if __name__ == "__main__":
    main()
