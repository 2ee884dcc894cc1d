#!/usr/bin/env python3
"""The desktop window against norvex-cli on one image, page cache warm, in one run.

  bench/window_bench.py IMAGE [--runs N] [--build DIR] [--deep]

Each run starts `norvex-cli scan IMAGE` (result table to /dev/null) under /usr/bin/time -v,
for its wall time and peak resident memory, and norvex_window_bench on the same image under
QT_QPA_PLATFORM=offscreen, which reports the time from the Start Scan click to the painted,
filled list, the time to sort the full list by name, the model calls per repaint while the
full list is scrolled a page at a time, and the window's resident memory after the scan.
Prints medians with min-max, the ratios and the goals. Build first (the window needs the GUI):
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNORVEX_BUILD_BENCH=ON
  cmake --build build --target norvex-cli norvex_window_bench -j2
"""
import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time


def cli_run(cli, image, deep):
    cmd = ["/usr/bin/time", "-v", cli, "scan"] + (["--deep"] if deep else []) + [image]
    t0 = time.perf_counter()
    out = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, check=True)
    wall = time.perf_counter() - t0
    peak = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", out.stderr).group(1))
    return wall, peak


def window_run(bench, image, deep, env):
    cmd = [bench, image] + (["--deep"] if deep else [])
    out = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, check=True, env=env)
    return json.loads(out.stdout.strip().splitlines()[-1])


def spread(values, unit="", fmt="%.3f"):
    return (fmt + "%s (min " + fmt + ", max " + fmt + ")") % (statistics.median(values), unit, min(values), max(values))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("image")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--build", default="build")
    ap.add_argument("--deep", action="store_true")
    a = ap.parse_args()
    cli = os.path.join(a.build, "cli", "norvex-cli")
    bench = os.path.join(a.build, "bench", "norvex_window_bench")
    for p in (cli, bench):
        if not os.access(p, os.X_OK):
            sys.exit("missing %s: build it first (see the top of this script)" % p)

    config = tempfile.mkdtemp(prefix="norvex-window-bench-")
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen", XDG_CONFIG_HOME=config)
    # Warm the page cache with one untimed run of each.
    cli_run(cli, a.image, a.deep)
    window_run(bench, a.image, a.deep, env)

    cli_wall, cli_peak, win = [], [], []
    for _ in range(a.runs):
        w, p = cli_run(cli, a.image, a.deep)
        cli_wall.append(w)
        cli_peak.append(p)
        win.append(window_run(bench, a.image, a.deep, env))

    rows = {r["rows"] for r in win}
    scan = [r["scan_s"] for r in win]
    sort = [r["sort_name_s"] for r in win]
    rss = [r["rss_after_scan_kib"] for r in win]
    rss_before = [r["rss_before_scan_kib"] for r in win]
    page = max(r["page_rows"] * r["shown_columns"] for r in win)
    scroll_max = max(r["scroll_data_calls_max"] for r in win)
    scroll_text_max = max(r["scroll_text_calls_max"] for r in win)
    repaint_max = max(r["repaint_data_calls_max"] for r in win)
    repaint_text_max = max(r["repaint_text_calls_max"] for r in win)
    line_median = statistics.median(r["line_data_calls_median"] for r in win)
    line_max = max(r["line_data_calls_max"] for r in win)

    scan_ratio = statistics.median(scan) / statistics.median(cli_wall)
    mem_margin_mib = (statistics.median(rss) - statistics.median(cli_peak)) / 1024
    print("image %s, %d runs, rows listed %s%s" % (a.image, a.runs, sorted(rows), ", deep scan" if a.deep else ""))
    print("scan    norvex-cli scan wall      %s" % spread(cli_wall, " s"))
    print("        window click to list      %s" % spread(scan, " s"))
    print("        ratio window/cli          %.2f   (goal <= 1.5)  %s" % (scan_ratio, "met" if scan_ratio <= 1.5 else "MISSED"))
    print("sort    by name, full list        %s   (goal <= 0.3 s)  %s"
          % (spread(sort, " s"), "met" if statistics.median(sort) <= 0.3 else "MISSED"))
    print("scroll  page on screen            %d cells (%d rows x %d columns)"
          % (page, win[0]["page_rows"], win[0]["shown_columns"]))
    print("        per page scroll, max      %d data() calls, %d of them for a cell's text" % (scroll_max, scroll_text_max))
    print("        per full repaint, max     %d data() calls, %d of them for a cell's text" % (repaint_max, repaint_text_max))
    print("        per one-row scroll        median %d, max %d data() calls" % (line_median, line_max))
    print("        goal: at most one page of cells per repaint  %s"
          % ("met" if max(repaint_max, scroll_max, line_max) <= page else "MISSED (calls), text %s"
             % ("met" if max(repaint_text_max, scroll_text_max) <= page else "MISSED")))
    print("memory  norvex-cli scan peak RSS  %s" % spread([p / 1024 for p in cli_peak], " MiB", "%.1f"))
    print("        window RSS before scan    %s" % spread([p / 1024 for p in rss_before], " MiB", "%.1f"))
    print("        window RSS after scan     %s" % spread([p / 1024 for p in rss], " MiB", "%.1f"))
    print("        window - cli peak         %+.1f MiB   (goal <= +60 MiB)  %s"
          % (mem_margin_mib, "met" if mem_margin_mib <= 60 else "MISSED"))
    print(json.dumps({"cli_wall_s": cli_wall, "cli_peak_kib": cli_peak, "window": win}))


if __name__ == "__main__":
    main()
