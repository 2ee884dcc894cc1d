#!/usr/bin/env bash
# Makes the fuzzers' seed inputs from the committed fixture volumes:
#   fuzz/make-seeds.sh OUT_DIR
# writes OUT_DIR/ntfs/* and OUT_DIR/fat/* (the first MiB of every NTFS or FAT volume, each
# partition of a partitioned image on its own; on the small fixture volumes that holds the boot
# sector, the allocation tables or the MFT, and the first directories), OUT_DIR/fat-names/*
# (the start of every FAT root directory) and OUT_DIR/lznt1/* (the stored first unit of every
# compressed NTFS file, found with The Sleuth Kit's istat, behind a byte that asks for a whole
# unit of output), OUT_DIR/volumes/* (every volume seed, an exFAT and an empty boot sector).
set -euo pipefail
out="${1:?usage: make-seeds.sh OUT_DIR}"
root="$(cd "$(dirname "$0")/.." && pwd)"
seed_bytes=$((1024 * 1024))
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$out/ntfs" "$out/fat" "$out/exfat" "$out/lznt1" "$out/fat-names"

# "ntfs", "fat" or nothing, from the boot sector of the volume at byte `offset` of `image`.
volume_kind() {
  local image="$1" offset="$2" head
  head="$(dd if="$image" bs=512 skip=$((offset / 512)) count=1 status=none | od -An -tx1 -v | tr -d ' \n')"
  [ "${#head}" -eq 1024 ] || return 0
  [ "${head:1020:4}" = 55aa ] || return 0
  if [ "${head:6:16}" = 4e54465320202020 ]; then echo ntfs; return; fi
  if [ "${head:6:16}" = 4558464154202020 ]; then echo exfat; return; fi
  case "${head:22:4}" in 0002|0004|0008|0010) echo fat ;; esac   # bytes per sector 512..4096
}

# Little-endian value of `width` bytes at `at` of the hex text `hex` (two digits a byte).
le_field() {
  local hex="$1" at="$2" width="$3" v="" i
  for ((i = width - 1; i >= 0; i--)); do v+="${hex:$(((at + i) * 2)):2}"; done
  echo $((16#$v))
}

# The first 2 KiB of the root directory of the FAT volume at byte `offset`: real runs of
# long-name and short entries for the directory-text fuzzer.
fat_name_seed() {
  local image="$1" offset="$2" name="$3" hex bps spc reserved fats fat16 fat32 root
  hex="$(dd if="$image" bs=512 skip=$((offset / 512)) count=1 status=none | od -An -tx1 -v | tr -d ' \n')"
  bps=$(le_field "$hex" 11 2); spc=$(le_field "$hex" 13 1); reserved=$(le_field "$hex" 14 2)
  fats=$(le_field "$hex" 16 1); fat16=$(le_field "$hex" 22 2)
  fat32=$(le_field "$hex" 36 4)
  if [ "$fat16" -ne 0 ]; then
    root=$(((reserved + fats * fat16) * bps))
  else
    root=$(((reserved + fats * fat32 + ($(le_field "$hex" 44 4) - 2) * spc) * bps))
  fi
  dd if="$image" bs=512 skip=$(((offset + root) / 512)) count=4 status=none >"$out/fat-names/$name"
}

# Partition starts (in bytes) of an MBR or GPT image, or 0 for a bare volume.
volume_offsets() {
  local image="$1" starts
  starts="$(sfdisk --dump "$image" 2>/dev/null | sed -n 's/.*start= *\([0-9]*\),.*/\1/p')"
  if [ -z "$starts" ]; then echo 0; return; fi
  local s
  for s in $starts; do echo $((s * 512)); done
}

# The raw stored clusters of the first compression unit of every compressed file on an NTFS
# volume: istat lists a compressed $DATA attribute's clusters; the first 16 belong to unit 0.
lznt1_seeds() {
  local image="$1" offset="$2" name="$3" inode
  command -v istat >/dev/null || return 0
  # Lines read "r/r 74-128-2:	name" or, deleted, "-/r * 74-128-2:	name".
  fls -r -p -o $((offset / 512)) "$image" 2>/dev/null | sed -n 's/^[-r]\/r \(\* \)\{0,1\}\([0-9-]*\):.*/\2/p' |
    while read -r inode; do
      local info cluster_size first
      info="$(istat -o $((offset / 512)) "$image" "$inode" 2>/dev/null)" || continue
      grep -q 'Compressed' <<<"$info" || continue
      cluster_size="$(fsstat -o $((offset / 512)) "$image" 2>/dev/null | sed -n 's/^Cluster Size: *//p')"
      first="$(sed -n '/\$DATA/,$p' <<<"$info" | sed -n '2p' | awk '{print $1}')"
      [ -n "$first" ] && [ -n "$cluster_size" ] || continue
      # The fuzz target reads the output size from the first byte: 0x0F asks for 16 chunks.
      { printf '\x0f'; dd if="$image" bs="$cluster_size" skip=$((offset / cluster_size + first)) count=16 status=none; } \
        >"$out/lznt1/$name-$inode"
    done || true  # a volume The Sleuth Kit cannot read simply gives no units
}

n=0
for gz in "$root"/tests/fixtures/*.img.gz "$root"/tests/fixtures/*/*.img.gz; do
  [ -e "$gz" ] || continue
  base="$(basename "$gz" .img.gz)"
  gunzip -c "$gz" >"$work/image"
  part=0
  for offset in $(volume_offsets "$work/image"); do
    part=$((part + 1))
    kind="$(volume_kind "$work/image" "$offset")"
    [ -n "$kind" ] || continue
    dd if="$work/image" bs=512 skip=$((offset / 512)) count=$((seed_bytes / 512)) status=none \
      >"$out/$kind/$base-p$part"
    n=$((n + 1))
    if [ "$kind" = ntfs ]; then lznt1_seeds "$work/image" "$offset" "$base-p$part"; fi
    if [ "$kind" = fat ]; then fat_name_seed "$work/image" "$offset" "$base-p$part"; fi
  done
done
# The same volumes with their main boot sector zeroed: read through the backup boot sector
# (FAT32) or region (exFAT).
for seed in "$out"/exfat/* "$out"/fat/*; do
  [ -e "$seed" ] || continue
  { head -c 512 /dev/zero; tail -c +513 "$seed"; } >"$seed-noboot"
done
# Recognition and volume figures take any volume: the NTFS and FAT seeds, whose boot sectors
# claim more than the 1 MiB they hold, and an exFAT and an empty boot sector.
mkdir -p "$out/volumes"
cp "$out"/ntfs/* "$out"/fat/* "$out/volumes/" 2>/dev/null || true
{ printf '\xeb\x76\x90EXFAT   '; head -c 499 /dev/zero; printf '\x55\xaa'; } >"$out/volumes/exfat-boot"
head -c 4096 /dev/zero >"$out/volumes/zeros"
echo "seeds: $n volumes, $(ls "$out/lznt1" | wc -l) compressed units"

# The content search's sample files (one of each kind), as they are.
mkdir -p "$out/carve"
cp "$root"/tests/fixtures/carve/sample* "$out/carve/"

# Sources for the join of split files: a mode byte (512-byte positions), then each sample cut
# at a 512-byte boundary around another sample, and the same with the second piece missing.
mkdir -p "$out/carve-join"
python3 - "$root/tests/fixtures/carve" "$out/carve-join" <<'PY'
import os, sys
src, dst = sys.argv[1], sys.argv[2]
def pad(b): return b + bytes(-len(b) % 512)
gap = pad(open(os.path.join(src, "sample.gif"), "rb").read())
for name in ("sample.jpg", "sample.png", "sample.docx", "sample.zip", "sample.mp4", "sample-exif.tif"):
    data = open(os.path.join(src, name), "rb").read()
    cut = max(512, len(data) // 2 // 512 * 512)
    if cut >= len(data): continue
    joined = b"\0" + data[:cut] + gap + pad(data[cut:])
    open(os.path.join(dst, name + ".split"), "wb").write(joined)
    open(os.path.join(dst, name + ".cut"), "wb").write(b"\0" + data[:cut] + gap)
PY
