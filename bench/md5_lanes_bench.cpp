// MD5 throughput: many files side by side in SIMD lanes, and one stream in plain code, against
// nettle's one-stream MD5.
//   build/bench/norvex_bench --benchmark_filter=Md5
#include <benchmark/benchmark.h>
#include <nettle/md5.h>

#include <random>
#include <vector>

#include "base/content_hash.h"
#include "base/md5_lanes.h"

namespace norvex {
namespace {

std::vector<uint8_t> bench_bytes(std::size_t n) {
  std::mt19937 gen(1);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(gen());
  return v;
}

// files messages of `size` bytes each, hashed by md5_hash_feeds with lane implementation `impl`
// (an index into md5_lanes_available()).
void BM_Md5Lanes(benchmark::State& st) {
  const std::vector<Md5Lanes> all = md5_lanes_available();
  const auto which = static_cast<std::size_t>(st.range(0));
  if (which >= all.size()) {
    st.SkipWithError("no such lane implementation on this CPU");
    return;
  }
  const auto files = static_cast<std::size_t>(st.range(1));
  const auto size = static_cast<std::size_t>(st.range(2));
  const std::vector<uint8_t> data = bench_bytes(size * files);
  st.SetLabel(all[which].name);
  for (auto _ : st) {
    std::vector<Md5State> states(files);
    std::vector<Md5Feed> feeds;
    feeds.reserve(files);
    std::vector<Md5Feed*> order;
    for (std::size_t f = 0; f < files; ++f) {
      feeds.emplace_back(states[f]);
      feeds.back().add(data.data() + f * size, size, true);
      order.push_back(&feeds.back());
    }
    md5_hash_feeds(all[which], order);
    benchmark::DoNotOptimize(states.back().h[0]);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * files * size));
}
// Lane implementations 0, 1, 2 (on this CPU: avx512, avx2, portable): 64 files of 45 KB (the
// mean file of the benchmark volume), 64 of 1 MiB, and one of 16 MiB alone.
BENCHMARK(BM_Md5Lanes)->ArgsProduct({{0, 1, 2}, {64}, {45000, 1 << 20}})->Args({0, 1, 16 << 20})->Args({2, 1, 16 << 20});

// One stream in plain code (what md5_hex and a file hashed alone use).
void BM_Md5OneStream(benchmark::State& st) {
  const auto size = static_cast<std::size_t>(st.range(0));
  const std::vector<uint8_t> data = bench_bytes(size);
  for (auto _ : st) benchmark::DoNotOptimize(md5_hex(data.data(), data.size()));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * size));
}
BENCHMARK(BM_Md5OneStream)->Arg(16 << 20);

void BM_Md5Nettle(benchmark::State& st) {
  const auto size = static_cast<std::size_t>(st.range(0));
  const std::vector<uint8_t> data = bench_bytes(size);
  for (auto _ : st) {
    md5_ctx c;
    md5_init(&c);
    md5_update(&c, data.size(), data.data());
    uint8_t d[MD5_DIGEST_SIZE];
    md5_digest(&c, sizeof d, d);
    benchmark::DoNotOptimize(d[0]);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * size));
}
BENCHMARK(BM_Md5Nettle)->Arg(16 << 20);

}  // namespace
}  // namespace norvex
