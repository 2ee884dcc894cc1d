/*
 * Serves a fuzz input as a one-drive, in-memory volume and supplies the checks around the engines
 * that run on it. The constructor fills in a drive record from the input's length, and the size
 * setters may then replace those figures with ones read from the volume's own structures, before a
 * scan uses them. Recovered files go to a temporary folder set up on first use. A failed check
 * aborts the process, which the fuzzer reports as a crash on that input.
 */
#include "fuzz_support.h"

#include "exfat/exfat.h"
#include "fat/fat.h"

#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace norvex::fuzz {

namespace {
// No recovered file may grow beyond this; larger writes fail with EFBIG.
constexpr rlim_t kMaxOutputBytes = 64ull << 20;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}
}  // namespace

FuzzVolume::FuzzVolume(const uint8_t* data, std::size_t size, const std::string& fs_name)
    : input_(data), bytes_(std::make_shared<std::vector<uint8_t>>(data, data + size)) {
  // The provider gets the same shared buffer that check_unchanged() later compares with the
  // fuzzer's input.
  sources_.add('c', bytes_);
  DriveInfo d;
  d.letter = 'c';
  d.kind = 1;
  d.selected = true;
  d.fs_name = fs_name;
  d.total_bytes = static_cast<int64_t>(size);
  d.size_mb = static_cast<double>(size) / (1024.0 * 1024.0);
  results_.drives.push_back(std::move(d));
  results_.current_drive = 0;
  feedback_.buffer_sectors = kFuzzBufferSectors;
  feedback_.aux_buffer_sectors = kFuzzBufferSectors;
}

void FuzzVolume::check_unchanged() const {
  // An empty vector's data() may be null, which memcmp must not be given even for zero bytes.
  if (!bytes_->empty() && std::memcmp(bytes_->data(), input_, bytes_->size()) != 0)
    fail("the source volume was written");
}

std::string fat_fs_name(const uint8_t* data, std::size_t size) {
  // Bytes 22 and 23 are read only when the input has at least 24; a shorter one is named "FAT".
  const bool fat16_size_zero = size >= 24 && data[22] == 0 && data[23] == 0;
  return fat16_size_zero ? "FAT32" : "FAT";
}

void set_fat_sizes(FuzzVolume& v) {
  const auto stats = read_fat_volume_stats(v.session().sources, v.feedback(), 'c');
  if (!stats) return;
  DriveInfo& d = v.results().drive();
  d.cluster_size = static_cast<int32_t>(stats->cluster_size);
  d.total_bytes = static_cast<int64_t>(stats->total_bytes);
  d.free_bytes = static_cast<int64_t>(stats->free_bytes);
}

void set_exfat_sizes(FuzzVolume& v) {
  const auto stats = read_exfat_volume_stats(v.session().sources, v.feedback(), 'c');
  if (!stats) return;
  DriveInfo& d = v.results().drive();
  d.cluster_size = static_cast<int32_t>(stats->cluster_size);
  d.total_bytes = static_cast<int64_t>(stats->total_bytes);
  d.free_bytes = static_cast<int64_t>(stats->free_bytes);
}

const std::filesystem::path& output_dir() {
  static const std::filesystem::path dir = [] {
    rlimit limit{kMaxOutputBytes, kMaxOutputBytes};
    setrlimit(RLIMIT_FSIZE, &limit);
    // Going past the limit raises SIGXFSZ, which ends the process by default; ignored, the write
    // just fails.
    std::signal(SIGXFSZ, SIG_IGN);
    char name[] = "/tmp/norvex-fuzz-XXXXXX";
    if (!mkdtemp(name)) fail("cannot make the output folder");
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(output_dir(), ec);
    });
    return std::filesystem::path(name);
  }();
  return dir;
}

void check_output_size(const std::filesystem::path& path, int64_t size) {
  std::error_code ec;
  const auto written = std::filesystem::file_size(path, ec);
  if (ec) return;  // not created: the engine refused the record or the target
  // A negative size allows nothing: for -5, a file of one byte already aborts.
  const uint64_t allowed = size > 0 ? static_cast<uint64_t>(size) : 0;
  if (written > allowed) fail("recovered file larger than the record's size");
}

}  // namespace norvex::fuzz
