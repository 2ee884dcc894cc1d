// The list operations a user waits for after a scan of a big volume: sorting the found-file
// table, rebuilding the visible list and counting types. Run:
//   cmake -S . -B build-bench -DNORVEX_BUILD_BENCH=ON -DNORVEX_BUILD_TESTS=OFF
//   cmake --build build-bench --target norvex_bench -j2 && build-bench/bench/norvex_bench
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "recovery/table_view.h"

namespace norvex {
namespace {

constexpr const char* kExtensions[] = {".doc", ".JPG", ".txt", ".tmp", ".gz", "", ".html", ".xyz", ".exe", ".Mp3"};

// A table shaped like a large scan: names, paths and sizes spread by a fixed pseudo-random
// sequence, files spread over 2000 folders of one drive.
ScanResults make_table(int64_t count) {
  ScanResults r;
  r.drives.resize(1);
  r.drives[0].letter = 'c';
  r.drives[0].fs_name = "NTFS";
  uint64_t x = 88172645463325252ull;
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  for (int64_t i = 0; i < count; ++i) {
    FoundFileRecord& f = r.add_found();
    const uint64_t v = next();
    f.record_no = static_cast<uint32_t>(i + 16);
    f.set_name("file" + std::to_string(v % 1000003) + kExtensions[v % 10]);
    f.set_path("C:\\Users\\Someone\\Folder" + std::to_string(v % 2000) + "\\");
    f.folder_id = static_cast<uint32_t>(100 + v % 2000);
    f.size = static_cast<int64_t>(v % 50000000);
    f.quality = static_cast<int8_t>(v % 101);
    f.created = 40000 + static_cast<double>(v % 9000000) / 1000;
    f.modified = f.created + 1;
  }
  return r;
}

void BM_SortTable(benchmark::State& state) {
  const ScanResults base = make_table(state.range(0));
  const int key = static_cast<int>(state.range(1));
  for (auto _ : state) {
    state.PauseTiming();
    ScanResults r = base;
    state.ResumeTiming();
    sort_table(r.found, key);
    benchmark::DoNotOptimize(r.found.entries().data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SortTable)
    ->ArgsProduct({{300000}, {kSortNone, kSortFilename, kSortPath, kSortSize, kSortModified}})
    ->Unit(benchmark::kMillisecond);

void BM_SetFolderFilter(benchmark::State& state) {
  ScanResults r = make_table(state.range(0));
  TCustomFilter filter;
  filter.hide_temporary = state.range(1) != 0;
  TableView view;
  for (auto _ : state) {
    benchmark::DoNotOptimize(set_folder_filter(r, filter, view, 0, kAnyLetter, 0));
    benchmark::DoNotOptimize(set_folder_filter(r, filter, view, 150, 'c', 0));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0) * 2);
}
BENCHMARK(BM_SetFolderFilter)->ArgsProduct({{300000}, {0, 1}})->Unit(benchmark::kMillisecond);

void BM_CountTypes(benchmark::State& state) {
  ScanResults r = make_table(state.range(0));
  TypeCatalogue catalogue;
  for (auto _ : state) {
    count_types(r, catalogue);
    benchmark::DoNotOptimize(catalogue.file_count(kOtherFilesType));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CountTypes)->Arg(300000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace norvex
