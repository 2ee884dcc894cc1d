/*
 * Checks the text helpers and the in-memory tables that a scan fills. The text tests fix the exact
 * bytes that come out of cutting, converting and joining names. The table tests add folders and
 * found files through the current drive, which decides the folder list searched and the letter a
 * record gets, then check what the start of a scan clears. Another test grows a table far enough
 * to move its storage and reads every entry back.
 */
#include <gtest/gtest.h>

#include "base/scan_results.h"

namespace norvex {
namespace {

TEST(CutUtf8, NeverSplitsACharacter) {
  // 254 ASCII bytes then a two-byte character: a cut at 255 must drop the whole character.
  std::string s(254, 'a');
  s += "\xC3\xA9";
  EXPECT_EQ(cut_utf8(s, 255), std::string(254, 'a'));
  EXPECT_EQ(cut_utf8(s, 256), s);
  // The euro sign takes three bytes, so a cut at 2 leaves no whole character and the result is
  // empty.
  EXPECT_EQ(cut_utf8("\xE2\x82\xAC", 2), "");
}

TEST(WideToAnsi, ConvertsAndReplacesUnpairedSurrogates) {
  EXPECT_EQ(wide_to_ansi(u""), "");
  EXPECT_EQ(wide_to_ansi(u"Caf\u00e9"), "Caf\xC3\xA9");
  EXPECT_EQ(wide_to_ansi(u"\U0001F600"), "\xF0\x9F\x98\x80");
  // 0xD800 needs a low surrogate after it; 'b' is not one, so the surrogate alone becomes '?' and
  // 'b' is kept. The array has no closing zero, hence the explicit length below.
  const char16_t lone[] = {u'a', 0xD800, u'b'};
  EXPECT_EQ(wide_to_ansi(std::u16string_view(lone, 3)), "a?b");
  // The second argument counts 16-bit units, not bytes: these 4 bytes, low byte first, are 2
  // units.
  const unsigned char le[] = {'H', 0, 'i', 0};
  EXPECT_EQ(wide_to_ansi(le, 2), "Hi");
}

TEST(QualityMessage, MapsEachBand) {
  // The values sit at the band edges: 99 and 67 both give 49, while 66 already gives 48.
  const std::pair<int, int> cases[] = {{100, 50}, {99, 49}, {67, 49}, {66, 48}, {34, 48}, {33, 47},
                                       {1, 47},   {0, 46},  {-1, 43}, {-2, 44}, {-3, 45}, {-4, -1}, {101, -1}};
  for (auto [q, msg] : cases) EXPECT_EQ(quality_message(q), msg) << q;
}

TEST(ScanResults, FoldersAreAddedOncePerDriveAndClearedAtScanStart) {
  ScanResults r;
  r.drives.resize(2);
  r.drives[0].letter = 'c';
  r.drives[0].fs_name = "NTFS";
  r.drives[1].letter = 'd';
  r.current_drive = 0;
  r.add_folder(40, "Docs", 5, false);
  // Id 40 is already taken on this drive, so this call must leave the first name and parent in
  // place.
  r.add_folder(40, "Other", 7, true);
  ASSERT_EQ(r.drive().folder_count(), 1);
  auto f = r.find_folder(40);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->name, "Docs");
  EXPECT_EQ(f->parent_id, 5);
  EXPECT_EQ(r.drive().folders[0].fs_name, "NTFS");
  r.current_drive = 1;
  EXPECT_FALSE(r.find_folder(40));

  r.current_drive = 0;
  FoundFileRecord& rec = r.add_found();
  EXPECT_EQ(rec.drive_letter, 'c');
  EXPECT_FALSE(rec.ticked);
  r.visible.push_back(0);
  r.found.wiped_count = 1;
  r.clear_for_scan();
  EXPECT_EQ(r.found.found_count(), 0);
  EXPECT_EQ(r.found.wiped_count, 0);
  EXPECT_TRUE(r.visible.empty());
  EXPECT_EQ(r.drives[0].folder_count(), 0);
  EXPECT_FALSE(r.find_folder(40));
}

TEST(FoundFileTable, EntriesKeepTheirContentsAsTheTableGrows) {
  // Enough entries that the table's storage passes the size from which it is allocated
  // differently (huge-page aligned) several times over, with and without a reservation.
  constexpr int kCount = 40001;
  static_assert(kCount * sizeof(FoundFileRecord) > (std::size_t{4} << 20));
  for (const bool reserve : {false, true}) {
    FoundFileTable t;
    // Reserving only half makes the table outgrow its reservation as well.
    if (reserve) t.reserve(kCount / 2);
    for (int i = 0; i < kCount; ++i) {
      FoundFileRecord& r = t.append();
      r.record_no = static_cast<uint32_t>(i);
      r.set_name("a file name long enough to live outside the string " + std::to_string(i));
    }
    ASSERT_EQ(t.found_count(), kCount);
    for (int i = 0; i < kCount; ++i) {
      ASSERT_EQ(t[static_cast<std::size_t>(i)].record_no, static_cast<uint32_t>(i));
      ASSERT_EQ(t[static_cast<std::size_t>(i)].name, "a file name long enough to live outside the string " + std::to_string(i));
    }
    t.clear();
    EXPECT_EQ(t.found_count(), 0);
  }
}

TEST(FolderPathText, KeepsEveryFolderAndCutsAtTheRootSideWhenTooLong) {
  const std::string cut = "\xE2\x80\xA6";  // the cut mark "…"
  EXPECT_EQ(folder_path_text('C', {}), "C:\\");
  EXPECT_EQ(folder_path_text('C', {"OLD", "DOCS"}), "C:\\DOCS\\OLD\\");
  // 25 levels of "Lnn": the whole path fits.
  std::vector<std::string> names;
  for (int i = 25; i >= 1; --i) names.push_back((i < 10 ? "L0" : "L") + std::to_string(i));
  std::vector<std::string_view> views(names.begin(), names.end());
  std::string whole = "C:\\";
  for (int i = 1; i <= 25; ++i) whole += (i < 10 ? "L0" : "L") + std::to_string(i) + "\\";
  EXPECT_EQ(folder_path_text('C', views), whole);
  // 100 levels of 9-byte names: the innermost that fit after "C:\…\" are kept.
  std::vector<std::string> long_names;
  // Names go in innermost first. Adding 1000 and dropping the first digit pads the number: 7 gives
  // "1007", then "folder007".
  for (int i = 100; i >= 1; --i) long_names.push_back("folder" + std::to_string(1000 + i).substr(1));
  std::vector<std::string_view> long_views(long_names.begin(), long_names.end());
  const std::string p = folder_path_text('D', long_views);
  EXPECT_LE(p.size(), kNameLimit);
  EXPECT_EQ(p.rfind("D:\\" + cut + "\\", 0), 0u) << p;
  EXPECT_TRUE(p.ends_with("\\folder099\\folder100\\")) << p;
  EXPECT_GT(p.size(), kNameLimit - 11);  // no room left for one more folder
  // One name longer than the whole limit keeps its start.
  const std::string huge(400, 'x');
  const std::string q = folder_path_text('C', {huge});
  EXPECT_LE(q.size(), kNameLimit);
  EXPECT_EQ(q.rfind("C:\\" + cut + "\\xxx", 0), 0u);
  EXPECT_EQ(q.back(), '\\');
}

}  // namespace
}  // namespace norvex
