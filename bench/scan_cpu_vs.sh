#!/usr/bin/env bash
# The scan's CPU time against another build's, on the same volumes in the same run:
#   bench/scan_cpu_vs.sh BASE_CLI NEW_CLI RUNS IMAGE...
# For each image, both scans run RUNS times alternately (warm cache); prints the lowest
# task-clock (ms) of each and their ratio. The lowest is the figure least disturbed by other
# work on a shared machine. Needs perf.
set -euo pipefail
base="${1:?base norvex-cli}"
new="${2:?new norvex-cli}"
runs="${3:?runs}"
shift 3
clock() { perf stat -x, -e task-clock "$1" scan "$2" 2>&1 >/dev/null | awk -F, '/task-clock/ {print $1}'; }
for img in "$@"; do
  b=999999 n=999999
  for ((i = 0; i < runs; i++)); do
    t=$(clock "$base" "$img"); b=$(echo "if ($t < $b) $t else $b" | bc)
    t=$(clock "$new" "$img"); n=$(echo "if ($t < $n) $t else $n" | bc)
  done
  printf '%s: base %.1f ms, new %.1f ms, %.2fx\n' "$(basename "$img")" "$b" "$n" "$(echo "$n / $b" | bc -l)"
done
