#!/usr/bin/env bash
# The cluster-tip pass with its checks against a plain loop, in one run on the same files.
#
#   floor: a C loop that opens each file, writes its tip once (one pattern, no read-back, no
#          sync) and cuts it back to its size.
#   norvex: `norvex-cli clean --tips` on the same mount: a lease per file, three passes each
#          read back, the tip read again from the file system, the live tail compared before
#          and after, size and change time checked before the cut, times set back, one sync
#          per batch of files.
# Both run on a fresh mount of the same image (NTFS through ntfs-3g, exFAT through
# exfat-fuse), so that neither profits from the other's cache; the ratio is norvex / floor.
#
# Needs root (loop devices, FUSE). Usage: bench/clean_tips_bench.sh BUILD_DIR [FILES] [KINDS]
# KINDS: "ntfs exfat" by default.
set -euo pipefail
build="${1:?usage: clean_tips_bench.sh BUILD_DIR [FILES] [KINDS]}"
files="${2:-20000}"
kinds="${3:-ntfs exfat}"
cli="$(realpath "$build/cli/norvex-cli")"
work="$(mktemp -d /var/tmp/norvex-tips-bench.XXXXXX)"
mnt="$work/mnt"
loop=""
cleanup() {
  if mountpoint -q "$mnt"; then umount "$mnt" || umount -l "$mnt"; fi
  if [ -n "$loop" ]; then losetup -d "$loop" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$mnt"

cat > "$work/floor.c" <<'C'
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
static char block[65536];
int main(int argc, char** argv) {
  long cluster = atol(argv[2]);
  DIR* d = opendir(argv[1]);
  struct dirent* e;
  long n = 0;
  memset(block, 0x5a, sizeof block);
  while ((e = readdir(d))) {
    if (e->d_name[0] == '.') continue;
    int fd = openat(dirfd(d), e->d_name, O_RDWR | O_NOFOLLOW);
    if (fd < 0) continue;
    struct stat st;
    fstat(fd, &st);
    long tip = (st.st_size / cluster + 1) * cluster - st.st_size;
    if (tip > 0 && tip < cluster) {
      if (pwrite(fd, block, tip, st.st_size) != tip) perror("pwrite");
      ftruncate(fd, st.st_size);
    }
    close(fd);
    ++n;
  }
  closedir(d);
  printf("%ld files\n", n);
  return 0;
}
C
cc -O2 -o "$work/floor" "$work/floor.c"

now() { date +%s.%N; }
elapsed() { echo "$(now) - $1" | bc; }

mount_kind() {
  case "$1" in
    ntfs) ntfs-3g "$work/vol.img" "$mnt" ;;
    exfat) loop="$(losetup -f --show "$work/vol.img")"; mount.exfat-fuse "$loop" "$mnt" >/dev/null ;;
  esac
}
unmount_kind() {
  sync
  umount "$mnt"
  if [ -n "$loop" ]; then losetup -d "$loop"; loop=""; fi
}

for kind in $kinds; do
  mib=$(( files * 12 / 1024 + 64 ))
  truncate -s 0 "$work/vol.img"
  truncate -s "${mib}M" "$work/vol.img"
  case "$kind" in
    ntfs) mkntfs -q -F -f -c 4096 "$work/vol.img" ;;
    exfat) mkfs.exfat -c 4K "$work/vol.img" >/dev/null ;;
  esac
  mount_kind "$kind"
  # Files of 5000 bytes: each has a cluster of its own and a tip of 3192 bytes.
  python3 - "$mnt/files" "$files" <<'PY'
import os, sys
d, n = sys.argv[1], int(sys.argv[2])
os.makedirs(d)
data = os.urandom(5000)
for i in range(n):
    with open(os.path.join(d, "f%06d.bin" % i), "wb") as f:
        f.write(data)
PY
  unmount_kind
  mount_kind "$kind"
  t=$(now); "$work/floor" "$mnt/files" 4096 >/dev/null; floor=$(elapsed "$t")
  unmount_kind
  mount_kind "$kind"
  t=$(now); "$cli" clean --yes --tips "$mnt" 2>"$work/log" || { tail -5 "$work/log"; exit 1; }; ours=$(elapsed "$t")
  unmount_kind
  printf '%s: %d files  floor %.2f s  norvex %.2f s  ratio %.2f\n' "$kind" "$files" "$floor" "$ours" \
    "$(echo "scale=4; $ours / $floor" | bc)"
done
