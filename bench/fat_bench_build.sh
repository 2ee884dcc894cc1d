#!/bin/bash
# Builds the FAT benchmark volumes under bench/out/ (not committed):
#   fat32-bench.img  4 GiB FAT32, 4 KiB clusters, 100,000 files in 400 folders plus one
#                    300 MiB file; the 300 MiB file, 20 whole folders and half the files of
#                    every other folder deleted (52,501 deleted files)
#   fat16-bench.img  1.5 GiB FAT16, 32 KiB clusters, 20,000 files in 80 folders, half deleted
#   fat32-lost-bench.img  1 GiB FAT32, 4 KiB clusters, 13,600 files in 40 folders of 8
#                    subfolders: 5 top folders and 4 subfolders of every other top folder
#                    deleted whole, half the files of a fifth subfolder deleted; then new
#                    files written into the parents, whose entries take the deleted
#                    folders' slots (8,500 deleted files, most of them in folders the walk
#                    cannot reach). fat32-lost-bench.deleted lists each deleted file's
#                    SHA-256 and path, for counting byte-exact restores.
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

# The lost-folder volume. Every file's content is unique (its number in every 8-byte word),
# so a restored file is matched to the file it came from by its hash alone.
buildlost() {
  local img="$out/fat32-lost-bench.img" t="$work/tl"
  mkdir -p "$t"
  python3 - "$t" <<'PY'
import os, struct, sys
root = sys.argv[1]
n = 0
def write(path, n):
    size = (n * 7919) % 16384 + 1
    word = struct.pack('<Q', n * 0x9E3779B97F4A7C15 % (1 << 64))
    with open(path, 'wb') as f:
        f.write((word * (size // 8 + 1))[:size])
for t in range(40):
    top = os.path.join(root, 'Top folder %02d' % t)
    os.makedirs(top)
    for i in range(20):
        write(os.path.join(top, ('a_%05d.bin' % n) if i % 2 else ('top file %05d of the benchmark.bin' % n)), n); n += 1
    for s in range(8):
        sub = os.path.join(top, 'Subfolder number %d of %02d' % (s, t))
        os.makedirs(sub)
        for i in range(40):
            keep = 'a' if i % 2 == 0 else 'b'
            name = ('%s_%05d.bin' % (keep, n)) if (i // 2) % 2 == 0 else ('%s_ file number %06d of the benchmark.bin' % (keep, n))
            write(os.path.join(sub, name), n); n += 1
PY
  rm -f "$img"
  mkfs.fat -C -F 32 -s 8 -i 12345678 "$img" $((1024 * 1024)) >/dev/null
  mcopy -s -i "$img" "$t"/* ::/
  # The deleted files as the builder wrote them: "sha256  path" per line.
  local list="$work/deleted"
  : > "$list"
  local tt s args=()
  for tt in 00 01 02 03 04; do args+=("::/Top folder $tt"); (cd "$t" && find "Top folder $tt" -type f -print0 | xargs -0 sha256sum) >> "$list"; done
  for ((tt = 5; tt < 40; tt++)); do
    local top; top=$(printf 'Top folder %02d' "$tt")
    for s in 0 1 2 3; do
      args+=("::/$top/Subfolder number $s of $(printf %02d "$tt")")
      (cd "$t" && find "$top/Subfolder number $s of $(printf %02d "$tt")" -type f -print0 | xargs -0 sha256sum) >> "$list"
    done
  done
  mdeltree -i "$img" "${args[@]}"
  args=()
  for ((tt = 5; tt < 40; tt++)); do
    local sub; sub=$(printf 'Top folder %02d/Subfolder number 4 of %02d' "$tt" "$tt")
    args+=("::/$sub/b_*")
    (cd "$t" && find "$sub" -type f -name 'b_*' -print0 | xargs -0 sha256sum) >> "$list"
  done
  mdel -i "$img" "${args[@]}"
  # New files in the parents: their entries take the slots of the deleted folders.
  local k
  for k in 0 1 2 3 4; do
    head -c 3000 /dev/zero | tr '\0' "$k" > "$work/new"
    mcopy -i "$img" "$work/new" "::/New file number $k in the root folder.txt"
  done
  for ((tt = 5; tt < 40; tt++)); do
    for k in 0 1 2 3; do
      head -c 2000 /dev/zero | tr '\0' "$k" > "$work/new"
      mcopy -i "$img" "$work/new" "::/$(printf 'Top folder %02d' "$tt")/New file $k written later.txt"
    done
  done
  sort -k2 "$list" > "$out/fat32-lost-bench.deleted"
}

case "${1:-all}" in
  fat32) build32 ;;
  fat16) build16 ;;
  lost) buildlost ;;
  *) build16; build32; buildlost ;;
esac
