#!/bin/bash
# Reach on volumes made by other systems: backup boot sectors, NTFS named streams and
# attribute lists, the exFAT and NTFS deep scans. Makes its volumes with the real tools
# (mkfs.fat + mtools, mkfs.exfat + exfat-fuse, mkntfs + ntfs-3g; root and FUSE needed), runs
# norvex-cli on them and prints what was listed and restored byte-exact, and the NTFS deep
# scan's time against one sequential read of the volume (dd), with The Sleuth Kit's counts
# beside where it reads the same thing.
#
#   cmake --build build --target norvex-cli -j2
#   bench/reach_eval.sh build            # or: bench/reach_eval.sh build boot|streams|lost|reformat
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-build}" && pwd)"
what="${2:-all}"
cli="$build/cli/norvex-cli"
work="$(mktemp -d /tmp/reach-eval.XXXXXX)"
mnt="$work/mnt"
loop=""
cleanup() {
  mountpoint -q "$mnt" 2>/dev/null && umount "$mnt"
  [ -n "$loop" ] && losetup -d "$loop"
  if [ -n "${REACH_KEEP:-}" ]; then echo "kept $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT
mkdir -p "$mnt"
content="$here/../tests/fixtures/builders/ntfs_content.py"

# hashes DIR: sorted SHA-256 of every file under DIR.
hashes() { find "$1" -type f -print0 | xargs -0 -r sha256sum | cut -d' ' -f1 | sort; }
# restored IMAGE OUT [--deep]: restores everything norvex lists into OUT.
restored() { rm -rf "$2"; "$cli" undelete "$1" --to "$2" --keep-folders --keep-partial ${3:-} >/dev/null 2>"$2.log" || true; }
# listed IMAGE [--deep]: the number of files norvex lists.
listed() { "$cli" scan --json "$1" ${2:-} 2>/dev/null | python3 -c "import json,sys; print(len(json.load(sys.stdin)['files']))"; }

boot() {
  echo "== main boot sector or region zeroed: listed and restored as when whole"
  local f img
  # FAT32: 40 MiB, files written and deleted with mtools.
  img="$work/fat32.img"; rm -f "$img"
  mkfs.fat -C -F 32 -i 12345678 "$img" 40960 >/dev/null
  for i in $(seq 1 30); do head -c $((i * 3000)) /dev/urandom > "$work/f$i.bin"; MTOOLS_SKIP_CHECK=1 mcopy -i "$img" "$work/f$i.bin" ::/; done
  MTOOLS_SKIP_CHECK=1 mdel -i "$img" "::/f*.bin"
  check_boot FAT32 "$img" 0 512
  # exFAT: 32 MiB through exfat-fuse.
  img="$work/exfat.img"; truncate -s 32M "$img"; mkfs.exfat "$img" >/dev/null
  loop="$(losetup -f --show "$img")"; mount.exfat-fuse "$loop" "$mnt" >/dev/null
  for i in $(seq 1 30); do head -c $((i * 3000)) /dev/urandom > "$mnt/f$i.bin"; done
  sync; rm "$mnt"/f*.bin; umount "$mnt"; losetup -d "$loop"; loop=""
  check_boot exFAT "$img" 0 6144
  # NTFS: 32 MiB through ntfs-3g.
  img="$work/ntfs.img"; truncate -s 32M "$img"; mkntfs -F -Q "$img" >/dev/null 2>&1
  ntfs-3g "$img" "$mnt"
  for i in $(seq 1 30); do head -c $((i * 3000)) /dev/urandom > "$mnt/f$i.bin"; done
  rm "$mnt"/f*.bin; umount "$mnt"
  check_boot NTFS "$img" 0 512
}
check_boot() {
  local fs="$1" img="$2" from="$3" count="$4" a b
  restored "$img" "$work/whole"; a="$(hashes "$work/whole" | sha256sum | cut -c1-16)"
  local n_whole; n_whole="$(listed "$img")"
  dd if=/dev/zero of="$img" bs=1 seek="$from" count="$count" conv=notrunc status=none
  local note; note="$("$cli" drives --json "$img" | python3 -c "import json,sys; print(json.load(sys.stdin)['drives'][0].get('boot_backup',''))")"
  restored "$img" "$work/damaged"; b="$(hashes "$work/damaged" | sha256sum | cut -c1-16)"
  printf '%-6s whole: %3s listed, restored set %s | main zeroed: %3s listed, restored set %s (%s) | %s\n' \
    "$fs" "$n_whole" "$a" "$(listed "$img")" "$b" "$note" "$([ "$a" = "$b" ] && echo same || echo DIFFERENT)"
}

streams() {
  echo "== NTFS: 50 deleted files with named streams, 20 with attribute lists (ntfs-3g)"
  local img="$work/streams.img"
  truncate -s 64M "$img"; mkntfs -F -Q "$img" >/dev/null 2>&1
  ntfs-3g -o streams_interface=windows "$img" "$mnt"
  python3 - "$mnt" "$work/expect" <<'PY'
import os, sys, hashlib
m, expect = sys.argv[1], sys.argv[2]
os.makedirs(expect)
def put(path, data):
    with open(path, "wb") as f: f.write(data)
    with open(os.path.join(expect, hashlib.sha256(data).hexdigest()), "wb"): pass
os.mkdir(f"{m}/S")
for i in range(50):
    put(f"{m}/S/doc{i:02d}.txt", os.urandom(500 + 97 * i))
    put(f"{m}/S/doc{i:02d}.txt:summary", os.urandom(100 + i))
    put(f"{m}/S/doc{i:02d}.txt:thumb", os.urandom(3000 + 301 * i))
os.mkdir(f"{m}/A")
for i in range(20):
    put(f"{m}/A/many{i:02d}.dat", os.urandom(5000 + 1000 * i))
    for k in range(14):
        put(f"{m}/A/many{i:02d}.dat:p{k:02d}", os.urandom(280 + k))
PY
  umount "$mnt"
  ntfs-3g -o streams_interface=windows "$img" "$mnt"; rm -r "$mnt/S" "$mnt/A"; umount "$mnt"
  local lists; lists="$(python3 - "$img" <<'PY'
import struct, sys
img = open(sys.argv[1], 'rb').read(); n = 0
for off in range(0, len(img), 1024):
    r = img[off:off + 1024]
    if r[:4] != b'FILE' or struct.unpack_from('<Q', r, 32)[0]: continue
    a = struct.unpack_from('<H', r, 20)[0]
    while a < 1016:
        t, l = struct.unpack_from('<II', r, a)
        if t == 0xFFFFFFFF or l == 0: break
        if t == 0x20: n += 1; break
        a += l
print(n)
PY
)"
  restored "$img" "$work/out"
  local want got
  want="$(ls "$work/expect" | wc -l)"
  got="$(hashes "$work/out" | sort -u | comm -12 - <(ls "$work/expect" | sort) | wc -l)"
  echo "norvex: $got of $want files and streams restored byte-exact (deleted base records with an attribute list: $lists)"
  mkdir -p "$work/tsk"; tsk_recover "$img" "$work/tsk" >/dev/null 2>&1 || true
  echo "tsk_recover: $(hashes "$work/tsk" | sort -u | comm -12 - <(ls "$work/expect" | sort) | wc -l) of $want"
}

lost() {
  echo "== exFAT: a deleted folder of 400 files whose entry was taken over"
  local img="$work/lost.img"
  gunzip -c "$here/../tests/fixtures/exfat-lost.img.gz" > "$img"
  echo "norvex scan: $(listed "$img") listed; scan --deep: $(listed "$img" --deep) listed"
  echo "fls -rd (orphans included): $(fls -rd "$img" 2>/dev/null | grep -c 'f[0-9][0-9][0-9].txt')"
}

reformat() {
  echo "== NTFS 512 MiB, a few thousand files, quick-formatted (mkntfs -Q), a few files written"
  local img="$work/reformat.img"
  truncate -s 512M "$img"; mkntfs -F -Q "$img" >/dev/null 2>&1
  ntfs-3g "$img" "$mnt"
  python3 - "$mnt" "$work/old" <<'PY'
import os, sys, random
m, old = sys.argv[1], sys.argv[2]
random.seed(7)
for d in range(40):
    sub = f"{m}/dir{d:02d}/sub{d % 5}"
    os.makedirs(sub)
    for i in range(75):
        data = os.urandom(random.choice([300, 2000, 9000, 40000, 150000, 700000]) + i)
        path = f"{sub}/file{d:02d}_{i:02d}.bin"
        with open(path, "wb") as f: f.write(data)
        rel = os.path.relpath(path, m)
        os.makedirs(os.path.dirname(f"{old}/{rel}"), exist_ok=True)
        with open(f"{old}/{rel}", "wb") as f: f.write(data)
PY
  umount "$mnt"
  mkntfs -F -Q "$img" >/dev/null 2>&1
  ntfs-3g "$img" "$mnt"; for i in 1 2 3 4 5; do head -c 200000 /dev/urandom > "$mnt/new$i.bin"; done; umount "$mnt"
  # Old files whose record survives outside the new MFT (the denominator): by signature and name.
  local survived; survived="$(python3 - "$img" <<'PY'
import struct, sys
img = open(sys.argv[1], 'rb').read(); names = set()
mft = struct.unpack_from('<q', img, 48)[0] * 4096
for off in range(0, len(img), 1024):
    r = bytearray(img[off:off + 1024])
    if r[:4] != b'FILE': continue
    usa = struct.unpack_from('<H', r, 4)[0]
    for i in (1, 2): r[i*512-2:i*512] = r[usa+2*i:usa+2*i+2]
    a = struct.unpack_from('<H', r, 20)[0]
    while a < 1016:
        t, l = struct.unpack_from('<II', r, a)
        if t == 0xFFFFFFFF or l == 0: break
        if t == 0x30:
            v = a + struct.unpack_from('<H', r, a + 20)[0]; n = r[v + 64]
            nm = r[v + 66:v + 66 + 2 * n].decode('utf-16le', 'replace')
            if nm.startswith('file'): names.add(nm)
        a += l
print(len(names))
PY
)"
  local total; total="$(find "$work/old" -type f | wc -l)"
  restored "$img" "$work/out" --deep
  local exact; exact="$(hashes "$work/out" | sort -u | comm -12 - <(hashes "$work/old" | sort -u) | wc -l)"
  local named=0 f rel
  while IFS= read -r -d '' f; do
    rel="${f#$work/old/}"
    local got; got="$(find "$work/out" -type f -path "*/$(basename "$(dirname "$rel")")/$(basename "$rel")" | head -1)"
    [ -n "$got" ] && cmp -s "$f" "$got" && named=$((named + 1))
  done < <(find "$work/old" -type f -print0)
  echo "old files: $total; records surviving outside the new MFT: $survived"
  echo "norvex undelete --deep: $exact byte-exact ($(( exact * 100 / (survived > 0 ? survived : 1) ))% of the surviving), $named of them under their own folder name"
  echo "fls -rd: $(fls -rd "$img" 2>/dev/null | grep -c 'file[0-9]') old files listed; tsk_recover -e: $(mkdir -p "$work/tsk"; tsk_recover -e "$img" "$work/tsk" >/dev/null 2>&1; hashes "$work/tsk" | sort -u | comm -12 - <(hashes "$work/old" | sort -u) | wc -l) byte-exact"
  sync; echo 3 > /proc/sys/vm/drop_caches 2>/dev/null || true
  local s e t1 t2
  s=$EPOCHREALTIME; "$cli" scan --deep "$img" > /dev/null 2>&1; e=$EPOCHREALTIME; t1="$(echo "$e - $s" | bc)"
  sync; echo 3 > /proc/sys/vm/drop_caches 2>/dev/null || true
  s=$EPOCHREALTIME; dd if="$img" of=/dev/null bs=4M status=none; e=$EPOCHREALTIME; t2="$(echo "$e - $s" | bc)"
  echo "scan --deep $t1 s; dd of the whole volume $t2 s; ratio $(echo "scale=2; $t1 / $t2" | bc)"
}

case "$what" in
  all) boot; streams; lost; reformat ;;
  *) "$what" ;;
esac
