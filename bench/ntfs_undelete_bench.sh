#!/usr/bin/env bash
# Restoring every deleted file of an NTFS volume: norvex-cli undelete against tsk_recover on
# the same image in the same run, page cache warm. With a second norvex-cli (an earlier
# build), also checks that both restore byte-identical trees (by SHA-256 of every file).
#   bench/ntfs_undelete_bench.sh IMAGE [RUNS] [CLI] [REFERENCE_CLI]
# IMAGE from bench/ntfs_make_volume.sh; CLI defaults to build-bench/cli/norvex-cli.
set -euo pipefail
img="$(realpath "${1:?usage: ntfs_undelete_bench.sh IMAGE [RUNS] [CLI] [REFERENCE_CLI]}")"
runs="${2:-5}"
cli="${3:-$(dirname "$0")/../build-bench/cli/norvex-cli}"
ref="${4:-}"
work="$(mktemp -d "$(dirname "$img")/undelete-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT

cat "$img" >/dev/null  # warm the cache
seconds() { local t0 t1; t0=$(date +%s.%N); "$@" >/dev/null 2>&1 || true; t1=$(date +%s.%N); echo "$t1 - $t0" | bc; }
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
tree_hash() { (cd "$1" && find . -type f -print0 | sort -z | xargs -0 sha256sum) | sha256sum | cut -d' ' -f1; }

ours=() peer=()
for ((i = 0; i < runs; i++)); do
  rm -rf "$work/ours" "$work/tsk"
  ours+=("$(seconds "$cli" undelete --keep-folders --to "$work/ours" "$img")")
  peer+=("$(seconds tsk_recover "$img" "$work/tsk")")
done
files=$(find "$work/ours" -type f | wc -l)
tsk_files=$(find "$work/tsk" -type f | wc -l)
mo=$(median "${ours[@]}")
mp=$(median "${peer[@]}")
echo "image: $img, runs: $runs"
echo "norvex-cli undelete --keep-folders: median ${mo} s (${ours[*]}), $files files"
echo "tsk_recover:                        median ${mp} s (${peer[*]}), $tsk_files files"
echo "norvex-cli is $(echo "scale=2; $mp / $mo" | bc)x as fast as tsk_recover"
if [ -n "$ref" ]; then
  "$ref" undelete --keep-folders --to "$work/ref" "$img" >/dev/null 2>&1 || true
  a=$(tree_hash "$work/ours")
  b=$(tree_hash "$work/ref")
  echo "tree hash: this build $a, reference $b: $([ "$a" = "$b" ] && echo identical || echo DIFFERENT)"
fi
