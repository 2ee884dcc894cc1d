// What a restore reports and leaves behind: a file that cannot be written whole is a failure
// with its byte count and is removed (kept when asked); no restore replaces a file unless asked;
// the target is created inside the checked folder.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>

#include "ntfs/layout.h"
#include "ntfs/mft.h"
#include "ntfs/ntfs.h"
#include "ntfs_test_support.h"
#include "recovery/dispatch.h"
#include "base/restore_output.h"

namespace norvex {
namespace {

namespace fs = std::filesystem;
using test::noise;
using test::NtfsImage;
using test::text;

// A source that fails every read touching one of its chosen byte ranges.
class FailingSource : public VolumeSource {
 public:
  FailingSource(std::unique_ptr<VolumeSource> inner, std::vector<std::pair<uint64_t, uint64_t>> bad)
      : inner_(std::move(inner)), bad_(std::move(bad)) {}
  uint64_t size() const override { return inner_->size(); }
  int64_t read_at(void* dest, std::size_t n, uint64_t offset) override {
    for (const auto& [from, to] : bad_) {
      if (offset < to && offset + n > from) return -1;
    }
    return inner_->read_at(dest, n, offset);
  }
  int64_t write_at(const void* src, std::size_t n, uint64_t offset) override {
    return inner_->write_at(src, n, offset);
  }

 private:
  std::unique_ptr<VolumeSource> inner_;
  std::vector<std::pair<uint64_t, uint64_t>> bad_;
};

class FailingProvider : public SourceProvider {
 public:
  FailingProvider(SourceProvider& inner, std::vector<std::pair<uint64_t, uint64_t>> bad)
      : inner_(inner), bad_(std::move(bad)) {}
  OpenResult open(char letter, bool write) override {
    OpenResult r = inner_.open(letter, write);
    if (r.source) r.source = std::make_unique<FailingSource>(std::move(r.source), bad_);
    return r;
  }

 private:
  SourceProvider& inner_;
  std::vector<std::pair<uint64_t, uint64_t>> bad_;
};

TEST(NumberedName, InsertsTheNumberBeforeTheExtension) {
  const std::map<std::string, std::string> cases = {
      {"report.doc", "report (2).doc"},
      {"archive.tar.gz", "archive.tar (2).gz"},
      {"README", "README (2)"},
      {".profile", ".profile (2)"},
      {"x.", "x (2)."},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(numbered_name(name, 2), want) << name;
  EXPECT_EQ(numbered_name("a.txt", 13), "a (13).txt");
  // A name at the length limit is cut in its base, on a character boundary.
  const std::string wide = "\xC3\xA9";  // é, two bytes
  std::string base;
  while (base.size() < 251) base += wide;
  const std::string cut = numbered_name(base + ".txt", 2);
  EXPECT_LE(cut.size(), 255u);
  EXPECT_TRUE(cut.ends_with(" (2).txt"));
  const std::string kept = cut.substr(0, cut.size() - 8);
  EXPECT_EQ(kept.size() % 2, 0u) << "an é was split";
}

class RestoreResults : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::have_fixture("ntfs-basic.img.gz")) GTEST_SKIP() << "fixtures missing";
    fs::create_directories(dest);
    Session s = img.session();
    ASSERT_TRUE(scan_ntfs(s)) << img.feedback.log();
  }
  FoundFileRecord file(const std::string& name) {
    const FoundFileRecord* f = img.found(name);
    if (!f) throw std::runtime_error("not found: " + name);
    return *f;
  }
  std::vector<DataRun> runs_of(const std::string& name) {
    NtfsVolume::OpenStatus st;
    auto vol = NtfsVolume::open(img.sources, img.feedback, 'c', st);
    if (!vol || !vol->load_mft()) return {};
    const auto rec = vol->read_record(file(name).record_no);
    if (!rec) return {};
    const auto data = find_attribute(rec->view(), ntfs_layout::kData, 0);
    return data ? decode_runs(*data) : std::vector<DataRun>{};
  }
  int64_t first_lcn(const std::string& name) {
    for (const DataRun& r : runs_of(name))
      if (!r.sparse) return r.lcn;
    return -1;
  }
  RestoreOutcome restore(const FoundFileRecord& r, const RestoreOptions& o = {}, bool keep = false) {
    Session s = img.session();
    return restore_file(s, r, dest.string(), keep, o);
  }
  bool logged_containing(const std::string& part) const {
    for (const auto& l : img.feedback.lines)
      if (l.text.find(part) != std::string::npos) return true;
    return false;
  }

  NtfsImage img{"ntfs-basic.img.gz"};
  test::TempDir out;
  fs::path dest = out.path() / "dest";
};

TEST_F(RestoreResults, TwoFilesOfOneNameBecomeTwoFiles) {
  FoundFileRecord first = file("tenk.bin");
  FoundFileRecord second = file("small.txt");
  second.name = first.name;  // as a document saved, deleted and saved again
  second.path = first.path;
  ASSERT_EQ(restore(first), RestoreOutcome::kRestored) << img.feedback.log();
  ASSERT_EQ(restore(second), RestoreOutcome::kRestored) << img.feedback.log();
  EXPECT_EQ(test::read_file(dest / "tenk.bin"), noise(2, 10000));
  EXPECT_EQ(test::read_file(dest / "tenk (2).bin"), text(53, 5000));
  EXPECT_TRUE(img.feedback.logged(" Undeleted successfully: " + (dest / "tenk (2).bin").string()));
  // The restored file gets the record's time under the name it was written as.
  EXPECT_NE(fs::last_write_time(dest / "tenk (2).bin"), fs::last_write_time(dest / "tenk.bin"));
}

TEST_F(RestoreResults, AnExistingFileIsKeptUnlessOverwriteIsAsked) {
  const std::vector<uint8_t> mine = {'m', 'i', 'n', 'e'};
  test::write_file(dest / "tenk.bin", mine);
  test::write_file(dest / "tenk (2).bin", mine);
  ASSERT_EQ(restore(file("tenk.bin")), RestoreOutcome::kRestored);
  EXPECT_EQ(test::read_file(dest / "tenk.bin"), mine);
  EXPECT_EQ(test::read_file(dest / "tenk (2).bin"), mine);
  EXPECT_EQ(test::read_file(dest / "tenk (3).bin"), noise(2, 10000));
  RestoreOptions o;
  o.overwrite = true;
  ASSERT_EQ(restore(file("tenk.bin"), o), RestoreOutcome::kRestored);
  EXPECT_EQ(test::read_file(dest / "tenk.bin"), noise(2, 10000));
  EXPECT_FALSE(fs::exists(dest / "tenk (4).bin"));
}

// Work files a replacing restore left in a folder.
std::size_t work_files_in(const fs::path& dir) {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind(".norvex-restore-", 0) == 0) ++n;
  return n;
}

TEST_F(RestoreResults, OverwriteReplacesTheNameNeverTheFileBehindIt) {
  // The old file is a hard link of a file outside the destination: that file keeps its bytes.
  const std::vector<uint8_t> mine = {'m', 'i', 'n', 'e'};
  const fs::path outside = out.path() / "outside.bin";
  test::write_file(outside, mine);
  fs::create_hard_link(outside, dest / "tenk.bin");
  RestoreOptions o;
  o.overwrite = true;
  ASSERT_EQ(restore(file("tenk.bin"), o), RestoreOutcome::kRestored) << img.feedback.log();
  EXPECT_EQ(test::read_file(dest / "tenk.bin"), noise(2, 10000));
  EXPECT_EQ(test::read_file(outside), mine);
  EXPECT_EQ(fs::hard_link_count(outside), 1u);
  EXPECT_TRUE(img.feedback.logged(" Undeleted successfully: " + (dest / "tenk.bin").string()));
  EXPECT_EQ(work_files_in(dest), 0u);
  EXPECT_FALSE(fs::exists(dest / "tenk (2).bin"));
}

TEST_F(RestoreResults, ALinkOfTheSameNameIsATakenName) {
  // A link to a file, a dangling link and a link to a folder: each name is taken, none is
  // followed, and the file goes beside it.
  const fs::path victim = out.path() / "victim.bin";
  test::write_file(victim, {7});
  fs::create_directories(out.path() / "folder");
  const std::map<std::string, fs::path> links = {
      {"tenk.bin", victim}, {"small.txt", out.path() / "missing"}, {"big.bin", out.path() / "folder"}};
  for (const auto& [name, to] : links) {
    fs::create_symlink(to, dest / name);
    ASSERT_EQ(restore(file(name)), RestoreOutcome::kRestored) << name << img.feedback.log();
    const fs::path beside = dest / numbered_name(name, 2);
    EXPECT_TRUE(fs::is_symlink(dest / name)) << name;
    EXPECT_EQ(fs::file_size(beside), static_cast<uintmax_t>(file(name).size)) << name;
    EXPECT_TRUE(img.feedback.logged(" Undeleted successfully: " + beside.string())) << name;
  }
  EXPECT_EQ(test::read_file(victim), std::vector<uint8_t>{7});
  EXPECT_FALSE(fs::exists(out.path() / "missing"));
  EXPECT_TRUE(fs::is_empty(out.path() / "folder"));
  // Replacing a link is not replacing a file: refused, and the link stays.
  RestoreOptions o;
  o.overwrite = true;
  EXPECT_NE(restore(file("tenk.bin"), o), RestoreOutcome::kRestored);
  EXPECT_TRUE(fs::is_symlink(dest / "tenk.bin"));
  EXPECT_EQ(test::read_file(victim), std::vector<uint8_t>{7});
}

TEST_F(RestoreResults, ASymlinkedFolderOnThePathIsRefused) {
  const fs::path elsewhere = out.path() / "elsewhere";
  fs::create_directories(elsewhere);
  FoundFileRecord r = file("tenk.bin");
  r.path = "C:\\Docs\\";
  fs::create_directory_symlink(elsewhere, dest / "Docs");
  EXPECT_EQ(restore(r, {}, true), RestoreOutcome::kUnsafeTarget);
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(RestoreResults, ThePlaceholderPathErrorIsAFolderOfThatName) {
  FoundFileRecord r = file("tenk.bin");
  r.path = "Error";
  ASSERT_EQ(restore(r, {}, true), RestoreOutcome::kRestored) << img.feedback.log();
  EXPECT_EQ(test::read_file(dest / "Error" / "tenk.bin"), noise(2, 10000));
  EXPECT_FALSE(fs::exists(dest / "or"));
}

TEST_F(RestoreResults, AnUnreadableClusterFailsTheRestoreAndRemovesTheFile) {
  const int64_t lcn = first_lcn("big.bin");
  ASSERT_GT(lcn, 0);
  // The file's sixth cluster cannot be read.
  const uint64_t bad = static_cast<uint64_t>(lcn + 5) * 4096;
  FailingProvider failing(img.sources, {{bad, bad + 4096}});
  Session s{img.results, img.feedback, img.ui, failing};
  const FoundFileRecord r = file("big.bin");
  EXPECT_EQ(restore_file(s, r, dest.string(), false), RestoreOutcome::kFailed);
  EXPECT_FALSE(fs::exists(dest / "big.bin"));
  EXPECT_TRUE(logged_containing(" Error: cannot read cluster ")) << img.feedback.log();
  EXPECT_TRUE(logged_containing(" of 600000 bytes restored, " + (dest / "big.bin").string() + " (removed)"));
  EXPECT_FALSE(img.feedback.logged(" Undeleted successfully: " + (dest / "big.bin").string()));
  // Kept when asked: what could be read, and nothing that could not.
  RestoreOptions keep;
  keep.keep_partial = true;
  EXPECT_EQ(restore_file(s, r, dest.string(), false, keep), RestoreOutcome::kFailed);
  const auto got = test::read_file(dest / "big.bin");
  EXPECT_LE(got.size(), 5u * 4096);
  const auto want = text(9, 600000);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin()));
  EXPECT_TRUE(logged_containing(std::to_string(got.size()) + " of 600000 bytes restored, " + (dest / "big.bin").string() +
                                " (partial file kept)"));
}

TEST_F(RestoreResults, AUnitThatDoesNotDecompressFailsTheRestore) {
  const int64_t lcn = first_lcn("big.txt");
  ASSERT_GT(lcn, 0);
  // A chunk whose first token refers back before the chunk's start.
  const uint8_t broken[] = {0x02, 0xB0, 0x01, 0x00, 0x00};
  auto bytes = img.bytes();
  std::memcpy(bytes.data() + lcn * 4096, broken, sizeof broken);
  test::write_file(img.image, bytes);
  EXPECT_EQ(restore(file("big.txt")), RestoreOutcome::kFailed);
  EXPECT_FALSE(fs::exists(dest / "big.txt"));
  EXPECT_TRUE(logged_containing(" Error: the compressed unit at cluster 0 of the file does not decompress: 0 of 200000 bytes restored"))
      << img.feedback.log();
}

TEST_F(RestoreResults, ATruncatedImageFailsTheRestoreWithItsByteCount) {
  const int64_t lcn = first_lcn("big.bin");
  ASSERT_GT(lcn, 0);
  // The image ends 20 clusters into the file, as a dd copy of a failing disk may.
  ASSERT_EQ(::truncate(img.image.c_str(), (lcn + 20) * 4096), 0);
  EXPECT_EQ(restore(file("big.bin")), RestoreOutcome::kFailed);
  EXPECT_FALSE(fs::exists(dest / "big.bin"));
  EXPECT_TRUE(logged_containing(": 81920 of 600000 bytes restored, " + (dest / "big.bin").string() + " (removed)"))
      << img.feedback.log();
  EXPECT_FALSE(img.feedback.logged(" Undeleted successfully: " + (dest / "big.bin").string()));
  // Files wholly inside the image still come back.
  EXPECT_EQ(restore(file("tenk.bin")), RestoreOutcome::kRestored) << img.feedback.log();
}

TEST_F(RestoreResults, AFullDestinationFailsTheRestoreAndLeavesNoStub) {
  if (::mount("norvex-test", dest.c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here (" << std::strerror(errno) << "): the full-disk case is not run";
  }
  struct Unmount {
    fs::path p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{dest};
  EXPECT_EQ(restore(file("big.bin")), RestoreOutcome::kFailed);
  EXPECT_TRUE(logged_containing(std::string(" Error: ") + std::strerror(ENOSPC) + ": ")) << img.feedback.log();
  EXPECT_TRUE(logged_containing(" of 600000 bytes restored, " + (dest / "big.bin").string() + " (removed)"));
  EXPECT_FALSE(fs::exists(dest / "big.bin"));
  // A file that fits still comes back whole.
  EXPECT_EQ(restore(file("tenk.bin")), RestoreOutcome::kRestored) << img.feedback.log();
  EXPECT_EQ(test::read_file(dest / "tenk.bin"), noise(2, 10000));
  // Replacing a file with one that does not fit leaves the old file as it was.
  const auto old_bytes = text(3, 20000);
  test::write_file(dest / "big.bin", old_bytes);
  RestoreOptions o;
  o.overwrite = true;
  EXPECT_EQ(restore(file("big.bin"), o), RestoreOutcome::kFailed);
  EXPECT_EQ(test::read_file(dest / "big.bin"), old_bytes);
  EXPECT_EQ(work_files_in(dest), 0u);
  // Kept partial content goes beside it, never over it.
  o.keep_partial = true;
  EXPECT_EQ(restore(file("big.bin"), o), RestoreOutcome::kFailed);
  EXPECT_EQ(test::read_file(dest / "big.bin"), old_bytes);
  EXPECT_TRUE(fs::exists(dest / "big (2).bin"));
  EXPECT_EQ(work_files_in(dest), 0u);
}

}  // namespace
}  // namespace norvex
