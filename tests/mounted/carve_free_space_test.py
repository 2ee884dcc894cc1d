#!/usr/bin/env python3
"""The content search on NTFS and exFAT volumes, through norvex-cli.

Each volume is made with the real tools: files copied on through ntfs-3g or exfat-fuse, the
volume quick-formatted over them (mkntfs -Q, mkfs.exfat), then other files copied on and
deleted. The deleted files are found by their entries and listed once; the old files whose
bytes still lie whole in free clusters are found by content and restored byte-exact; clusters
in use are not searched; the image is not changed.

Mounting needs root, loop devices and /dev/fuse: without them every test is skipped with the
reason.

Usage: carve_free_space_test.py NORVEX_CLI [unittest arguments]
"""

import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__))))
from mount_tools import sh, why_not_mountable  # noqa: E402

CLI = None
SAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "carve")
OLD = ["sample.jpg", "sample.png", "sample.pdf", "sample.zip", "sample.mp4", "sample.bmp", "sample.wav",
       "sample.sqlite"]
NEW = ["sample.gif", "sample.docx"]


SKIP = why_not_mountable(("mkntfs", "ntfs-3g", "mkfs.exfat", "mount.exfat-fuse", "losetup"))


def sha(data):
    return hashlib.sha256(data).hexdigest()


def read(path):
    with open(path, "rb") as f:
        return f.read()


class Mounted:
    def __init__(self, kind, image, point):
        self.kind, self.image, self.point, self.loop = kind, image, point, None

    def __enter__(self):
        if self.kind == "ntfs":
            sh("ntfs-3g", self.image, self.point)
        else:
            self.loop = sh("losetup", "-f", "--show", self.image).stdout.decode().strip()
            try:
                sh("mount.exfat-fuse", self.loop, self.point)
            except Exception:
                subprocess.run(["losetup", "-d", self.loop])
                raise
        return self

    def __exit__(self, *exc):
        subprocess.run(["sync"])
        for _ in range(50):
            if subprocess.run(["umount", self.point], stderr=subprocess.DEVNULL).returncode == 0:
                break
            time.sleep(0.1)
        if self.loop:
            subprocess.run(["losetup", "-d", self.loop], stderr=subprocess.DEVNULL)


@unittest.skipIf(SKIP, SKIP or "")
class ContentSearchOnMountedFileSystems(unittest.TestCase):
    def format(self, kind, image, quick):
        if kind == "ntfs":
            sh("mkntfs", "-q", "-F", "-f", "-c", "4096", *(["-Q"] if quick else []), image)
        else:
            sh("mkfs.exfat", "-c", "4K", image)

    def build(self, kind, tmp):
        image = os.path.join(tmp, kind + ".img")
        point = os.path.join(tmp, "mnt")
        os.makedirs(point, exist_ok=True)
        with open(image, "wb") as f:
            f.truncate(16 << 20)
        self.format(kind, image, False)
        with Mounted(kind, image, point):
            os.makedirs(os.path.join(point, "DCIM"))
            for n in OLD:
                shutil.copyfile(os.path.join(SAMPLES, n), os.path.join(point, "DCIM", n))
        self.format(kind, image, True)
        with Mounted(kind, image, point):
            for n in NEW:
                shutil.copyfile(os.path.join(SAMPLES, n), os.path.join(point, n))
            subprocess.run(["sync"])
            for n in NEW:
                os.remove(os.path.join(point, n))
        return image

    def cli(self, *args):
        r = subprocess.run([CLI, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
        return r.returncode, r.stdout.decode(errors="replace"), r.stderr.decode(errors="replace")

    def test_formatted_volume_gives_old_files_by_content_and_new_ones_once(self):
        for kind in ("ntfs", "exfat"):
            with self.subTest(kind=kind), tempfile.TemporaryDirectory(prefix="norvex-carve-") as tmp:
                image = self.build(kind, tmp)
                before = sha(read(image))
                disk = read(image)
                # The old files the format left whole, each from a cluster's start: these the
                # search must give back.
                whole = {sha(read(os.path.join(SAMPLES, n))): n for n in OLD
                         if disk.find(read(os.path.join(SAMPLES, n))) % 4096 == 0}
                self.assertGreaterEqual(len(whole), 3, "the format left too little to test with")
                print("  %s: %d old files whole in free space" % (kind, len(whole)), file=sys.stderr)

                code, out, err = self.cli("scan", "--carve", "--json", image)
                self.assertEqual(code, 0, err)
                files = json.loads(out)["files"]
                by_entry = sorted(f["name"] for f in files if not f.get("found_by_content", False))
                self.assertEqual(by_entry, sorted(NEW), out)

                dest = os.path.join(tmp, "out")
                code, out, err = self.cli("undelete", "--carve", "--to", dest, image)
                self.assertIn(code, (0, 3), out + err)
                got = {}
                for root, _, names in os.walk(dest):
                    for n in names:
                        got.setdefault(sha(read(os.path.join(root, n))), []).append(n)
                for digest, n in whole.items():
                    self.assertIn(digest, got, "%s not restored byte-exact" % n)
                # A deleted file listed by its entry is not found again by its content.
                for n in NEW:
                    self.assertEqual(got.get(sha(read(os.path.join(SAMPLES, n)))), [n], out)
                self.assertEqual(sha(read(image)), before, "the source changed")

    def test_clusters_in_use_are_not_searched(self):
        # Live files are neither listed nor searched: a volume of live copies only gives
        # nothing by content, and the searched bytes stay within what is free.
        for kind in ("ntfs", "exfat"):
            with self.subTest(kind=kind), tempfile.TemporaryDirectory(prefix="norvex-carve-") as tmp:
                image = os.path.join(tmp, kind + ".img")
                point = os.path.join(tmp, "mnt")
                os.makedirs(point)
                with open(image, "wb") as f:
                    f.truncate(16 << 20)
                self.format(kind, image, False)
                with Mounted(kind, image, point):
                    for n in OLD:
                        shutil.copyfile(os.path.join(SAMPLES, n), os.path.join(point, n))
                    free = os.statvfs(point)
                    free_bytes = free.f_bfree * free.f_frsize
                code, out, err = self.cli("scan", "--carve", "--json", image)
                self.assertEqual(code, 0, err)
                self.assertEqual(json.loads(out)["files"], [], out)
                searched = [l for l in err.splitlines() if "Files found by content: " in l]
                self.assertEqual(len(searched), 1, err)
                n = int(searched[0].split("(")[1].split("/")[0])
                self.assertLessEqual(n, free_bytes, err)
                self.assertGreater(n, 0, err)


if __name__ == "__main__":
    CLI = os.path.realpath(sys.argv.pop(1))
    unittest.main(verbosity=2)
