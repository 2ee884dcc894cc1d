// The scan, undelete and wipe sequences with a recording feedback, on the NTFS fixture and the
// demo disk's partitions.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "recovery/recording_feedback.h"
#include "recovery/workflows.h"
#include "support/test_support.h"
#include "ntfs/ntfs.h"
#include "recovery/engines.h"
#include "volume/volume_table.h"

namespace norvex {
namespace {

namespace fs = std::filesystem;

// Runs the scan, undelete and wipe sequences on volumes unpacked afresh for each test. SetUp
// builds the volume table and fills results with the drives; a test then selects letters and
// scans, and after that ticks records and undeletes or wipes them. The steps meet in the shared
// results, feedback and list, so a later step acts on what the scan before it left there. Ticks
// have to come after the scan, since the records they sit on exist only from then on.
class WorkflowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip raised in SetUp also keeps the test body from running, so the bodies can rely on both
    // images being there.
    if (!test::have_fixture("ntfs-basic.img.gz") || !test::have_fixture("demo/demo-disk.img.gz")) {
      GTEST_SKIP() << "fixtures missing";
    }
    ntfs_image = test::unpack_fixture("ntfs-basic.img.gz", tmp);
    demo_image = test::unpack_fixture("demo/demo-disk.img.gz", tmp);
    // c: the NTFS volume; d and e: the demo disk's FAT32 and NTFS partitions.
    table.build({ntfs_image.string(), demo_image.string()}, false);
    get_drives(table, results);
    // The tests use fixed positions, such as drives[1] for d and 3 and 4 for added drives. A fatal
    // failure here stops the body before it can index a shorter list.
    ASSERT_EQ(results.drives.size(), 3u);
  }
  Session session() { return Session{results, feedback, ui, table}; }
  void select(std::initializer_list<char> letters) {
    // Sets the flag both ways, so an earlier selection is dropped and an empty list deselects each
    // drive.
    for (DriveInfo& d : results.drives) d.selected = std::find(letters.begin(), letters.end(), d.letter) != letters.end();
  }
  ScanRun scan_now() {
    Session s = session();
    return run_scan(s, list);
  }
  // The log lines, in order, that contain one of the parts.
  std::vector<std::string> lines_with(std::initializer_list<std::string> parts) const {
    std::vector<std::string> out;
    for (const auto& l : feedback.lines) {
      for (const auto& p : parts) {
        if (l.text.find(p) != std::string::npos) {
          out.push_back(l.text);
          // A line that contains two of the parts is still returned once, which keeps the counts
          // and exact comparisons of the tests true.
          break;
        }
      }
    }
    return out;
  }
  // Gives the first record of that name in table order, or null. The pointer goes into the found
  // table, which a new scan refills, so look the name up again after scanning.
  FoundFileRecord* find(const std::string& name) {
    for (auto& r : results.found.entries())
      if (r.name == name) return &r;
    return nullptr;
  }

  // Members are destroyed in reverse order: declared first, the folder outlives the table built on
  // the images inside it.
  test::TempDir tmp;
  fs::path ntfs_image, demo_image;
  VolumeTable table{engine_registry()};
  ScanResults results;
  RecordingFeedback feedback;
  UiText ui;
  ListState list;
};

TEST_F(WorkflowsTest, ScanLogsEachDriveAndBuildsTheList) {
  select({'c', 'd'});
  const ScanRun run = scan_now();
  EXPECT_TRUE(run.scanned);
  EXPECT_FALSE(run.interrupted);
  EXPECT_TRUE(run.failed_drives.empty());
  // One flag per drive by its position in results.drives: c and d were scanned, e was not
  // selected.
  EXPECT_EQ(run.drive_scanned, (std::vector<bool>{true, true, false}));
  const int32_t found = results.found.found_count();
  // Drive c alone gives 13 files, as the second scan below shows, so more than 13 proves that d
  // added some.
  ASSERT_GT(found, 13);
  const std::vector<std::string> want = {ui(38) + "C:\\ ...", ui(40) + "C:\\", ui(38) + "D:\\ ...", ui(40) + "D:\\",
                                         ui(34), ui(35) + std::to_string(found)};
  // The filter also asks for ui(41) and ui(51), which are not in the wanted list: their absence is
  // checked along with the order of the others.
  EXPECT_EQ(lines_with({ui(38), ui(40), ui(34), ui(35), ui(41), ui(51)}), want) << feedback.log();
  EXPECT_EQ(feedback.file_counter, ui(9) + std::to_string(found));
  // Every file is visible, in table order, and has its type.
  ASSERT_EQ(results.visible.size(), static_cast<std::size_t>(found));
  for (int32_t i = 0; i < found; ++i) EXPECT_EQ(results.visible[static_cast<std::size_t>(i)], i);
  EXPECT_EQ(find("big.txt")->type_id, list.catalogue.find_type(".TXT"));
  EXPECT_GT(list.catalogue.file_count(list.catalogue.find_type(".JPG")), 0);
  // Each scanned drive's folders are sorted by parent.
  for (const DriveInfo& d : results.drives) {
    EXPECT_TRUE(std::is_sorted(d.folders.begin(), d.folders.end(),
                               [](const FolderRecord& a, const FolderRecord& b) { return a.parent_id < b.parent_id; }));
  }
  // An empty folder list would pass the sort check above; this makes sure d had folders to sort,
  // and that the zero after the second scan is a real change.
  EXPECT_GT(results.drives[1].folder_count(), 0);

  // A second scan starts from nothing.
  select({'c'});
  scan_now();
  EXPECT_EQ(results.found.found_count(), 13);
  // Drive d is not selected this time, yet its folders from the first scan are gone too.
  EXPECT_EQ(results.drives[1].folder_count(), 0);
}

TEST_F(WorkflowsTest, ADriveThatCannotBeScannedIsReportedAndTheOthersAreScanned) {
  DriveInfo missing;
  missing.letter = 'f';  // no source behind it
  missing.fs_name = "NTFS";
  missing.engine = &ntfs_engine();
  results.drives.push_back(missing);
  DriveInfo unknown;
  unknown.letter = 'g';
  unknown.fs_name = "";
  results.drives.push_back(unknown);
  // Select after the two drives are added, because the flags are set on the entries already in the
  // list.
  select({'c', 'f', 'g'});
  const ScanRun run = scan_now();
  EXPECT_TRUE(run.scanned);
  // Positions in results.drives, not letters: c, d and e hold 0 to 2, so f is 3 and g is 4.
  EXPECT_EQ(run.failed_drives, (std::vector<int32_t>{3, 4}));
  EXPECT_EQ(results.found.found_count(), 13);
  // A failing drive still gets its ui(38) line, followed by ui(41) where a scanned one has ui(40).
  const std::vector<std::string> want = {ui(38) + "C:\\ ...", ui(40) + "C:\\", ui(38) + "F:\\ ...", ui(41),
                                         ui(38) + "G:\\ ...", ui(41)};
  EXPECT_EQ(lines_with({ui(38), ui(40), ui(41), ui(51)}), want) << feedback.log();
}

TEST_F(WorkflowsTest, NothingSelectedLogsNoDrivesToScan) {
  select({});
  const ScanRun run = scan_now();
  EXPECT_FALSE(run.scanned);
  EXPECT_EQ(lines_with({ui(35), ui(51), ui(38)}), (std::vector<std::string>{ui(35) + "0", ui(51)}));
  EXPECT_EQ(feedback.lines.back().kind, kKindError);
  EXPECT_FALSE(feedback.lines.back().shown);
}

TEST_F(WorkflowsTest, StopDuringAScanKeepsWhatWasFoundAndSkipsTheRestOfTheDrives) {
  select({'c', 'd', 'e'});
  feedback.StopRequested = true;  // left over from before: cleared as the scan starts
  feedback.stop_after_pumps = 20;
  const ScanRun run = scan_now();
  EXPECT_TRUE(run.interrupted);
  EXPECT_TRUE(run.scanned);
  EXPECT_TRUE(feedback.logged(ui(38) + "C:\\ ..."));
  EXPECT_TRUE(feedback.logged(ui(39)));
  // The stop has to fall inside drive c: its start line is logged, but neither its ui(40) line nor
  // a start line for d.
  EXPECT_FALSE(feedback.logged(ui(38) + "D:\\"));
  EXPECT_FALSE(feedback.logged(ui(40)));
  EXPECT_TRUE(feedback.logged(ui(35) + std::to_string(results.found.found_count())));
  EXPECT_EQ(results.visible.size(), static_cast<std::size_t>(results.found.found_count()));
}

TEST_F(WorkflowsTest, UndeleteRestoresTheTickedFilesInTableOrder) {
  select({'c', 'd'});
  scan_now();
  // Deliberately not in table order, so the order seen by the callback below can't come from the
  // order of ticking.
  const std::vector<std::string> names = {"tenk.bin", "Scan of passport.pdf", "big.txt"};
  int64_t total = 0;
  for (const auto& n : names) {
    find(n)->ticked = true;
    total += find(n)->size;
  }
  const fs::path out = tmp / "out";
  Session s = session();
  std::vector<std::string> seen;
  const UndeleteRun run =
      run_undelete(s, out.string(), [] { return true; }, [&](const FoundFileRecord& r) { seen.push_back(r.name); });
  EXPECT_EQ(run.files, 3);
  EXPECT_EQ(run.processed, 3);
  EXPECT_EQ(run.restored, 3);
  EXPECT_EQ(run.total_bytes, total);
  EXPECT_EQ(feedback.undelete_total, total);
  EXPECT_EQ(feedback.undelete_done, total);
  EXPECT_EQ(feedback.progress_positions.back(), 100);
  EXPECT_EQ(seen, (std::vector<std::string>{"tenk.bin", "big.txt", "Scan of passport.pdf"}));  // table order
  // Three parts match five lines, and the next check shows that two of them are ui(52) and ui(54).
  // That leaves three with ui(74), as many as there are files.
  EXPECT_EQ(lines_with({ui(52), ui(54), ui(74)}).size(), 5u);
  EXPECT_EQ(lines_with({ui(52), ui(54)}), (std::vector<std::string>{ui(52), ui(54)}));
  for (const auto& n : names) EXPECT_FALSE(find(n)->ticked) << n;
  // This file goes into a subfolder of the output folder, the PDF straight into its top.
  EXPECT_TRUE(fs::is_regular_file(out / "cdir" / "big.txt"));
  EXPECT_TRUE(fs::is_regular_file(out / "Scan of passport.pdf"));
}

TEST_F(WorkflowsTest, UndeleteWithNothingToRestoreSaysSoInABox) {
  select({'c'});
  scan_now();
  Session s = session();
  const fs::path out = tmp / "none";
  UndeleteRun run = run_undelete(s, out.string(), [] { return false; });
  EXPECT_TRUE(run.nothing_to_do);
  ASSERT_EQ(feedback.boxes.size(), 1u);
  EXPECT_EQ(feedback.boxes[0], ui(55));
  EXPECT_FALSE(feedback.logged(ui(52)));
  EXPECT_FALSE(fs::exists(out));
}

TEST_F(WorkflowsTest, StopDuringUndeleteLeavesTheRemainingFilesTicked) {
  select({'c'});
  scan_now();
  for (auto& r : results.found.entries()) r.ticked = true;
  // Stop at the first pump of the run, inside whichever file first hands control back.
  feedback.stop_after_pumps = feedback.pumps + 1;
  Session s = session();
  const UndeleteRun run = run_undelete(s, (tmp / "out").string(), [] { return true; });
  EXPECT_TRUE(run.interrupted) << feedback.log();
  EXPECT_GE(run.processed, 1);
  EXPECT_LT(run.processed, run.files);
  EXPECT_TRUE(feedback.logged(ui(53)));
  EXPECT_FALSE(feedback.logged(ui(54)));
  const auto still = std::count_if(results.found.entries().begin(), results.found.entries().end(),
                                   [](const FoundFileRecord& r) { return r.ticked; });
  // The file at hand when the stop came counts as processed and loses its tick. With 13 files and
  // one processed, 12 stay ticked.
  EXPECT_EQ(still, run.files - run.processed);
  EXPECT_TRUE(feedback.logged(ui(73)));
}

TEST_F(WorkflowsTest, WipeEmptiesTheTickedRecordsAndTheyAreGoneAfterARescan) {
  select({'c', 'd'});
  scan_now();
  const uint16_t txt = list.catalogue.find_type(".TXT");
  const int32_t txt_before = list.catalogue.file_count(txt);
  const int32_t found = results.found.found_count();
  // One of them is hidden by the current view: the wipe takes it all the same.
  set_folder_filter(results, list.filter, list.view, 0, kAnyLetter, list.catalogue.find_type(".PDF"));
  find("big.txt")->ticked = true;
  find("Scan of passport.pdf")->ticked = true;
  Session s = session();
  const WipeRun run = run_wipe(s, list);
  EXPECT_EQ(run.wiped, 2);
  EXPECT_FALSE(run.interrupted);
  EXPECT_EQ(results.found.wiped_count, 2);
  // Wiped records keep their places in the table, so found_count stays the same and wiped_count
  // carries the difference. The file counter shows found minus 2.
  EXPECT_EQ(results.found.found_count(), found);
  EXPECT_EQ(find("big.txt"), nullptr);
  // Down by one, not two: the other wiped record is a PDF and counts under its own type.
  EXPECT_EQ(list.catalogue.file_count(txt), txt_before - 1);
  EXPECT_EQ(feedback.file_counter, ui(9) + std::to_string(found - 2));
  EXPECT_EQ(lines_with({" Start wipe", ui(59)}), (std::vector<std::string>{" Start wipe", ui(59)}));
  EXPECT_EQ(feedback.lines.back().kind, kKindInformation);
  // The view is rebuilt as it was (PDF files) without the wiped one.
  for (int32_t p : results.visible) {
    EXPECT_FALSE(results.found[static_cast<std::size_t>(p)].name.empty());
    EXPECT_EQ(results.found[static_cast<std::size_t>(p)].type_id, list.view.view_type);
  }

  feedback.lines.clear();
  scan_now();
  // The new scan reads the volumes again, so a count lower by two shows that the wipe changed the
  // disk images and not just the records in memory.
  EXPECT_EQ(results.found.found_count(), found - 2);
  EXPECT_EQ(find("big.txt"), nullptr);
  EXPECT_EQ(find("Scan of passport.pdf"), nullptr);
}

TEST_F(WorkflowsTest, StopDuringAWipeStillWipesTheRecordAtHand) {
  select({'c'});
  scan_now();
  for (auto& r : results.found.entries()) r.ticked = true;
  feedback.stop_after_pumps = feedback.pumps + 1;  // the first pump of the wipe loop
  Session s = session();
  const WipeRun run = run_wipe(s, list);
  EXPECT_TRUE(run.interrupted);
  // All the records were ticked, but the stop lets just the first one through.
  EXPECT_EQ(run.wiped, 1);
  EXPECT_EQ(results.found.wiped_count, 1);
  EXPECT_TRUE(feedback.logged(ui(58)));
}

TEST_F(WorkflowsTest, RecordsTheEngineDidNotWipeStayListed) {
  select({'c', 'd'});
  scan_now();
  // A FAT record whose short entry no longer matches it (the volume changed since the scan)
  // is refused by the engine; an NTFS record wipes as usual.
  FoundFileRecord* fat = nullptr;
  for (auto& r : results.found.entries())
    if (r.fs_name == "FAT32" && !fat) fat = &r;
  ASSERT_NE(fat, nullptr);
  // Only the record in memory changes; the image keeps the old size, and this difference of one
  // byte is what makes the two disagree.
  fat->size += 1;
  fat->ticked = true;
  // A copy, because a wipe empties the record's name: looking up fat->name afterwards could search
  // for an empty name and prove nothing.
  const std::string fat_name = fat->name;
  find("big.txt")->ticked = true;
  const int32_t found = results.found.found_count();
  // Taken after the scan and just before the wipe, so a difference at the end could come only from
  // the wipe. The file that does get wiped, big.txt, is on the other image.
  const auto demo_before = test::read_file(demo_image);
  Session s = session();
  const WipeRun run = run_wipe(s, list);
  EXPECT_EQ(run.files, 2);
  EXPECT_EQ(run.wiped, 1);
  EXPECT_EQ(run.failed, 1);
  EXPECT_EQ(results.found.wiped_count, 1);
  EXPECT_NE(find(fat_name), nullptr) << "the refused record is still listed";
  EXPECT_EQ(find("big.txt"), nullptr);
  // The refused record still counts: two were ticked, but the counter drops by one.
  EXPECT_EQ(feedback.file_counter, ui(9) + std::to_string(found - 1));
  EXPECT_EQ(test::read_file(demo_image), demo_before);
}

TEST_F(WorkflowsTest, WipeWithNothingTickedSaysSo) {
  select({'c'});
  scan_now();
  const auto before = test::read_file(ntfs_image);
  Session s = session();
  const WipeRun run = run_wipe(s, list);
  EXPECT_TRUE(run.nothing_to_do);
  ASSERT_EQ(feedback.boxes.size(), 1u);
  EXPECT_EQ(feedback.boxes[0], ui(60));
  // Compares the whole image, so a write anywhere on the volume would show.
  EXPECT_EQ(test::read_file(ntfs_image), before);
}

}  // namespace
}  // namespace norvex
