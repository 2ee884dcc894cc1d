// Recovery throughput of the NTFS engine: the largest deleted file of the volume named by
// NORVEX_NTFS_BENCH_IMAGE is recovered to NORVEX_NTFS_BENCH_TARGET (default
// /tmp/norvex-ntfs-recovered). bench/ntfs_bench.py runs it beside dd of the same bytes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "i18n/ui_text.h"
#include "ntfs/ntfs.h"
#include "recovery/recording_feedback.h"
#include "base/scan_results.h"
#include "base/session.h"
#include "volume/source.h"

namespace {

void BM_NtfsRecoverLargestDeletedFile(benchmark::State& state) {
  const char* image = std::getenv("NORVEX_NTFS_BENCH_IMAGE");
  if (!image) {
    state.SkipWithError("set NORVEX_NTFS_BENCH_IMAGE to an NTFS image");
    return;
  }
  const char* target_env = std::getenv("NORVEX_NTFS_BENCH_TARGET");
  const std::string target = target_env ? target_env : "/tmp/norvex-ntfs-recovered";
  norvex::PathSourceProvider sources;
  sources.add('c', image);
  norvex::ScanResults results;
  norvex::DriveInfo drive;
  drive.letter = 'c';
  drive.fs_name = "NTFS";
  results.drives.push_back(drive);
  norvex::RecordingFeedback fb;
  norvex::UiText ui;
  norvex::Session s{results, fb, ui, sources};
  if (!norvex::scan_ntfs(s) || results.found.found_count() == 0) {
    state.SkipWithError("no deleted files found");
    return;
  }
  const norvex::FoundFileRecord* largest = &results.found[0];
  for (const auto& r : results.found.entries())
    if (r.size > largest->size) largest = &r;
  for (auto _ : state) {
    // A fresh file each time, as dd gets in the comparison.
    state.PauseTiming();
    std::remove(target.c_str());
    state.ResumeTiming();
    fb.lines.clear();
    norvex::recover_ntfs(s, *largest, target);
  }
  state.SetBytesProcessed(state.iterations() * largest->size);
  state.counters["record"] = largest->record_no;
  state.counters["size"] = static_cast<double>(largest->size);
}
BENCHMARK(BM_NtfsRecoverLargestDeletedFile)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

namespace {

// The engine's scan alone (no result table): the share of `norvex-cli scan` that is the
// engine's.
void BM_NtfsScan(benchmark::State& state) {
  const char* image = std::getenv("NORVEX_NTFS_BENCH_IMAGE");
  if (!image) {
    state.SkipWithError("set NORVEX_NTFS_BENCH_IMAGE to an NTFS image");
    return;
  }
  norvex::PathSourceProvider sources;
  sources.add('c', image);
  norvex::ScanResults results;
  norvex::DriveInfo drive;
  drive.letter = 'c';
  drive.fs_name = "NTFS";
  results.drives.push_back(drive);
  norvex::RecordingFeedback fb;
  norvex::UiText ui;
  norvex::Session s{results, fb, ui, sources};
  for (auto _ : state) {
    results.clear_for_scan();
    norvex::scan_ntfs(s);
  }
  state.counters["found"] = results.found.found_count();
}
BENCHMARK(BM_NtfsScan)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
