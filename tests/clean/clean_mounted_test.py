#!/usr/bin/env python3
"""Clean Disk on real mounted volumes, through norvex-cli clean.

Small volumes get live and deleted files, are mounted (ext4 through a loop device, FAT
through fusefat, NTFS through ntfs-3g on the image), cleaned and unmounted; then the image is
checked raw and with norvex-cli's own scan. Mounting needs root, loop devices and /dev/fuse:
without them every test is skipped with the reason. Every mount is undone whatever happens.

Usage: clean_mounted_test.py NORVEX_CLI [unittest arguments]
"""

import contextlib
import hashlib
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

CLI = None
RUN = 32  # length of the byte runs searched for in the image
WORK_NAME = re.compile(r"^(TMPDIR\d{6}|DELTEMP0000[01]|\d{12}|\.fuse_hidden.*)$", re.IGNORECASE)


def tool(name):
    return shutil.which(name) or shutil.which(name, path="/usr/sbin:/sbin:/usr/bin")


def why_not_mountable():
    if os.geteuid() != 0:
        return "mounting needs root"
    if not os.path.exists("/dev/fuse"):
        return "no /dev/fuse"
    for t in ("mkfs.ext4", "mkfs.fat", "mkntfs", "ntfs-3g", "fusefat", "losetup", "mcopy"):
        if not tool(t):
            return "missing tool " + t
    return None


SKIP = why_not_mountable()


def sh(*args, **kw):
    return subprocess.run([str(a) for a in args], check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw)


def noise(seed, n):
    return random.Random(seed).randbytes(n)


def wait_unmounted(point):
    for _ in range(100):
        if not os.path.ismount(point):
            return
        time.sleep(0.05)


@contextlib.contextmanager
def mounted(kind, image, point, read_only=False, no_pool=False):
    """Mounts image at point for the block; unmounts (and frees the loop device) always.
    no_pool: ext4 keeps a pool of free blocks that no program may write (2% of the volume,
    for its own metadata); emptying it lets a test see every free block overwritten."""
    os.makedirs(point, exist_ok=True)
    loop = None
    try:
        if kind == "ext4":
            loop = sh("losetup", "-f", "--show", image).stdout.decode().strip()
            sh("mount", "-t", "ext4", "-o", "ro" if read_only else "rw", loop, point)
            if no_pool:
                with open("/sys/fs/ext4/%s/reserved_clusters" % os.path.basename(loop), "w") as f:
                    f.write("0")
        elif kind == "fat":
            sh("fusefat", "-o", "ro" if read_only else "rw+", image, point)
        elif kind == "ntfs":
            sh("ntfs-3g", "-o", "ro" if read_only else "rw", image, point)
        else:
            raise ValueError(kind)
        yield point
    finally:
        subprocess.run(["sync"])
        for _ in range(50):
            if not os.path.ismount(point):
                break
            if subprocess.run(["umount", point], stderr=subprocess.DEVNULL).returncode == 0:
                wait_unmounted(point)
                break
            time.sleep(0.1)
        if os.path.ismount(point):
            subprocess.run(["umount", "-l", point], stderr=subprocess.DEVNULL)
        if loop:
            subprocess.run(["losetup", "-d", loop], stderr=subprocess.DEVNULL)


def make_image(kind, path, mib=8):
    with open(path, "wb") as f:
        f.truncate(mib << 20)
    if kind == "ext4":
        # 1 KiB blocks, no lazy init: a quiet, small file system.
        sh("mkfs.ext4", "-q", "-F", "-b", "1024", "-E", "lazy_itable_init=0,lazy_journal_init=0", path)
    elif kind == "fat":
        sh("mkfs.fat", "-F", "12", "-s", "8", path)  # 4 KiB clusters
    elif kind == "ntfs":
        sh("mkntfs", "-q", "-F", "-f", "-c", "4096", path)


def cluster_of(kind):
    return {"ext4": 1024, "fat": 4096, "ntfs": 4096}[kind]


def run_clean(args, target, **kw):
    return subprocess.run([CLI, "clean", "--yes", *args, target], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          stdin=subprocess.DEVNULL, timeout=kw.get("timeout", 300))


def free_bytes(point):
    st = os.statvfs(point)
    return st.f_bfree * st.f_frsize


def work_files(point):
    found = []
    for name in os.listdir(point):
        if WORK_NAME.match(name):
            found.append(name)
    return found


def live_files(point):
    """Size, times (ns) and mode of every live file under point."""
    out = {}
    for folder, dirs, files in os.walk(point):
        for name in files:
            p = os.path.join(folder, name)
            st = os.stat(p, follow_symlinks=False)
            out[os.path.relpath(p, point)] = (st.st_size, st.st_mtime_ns, st.st_atime_ns, st.st_mode & 0o777)
    return out


def live_contents(point):
    contents = {}
    for rel in live_files(point):
        with open(os.path.join(point, rel), "rb") as f:
            contents[rel] = hashlib.sha256(f.read()).hexdigest()
    return contents


def runs_found(image, secret):
    """How many of the secret's RUN-byte runs, taken at every 512th byte, the image still holds."""
    with open(image, "rb") as f:
        data = f.read()
    hits = 0
    for off in range(0, len(secret) - RUN, 512):
        if data.find(secret[off:off + RUN]) >= 0:
            hits += 1
    return hits


def scan_names(image):
    out = subprocess.run([CLI, "scan", "--json", image], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    data = json.loads(out.stdout.decode() or "{}")
    return {f.get("name") for f in data.get("files", [])}


LIVE_SIZES = {"empty.bin": 0, "one.bin": 1, "odd.bin": 5000, "edge.bin": 8192, "mid.bin": 1000,
              "sub/deep/file.bin": 3333, "readonly.bin": 777}


class MountedVolume(unittest.TestCase):
    kind = None

    def setUp(self):
        if SKIP:
            self.skipTest(SKIP)
        self.tmp = tempfile.mkdtemp(prefix="norvex-clean-")
        self.image = os.path.join(self.tmp, "vol.img")
        self.point = os.path.join(self.tmp, "mnt")
        make_image(self.kind, self.image)
        self.secret = noise(77, 96 * 1024)

    def tearDown(self):
        if os.path.ismount(self.point):
            subprocess.run(["umount", "-l", self.point])
        shutil.rmtree(self.tmp, ignore_errors=True)

    def mount(self, **kw):
        return mounted(self.kind, self.image, self.point, no_pool=self.kind == "ext4", **kw)

    def put(self, rel, data, mode=None):
        p = os.path.join(self.point, rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(data)
        if mode is not None:
            os.chmod(p, mode)

    def populate(self):
        """Deleted secrets first, so that the live files written after them land on their
        clusters and keep parts of them in their tips; then the live files."""
        with self.mount():
            for i in range(3):
                self.put("secret%d.doc" % i, self.secret[i * 32768:(i + 1) * 32768])
            filler = free_bytes(self.point) - 256 * 1024
            if filler > 0:
                self.put("secretfill.bin", (self.secret * (filler // len(self.secret) + 1))[:filler])
            os.sync()
            for name in os.listdir(self.point):
                if name.startswith("secret"):
                    os.remove(os.path.join(self.point, name))
            os.sync()
            for i, (rel, size) in enumerate(sorted(LIVE_SIZES.items())):
                self.put(rel, noise(1000 + i, size), 0o444 if rel == "readonly.bin" else None)
            os.utime(os.path.join(self.point, "odd.bin"), ns=(1_600_000_000_123_456_789, 1_500_000_000_987_654_321))
            os.sync()

    def populate_in_mount(self):
        pass

    def check_clean_volume(self, args):
        """Cleans the populated volume and checks every promise about live files and space."""
        self.populate()
        self.assertGreater(runs_found(self.image, self.secret), 0, "the fixture holds no deleted content")
        with self.mount():
            self.populate_in_mount()
            contents = live_contents(self.point)  # read first: reading may move the access times
            before = live_files(self.point)
            free_before = free_bytes(self.point)
            r = run_clean(args, self.point)
            log = r.stderr.decode()
            self.assertEqual(r.returncode, 0, log)
            for line in (" Erase cluster tips ...", " Erase free space ...", " Ok"):
                if line != " Erase cluster tips ..." or "--tips" in args:
                    self.assertIn(line, log)
            self.assertEqual(live_files(self.point), before, "live files changed size, times or mode")
            self.assertEqual(live_contents(self.point), contents, "live files changed content")
            self.assertEqual(work_files(self.point), [])
            self.assertLessEqual(abs(free_bytes(self.point) - free_before), 4 * cluster_of(self.kind))
        return log


@unittest.skipIf(SKIP, SKIP or "")
class Ext4(MountedVolume):
    kind = "ext4"

    def test_tips_and_free_space_leave_no_deleted_content(self):
        self.check_clean_volume(["--tips", "--free-space"])
        # ext4 may have used a free block for the work file's own extent index during the
        # run; such a block is freed again without ever being written in place, and can keep
        # one block of old content.
        self.assertLessEqual(runs_found(self.image, self.secret), 1024 // 512)

    def test_free_space_alone_overwrites_free_blocks(self):
        with self.mount():
            self.put("gone.bin", self.secret)
            os.sync()
            os.remove(os.path.join(self.point, "gone.bin"))
            os.sync()
        self.assertGreater(runs_found(self.image, self.secret), 0)
        with self.mount():
            r = run_clean(["--free-space"], self.point)
            self.assertEqual(r.returncode, 0, r.stderr.decode())
            self.assertEqual(work_files(self.point), [])
        self.assertEqual(runs_found(self.image, self.secret), 0)

    def test_entries_on_ext4_is_not_ntfs(self):
        with self.mount():
            r = run_clean(["--entries"], self.point)
            log = r.stderr.decode()
            self.assertEqual(r.returncode, 1, log)
            self.assertIn(" Is not a NTFS drive", log)
            self.assertIn(" Operation have been finished with errors", log)
            self.assertEqual(work_files(self.point), [])

    def test_image_named_instead_of_mount_point(self):
        with self.mount():
            r = run_clean(["--tips"], self.image)
            self.assertEqual(r.returncode, 0, r.stderr.decode())
            self.assertIn(" Erase cluster tips ...", r.stderr.decode())


@unittest.skipIf(SKIP, SKIP or "")
class Fat(MountedVolume):
    kind = "fat"

    def populate(self):
        # mtools allocates the first free clusters: the live files, written next, reuse the
        # secrets' clusters and keep parts of them in their tips.
        src = os.path.join(self.tmp, "files")
        os.makedirs(src)
        for i in range(3):
            p = os.path.join(src, "SECRET%d.DOC" % i)
            with open(p, "wb") as f:
                f.write(self.secret[i * 32768:(i + 1) * 32768])
            sh("mcopy", "-i", self.image, p, "::/")
        for i in range(3):
            sh("mdel", "-i", self.image, "::/SECRET%d.DOC" % i)

    # fusefat writes only to files it created in the same mount, and even then refuses to
    # extend a file that fits in one cluster; it cannot change modes either. The live files
    # are made in the mount that cleans, each larger than a cluster (or empty).
    FAT_LIVE = {"empty.bin": 0, "odd.bin": 5000, "two.bin": 4097, "edge.bin": 8192, "sub/deep/file.bin": 7000}

    def populate_in_mount(self):
        for i, (rel, size) in enumerate(sorted(self.FAT_LIVE.items())):
            self.put(rel, noise(1000 + i, size))
        os.sync()

    def test_files_fusefat_will_not_write_are_named_in_the_log(self):
        self.populate()
        with self.mount():
            self.populate_in_mount()
            self.put("small.bin", noise(5, 1000))
        with self.mount():
            r = run_clean(["--tips"], self.point)
            log = r.stderr.decode()
            self.assertEqual(r.returncode, 1, log)
            self.assertIn(" Error: 1 " + os.path.join(self.point, "small.bin"), log)
            self.assertIn(" Ok", log)

    @unittest.skip("fusefat writes past the end of its image and damages live files once a FAT12 "
                   "volume is filled; the free-space content check waits for a FAT driver that can be filled")
    def test_tips_and_free_space_leave_no_deleted_content(self):
        self.check_clean_volume(["--tips", "--free-space"])
        self.assertEqual(runs_found(self.image, self.secret), 0)
        # The deleted entries are still listed by a scan: only their content went.
        self.assertIn("SECRET0.DOC", {n.upper() for n in scan_names(self.image)})

    def test_tips_alone_clear_the_slack_of_live_files(self):
        self.populate()
        with self.mount():
            self.populate_in_mount()
            before = runs_found(self.image, self.secret)
            r = run_clean(["--tips"], self.point)
            self.assertEqual(r.returncode, 0, r.stderr.decode())
        # What stays is only in free clusters: fewer runs than before.
        self.assertLess(runs_found(self.image, self.secret), before)


@unittest.skipIf(SKIP, SKIP or "")
class Ntfs(MountedVolume):
    kind = "ntfs"

    def make_deleted(self, count):
        with self.mount():
            for i in range(count):
                self.put("deleted-%03d.txt" % i, self.secret[(i % 3) * 8192:(i % 3) * 8192 + 6000])
            os.sync()
            for i in range(count):
                os.remove(os.path.join(self.point, "deleted-%03d.txt" % i))

    def test_entries_leave_no_deleted_name(self):
        self.make_deleted(40)
        names = scan_names(self.image)
        self.assertIn("deleted-000.txt", names)
        with self.mount():
            free_before = free_bytes(self.point)
            r = run_clean(["--entries"], self.point)
            log = r.stderr.decode()
            self.assertEqual(r.returncode, 0, log)
            self.assertIn(" Erase directory entries ...", log)
            self.assertEqual(work_files(self.point), [])
            self.assertLessEqual(abs(free_bytes(self.point) - free_before), 64 * 4096)
        names = scan_names(self.image)
        self.assertFalse([n for n in names if n and n.startswith("deleted-")], names)

    def test_tips_and_free_space_leave_no_deleted_content(self):
        self.check_clean_volume(["--tips", "--free-space"])
        self.assertEqual(runs_found(self.image, self.secret), 0)


@unittest.skipIf(SKIP, SKIP or "")
class Refusals(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="norvex-clean-")
        self.image = os.path.join(self.tmp, "vol.img")
        self.point = os.path.join(self.tmp, "mnt")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def digest(self):
        with open(self.image, "rb") as f:
            return hashlib.sha256(f.read()).hexdigest()

    def test_unmounted_drive_is_refused_and_untouched(self):
        for kind in ("fat", "ntfs", "ext4"):
            make_image(kind, self.image)
            before = self.digest()
            r = run_clean(["--tips", "--free-space"], self.image)
            self.assertEqual(r.returncode, 1, kind)
            self.assertIn("The drive is not mounted", r.stderr.decode())
            self.assertEqual(self.digest(), before, kind)

    def test_read_only_mount_is_refused_and_untouched(self):
        for kind in ("ext4", "ntfs"):
            make_image(kind, self.image)
            before = self.digest()
            with mounted(kind, self.image, self.point, read_only=True):
                r = run_clean(["--free-space"], self.point)
                self.assertEqual(r.returncode, 1, kind)
                self.assertIn("mounted read-only", r.stderr.decode())
            self.assertEqual(self.digest(), before, kind)

    def test_no_action_is_a_usage_error(self):
        r = subprocess.run([CLI, "clean", "--yes", self.tmp], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertEqual(r.returncode, 2)

    def test_no_terminal_and_no_yes_is_a_usage_error(self):
        make_image("ext4", self.image)
        r = subprocess.run([CLI, "clean", "--tips", self.image], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE)
        self.assertEqual(r.returncode, 2)
        self.assertIn("--yes", r.stderr.decode())


def start_clean(args, target, delay_ms):
    return subprocess.Popen([CLI, "clean", "--yes", "--test-pump-delay-ms", str(delay_ms), *args, target],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)


def wait_for_line(proc, line, timeout=60):
    """Reads the log until `line` appears; returns everything read."""
    seen = ""
    deadline = time.time() + timeout
    while time.time() < deadline:
        chunk = proc.stderr.readline().decode()
        if not chunk:
            break
        seen += chunk
        if chunk.rstrip("\n") == line:
            return seen
    raise AssertionError("no %r in the log: %s" % (line, seen))


@unittest.skipIf(SKIP, SKIP or "")
class StopsAndKills(unittest.TestCase):
    """A stop (Ctrl+C) in each phase, and a kill, leave no work file and give the space back."""

    CASES = [
        ("ntfs", ["--entries", "--tips", "--free-space"], " Erase directory entries ..."),
        ("ext4", ["--tips", "--free-space"], " Erase cluster tips ..."),
        ("ext4", ["--free-space"], " Erase free space ..."),
        ("fat", ["--free-space"], " Erase free space ..."),
        ("ntfs", ["--free-space"], " Erase free space ..."),
    ]

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="norvex-clean-")
        self.image = os.path.join(self.tmp, "vol.img")
        self.point = os.path.join(self.tmp, "mnt")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def interrupt(self, kind, args, phase, sig):
        make_image(kind, self.image)
        with mounted(kind, self.image, self.point):
            for i in range(30):
                with open(os.path.join(self.point, "f%02d.bin" % i), "wb") as f:
                    f.write(noise(i, 3000))
            os.sync()
            free_before = free_bytes(self.point)
            proc = start_clean(args, self.point, 20)
            try:
                log = wait_for_line(proc, phase)
                time.sleep(0.5)
                proc.send_signal(sig)
                _, rest = proc.communicate(timeout=120)
                log += rest.decode()
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
            if sig == signal.SIGINT:
                self.assertEqual(proc.returncode, 130, log)
                # The action in hand ends interrupted (a stopped entry run whose MFT has not
                # grown yet counts as finished with errors) and none after it starts.
                last = log.strip("\n").split("\n")[-1]
                self.assertIn(last, (" Process interrupted", " Operation have been finished with errors"), log)
                if phase != " Erase free space ...":
                    self.assertNotIn(" Erase free space ...", log)
            # The watcher that removes a killed run's files works right after the end.
            for _ in range(100):
                if not work_files(self.point):
                    break
                time.sleep(0.1)
            self.assertEqual(work_files(self.point), [], log)
            os.sync()
            self.assertLessEqual(abs(free_bytes(self.point) - free_before), 64 * cluster_of(kind), log)

    def test_stop_in_each_phase(self):
        for kind, args, phase in self.CASES:
            with self.subTest(kind=kind, phase=phase):
                self.interrupt(kind, args, phase, signal.SIGINT)

    def test_kill_in_each_phase(self):
        for kind, args, phase in self.CASES:
            with self.subTest(kind=kind, phase=phase):
                self.interrupt(kind, args, phase, signal.SIGKILL)


if __name__ == "__main__":
    CLI = sys.argv.pop(1)
    unittest.main(verbosity=2)
