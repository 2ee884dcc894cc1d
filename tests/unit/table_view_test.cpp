/*
 * Tests how found files are sorted, typed and narrowed down to the list on show. Small tables are
 * built from short specifications, sorted or counted, and then viewed by folder or by type. The
 * visible list holds positions in the table, not copies of entries, so a sort or a changed filter
 * must be followed by a refresh before the list is read. Type views also need the types to have
 * been counted first. The last test runs the same chain over a real NTFS scan.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "ntfs/ntfs.h"
#include "ntfs_test_support.h"
#include "recovery/table_view.h"

namespace norvex {
namespace {

// The defaults describe an intact file in the root of drive c, so a test names only the fields it
// cares about. Designated initializers must follow the order of the fields here. The text pointers
// are not owned: the strings behind them must live until the table is built.
struct FileSpec {
  const char* name;
  const char* path = "C:\\";
  uint32_t folder_id = kRootFolderId;
  int64_t size = 0;
  int8_t quality = 100;
  double created = 0;
  double modified = 0;
  char letter = 'c';
};

// A table of found files whose record_no is their position at the time they were added, as a
// FAT scan leaves it.
ScanResults results_of(const std::vector<FileSpec>& specs) {
  ScanResults r;
  r.drives.resize(2);
  r.drives[0].letter = 'c';
  r.drives[0].fs_name = "FAT32";
  r.drives[1].letter = 'd';
  r.drives[1].fs_name = "NTFS";
  for (const FileSpec& s : specs) {
    // Must come before add_found, which takes the record's drive letter from the current drive.
    // Any letter other than 'c' lands on the second drive.
    r.current_drive = s.letter == 'c' ? 0 : 1;
    FoundFileRecord& f = r.add_found();
    // The count already includes the new entry, so the first file gets 0. Sorting by kSortNone
    // relies on this number to restore the scan order.
    f.record_no = static_cast<uint32_t>(r.found.found_count() - 1);
    f.set_name(s.name);
    f.set_path(s.path);
    f.folder_id = s.folder_id;
    f.size = s.size;
    f.quality = s.quality;
    f.created = s.created;
    f.modified = s.modified;
  }
  return r;
}

std::vector<std::string> names_in_table(const ScanResults& r) {
  std::vector<std::string> out;
  for (const auto& f : r.found.entries()) out.push_back(f.name);
  return out;
}

std::vector<std::string> visible_names(const ScanResults& r) {
  std::vector<std::string> out;
  // Each visible item is an index into the table as it is ordered now; after a sort the same index
  // can mean another file.
  for (int32_t p : r.visible) out.push_back(r.found[static_cast<std::size_t>(p)].name);
  return out;
}

using Names = std::vector<std::string>;

TEST(CompareSortText, UpperCasesPlainLettersAndComparesByteValues) {
  EXPECT_EQ(compare_sort_text("a.txt", "A.TXT"), 0);
  EXPECT_LT(compare_sort_text("alpha.doc", "Zeta.doc"), 0);
  EXPECT_LT(compare_sort_text("ab", "abc"), 0);  // a prefix comes first
  EXPECT_GT(compare_sort_text("abc", "ab"), 0);
  EXPECT_LT(compare_sort_text("zebra", "_x"), 0);  // 'Z' (0x5A) before '_' (0x5F)
  // Bytes compare as unsigned: 0xC3 is above 'Z' (0x5A). As signed characters it would be negative
  // and come first.
  EXPECT_GT(compare_sort_text("\xC3\xA9t\xC3\xA9", "zzz"), 0);  // a non-ASCII byte after z
  EXPECT_NE(compare_sort_text("\xC3\xA9", "\xC3\x89"), 0);  // é and É differ
  EXPECT_EQ(compare_sort_text("", ""), 0);
}

TEST(SortTable, EachKeyOrdersInItsDirection) {
  const std::vector<FileSpec> specs = {
      {.name = "Zeta.doc", .path = "C:\\B\\", .size = 100, .quality = 0, .created = 45000.5, .modified = 45100},
      {.name = "alpha.doc", .path = "C:\\a\\", .size = 2000000000, .quality = 100, .created = 45200, .modified = 45001},
      {.name = "A.TXT", .path = "C:\\", .size = 5, .quality = 20, .created = 44000, .modified = 45300},
      {.name = "mid.bin", .path = "C:\\A\\B\\", .size = 7000, .quality = -3, .created = 45300.25, .modified = 0},
      {.name = "a.txt", .path = "C:\\c\\", .size = 6, .quality = 70, .created = 0, .modified = 45002},
  };
  // Text keys ascend, while status, size and dates put the highest value first, so a date of 0
  // ends up last. By path, "C:\" leads as a prefix of the others, and "C:\a\" is compared as
  // "C:\A\", which puts it before "C:\A\B\". By name, "A.TXT" and "a.txt" are equal and stay in
  // scan order.
  struct Case {
    int key;
    Names order;
  } cases[] = {
      {kSortFilename, {"A.TXT", "a.txt", "alpha.doc", "mid.bin", "Zeta.doc"}},  // equal names keep their order
      {kSortPath, {"A.TXT", "alpha.doc", "mid.bin", "Zeta.doc", "a.txt"}},
      {kSortStatus, {"alpha.doc", "a.txt", "A.TXT", "Zeta.doc", "mid.bin"}},
      {kSortSize, {"alpha.doc", "mid.bin", "Zeta.doc", "a.txt", "A.TXT"}},
      {kSortCreated, {"mid.bin", "alpha.doc", "Zeta.doc", "A.TXT", "a.txt"}},
      {kSortModified, {"A.TXT", "Zeta.doc", "a.txt", "alpha.doc", "mid.bin"}},
  };
  const Names scan_order = {"Zeta.doc", "alpha.doc", "A.TXT", "mid.bin", "a.txt"};
  for (const Case& c : cases) {
    // Each key starts from a freshly built table, so ties are settled by scan order and not by the
    // previous key's result.
    ScanResults r = results_of(specs);
    r.found[1].ticked = true;  // ticks live in the entries and move with them
    sort_table(r.found, c.key);
    EXPECT_EQ(names_in_table(r), c.order) << "key " << c.key;
    for (const auto& f : r.found.entries()) EXPECT_EQ(f.ticked, f.name == "alpha.doc") << "key " << c.key;
    // "None" gives back the order of the scan.
    sort_table(r.found, kSortNone);
    EXPECT_EQ(names_in_table(r), scan_order) << "key " << c.key;
  }
}

TEST(SortTable, KeysOutsideTheBoxDoNothing) {
  // Sorting by name or by size would put "a" first, so an unknown key that fell through to either
  // would show.
  ScanResults r = results_of({{.name = "b", .size = 1}, {.name = "a", .size = 2}});
  for (int key : {-1, 7, 100}) {
    sort_table(r.found, key);
    EXPECT_EQ(names_in_table(r), (Names{"b", "a"})) << key;
  }
  FoundFileTable empty;
  sort_table(empty, kSortSize);
  EXPECT_EQ(empty.found_count(), 0);
}

// Every ordered comparison with a NaN is false, which would break the consistent ordering a sort
// needs. The NaN therefore needs a fixed place, which is after even the date 0.
TEST(SortTable, ADateThatIsNotANumberSortsLast) {
  ScanResults r = results_of({{.name = "nan", .created = std::nan("")}, {.name = "old", .created = 100},
                              {.name = "new", .created = 200}, {.name = "none", .created = 0}});
  sort_table(r.found, kSortCreated);
  EXPECT_EQ(names_in_table(r), (Names{"new", "old", "none", "nan"}));
}

TEST(SortTable, NoneComparesRecordNumbersAsSigned) {
  ScanResults r = results_of({{.name = "low"}, {.name = "high"}, {.name = "mid"}});
  r.found[0].record_no = 16;
  // Read as signed this is -2147483648, so "high" comes before 16 and 40; an unsigned comparison
  // would put it last.
  r.found[1].record_no = 0x80000000u;  // negative as a signed 32-bit value
  r.found[2].record_no = 40;
  sort_table(r.found, kSortNone);
  EXPECT_EQ(names_in_table(r), (Names{"high", "low", "mid"}));
}

TEST(SortTable, LargeTableIsOrderedAndKeepsEveryEntry) {
  std::vector<FileSpec> specs;
  std::vector<std::string> names;
  // 7919 shares no factor with 20000, so the products modulo 20000 give each number once, in
  // scrambled order. All names are stored before the next loop takes pointers to them, because a
  // growing vector could move the strings and leave the pointers dangling.
  for (int i = 0; i < 20000; ++i) names.push_back("f" + std::to_string((i * 7919) % 20000));
  // Only 313 different sizes occur among 20000 files, so the sort has to cope with long runs of
  // equal keys.
  for (int i = 0; i < 20000; ++i) specs.push_back({.name = names[i].c_str(), .size = (i * 7919) % 313});
  ScanResults r = results_of(specs);
  sort_table(r.found, kSortSize);
  const auto& e = r.found.entries();
  for (std::size_t i = 1; i < e.size(); ++i) ASSERT_GE(e[i - 1].size, e[i].size) << i;
  sort_table(r.found, kSortNone);
  // Record numbers running exactly from 0 to 19999 prove that no entry was lost or duplicated by
  // the two sorts.
  for (std::size_t i = 0; i < e.size(); ++i) ASSERT_EQ(e[i].record_no, i);
}

class VisibleList : public ::testing::Test {
 protected:
  // Drive c: root (5) with two files, folder 40 with two, its subfolder 41 with one, one wiped
  // entry in folder 40; drive d: root with one file, and a folder with id 40 as well.
  ScanResults r = results_of({
      {.name = "root1.doc", .folder_id = 5, .quality = 0},
      {.name = "a.txt", .path = "C:\\Docs\\", .folder_id = 40},
      {.name = "readme", .path = "C:\\Docs\\Old\\", .folder_id = 41},
      {.name = "b.doc", .path = "C:\\Docs\\", .folder_id = 40, .quality = 0},
      {.name = "d-root.txt", .path = "D:\\", .folder_id = 5, .letter = 'd'},
      {.name = "root2.xyz", .folder_id = 5},
      {.name = "gone.doc", .path = "C:\\Docs\\", .folder_id = 40},
      {.name = "d40.doc", .path = "D:\\X\\", .folder_id = 40, .letter = 'd'},
  });
  TCustomFilter filter;
  TableView view;
  TypeCatalogue catalogue;

  void SetUp() override {
    // Types are counted while "gone.doc" still has its name, so it gets a type like the other .doc
    // files. The views must then leave it out because its name is empty, not because it lacks a
    // type.
    count_types(r, catalogue);
    r.found[6].name.clear();  // emptied by a wipe
    // Kept in step with the emptied name by hand: 8 entries less 1 wiped gives the 7 files found
    // that the tests expect.
    r.found.wiped_count = 1;
  }
};

TEST_F(VisibleList, FolderSelectionShowsOnlyThatFolderOfThatDrive) {
  struct Case {
    uint32_t folder;
    char letter;
    Names shown;
  } cases[] = {
      {5, 'c', {"root1.doc", "root2.xyz"}},  // a drive's root: not the files of its folders
      {5, 'd', {"d-root.txt"}},
      {40, 'c', {"a.txt", "b.doc"}},         // not the subfolder's file, not the wiped entry
      {41, 'c', {"readme"}},
      {40, 'd', {"d40.doc"}},
      {77, 'c', {}},
  };
  for (const Case& c : cases) {
    // Type 30 is passed every time, yet "a.txt" and "readme" still appear: a folder selection
    // takes precedence over the type.
    EXPECT_EQ(set_folder_filter(r, filter, view, c.folder, c.letter, 30), c.shown.size());
    EXPECT_EQ(visible_names(r), c.shown) << c.folder << c.letter;
    EXPECT_EQ(view.view_folder, c.folder);
    EXPECT_EQ(view.view_letter, c.letter);
    EXPECT_EQ(view.view_type, 30);  // remembered, though unused with a folder
  }
}

TEST_F(VisibleList, TypeSelectionSpansDrivesAndFolders) {
  struct Case {
    uint16_t type;
    Names shown;
  } cases[] = {
      {0, {"root1.doc", "a.txt", "readme", "b.doc", "d-root.txt", "root2.xyz", "d40.doc"}},
      {30, {"root1.doc", "b.doc", "d40.doc"}},
      {kOtherFilesType, {"readme", "root2.xyz"}},
      {42, {"a.txt", "d-root.txt"}},
      {62, {}},
  };
  for (const Case& c : cases) {
    // Folder 0 with kAnyLetter means no folder selection, so the type decides, and type 0 lets
    // every named file through. A name without an extension and one with an unknown extension both
    // fall under kOtherFilesType.
    set_folder_filter(r, filter, view, 0, kAnyLetter, c.type);
    EXPECT_EQ(visible_names(r), c.shown) << c.type;
  }
  // The last case showed nothing, yet the count stays at 7 because it does not depend on the
  // visible list.
  EXPECT_EQ(files_found(r), 7);
}

TEST_F(VisibleList, FilterAndSortApplyToTheCurrentView) {
  set_folder_filter(r, filter, view, 40, 'c', 0);
  // Folder 40 shows "a.txt" and "b.doc"; the latter has quality 0 and counts as overwritten.
  // Setting the flag changes nothing on show until the refresh.
  filter.hide_overwritten = true;
  refresh_visible(r, filter, view);
  EXPECT_EQ(visible_names(r), (Names{"a.txt"}));
  EXPECT_EQ(files_found(r), 7);  // the number found, not the number shown

  filter = TCustomFilter{};
  set_folder_filter(r, filter, view, 0, kAnyLetter, 30);
  // The sort moves entries but leaves the visible positions as they were, so they are stale until
  // the refresh rebuilds them from the remembered view.
  sort_table(r.found, kSortFilename);
  refresh_visible(r, filter, view);
  EXPECT_EQ(visible_names(r), (Names{"b.doc", "d40.doc", "root1.doc"}));
  EXPECT_EQ(view.view_type, 30);

  filter.name_on = true;
  // The match ignores case. "root2.xyz" contains the text too, but the view is still limited to
  // type 30, so only "root1.doc" remains.
  filter.name_part = "ROOT";
  refresh_visible(r, filter, view);
  EXPECT_EQ(visible_names(r), (Names{"root1.doc"}));
}

TEST(VisibleListSize, EveryFileOfALargeFolderIsListed) {
  std::vector<std::string> names;
  for (int i = 0; i < 12001; ++i) names.push_back("f" + std::to_string(i) + ".txt");
  std::vector<FileSpec> specs;
  // The comparison adds 1 for file 6000 alone and puts it in folder 41. Folder 40 thus has 12000
  // files with a gap in the middle of the table.
  for (int i = 0; i < 12001; ++i) specs.push_back({.name = names[i].c_str(), .folder_id = 40u + (i == 6000)});
  ScanResults r = results_of(specs);
  TCustomFilter filter;
  TableView view;
  ASSERT_EQ(set_folder_filter(r, filter, view, 40, 'c', 0), 12000u);
  // Strictly rising positions show that the list follows the table's order and holds no entry
  // twice.
  for (std::size_t i = 1; i < r.visible.size(); ++i) ASSERT_LT(r.visible[i - 1], r.visible[i]);
  EXPECT_EQ(set_folder_filter(r, filter, view, 0, kAnyLetter, 0), 12001u);

  ScanResults none;
  EXPECT_EQ(set_folder_filter(none, filter, view, 0, kAnyLetter, 0), 0u);
  EXPECT_EQ(files_found(none), 0);
}

TEST(CountTypes, AssignsTypesAndCountsNamedFiles) {
  ScanResults r = results_of({
      {.name = "archive.tar.gz"}, {.name = "page.SHTML"}, {.name = "page.html"}, {.name = "report.Doc"},
      {.name = "REPORT.DOC"}, {.name = "noext"}, {.name = "wiped.doc"},
  });
  TypeCatalogue cat;
  cat.add_file(3);  // a count left from an earlier scan is dropped
  // Here the name is cleared before counting. The entry gets type 65 but is not counted: three
  // entries carry 65, while its file count is 2.
  r.found[6].name.clear();
  r.found.wiped_count = 1;
  count_types(r, cat);
  std::vector<uint16_t> types;
  for (const auto& f : r.found.entries()) types.push_back(f.type_id);
  // "page.SHTML" gets 65 and not the 20 of "page.html": the extension has to match as a whole, not
  // just by its ending. Case does not matter, so both spellings of report.doc get 30.
  EXPECT_EQ(types, (std::vector<uint16_t>{48, 65, 20, 30, 30, 65, 65}));
  EXPECT_EQ(cat.file_count(48), 1);
  EXPECT_EQ(cat.file_count(65), 2);
  EXPECT_EQ(cat.file_count(20), 1);
  EXPECT_EQ(cat.file_count(30), 2);
  EXPECT_EQ(cat.file_count(3), 0);
  int32_t total = 0;
  for (const TypeEntry& t : cat.types()) total += t.file_count;
  EXPECT_EQ(total, files_found(r));
}

TEST(SortFolders, OrdersByParentAndKeepsLookupsWorking) {
  ScanResults r;
  r.drives.resize(1);
  r.drives[0].letter = 'c';
  // Parents are deliberately out of order, and 40, 60 and 12 share parent 5. The order within one
  // parent is not checked.
  const int32_t folders[][2] = {{40, 5}, {50, 41}, {41, 40}, {60, 5}, {70, 12}, {12, 5}, {-3, -7}};
  for (auto [id, parent] : folders) r.add_folder(id, "F" + std::to_string(id), parent, false);
  sort_folders(r.drives[0]);
  const auto& f = r.drives[0].folders;
  ASSERT_EQ(f.size(), std::size(folders));
  for (std::size_t i = 1; i < f.size(); ++i) EXPECT_LE(f[i - 1].parent_id, f[i].parent_id) << i;
  EXPECT_EQ(f.front().id, -3);  // parent ids compare as signed values
  // Sorting moves the folders to new positions, so a lookup by id must still reach the right
  // record and not whatever now sits in its old place.
  for (auto [id, parent] : folders) {
    auto found = r.find_folder(id);
    ASSERT_TRUE(found) << id;
    EXPECT_EQ(found->name, "F" + std::to_string(id));
    EXPECT_EQ(found->parent_id, parent);
  }
  DriveInfo empty;
  sort_folders(empty);
  EXPECT_TRUE(empty.folders.empty());
}

// The whole chain over a real scan: the NTFS fixture's deleted files sorted, typed and shown
// by folder and by type (tests/fixtures/builders/ntfs-basic.sh says what it holds).
TEST(ListOfAScannedVolume, FoldersTypesFilterAndSortOverAnNtfsScan) {
  test::NtfsImage img("ntfs-basic.img.gz");
  Session s = img.session();
  ASSERT_TRUE(scan_ntfs(s)) << img.feedback.log();
  ScanResults& r = img.results;
  ASSERT_GE(r.found.found_count(), 11);

  sort_folders(r.drives[0]);
  const auto& folders = r.drives[0].folders;
  for (std::size_t i = 1; i < folders.size(); ++i) EXPECT_LE(folders[i - 1].parent_id, folders[i].parent_id);
  for (const FolderRecord& f : folders) EXPECT_TRUE(r.find_folder(f.id)) << f.name;

  TypeCatalogue cat;
  count_types(r, cat);
  int32_t texts = 0;
  for (const auto& f : r.found.entries()) {
    if (f.name.ends_with(".txt")) {
      EXPECT_EQ(f.type_id, 42) << f.name;
      ++texts;
    } else if (f.name.ends_with(".bin")) {
      EXPECT_EQ(f.type_id, kOtherFilesType) << f.name;
    }
  }
  EXPECT_GE(texts, 7);
  // The catalogue's count must equal the tally made here from the names alone.
  EXPECT_EQ(cat.file_count(42), texts);

  TCustomFilter filter;
  TableView view;
  EXPECT_EQ(set_folder_filter(r, filter, view, 0, kAnyLetter, 42), static_cast<std::size_t>(texts));
  for (const std::string& name : visible_names(r)) EXPECT_TRUE(name.ends_with(".txt")) << name;

  // The folder is found by name, so the test does not depend on the id the volume gave it.
  const auto cdir = std::find_if(folders.begin(), folders.end(), [](const FolderRecord& f) { return f.name == "cdir"; });
  ASSERT_NE(cdir, folders.end());
  set_folder_filter(r, filter, view, static_cast<uint32_t>(cdir->id), 'c', 0);
  Names in_cdir = visible_names(r);
  // Sorted here because the list is still in scan order, which this test does not fix.
  std::sort(in_cdir.begin(), in_cdir.end());
  EXPECT_EQ(in_cdir, (Names{"big.txt", "mixed.bin", "small.txt"}));

  // The root view: the files whose path is the root, now ordered by size, largest first.
  sort_table(r.found, kSortSize);
  refresh_visible(r, filter, view);  // still the cdir folder
  EXPECT_EQ(visible_names(r), (Names{"big.txt", "mixed.bin", "small.txt"}));
  set_folder_filter(r, filter, view, kRootFolderId, 'c', 0);
  std::size_t in_root = 0;
  // Counts root files by their path text, as an independent check on the view, which selects by
  // folder id.
  for (const auto& f : r.found.entries()) in_root += f.path == "C:\\";
  ASSERT_EQ(r.visible.size(), in_root);
  // Starting at the largest value lets the first file pass; equal sizes are allowed after that.
  int64_t previous = INT64_MAX;
  for (int32_t p : r.visible) {
    const FoundFileRecord& f = r.found[static_cast<std::size_t>(p)];
    EXPECT_EQ(f.path, "C:\\") << f.name;
    EXPECT_LE(f.size, previous) << f.name;
    previous = f.size;
  }
  EXPECT_EQ(visible_names(r).front(), "big.bin");

  filter.name_on = true;
  // The folder "cdir" has a "big.txt" as well, but the view is still the root, so only "big.bin"
  // matches.
  filter.name_part = "BIG";
  refresh_visible(r, filter, view);
  EXPECT_EQ(visible_names(r), (Names{"big.bin"}));
}

}  // namespace
}  // namespace norvex
