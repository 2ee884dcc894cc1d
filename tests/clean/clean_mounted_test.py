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

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "mounted"))
from mount_tools import sh, why_not_mountable  # noqa: E402

CLI = None
RUN = 32  # length of the byte runs searched for in the image
WORK_NAME = re.compile(r"^(TMPDIR\d{6}|DELTEMP0000[01]|\d{12}|\.fuse_hidden.*)$", re.IGNORECASE)


SKIP = why_not_mountable(("mkfs.ext4", "mkfs.fat", "mkntfs", "ntfs-3g", "fusefat", "losetup", "mcopy", "mkfs.exfat",
                          "mount.exfat-fuse"))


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
        elif kind == "exfat":
            # exfat-fuse reads a block device: the image through a loop device.
            loop = sh("losetup", "-f", "--show", image).stdout.decode().strip()
            sh("mount.exfat-fuse", "-o", "ro" if read_only else "rw", loop, point)
        elif kind == "tmpfs":
            sh("mount", "-t", "tmpfs", "-o", "size=8m", "tmpfs", point)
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
    elif kind == "exfat":
        sh("mkfs.exfat", "-c", "4K", path)


def cluster_of(kind):
    return {"ext4": 1024, "fat": 4096, "ntfs": 4096, "exfat": 4096}[kind]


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
class Exfat(MountedVolume):
    kind = "exfat"

    def test_tips_and_free_space_leave_no_deleted_content(self):
        self.check_clean_volume(["--tips", "--free-space"])
        self.assertEqual(runs_found(self.image, self.secret), 0)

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

    def test_entries_on_exfat_is_not_ntfs(self):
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
    """fusefat puts writes past a file's old end at the wrong place and never reports a full
    volume: the tips and the free-space fill are refused through it. With the refusal lifted
    (a hidden test switch), the checks of every write still stop the run."""
    kind = "fat"

    FAT_LIVE = {"odd.bin": 5000, "two.bin": 4097, "sub/deep/file.bin": 7000}

    def digest(self):
        with open(self.image, "rb") as f:
            return hashlib.sha256(f.read()).hexdigest()

    def test_tips_and_free_space_are_refused_naming_the_driver(self):
        for args in (["--tips"], ["--free-space"], ["--tips", "--free-space"]):
            with self.subTest(args=args):
                with self.mount():
                    before = self.digest()
                    r = run_clean(args, self.point)
                    log = r.stderr.decode()
                    self.assertEqual(r.returncode, 1, log)
                    self.assertIn(" Refused, this driver damages live files", log)
                    self.assertIn("fusefat", log)
                    self.assertIn("vfat", log)
                    self.assertNotIn(" Ok", log)
                self.assertEqual(self.digest(), before)

    def test_damage_to_a_live_file_stops_the_run(self):
        with self.mount():
            for i, (rel, size) in enumerate(sorted(self.FAT_LIVE.items())):
                self.put(rel, noise(1000 + i, size))
            os.sync()
            r = run_clean(["--test-trust-driver", "--tips", "--free-space"], self.point)
            log = r.stderr.decode()
            self.assertEqual(r.returncode, 1, log)
            self.assertRegex(log, r" Stopped, (a live file is not as it was|a pattern did not read back)")
            self.assertNotIn(" Ok", log)
            self.assertNotIn(" Erase free space ...", log)  # nothing more is written

    def test_fill_stays_within_the_volume(self):
        size = os.path.getsize(self.image)
        with self.mount():
            self.put("keep.bin", noise(3, 5000))
            os.sync()
            r = run_clean(["--test-trust-driver", "--free-space"], self.point, timeout=240)
            log = r.stderr.decode()
            self.assertEqual(work_files(self.point), [], log)
        self.assertEqual(os.path.getsize(self.image), size, log)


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
        ("exfat", ["--tips", "--free-space"], " Erase cluster tips ..."),
        ("exfat", ["--free-space"], " Erase free space ..."),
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


def scan_files(image):
    out = subprocess.run([CLI, "scan", "--json", image], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return json.loads(out.stdout.decode() or "{}").get("files", [])


@unittest.skipIf(SKIP, SKIP or "")
class LiveDataSafety(unittest.TestCase):
    """Nothing but the run's own work files and the tips' slack is ever changed."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="norvex-clean-")
        self.image = os.path.join(self.tmp, "vol.img")
        self.point = os.path.join(self.tmp, "mnt")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def digest(self, path=None):
        with open(path or self.image, "rb") as f:
            return hashlib.sha256(f.read()).hexdigest()

    def put(self, rel, data):
        p = os.path.join(self.point, rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(data)

    def snapshot(self):
        """Contents, sizes, modification times and modes (reading moves the access times,
        which the tests that need them check on their own)."""
        files = {k: (v[0], v[1], v[3]) for k, v in live_files(self.point).items()}
        return live_contents(self.point), files

    def test_taken_work_names_are_passed_over(self):
        make_image("ntfs", self.image)
        with mounted("ntfs", self.image, self.point):
            self.put("DELTEMP00000", noise(1, 6000))
            self.put("DELTEMP00001", noise(2, 100))
            self.put("TMPDIR000000/mine.txt", noise(3, 5000))
            self.put("000000000001", noise(4, 7000))
            self.put("gone.bin", noise(5, 200000))
            os.sync()
            os.remove(os.path.join(self.point, "gone.bin"))
            os.sync()
            before = self.snapshot()
            names = sorted(os.listdir(self.point))
            r = run_clean(["--entries", "--free-space"], self.point)
            log = r.stderr.decode()
            self.assertEqual(r.returncode, 0, log)
            self.assertEqual(self.snapshot(), before, log)
            self.assertEqual(sorted(os.listdir(self.point)), names, log)
        # The free space was filled all the same: the deleted file's content is gone.
        with open(self.image, "rb") as f:
            data = f.read()
        self.assertEqual(data.find(noise(5, 200000)[100000:100032]), -1)

    def test_only_fat_exfat_and_ntfs_are_cleaned(self):
        for kind in ("ext4", "tmpfs"):
            with self.subTest(kind=kind):
                if kind == "ext4":
                    make_image("ext4", self.image)
                with mounted(kind, self.image, self.point):
                    self.put("a.bin", noise(6, 5000))
                    os.sync()
                    before = self.snapshot()
                    r = run_clean(["--tips", "--free-space"], self.point)
                    log = r.stderr.decode()
                    self.assertEqual(r.returncode, 1, log)
                    self.assertIn(" Refused, Clean Disk cleans FAT, exFAT and NTFS volumes only", log)
                    self.assertNotIn(" Erase cluster tips ...", log)
                    self.assertEqual(self.snapshot(), before)

    def test_confirmation_names_the_file_system(self):
        import pty
        make_image("ntfs", self.image)
        with mounted("ntfs", self.image, self.point):
            master, slave = pty.openpty()
            try:
                p = subprocess.Popen([CLI, "clean", "--tips", self.point], stdin=slave, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
                os.write(master, b"n\n")
                _, err = p.communicate(timeout=60)
            finally:
                os.close(master)
                os.close(slave)
            self.assertIn("file system NTFS", err.decode())
            self.assertEqual(p.returncode, 1)

    def test_covered_mount_point_is_refused(self):
        make_image("ntfs", self.image)
        cover = os.path.join(self.tmp, "unused")
        with mounted("ntfs", self.image, self.point):
            self.put("under.bin", noise(7, 5000))
            os.sync()
            with mounted("tmpfs", cover, self.point):
                self.put("over.bin", noise(8, 5000))
                before = self.snapshot()
                r = run_clean(["--tips"], self.image)
                log = r.stderr.decode()
                self.assertEqual(r.returncode, 1, log)
                self.assertIn(" Refused, the folder opened is not on the drive", log)
                self.assertEqual(self.snapshot(), before)

    def test_hard_linked_files_are_skipped(self):
        make_image("ntfs", self.image)
        with mounted("ntfs", self.image, self.point):
            data = noise(9, 5000)
            self.put("a.bin", data)
            os.link(os.path.join(self.point, "a.bin"), os.path.join(self.point, "b.bin"))
            os.sync()
            before = self.snapshot()
            with open(os.path.join(self.point, "b.bin"), "ab") as appender:
                r = run_clean(["--tips"], self.point)
                appender.write(b"appended")
            log = r.stderr.decode()
            self.assertIn(" Skipped, the file has more than one name: " + os.path.join(self.point, "a.bin"), log)
            with open(os.path.join(self.point, "a.bin"), "rb") as f:
                self.assertEqual(f.read(), data + b"appended")

    def test_resident_ntfs_files_keep_their_record(self):
        make_image("ntfs", self.image)
        with mounted("ntfs", self.image, self.point):
            for i in range(20):
                self.put("small%02d.txt" % i, noise(i, 100 + i * 10))
            self.put("big.bin", noise(99, 5000))
            os.sync()
            blocks = {n: os.stat(os.path.join(self.point, n)).st_blocks for n in os.listdir(self.point)}
            free = free_bytes(self.point)
            before = self.snapshot()
            r = run_clean(["--tips"], self.point)
            self.assertEqual(r.returncode, 0, r.stderr.decode())
            self.assertEqual(self.snapshot(), before)
            os.sync()
            self.assertEqual({n: os.stat(os.path.join(self.point, n)).st_blocks for n in os.listdir(self.point)},
                             blocks)
            self.assertEqual(free_bytes(self.point), free)

    def test_termination_and_hangup_stop_like_ctrl_c(self):
        make_image("exfat", self.image)
        for sig in (signal.SIGTERM, signal.SIGHUP):
            with self.subTest(sig=sig), mounted("exfat", self.image, self.point):
                for i in range(20):
                    self.put("f%02d.bin" % i, noise(i, 5000))
                os.sync()
                before = self.snapshot()
                proc = start_clean(["--tips", "--free-space"], self.point, 20)
                log = wait_for_line(proc, " Erase cluster tips ...")
                time.sleep(0.3)
                proc.send_signal(sig)
                _, rest = proc.communicate(timeout=120)
                log += rest.decode()
                self.assertEqual(proc.returncode, 130, log)
                self.assertIn(" Process interrupted", log)
                self.assertNotIn(" Erase free space ...", log)
                self.assertEqual(self.snapshot(), before)
                self.assertEqual(work_files(self.point), [])

    def test_lease_break_gives_the_file_back(self):
        make_image("ntfs", self.image)
        with mounted("ntfs", self.image, self.point):
            for i in range(12):
                self.put("f%02d.bin" % i, noise(i, 5000))
            os.sync()
            before = self.snapshot()
            proc = start_clean(["--tips"], self.point, 150)
            try:
                wait_for_line(proc, " Erase cluster tips ...")
                # Another program opens each file in turn while the run is at it.
                deadline = time.time() + 60
                while proc.poll() is None and time.time() < deadline:
                    for i in range(12):
                        with open(os.path.join(self.point, "f%02d.bin" % i), "rb") as f:
                            f.read(1)
                    time.sleep(0.05)
                _, rest = proc.communicate(timeout=120)
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
            log = rest.decode()
            self.assertGreaterEqual(proc.returncode, 0, log)  # not ended by a signal
            self.assertIn(" Skipped, another program opened the file", log)
            self.assertEqual(self.snapshot(), before)

    def test_file_caught_mid_tip_is_given_back_after_a_kill(self):
        make_image("exfat", self.image)
        with mounted("exfat", self.image, self.point):
            self.put("victim.bin", noise(1, 5000))
            os.utime(os.path.join(self.point, "victim.bin"), ns=(1_600_000_000_000_000_000, 1_500_000_000_000_000_000))
            os.sync()
            before = self.snapshot()  # reads the file: its access time moves here, not later
            st = os.stat(os.path.join(self.point, "victim.bin"))
            times = (st.st_atime_ns, st.st_mtime_ns)
            proc = start_clean(["--tips"], self.point, 400)
            caught = False
            try:
                deadline = time.time() + 30
                while proc.poll() is None and time.time() < deadline:
                    if os.stat(os.path.join(self.point, "victim.bin")).st_size > 5000:
                        proc.kill()
                        caught = True
                        break
                    time.sleep(0.005)
            finally:
                if proc.poll() is None:
                    proc.kill()
                proc.wait()
            self.assertTrue(caught, "the run was never seen mid-tip")
            for _ in range(100):
                if os.stat(os.path.join(self.point, "victim.bin")).st_size == 5000:
                    break
                time.sleep(0.1)
            time.sleep(0.5)
            st = os.stat(os.path.join(self.point, "victim.bin"))
            self.assertEqual((st.st_atime_ns, st.st_mtime_ns), times)
            self.assertEqual(self.snapshot(), before)

    def test_read_only_remount_names_what_stays(self):
        make_image("ntfs", self.image)
        with mounted("ntfs", self.image, self.point):
            proc = start_clean(["--entries"], self.point, 50)
            try:
                log = wait_for_line(proc, " Erase directory entries ...")
                # Some work files are made: the mount goes read-only under the run.
                deadline = time.time() + 30
                while time.time() < deadline:
                    made = [n for d in os.listdir(self.point) if d.startswith("TMPDIR")
                            for n in os.listdir(os.path.join(self.point, d))]
                    if len(made) >= 3:
                        break
                    time.sleep(0.01)
                sh("mount", "-o", "remount,ro,bind", self.point)
                _, rest = proc.communicate(timeout=120)
                log += rest.decode()
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
                subprocess.run(["mount", "-o", "remount,rw,bind", self.point])
            self.assertEqual(proc.returncode, 1, log)
            left = [l[len(" Could not remove the work file: "):] for l in log.split("\n")
                    if l.startswith(" Could not remove the work file: ")]
            self.assertTrue(left, log)
            for path in left:
                self.assertTrue(os.path.lexists(path), path)

    def test_work_entries_left_after_a_clean_have_no_name(self):
        make_image("ntfs", self.image)
        with mounted("ntfs", self.image, self.point):
            self.put("keep.bin", noise(1, 5000))
            os.sync()
            r = run_clean(["--entries", "--free-space"], self.point)
            self.assertEqual(r.returncode, 0, r.stderr.decode())
        files = scan_files(self.image)
        named = [f.get("name") for f in files if WORK_NAME.match(f.get("name") or "")]
        self.assertEqual(named, [])
        left = [f for f in files if len(f.get("name") or "") <= 1]
        self.assertTrue(all(int(f.get("size") or 0) == 0 for f in left), left[:5])
        sys.stderr.write("\n  work entries a scan still lists, all nameless and empty: %d\n" % len(left))


if __name__ == "__main__":
    CLI = sys.argv.pop(1)
    unittest.main(verbosity=2)
