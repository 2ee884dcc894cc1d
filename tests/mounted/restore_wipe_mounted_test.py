#!/usr/bin/env python3
"""Restores and Wipe Selected against real mounts of the image being read, through norvex-cli.

- A restore whose destination lies in a mount of the very volume being read (fusefat on the
  image, ntfs-3g on a loop device over a partition of it) is refused and writes nothing, not
  even the destination folder; a destination in a mount of another partition of the same image
  is fine.
- The wipe refuses a volume that fusefat serves even when fusefat was started with relative
  paths from a folder it has since left (its working folder is then "/").

Mounting needs root, loop devices and /dev/fuse: without them every test is skipped with the
reason. Every mount and loop device is undone whatever happens.

Usage: restore_wipe_mounted_test.py NORVEX_CLI [unittest arguments]
"""

import contextlib
import hashlib
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__))))
from mount_tools import sh, why_not_mountable  # noqa: E402

CLI = None
MIB = 1 << 20


SKIP = why_not_mountable(("mkfs.fat", "mkntfs", "ntfs-3g", "fusefat", "losetup", "mcopy", "mdel", "sfdisk"))


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def unmount(point):
    for _ in range(50):
        if not os.path.ismount(point):
            return
        if subprocess.run(["umount", point], stderr=subprocess.DEVNULL).returncode == 0:
            for _ in range(100):
                if not os.path.ismount(point):
                    return
                time.sleep(0.05)
        time.sleep(0.1)
    subprocess.run(["umount", "-l", point], stderr=subprocess.DEVNULL)


@contextlib.contextmanager
def loop_device(image, offset=0, size=0):
    args = ["losetup", "-f", "--show", "-o", str(offset)] + (["--sizelimit", str(size)] if size else []) + [image]
    loop = sh(*args).stdout.decode().strip()
    try:
        yield loop
    finally:
        subprocess.run(["losetup", "-d", loop], stderr=subprocess.DEVNULL)


@contextlib.contextmanager
def mounted(command, point, **kw):
    os.makedirs(point, exist_ok=True)
    try:
        subprocess.run(command + [point] if "cwd" not in kw else command, check=True, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, **kw)
        for _ in range(100):
            if os.path.ismount(point):
                break
            time.sleep(0.05)
        yield point
    finally:
        subprocess.run(["sync"])
        unmount(point)


def cli(*args):
    return subprocess.run([CLI, *map(str, args)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          stdin=subprocess.DEVNULL, timeout=120)


def listed(image, name, drive=None):
    """norvex-cli's table position of the deleted file called name."""
    r = cli("scan", "--json", *(["--drive", drive] if drive else []), image)
    for f in json.loads(r.stdout.decode() or "{}").get("files", []):
        if f.get("name") == name:
            return f["index"]
    raise AssertionError("%s is not listed: %s" % (name, r.stderr.decode()))


def fat_image(path, content, mib=16):
    """A FAT16 volume that held DELETED.BIN (content), deleted through mtools."""
    with open(path, "wb") as f:
        f.truncate(mib * MIB)
    sh("mkfs.fat", "-F", "16", path)
    src = path + ".src"
    with open(src, "wb") as f:
        f.write(content)
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
    sh("mcopy", "-i", path, src, "::/DELETED.BIN", env=env)
    sh("mdel", "-i", path, "::/DELETED.BIN", env=env)
    os.remove(src)


@unittest.skipIf(SKIP, SKIP or "")
class MountedSource(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="norvex-mounted-")
        self.content = random.Random(5).randbytes(20000)

    def tearDown(self):
        for name in os.listdir(self.tmp):
            p = os.path.join(self.tmp, name)
            if os.path.ismount(p):
                unmount(p)
        shutil.rmtree(self.tmp, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.tmp, name)

    def test_restore_into_a_fusefat_mount_of_the_image_is_refused(self):
        image = self.path("vol.img")
        fat_image(image, self.content)
        with mounted(["fusefat", "-o", "rw+", image], self.path("mnt")) as point:
            before = digest(image)
            dest = os.path.join(point, "restored")
            r = cli("undelete", "--to", dest, image)
            log = r.stderr.decode()
            self.assertNotEqual(r.returncode, 0, log)
            self.assertIn("Undelete refused, the destination folder is on the volume being recovered", log)
            self.assertFalse(os.path.exists(dest), "the destination folder was made in the volume")
            self.assertEqual(digest(image), before, "the image was written")
            # The same restore into a folder elsewhere works.
            r = cli("undelete", "--to", self.path("out"), image)
            self.assertEqual(r.returncode, 0, r.stderr.decode())
            with open(self.path("out/_ELETED.BIN"), "rb") as f:
                self.assertEqual(f.read(), self.content)

    def test_restore_into_a_loop_mount_of_its_partition_is_refused_but_not_of_another(self):
        # An MBR disk image: partition 1 NTFS (drive c), partition 2 FAT16 (drive d).
        image = self.path("disk.img")
        with open(image, "wb") as f:
            f.truncate(40 * MIB)
        sh("sfdisk", "-q", image, input=b"label: dos\nstart=2048, size=16384, type=7\nstart=18432, size=61440, type=6\n")
        p1 = (2048 * 512, 16384 * 512)
        p2 = (18432 * 512, 61440 * 512)
        with loop_device(image, *p1) as loop:
            sh("mkntfs", "-q", "-F", "-f", loop)
            with mounted(["ntfs-3g", loop], self.path("mnt")) as point:
                with open(os.path.join(point, "gone.bin"), "wb") as f:
                    f.write(self.content)
                os.sync()
                os.remove(os.path.join(point, "gone.bin"))
        part2 = self.path("part2.img")
        fat_image(part2, self.content, mib=30)
        with open(part2, "rb") as src, open(image, "r+b") as dst:
            dst.seek(p2[0])
            dst.write(src.read())
        os.remove(part2)

        with loop_device(image, *p1) as loop, mounted(["ntfs-3g", loop], self.path("mnt")) as point:
            os.sync()
            before = digest(image)
            dest = os.path.join(point, "restored")
            r = cli("undelete", "--drive", "c", "--to", dest, image)
            log = r.stderr.decode()
            self.assertNotEqual(r.returncode, 0, log)
            self.assertIn("Undelete refused, the destination folder is on the volume being recovered", log)
            self.assertFalse(os.path.exists(dest))
            self.assertEqual(digest(image), before, "the image was written")
            # The other partition's files may go there: its bytes are not the mounted range.
            r = cli("undelete", "--drive", "d", "--to", dest, image)
            self.assertEqual(r.returncode, 0, r.stderr.decode())
            with open(os.path.join(dest, "_ELETED.BIN"), "rb") as f:
                self.assertEqual(f.read(), self.content)

    def wipe_refused_under_relative_fusefat(self, env):
        image = self.path("vol.img")
        fat_image(image, self.content)
        index = listed(image, "_ELETED.BIN")
        # Started from the image's folder with relative paths; fusefat then leaves it for "/".
        with mounted(["fusefat", "-o", "rw+", "vol.img", "mnt"], self.path("mnt"), cwd=self.tmp, env=env):
            self.assertEqual(os.readlink("/proc/%d/cwd" % self.daemon_pid()), "/")
            before = digest(image)
            r = cli("wipe", "--yes", "--index", index, image)
            log = r.stderr.decode()
            self.assertNotEqual(r.returncode, 0, log)
            self.assertIn(" Wipe refused, the volume is mounted", log)
            self.assertNotIn(" Wiped successfully", log)
            self.assertEqual(digest(image), before, "the wipe wrote under the mount")
        return log

    def daemon_pid(self):
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                fds = os.listdir("/proc/%s/fd" % pid)
                targets = {os.readlink("/proc/%s/fd/%s" % (pid, fd)) for fd in fds}
            except OSError:
                continue
            if "/dev/fuse" in targets and self.path("vol.img") in targets:
                return int(pid)
        raise AssertionError("no fusefat daemon holds the image")

    def test_wipe_refuses_fusefat_started_with_relative_paths(self):
        # As from a shell: PWD names the folder it was started in, and the mount is named.
        env = dict(os.environ, PWD=self.tmp)
        log = self.wipe_refused_under_relative_fusefat(env)
        self.assertIn(self.path("mnt"), log)

    def test_wipe_refuses_fusefat_whose_start_folder_is_unknown(self):
        # Started without PWD: the daemon holding the image open is enough to refuse.
        env = {k: v for k, v in os.environ.items() if k != "PWD"}
        log = self.wipe_refused_under_relative_fusefat(env)
        self.assertIn("FUSE process", log)


if __name__ == "__main__":
    CLI = sys.argv.pop(1)
    unittest.main()
