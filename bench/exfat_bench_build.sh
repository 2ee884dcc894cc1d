#!/bin/bash
# Builds bench/out/exfat-bench.img: a 1 GiB exFAT volume (4 KiB clusters) with 100,000 files
# of 1 KiB in 100 folders of 1,000, written through the exFAT FUSE driver; then every other
# file is deleted and ten whole folders with everything in them, so that the scan lists
# 54,500 deleted files. Root is needed (a loop device: as root the driver wants a block
# device). Takes some minutes.
#
#   bench/exfat_bench_build.sh
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
out="$here/out"
mkdir -p "$out"
img="$out/exfat-bench.img"
mnt="$(mktemp -d)"
loop=""
cleanup() {
  mountpoint -q "$mnt" && umount "$mnt"
  [ -n "$loop" ] && losetup -d "$loop"
  rmdir "$mnt"
}
trap cleanup EXIT
rm -f "$img"
truncate -s 1G "$img"
mkfs.exfat -L BENCH -c 4096 "$img" >/dev/null
loop="$(losetup -f --show "$img")"
mount.exfat-fuse -o noatime "$loop" "$mnt" >/dev/null
python3 - "$mnt" <<'PY'
import os, sys, shutil
root = sys.argv[1]
body = bytes(range(256)) * 4
for d in range(100):
    folder = os.path.join(root, "folder %03d" % d)
    os.mkdir(folder)
    for f in range(1000):
        with open(os.path.join(folder, "file %03d-%04d.dat" % (d, f)), "wb") as out:
            out.write(body)
for d in range(100):
    folder = os.path.join(root, "folder %03d" % d)
    if d % 10 == 0:
        shutil.rmtree(folder)
        continue
    for f in range(0, 1000, 2):
        os.unlink(os.path.join(folder, "file %03d-%04d.dat" % (d, f)))
PY
umount "$mnt"
losetup -d "$loop"
loop=""
echo "built $img"
