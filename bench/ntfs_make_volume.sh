#!/usr/bin/env bash
# Makes the large NTFS volume the NTFS benchmark runs on (not committed: about 2 GiB
# sparse). mkntfs formats an image file; ntfs-3g (FUSE, needs root) fills it with a tree of
# folders and files; then about half of the files, a few whole folders and a few large files
# are deleted.
#   bench/ntfs_make_volume.sh IMAGE [FILES]      FILES defaults to 200000
set -euo pipefail
img="${1:?usage: ntfs_make_volume.sh IMAGE [FILES]}"
files="${2:-200000}"
mnt="$(mktemp -d)"
cleanup() { mountpoint -q "$mnt" && umount "$mnt"; rmdir "$mnt"; }
trap cleanup EXIT

rm -f "$img"
truncate -s 3G "$img"
mkntfs -F -Q -T -s 512 -c 4096 -L bench "$img" >/dev/null 2>&1
ntfs-3g -o big_writes "$img" "$mnt" 2>/dev/null || ntfs-3g "$img" "$mnt"
python3 - "$mnt" "$files" <<'PY'
import os, random, sys
root, files = sys.argv[1], int(sys.argv[2])
rng = random.Random(1234)
# A realistic tree: 12 top folders, each with 4 levels of subfolders, about 600 in all.
folders = []
for top in range(12):
    base = os.path.join(root, "top%02d" % top)
    os.mkdir(base)
    folders.append(base)
    for a in range(7):
        pa = os.path.join(base, "sub%02d" % a)
        os.mkdir(pa)
        folders.append(pa)
        for b in range(6):
            pb = os.path.join(pa, "leaf%02d" % b)
            os.mkdir(pb)
            folders.append(pb)
blob = rng.randbytes(1 << 16)
made = []
for i in range(files):
    d = folders[rng.randrange(len(folders))]
    # One deleted file in ten (odd numbers are deleted below) stays inside its MFT record.
    size = rng.randrange(40, 600) if i % 20 == 1 else rng.randrange(1000, 20000)
    p = os.path.join(d, "file%06d.%s" % (i, ("txt", "doc", "jpg", "pdf", "bin")[i % 5]))
    with open(p, "wb") as f:
        off = rng.randrange(0, len(blob) - size)
        f.write(blob[off:off + size])
    made.append(p)
# A few large files.
big = []
for i, mib in enumerate((300, 64, 32)):
    p = os.path.join(folders[3 + i], "large%d.bin" % i)
    with open(p, "wb") as f:
        chunk = rng.randbytes(1 << 20)
        for _ in range(mib):
            f.write(chunk)
    big.append(p)
# About half of the files deleted; alternate files, so the live and deleted records mix.
for i, p in enumerate(made):
    if i % 2 == 1:
        os.unlink(p)
for p in big:
    os.unlink(p)
# A few whole folders deleted with what was left in them.
import shutil
for victim in (folders[20], folders[100], folders[200]):
    shutil.rmtree(victim)
PY
umount "$mnt"
echo "made $img"
