#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, build-fuzz/) and runs each for SECONDS seconds:
#   scripts/fuzz.sh [SECONDS] [TARGET...]        (default 60 seconds, every target)
#   scripts/fuzz.sh 0                            replay only: every seed, kept corpus input and
#                                                regression runs once (what CI does)
#   NORVEX_FUZZ_JOBS=2 scripts/fuzz.sh 600       two targets at a time
# Each target first replays its saved regressions (fuzz/regressions/<target>/), then fuzzes,
# starting from seeds made from the fixture volumes plus its corpus kept in
# build-fuzz/corpus/<target>/. A crash, a hang (-timeout), an allocation beyond the limits
# (-rss_limit_mb, -malloc_limit_mb) or a leak stops the target and leaves the input in
# build-fuzz/findings/<target>/. Prints executions, coverage and findings per target and exits
# non-zero when any target found something.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
shift || true
root="$(pwd)"
build="$root/build-fuzz"
timeout_s=10

mkdir -p "$build"
cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DNORVEX_FUZZ=ON -DNORVEX_BUILD_TESTS=OFF -DNORVEX_BUILD_CLI=OFF >"$build/configure.log" 2>&1 ||
  { cat "$build/configure.log"; exit 1; }
cmake --build "$build" --target norvex_fuzz -j"$(nproc)"

rm -rf "$build/seeds"
bash fuzz/make-seeds.sh "$build/seeds"

if [ "$#" -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for t in "$build"/fuzz/fuzz_*; do [ -x "$t" ] && targets+=("$(basename "$t")"); done
fi

# Seed folder of a target: by the engine or decoder it drives.
seed_dir() {
  case "$1" in
    fuzz_volume_figures) echo "$build/seeds/volumes" ;;
    fuzz_ntfs_*) echo "$build/seeds/ntfs" ;;
    fuzz_fat_names) echo "$build/seeds/fat-names" ;;
    fuzz_fat_*) echo "$build/seeds/fat" ;;
    fuzz_exfat_*) echo "$build/seeds/exfat" ;;
    fuzz_lznt1) echo "$build/seeds/lznt1" ;;
    fuzz_carve_types | fuzz_carve_jpeg) echo "$build/seeds/carve" ;;
    fuzz_carve_join) echo "$build/seeds/carve-join" ;;
    *) echo "$build/seeds/none" ;;
  esac
}

# Longest input of a target: a volume of 1 MiB, a compression unit of 64 KiB and a byte for its
# output size, a directory's first 4 KiB, two 16-bit words.
max_len() {
  case "$1" in
    fuzz_ntfs_* | fuzz_fat_scan | fuzz_fat_recover | fuzz_exfat_*) echo $((1024 * 1024)) ;;
    fuzz_lznt1) echo $((64 * 1024 + 1)) ;;
    fuzz_carve_types | fuzz_carve_jpeg) echo $((64 * 1024)) ;;
    fuzz_carve_join) echo $((256 * 1024)) ;;
    fuzz_fat_names) echo 4096 ;;
    fuzz_dos_date_time) echo 4 ;;
    *) echo 4096 ;;
  esac
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
# The first line that says what a finding was: a sanitizer's runtime error or report, a check
# of the fuzz harness, or libFuzzer's own verdict (timeout, out-of-memory, leak).
finding_label() {
  grep -m1 -oE 'runtime error: .{0,80}|ERROR: (AddressSanitizer|LeakSanitizer): [a-z-]+|fuzz check failed: .*|ERROR: libFuzzer: [a-z-]+' "$1" ||
    echo 'see log'
}

# Runs one target and writes its report line to $build/logs/<target>.result; the line starts
# with "ok " when the target found nothing.
run_target() {
  local target="$1" bin corpus findings log status regressions length execs cov units
  bin="$build/fuzz/$target"
  corpus="$build/corpus/$target"
  findings="$build/findings/$target"
  log="$build/logs/$target.log"
  mkdir -p "$corpus" "$findings" "$(dirname "$log")" "$(seed_dir "$target")"
  status=ok
  # Regressions: every saved input must now run clean.
  regressions=("$root/fuzz/regressions/$target"/*)
  if [ -e "${regressions[0]}" ]; then
    if ! "$bin" -timeout="$timeout_s" -rss_limit_mb=2048 -malloc_limit_mb=512 "${regressions[@]}" \
        >"$build/logs/$target.regressions.log" 2>&1; then
      status="regression fails (see $build/logs/$target.regressions.log)"
    fi
  fi
  if [ "$seconds" -gt 0 ]; then length=(-max_total_time="$seconds"); else length=(-runs=0); fi
  if ! "$bin" "${length[@]}" -timeout="$timeout_s" -rss_limit_mb=2048 -malloc_limit_mb=512 \
      -max_len="$(max_len "$target")" -print_final_stats=1 -artifact_prefix="$findings/" \
      "$corpus" "$(seed_dir "$target")" >"$log" 2>&1; then
    status="FINDING: $(finding_label "$log") in $(ls -t "$findings" | head -1)"
  fi
  execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
  cov="$(grep -oE 'cov: [0-9]+ ft: [0-9]+' "$log" | tail -1)"
  units="$(find "$corpus" -type f | wc -l)"
  printf '%s %-20s %10s execs  %-22s corpus %5s  %s\n' "$([ "$status" = ok ] && echo ok || echo !!)" \
    "$target" "${execs:-?}" "${cov:-cov: ?}" "$units" "$status" >"$build/logs/$target.result"
}

# NORVEX_FUZZ_JOBS targets at a time (default 1).
jobs="${NORVEX_FUZZ_JOBS:-1}"
running=0
for target in "${targets[@]}"; do
  rm -f "$build/logs/$target.result"
  if [ "$jobs" -le 1 ]; then
    run_target "$target"
    continue
  fi
  if [ "$running" -ge "$jobs" ]; then
    wait -n
    running=$((running - 1))
  fi
  run_target "$target" &
  running=$((running + 1))
done
wait

passed=0
failed=0
report=()
for target in "${targets[@]}"; do
  line="$(cat "$build/logs/$target.result" 2>/dev/null || echo "!! $target: no result")"
  report+=("${line:3}")
  if [ "${line:0:3}" = "ok " ]; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
done

echo
if [ "$seconds" -gt 0 ]; then
  echo "Fuzzing, $seconds s per target (logs in $build/logs):"
else
  echo "Replay of seeds, corpus and regressions (logs in $build/logs):"
fi
printf '%s\n' "${report[@]}"
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
