#!/bin/bash
# Deep scan against The Sleuth Kit on the lost-folder volume (bench/fat_bench_build.sh lost):
# files restored byte-exact (a deleted file counts when a restored file has its SHA-256, from
# the list the builder wrote) by `norvex-cli undelete --deep`, by the fast `undelete` and by
# `tsk_recover`, and the time of `norvex-cli scan --deep` against `fls -r -d -p`.
#
#   cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DNORVEX_BUILD_TESTS=OFF
#   cmake --build build-bench --target norvex-cli -j2
#   bench/fat_bench_build.sh lost
#   bench/fat_deep_bench.sh build-bench      # RUNS=5 by default
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-build-bench}" && pwd)"
cli="$build/cli/norvex-cli"
runs="${RUNS:-5}"
out="$here/out"
img="$out/fat32-lost-bench.img"
list="$out/fat32-lost-bench.deleted"
[ -f "$img" ] && [ -f "$list" ] || { echo "missing $img: run bench/fat_bench_build.sh lost" >&2; exit 1; }
work="$(mktemp -d "$out/deep.XXXXXX")"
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
  printf '%s\n' "${t[@]}" | sort -g | awk -v l="$label" '{a[NR]=$1} END {printf "%-26s median %8.4f s  min %8.4f  max %8.4f\n", l, a[int((NR+1)/2)], a[1], a[NR]}'
}
median() { sed -E 's/.* median +([0-9.]+) s.*/\1/' <<< "$1"; }

# exact DIR: how many of the deleted files have their content among the files under DIR.
exact() {
  find "$1" -type f -print0 | xargs -0 -r sha256sum | cut -d' ' -f1 | sort -u > "$work/got"
  cut -d' ' -f1 "$list" | sort | join - "$work/got" | wc -l
}

cat "$img" > /dev/null
echo "== $(basename "$img") ($(du -h --apparent-size "$img" | cut -f1), $(wc -l < "$list") deleted files)"
"$cli" undelete --deep --to "$work/deep" "$img" > /dev/null 2>&1 || true
"$cli" undelete --to "$work/fast" "$img" > /dev/null 2>&1 || true
tsk_recover "$img" "$work/tsk" > /dev/null 2>&1 || true
deep=$(exact "$work/deep"); fast=$(exact "$work/fast"); tsk=$(exact "$work/tsk")
echo "byte-exact restores: undelete --deep $deep, undelete $fast, tsk_recover $tsk"
s=$(measure "norvex-cli scan --deep" "$cli" scan --deep "$img"); echo "$s"
f=$(measure "norvex-cli scan" "$cli" scan "$img"); echo "$f"
l=$(measure "fls -r -d -p" fls -r -d -p "$img"); echo "$l"
echo "ratio scan --deep/fls $(echo "scale=3; $(median "$s") / $(median "$l")" | bc)"
