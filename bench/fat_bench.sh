#!/bin/bash
# FAT scan and recovery benchmarks against The Sleuth Kit, dd and the I/O floor.
#
#   cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DNORVEX_BUILD_BENCH=ON -DNORVEX_BUILD_TESTS=OFF
#   cmake --build build-bench --target norvex_bench norvex_fat_floor norvex-cli -j2
#   bench/fat_bench_build.sh            # the volumes, under bench/out/
#   bench/fat_bench.sh build-bench      # RUNS=5 by default
#
# Page cache warm (each image is read once first); every measurement is the median of RUNS
# runs with its min-max. Scan: `norvex-cli scan` (the whole scan with its result table to
# /dev/null), `fls -r -d -p`, and the floor: the allocation table plus every directory
# cluster the walk visits, read by norvex_fat_floor as a process of its own (the terms
# norvex-cli and fls run on) and, in process, by BM_FatScanFloor beside BM_FatScanEngine. Recovery: the deleted 300 MiB file against dd of the
# same bytes, and every deleted file of the FAT32 volume against tsk_recover.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-build-bench}" && pwd)"
cli="$build/cli/norvex-cli"
benchbin="$build/bench/norvex_bench"
floorbin="$build/bench/norvex_fat_floor"
runs="${RUNS:-5}"
out="$here/out"
work="$(mktemp -d "$out/run.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# measure LABEL CMD...: runs CMD $runs times, prints "LABEL median min max" in seconds.
measure() {
  local label="$1"; shift
  local t=()
  for ((i = 0; i < runs; i++)); do
    [ -n "${BEFORE:-}" ] && eval "$BEFORE"
    local s e
    # Bash's own clock: a `date` process around the command would add its start-up time.
    s=$EPOCHREALTIME
    "$@" > /dev/null 2>&1
    e=$EPOCHREALTIME
    t+=("$(echo "$e - $s" | bc)")
  done
  printf '%s\n' "${t[@]}" | sort -g | awk -v l="$label" '{a[NR]=$1} END {printf "%-28s median %8.4f s  min %8.4f  max %8.4f\n", l, a[int((NR+1)/2)], a[1], a[NR]}'
}
median() { sed -E 's/.* median +([0-9.]+) s.*/\1/' <<< "$1"; }
ratio() { echo "scale=3; $1 / $2" | bc; }

# inproc IMAGE FILTER: median, min and max of the in-process benchmarks in seconds.
inproc() {
  NORVEX_FAT_BENCH_IMAGE="$1" NORVEX_FAT_BENCH_OUT="$work" "$benchbin" --benchmark_filter="$2" --benchmark_repetitions="$runs" \
    --benchmark_format=json 2>/dev/null | python3 -c '
import json, sys
d = json.load(sys.stdin)
for name in ("BM_FatScanFloor", "BM_FatScanEngine", "BM_FatRecoverLargest"):
    t = sorted(b["real_time"] / 1000 for b in d["benchmarks"] if b.get("run_type") == "iteration" and b["run_name"].split("/")[0] == name)
    if t:
        label = {"BM_FatScanFloor": "floor (in process)", "BM_FatScanEngine": "scan_fat_volume (in process)",
                 "BM_FatRecoverLargest": "recover_fat_file (in process)"}[name]
        print("%-28s median %8.4f s  min %8.4f  max %8.4f" % (label, t[len(t) // 2], t[0], t[-1]))'
}

for img in fat32-bench.img fat16-bench.img; do
  path="$out/$img"
  [ -f "$path" ] || { echo "missing $path: run bench/fat_bench_build.sh" >&2; exit 1; }
  cat "$path" > /dev/null
  echo "== $img ($(du -h --apparent-size "$path" | cut -f1), $("$cli" scan "$path" 2>/dev/null | grep -c '') lines of scan output)"
  scan=$(measure "norvex-cli scan" "$cli" scan "$path"); echo "$scan"
  fls=$(measure "fls -r -d -p" fls -r -d -p "$path"); echo "$fls"
  pfl=$(measure "norvex_fat_floor (process)" "$floorbin" "$path"); echo "$pfl"
  fl=$(inproc "$path" BM_FatScan); echo "$fl"
  flo=$(grep 'floor' <<< "$fl")
  eng=$(grep 'scan_fat_volume' <<< "$fl")
  echo "ratio norvex-cli scan/fls $(ratio "$(median "$scan")" "$(median "$fls")")  norvex-cli scan/floor process $(ratio "$(median "$scan")" "$(median "$pfl")")  norvex-cli scan/floor in process $(ratio "$(median "$scan")" "$(median "$flo")")  scan_fat_volume/floor in process $(ratio "$(median "$eng")" "$(median "$flo")")"
done

echo "== recovery (fat32-bench.img)"
img="$out/fat32-bench.img"
# Byte range of the deleted 300 MiB file: mcopy wrote it first on the fresh volume, so
# its clusters are consecutive from the first cluster its entry names.
read -r offset size < <(python3 - "$img" <<'PY'
import struct, sys
d = open(sys.argv[1], 'rb')
b = d.read(512)
bps, spc, rsv, nf = struct.unpack_from('<HBHB', b, 11)
fsz, root = struct.unpack_from('<I', b, 36)[0], struct.unpack_from('<I', b, 44)[0]
pos = lambda c: (rsv + nf * fsz + (c - 2) * spc) * bps
d.seek(pos(root)); r = d.read(bps * spc)
for i in range(0, len(r), 32):
    e = r[i:i + 32]
    if e[0] == 0xE5 and e[1:11] == b'IG     BIN':
        c = struct.unpack_from('<H', e, 20)[0] << 16 | struct.unpack_from('<H', e, 26)[0]
        print(pos(c), struct.unpack_from('<I', e, 28)[0]); break
PY
)
mb=$(echo "scale=1; $size / 1048576" | bc)
BEFORE="rm -rf '$work/one'; mkdir -p '$work/one'"
one=$(measure "norvex-cli undelete (1 file)" "$cli" undelete --to "$work/one" --name _IG.BIN --allow-same-device "$img"); echo "$one"
cmp "$work/one/_IG.BIN" "$out/fat32-bench.big.bin" && echo "restored file matches the original"
BEFORE="rm -f '$work/dd.bin'"
dd=$(measure "dd (same bytes)" dd if="$img" of="$work/dd.bin" bs=1M iflag=skip_bytes,count_bytes skip="$offset" count="$size"); echo "$dd"
rec=$(inproc "$img" BM_FatRecoverLargest); echo "$rec"
echo "throughput: recover_fat_file $(echo "scale=1; $mb / $(median "$rec")" | bc) MiB/s, dd $(echo "scale=1; $mb / $(median "$dd")" | bc) MiB/s, ratio $(ratio "$(median "$dd")" "$(median "$rec")"); norvex-cli undelete (scan included) $(echo "scale=1; $mb / $(median "$one")" | bc) MiB/s"
BEFORE="rm -rf '$work/all'; mkdir -p '$work/all'"
all=$(measure "norvex-cli undelete (all)" "$cli" undelete --to "$work/all" --allow-same-device "$img"); echo "$all"
echo "files restored: $(find "$work/all" -type f | wc -l)"
BEFORE="rm -rf '$work/tsk'; mkdir -p '$work/tsk'"
tsk=$(measure "tsk_recover" tsk_recover "$img" "$work/tsk"); echo "$tsk"
echo "files restored by tsk_recover: $(find "$work/tsk" -type f | wc -l)"
echo "ratio tsk_recover/norvex $(ratio "$(median "$tsk")" "$(median "$all")")"
