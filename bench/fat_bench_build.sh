#!/bin/bash
# Builds the FAT benchmark volumes under bench/out/ (not committed):
#   fat32-bench.img  4 GiB FAT32, 4 KiB clusters, 100,000 files in 400 folders plus one
#                    300 MiB file; the 300 MiB file, 20 whole folders and half the files of
#                    every other folder deleted (52,501 deleted files)
#   fat16-bench.img  1.5 GiB FAT16, 32 KiB clusters, 20,000 files in 80 folders, half deleted
# Names alternate between long names and 8.3 names; sizes vary from 1 byte to 16 KiB.
set -euo pipefail
export MTOOLS_SKIP_CHECK=1
here="$(cd "$(dirname "$0")" && pwd)"
out="$here/out"
mkdir -p "$out"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# make_tree dir folders files_per_folder: the host tree to copy in.
make_tree() {
  python3 - "$1" "$2" "$3" <<'PY'
import os, sys
root, folders, per = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
block = bytes(range(256)) * 64
for d in range(folders):
    path = os.path.join(root, 'D%03d' % d)
    os.makedirs(path)
    for i in range(per):
        n = d * per + i
        size = (n * 7919) % 16384 + 1
        # a_ files stay, b_ files are deleted; every other name is a long one
        keep = 'a' if i % 2 == 0 else 'b'
        name = ('%s_%05d.bin' % (keep, n)) if (i // 2) % 2 == 0 else ('%s_ file number %06d of the benchmark.bin' % (keep, n))
        with open(os.path.join(path, name), 'wb') as f:
            f.write((block * (size // len(block) + 1))[:size])
PY
}

# delete_half image folders whole: deletes folders D000.. D(whole-1) whole, and the b_
# files of every other folder.
delete_half() {
  local img="$1" folders="$2" whole="$3" d
  local args=()
  for ((d = 0; d < whole; d++)); do args+=("$(printf '::/D%03d' "$d")"); done
  mdeltree -i "$img" "${args[@]}"
  for ((d = whole; d < folders; d++)); do mdel -i "$img" "$(printf '::/D%03d/b_*' "$d")"; done
}

build32() {
  local img="$out/fat32-bench.img" t="$work/t32"
  mkdir -p "$t"
  make_tree "$t" 400 250
  head -c $((300 * 1024 * 1024)) /dev/urandom > "$work/big.bin"
  rm -f "$img"
  mkfs.fat -C -F 32 -s 8 -i 12345678 "$img" $((4 * 1024 * 1024)) >/dev/null
  mcopy -i "$img" "$work/big.bin" ::/big.bin
  mcopy -s -i "$img" "$t"/* ::/
  mdel -i "$img" ::/big.bin
  delete_half "$img" 400 20
  cp "$work/big.bin" "$out/fat32-bench.big.bin"
}

build16() {
  local img="$out/fat16-bench.img" t="$work/t16"
  mkdir -p "$t"
  make_tree "$t" 80 250
  rm -f "$img"
  mkfs.fat -C -F 16 -s 64 -i 12345678 "$img" $((1536 * 1024)) >/dev/null
  mcopy -s -i "$img" "$t"/* ::/
  delete_half "$img" 80 4
}

case "${1:-all}" in
  fat32) build32 ;;
  fat16) build16 ;;
  *) build16; build32 ;;
esac
