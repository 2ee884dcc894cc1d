// The exFAT engine on a volume made with mkfs.exfat and changed through the exFAT FUSE
// driver (tests/fixtures/builders/exfat.sh): what the scan lists, byte-exact recovery,
// rating, the volume's sizes and the wipe.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "exfat/exfat_entries.h"
#include "exfat_test_volume.h"
#include "fat_test_volume.h"

namespace norvex {
namespace {

using test::ExfatTestVolume;
using test::fat_pattern;

const std::string kLong = [] {
  std::string s;
  while (s.size() < 251) s += "Long name ";
  return s.substr(0, 251) + ".txt";
}();

struct Listed {
  std::string name;
  std::string path;
  int64_t size;
  uint32_t seed;  // content seed; 0 when the content was overwritten
  int quality = 100;
};

const std::vector<Listed>& listed_files() {
  static const std::vector<Listed> files = {
      {"contig.bin", "C:\\", 10000, 2},
      // Its chain was cleared on deletion: the rating counts the unbroken free run from the
      // first cluster, which a live file's cluster breaks after one.
      {"frag.bin", "C:\\", 12000, 7, 33},
      {"Отчёт за год.txt", "C:\\", 900, 8},
      {"日本語のファイル.txt", "C:\\", 900, 9},
      {kLong, "C:\\", 3000, 10},
      {"old notes.txt", "C:\\Docs\\Old\\", 2000, 11},
      {"in folder.txt", "C:\\Deleted Folder\\", 1200, 12},
      {"deeper.txt", "C:\\Deleted Folder\\Sub\\", 300, 13},
      {"over.bin", "C:\\Over\\", 8192, 0, 0},
      {"Across clusters name.txt", "C:\\Wipe\\", 2000, 15},
      {"one.txt", "C:\\Wipe\\", 2000, 16},
      // Deleted with no cluster at all: listed, and restored as an empty file.
      {"empty.txt", "C:\\", 0, 1},
  };
  return files;
}

TEST(ExfatScan, ListsEveryDeletedFileWithItsFolder) {
  ExfatTestVolume v("exfat.img.gz");
  ASSERT_EQ(v.results.drive().fs_name, "exFAT");
  ASSERT_TRUE(v.scan()) << v.feedback.log();
  std::set<std::string> names;
  for (const FoundFileRecord& r : v.results.found.entries()) names.insert(r.name);
  EXPECT_EQ(names.size(), listed_files().size()) << v.feedback.log();
  for (const Listed& f : listed_files()) {
    const FoundFileRecord* r = v.find(f.name);
    ASSERT_NE(r, nullptr) << f.name;
    EXPECT_EQ(r->path, f.path) << f.name;
    EXPECT_EQ(r->size, f.size) << f.name;
    EXPECT_EQ(r->fs_name, "exFAT");
    EXPECT_EQ(r->drive_letter, 'c');
    // Modification times were set to 2020-09-13 12:26:40 UTC through the mount (the
    // driver stamped the empty file's itself when it deleted it).
    if (f.size > 0)
      EXPECT_NEAR(r->modified, 44087.0 + (12 * 3600 + 26 * 60 + 40) / 86400.0, 1e-6) << f.name;
    EXPECT_GT(r->created, 40000.0) << f.name;
    EXPECT_EQ(r->quality, f.quality) << f.name;
  }
  // Live files (empty ones included) and folders are not listed.
  for (const char* name : {"keep.txt", "W01.TXT", "taker.bin", "Deleted Folder", "Sub"})
    EXPECT_EQ(v.find(name), nullptr) << name;
  // The folders on the found files' paths, the deleted ones marked.
  int deleted_folders = 0;
  for (const FolderRecord& f : v.results.drive().folders) {
    EXPECT_EQ(f.fs_name, "exFAT");
    deleted_folders += f.deleted;
    if (f.name == "Deleted Folder" || f.name == "Sub") {
      EXPECT_TRUE(f.deleted) << f.name;
    }
  }
  EXPECT_EQ(deleted_folders, 2);
  EXPECT_EQ(v.feedback.file_counter, "Files: " + std::to_string(listed_files().size()));
  EXPECT_EQ(v.feedback.progress_positions.back(), 100);
}

TEST(ExfatStats, SizesComeFromTheHeapAndTheBitmap) {
  // exfat_volumes.txt: the mounted volume's cluster size, blocks and free clusters.
  std::ifstream in(test::fixture_path("exfat_volumes.txt"));
  std::string name;
  uint64_t cluster = 0, blocks = 0, free = 0;
  ASSERT_TRUE(in >> name >> cluster >> blocks >> free);
  ExfatTestVolume v("exfat.img.gz");
  const DriveInfo& d = v.results.drive();
  EXPECT_EQ(d.cluster_size, static_cast<int32_t>(cluster));
  EXPECT_EQ(d.free_bytes, static_cast<int64_t>(free * cluster));
  EXPECT_EQ(d.total_bytes, static_cast<int64_t>(blocks * cluster));
}

class ExfatRecoverExact : public ::testing::TestWithParam<Listed> {};

TEST_P(ExfatRecoverExact, RestoresTheWrittenBytes) {
  const Listed& f = GetParam();
  ExfatTestVolume v("exfat.img.gz");
  ASSERT_TRUE(v.scan());
  const FoundFileRecord* r = v.find(f.name);
  ASSERT_NE(r, nullptr);
  const auto before = test::read_image(v.image);
  const auto target = v.dir / "out.bin";
  v.feedback.undelete_total = r->size;
  v.feedback.undelete_done = 0;
  v.feedback.lines.clear();
  ASSERT_TRUE(recover_exfat_file(v.session, *r, target.string())) << v.feedback.log();
  EXPECT_EQ(test::read_file(target), fat_pattern(static_cast<std::size_t>(f.size), f.seed));
  EXPECT_EQ(v.feedback.undelete_done, r->size);
  ASSERT_EQ(v.feedback.lines.size(), 1u) << v.feedback.log();
  EXPECT_EQ(v.feedback.lines[0].text, " Undeleted successfully: " + target.string());
  EXPECT_EQ(test::read_image(v.image), before);  // the source is only read
}

std::vector<Listed> intact_files() {
  std::vector<Listed> out;
  for (const Listed& f : listed_files())
    if (f.seed != 0) out.push_back(f);
  return out;
}

INSTANTIATE_TEST_SUITE_P(Files, ExfatRecoverExact, ::testing::ValuesIn(intact_files()));

TEST(ExfatRecover, ReusedClustersGiveTheirPresentContent) {
  ExfatTestVolume v("exfat.img.gz");
  ASSERT_TRUE(v.scan());
  const FoundFileRecord* r = v.find("over.bin");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->quality, 0);
  const auto target = v.dir / "over.bin";
  ASSERT_TRUE(recover_exfat_file(v.session, *r, target.string()));
  EXPECT_EQ(test::read_file(target), fat_pattern(8192, 17));  // taker.bin took its clusters
}

TEST(ExfatRecover, StopKeepsThePartialFile) {
  ExfatTestVolume v("exfat.img.gz");
  ASSERT_TRUE(v.scan());
  const FoundFileRecord* r = v.find("frag.bin");
  ASSERT_NE(r, nullptr);
  const auto target = v.dir / "part.bin";
  v.feedback.stop_after_pumps = 2;
  v.feedback.pumps = 0;
  ASSERT_TRUE(recover_exfat_file(v.session, *r, target.string()));
  const auto got = test::read_file(target);
  EXPECT_LT(got.size(), 12000u);
  EXPECT_TRUE(v.feedback.logged(" Process interrupted: " + target.string()));
}

TEST(ExfatRecover, MissingDestinationFolderIsAnError) {
  ExfatTestVolume v("exfat.img.gz");
  ASSERT_TRUE(v.scan());
  const FoundFileRecord* r = v.find("contig.bin");
  ASSERT_NE(r, nullptr);
  EXPECT_FALSE(recover_exfat_file(v.session, *r, (v.dir / "no such folder" / "x").string()));
  EXPECT_TRUE(v.feedback.logged(" Error: "));
}

TEST(ExfatWipe, ScrubsTheWholeSetAndNothingElse) {
  // Name, and entries in its set: File, Stream Extension and one File Name entry per 15
  // characters.
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {"Across clusters name.txt", 4}, {"contig.bin", 3}, {"in folder.txt", 3}, {kLong, 19}};
  for (const auto& [name, entries] : cases) {
    ExfatTestVolume v("exfat.img.gz");
    ASSERT_TRUE(v.scan());
    const FoundFileRecord* found = v.find(name);
    ASSERT_NE(found, nullptr) << name;
    const FoundFileRecord r = *found;
    const auto before = test::read_image(v.image);
    v.feedback.lines.clear();
    ASSERT_TRUE(wipe_exfat_file(v.session, r)) << v.feedback.log();
    EXPECT_EQ(v.feedback.lines.back().text, std::string(" Wiped successfully: ") + name);
    const auto after = test::read_image(v.image);
    // Every changed byte lies in the set's entries: 32-byte slots of folder clusters.
    std::set<uint64_t> slots;
    for (std::size_t i = 0; i < before.size(); ++i)
      if (before[i] != after[i]) slots.insert(i / 32);
    EXPECT_EQ(slots.size(), entries) << name;
    ASSERT_TRUE(v.scan());
    EXPECT_EQ(v.find(name), nullptr) << name;
    EXPECT_EQ(v.results.found.found_count(), static_cast<int32_t>(listed_files().size()) - 1) << name;
    // A second wipe of the same record finds no set of that file and writes nothing.
    EXPECT_FALSE(wipe_exfat_file(v.session, r));
    EXPECT_EQ(test::read_image(v.image), after);
  }
}

// Paths are whole however deep; one too long for the record is cut at the root side, where
// the cut shows, never at its end.
TEST(ExfatScan, DeepAndLongPathsKeepTheirInnermostFolders) {
  ExfatTestVolume v("exfat-deep.img.gz");
  ASSERT_TRUE(v.scan()) << v.feedback.log();
  const FoundFileRecord* deep = v.find("deep.txt");
  ASSERT_NE(deep, nullptr);
  std::string want = "C:\\";
  for (int i = 1; i <= 25; ++i) want += (i < 10 ? "L0" : "L") + std::to_string(i) + "\\";
  EXPECT_EQ(deep->path, want);
  EXPECT_EQ(deep->size, 100);
  const FoundFileRecord* lng = v.find("long.txt");
  ASSERT_NE(lng, nullptr);
  EXPECT_LE(lng->path.size(), 255u);
  EXPECT_EQ(lng->path.rfind("C:\\\u2026\\", 0), 0u) << lng->path;
  EXPECT_TRUE(lng->path.ends_with("\\" + std::string(40, 'h') + "\\")) << lng->path;
}

}  // namespace
}  // namespace norvex
