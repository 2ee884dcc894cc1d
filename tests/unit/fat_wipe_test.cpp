// Wipe of deleted files' directory entries on the fixture volumes: exactly the entries of
// the file's run change, in exactly the scrubbed bytes, and a new scan no longer lists it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "fat_test_volume.h"
#include "base/bytes.h"

namespace norvex {
namespace {

using test::FatTestVolume;

// Byte positions (multiples of 32) of the directory entries that differ.
std::vector<std::size_t> changed_entries(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] == b[i]) continue;
    const std::size_t entry = i / 32 * 32;
    if (out.empty() || out.back() != entry) out.push_back(entry);
  }
  return out;
}

// The wiped entry holds the pattern in its name and zeros for cluster and size. A short
// entry keeps every other byte (attributes, times, dates); a long-name entry keeps its
// attributes, type and checksum, and none of its name characters (1-5 are the pattern, 6-13
// zeros).
void expect_scrubbed(const std::vector<uint8_t>& before, const std::vector<uint8_t>& after, std::size_t at) {
  EXPECT_EQ(after[at], 0xE5);
  for (std::size_t i = 1; i <= 10; ++i) EXPECT_EQ(after[at + i], 'Z') << i;
  for (std::size_t i : {20, 21, 26, 27, 28, 29, 30, 31}) EXPECT_EQ(after[at + i], 0) << i;
  for (std::size_t i : {11, 12, 13}) EXPECT_EQ(after[at + i], before[at + i]) << i;
  const bool long_name = before[at + 11] == 0x0F;
  for (std::size_t i : {14, 15, 16, 17, 18, 19, 22, 23, 24, 25}) {
    if (long_name) EXPECT_EQ(after[at + i], 0) << "long-name character byte " << i;
    else EXPECT_EQ(after[at + i], before[at + i]) << i;
  }
}

struct WipeCase {
  const char* image;
  const char* name;
  std::size_t entries;
  bool contiguous;  // false: the run goes on in the folder's next cluster
};

class FatWipeRuns : public ::testing::TestWithParam<WipeCase> {};

TEST_P(FatWipeRuns, ScrubsExactlyTheRun) {
  const WipeCase& c = GetParam();
  FatTestVolume v(c.image);
  ASSERT_TRUE(v.scan());
  const int listed = v.results.found.found_count();
  const FoundFileRecord* r = v.find(c.name);
  ASSERT_NE(r, nullptr);
  const auto before = test::read_image(v.image);
  v.feedback.lines.clear();
  ASSERT_TRUE(wipe_fat_file(v.session, *r)) << v.feedback.log();
  ASSERT_EQ(v.feedback.lines.size(), 1u);
  EXPECT_EQ(v.feedback.lines[0].text, " Wiped successfully: " + std::string(c.name));
  const auto after = test::read_image(v.image);
  const auto changed = changed_entries(before, after);
  ASSERT_EQ(changed.size(), c.entries);
  for (std::size_t at : changed) expect_scrubbed(before, after, at);
  for (std::size_t i = 1; i < changed.size(); ++i) {
    const bool next_slot = changed[i] == changed[i - 1] + 32;
    if (c.contiguous || i + 1 < changed.size()) EXPECT_TRUE(next_slot) << i;
    else EXPECT_FALSE(next_slot) << "the short entry lies in the next cluster";
  }
  // A new scan lists every other file still, and not this one.
  ASSERT_TRUE(v.scan());
  EXPECT_EQ(v.find(c.name), nullptr);
  EXPECT_EQ(v.results.found.found_count(), listed - 1);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, FatWipeRuns,
    ::testing::Values(WipeCase{"fat32.img.gz", "_NE.TXT", 1, true},                     // short entry only
                      WipeCase{"fat32.img.gz", "Two entries long name.txt", 3, true},   // two long-name entries
                      WipeCase{"fat32.img.gz", "Across clusters name.txt", 3, false},   // across a cluster border
                      WipeCase{"fat12.img.gz", "_eport.txt", 1, true},                  // fixed root
                      WipeCase{"fat12.img.gz", "Report 2024.txt", 3, true},
                      WipeCase{"fat12.img.gz", "old notes.txt", 2, true},
                      WipeCase{"fat16root.img.gz", "Across the boundary.txt", 3, true}, // past 4096 bytes of root
                      WipeCase{"fat16root.img.gz", "_AST.BIN", 1, true}));              // the root's last slot

TEST(FatWipe, RunAcrossClustersEndsWhereTheShortEntryLies) {
  FatTestVolume v("fat32.img.gz");
  ASSERT_TRUE(v.scan());
  const auto before = test::read_image(v.image);
  ASSERT_TRUE(wipe_fat_file(v.session, *v.find("Across clusters name.txt")));
  const auto changed = changed_entries(before, test::read_image(v.image));
  ASSERT_EQ(changed.size(), 3u);
  EXPECT_EQ(changed[1] % 512, 512u - 32);  // the last slot of the folder's first cluster
  EXPECT_EQ(changed[2] % 512, 0u);         // the first slot of its next cluster
}

TEST(FatWipe, StopChoosesTheInterruptedMessage) {
  FatTestVolume v("fat32.img.gz");
  ASSERT_TRUE(v.scan());
  const auto before = test::read_image(v.image);
  v.feedback.StopRequested = true;
  v.feedback.lines.clear();
  ASSERT_TRUE(wipe_fat_file(v.session, *v.find("_NE.TXT")));
  ASSERT_EQ(v.feedback.lines.size(), 1u);
  EXPECT_EQ(v.feedback.lines[0].text, " Process interrupted: _NE.TXT");
  EXPECT_EQ(changed_entries(before, test::read_image(v.image)).size(), 1u);  // the run is scrubbed all the same
}

TEST(FatWipe, EntryPlaceOutsideTheFolderWritesNothing) {
  FatTestVolume v("fat16root.img.gz");
  ASSERT_TRUE(v.scan());
  const auto before = test::read_image(v.image);
  struct Place {
    int64_t cluster;
    int32_t offset;
  };
  for (const Place p : {Place{0, 512 * 32}, Place{0, -32}, Place{1, 0}, Place{3, 4096}, Place{99999999, 0}}) {
    FoundFileRecord r = *v.find("_AST.BIN");
    r.entry_cluster = p.cluster;
    r.entry_offset = p.offset;
    v.feedback.lines.clear();
    EXPECT_FALSE(wipe_fat_file(v.session, r)) << p.cluster << " " << p.offset;
    EXPECT_TRUE(v.feedback.logged(" Error: "));
  }
  EXPECT_EQ(test::read_image(v.image), before);
}

// The layout of a FAT image by the published formulas (not the engine's code), enough to
// find the entries of a run and to edit them and the allocation table.
struct ImageGeometry {
  uint64_t bps, spc, reserved, fats, fat_sectors, root_sectors, clusters;
  int bits;

  explicit ImageGeometry(const std::vector<uint8_t>& image) {
    const ByteView b(image.data(), image.size());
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
  uint64_t root_first() const { return (reserved + fats * fat_sectors) * bps; }
  uint64_t cluster_first(uint64_t c) const { return (data_sector() + (c - 2) * spc) * bps; }
  uint32_t next(const std::vector<uint8_t>& image, uint64_t c) const {
    const ByteView t(image.data() + reserved * bps, fat_sectors * bps);
    if (bits == 12) return (c & 1) ? t.u16(c * 3 / 2) >> 4 : t.u16(c * 3 / 2) & 0xFFF;
    if (bits == 16) return t.u16(c * 2);
    return t.u32(c * 4) & 0x0FFFFFFF;
  }
  bool chain_end(uint32_t v) const { return v >= (bits == 12 ? 0xFF8u : bits == 16 ? 0xFFF8u : 0x0FFFFFF8u); }
  // Sets cluster c's entry in every copy of a FAT32 table.
  void set_fat32(std::vector<uint8_t>& image, uint64_t c, uint32_t v) const {
    for (uint64_t k = 0; k < fats; ++k) put_u32(image.data() + (reserved + k * fat_sectors) * bps + c * 4, v);
  }
  // Marks cluster c as the end of a chain in every copy of the table, on any FAT kind.
  void set_chain_end(std::vector<uint8_t>& image, uint64_t c) const {
    if (bits == 32) return set_fat32(image, c, 0x0FFFFFFF);
    for (uint64_t k = 0; k < fats; ++k) {
      uint8_t* t = image.data() + (reserved + k * fat_sectors) * bps;
      if (bits == 16) {
        put_u16(t + c * 2, 0xFFFF);
      } else {
        uint8_t* p = t + c * 3 / 2;
        const uint16_t old = static_cast<uint16_t>(p[0] | p[1] << 8);
        put_u16(p, static_cast<uint16_t>((c & 1) ? (old & 0x000F) | 0xFFF0 : (old & 0xF000) | 0x0FFF));
      }
    }
  }
};

// Image position of the short entry that ends the run starting at r's recorded place,
// following the folder's chain; none when a chain end or the end of the fixed root comes
// first.
std::optional<uint64_t> run_short_entry(const std::vector<uint8_t>& image, const FoundFileRecord& r) {
  const ImageGeometry g(image);
  const bool fixed_root = r.entry_cluster == 0 && g.bits != 32;
  uint64_t cluster = static_cast<uint64_t>(r.entry_cluster);
  uint64_t pos = (fixed_root ? g.root_first() : g.cluster_first(cluster)) + static_cast<uint64_t>(r.entry_offset);
  uint64_t limit = fixed_root ? g.root_first() + g.root_sectors * g.bps : g.cluster_first(cluster) + g.cluster_bytes();
  for (int steps = 0; steps < 64 && pos + 32 <= limit; ++steps) {
    if (image[pos + 11] != 0x0F) return pos;
    pos += 32;
    if (pos + 32 > limit && !fixed_root) {
      const uint32_t next = g.next(image, cluster);
      if (next < 2 || g.chain_end(next)) return std::nullopt;
      cluster = next;
      pos = g.cluster_first(cluster);
      limit = pos + g.cluster_bytes();
    }
  }
  return std::nullopt;
}

// True when the entry at pos names the file of r: its first cluster and size.
bool entry_names_file(const std::vector<uint8_t>& image, uint64_t pos, const FoundFileRecord& r) {
  const ByteView e(image.data() + pos, 32);
  return (uint32_t{e.u16(20)} << 16 | e.u16(26)) == r.start_cluster && int64_t{e.u32(28)} == r.size;
}

// How the volume changes between the scan and the wipe.
enum class Patch {
  kNone,
  kSize,         // the run's short entry gets another size (bytes 28-31)
  kClusterHigh,  // ... another high word of its first cluster (bytes 20-21; FAT32)
  kClusterLow,   // ... another low word of its first cluster (bytes 26-27)
  kChainEnd,     // the folder's chain ends in the cluster where the run starts (FAT32)
  kUnmarked,     // the run's entries lose the deletion mark: the file was written again there
  kFolderInUse,  // the cluster of the run's (deleted) folder is given out again
};

struct StaleCase {
  const char* image;
  const char* name;     // the listed file whose record outlives the change
  const char* copy_to;  // a new file mcopy puts on the volume, or null
  Patch patch;
  bool still_there;     // the recorded place still holds the file: the wipe goes ahead
  const char* why = "the entry no longer holds this file";  // the refusal's reason
};

void PrintTo(const StaleCase& c, std::ostream* os) {
  *os << c.image << " " << c.name << " copy " << (c.copy_to ? c.copy_to : "-") << " patch "
      << static_cast<int>(c.patch);
}

void apply_patch(const std::filesystem::path& path, const FoundFileRecord& r, Patch patch) {
  if (patch == Patch::kNone) return;
  std::vector<uint8_t> image = test::read_image(path);
  const ImageGeometry g(image);
  if (patch == Patch::kChainEnd) {
    g.set_fat32(image, static_cast<uint64_t>(r.entry_cluster), 0x0FFFFFFF);
  } else if (patch == Patch::kFolderInUse) {
    g.set_chain_end(image, static_cast<uint64_t>(r.entry_cluster));
  } else if (patch == Patch::kUnmarked) {
    // A live entry of the same name, cluster and size: every entry of the run gets a live
    // first byte (a long-name entry its ordinal, the short entry a letter).
    // (Runs in one cluster or in the fixed root only.)
    const std::optional<uint64_t> at = run_short_entry(image, r);
    ASSERT_TRUE(at.has_value()) << r.name;
    const bool fixed_root = r.entry_cluster == 0 && g.bits != 32;
    const uint64_t first = (fixed_root ? g.root_first() : g.cluster_first(static_cast<uint64_t>(r.entry_cluster))) +
                           static_cast<uint64_t>(r.entry_offset);
    const uint64_t slots = (*at - first) / 32;
    for (uint64_t i = 0; i < slots; ++i)
      image[first + i * 32] = static_cast<uint8_t>((slots - i) | (i == 0 ? 0x40 : 0));
    image[*at] = 'X';
  } else {
    const std::optional<uint64_t> at = run_short_entry(image, r);
    ASSERT_TRUE(at.has_value()) << r.name;
    uint8_t* e = image.data() + *at;
    if (patch == Patch::kSize) put_u32(e + 28, static_cast<uint32_t>(r.size) + 512);
    if (patch == Patch::kClusterHigh) put_u16(e + 20, 1);
    if (patch == Patch::kClusterLow) put_u16(e + 26, static_cast<uint16_t>(r.start_cluster + 1));
  }
  test::write_file(path, image);
}

// Copies a small new file onto the volume with mtools, as a user would; mtools puts its
// entries into the first free slots of the folder, deleted ones included.
void copy_onto_volume(const FatTestVolume& v, const std::string& dos_path) {
  const std::filesystem::path src = v.dir / "new-file";
  test::write_file(src, {'n', 'e', 'w', '\n'});
  const std::string cmd = "MTOOLS_SKIP_CHECK=1 mcopy -i '" + v.image.string() + "' '" + src.string() + "' '::/" +
                          dos_path + "' 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

class FatWipeStalePlace : public ::testing::TestWithParam<StaleCase> {};

TEST_P(FatWipeStalePlace, WipesOnlyWhereTheFileStillIs) {
  const StaleCase& c = GetParam();
  FatTestVolume v(c.image);
  ASSERT_TRUE(v.scan());
  ASSERT_NE(v.find(c.name), nullptr);
  const FoundFileRecord r = *v.find(c.name);
  if (c.copy_to) copy_onto_volume(v, c.copy_to);
  apply_patch(v.image, r, c.patch);
  if (HasFatalFailure()) return;

  const auto before = test::read_image(v.image);
  // The change did what the case says: the place still holds the file, or it holds a run
  // that ends in another entry (a live one when mtools took the slots) or in none.
  const std::optional<uint64_t> end = run_short_entry(before, r);
  // A file written again in the place, or a folder given out again, leaves the run looking
  // as it did but for the deletion mark or the allocation table.
  const bool looks_the_same = c.patch == Patch::kUnmarked || c.patch == Patch::kFolderInUse;
  ASSERT_EQ(end.has_value() && entry_names_file(before, *end, r), c.still_there || looks_the_same);
  if (c.copy_to && !c.still_there) {
    ASSERT_TRUE(end.has_value());
    EXPECT_NE(before[*end], 0xE5) << "the slot holds the new, live file";
  }

  v.feedback.lines.clear();
  const bool wiped = wipe_fat_file(v.session, r);
  ASSERT_EQ(v.feedback.lines.size(), 1u) << v.feedback.log();
  const auto after = test::read_image(v.image);
  if (!c.still_there) {
    EXPECT_FALSE(wiped);
    EXPECT_EQ(v.feedback.lines[0].text, " Error: " + std::string(c.why) + ": " + c.name);
    EXPECT_TRUE(after == before) << changed_entries(before, after).size() << " entries changed";
    return;
  }
  EXPECT_TRUE(wiped);
  EXPECT_EQ(v.feedback.lines[0].text, " Wiped successfully: " + std::string(c.name));
  const auto changed = changed_entries(before, after);
  ASSERT_FALSE(changed.empty());
  EXPECT_EQ(changed.back(), *end) << "the run ends at the file's short entry";
  for (std::size_t at : changed) expect_scrubbed(before, after, at);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, FatWipeStalePlace,
    ::testing::Values(
        // mtools gives a new long-named file the deleted run's three root slots.
        StaleCase{"fat12.img.gz", "Report 2024.txt", "Brand new file.txt", Patch::kNone, false},
        // ... and in a cluster folder, the two slots before the border and the one after it.
        StaleCase{"fat32.img.gz", "Across clusters name.txt", "WIPE/Brand new long.txt", Patch::kNone, false},
        // A short-named new file takes the run's first slot only.
        StaleCase{"fat32.img.gz", "Across clusters name.txt", "WIPE/NEW.TXT", Patch::kNone, false},
        StaleCase{"fat32.img.gz", "_NE.TXT", nullptr, Patch::kSize, false},
        StaleCase{"fat32.img.gz", "Two entries long name.txt", nullptr, Patch::kClusterHigh, false},
        StaleCase{"fat16root.img.gz", "Across the boundary.txt", nullptr, Patch::kClusterLow, false},
        // The run's short entry lies past the end of the folder's chain.
        StaleCase{"fat32.img.gz", "Across clusters name.txt", nullptr, Patch::kChainEnd, false},
        // A new file elsewhere in the folder (mtools gives it the deleted label's slot 0).
        StaleCase{"fat12.img.gz", "Report 2024.txt", "NEW.TXT", Patch::kNone, true},
        // A file listed because its folder is deleted keeps a live, unmarked entry.
        StaleCase{"fat12.img.gz", "inner.txt", nullptr, Patch::kNone, true},
        // ... unless that folder's cluster was given out again: the entry may be live.
        StaleCase{"fat12.img.gz", "inner.txt", nullptr, Patch::kFolderInUse, false, "the entry holds a live file now"},
        // The file written again in its own place, with its name, first cluster and size: only
        // the deletion mark is gone (the fixed root of FAT12 and FAT16, a FAT32 folder).
        StaleCase{"fat12.img.gz", "Report 2024.txt", nullptr, Patch::kUnmarked, false, "the entry holds a live file now"},
        StaleCase{"fat16root.img.gz", "Across the boundary.txt", nullptr, Patch::kUnmarked, false,
                  "the entry holds a live file now"},
        StaleCase{"fat32.img.gz", "Two entries long name.txt", nullptr, Patch::kUnmarked, false,
                  "the entry holds a live file now"}));

}  // namespace
}  // namespace norvex
