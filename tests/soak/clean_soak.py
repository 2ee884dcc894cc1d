#!/usr/bin/env python3
"""Soak: Clean Disk (every action the file system takes) on NTFS through ntfs-3g and exFAT
through exfat-fuse while another process reads, appends to and renames live files, and while
the run gets SIGTERM, SIGHUP, SIGINT or SIGKILL at a random moment. Afterwards: every live file
the other process did not write is byte-identical, with its size and times; every appended file
holds all its appends; no work file is left; the file system checker finds nothing.

Not run by CI. Needs root, loop devices and /dev/fuse.

Usage: tests/soak/clean_soak.py NORVEX_CLI [REPEATS] [SEED]
"""

import hashlib
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

WORK_NAME = re.compile(r"^(TMPDIR\d{6}|DELTEMP\d{5}|\d{12}|[~_$#!]|\.fuse_hidden.*)$", re.IGNORECASE)
SIGNALS = [signal.SIGTERM, signal.SIGHUP, signal.SIGINT, signal.SIGKILL]


def sh(*args, **kw):
    return subprocess.run([str(a) for a in args], check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw)


class Volume:
    def __init__(self, kind, tmp):
        self.kind, self.tmp = kind, tmp
        self.image = os.path.join(tmp, "vol.img")
        self.point = os.path.join(tmp, "mnt")
        self.loop = None
        os.makedirs(self.point, exist_ok=True)

    def make(self):
        with open(self.image, "wb") as f:
            f.truncate(24 << 20)
        if self.kind == "ntfs":
            sh("mkntfs", "-q", "-F", "-f", "-c", "4096", self.image)
        else:
            sh("mkfs.exfat", "-c", "4K", self.image)

    def mount(self):
        if self.kind == "ntfs":
            sh("ntfs-3g", self.image, self.point)
        else:
            self.loop = sh("losetup", "-f", "--show", self.image).stdout.decode().strip()
            sh("mount.exfat-fuse", self.loop, self.point)

    def unmount(self):
        subprocess.run(["sync"])
        for _ in range(50):
            if not os.path.ismount(self.point):
                break
            if subprocess.run(["umount", self.point], stderr=subprocess.DEVNULL).returncode == 0:
                break
            time.sleep(0.1)
        for _ in range(50):
            if not os.path.ismount(self.point):
                break
            time.sleep(0.05)
        if self.loop:
            subprocess.run(["losetup", "-d", self.loop], stderr=subprocess.DEVNULL)
            self.loop = None

    def fsck(self):
        if self.kind == "ntfs":
            r = subprocess.run(["ntfsfix", "-n", self.image], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            out = r.stdout.decode(errors="replace")
            return r.returncode == 0 and "error" not in out.lower(), out
        r = subprocess.run(["fsck.exfat", "-n", self.image], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        return r.returncode == 0, r.stdout.decode(errors="replace")


class Other(threading.Thread):
    """Reads, appends to and renames its own files until told to stop."""

    def __init__(self, point, readers, appenders, renamers, rnd):
        super().__init__(daemon=True)
        self.point, self.readers, self.rnd = point, readers, rnd
        self.appends = {a: [] for a in appenders}
        self.names = {r: r for r in renamers}  # original name -> current name
        self.stop = threading.Event()

    def run(self):
        n = 0
        while not self.stop.is_set():
            n += 1
            try:
                with open(os.path.join(self.point, self.rnd.choice(self.readers)), "rb") as f:
                    f.read()
            except OSError:
                pass
            a = self.rnd.choice(list(self.appends))
            line = ("append %06d\n" % n).encode()
            try:
                fd = os.open(os.path.join(self.point, a), os.O_WRONLY | os.O_APPEND)
                try:
                    if os.write(fd, line) == len(line):
                        self.appends[a].append(line)
                finally:
                    os.close(fd)
            except OSError:
                pass
            r = self.rnd.choice(list(self.names))
            cur = self.names[r]
            new = r if cur != r else r + ".moved"
            try:
                os.rename(os.path.join(self.point, cur), os.path.join(self.point, new))
                self.names[r] = new
            except OSError:
                pass
            time.sleep(0.002)


def populate(point, rnd):
    files = {}
    for i in range(40):
        rel = ("d%d/" % (i % 4) if i % 3 == 0 else "") + "live%02d.bin" % i
        size = rnd.choice([0, 1, 700, 4095, 4096, 4097, 5000, 12000, 20000])
        data = rnd.randbytes(size)
        p = os.path.join(point, rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(data)
        files[rel] = data
    for rel in files:
        os.utime(os.path.join(point, rel), ns=(1_600_000_000_000_000_000 + rnd.randrange(10**15),
                                                1_500_000_000_000_000_000 + rnd.randrange(10**15)))
    extra = {}
    for name in ("app0.log", "app1.log", "ren0.bin", "ren1.bin"):
        data = rnd.randbytes(rnd.choice([100, 5000]))
        with open(os.path.join(point, name), "wb") as f:
            f.write(data)
        extra[name] = data
    # Deleted content for the erasers to find.
    for i in range(5):
        p = os.path.join(point, "gone%d.bin" % i)
        with open(p, "wb") as f:
            f.write(rnd.randbytes(30000))
    os.sync()
    for i in range(5):
        os.remove(os.path.join(point, "gone%d.bin" % i))
    os.sync()
    return files, extra


def one_run(kind, cli, rnd, rep, duration):
    tmp = tempfile.mkdtemp(prefix="norvex-soak-")
    vol = Volume(kind, tmp)
    problems = []
    try:
        vol.make()
        vol.mount()
        files, extra = populate(vol.point, rnd)
        stats = {rel: os.stat(os.path.join(vol.point, rel)) for rel in files}
        readers = list(files)[:10]  # read by the other process: their access times move
        other = Other(vol.point, readers, ["app0.log", "app1.log"], ["ren0.bin", "ren1.bin"], random.Random(rnd.random()))
        args = ["--tips", "--free-space"] + (["--entries"] if kind == "ntfs" else [])
        sig = rnd.choice(SIGNALS)
        delay = rnd.uniform(0, duration) if duration else 1e9
        other.start()
        t = time.time()
        proc = subprocess.Popen([cli, "clean", "--yes", *args, vol.point], stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        while proc.poll() is None and time.time() - t < delay:
            time.sleep(0.005)
        if proc.poll() is None:
            proc.send_signal(sig)
        _, err = proc.communicate(timeout=600)
        elapsed = time.time() - t
        other.stop.set()
        other.join()
        log = err.decode(errors="replace")
        # The watcher of a killed run works right after its end.
        for _ in range(100):
            if not [n for n in os.listdir(vol.point) if WORK_NAME.match(n)]:
                break
            time.sleep(0.1)
        left = [n for n in os.listdir(vol.point) if WORK_NAME.match(n)]
        if left:
            problems.append("work files left: %s" % left)
        if " Stopped," in log:
            problems.append("the run stopped on a check: " + log)
        for rel, data in files.items():
            p = os.path.join(vol.point, rel)
            st = os.stat(p)
            want = stats[rel]
            times_ok = st.st_mtime_ns == want.st_mtime_ns and (rel in readers or st.st_atime_ns == want.st_atime_ns)
            if st.st_size != len(data) or not times_ok:
                problems.append("%s: size/times %s -> %s" % (rel, (want.st_size, want.st_mtime_ns, want.st_atime_ns),
                                                             (st.st_size, st.st_mtime_ns, st.st_atime_ns)))
            with open(p, "rb") as f:
                if f.read() != data:
                    problems.append("%s: content changed" % rel)
        for a, lines in other.appends.items():
            with open(os.path.join(vol.point, a), "rb") as f:
                got = f.read()
            want = extra[a] + b"".join(lines)
            if not got.startswith(want) or len(got) - len(want) >= 14:
                problems.append("%s: appends lost (%d bytes, want %d)" % (a, len(got), len(want)))
        for r, cur in other.names.items():
            with open(os.path.join(vol.point, cur), "rb") as f:
                if f.read() != extra[r]:
                    problems.append("%s (now %s): content changed" % (r, cur))
        vol.unmount()
        ok, out = vol.fsck()
        if not ok:
            problems.append("fsck: " + out[-400:])
        print("%s #%02d %-7s at %9.2fs (ran %5.2fs) exit %4d: %s" % (
            kind, rep, sig.name, delay, elapsed, proc.returncode, "ok" if not problems else "FAILED"), flush=True)
        for p in problems:
            print("    " + p, flush=True)
        return not problems, elapsed
    finally:
        vol.unmount()
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    cli = os.path.realpath(sys.argv[1])
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    seed = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    rnd = random.Random(seed)
    failed = 0
    total = 0
    for kind in ("ntfs", "exfat"):
        # A run without a signal first, to know how long a whole run takes; then the
        # signalled ones.
        duration = None
        for rep in range(repeats + 1):
            ok, elapsed = one_run(kind, cli, rnd, rep, duration)
            if rep == 0:
                duration = max(1.0, elapsed)
            total += 1
            failed += 0 if ok else 1
    print("%d passed, %d failed" % (total - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
