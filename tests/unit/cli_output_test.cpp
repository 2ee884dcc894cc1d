// The streamed `scan --json` output against the whole document it replaces: byte for byte on
// the scan results of every fixture volume.
#include <gtest/gtest.h>

#ifdef NORVEX_CLI_OUTPUT

#include <sstream>
#include <string>
#include <vector>

#include "output.h"
#include "recovery/date_text.h"
#include "recovery/engines.h"
#include "recovery/recording_feedback.h"
#include "recovery/workflows.h"
#include "support/test_support.h"
#include "volume/volume_table.h"

namespace norvex {
namespace {

using json = nlohmann::ordered_json;

// The whole document built as one JSON value and dumped: what the streamed output must equal
// byte for byte.
json date_json(double days) {
  // 0 stands for "no date" and becomes null, as does a value that date_text cannot express.
  if (days == 0) return nullptr;
  const std::string text = date_text(days, true);
  return text.empty() ? json(nullptr) : json(text);
}

json file_json(const FoundFileRecord& r, int32_t index, const cli::TypeName& type_name) {
  UiText english;
  // ordered_json keeps keys in the order they are added, so the order of this list is part of the
  // expected bytes. A key moved here without the same move in the streamed writer fails every
  // comparison that has a file.
  return json{{"index", index},
              {"drive_letter", std::string(1, r.drive_letter)},
              {"fs_name", r.fs_name},
              {"name", r.name},
              {"path", r.path},
              {"size", r.size},
              {"quality", r.quality},
              {"status", cli::status_text(english, r.quality)},
              {"type", type_name(r.type_id)},
              {"created", date_json(r.created)},
              {"modified", date_json(r.modified)},
              {"record_no", r.record_no},
              {"start_cluster", r.start_cluster},
              {"folder_id", r.folder_id},
              {"entry_cluster", r.entry_cluster},
              {"entry_offset", r.entry_offset}};
}

std::string whole(const ScanResults& results, const std::vector<int32_t>& rows, const std::vector<bool>& scanned,
                  const cli::SourceName& source, const cli::TypeName& type_name) {
  json drives = json::array();
  for (std::size_t i = 0; i < results.drives.size(); ++i) {
    const DriveInfo& d = results.drives[i];
    // scanned may be shorter than the list of drives; a drive beyond its end counts as not
    // scanned.
    drives.push_back(cli::drive_json(d, source(d.letter), i < scanned.size() && scanned[i]));
  }
  json files = json::array();
  // p is both the place in results.found and the index written out. For rows 1 and 3 the two files
  // carry index 1 and 3, not 0 and 1.
  for (int32_t p : rows) files.push_back(file_json(results.found[static_cast<std::size_t>(p)], p, type_name));
  return cli::dump_json(json{{"drives", std::move(drives)}, {"files", std::move(files)}});
}

std::string streamed(const ScanResults& results, const std::vector<int32_t>& rows, const std::vector<bool>& scanned,
                     const cli::SourceName& source, const cli::TypeName& type) {
  std::ostringstream out;
  cli::write_scan_json(out, results, rows, scanned, source, type);
  return out.str();
}

struct Scanned {
  // Members are destroyed in reverse order, so the folders, declared first, outlast the table
  // built on the image inside them.
  test::TempDir dir, root;
  VolumeTable table{engine_registry()};
  RecordingFeedback feedback;
  UiText ui;
  ScanResults results;
  ListState list;
  ScanRun run;
};

void scan_fixture(Scanned& s, const std::string& fixture, bool deep) {
  const auto img = test::unpack_fixture(fixture, s.dir);
  s.table.build({img.string()}, false, s.root.path());
  get_drives(s.table, s.results);
  // Only drives with a recognised file system are selected. This has to come after get_drives has
  // filled the list and before run_scan uses it.
  for (DriveInfo& d : s.results.drives) d.selected = !d.fs_name.empty();
  Session session{s.results, s.feedback, s.ui, s.table};
  session.deep_scan = deep;
  s.run = run_scan(session, s.list);
}

TEST(ScanJsonStream, SameBytesAsTheWholeDocument) {
  const std::vector<std::string> fixtures = {"fat12.img.gz",          "fat16.img.gz",           "fat16root.img.gz",
                                             "fat32.img.gz",          "fat-lost.img.gz",        "hostile-names-fat.img.gz",
                                             "hostile-names-ntfs.img.gz", "ntfs-basic.img.gz",  "ntfs-bigcluster.img.gz",
                                             "ntfs-smallcluster.img.gz",  "partitioned-gpt.img.gz", "partitioned-mbr.img.gz",
                                             "demo/demo-disk.img.gz"};
  for (const bool deep : {false, true}) {
    for (const std::string& f : fixtures) {
      SCOPED_TRACE(f + (deep ? " (deep)" : ""));
      if (!test::have_fixture(f)) continue;
      Scanned s;
      scan_fixture(s, f, deep);
      // With no files found, both sides would agree on an empty array and the test would prove
      // little.
      ASSERT_GT(s.results.found.found_count(), 0);
      const cli::SourceName source = [](char l) { return std::string("image ") + l; };
      // Ids divisible by 3 get a name with quotes, so type 48 needs escapes while type 20 gives
      // plain text.
      const cli::TypeName type = [](uint16_t id) { return id % 3 == 0 ? std::string("Type \"") + std::to_string(id) + "\"" : std::string("Text"); };
      std::vector<int32_t> all, some;
      for (int32_t i = 0; i < s.results.found.found_count(); ++i) {
        all.push_back(i);
        // Taking the odd positions makes a file's index differ from its place in the output, which
        // the full list cannot show. With a single file found, this list is empty and tests an
        // empty files array.
        if (i % 2 == 1) some.push_back(i);
      }
      for (const auto* rows : {&all, &some}) {
        const std::string want = whole(s.results, *rows, s.run.drive_scanned, source, type);
        EXPECT_EQ(streamed(s.results, *rows, s.run.drive_scanned, source, type), want);
      }
    }
  }
}

TEST(ScanJsonStream, NamesThatNeedEscapesOrAreNotUtf8) {
  ScanResults results;
  DriveInfo d;
  d.letter = 'c';
  d.fs_name = "FAT32";
  results.drives.push_back(d);
  const std::vector<std::string> names = {
      "plain.txt", "quote\"back\\slash", "tab\tnew\nline\x01\x1f\x7f", "caf\xC3\xA9", "bad \xC3 byte", "\xFF\xFE",
      "over\xC0\xAFlong", "surrogate \xED\xA0\x80", "four \xF0\x9F\x98\x80", "cut \xF0\x9F\x98", "", "beyond \xF4\x90\x80\x80"};
  for (const std::string& n : names) {
    // found_count already includes the record just added, so the formulas below start from 1.
    FoundFileRecord& r = results.add_found();
    r.name = n;
    r.path = "C:\\" + n + "\\";
    // The first record gets 37 - 120 = -83 and the sixth 102. From the seventh on the value no
    // longer fits, and the cast wraps 139 to -117, so both signs occur.
    r.quality = static_cast<int8_t>(results.found.found_count() * 37 - 120);
    // The LL suffix keeps the product in 64 bits. The third record's size is 3000000016, already
    // beyond a signed 32-bit number.
    r.size = -5 + results.found.found_count() * 1000000007LL;
    // Odd records get a date and even ones 0, so text and null alternate in the same field.
    r.created = results.found.found_count() % 2 ? 44087.5 : 0;
    r.modified = 1e300;  // no date text: null
    r.entry_cluster = -1;
    // The ends of the signed and unsigned 32-bit ranges would show a field printed with the wrong
    // sign or width.
    r.entry_offset = INT32_MIN;
    r.record_no = UINT32_MAX;
  }
  std::vector<int32_t> rows;
  for (int32_t i = 0; i < results.found.found_count(); ++i) rows.push_back(i);
  // The drive's source holds an invalid byte too, so the drives part meets the same problem as the
  // names.
  const cli::SourceName source = [](char) { return std::string("src \xFF"); };
  const cli::TypeName type = [](uint16_t) { return std::string("t\"y"); };
  const std::vector<bool> scanned = {true};
  // The expected text is not spelled out: the test fixes only that both ways of writing treat
  // escapes and invalid bytes alike.
  EXPECT_EQ(streamed(results, rows, scanned, source, type),
            whole(results, rows, scanned, source, type));
}

}  // namespace
}  // namespace norvex

#endif
