#!/usr/bin/env bash
# The cost of hashing while restoring: norvex-cli undelete with a report (MD5 and SHA-256 of
# every file, computed as it is written) against the same undelete without one, on the same
# image in the same run, page cache warm. Prints both medians and the ratio (goal: <= 1.3).
#   bench/report_hash_bench.sh IMAGE [RUNS] [CLI] [SELECTION...]
# IMAGE from bench/ntfs_make_volume.sh (e.g. with 20000 files). SELECTION: norvex-cli options
# that choose the files, for both runs (e.g. --name large: only the large files, whose MD5 is
# one stream each).
set -euo pipefail
img="$(realpath "${1:?usage: report_hash_bench.sh IMAGE [RUNS] [CLI]}")"
runs="${2:-5}"
cli="${3:-$(dirname "$0")/../build/cli/norvex-cli}"
selection=("${@:4}")
# Beside the image as given (a link to an image elsewhere leaves that folder alone).
work="$(mktemp -d "$(dirname "$1")/report-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT

cat "$img" >/dev/null  # warm the cache
# Wall-clock seconds of a command; the CPU seconds it used (user + system, all threads) are
# added to the array named by the first argument.
seconds() {
  local -n cpu_out=$1
  shift
  local TIMEFORMAT='%R %U %S' t
  t=$({ time "$@" >/dev/null 2>&1 || true; } 2>&1)
  read -r real user sys <<<"$t"
  cpu_out+=("$(echo "$user + $sys" | bc)")
  echo "$real"
}
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }

plain=() hashed=() plain_cpu=() hashed_cpu=()
for ((i = 0; i < runs; i++)); do
  rm -rf "$work/a" "$work/b" "$work/r.csv"
  seconds plain_cpu "$cli" undelete --keep-folders "${selection[@]}" --to "$work/a" "$img" >"$work/t"
  plain+=("$(cat "$work/t")")
  seconds hashed_cpu "$cli" undelete --keep-folders "${selection[@]}" --csv "$work/r.csv" --to "$work/b" "$img" >"$work/t"
  hashed+=("$(cat "$work/t")")
done
mp=$(median "${plain[@]}")
mh=$(median "${hashed[@]}")
mpc=$(median "${plain_cpu[@]}")
mhc=$(median "${hashed_cpu[@]}")
bytes=$(du -sb "$work/b" | cut -f1)
echo "image: $img ${selection[*]}, runs: $runs, restored: $(find "$work/b" -type f | wc -l) files, $bytes bytes"
echo "undelete:                  median ${mp} s (${plain[*]})"
echo "undelete --csv (hashes):   median ${mh} s (${hashed[*]})"
echo "hashing costs $(echo "scale=3; $mh / $mp" | bc)x the restore without hashes"
# The floor two free cores allow: the hashed run's CPU time spread over both, against the
# plain run's time (a busy machine shows in wall-clock times well above it).
echo "CPU (user + system): undelete median ${mpc} s, with hashes ${mhc} s;" \
  "spread over 2 cores: $(echo "scale=3; $mhc / 2 / $mp" | bc)x the plain run's time"
echo "load: $(uptime)"
