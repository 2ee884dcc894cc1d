// FAT scan benchmarks on a volume image named by NORVEX_FAT_BENCH_IMAGE (made by
// bench/fat_bench_build.sh; bench/fat_bench.sh runs everything). Skipped without it.
//   BM_FatScanEngine  scan_fat_volume in process, with a feedback sink that drops output
//   BM_FatScanFloor   the I/O floor: read the first allocation table and every directory
//                     cluster the scan's walk visits, decoding only what finds them
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "fat/fat.h"
#include "fat_floor_walk.h"
#include "i18n/ui_text.h"
#include "base/session.h"
#include "base/bytes.h"
#include "volume/source.h"

namespace {

using norvex::ByteView;

const char* image_path() { return std::getenv("NORVEX_FAT_BENCH_IMAGE"); }

class QuietFeedback : public norvex::Feedback {
 public:
  void out_text(std::string_view, int, bool) override {}
  void error_box(std::string_view) override {}
};

// Drive c of the benchmark image as the drive list would hold it, or none (the benchmark
// is then skipped with the reason).
std::optional<norvex::DriveInfo> bench_drive(benchmark::State& state, norvex::PathSourceProvider& sources,
                                             norvex::Feedback& fb) {
  const char* path = image_path();
  if (!path) {
    state.SkipWithError("NORVEX_FAT_BENCH_IMAGE not set");
    return std::nullopt;
  }
  sources.add('c', path);
  const auto stats = norvex::read_fat_volume_stats(sources, fb, 'c');
  if (!stats) {
    state.SkipWithError("not a FAT volume");
    return std::nullopt;
  }
  norvex::DriveInfo d;
  d.letter = 'c';
  d.fs_name = stats->fat_bits == 32 ? "FAT32" : "FAT";
  d.total_bytes = static_cast<int64_t>(stats->total_bytes);
  d.free_bytes = static_cast<int64_t>(stats->free_bytes);
  return d;
}

void BM_FatScanEngine(benchmark::State& state) {
  norvex::PathSourceProvider sources;
  QuietFeedback fb;
  const std::optional<norvex::DriveInfo> drive = bench_drive(state, sources, fb);
  if (!drive) return;
  int64_t found = 0;
  for (auto _ : state) {
    norvex::ScanResults results;
    results.drives.push_back(*drive);
    norvex::UiText ui;
    norvex::Session s{results, fb, ui, sources};
    norvex::scan_fat_volume(s);
    found = results.found.found_count();
  }
  state.counters["found"] = static_cast<double>(found);
}

// The floor: the same directory clusters the walk visits, read with pread, no rating, no
// names, no records.
void BM_FatScanFloor(benchmark::State& state) {
  const char* path = image_path();
  if (!path) {
    state.SkipWithError("NORVEX_FAT_BENCH_IMAGE not set");
    return;
  }
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  int64_t clusters_read = 0;
  for (auto _ : state) {
    const int64_t n = norvex::bench::fat_floor_walk(fd);
    if (n < 0) break;
    clusters_read += n;
  }
  ::close(fd);
  state.counters["clusters"] = static_cast<double>(clusters_read) / static_cast<double>(state.iterations());
}

BENCHMARK(BM_FatScanEngine)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FatScanFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

namespace {

// recover_fat_file on the largest deleted file of the volume (the 300 MiB file of the
// FAT32 benchmark volume), written to NORVEX_FAT_BENCH_OUT (default /tmp).
void BM_FatRecoverLargest(benchmark::State& state) {
  norvex::PathSourceProvider sources;
  QuietFeedback fb;
  const std::optional<norvex::DriveInfo> drive = bench_drive(state, sources, fb);
  if (!drive) return;
  norvex::ScanResults results;
  results.drives.push_back(*drive);
  norvex::UiText ui;
  norvex::Session s{results, fb, ui, sources};
  norvex::scan_fat_volume(s);
  const norvex::FoundFileRecord* largest = nullptr;
  for (const auto& r : results.found.entries())
    if (!largest || r.size > largest->size) largest = &r;
  if (!largest) {
    state.SkipWithError("nothing found");
    return;
  }
  const char* dir = std::getenv("NORVEX_FAT_BENCH_OUT");
  const std::string target = std::string(dir ? dir : "/tmp") + "/norvex-fat-bench-recovered.bin";
  for (auto _ : state) {
    // A fresh file each time, as dd gets in the comparison: truncating the last run's
    // copy would add the release of its pages to the time.
    state.PauseTiming();
    std::remove(target.c_str());
    state.ResumeTiming();
    fb.undelete_total = largest->size;
    fb.undelete_done = 0;
    norvex::recover_fat_file(s, *largest, target);
  }
  state.SetBytesProcessed(state.iterations() * largest->size);
}

BENCHMARK(BM_FatRecoverLargest)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
