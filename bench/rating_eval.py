#!/usr/bin/env python3
"""Rating evaluation on volumes with heavy reuse, as real sticks get: fill the volume with
files, delete every other one, write larger files into the gaps, delete some of those, and
repeat. Then every deleted file is listed and restored with norvex-cli, and each restore is
compared with what was written under that name:

  false confidence  rated "Good"/"Very Good" (quality >= 67) but not restored byte-exact
  exact             restored byte-exact
  exact, rated low  restored byte-exact but rated below 67

Not run by CI. Needs root for exFAT and NTFS (loop device + FUSE), mtools for FAT.

Usage: bench/rating_eval.py CLI [CLI ...] [--fs fat12,fat16,fat32,exfat,ntfs] [--seed N] [--typed [photos]]
                            [--keep DIR]
With --typed every other file is a JPEG (the sample picture made unique by comment segments
of random bytes), named .jpg, so that the content checks have types to go by; with
--typed photos each is a real picture of noise, whose entropy-coded data fills the file.
Each CLI (a norvex-cli binary) is evaluated on the same volumes; prints one line per volume
and binary. With two, also what the second loses against the first: files the first restores
byte-exact that the second does not, and files the first restores byte-exact and rates >= 67
that the second rates lower.

The files are written into the folder D (a FAT12/16 root holds only a few hundred entries).
A deleted FAT file whose long name is gone is listed under its short name with "_" for its
first letter: names are matched without their first letter (every name is unique without it).
"""
import argparse
import hashlib
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

KEEP = None


def content(size, seed):
    r = random.Random(seed)
    return r.randbytes(size)


SAMPLE_JPEG = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "fixtures", "carve", "sample.jpg")


def photo(size, seed):
    """A JPEG of about `size` bytes whose bytes are its own: the sample picture with comment
    segments of random bytes after its start marker (a valid picture of any size)."""
    jpeg = open(SAMPLE_JPEG, "rb").read()
    r = random.Random(seed)
    room = max(size - len(jpeg), 16)
    comments = bytearray()
    while room > 0:
        n = min(room, 65533 + 4)
        body = max(n - 4, 1)
        comments += b"\xff\xfe" + (body + 2).to_bytes(2, "big") + r.randbytes(body)
        room -= body + 4
    return jpeg[:2] + bytes(comments) + jpeg[2:]


class MtoolsWriter:
    def __init__(self, img, fat, kb):
        self.img = img
        subprocess.run(["mkfs.fat", "-C", "--invariant", "-i", "12345678", "-F", str(fat), "-s", "1", img, str(kb)],
                       check=True, stdout=subprocess.DEVNULL)
        self.env = dict(os.environ, MTOOLS_SKIP_CHECK="1", TZ="UTC")
        # With --keep: each deleted file's clusters as they were when it was deleted.
        self.chains = {} if KEEP else None
        self.tmp = tempfile.mkdtemp()
        subprocess.run(["mmd", "-i", self.img, "::/D"], env=self.env, check=True)

    def forget_next_free(self):
        """FAT32: the FSInfo sector's next-free hint set to unknown, as after a repair, so that
        the next files are put into the first free clusters rather than after the last ones
        (a volume this size would otherwise never wrap round to reuse anything)."""
        with open(self.img, "r+b") as f:
            boot = f.read(512)
            if int.from_bytes(boot[22:24], "little") != 0:
                return
            info = int.from_bytes(boot[48:50], "little") * int.from_bytes(boot[11:13], "little")
            f.seek(info + 492)
            f.write(b"\xff\xff\xff\xff")

    def write(self, name, data, stamp):
        p = os.path.join(self.tmp, name)
        open(p, "wb").write(data)
        os.utime(p, (stamp, stamp))
        # mcopy stamps the creation time from the clock: the clock is set to the file's time.
        clock = time.strftime("@%Y-%m-%d %H:%M:%S", time.gmtime(stamp))
        r = subprocess.run(["faketime", "-f", clock, "mcopy", "-m", "-o", "-i", self.img, p, "::/D/" + name],
                           env=self.env,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.unlink(p)
        return r.returncode == 0

    def delete(self, names):
        if self.chains is not None:
            for k in range(0, len(names), 200):
                shown = subprocess.run(["mshowfat", "-i", self.img] + ["::/D/" + n for n in names[k:k + 200]],
                                       env=self.env, capture_output=True, text=True).stdout
                for line in shown.splitlines():
                    path, _, ranges = line.partition(" ")
                    self.chains[path.rsplit("/", 1)[-1]] = ranges.strip()
        for k in range(0, len(names), 200):
            subprocess.run(["mdel", "-i", self.img] + ["::/D/" + n for n in names[k:k + 200]], env=self.env,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def close(self):
        shutil.rmtree(self.tmp)


class MountWriter:
    def __init__(self, img, kind, mb):
        self.img = img
        subprocess.run(["truncate", "-s", f"{mb}M", img], check=True)
        if kind == "exfat":
            subprocess.run(["mkfs.exfat", "-c", "4096", img], check=True, stdout=subprocess.DEVNULL)
        else:
            subprocess.run(["mkntfs", "-F", "-q", "-f", "-c", "4096", img], check=True, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
        self.loop = subprocess.run(["losetup", "-f", "--show", img], check=True, capture_output=True,
                                   text=True).stdout.strip()
        self.mnt = tempfile.mkdtemp()
        # The drivers stamp creation times from the clock: it starts in 2020 and runs a thousand
        # times fast, so that files written a few milliseconds apart get distinct times, as
        # files written over weeks of use would.
        # (libfaketime is preloaded rather than run through faketime, which would wait for the
        # daemon.)
        env = dict(os.environ, LD_PRELOAD="/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1",
                   FAKETIME="@2020-09-13 12:00:00 x1000")
        cmd = ["mount.exfat-fuse", self.loop, self.mnt] if kind == "exfat" else ["ntfs-3g", self.loop, self.mnt]
        subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, env=env, timeout=60)
        os.mkdir(os.path.join(self.mnt, "D"))

    def write(self, name, data, stamp):
        p = os.path.join(self.mnt, "D", name)
        try:
            with open(p, "wb") as f:
                f.write(data)
            return True  # the driver's clock dates it
        except OSError:
            try:
                os.unlink(p)
            except OSError:
                pass
            return False

    def delete(self, names):
        for n in names:
            os.unlink(os.path.join(self.mnt, "D", n))

    def close(self):
        subprocess.run(["umount", self.mnt], check=True)
        subprocess.run(["losetup", "-d", self.loop], check=True)
        os.rmdir(self.mnt)


def camera_photo(size, seed):
    """A real JPEG of coloured noise, about `size` bytes: its entropy-coded data fills the file,
    as a camera's does (ImageMagick's convert)."""
    side = max(8, int(((max(size - 600, 64)) / 0.8) ** 0.5))
    return subprocess.run(["convert", "-seed", str(seed), "-size", f"{side}x{side}", "xc:", "+noise", "Random",
                           "-quality", "85", "jpg:-"], check=True, capture_output=True).stdout


def made(stem, size, serial, typed):
    """The name and bytes of a file: random bytes (.bin), or with `typed` every other one a
    photo (.jpg): "comments" pads the sample picture with comment segments, "photos" makes a
    real picture of noise."""
    if typed and serial % 2:
        return stem + ".jpg", photo(size, serial) if typed == "comments" else camera_photo(size, serial)
    return stem + ".bin", content(size, serial)


def build(kind, img, seed, rounds, per_round, cluster, typed=False):
    """Writes the reuse history; returns {name: sha256} of every deleted file."""
    rnd = random.Random(seed)
    if kind.startswith("fat"):
        w = MtoolsWriter(img, int(kind[3:]), {"fat12": 2000, "fat16": 24000, "fat32": 40000}[kind])
    else:
        w = MountWriter(img, kind, 48)
    live, deleted = [], {}
    stamp = 1600000000
    serial = 0
    try:
        for rnd_no in range(rounds):
            # Fill: small and middle files; then every other one of the live files goes.
            if hasattr(w, "forget_next_free"):
                w.forget_next_free()
            for i in range(per_round):
                size = rnd.choice([rnd.randint(1, cluster), rnd.randint(cluster, 4 * cluster),
                                   rnd.randint(4 * cluster, 24 * cluster)])
                serial += 1
                name, data = made(f"r{rnd_no}f{serial:05d}", size, serial, typed)
                stamp += 2
                if not w.write(name, data, stamp):
                    break
                live.append((name, hashlib.sha256(data).hexdigest()))
            gone = live[::2]
            live = live[1::2]
            w.delete([n for n, _ in gone])
            for n, h in gone:
                deleted[n] = h
            # Larger files into the gaps; a third of them deleted again.
            bigger = []
            if hasattr(w, "forget_next_free"):
                w.forget_next_free()
            for i in range(per_round // 4):
                size = rnd.randint(8 * cluster, 64 * cluster)
                serial += 1
                name, data = made(f"r{rnd_no}g{serial:05d}", size, serial, typed)
                stamp += 2
                if not w.write(name, data, stamp):
                    break
                bigger.append((name, hashlib.sha256(data).hexdigest()))
            gone = bigger[::3]
            w.delete([n for n, _ in gone])
            for n, h in gone:
                deleted[n] = h
            live += [b for b in bigger if b not in gone]
    finally:
        w.close()
    if KEEP:
        with open(os.path.join(KEEP, kind + ".deleted.json"), "w") as f:
            json.dump({"sha256": deleted, "chains": getattr(w, "chains", None) or {}}, f, indent=0)
    return deleted


def key(name):
    return name[1:].lower()


def evaluate(cli, img, deleted, out):
    # The scan time: the median of three runs.
    times = []
    for _ in range(3):
        t0 = time.monotonic()
        listed = json.loads(subprocess.run([cli, "scan", "--json", img], capture_output=True, text=True).stdout)
        times.append(time.monotonic() - t0)
    scan_s = sorted(times)[1]
    shutil.rmtree(out, ignore_errors=True)
    subprocess.run([cli, "undelete", "--to", out, img], capture_output=True)
    files = listed.get("files", [])
    counts = dict(rated_good=0, false_conf=0, exact=0, exact_low=0, listed=0)
    per_name = {}
    wanted = {key(n): h for n, h in deleted.items()}
    for f in files:
        name = f.get("name", "")
        if key(name) not in wanted or key(name) in per_name:
            continue
        counts["listed"] += 1
        q = f.get("quality", f.get("rating", 0))
        if isinstance(q, dict):
            q = q.get("value", 0)
        p = os.path.join(out, name)
        exact = os.path.isfile(p) and hashlib.sha256(open(p, "rb").read()).hexdigest() == wanted[key(name)]
        per_name[key(name)] = (exact, q)
        if q >= 67:
            counts["rated_good"] += 1
            if not exact:
                counts["false_conf"] += 1
        if exact:
            counts["exact"] += 1
            if q < 67:
                counts["exact_low"] += 1
    counts["scan_s"] = round(scan_s, 3)
    return counts, per_name


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("cli", nargs="+")
    ap.add_argument("--fs", default="fat12,fat16,fat32,exfat,ntfs")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--rounds", type=int, default=4)
    ap.add_argument("--typed", nargs="?", const="comments", choices=["comments", "photos"],
                    help="every other file a JPEG (.jpg) rather than random bytes (.bin): the sample "
                         "picture padded with comment segments (default), or real pictures of noise")
    ap.add_argument("--keep", metavar="DIR",
                    help="keep each volume, its deleted files' hashes and (FAT) their clusters in DIR")
    a = ap.parse_args()
    global KEEP
    KEEP = a.keep
    if KEEP:
        os.makedirs(KEEP, exist_ok=True)
    work = tempfile.mkdtemp()
    try:
        for kind in a.fs.split(","):
            img = os.path.join(work, kind + ".img")
            cluster = 512 if kind.startswith("fat") else 4096
            per_round = {"fat12": 300, "fat16": 700, "fat32": 900, "exfat": 800, "ntfs": 800}[kind]
            deleted = build(kind, img, a.seed, a.rounds, per_round, cluster, a.typed)
            results = []
            for cli in a.cli:
                counts, per_name = evaluate(cli, img, deleted, os.path.join(work, "out"))
                results.append(per_name)
                print(f"{kind} {cli}: deleted {len(deleted)} listed {counts['listed']} rated>=67 "
                      f"{counts['rated_good']} false-confidence {counts['false_conf']} exact {counts['exact']} "
                      f"exact-rated-low {counts['exact_low']} scan {counts['scan_s']}s", flush=True)
            if len(results) == 2:
                lost = sum(1 for n, (e, _) in results[0].items() if e and not results[1].get(n, (False, 0))[0])
                lowered = sum(1 for n, (e, q) in results[0].items()
                              if e and q >= 67 and results[1].get(n, (False, 0))[1] < 67)
                print(f"{kind}: exact with the first, not with the second: {lost}; exact and rated >= 67 with the "
                      f"first, rated lower by the second: {lowered}", flush=True)
            if KEEP:
                shutil.copyfile(img, os.path.join(KEEP, kind + ".img"))
            os.unlink(img)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
