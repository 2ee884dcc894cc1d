#!/bin/bash
# exFAT scan benchmark against The Sleuth Kit and the I/O floor.
#
#   cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DNORVEX_BUILD_BENCH=ON -DNORVEX_BUILD_TESTS=OFF
#   cmake --build build-bench --target norvex_exfat_floor norvex-cli -j2
#   bench/exfat_bench_build.sh            # bench/out/exfat-bench.img
#   bench/exfat_bench.sh build-bench      # RUNS=5 by default
#
# Page cache warm (the image is read once first); every figure is the median of RUNS runs
# with its min-max. The floor reads, in a process of its own, the boot sector, the FAT, the
# bitmap and every folder cluster (live and deleted folders), listed from the image with
# the published layout.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-build-bench}" && pwd)"
cli="$build/cli/norvex-cli"
floorbin="$build/bench/norvex_exfat_floor"
runs="${RUNS:-5}"
img="$here/out/exfat-bench.img"
[ -f "$img" ] || { echo "missing $img: run bench/exfat_bench_build.sh" >&2; exit 1; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

measure() {
  local label="$1"; shift
  local t=()
  for ((i = 0; i < runs; i++)); do
    local s e
    s=$EPOCHREALTIME
    "$@" > /dev/null 2>&1
    e=$EPOCHREALTIME
    t+=("$(echo "$e - $s" | bc)")
  done
  printf '%s\n' "${t[@]}" | sort -g | awk -v l="$label" '{a[NR]=$1} END {printf "%-28s median %8.4f s  min %8.4f  max %8.4f\n", l, a[int((NR+1)/2)], a[1], a[NR]}'
}
median() { sed -E 's/.* median +([0-9.]+) s.*/\1/' <<< "$1"; }
ratio() { echo "scale=3; $1 / $2" | bc; }

# The ranges a scan must read: boot sector, FAT, bitmap, and the clusters of every folder
# reached from the root (deleted folders by their consecutive clusters).
python3 - "$img" > "$work/ranges" <<'PY'
import struct, sys
f = open(sys.argv[1], 'rb')
b = f.read(512)
vol, fo, fl, ho, cc, root = struct.unpack_from('<QIIIII', b, 72)
bps = 1 << b[108]; cb = bps << b[109]
pos = lambda c: ho * bps + (c - 2) * cb
f.seek(fo * bps); fat = f.read((cc + 2) * 4)
nxt = lambda c: struct.unpack_from('<I', fat, c * 4)[0]
print(0, 512); print(fo * bps, (cc + 2) * 4)
def chain(c, n=None):
    out = []
    while 2 <= c < cc + 2 and c not in out and (n is None or len(out) < n):
        out.append(c); c = nxt(c)
    return out
todo = [chain(root)]
while todo:
    cl = todo.pop()
    data = b''
    for c in cl:
        print(pos(c), cb); f.seek(pos(c)); data += f.read(cb)
    for i in range(0, len(data), 32):
        t = data[i]
        if t == 0: break
        if t == 0x81: print(pos(struct.unpack_from('<I', data, i + 20)[0]), (cc + 7) // 8)
        if t & 0x7F == 0x05 and struct.unpack_from('<H', data, i + 4)[0] & 0x10:
            s = data[i + 32:i + 64]
            first, length = struct.unpack_from('<IQ', s, 20)
            n = max(1, (length + cb - 1) // cb)
            todo.append(list(range(first, first + n)) if s[1] & 2 else chain(first, n))
PY
cat "$img" > /dev/null
echo "== exfat-bench.img ($(du -h --apparent-size "$img" | cut -f1), $("$cli" scan "$img" 2>/dev/null | tail -n +2 | grep -c '') files listed, floor $(awk '{s += $2} END {print s}' "$work/ranges") bytes in $(wc -l < "$work/ranges") reads)"
scan=$(measure "norvex-cli scan" "$cli" scan "$img"); echo "$scan"
fls=$(measure "fls -r -d -p" fls -r -d -p "$img"); echo "$fls"
flo=$(measure "norvex_exfat_floor" "$floorbin" "$img" "$work/ranges"); echo "$flo"
echo "ratio norvex-cli scan/fls $(ratio "$(median "$scan")" "$(median "$fls")")  norvex-cli scan/floor $(ratio "$(median "$scan")" "$(median "$flo")")"
