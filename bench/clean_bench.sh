#!/usr/bin/env bash
# Clean Disk against its floors and peers, measured in one run on the same volumes.
#
#   free space: `norvex-cli clean --free-space` on a mounted ext4 volume (loop device) against
#               three runs of `dd if=/dev/zero bs=1M oflag=direct` filling the same free space
#               (the eraser writes every free byte three times), and `sfill -l -l -z` (one
#               pass, then zeros: two passes).
#   tips:       `norvex-cli clean --tips` over many small files against a plain loop that
#               opens each file, writes its tip once and truncates it back, and the same loop
#               writing the three passes write-through as the eraser does.
#   NTFS:       free space and tips through ntfs-3g against `ntfswipe --unused --tails` with
#               three passes on the unmounted image.
#
# Needs root (loop devices, FUSE). Usage: bench/clean_bench.sh BUILD_DIR [VOLUME_MIB] [FILES]
# CLEAN_BENCH_PARTS picks the parts (default "ntfs"); sfill takes some minutes per GiB.
# Clean Disk refuses ext4 volumes now (it cleans FAT, exFAT and NTFS only), so the ext4 parts
# "free sfill tips" measure only the peers; bench/clean_tips_bench.sh measures the tips on
# NTFS and exFAT.
set -euo pipefail
build="${1:?usage: clean_bench.sh BUILD_DIR [VOLUME_MIB] [FILES]}"
mib="${2:-2048}"
files="${3:-20000}"
cli="$build/cli/norvex-cli"
work="$(mktemp -d /var/tmp/norvex-clean-bench.XXXXXX)"
mnt="$work/mnt"
loop=""
cleanup() {
  if mountpoint -q "$mnt"; then umount "$mnt" || umount -l "$mnt"; fi
  if [ -n "$loop" ]; then losetup -d "$loop" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$mnt"
parts="${CLEAN_BENCH_PARTS:-ntfs}"
want() { [[ " $parts " == *" $1 "* ]]; }

now() { date +%s.%N; }
elapsed() { echo "$(now) - $1" | bc; }
ratio() { echo "scale=3; $1 / $2" | bc; }

mount_ext4() {
  loop="$(losetup -f --show "$work/ext4.img")"
  mount -t ext4 "$loop" "$mnt"
  # The pool ext4 keeps for itself is out of every program's reach; empty it so that all
  # three fillers fill the same space.
  echo 0 > "/sys/fs/ext4/$(basename "$loop")/reserved_clusters"
}
umount_ext4() {
  umount "$mnt"
  losetup -d "$loop"
  loop=""
}

if want free; then
echo "== free space, ext4 ${mib} MiB (loop device)"
truncate -s "${mib}M" "$work/ext4.img"
mkfs.ext4 -q -F -m 0 -E lazy_itable_init=0,lazy_journal_init=0 "$work/ext4.img"
mount_ext4
free_before=$(stat -f -c '%f*%S' "$mnt" | bc)
sync
t=$(now)
"$cli" clean --yes --free-space "$mnt" >/dev/null 2>&1
norvex_free=$(elapsed "$t")
t=$(now)
for _ in 1 2 3; do
  dd if=/dev/zero of="$mnt/fill" bs=1M oflag=direct status=none 2>/dev/null || true
  rm -f "$mnt/fill"
  sync
done
dd_free=$(elapsed "$t")
echo "free bytes: $free_before"
echo "norvex-cli clean --free-space: ${norvex_free}s"
echo "3 x dd bs=1M oflag=direct:     ${dd_free}s   ratio norvex/dd: $(ratio "$norvex_free" "$dd_free")"
if want sfill; then
  t=$(now)
  sfill -l -l -z "$mnt" >/dev/null 2>&1 || true
  sfill_free=$(elapsed "$t")
  echo "sfill -l -l -z (2 passes):     ${sfill_free}s   ratio norvex/sfill: $(ratio "$norvex_free" "$sfill_free")"
fi
umount_ext4
fi

if want tips; then
echo "== tips, ${files} files on ext4"
cat > "$work/tips_floor.c" <<'EOF'
/* The plain loop the tips eraser is measured against: for every file of a folder tree,
   open, write the tip (once, or three times write-through), truncate back, close. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <ftw.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
static char buf[65536];
static long cluster;
static int passes;
static int visit(const char *path, const struct stat *st, int type, struct FTW *f) {
  (void)f;
  if (type != FTW_F || !S_ISREG(st->st_mode)) return 0;
  long tip = (st->st_size / cluster + 1) * cluster - st->st_size;
  int fd = open(path, O_RDWR | (passes > 1 ? O_DSYNC : 0));
  if (fd < 0) return 0;
  if (tip > 0 && tip < cluster) {
    for (int k = 0; k < passes; ++k) {
      if (pwrite(fd, buf, (size_t)tip, st->st_size) < 0) break;
    }
    if (ftruncate(fd, st->st_size) != 0) { /* measured loop: nothing to do */ }
  }
  close(fd);
  return 0;
}
int main(int argc, char **argv) {
  cluster = atol(argv[2]);
  passes = atoi(argv[3]);
  memset(buf, 0x55, sizeof buf);
  return nftw(argv[1], visit, 64, FTW_PHYS);
}
EOF
cc -O2 -o "$work/tips_floor" "$work/tips_floor.c"
truncate -s 512M "$work/ext4.img"
mkfs.ext4 -q -F -m 0 "$work/ext4.img"
mount_ext4
python3 - "$mnt" "$files" <<'EOF'
import os, random, sys
root, n = sys.argv[1], int(sys.argv[2])
rng = random.Random(1)
for i in range(n):
    d = os.path.join(root, "d%03d" % (i // 500))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%05d.bin" % i), "wb") as f:
        f.write(rng.randbytes(rng.randint(1, 12000)))
EOF
sync
t=$(now)
"$cli" clean --yes --tips "$mnt" >/dev/null 2>&1
norvex_tips=$(elapsed "$t")
t=$(now)
"$work/tips_floor" "$mnt" 4096 1
floor_tips=$(elapsed "$t")
t=$(now)
"$work/tips_floor" "$mnt" 4096 3
floor3_tips=$(elapsed "$t")
echo "norvex-cli clean --tips:                 ${norvex_tips}s"
echo "plain loop, one buffered write per tip:  ${floor_tips}s   ratio: $(ratio "$norvex_tips" "$floor_tips")"
echo "plain loop, three write-through writes:  ${floor3_tips}s   ratio: $(ratio "$norvex_tips" "$floor3_tips")"
umount_ext4
rm -f "$work/ext4.img"
fi

if want ntfs; then
echo "== NTFS 512 MiB through ntfs-3g, against ntfswipe on the unmounted image"
truncate -s 512M "$work/ntfs.img"
mkntfs -q -F -f "$work/ntfs.img" >/dev/null 2>&1
ntfs-3g "$work/ntfs.img" "$mnt"
python3 - "$mnt" 2000 <<'EOF'
import os, random, sys
root, n = sys.argv[1], int(sys.argv[2])
rng = random.Random(2)
for i in range(n):
    with open(os.path.join(root, "f%05d.bin" % i), "wb") as f:
        f.write(rng.randbytes(rng.randint(1000, 12000)))
EOF
sync
t=$(now)
"$cli" clean --yes --tips --free-space "$mnt" >/dev/null 2>&1
norvex_ntfs=$(elapsed "$t")
umount "$mnt"
t=$(now)
ntfswipe -f -q -u -t -c 3 -b 0,255,170 "$work/ntfs.img" >/dev/null 2>&1 || true
ntfswipe_time=$(elapsed "$t")
echo "norvex-cli clean --tips --free-space (ntfs-3g): ${norvex_ntfs}s"
echo "ntfswipe -u -t -c 3 (unmounted):               ${ntfswipe_time}s   ratio: $(ratio "$norvex_ntfs" "$ntfswipe_time")"
fi
