// TBuffer.read against plain pread over the same bytes: sequential reads of 32 and 1024
// bytes through a 256 MiB image that sits in the page cache.
//
//   cmake -S . -B build-bench -DNORVEX_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release
//   cmake --build build-bench --target norvex_bench -j2
//   build-bench/bench/norvex_bench --benchmark_filter='TBuffer|Pread'
//
// The image is written once to $TMPDIR (or /tmp) with real, non-zero data, read through
// once to warm the cache, and removed at exit.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "recovery/recording_feedback.h"
#include "base/bytes.h"
#include "volume/source.h"
#include "volume/tbuffer.h"

namespace {

constexpr int64_t kImageBytes = int64_t{256} << 20;
// Reads wrap around before the image's last 8 MiB: a fill cut short by the volume's end
// would shrink every later window of the reader (window_bytes becomes what a fill
// delivered), which is a different thing from the steady state measured here.
constexpr int64_t kReadSpan = kImageBytes - (int64_t{8} << 20);

// The image: every byte set, a boot sector whose geometry covers the whole file so that
// the window's range checks never fire.
class Image {
 public:
  Image() {
    const char* tmp = std::getenv("TMPDIR");
    path_ = std::string(tmp && *tmp ? tmp : "/tmp") + "/norvex-tbuffer-bench-XXXXXX";
    const int fd = mkstemp(path_.data());
    if (fd < 0) std::abort();
    std::vector<uint8_t> chunk(1 << 20);
    for (int64_t done = 0; done < kImageBytes; done += static_cast<int64_t>(chunk.size())) {
      for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<uint8_t>((done + static_cast<int64_t>(i)) * 131 + 7);
      if (done == 0) {
        chunk[13] = 8;                                                      // sectors per cluster
        norvex::put_u64(chunk.data() + 40, static_cast<uint64_t>(kImageBytes / 512));  // volume sectors
      }
      if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) std::abort();
    }
    for (int64_t off = 0; off < kImageBytes; off += static_cast<int64_t>(chunk.size()))
      if (::pread(fd, chunk.data(), chunk.size(), off) <= 0) std::abort();
    ::close(fd);
  }
  ~Image() { ::unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

const Image& image() {
  static Image img;
  return img;
}

void BM_TBufferRead(benchmark::State& state) {
  const int64_t n = state.range(0);
  norvex::PathSourceProvider sources;
  sources.add('c', image().path());
  norvex::RecordingFeedback fb;
  norvex::TBuffer buffer(sources, fb, 'c', fb.buffer_sectors);
  if (buffer.error != 0) {
    state.SkipWithError("cannot open the image");
    return;
  }
  std::vector<uint8_t> dest(static_cast<std::size_t>(n));
  int64_t p = 0;
  for (auto _ : state) {
    if (p + n > kReadSpan) p = 0;
    benchmark::DoNotOptimize(buffer.read(n, dest.data(), p));
    benchmark::ClobberMemory();
    p += n;
  }
  state.SetBytesProcessed(state.iterations() * n);
  state.counters["fills"] = static_cast<double>(buffer.fill_count());
}

void BM_Pread(benchmark::State& state) {
  const int64_t n = state.range(0);
  const int fd = ::open(image().path().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    state.SkipWithError("cannot open the image");
    return;
  }
  std::vector<uint8_t> dest(static_cast<std::size_t>(n));
  int64_t p = 0;
  for (auto _ : state) {
    if (p + n > kReadSpan) p = 0;
    benchmark::DoNotOptimize(::pread(fd, dest.data(), static_cast<std::size_t>(n), p));
    benchmark::ClobberMemory();
    p += n;
  }
  ::close(fd);
  state.SetBytesProcessed(state.iterations() * n);
}

BENCHMARK(BM_TBufferRead)->Arg(32)->Arg(1024);
BENCHMARK(BM_Pread)->Arg(32)->Arg(1024);

}  // namespace
