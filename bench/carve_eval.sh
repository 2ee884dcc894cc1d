#!/usr/bin/env bash
# Builds the content search's evaluation volumes and runs bench/carve_vs_photorec.sh on each:
#   fat32   a FAT32 camera card (mtools writes; fusefat cannot be trusted with writes)
#   exfat   an exFAT camera card, written through exfat-fuse on a loop device
#   ntfs    an NTFS volume written through ntfs-3g
#   rawfat  the FAT32 card with its boot sector (and backup) zeroed
# Each card gets a DCIM tree of noisy JPEGs (ImageMagick) and the sample documents, movies and
# sounds; every third photo is deleted and larger files are written into the gaps (so some
# files are fragmented), then the volume is quick-formatted over and a few new files written.
# EXPECT lists every file written before the format.
#
# On the FAT cards it counts, before the format, the files that lie in two pieces and in more
# (mshowfat). NORVEX_EVAL_KEEP=DIR keeps each card and the EXPECT list in DIR (to time other
# builds on the same card with bench/carve_vs_photorec.sh).
#
# Needs root (loop devices, FUSE). Usage: bench/carve_eval.sh BUILD_DIR [MIB] [PHOTOS] [KINDS]
set -euo pipefail
build="$(realpath "${1:?usage: carve_eval.sh BUILD_DIR [MIB] [PHOTOS] [KINDS]}")"
mib="${2:-512}"
photos="${3:-200}"
kinds="${4:-fat32 exfat ntfs rawfat}"
here="$(cd "$(dirname "$0")" && pwd)"
samples="$here/../tests/fixtures/carve"
work="$(mktemp -d /var/tmp/norvex-carve-eval.XXXXXX)"
mnt="$work/mnt"
loop=""
cleanup() {
  if mountpoint -q "$mnt" 2>/dev/null; then umount "$mnt" || umount -l "$mnt"; fi
  if [ -n "$loop" ]; then losetup -d "$loop" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
export MTOOLS_SKIP_CHECK=1 TZ=UTC
mkdir -p "$mnt" "$work/files"
# FAT32 wants at least 65525 clusters: 4 KiB clusters from 512 MiB up, 512 bytes below.
spc=$((mib >= 512 ? 8 : 1))

# The files, made once: photos of 0.2-4 MB of noise, and the samples.
for ((i = 1; i <= photos; i++)); do
  w=$((300 + (i * 97) % 1100)); h=$((200 + (i * 53) % 800))
  /usr/bin/convert -seed "$i" -size "${w}x${h}" xc:gray +noise Random -quality $((70 + i % 25)) \
    "$work/files/IMG_$(printf %04d "$i").JPG"
done
for f in jpg png gif pdf zip docx xlsx pptx odt ods epub mp4 wav mp3 flac ogg sqlite bmp tif webp rtf; do
  [ -f "$samples/sample.$f" ] && cp "$samples/sample.$f" "$work/files/DOC_$f.$f"
done
(cd "$work/files" && for f in *; do printf '%s %s %s\n' "$(sha256sum < "$f" | cut -d' ' -f1)" "$(stat -c %s "$f")" "$f"; done) \
  > "$work/expect"

# Writes the card's files into the mounted folder or image: $1 = put command.
fill() {
  local put="$1" del="$2" i
  for f in "$work"/files/DOC_*; do $put "$f" "DOCS/$(basename "$f")"; done
  for ((i = 1; i <= photos; i++)); do $put "$work/files/IMG_$(printf %04d "$i").JPG" "DCIM/IMG_$(printf %04d "$i").JPG"; done
  # Every third photo goes; later photos, larger, are copied again under new names into the gaps.
  for ((i = 3; i <= photos; i += 3)); do $del "DCIM/IMG_$(printf %04d "$i").JPG"; done
  for ((i = photos; i > photos - photos / 6; i--)); do $put "$work/files/IMG_$(printf %04d "$i").JPG" "DCIM/COPY_$i.JPG"; done
}
# A camera fills the first free clusters: the FAT32 hint of the next free cluster (FSInfo) is
# set back to the start before each copy, so mtools fills the holes deleted files left and
# larger files end up in pieces.
first_fit() {
  local fsinfo
  fsinfo=$(od -An -tu2 -j48 -N2 "$img" | tr -d ' ')
  printf '\x02\x00\x00\x00' | dd of="$img" bs=1 seek=$((fsinfo * 512 + 492)) conv=notrunc status=none
}
mt_put() { first_fit; mcopy -o -i "$img" "$1" "::/$2"; }
mt_del() { mdel -i "$img" "::/$1"; }
fs_put() { cp "$1" "$mnt/$2"; }
fs_del() { rm -f "$mnt/$1"; }

for kind in $kinds; do
  img="$work/$kind.img"
  rm -f "$img"; truncate -s "${mib}M" "$img"
  case "$kind" in
    fat32 | rawfat)
      mkfs.fat -F 32 -s "$spc" -n CARD "$img" >/dev/null
      mmd -i "$img" ::/DCIM ::/DOCS
      fill mt_put mt_del
      two=0; more=0
      for f in $(mdir -b -i "$img" ::/DCIM ::/DOCS 2>/dev/null); do
        pieces=$(mshowfat -i "$img" "$f" | grep -o '<' | wc -l)
        if [ "$pieces" -eq 2 ]; then two=$((two + 1)); elif [ "$pieces" -gt 2 ]; then more=$((more + 1)); fi
      done
      echo "$kind: $two files in two pieces, $more in more than two"
      mkfs.fat -F 32 -s "$spc" -n CARD "$img" >/dev/null
      printf 'new\n' > "$work/NEW.TXT"; mcopy -i "$img" "$work/NEW.TXT" ::/
      if [ "$kind" = rawfat ]; then dd if=/dev/zero of="$img" bs=512 count=12 conv=notrunc status=none; fi
      ;;
    exfat)
      mkfs.exfat -c 32K "$img" >/dev/null
      loop=$(losetup -f --show "$img"); mount.exfat-fuse "$loop" "$mnt"; mkdir "$mnt/DCIM" "$mnt/DOCS"
      fill fs_put fs_del
      umount "$mnt"; losetup -d "$loop"; loop=""
      mkfs.exfat -c 32K "$img" >/dev/null
      loop=$(losetup -f --show "$img"); mount.exfat-fuse "$loop" "$mnt"; printf 'new\n' > "$mnt/NEW.TXT"
      umount "$mnt"; losetup -d "$loop"; loop=""
      ;;
    ntfs)
      mkntfs -q -F -f -c 4096 "$img" 2>/dev/null
      ntfs-3g "$img" "$mnt"; mkdir "$mnt/DCIM" "$mnt/DOCS"
      fill fs_put fs_del
      umount "$mnt"
      mkntfs -Q -q -F -f -c 4096 "$img" 2>/dev/null
      ntfs-3g "$img" "$mnt"; printf 'new\n' > "$mnt/NEW.TXT"; umount "$mnt"
      ;;
  esac
  if [ -n "${NORVEX_EVAL_KEEP:-}" ]; then mkdir -p "$NORVEX_EVAL_KEEP"; cp "$img" "$work/expect" "$NORVEX_EVAL_KEEP/"; fi
  echo "== $kind (${mib} MiB, $photos photos)"
  bash "$here/carve_vs_photorec.sh" "$img" "$work/expect" "$build/cli/norvex-cli"
done
