// The content search through norvex-cli on real images: a quick-formatted card (built by
// tests/fixtures/builders/carve_card.sh) gives its old files back byte-exact, by content,
// whether its file system is recognised or its boot sector is gone; zeros and noise give
// nothing; a carved file cannot be wiped; the source is never written.
#if defined(NORVEX_CLI_PATH) && defined(NORVEX_CLI_OUTPUT)
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace norvex {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// What one run of the program gave back. The status stays -1 when the shell could not be started
// or the program did not exit by itself, for instance when a signal ended it, so a crash can never
// pass for an expected exit code.
struct Output {
  int status = -1;
  std::string out;
};

// The shell expands nothing between single quotes, so only the quote itself needs care: it closes
// the string, adds an escaped quote and reopens it. For example, it's becomes 'it'\''s'.
std::string quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs the program through the shell and waits for it to end. Standard error is dropped, so the
// captured text holds standard output alone and can go straight to the JSON parser.
Output cli(const std::vector<std::string>& args) {
  std::string cmd = quoted(NORVEX_CLI_PATH);
  for (const auto& a : args) cmd += " " + quoted(a);
  cmd += " 2>/dev/null";
  Output o;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return o;
  char buf[65536];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) o.out.append(buf, n);
  // pclose returns a wait status, not the exit code, and WEXITSTATUS is only meaningful once
  // WIFEXITED holds.
  const int st = pclose(p);
  o.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return o;
}

// sha256sum prints 64 hex digits before the file name, and only those are read. If it prints
// nothing, the result is an empty string.
std::string sha256_of(const fs::path& file) {
  FILE* p = popen(("sha256sum " + quoted(file.string())).c_str(), "r");
  if (!p) return {};
  char buf[65] = {};
  const std::size_t n = fread(buf, 1, 64, p);
  pclose(p);
  return std::string(buf, n);
}

// sha256 -> name of every file the card's builder put there before the format.
std::map<std::string, std::string> expected_files() {
  // Keyed by hash, so two entries with the same content would count once. The size is read only to
  // step over it, and a name must hold no spaces, since fields are split at whitespace.
  std::map<std::string, std::string> m;
  std::ifstream in(test::fixture_path("carve-card.expect"));
  std::string hash, size, name;
  while (in >> hash >> size >> name) m[hash] = name;
  return m;
}

// Collects hashes without names or folders, so a restored file counts wherever it lands and
// whatever it is called. The directory is tested first because iterating over a missing one
// throws.
std::set<std::string> restored_hashes(const fs::path& dir) {
  std::set<std::string> s;
  if (!fs::exists(dir)) return s;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) s.insert(sha256_of(e.path()));
  return s;
}

// GoogleTest builds a new fixture object for each test, so each has its own directory and may
// alter its unpacked image without touching another's.
class CarveCli : public ::testing::Test {
 protected:
  test::TempDir tmp;
};

TEST_F(CarveCli, QuickFormattedCardGivesItsFilesBackByContent) {
  const fs::path img = test::unpack_fixture("carve-card.img.gz", tmp);
  const std::string before = sha256_of(img);
  // Without the search the formatted card lists nothing.
  const Output plain = cli({"scan", "--json", img.string()});
  // Checked before parsing, because json::parse throws on empty or broken text.
  ASSERT_EQ(plain.status, 0);
  EXPECT_EQ(json::parse(plain.out)["files"].size(), 0u);

  const Output scan = cli({"scan", "--carve", "--json", img.string()});
  ASSERT_EQ(scan.status, 0) << scan.out;
  const json doc = json::parse(scan.out);
  const auto expected = expected_files();
  ASSERT_EQ(expected.size(), 10u);
  int whole = 0;
  for (const json& f : doc["files"]) {
    EXPECT_TRUE(f.value("found_by_content", false)) << f.dump();
    // rfind with position 0 can only match at the start, which makes this a prefix test.
    EXPECT_EQ(f["path"].get<std::string>().rfind("C:\\$Carved files\\", 0), 0u) << f.dump();
    whole += f["quality"] == 100;
  }
  // A lower bound, since the search may list more than the builder's files. The hashes of the
  // restored files settle below that each of the ten is there.
  EXPECT_GE(whole, 10) << doc.dump(1);
  // The photo's EXIF date names it and dates it.
  bool exif_named = false;
  for (const json& f : doc["files"]) {
    if (f["name"].get<std::string>().rfind("2023-08-01 17-45-00 NX-500", 0) == 0) {
      exif_named = true;
      EXPECT_EQ(f["modified"].get<std::string>().substr(0, 10).size(), 10u);
    }
  }
  EXPECT_TRUE(exif_named) << doc.dump(1);
  // In the list, a file whose bytes name no date shows none (not day 0's 1899-12-30); the
  // photo shows its EXIF date.
  const Output table = cli({"scan", "--carve", img.string()});
  ASSERT_EQ(table.status, 0);
  EXPECT_EQ(table.out.find("1899-12-30"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("2023-08-01 17:45"), std::string::npos) << table.out;

  const fs::path out = tmp / "out";
  const Output undelete = cli({"undelete", "--carve", "--to", out.string(), img.string()});
  ASSERT_EQ(undelete.status, 0) << undelete.out;
  const auto got = restored_hashes(out);
  for (const auto& [hash, name] : expected) EXPECT_TRUE(got.count(hash)) << name << " not restored byte-exact";
  EXPECT_EQ(sha256_of(img), before) << "the source changed";
}

TEST_F(CarveCli, TheReportGivesEachFileFoundByContentItsPlace) {
  const fs::path img = test::unpack_fixture("carve-card.img.gz", tmp);
  const fs::path xml = tmp / "card.xml";
  const Output scan = cli({"scan", "--carve", "--json", "--dfxml", xml.string(), img.string()});
  ASSERT_EQ(scan.status, 0) << scan.out;
  const json doc = json::parse(scan.out);
  std::ifstream in(xml);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // An empty list would let the loop below pass without checking anything.
  ASSERT_FALSE(doc["files"].empty());
  for (const json& f : doc["files"]) {
    // One run from where the file was found, as long as the file.
    const std::string run = "file_offset='0' fs_offset='" + std::to_string(f["content_offset"].get<uint64_t>()) +
                            "' img_offset='" + std::to_string(f["content_offset"].get<uint64_t>()) + "' len='" +
                            std::to_string(f["size"].get<uint64_t>()) + "'";
    EXPECT_NE(text.find(run), std::string::npos) << f.dump() << "\n" << text.substr(0, 2000);
  }
}

TEST_F(CarveCli, ASourceWithoutBootSectorIsSearchedWhole) {
  const fs::path img = test::unpack_fixture("carve-card.img.gz", tmp);
  {
    // Opening for both reading and writing keeps the rest of the image; out alone would cut it to
    // nothing first. The block closes the stream, so the zeros are on file before the image is
    // hashed.
    std::fstream f(img, std::ios::in | std::ios::out | std::ios::binary);
    const std::vector<char> zeros(512, 0);
    f.write(zeros.data(), zeros.size());
  }
  const std::string before = sha256_of(img);
  const Output plain = cli({"scan", "--json", img.string()});
  // Looked up as plain text, so the check works even if this scan printed no JSON.
  EXPECT_EQ(plain.out.find("found_by_content"), std::string::npos);
  const fs::path out = tmp / "raw";
  const Output undelete = cli({"undelete", "--carve", "--to", out.string(), img.string()});
  ASSERT_EQ(undelete.status, 0) << undelete.out;
  const auto got = restored_hashes(out);
  for (const auto& [hash, name] : expected_files()) EXPECT_TRUE(got.count(hash)) << name;
  EXPECT_EQ(sha256_of(img), before);
}

TEST_F(CarveCli, ZerosAndNoiseGiveNothing) {
  for (int kind = 0; kind < 2; ++kind) {
    const fs::path img = tmp / (kind == 0 ? "zeros.img" : "noise.img");
    std::vector<uint8_t> bytes(4 << 20, 0);
    // A fixed seed gives the same noise on each run, so a failure can be repeated.
    uint32_t seed = 12345;
    if (kind == 1) {
      for (auto& b : bytes) {
        seed = seed * 1664525u + 1013904223u;
        // The top byte is taken because the low bits of such a generator repeat quickly; the
        // lowest one merely alternates.
        b = static_cast<uint8_t>(seed >> 24);
      }
    }
    test::write_file(img, bytes);
    const Output scan = cli({"scan", "--carve", "--json", img.string()});
    ASSERT_EQ(scan.status == 0 || scan.status == 1, true);
    if (scan.status == 0) {
      const json listed = json::parse(scan.out);
      // A chance find in the noise is accepted if it rates 33 or less, the range that the
      // split-card test below expects to read "Bad".
      for (const json& f : listed["files"]) EXPECT_LE(f["quality"].get<int>(), 33) << f.dump();
    }
  }
}

TEST_F(CarveCli, ACarvedFileCannotBeWiped) {
  const fs::path img = test::unpack_fixture("carve-card.img.gz", tmp);
  const std::string before = sha256_of(img);
  const Output wipe = cli({"wipe", "--carve", "--yes", "--index", "1", img.string()});
  EXPECT_NE(wipe.status, 0);
  EXPECT_EQ(sha256_of(img), before);
  // Shows that there were files to wipe, so the refusal above did not come from an empty list, and
  // that they can still be found.
  const Output scan = cli({"scan", "--carve", "--json", img.string()});
  EXPECT_GE(json::parse(scan.out)["files"].size(), 10u);
}

// A card on which files lie in two pieces around other files' clusters (built by
// tests/fixtures/builders/carve_split.sh): a JPEG, a DOCX and an MP4 around other files, a JPEG
// around old bytes with no header, and a JPEG whose second piece was zeroed.
TEST_F(CarveCli, FilesSplitInTwoAreJoinedAndRestoredWhole) {
  const fs::path img = test::unpack_fixture("carve-split.img.gz", tmp);
  std::map<std::string, std::string> whole;  // sha256 -> name
  std::string partial_hash;
  int64_t partial_size = 0;
  {
    std::ifstream in(test::fixture_path("carve-split.expect"));
    std::string line;
    // Read line by line because the layouts differ: a line starting with "partial" goes on with
    // hash and size, any other holds hash, size and name.
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string first, size, name;
      fields >> first;
      if (first == "partial") {
        fields >> partial_hash >> partial_size;
      } else {
        fields >> size >> name;
        whole[first] = name;
      }
    }
  }
  ASSERT_EQ(whole.size(), 8u);
  ASSERT_FALSE(partial_hash.empty());
  // The order matters: the second pass zeroes the boot sector of the same image, and nothing puts
  // it back.
  for (const bool raw : {false, true}) {
    SCOPED_TRACE(raw ? "boot sector zeroed" : "FAT16");
    if (raw) {
      std::fstream f(img, std::ios::in | std::ios::out | std::ios::binary);
      const std::vector<char> zeros(512, 0);
      f.write(zeros.data(), zeros.size());
    }
    // Taken after the zeroing, so each pass compares against the image as it was handed to the
    // program.
    const std::string before = sha256_of(img);
    const fs::path xml = tmp / "split.xml";
    const Output scan = cli({"scan", "--carve", "--json", "--dfxml", xml.string(), img.string()});
    ASSERT_EQ(scan.status, 0) << scan.out;
    const json doc = json::parse(scan.out);
    std::ifstream in(xml);
    const std::string dfxml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    int joined = 0, partial = 0;
    for (const json& f : doc["files"]) {
      if (!f.contains("content_split")) {
        if (f["partial"].get<bool>()) {
          ++partial;
          EXPECT_EQ(f["size"].get<int64_t>(), partial_size) << "a broken file ends where other data starts";
          // Rated by the share of it that decodes whole: never "Good", and its status says so.
          const int quality = f["quality"];
          EXPECT_GE(quality, 1);
          EXPECT_LE(quality, 66);
          EXPECT_EQ(f["status"], quality <= 33 ? "Bad" : "Middle") << f.dump();
        }
        continue;
      }
      ++joined;
      EXPECT_FALSE(f["partial"].get<bool>()) << f.dump();
      // Two runs in the report: the first piece, then the rest from where it resumes.
      const uint64_t offset = f["content_offset"], split = f["content_split"], resume = f["content_resume"];
      const uint64_t size = f["size"];
      // The pieces must have a gap between them. With offset 1000 and split 400 the first piece
      // ends at byte 1399, so a resume of 1400 would mean one unbroken file.
      EXPECT_GT(resume, offset + split);
      const std::string first = "file_offset='0' fs_offset='" + std::to_string(offset) + "' img_offset='" +
                                std::to_string(offset) + "' len='" + std::to_string(split) + "'";
      // The second run starts in the file where the first ended, and the two lengths add up to the
      // size: 10000 bytes split at 4096 give runs of 4096 and 5904.
      const std::string second = "file_offset='" + std::to_string(split) + "' fs_offset='" + std::to_string(resume) +
                                 "' img_offset='" + std::to_string(resume) + "' len='" + std::to_string(size - split) + "'";
      EXPECT_NE(dfxml.find(first), std::string::npos) << f.dump();
      EXPECT_NE(dfxml.find(second), std::string::npos) << f.dump();
    }
    EXPECT_EQ(joined, 4) << doc.dump(1);
    EXPECT_EQ(partial, 1) << doc.dump(1);

    // Each pass restores into its own directory, so files left by the first cannot satisfy the
    // second.
    const fs::path out = tmp / (raw ? "raw" : "fat");
    const Output undelete = cli({"undelete", "--carve", "--to", out.string(), img.string()});
    ASSERT_TRUE(undelete.status == 0 || undelete.status == 3) << undelete.out;
    const auto got = restored_hashes(out);
    for (const auto& [hash, name] : whole) EXPECT_TRUE(got.count(hash)) << name << " not restored byte-exact";
    EXPECT_TRUE(got.count(partial_hash)) << "the broken file's first piece";
    EXPECT_EQ(sha256_of(img), before) << "the source changed";
  }
}

}  // namespace
}  // namespace norvex
#endif
