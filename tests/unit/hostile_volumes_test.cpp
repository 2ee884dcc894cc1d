// Damaged and crafted volumes that once broke an engine. Every input the fuzzers found
// (fuzz/regressions/<target>/) is replayed here through the same entry points, so the normal
// suite, and its sanitizer build above all, keeps them fixed; hand-built cases beside them
// state what the engine must answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "fat/fat.h"
#include "fat/fat_names.h"
#include "i18n/ui_text.h"
#include "ntfs/lznt1.h"
#include "ntfs/ntfs.h"
#include "recovery/recording_feedback.h"
#include "base/scan_results.h"
#include "base/session.h"
#include "support/test_support.h"
#include "base/bytes.h"
#include "volume/source.h"

namespace norvex::test {
namespace {

namespace fs = std::filesystem;

// fuzz/regressions beside tests/ in the source tree.
fs::path regressions_root() {
  return fixture_path("x").parent_path().parent_path().parent_path() / "fuzz" / "regressions";
}

// A volume held in memory as drive c, with the engines' buffers small as in the fuzzers.
struct MemoryVolume {
  explicit MemoryVolume(const std::vector<uint8_t>& bytes, const std::string& fs_name)
      : original(bytes), shared(std::make_shared<std::vector<uint8_t>>(bytes)) {
    sources.add('c', shared);
    DriveInfo d;
    d.letter = 'c';
    d.fs_name = fs_name;
    d.total_bytes = static_cast<int64_t>(bytes.size());
    results.drives.push_back(d);
    feedback.buffer_sectors = 128;
    feedback.aux_buffer_sectors = 128;
  }
  std::vector<uint8_t> original;
  std::shared_ptr<std::vector<uint8_t>> shared;
  ScanResults results;
  RecordingFeedback feedback;
  UiText ui;
  MemorySourceProvider sources;
  Session session{results, feedback, ui, sources};
};

std::string fat_name_of(const std::vector<uint8_t>& v) {
  return v.size() >= 24 && v[22] == 0 && v[23] == 0 ? "FAT32" : "FAT";
}

// Scans the volume, recovers every listed file, and checks what holds for any input.
void scan_and_recover(const std::vector<uint8_t>& bytes, bool ntfs, bool recover) {
  MemoryVolume v(bytes, ntfs ? "NTFS" : fat_name_of(bytes));
  if (!ntfs) {
    if (const auto stats = read_fat_volume_stats(v.sources, v.feedback, 'c')) {
      v.results.drives[0].total_bytes = static_cast<int64_t>(stats->total_bytes);
      v.results.drives[0].free_bytes = static_cast<int64_t>(stats->free_bytes);
    }
  }
  if (!ntfs) {
    // The deep scan first: it must end and leave the volume alone as the walk does.
    v.session.deep_scan = true;
    scan_fat_volume(v.session);
    v.session.deep_scan = false;
    v.results.clear_for_scan();
  }
  const bool scanned = ntfs ? scan_ntfs(v.session) : scan_fat_volume(v.session);
  if (scanned && recover) {
    TempDir out;
    for (const auto& r : v.results.found.entries()) {
      const fs::path target = out / "recovered";
      // Partial files are kept, so that their size is checked too; each is removed after the
      // check, so that the next restore takes the same name.
      RestoreOptions keep;
      keep.keep_partial = true;
      if (ntfs) {
        recover_ntfs(v.session, r, target.string(), keep);
      } else {
        recover_fat_file(v.session, r, target.string(), keep);
      }
      std::error_code ec;
      const auto size = fs::file_size(target, ec);
      if (!ec) {
        EXPECT_LE(size, static_cast<uint64_t>(std::max<int64_t>(r.size, 0))) << r.name;
      }
      fs::remove(target, ec);
    }
  }
  EXPECT_EQ(*v.shared, v.original) << "the source was written";
}

void replay(const std::string& target, const std::vector<uint8_t>& input) {
  if (target == "fuzz_ntfs_scan" || target == "fuzz_ntfs_recover") {
    scan_and_recover(input, true, target == "fuzz_ntfs_recover");
  } else if (target == "fuzz_fat_scan" || target == "fuzz_fat_recover") {
    scan_and_recover(input, false, target == "fuzz_fat_recover");
  } else if (target == "fuzz_lznt1" && !input.empty()) {
    std::vector<uint8_t> out((static_cast<std::size_t>(input[0] & 0x0F) + 1) * 4096 - (input[0] >> 4) * 37);
    const auto r = lznt1_decompress(std::span<const uint8_t>(input).subspan(1), out);
    EXPECT_LE(r.produced, out.size());
  } else if (target == "fuzz_fat_names") {
    fat::assemble_long_name(ByteView(input.data(), input.size() / 32 * 32));
  } else if (target == "fuzz_dos_date_time" && input.size() >= 4) {
    fat::dos_date_time(static_cast<uint16_t>(input[0] | input[1] << 8), static_cast<uint16_t>(input[2] | input[3] << 8));
  } else {
    ADD_FAILURE() << "no replay for " << target;
  }
}

TEST(FuzzRegressions, EverySavedInputRunsClean) {
  int replayed = 0;
  std::error_code ec;
  for (const auto& dir : fs::directory_iterator(regressions_root(), ec)) {
    if (!dir.is_directory()) continue;
    for (const auto& file : fs::directory_iterator(dir.path())) {
      SCOPED_TRACE(file.path().string());
      replay(dir.path().filename().string(), read_file(file.path()));
      ++replayed;
    }
  }
  EXPECT_GT(replayed, 0) << "no inputs under " << regressions_root();
}

// An NTFS boot sector (fields at their published offsets) with the given total sector count
// and MFT cluster; everything else as mkntfs writes it for a small volume.
std::vector<uint8_t> ntfs_boot(uint64_t total_sectors, uint64_t mft_cluster) {
  std::vector<uint8_t> b(512, 0);
  b[0] = 0xEB;                              // jump
  std::copy_n("NTFS    ", 8, b.begin() + 3);  // OEM id
  put_u16(&b[11], 512);                     // bytes per sector
  b[13] = 8;                                // sectors per cluster: 4096-byte clusters
  put_u64(&b[40], total_sectors);           // total sectors
  put_u64(&b[48], mft_cluster);             // first cluster of $MFT
  put_u64(&b[56], 2);                       // first cluster of $MFTMirr
  b[64] = 0xF6;                             // clusters per record: 2^10 = 1024-byte records
  b[68] = 1;                                // clusters per index block
  b[510] = 0x55;                            // boot signature
  b[511] = 0xAA;
  return b;
}

// A sector count whose byte size passes 2^63 made the MFT's byte position overflow; such a
// volume cannot be used and is refused before any position is computed.
TEST(HostileNtfsBoot, SectorCountBeyondSixtyFourBitBytesIsRefused) {
  for (const uint64_t total : {uint64_t{1} << 62, (uint64_t{1} << 63) - 1, uint64_t{1} << 55}) {
    SCOPED_TRACE(total);
    MemoryVolume v(ntfs_boot(total, total / 8 - 1), "NTFS");
    scan_ntfs(v.session);
    EXPECT_EQ(v.results.found.found_count(), 0);
    EXPECT_EQ(*v.shared, v.original);
  }
}

}  // namespace
}  // namespace norvex::test
