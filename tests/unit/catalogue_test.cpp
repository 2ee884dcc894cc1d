/*
 * Checks the built-in table of file types and extension rows, the look-up from a file name to its
 * type, and the file count kept for each type. A name goes through file_extension first and the
 * result through find_type, which ignores ASCII case, compares five characters and answers 65 when
 * no row fits. The look-up tests lean on rules the first test holds the table to: rows sorted by
 * type, no lower-case letters, and an empty extension in one place at most. The count tests change
 * a fresh catalogue with add_file and remove_file and read it back through file_count and
 * types_with_files.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "types/catalogue.h"

namespace norvex {
namespace {

TEST(CatalogueData, TypesStandAtTheirIdsAndRowsRunThroughThemInOrder) {
  const auto types = catalogue_types();
  for (std::size_t k = 0; k < types.size(); ++k) {
    EXPECT_EQ(types[k].type_id, k);
    EXPECT_FALSE(types[k].type_name.empty()) << k;
  }
  EXPECT_EQ(types[kOtherFilesType].type_name, "Other Files");
  EXPECT_EQ(types[48].type_name, "GZIP compression");
  EXPECT_EQ(types[67].type_name, "Application");

  const auto rows = catalogue_rows();
  std::set<uint16_t> with_rows;
  uint16_t previous = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const ExtensionRow& row = rows[i];
    const std::size_t row_no = i + 1;
    // Equal ids may follow each other, since a type can own several rows, but an id must not drop
    // back to a smaller one.
    EXPECT_GE(row.type_id, previous) << "row " << row_no;
    previous = row.type_id;
    EXPECT_LT(row.type_id, kTypeCount) << "row " << row_no;
    EXPECT_LE(row.extension.size(), 7u) << "row " << row_no;
    if (row.extension.empty()) {
      // row_no counts from 1, so the one place where an empty extension may stand is rows[112].
      EXPECT_EQ(row_no, 113u);
      EXPECT_EQ(row.type_id, kOtherFilesType);
    } else {
      EXPECT_EQ(row.extension[0], '.') << "row " << row_no;
      // The look-up raises the case of its argument, so a row holding a lower-case letter could
      // not be matched.
      for (char c : row.extension) EXPECT_FALSE(c >= 'a' && c <= 'z') << "row " << row_no;
    }
    with_rows.insert(row.type_id);
  }
  EXPECT_EQ(rows.front().extension, ".DWG");
  EXPECT_EQ(rows.back().extension, ".COM");
  // Every type has a row except 0 (all types) and 62, which therefore never hold files.
  for (uint16_t id = 0; id < kTypeCount; ++id) EXPECT_EQ(with_rows.count(id) == 0, id == 0 || id == 62) << id;
}

TEST(FileExtension, TakesFromTheLastDot) {
  const std::pair<const char*, const char*> cases[] = {
      {"report.doc", ".doc"}, {"backup.tar.gz", ".gz"}, {"readme", ""}, {"file.", "."},
      {".profile", ".profile"}, {"", ""},
  };
  for (auto [name, ext] : cases) EXPECT_EQ(file_extension(name), ext) << name;
}

TEST(FindType, MatchesTheFirstRowOnFiveUpperCaseCharacters) {
  TypeCatalogue cat;
  const std::pair<const char*, uint16_t> cases[] = {
      {"report.doc", 30},  {"REPORT.DOC", 30}, {"report.Doc", 30},    // case of a to z ignored
      {"backup.tar.gz", 48},                                           // only the last extension
      {"readme", 65},      {"file.xyz", 65},   {"file.", 65},           // the empty row, no row
      {"page.shtml", 65},  {"page.phtml", 65}, {"page.html", 20},      // six-character rows never match
      {"data.wks", 21},                                                // first of its two rows
      {"photo.jpegx", 9},  {"photo.JPEG", 9},  {"song.mp", 57},        // cut to five characters
      {"x.gzip", 48},      {"x.$$$", 43},      {"x.123", 21},
      {"x.j\xC3\xA9g", 65},                                            // non-ASCII letters stay
      {"a.DWG", 1},        {"a.com", 67},      {"a.psd", 66},
  };
  for (auto [name, type] : cases) EXPECT_EQ(cat.find_type(file_extension(name)), type) << name;
}

// The hashed look-up must agree with walking the rows in order for every row's extension and
// for its upper- and lower-case forms.
TEST(FindType, AgreesWithTheRowWalkForEveryRow) {
  TypeCatalogue cat;
  const auto rows = catalogue_rows();
  // The reference answer: raise a to z by subtracting 32, cut to kExtensionCompareLength, take the
  // first equal row. A row longer than the cut can equal nothing, so .shtml becomes .SHTM and
  // falls through to kOtherFilesType.
  auto walk = [&](std::string ext) -> uint16_t {
    for (char& c : ext) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
    ext = ext.substr(0, kExtensionCompareLength);
    for (const ExtensionRow& row : rows)
      if (row.extension == ext) return row.type_id;
    return kOtherFilesType;
  };
  for (const ExtensionRow& row : rows) {
    std::string lower(row.extension);
    for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    // The row's own type_id would be the wrong expectation here: .WKS has two rows and only the
    // first can win, and six-character rows do not even find themselves.
    EXPECT_EQ(cat.find_type(row.extension), walk(std::string(row.extension))) << row.extension;
    EXPECT_EQ(cat.find_type(lower), walk(lower)) << lower;
  }
}

TEST(TypeCatalogue, LoadingResetsEveryCount) {
  TypeCatalogue cat;
  ASSERT_EQ(cat.types().size(), kTypeCount);
  cat.add_file(30);
  cat.add_file(30);
  cat.add_file(65);
  cat.add_file(500);  // not a type: ignored
  cat.remove_file(65);
  cat.remove_file(65);  // never below zero
  EXPECT_EQ(cat.file_count(30), 2);
  EXPECT_EQ(cat.file_count(65), 0);
  EXPECT_EQ(cat.file_count(500), 0);
  cat.load_catalogue();
  for (const TypeEntry& t : cat.types()) EXPECT_EQ(t.file_count, 0) << t.type_id;
  EXPECT_EQ(cat.find_type(".DOC"), 30);
}

TEST(TypeCatalogue, TypesWithFilesAreListedInCatalogueOrderWithCaptions) {
  TypeCatalogue cat;
  EXPECT_TRUE(cat.types_with_files().empty());
  // The ids go in out of order and 30 goes in twice, so the list must come back as 1, 30, 65, 67
  // with a count of 2 for type 30.
  for (uint16_t id : {67, 30, 65, 30, 1}) cat.add_file(id);
  cat.add_file(48);
  cat.remove_file(48);  // a wipe took its last file: no node
  const auto listed = cat.types_with_files();
  std::vector<std::string> captions;
  for (const TypeEntry& t : listed) captions.push_back(type_caption(t));
  EXPECT_EQ(captions, (std::vector<std::string>{"AutoCAD Drawing (1)", "MS Word Documents (2)", "Other Files (1)",
                                                "Application (1)"}));
}

}  // namespace
}  // namespace norvex
