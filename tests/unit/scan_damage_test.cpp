// Whole scans of real fixture volumes served by a source that fails on chosen ranges, as a
// disk with bad sectors does: the scan goes on past the damage, lists everything outside it,
// reports each damaged stretch once and ends with a line that says what could not be read.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "exfat/exfat_entries.h"
#include "fat/fat_layout.h"
#include "i18n/ui_text.h"
#include "ntfs/layout.h"
#include "ntfs/mft.h"
#include "recovery/engines.h"
#include "recovery/recording_feedback.h"
#include "recovery/workflows.h"
#include "support/test_support.h"
#include "volume/source.h"

namespace norvex {
namespace {

using Image = std::shared_ptr<std::vector<uint8_t>>;

Image load(const std::string& fixture) {
  test::TempDir dir;
  return std::make_shared<std::vector<uint8_t>>(test::read_file(test::unpack_fixture(fixture, dir)));
}

// One scan of drive c through the scan workflow (engine chosen by recognition, the end line
// written as the scan command writes it).
struct ScanRun {
  ScanRun(const Image& image, std::vector<ByteRange> unreadable, std::vector<uint64_t> short_at = {}) {
    sources.add('c', image, std::move(unreadable), std::move(short_at));
    DriveInfo d;
    d.letter = 'c';
    const auto match = engine_registry().recognise(ByteView(image->data(), 512), image->size());
    d.engine = match.engine;
    d.fs_name = match.fs_name;
    if (d.engine) {
      if (const auto f = d.engine->figures(sources, feedback, 'c')) {
        d.cluster_size = static_cast<int32_t>(f->cluster_size);
        d.total_bytes = static_cast<int64_t>(f->total_bytes);
        d.free_bytes = static_cast<int64_t>(f->free_bytes);
      }
    }
    d.selected = true;
    results.drives.push_back(d);
    results.current_drive = 0;
    Session s{results, feedback, ui, sources};
    ok = scan(s);
  }
  const FoundFileRecord* find(const std::string& name) const {
    for (const auto& r : results.found.entries())
      if (r.name == name) return &r;
    return nullptr;
  }
  std::set<std::string> listed() const {
    std::set<std::string> out;
    for (const auto& r : results.found.entries()) out.insert(r.path + r.name);
    return out;
  }
  int read_error_lines() const {
    int n = 0;
    for (const auto& l : feedback.lines) n += l.text.find("Read error on drive c") != std::string::npos;
    return n;
  }
  std::string last_line() const { return feedback.lines.empty() ? std::string() : feedback.lines.back().text; }
  std::string end_line(const std::string& unread) const {
    return ui(40) + "C:\\" + (unread.empty() ? "" : " - " + unread);
  }

  FaultySourceProvider sources;
  ScanResults results;
  RecordingFeedback feedback;
  UiText ui;
  bool ok = false;
};

// Byte position of the on-disk entry (NTFS: MFT record) a found file was listed from.
using EntryPosition = uint64_t (*)(const std::vector<uint8_t>& image, const FoundFileRecord& r);

uint64_t ntfs_entry(const std::vector<uint8_t>&, const FoundFileRecord& r) {
  return static_cast<uint64_t>(r.entry_cluster) * 4096 + static_cast<uint64_t>(r.entry_offset);
}

uint64_t fat_entry(const std::vector<uint8_t>& image, const FoundFileRecord& r) {
  const auto boot = fat::BootSectorCopy::parse(ByteView(image.data(), 512));
  const auto layout = fat::FatLayout::of_volume(boot, image.size());
  if (r.entry_cluster == 0) return static_cast<uint64_t>(layout.root_position() + r.entry_offset);
  return static_cast<uint64_t>(layout.cluster_position(static_cast<uint64_t>(r.entry_cluster)) + r.entry_offset);
}

uint64_t exfat_entry(const std::vector<uint8_t>& image, const FoundFileRecord& r) {
  const auto boot = exfat::parse_boot_region(ByteView(image.data(), 512), image.size(), nullptr);
  if (!boot) return 0;
  return boot->cluster_position(static_cast<uint64_t>(r.entry_cluster)) + static_cast<uint64_t>(r.entry_offset);
}

struct EntryCase {
  const char* fixture;
  const char* victim;  // the file whose entry sector is made unreadable
  EntryPosition position;
  const char* unread;  // what the end line must say
};

class DamagedEntries : public ::testing::TestWithParam<EntryCase> {};

// The sector that holds one deleted file's entry cannot be read: that file is lost, every other
// file is listed as in the undamaged scan, the range is logged once with its position, and the
// end line says how much was skipped.
TEST_P(DamagedEntries, CostOnlyWhatTheSectorHolds) {
  const EntryCase& c = GetParam();
  if (!test::have_fixture(c.fixture)) GTEST_SKIP() << "fixture missing";
  const Image image = load(c.fixture);
  const ScanRun whole(image, {});
  ASSERT_TRUE(whole.ok) << whole.feedback.log();
  EXPECT_EQ(whole.last_line(), whole.end_line("")) << "an undamaged scan ends plainly";
  const FoundFileRecord* victim = whole.find(c.victim);
  ASSERT_NE(victim, nullptr) << whole.feedback.log();
  const uint64_t bad = c.position(*image, *victim) / 512 * 512;

  const ScanRun damaged(image, {{bad, bad + 512}});
  ASSERT_TRUE(damaged.ok) << damaged.feedback.log();
  auto want = whole.listed();
  want.erase(victim->path + victim->name);
  EXPECT_EQ(damaged.listed(), want) << damaged.feedback.log();
  EXPECT_EQ(damaged.read_error_lines(), 1) << damaged.feedback.log();
  EXPECT_TRUE(damaged.feedback.logged("Read error on drive c at byte " + std::to_string(bad))) << damaged.feedback.log();
  EXPECT_EQ(damaged.results.drive().unread, c.unread);
  EXPECT_EQ(damaged.last_line(), damaged.end_line(c.unread));
}

INSTANTIATE_TEST_SUITE_P(
    Engines, DamagedEntries,
    ::testing::Values(EntryCase{"ntfs-basic.img.gz", "tenk.bin", ntfs_entry, "1 MFT records (1024 bytes) could not be read"},
                      EntryCase{"fat16.img.gz", "_ver.bin", fat_entry, "512 bytes of folders could not be read"},
                      EntryCase{"fat32.img.gz", "_eep.txt", fat_entry, "512 bytes of folders could not be read"},
                      EntryCase{"exfat.img.gz", "old notes.txt", exfat_entry, "512 bytes of folders could not be read"}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// The first sector of a folder's only cluster cannot be read, so the walk must step over it to
// the entries behind it in the same cluster. On exFAT a folder used to end at the first entry
// it could not read.
TEST(DamagedFolders, ASectorOfAFolderIsSteppedOver) {
  if (!test::have_fixture("exfat.img.gz")) GTEST_SKIP() << "fixture missing";
  const Image image = load("exfat.img.gz");
  const ScanRun whole(image, {});
  const FoundFileRecord* victim = whole.find("one.txt");
  const FoundFileRecord* neighbour = whole.find("Across clusters name.txt");
  ASSERT_NE(victim, nullptr);
  ASSERT_NE(neighbour, nullptr);
  const uint64_t victim_at = exfat_entry(*image, *victim);
  const uint64_t neighbour_at = exfat_entry(*image, *neighbour);
  // Damage the sector before the one holding the later of the two entries.
  const uint64_t later = std::max(victim_at, neighbour_at) / 512 * 512;
  const uint64_t earlier = std::min(victim_at, neighbour_at) / 512 * 512;
  if (later == earlier) GTEST_SKIP() << "both entries share a sector";
  const ScanRun damaged(image, {{earlier, earlier + 512}});
  const std::string lost = victim_at < neighbour_at ? "one.txt" : "Across clusters name.txt";
  const std::string kept = victim_at < neighbour_at ? "Across clusters name.txt" : "one.txt";
  EXPECT_EQ(damaged.find(lost), nullptr);
  EXPECT_NE(damaged.find(kept), nullptr) << "the entries after the damaged sector were not read\n" << damaged.feedback.log();
  EXPECT_EQ(damaged.results.drive().unread, "512 bytes of folders could not be read");
}

// Byte position of the first cluster of an NTFS volume's $Bitmap, found through its record;
// 0 when it cannot be found.
uint64_t ntfs_bitmap_position(const Image& image) {
  MemorySourceProvider sources;
  sources.add('c', image);
  RecordingFeedback fb;
  NtfsVolume::OpenStatus st;
  auto vol = NtfsVolume::open(sources, fb, 'c', st);
  if (!vol || !vol->load_mft()) return 0;
  const auto rec = vol->read_record(ntfs_layout::kBitmapRecord);
  if (!rec) return 0;
  const auto data = find_attribute(rec->view(), ntfs_layout::kData, 0);
  if (!data || !data->non_resident()) return 0;
  const auto runs = decode_runs(*data);
  return runs.empty() ? 0 : static_cast<uint64_t>(runs[0].lcn * vol->cluster_size());
}

struct TableCase {
  const char* fixture;
  uint64_t table_sector;  // which sector of the allocation table is damaged
  const char* pattern;    // what the end line's account must match
};
class DamagedTables : public ::testing::TestWithParam<TableCase> {};

// An unreadable sector of the allocation table (or, on NTFS, of the volume bitmap) that no
// folder's chain runs through costs ratings, never files: every file is still listed, and the
// end line counts the failed reads. Each reader that meets the damage logs it once, at its
// position, not once per sector or per file.
TEST_P(DamagedTables, ListEveryFileAndCountTheFailedReads) {
  const TableCase& c = GetParam();
  if (!test::have_fixture(c.fixture)) GTEST_SKIP() << "fixture missing";
  const Image image = load(c.fixture);
  const ScanRun whole(image, {});
  ASSERT_TRUE(whole.ok);
  uint64_t bad = 0;
  const std::string fixture = c.fixture;
  if (fixture.starts_with("fat")) {
    const auto boot = fat::BootSectorCopy::parse(ByteView(image->data(), 512));
    bad = uint64_t{boot.reserved_sectors} * boot.bytes_per_sector + c.table_sector * 512;
  } else if (fixture.starts_with("exfat")) {
    const auto boot = exfat::parse_boot_region(ByteView(image->data(), 512), image->size(), nullptr);
    ASSERT_TRUE(boot);
    bad = boot->fat_position() + c.table_sector * 512;
  } else {
    bad = ntfs_bitmap_position(image);
    ASSERT_GT(bad, 0u);
  }
  const ScanRun damaged(image, {{bad, bad + 512}});
  ASSERT_TRUE(damaged.ok) << damaged.feedback.log();
  EXPECT_EQ(damaged.listed(), whole.listed()) << damaged.feedback.log();
  EXPECT_TRUE(std::regex_match(damaged.results.drive().unread, std::regex(c.pattern))) << damaged.results.drive().unread;
  EXPECT_EQ(damaged.last_line(), damaged.end_line(damaged.results.drive().unread));
  EXPECT_GE(damaged.read_error_lines(), 1) << damaged.feedback.log();
  for (const auto& l : damaged.feedback.lines) {
    if (l.text.find("Read error") != std::string::npos) {
      EXPECT_EQ(l.text, "Read error on drive c at byte " + std::to_string(bad));
    }
  }
  if (fixture.starts_with("ntfs")) {
    // Zeros stand where the bitmap could not be read: they must not rate a file as free.
    for (const auto& r : damaged.results.found.entries()) {
      const FoundFileRecord* before = whole.find(r.name);
      ASSERT_NE(before, nullptr);
      if (r.size > 700) {
        EXPECT_EQ(r.quality, 0) << r.name;  // stored outside its record
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Engines, DamagedTables,
    // FAT16's root is fixed and its one folder one cluster long.
    ::testing::Values(TableCase{"fat16.img.gz", 0, "[1-9][0-9]* reads of the allocation table could not be read"},
                      TableCase{"exfat.img.gz", 0, "[1-9][0-9]* reads of the allocation table could not be read"},
                      TableCase{"ntfs-basic.img.gz", 0, "1 reads of the volume bitmap could not be read"}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// The drive list's free count comes from the allocation table or bitmap: where a sector of it
// cannot be read, the figures are unknown rather than counted from bytes that were not read
// (zeros would count as free clusters).
TEST(DamagedFigures, AreNotMadeUpFromUnreadBytes) {
  struct Case {
    const char* fixture;
    bool ntfs;
  };
  for (const Case& c : {Case{"ntfs-basic.img.gz", true}, Case{"fat16.img.gz", false}}) {
    SCOPED_TRACE(c.fixture);
    if (!test::have_fixture(c.fixture)) continue;
    const Image image = load(c.fixture);
    uint64_t bad = 0;
    if (c.ntfs) {
      bad = ntfs_bitmap_position(image);
    } else {
      const auto boot = fat::BootSectorCopy::parse(ByteView(image->data(), 512));
      bad = uint64_t{boot.reserved_sectors} * boot.bytes_per_sector;
    }
    ASSERT_GT(bad, 0u);
    const auto match = engine_registry().recognise(ByteView(image->data(), 512), image->size());
    ASSERT_NE(match.engine, nullptr);
    FaultySourceProvider whole;
    whole.add('c', image, {});
    RecordingFeedback fb;
    ASSERT_TRUE(match.engine->figures(whole, fb, 'c').has_value());
    FaultySourceProvider damaged;
    damaged.add('c', image, {{bad, bad + 512}});
    EXPECT_FALSE(match.engine->figures(damaged, fb, 'c').has_value()) << fb.log();
  }
}

// A read that comes back short once (the device delivers only part of a request) is never
// served in full: what the scan lists is exactly what the undamaged scan lists, figure for
// figure, and an entry the short read kept from being read is counted in the end line, not
// made up from stale bytes.
TEST(ShortReads, AreNeverServedAsData) {
  struct Case {
    const char* fixture;
    const char* victim;
    EntryPosition position;
  };
  for (const Case& c : {Case{"ntfs-basic.img.gz", "tenk.bin", ntfs_entry}, Case{"fat16.img.gz", "_ver.bin", fat_entry},
                        Case{"fat32.img.gz", "_eep.txt", fat_entry}, Case{"exfat.img.gz", "old notes.txt", exfat_entry}}) {
    SCOPED_TRACE(c.fixture);
    if (!test::have_fixture(c.fixture)) continue;
    const Image image = load(c.fixture);
    const ScanRun whole(image, {});
    const FoundFileRecord* victim = whole.find(c.victim);
    ASSERT_NE(victim, nullptr);
    // The cut falls inside the victim's entry (in the second half of an NTFS record).
    const uint64_t cut = c.position(*image, *victim) / 512 * 512 + (c.position == ntfs_entry ? 512 : 0) + 16;
    const ScanRun cut_short(image, {}, {cut});
    ASSERT_TRUE(cut_short.ok);
    for (const auto& r : cut_short.results.found.entries()) {
      const FoundFileRecord* before = whole.find(r.name);
      ASSERT_NE(before, nullptr) << "listed from bytes that were never read: " << r.name;
      EXPECT_EQ(r.path, before->path) << r.name;
      EXPECT_EQ(r.size, before->size) << r.name;
      EXPECT_EQ(r.quality, before->quality) << r.name;
      EXPECT_EQ(r.start_cluster, before->start_cluster) << r.name;
      EXPECT_EQ(r.modified, before->modified) << r.name;
    }
    const std::string& unread = cut_short.results.drive().unread;
    if (cut_short.results.found.found_count() < whole.results.found.found_count()) {
      EXPECT_NE(unread, "") << "a file was lost without a word";
      EXPECT_EQ(cut_short.find(c.victim), nullptr) << "another file than the one the cut fell in was lost";
    } else {
      EXPECT_EQ(cut_short.results.found.found_count(), whole.results.found.found_count());
    }
    EXPECT_EQ(cut_short.last_line(), cut_short.end_line(unread));
  }
  // On NTFS the record is read again from its own sector, which the device now delivers.
  if (test::have_fixture("ntfs-basic.img.gz")) {
    const Image image = load("ntfs-basic.img.gz");
    const ScanRun whole(image, {});
    const FoundFileRecord* victim = whole.find("tenk.bin");
    ASSERT_NE(victim, nullptr);
    const ScanRun cut_short(image, {}, {ntfs_entry(*image, *victim) / 512 * 512 + 512 + 16});
    EXPECT_NE(cut_short.find("tenk.bin"), nullptr) << cut_short.feedback.log();
    EXPECT_EQ(cut_short.results.drive().unread, "");
  }
}

}  // namespace
}  // namespace norvex
