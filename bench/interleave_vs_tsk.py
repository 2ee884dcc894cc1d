#!/usr/bin/env python3
"""The interleaved claims fixtures (A B B A X A C C A on FAT12, FAT16, FAT32 and exFAT):
how many of the three deleted files norvex-cli and The Sleuth Kit (fls + icat) restore
byte-exact. Not run by CI.

Usage: bench/interleave_vs_tsk.py CLI [CLI ...]
"""
import gzip
import os
import shutil
import subprocess
import sys
import tempfile

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "fixtures")
IMAGES = ["claims-fat12.img.gz", "claims-fat16.img.gz", "claims-fat32.img.gz", "claims-exfat.img.gz"]


def pattern(n, seed):
    return bytes((((i + seed * 1000003) * 2654435761) & 0xFFFFFFFF) >> 24 for i in range(n))


def wanted(cluster):
    # A (4 clusters, seed 41), B (2 clusters, seed 42), C (2 clusters less 100 bytes, seed 43).
    return {pattern(4 * cluster, 41), pattern(2 * cluster, 42), pattern(2 * cluster - 100, 43)}


def cluster_of(img):
    d = open(img, "rb").read(512)
    if d[3:11] == b"EXFAT   ":
        return 1 << (d[108] + d[109])
    return int.from_bytes(d[11:13], "little") * d[13]


def count_exact(blobs, want):
    return len(want & set(blobs))


def main():
    clis = sys.argv[1:]
    work = tempfile.mkdtemp()
    try:
        for name in IMAGES:
            img = os.path.join(work, name[:-3])
            with gzip.open(os.path.join(FIXTURES, name)) as src, open(img, "wb") as dst:
                shutil.copyfileobj(src, dst)
            want = wanted(cluster_of(img))
            # The Sleuth Kit: every deleted file in the root, by its inode.
            listing = subprocess.run(["fls", "-d", "-p", img], capture_output=True, text=True).stdout
            blobs = []
            for line in listing.splitlines():
                inode = line.split()[2].rstrip(":")
                blobs.append(subprocess.run(["icat", img, inode], capture_output=True).stdout)
            print(f"{name}: tsk (fls+icat) {count_exact(blobs, want)} of 3", flush=True)
            for cli in clis:
                out = os.path.join(work, "out")
                shutil.rmtree(out, ignore_errors=True)
                subprocess.run([cli, "undelete", "--to", out, img], capture_output=True)
                blobs = [open(os.path.join(out, f), "rb").read() for f in os.listdir(out)
                         if os.path.isfile(os.path.join(out, f))]
                print(f"{name}: {cli} {count_exact(blobs, want)} of 3", flush=True)
            os.unlink(img)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
