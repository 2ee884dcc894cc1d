// Properties that hold on every committed fixture volume: scanning and recovering every listed
// file leave the image byte-identical, and wiping a file changes exactly the on-disk entries by
// which it was found (its MFT record on NTFS, its directory-entry run on FAT) and nothing else.
// New fixture images are picked up by themselves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "exfat/exfat.h"
#include "fat/fat.h"
#include "i18n/ui_text.h"
#include "ntfs/ntfs.h"
#include "recovery/recording_feedback.h"
#include "base/scan_results.h"
#include "base/session.h"
#include "support/test_support.h"
#include "base/bytes.h"
#include "recovery/engines.h"
#include "volume/volume_table.h"

namespace norvex::test {
namespace {

namespace fs = std::filesystem;

// Every *.img.gz under tests/fixtures, as names relative to that folder.
std::vector<std::string> fixture_images() {
  std::vector<std::string> names;
  const fs::path root = fixture_path("");
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (it->is_regular_file() && name.ends_with(".img.gz")) names.push_back(fs::relative(it->path(), root).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool engine_for(const std::string& fs_name) {
  return fs_name == "NTFS" || fs_name == "FAT" || fs_name == "FAT32" || fs_name == "exFAT";
}

// An unpacked fixture image opened through the volume table, as the front ends open it.
class ImageSession {
 public:
  explicit ImageSession(const std::string& fixture) : image_(unpack_fixture(fixture, dir_)) {
    table_.build({image_.string()}, false);
    get_drives(table_, results_);
  }

  const fs::path& image() const { return image_; }
  const TempDir& dir() const { return dir_; }
  ScanResults& results() { return results_; }
  Session& session() { return session_; }
  RecordingFeedback& feedback() { return feedback_; }
  const VolumeEntry& entry(const DriveInfo& d) const { return *table_.find(d.letter); }

  // Scans drive i alone; false when the engine could not use the volume.
  bool scan(std::size_t i) {
    results_.clear_for_scan();
    results_.current_drive = static_cast<int32_t>(i);
    const std::string& fs_name = results_.drive().fs_name;
    if (fs_name == "NTFS") return scan_ntfs(session_);
    if (fs_name == "exFAT") return scan_exfat_volume(session_);
    return scan_fat_volume(session_);
  }
  // Partial files are kept: every restore leaves its target, whole or not.
  void recover(const FoundFileRecord& r, const std::string& target) {
    RestoreOptions keep;
    keep.keep_partial = true;
    if (r.fs_name == "NTFS") {
      recover_ntfs(session_, r, target, keep);
    } else if (r.fs_name == "exFAT") {
      recover_exfat_file(session_, r, target, keep);
    } else {
      recover_fat_file(session_, r, target, keep);
    }
  }
  void wipe(const FoundFileRecord& r) {
    if (r.fs_name == "NTFS") {
      wipe_ntfs(session_, r);
    } else if (r.fs_name == "exFAT") {
      wipe_exfat_file(session_, r);
    } else {
      wipe_fat_file(session_, r);
    }
  }

 private:
  TempDir dir_;
  fs::path image_;
  VolumeTable table_{engine_registry()};
  ScanResults results_;
  RecordingFeedback feedback_;
  UiText ui_;
  Session session_{results_, feedback_, ui_, table_};
};

// The whole image in one read (images reach 64 MiB and are read twice per wipe).
std::vector<uint8_t> read_image(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes(fs::file_size(path));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  EXPECT_TRUE(in.good()) << path;
  return bytes;
}

// Byte offsets (in the image) where two equally long images differ.
std::vector<uint64_t> differences(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  std::vector<uint64_t> out;
  auto ia = a.begin();
  auto ib = b.begin();
  while (true) {
    std::tie(ia, ib) = std::mismatch(ia, a.end(), ib, b.end());
    if (ia == a.end() || ib == b.end()) break;
    out.push_back(static_cast<uint64_t>(ia - a.begin()));
    ++ia;
    ++ib;
  }
  return out;
}

class FixtureImage : public ::testing::TestWithParam<std::string> {};

TEST_P(FixtureImage, ScanAndRecoverAllLeaveTheImageByteIdentical) {
  ImageSession s(GetParam());
  const std::vector<uint8_t> before = read_image(s.image());
  TempDir out;
  int scanned = 0;
  for (std::size_t i = 0; i < s.results().drives.size(); ++i) {
    if (!engine_for(s.results().drives[i].fs_name)) continue;
    ASSERT_TRUE(s.scan(i)) << s.feedback().log();
    ++scanned;
    const auto found = s.results().found.entries();
    s.feedback().undelete_total = 0;
    for (const auto& r : found) s.feedback().undelete_total += r.size;
    for (std::size_t k = 0; k < found.size(); ++k) {
      const fs::path target = out / ("drive" + std::to_string(i) + "-file" + std::to_string(k));
      s.recover(found[k], target.string());
      EXPECT_TRUE(fs::exists(target)) << found[k].name;
    }
  }
  if (scanned == 0) GTEST_SKIP() << "no FAT or NTFS volume in " << GetParam();
  const std::vector<uint8_t> after = read_image(s.image());
  ASSERT_EQ(before.size(), after.size());
  const auto changed = differences(before, after);
  EXPECT_TRUE(changed.empty()) << changed.size() << " bytes changed, the first at " << changed.front();
}

// Where an NTFS wipe may write: the found file's MFT record.
struct Span {
  uint64_t first = 0;
  uint64_t length = 0;
};

Span ntfs_record_span(const std::vector<uint8_t>& image, uint64_t volume, const FoundFileRecord& r) {
  const ByteView boot(image.data() + volume, 512);
  const uint64_t bps = boot.u16(11);
  // Above 0x80 the byte is a negative power of two: 0xF4 stands for 2^12 sectors.
  const uint8_t spc = boot.u8(13);
  const uint64_t cluster = bps * (spc <= 0x80 ? spc : uint64_t{1} << (256 - spc));
  const int8_t per_record = boot.i8(0x40);
  const uint64_t record_size = per_record > 0 ? per_record * cluster : uint64_t{1} << -per_record;
  const uint64_t first = volume + static_cast<uint64_t>(r.entry_cluster) * cluster +
                         static_cast<uint64_t>(r.entry_offset) / bps * bps;
  return {first, record_size};
}

void check_ntfs_wipe(const std::vector<uint8_t>& before, const std::vector<uint8_t>& after, uint64_t volume,
                     const FoundFileRecord& r) {
  const auto changed = differences(before, after);
  if (r.entry_cluster <= 0) {
    EXPECT_TRUE(changed.empty()) << r.name << ": a record without a place changed the volume";
    return;
  }
  const Span rec = ntfs_record_span(before, volume, r);
  ASSERT_LE(rec.first + rec.length, before.size());
  const ByteView old(before.data() + rec.first, rec.length);
  // The place the scan recorded holds this file's record: its signature and its own number.
  EXPECT_EQ(std::memcmp(old.data(), "FILE", 4), 0) << r.name;
  EXPECT_EQ(old.u32(0x2C), r.record_no) << r.name;
  EXPECT_FALSE(changed.empty()) << r.name << ": nothing was wiped";
  for (uint64_t off : changed) {
    ASSERT_TRUE(off >= rec.first && off < rec.first + rec.length)
        << r.name << ": byte " << off << " outside the record at " << rec.first;
  }
  EXPECT_TRUE(std::all_of(after.begin() + static_cast<std::ptrdiff_t>(rec.first),
                          after.begin() + static_cast<std::ptrdiff_t>(rec.first + rec.length),
                          [](uint8_t b) { return b == 0; }))
      << r.name << ": the record is not all zeros";
}

// The FAT geometry a wipe's run is placed by, read here from the boot sector with the
// published formulas (not the engine's code).
struct FatGeometry {
  uint64_t volume = 0;  // byte offset of the volume in the image
  uint64_t bps = 0, spc = 0, reserved = 0, fats = 0, fat_sectors = 0, root_sectors = 0;
  uint64_t clusters = 0;
  int bits = 0;

  FatGeometry(const std::vector<uint8_t>& image, uint64_t at) : volume(at) {
    const ByteView b(image.data() + at, 512);
    bps = b.u16(11);
    spc = b.u8(13);
    reserved = b.u16(14);
    fats = b.u8(16);
    fat_sectors = b.u16(22) != 0 ? b.u16(22) : b.u32(36);
    root_sectors = (uint64_t{b.u16(17)} * 32 + bps - 1) / bps;
    const uint64_t total = b.u16(19) != 0 ? b.u16(19) : b.u32(32);
    clusters = (total - data_sector()) / spc;
    bits = clusters < 4085 ? 12 : clusters < 65525 ? 16 : 32;
  }
  uint64_t data_sector() const { return reserved + fats * fat_sectors + root_sectors; }
  uint64_t cluster_bytes() const { return bps * spc; }
  uint64_t root_first() const { return volume + (reserved + fats * fat_sectors) * bps; }
  uint64_t root_end() const { return root_first() + root_sectors * bps; }
  uint64_t cluster_first(uint64_t c) const { return volume + (data_sector() + (c - 2) * spc) * bps; }
  uint32_t next(const std::vector<uint8_t>& image, uint64_t c) const {
    const ByteView t(image.data() + volume + reserved * bps, fat_sectors * bps);
    if (bits == 12) {
      const uint32_t v = t.u16(static_cast<std::size_t>(c * 3 / 2));
      return (c & 1) ? v >> 4 : v & 0xFFF;
    }
    if (bits == 16) return t.u16(static_cast<std::size_t>(c * 2));
    return t.u32(static_cast<std::size_t>(c * 4)) & 0x0FFFFFFF;
  }
  bool chain_end(uint32_t v) const { return v >= (bits == 12 ? 0xFF8u : bits == 16 ? 0xFFF8u : 0x0FFFFFF8u); }
};

// Positions of the entries of r's run, from its first entry through its short entry, following
// the directory's chain across a cluster boundary as far as the allocation table leads.
std::vector<uint64_t> fat_run(const std::vector<uint8_t>& image, const FatGeometry& g, const FoundFileRecord& r) {
  const bool fixed_root = r.entry_cluster == 0 && g.root_sectors > 0;
  uint64_t cluster = static_cast<uint64_t>(r.entry_cluster);
  uint64_t base = fixed_root ? g.root_first() : g.cluster_first(cluster);
  uint64_t limit = fixed_root ? g.root_end() : base + g.cluster_bytes();
  uint64_t pos = base + static_cast<uint64_t>(r.entry_offset);
  std::vector<uint64_t> run;
  for (int i = 0; i < 64 && pos + 32 <= limit; ++i) {
    run.push_back(pos);
    if (image[pos + 11] != 0x0F) break;
    pos += 32;
    if (pos + 32 > limit && !fixed_root) {
      const uint32_t next = g.next(image, cluster);
      if (next < 2 || g.chain_end(next)) break;
      cluster = next;
      pos = g.cluster_first(cluster);
      limit = pos + g.cluster_bytes();
    }
  }
  return run;
}

void check_fat_wipe(const std::vector<uint8_t>& before, const std::vector<uint8_t>& after, const FatGeometry& g,
                    const FoundFileRecord& r) {
  const std::vector<uint64_t> run = fat_run(before, g, r);
  ASSERT_FALSE(run.empty()) << r.name;
  const ByteView short_entry(before.data() + run.back(), 32);
  if (short_entry.u8(11) != 0x0F) {
    // The run ends at the short entry of this very file (not always marked deleted: a file
    // inside a deleted folder is listed with its entry intact).
    EXPECT_EQ(uint32_t{short_entry.u16(20)} << 16 | short_entry.u16(26), r.start_cluster) << r.name;
    EXPECT_EQ(short_entry.u32(28), static_cast<uint64_t>(r.size)) << r.name;
  }
  const std::set<uint64_t> entries(run.begin(), run.end());
  for (uint64_t off : differences(before, after)) {
    const uint64_t entry = g.volume + (off - g.volume) / 32 * 32;
    ASSERT_TRUE(entries.count(entry)) << r.name << ": byte " << off << " outside the entry run";
  }
  for (uint64_t at : run) {
    const ByteView e(after.data() + at, 32);
    const ByteView old(before.data() + at, 32);
    EXPECT_EQ(e.u8(0), 0xE5) << r.name << " entry at " << at;
    for (std::size_t i = 1; i <= 10; ++i) EXPECT_EQ(e.u8(i), 'Z') << r.name << " entry at " << at;
    EXPECT_EQ(e.u16(20), 0) << r.name;
    EXPECT_EQ(e.u16(26), 0) << r.name;
    EXPECT_EQ(e.u32(28), 0u) << r.name;
    if (old.u8(11) == 0x0F) {
      // A long-name slot loses every character field; its attribute, type and checksum stay.
      for (std::size_t i : {11, 12, 13}) EXPECT_EQ(e.u8(i), old.u8(i)) << r.name << " byte " << i << " of the entry at " << at;
      for (std::size_t i = 14; i < 32; ++i)
        if (i != 26 && i != 27) EXPECT_EQ(e.u8(i), 0) << r.name << " byte " << i << " of the slot at " << at;
      continue;
    }
    // Attributes, times and dates stay as they were.
    for (std::size_t i : {11, 12, 13, 14, 15, 16, 17, 18, 19, 22, 23, 24, 25})
      EXPECT_EQ(e.u8(i), old.u8(i)) << r.name << " byte " << i << " of the entry at " << at;
  }
}

// Positions of the entries of an exFAT entry set, from the published layout: the File entry
// at the recorded place and as many entries after it as it names, going on at a cluster's
// end in the cluster the FAT names, or in the next one when the FAT names none.
std::vector<uint64_t> exfat_set(const std::vector<uint8_t>& image, uint64_t volume, const FoundFileRecord& r) {
  const ByteView b(image.data() + volume, 512);
  const uint64_t bps = uint64_t{1} << b.u8(108);
  const uint64_t cluster = bps << b.u8(109);
  const uint64_t fat = volume + b.u32(80) * bps;
  const uint64_t heap = volume + b.u32(88) * bps;
  const uint64_t clusters = b.u32(92);
  uint64_t c = static_cast<uint64_t>(r.entry_cluster);
  uint64_t pos = heap + (c - 2) * cluster + static_cast<uint64_t>(r.entry_offset);
  const std::size_t total = 1 + image[pos + 1];
  std::vector<uint64_t> set;
  while (set.size() < total) {
    set.push_back(pos);
    pos += 32;
    if ((pos - heap) % cluster == 0) {
      const uint32_t next = ByteView(image.data(), image.size()).u32(static_cast<std::size_t>(fat + c * 4));
      c = next >= 2 && next < clusters + 2 ? next : c + 1;
      pos = heap + (c - 2) * cluster;
    }
  }
  return set;
}

void check_exfat_wipe(const std::vector<uint8_t>& before, const std::vector<uint8_t>& after, uint64_t volume,
                      const FoundFileRecord& r) {
  const std::vector<uint64_t> set = exfat_set(before, volume, r);
  ASSERT_GE(set.size(), 3u) << r.name;
  // The place holds this file's set: a File entry, then its Stream Extension.
  EXPECT_EQ(before[set[0]] & 0x7F, 0x05) << r.name;
  const ByteView stream(before.data() + set[1], 32);
  EXPECT_EQ(stream.u8(0) & 0x7F, 0x40) << r.name;
  EXPECT_EQ(stream.u32(20), r.start_cluster) << r.name;
  EXPECT_EQ(stream.u64(24), static_cast<uint64_t>(r.size)) << r.name;
  const std::set<uint64_t> entries(set.begin(), set.end());
  for (uint64_t off : differences(before, after))
    ASSERT_TRUE(entries.count(off / 32 * 32)) << r.name << ": byte " << off << " outside the entry set";
  for (uint64_t at : set) {
    EXPECT_EQ(after[at], before[at] & 0x7F) << r.name << " entry at " << at;
    for (std::size_t i = 1; i < 32; ++i) EXPECT_EQ(after[at + i], 0) << r.name << " entry at " << at;
  }
}

TEST_P(FixtureImage, WipeChangesOnlyTheFoundEntries) {
  ImageSession s(GetParam());
  int wiped = 0;
  for (std::size_t i = 0; i < s.results().drives.size(); ++i) {
    if (!engine_for(s.results().drives[i].fs_name)) continue;
    ASSERT_TRUE(s.scan(i)) << s.feedback().log();
    const auto found = s.results().found.entries();
    const uint64_t volume = s.entry(s.results().drives[i]).offset;
    // Up to five files spread over the list, each compared with the image as the previous
    // wipe left it.
    const std::size_t step = std::max<std::size_t>(1, (found.size() + 4) / 5);
    std::vector<uint8_t> before = read_image(s.image());
    for (std::size_t k = 0; k < found.size(); k += step) {
      const FoundFileRecord& r = found[k];
      s.wipe(r);
      std::vector<uint8_t> after = read_image(s.image());
      ASSERT_EQ(before.size(), after.size());
      if (r.fs_name == "NTFS") {
        check_ntfs_wipe(before, after, volume, r);
      } else if (r.fs_name == "exFAT") {
        check_exfat_wipe(before, after, volume, r);
      } else {
        check_fat_wipe(before, after, FatGeometry(before, volume), r);
      }
      ++wiped;
      if (::testing::Test::HasFatalFailure()) return;
      before = std::move(after);
    }
  }
  if (wiped == 0) GTEST_SKIP() << "no deleted file to wipe in " << GetParam();
}

std::string test_name(const ::testing::TestParamInfo<std::string>& info) {
  std::string name = info.param.substr(0, info.param.find(".img"));
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(AllFixtures, FixtureImage, ::testing::ValuesIn(fixture_images()), test_name);

// The properties above must not pass for want of volumes: the fixtures hold FAT and NTFS
// volumes whose scans list deleted files.
TEST(FixtureImages, IncludeScannableVolumesWithDeletedFiles) {
  std::set<std::string> kinds_with_files;
  for (const std::string& fixture : fixture_images()) {
    ImageSession s(fixture);
    for (std::size_t i = 0; i < s.results().drives.size(); ++i) {
      const std::string fs_name = s.results().drives[i].fs_name;
      if (!engine_for(fs_name) || !s.scan(i)) continue;
      if (s.results().found.found_count() > 0) kinds_with_files.insert(fs_name);
    }
  }
  EXPECT_TRUE(kinds_with_files.count("NTFS"));
  EXPECT_TRUE(kinds_with_files.count("FAT32"));
  EXPECT_TRUE(kinds_with_files.count("FAT"));
  EXPECT_TRUE(kinds_with_files.count("exFAT"));
}

}  // namespace
}  // namespace norvex::test
