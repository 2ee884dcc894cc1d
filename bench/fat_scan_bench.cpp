// FAT scan benchmarks on a volume image named by NORVEX_FAT_BENCH_IMAGE (made by
// bench/fat_bench_build.sh; bench/fat_bench.sh runs everything). Skipped without it.
//   BM_FatScanEngine  scan_fat_volume in process, with a feedback sink that drops output
//   BM_FatScanFloor   the I/O floor: read the first allocation table and every directory
//                     cluster the scan's walk visits, decoding only what finds them
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "fat/fat.h"
#include "i18n/ui_text.h"
#include "recovery/session.h"
#include "volume/bytes.h"
#include "volume/source.h"

namespace {

using norvex::ByteView;

const char* image_path() { return std::getenv("NORVEX_FAT_BENCH_IMAGE"); }

class QuietFeedback : public norvex::Feedback {
 public:
  void out_text(std::string_view, int, bool) override {}
  void error_box(std::string_view) override {}
};

void BM_FatScanEngine(benchmark::State& state) {
  const char* path = image_path();
  if (!path) {
    state.SkipWithError("NORVEX_FAT_BENCH_IMAGE not set");
    return;
  }
  norvex::PathSourceProvider sources;
  sources.add('c', path);
  QuietFeedback fb;
  const auto stats = norvex::read_fat_volume_stats(sources, fb, 'c');
  if (!stats) {
    state.SkipWithError("not a FAT volume");
    return;
  }
  int64_t found = 0;
  for (auto _ : state) {
    norvex::ScanResults results;
    norvex::DriveInfo d;
    d.letter = 'c';
    d.fs_name = stats->fat_bits == 32 ? "FAT32" : "FAT";
    d.total_bytes = static_cast<int64_t>(stats->total_bytes);
    d.free_bytes = static_cast<int64_t>(stats->free_bytes);
    results.drives.push_back(d);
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
    uint8_t boot[512];
    if (::pread(fd, boot, sizeof boot, 0) != 512) break;
    const ByteView b(boot, sizeof boot);
    const uint64_t bps = b.u16(11), spc = b.u8(13), rsv = b.u16(14), nfats = b.u8(16);
    const bool fat32 = b.u16(22) == 0;
    const uint64_t fat_sectors = fat32 ? b.u32(36) : b.u16(22);
    const uint64_t root_bytes = uint64_t{b.u16(17)} * 32;
    const uint64_t root_start = rsv + nfats * fat_sectors;
    const uint64_t data_start = root_start + root_bytes / bps;
    const uint64_t cluster = bps * spc;
    std::vector<uint8_t> fat(fat_sectors * bps);
    if (::pread(fd, fat.data(), fat.size(), static_cast<off_t>(rsv * bps)) != static_cast<ssize_t>(fat.size())) break;
    const ByteView table(fat.data(), fat.size());
    const int bits = fat32 ? 32 : 16;  // the benchmark volumes are FAT16 or FAT32
    auto entry = [&](uint64_t n) -> uint32_t { return bits == 32 ? table.u32(n * 4) : table.u16(n * 2); };
    const uint32_t end = bits == 32 ? 0x0FFFFFF8 : 0xFFF8;

    struct Dir {
      uint32_t first;
      bool deleted;
    };
    std::vector<Dir> todo{{fat32 ? b.u32(44) : 0u, false}};
    std::unordered_set<uint32_t> seen;
    std::vector<uint8_t> buf(std::max<uint64_t>(cluster, root_bytes));
    while (!todo.empty()) {
      const Dir d = todo.back();
      todo.pop_back();
      if (!seen.insert(d.first).second) continue;
      uint32_t c = d.first;
      bool first_cluster = true;
      while (true) {
        const bool root = !fat32 && d.first == 0;
        const uint64_t at = root ? root_start * bps : (data_start + (c - 2) * spc) * bps;
        const uint64_t len = root ? root_bytes : cluster;
        if (::pread(fd, buf.data(), len, static_cast<off_t>(at)) != static_cast<ssize_t>(len)) break;
        ++clusters_read;
        if (d.deleted && first_cluster && buf[0] != '.') break;
        first_cluster = false;
        bool end_of_dir = false;
        for (uint64_t off = 0; off < len; off += 32) {
          const uint8_t* e = buf.data() + off;
          if (e[0] == 0) {
            end_of_dir = true;
            break;
          }
          if ((e[11] & 0x10) && !(e[11] & 0x08) && e[11] != 0x0F && e[0] != '.') {
            const uint32_t sub = (uint32_t{ByteView(e, 32).u16(20)} << 16) | ByteView(e, 32).u16(26);
            todo.push_back({sub, d.deleted || e[0] == 0xE5});
          }
        }
        if (end_of_dir || root) break;
        const uint32_t next = entry(c);
        if ((d.deleted && next == 0) || next >= end || next < 2) break;
        c = next;
      }
    }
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
  const char* path = image_path();
  if (!path) {
    state.SkipWithError("NORVEX_FAT_BENCH_IMAGE not set");
    return;
  }
  norvex::PathSourceProvider sources;
  sources.add('c', path);
  QuietFeedback fb;
  const auto stats = norvex::read_fat_volume_stats(sources, fb, 'c');
  if (!stats) {
    state.SkipWithError("not a FAT volume");
    return;
  }
  norvex::ScanResults results;
  norvex::DriveInfo d;
  d.letter = 'c';
  d.fs_name = stats->fat_bits == 32 ? "FAT32" : "FAT";
  d.total_bytes = static_cast<int64_t>(stats->total_bytes);
  d.free_bytes = static_cast<int64_t>(stats->free_bytes);
  results.drives.push_back(d);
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
    fb.undelete_total = largest->size;
    fb.undelete_done = 0;
    norvex::recover_fat_file(s, *largest, target);
  }
  state.SetBytesProcessed(state.iterations() * largest->size);
}

BENCHMARK(BM_FatRecoverLargest)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
