// Named $DATA streams and attribute lists on a volume made with mkntfs and changed through
// ntfs-3g (tests/fixtures/builders/ntfs-streams.sh): each named stream of a deleted file is a
// row of its own beside the file, rated and restored like a file; data and streams that
// continue in extension records are followed through the attribute list; an extension record
// that went to another file is not taken, and the scan says so.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "ntfs_test_support.h"
#include "carve/file_types.h"
#include "ntfs/streams.h"
#include "recovery/dispatch.h"
#include "recovery/engines.h"

namespace norvex {
namespace {

namespace fs = std::filesystem;
using test::NtfsImage;

struct Row {
  std::string name;
  std::string path;
  std::vector<uint8_t> content;
};

std::vector<Row> expected_rows() {
  std::vector<Row> rows = {
      {"report.doc", "C:\\Docs\\", test::noise(11, 3000)},
      {"report.doc:summary", "C:\\Docs\\", test::text(12, 200)},
      {"report.doc:thumb", "C:\\Docs\\", test::noise(13, 20000)},
      {"two.txt", "C:\\Docs\\", test::text(14, 700)},
      {"two.txt:s1", "C:\\Docs\\", test::noise(15, 5000)},
      // ntfs-3g removed its name when it deleted it: the record is listed by number, its
      // streams spread over the base record and two extension records.
      {"$Record 67", "C:\\", test::noise(16, 6000)},
  };
  for (int k = 0; k < 12; ++k) {
    char name[32];
    std::snprintf(name, sizeof name, "$Record 67:part%02d", k);
    rows.push_back({name, "C:\\", test::text(100 + k, 300)});
  }
  return rows;
}

TEST(NtfsStreams, EachNamedStreamIsARowRestoredBesideItsFile) {
  NtfsImage img("ntfs-streams.img.gz");
  Session s = img.session();
  ASSERT_TRUE(scan_ntfs(s)) << img.feedback.log();
  const fs::path out = img.dir.path() / "out";
  fs::create_directories(out);
  for (const Row& row : expected_rows()) {
    const FoundFileRecord* r = img.found(row.name);
    ASSERT_NE(r, nullptr) << row.name << "\n" << img.feedback.log();
    EXPECT_EQ(r->path, row.path) << row.name;
    EXPECT_EQ(r->size, static_cast<int64_t>(row.content.size())) << row.name;
    EXPECT_EQ(r->quality, 100) << row.name;
    // A file whose bytes do not start like its extension's type is restored whole all the
    // same, under the words for damaged content.
    const std::size_t dot = row.name.rfind('.');
    const std::string ext = dot == std::string::npos ? "" : row.name.substr(dot + 1);
    const carve::FileType* type = carve::type_for_extension(ext);
    const bool looks_right =
        type == nullptr || type->starts(ByteView(row.content.data(), row.content.size()));
    EXPECT_EQ(restore_file(s, *r, out.string(), true), looks_right ? RestoreOutcome::kRestored : RestoreOutcome::kDamaged)
        << row.name << img.feedback.log();
    const fs::path file = out / (row.path == "C:\\" ? "" : "Docs") / row.name;
    EXPECT_EQ(test::read_file(file), row.content) << row.name;
  }
  // A stream's row carries its stream; the file's own row none.
  EXPECT_EQ(img.found("report.doc:thumb")->stream, "thumb");
  EXPECT_EQ(img.found("report.doc")->stream, "");
  EXPECT_EQ(img.found("report.doc:thumb")->record_no, img.found("report.doc")->record_no);
}

TEST(NtfsStreams, AnExtensionRecordOfAnotherFileIsNotTaken) {
  NtfsImage img("ntfs-streams.img.gz");
  // Record 68, the first extension record of record 67, now names another base record.
  auto bytes = img.bytes();
  const ByteView v(bytes.data(), bytes.size());
  const uint64_t mft = v.u64(48) * 4096;
  const uint64_t at = mft + 68 * 1024 + 32;
  ASSERT_EQ(v.u64(at) & 0xFFFFFFFFFFFFull, 67u);
  bytes[at] = 99;
  test::write_file(img.image, bytes);

  Session s = img.session();
  ASSERT_TRUE(scan_ntfs(s)) << img.feedback.log();
  EXPECT_TRUE(img.feedback.logged("extension record 68 belongs to another file now")) << img.feedback.log();
  int streams = 0;
  for (const FoundFileRecord& r : img.results.found.entries())
    if (r.name.rfind("$Record 67:", 0) == 0) ++streams;
  // The streams record 68 held are gone; the others are still there, whole.
  EXPECT_GT(streams, 0);
  EXPECT_LT(streams, 12);
  const FoundFileRecord* first = img.found("$Record 67:part00");
  ASSERT_NE(first, nullptr);
  const fs::path out = img.dir.path() / "out";
  fs::create_directories(out);
  EXPECT_EQ(restore_file(s, *first, out.string(), false), RestoreOutcome::kRestored);
  EXPECT_EQ(test::read_file(out / first->name), test::text(100, 300));
}

// A driver may remove a file's last $FILE_NAME before it frees the record, also where no
// attribute list is involved: the record still holds the data and its streams, listed by number.
TEST(NtfsStreams, ARecordWithoutANameIsListedByNumber) {
  NtfsImage img("ntfs-streams.img.gz");
  uint32_t record = 0;
  {
    Session s = img.session();
    ASSERT_TRUE(scan_ntfs(s)) << img.feedback.log();
    const FoundFileRecord* r = img.found("report.doc");
    ASSERT_NE(r, nullptr);
    record = r->record_no;
  }
  auto bytes = img.bytes();
  const ByteView v(bytes.data(), bytes.size());
  const uint64_t at = v.u64(48) * 4096 + uint64_t{record} * 1024;
  int names = 0;
  for (std::size_t off = v.u16(at + 20); off + 8 < 1024 && v.u32(at + off) != 0xFFFFFFFFu; off += v.u32(at + off + 4)) {
    if (v.u32(at + off + 4) == 0) break;
    if (v.u32(at + off) == 0x30) {
      bytes[at + off] = 0x40;  // no longer a name
      ++names;
    }
  }
  ASSERT_GT(names, 0);
  test::write_file(img.image, bytes);

  img.results.clear_for_scan();
  Session s = img.session();
  ASSERT_TRUE(scan_ntfs(s)) << img.feedback.log();
  EXPECT_EQ(img.found("report.doc"), nullptr);
  const std::string name = "$Record " + std::to_string(record);
  const fs::path out = img.dir.path() / "out";
  fs::create_directories(out);
  for (const auto& [row, content] : {std::pair{name, test::noise(11, 3000)}, std::pair{name + ":summary", test::text(12, 200)},
                                     std::pair{name + ":thumb", test::noise(13, 20000)}}) {
    const FoundFileRecord* r = img.found(row);
    ASSERT_NE(r, nullptr) << row << "\n" << img.feedback.log();
    EXPECT_EQ(r->path, "C:\\") << row;
    EXPECT_EQ(r->quality, 100) << row;
    restore_file(s, *r, out.string(), true);
    EXPECT_EQ(test::read_file(out / row), content) << row;
  }
}

// Attribute list values as the parser meets them: entries of their stated length, an entry
// that runs past the value or claims less than a header ends the list.
TEST(NtfsStreams, AttributeListEntries) {
  std::vector<uint8_t> v(3 * 32, 0);
  auto entry = [&](std::size_t at, uint32_t type, uint16_t len, uint64_t ref) {
    std::memcpy(v.data() + at, &type, 4);
    std::memcpy(v.data() + at + 4, &len, 2);
    std::memcpy(v.data() + at + 16, &ref, 8);
  };
  entry(0, 0x80, 32, (uint64_t{3} << 48) | 68);
  entry(32, 0x30, 32, (uint64_t{1} << 48) | 5);
  entry(64, 0x80, 8, 70);  // shorter than a header: the list ends
  const auto got = parse_attribute_list(ByteView(v.data(), v.size()));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].type, 0x80u);
  EXPECT_EQ(got[0].record, 68);
  EXPECT_EQ(got[0].sequence, 3);
  EXPECT_EQ(got[1].record, 5);
  EXPECT_TRUE(parse_attribute_list(ByteView(v.data(), 20)).empty());
}

}  // namespace
}  // namespace norvex
