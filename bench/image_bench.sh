#!/usr/bin/env bash
# Imaging a healthy source: norvex-cli image against dd bs=4M on the same file in the same
# run, page cache warm, both writing a new file in the same folder. Prints the medians and
# the ratio of the rates (goal: >= 0.9).
#   bench/image_bench.sh [SIZE_MIB] [RUNS] [CLI]
set -euo pipefail
size="${1:-1024}"
runs="${2:-3}"
cli="${3:-$(dirname "$0")/../build/cli/norvex-cli}"
work="$(mktemp -d "${TMPDIR:-/tmp}/image-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT

head -c "$((size << 20))" /dev/urandom >"$work/src"
cat "$work/src" >/dev/null
seconds() { local t0 t1; t0=$(date +%s.%N); "$@" >/dev/null 2>&1 || true; t1=$(date +%s.%N); echo "$t1 - $t0" | bc; }
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }

# Each run starts with no dirty pages left by the one before (sync), and the two take turns
# at going first, so neither pays for the other's write-back.
ours=() peer=()
for ((i = 0; i < runs; i++)); do
  rm -f "$work/dd.img" "$work/n.img" "$work/n.img.map"
  sync
  if ((i % 2)); then
    ours+=("$(seconds "$cli" image "$work/src" "$work/n.img")")
    sync
    peer+=("$(seconds dd if="$work/src" of="$work/dd.img" bs=4M conv=fsync)")
  else
    peer+=("$(seconds dd if="$work/src" of="$work/dd.img" bs=4M conv=fsync)")
    sync
    ours+=("$(seconds "$cli" image "$work/src" "$work/n.img")")
  fi
done
cmp "$work/src" "$work/n.img" && echo "image identical to the source"
mo=$(median "${ours[@]}")
mp=$(median "${peer[@]}")
echo "source: $size MiB, runs: $runs"
echo "norvex-cli image: median ${mo} s (${ours[*]}), $(echo "scale=1; $size / $mo" | bc) MiB/s"
echo "dd bs=4M:         median ${mp} s (${peer[*]}), $(echo "scale=1; $size / $mp" | bc) MiB/s"
echo "norvex-cli images at $(echo "scale=2; $mp / $mo" | bc)x the rate of dd bs=4M"
