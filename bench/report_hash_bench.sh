#!/usr/bin/env bash
# The cost of hashing while restoring: norvex-cli undelete with a report (MD5 and SHA-256 of
# every file, computed as it is written) against the same undelete without one, on the same
# image in the same run, page cache warm. Prints both medians and the ratio (goal: <= 1.3).
#   bench/report_hash_bench.sh IMAGE [RUNS] [CLI]
# IMAGE from bench/ntfs_make_volume.sh (e.g. with 20000 files).
set -euo pipefail
img="$(realpath "${1:?usage: report_hash_bench.sh IMAGE [RUNS] [CLI]}")"
runs="${2:-5}"
cli="${3:-$(dirname "$0")/../build/cli/norvex-cli}"
work="$(mktemp -d "$(dirname "$img")/report-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT

cat "$img" >/dev/null  # warm the cache
seconds() { local t0 t1; t0=$(date +%s.%N); "$@" >/dev/null 2>&1 || true; t1=$(date +%s.%N); echo "$t1 - $t0" | bc; }
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }

plain=() hashed=()
for ((i = 0; i < runs; i++)); do
  rm -rf "$work/a" "$work/b" "$work/r.csv"
  plain+=("$(seconds "$cli" undelete --keep-folders --to "$work/a" "$img")")
  hashed+=("$(seconds "$cli" undelete --keep-folders --csv "$work/r.csv" --to "$work/b" "$img")")
done
mp=$(median "${plain[@]}")
mh=$(median "${hashed[@]}")
bytes=$(du -sb "$work/b" | cut -f1)
echo "image: $img, runs: $runs, restored: $(find "$work/b" -type f | wc -l) files, $bytes bytes"
echo "undelete:                  median ${mp} s (${plain[*]})"
echo "undelete --csv (hashes):   median ${mh} s (${hashed[*]})"
echo "hashing costs $(echo "scale=3; $mh / $mp" | bc)x the restore without hashes"
