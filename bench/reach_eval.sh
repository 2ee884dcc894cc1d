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
  echo "== NTFS: 50 deleted files with named streams, 20 deleted files with attribute lists (ntfs-3g)"
  local img="$work/streams.img"
  truncate -s 64M "$img"; mkntfs -F -Q -c 4096 "$img" >/dev/null 2>&1
  # expect/<sha256> holds the name each content was written under.
  ntfs-3g -o streams_interface=windows "$img" "$mnt"
  python3 - "$mnt" "$work/expect" <<'PY'
import os, sys, hashlib
m, expect = sys.argv[1], sys.argv[2]
os.makedirs(expect)
def put(path, data, name):
    with open(path, "wb") as f: f.write(data)
    with open(os.path.join(expect, hashlib.sha256(data).hexdigest()), "w") as f: f.write(name)
os.mkdir(f"{m}/S")
for i in range(50):
    put(f"{m}/S/doc{i:02d}.txt", os.urandom(500 + 97 * i), f"stream S/doc{i:02d}.txt")
    put(f"{m}/S/doc{i:02d}.txt:summary", os.urandom(100 + i), f"stream S/doc{i:02d}.txt:summary")
    put(f"{m}/S/doc{i:02d}.txt:thumb", os.urandom(3000 + 301 * i), f"stream S/doc{i:02d}.txt:thumb")
os.mkdir(f"{m}/A")
# Names that do not fit one record: 12 hard links of 200-character names. Unlinking them one
# by one takes the list away again, so these end as plain deleted records: counted apart.
for i in range(6):
    put(f"{m}/A/link{i:02d}.dat", os.urandom(9000 + 1000 * i), f"link A/link{i:02d}.dat")
    for k in range(12):
        os.link(f"{m}/A/link{i:02d}.dat", f"{m}/A/L{i:02d}_{k:02d}" + "n" * 194)
# Streams that do not fit one record.
for i in range(12):
    put(f"{m}/A/many{i:02d}.dat", os.urandom(5000 + 1000 * i), f"list A/many{i:02d}.dat")
    for k in range(14):
        put(f"{m}/A/many{i:02d}.dat:p{k:02d}", os.urandom(280 + k), f"list A/many{i:02d}.dat:p{k:02d}")
# Fill the volume with 2-cluster files, to be freed every other one.
os.mkdir(f"{m}/F")
i = 0
while True:
    try:
        with open(f"{m}/F/fill{i:05d}", "wb") as f: f.write(os.urandom(8192))
    except OSError:
        break
    i += 1
PY
  umount "$mnt"
  ntfs-3g -o streams_interface=windows "$img" "$mnt"
  python3 - "$mnt" <<'PY'
import os, sys
m = sys.argv[1]
for n in sorted(os.listdir(f"{m}/F"))[::2]: os.remove(f"{m}/F/{n}")
PY
  umount "$mnt"
  # Runs that do not fit one record: 12 large files that only the 2-cluster holes can hold.
  ntfs-3g -o streams_interface=windows "$img" "$mnt"
  python3 - "$mnt" "$work/expect" <<'PY'
import os, sys, hashlib
m, expect = sys.argv[1], sys.argv[2]
st = os.statvfs(m)
size = (st.f_bavail * st.f_frsize * 8 // 10) // 12 // 4096 * 4096
for i in range(12):
    data = os.urandom(size - 777 * i)
    with open(f"{m}/A/frag{i:02d}.bin", "wb") as f: f.write(data)
    with open(os.path.join(expect, hashlib.sha256(data).hexdigest()), "w") as f: f.write(f"list A/frag{i:02d}.bin")
PY
  umount "$mnt"
  # A mount of its own deletes, so that what was written is settled in the records first.
  ntfs-3g -o streams_interface=windows "$img" "$mnt"; rm -r "$mnt/S" "$mnt/A"; umount "$mnt"
  local lists; lists="$(python3 - "$img" <<'PY'
import struct, sys
img = open(sys.argv[1], 'rb').read(); n = 0
for off in range(0, len(img), 1024):
    r = img[off:off + 1024]
    if r[:4] != b'FILE' or struct.unpack_from('<Q', r, 32)[0] or struct.unpack_from('<H', r, 22)[0] & 1: continue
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
  echo "deleted base records with an attribute list: $lists"
  tally norvex "$work/out"
  mkdir -p "$work/tsk"; tsk_recover "$img" "$work/tsk" >/dev/null 2>&1 || true
  tally tsk_recover "$work/tsk"
}
# tally WHO DIR: of the contents expect/ names, how many came back byte-exact under DIR (by
# kind: named streams, attribute lists), and how many of those under their own name.
tally() {
  python3 - "$1" "$2" "$work/expect" <<'PY'
import os, sys, hashlib
who, out, expect = sys.argv[1:4]
want = {h: open(os.path.join(expect, h)).read() for h in os.listdir(expect)}
got = {}
for r, _, fs in os.walk(out):
    for f in fs:
        p = os.path.join(r, f)
        if os.path.islink(p) or f.endswith('.log'): continue
        h = hashlib.sha256(open(p, 'rb').read()).hexdigest()
        if h in want: got.setdefault(h, []).append(os.path.relpath(p, out))
for kind, words in (("stream", "files with named streams and their streams"),
                    ("list", "files with attribute lists (fragmented, many streams) and their streams"),
                    ("link", "files that had 13 hard links (ntfs-3g drops the list with the names)")):
    hs = [h for h, n in want.items() if n.startswith(kind + " ")]
    exact = [h for h in hs if h in got]
    named = [h for h in exact if want[h].split(" ", 1)[1].replace("/", os.sep) in got[h]]
    missing = sorted(want[h].split(" ", 1)[1] for h in hs if h not in got)
    print(f"{who}: {words}: {len(exact)} of {len(hs)} byte-exact, {len(named)} of them under their own name"
          + (f"; missing: {' '.join(missing[:8])}{' ...' if len(missing) > 8 else ''}" if missing else ""))
PY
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
  restored "$img" "$work/out" --deep
  # Survived: a record naming the file lies outside the new MFT and its own runs still give
  # the bytes written (bench/reach_survivors.py); of those, restored byte-exact, and byte-exact
  # under their own folder and name.
  echo "norvex undelete --deep: $(python3 "$here/reach_survivors.py" "$img" "$work/old" "$work/out")"
  rm -rf "$work/tsk"; mkdir -p "$work/tsk"; tsk_recover -e "$img" "$work/tsk" >/dev/null 2>&1 || true
  echo "tsk_recover -e:         $(python3 "$here/reach_survivors.py" "$img" "$work/old" "$work/tsk")"
  # Speed: the deep scan (which lists the MFT first, then reads the free clusters) against one
  # sequential read of the whole volume, both from a cold page cache, three times alternating.
  local k s e t1 t2
  for k in 1 2 3; do
    sync; echo 3 > /proc/sys/vm/drop_caches
    s=$EPOCHREALTIME; dd if="$img" of=/dev/null bs=4M status=none; e=$EPOCHREALTIME; t2="$(echo "$e - $s" | bc)"
    sync; echo 3 > /proc/sys/vm/drop_caches
    s=$EPOCHREALTIME; "$cli" scan --deep "$img" > /dev/null 2>&1; e=$EPOCHREALTIME; t1="$(echo "$e - $s" | bc)"
    echo "scan --deep $t1 s; dd bs=4M of the volume $t2 s; ratio $(echo "scale=2; $t1 / $t2" | bc)"
  done
}

case "$what" in
  all) boot; streams; lost; reformat ;;
  *) "$what" ;;
esac
