// Wipe Selected after the volume changed under the list: a deleted file is listed, then a file
// of the same name and content is written again through the real driver (mtools for FAT16,
// exfat-fuse on a loop device for exFAT, ntfs-3g for NTFS), which gives it the deleted file's
// entry, first cluster and size. That file is live: the wipe must refuse it and write
// nothing. Needs the tools (and root, /dev/fuse and loop devices for the FUSE drivers); a case
// without them is skipped with the reason.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "recovery/dispatch.h"
#include "recovery/engines.h"
#include "ntfs_test_support.h"
#include "recovery/recording_feedback.h"
#include "support/test_support.h"
#include "volume/volume_table.h"

namespace norvex {
namespace {

namespace fs = std::filesystem;

bool have_tool(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1 || test -x /usr/sbin/" + name).c_str()) == 0;
}

int sh(const std::string& script) { return std::system(("set -e; " + script + " >/dev/null 2>&1").c_str()); }

struct Kind {
  const char* name;
  const char* tools;  // blank-separated
  bool fuse;
  // Shell steps, with $IMG the image, $DIR the work folder, $DATA the file's content: make
  // the volume; `put` writes DATA as "Report file.txt", `drop` deletes it.
  const char* make;
  const char* put;
  const char* drop;
};

// exfat-fuse works on a loop device; the loop device is freed again by each step.
#define EXFAT_MOUNTED(body)                                                                             \
  "L=$(losetup -f --show \"$IMG\"); mkdir -p \"$DIR/m\"; mount.exfat-fuse \"$L\" \"$DIR/m\" || { "   \
  "losetup -d \"$L\"; exit 1; }; (" body "); r=$?; sync; umount \"$DIR/m\"; losetup -d \"$L\"; exit $r"
#define NTFS_MOUNTED(body)                                                                          \
  "mkdir -p \"$DIR/m\"; ntfs-3g \"$IMG\" \"$DIR/m\"; (" body "); r=$?; sync; umount \"$DIR/m\"; exit $r"

const Kind kKinds[] = {
    {"FAT16", "mkfs.fat mcopy mdel", false, "truncate -s 16M \"$IMG\"; mkfs.fat -F 16 \"$IMG\"",
     "MTOOLS_SKIP_CHECK=1 mcopy -i \"$IMG\" \"$DATA\" \"::/Report file.txt\"",
     "MTOOLS_SKIP_CHECK=1 mdel -i \"$IMG\" \"::/Report file.txt\""},
    {"exFAT", "mkfs.exfat mount.exfat-fuse losetup", true, "truncate -s 8M \"$IMG\"; mkfs.exfat \"$IMG\"",
     EXFAT_MOUNTED("cp \"$DATA\" \"$DIR/m/Report file.txt\""), EXFAT_MOUNTED("rm \"$DIR/m/Report file.txt\"")},
    {"NTFS", "mkntfs ntfs-3g", true, "truncate -s 8M \"$IMG\"; mkntfs -q -F -f \"$IMG\"",
     NTFS_MOUNTED("cp \"$DATA\" \"$DIR/m/Report file.txt\""), NTFS_MOUNTED("rm \"$DIR/m/Report file.txt\"")},
};

void PrintTo(const Kind& k, std::ostream* os) { *os << k.name; }

class WipeRecreated : public ::testing::TestWithParam<Kind> {};

TEST_P(WipeRecreated, ALiveFileInTheListedPlaceIsNeverWiped) {
  const Kind& k = GetParam();
  std::string tools = k.tools;
  for (std::size_t at = 0; at < tools.size();) {
    const std::size_t end = std::min(tools.find(' ', at), tools.size());
    if (!have_tool(tools.substr(at, end - at))) GTEST_SKIP() << "missing " << tools.substr(at, end - at);
    at = end + 1;
  }
  if (k.fuse && (::geteuid() != 0 || !fs::exists("/dev/fuse"))) GTEST_SKIP() << "mounting needs root and /dev/fuse";
  test::TempDir dir;
  const fs::path image = dir.path() / "vol.img";
  const fs::path data = dir.path() / "data";
  test::write_file(data, test::noise(7, 5000));
  const std::string env =
      "IMG='" + image.string() + "'; DIR='" + dir.path().string() + "'; DATA='" + data.string() + "'; ";
  ASSERT_EQ(sh(env + k.make), 0);
  ASSERT_EQ(sh(env + k.put), 0);
  ASSERT_EQ(sh(env + k.drop), 0);

  VolumeTable table{engine_registry()};
  table.build({image.string()}, false);
  ScanResults results;
  get_drives(table, results);
  ASSERT_EQ(results.drives.size(), 1u);
  RecordingFeedback feedback;
  UiText ui;
  Session s{results, feedback, ui, table};
  results.current_drive = 0;
  ASSERT_TRUE(scan_drive(s)) << feedback.log();
  const FoundFileRecord* listed = nullptr;
  for (const FoundFileRecord& r : results.found.entries())
    if (r.name == "Report file.txt") listed = &r;
  ASSERT_NE(listed, nullptr) << "the deleted file is not listed";

  // Written again: the same name, content and size, in the deleted file's place.
  ASSERT_EQ(sh(env + k.put), 0);
  {
    ScanResults again;
    get_drives(table, again);
    Session s2{again, feedback, ui, table};
    again.current_drive = 0;
    ASSERT_TRUE(scan_drive(s2));
    for (const FoundFileRecord& r : again.found.entries())
      ASSERT_FALSE(r.name == "Report file.txt" && r.entry_cluster == listed->entry_cluster &&
                   r.entry_offset == listed->entry_offset)
          << "the place still lists a deleted file";
  }
  const auto before = test::read_file(image);
  feedback.lines.clear();
  EXPECT_FALSE(wipe_file(s, *listed)) << feedback.log();
  // Not a byte of the volume changed: the live file and its entries are as written.
  EXPECT_TRUE(test::read_file(image) == before) << "the volume was written";
  EXPECT_FALSE(feedback.logged(" Wiped successfully: Report file.txt")) << feedback.log();
  EXPECT_FALSE(feedback.logged(" Wiped successfully: Report file.txt ."));
}

INSTANTIATE_TEST_SUITE_P(Drivers, WipeRecreated, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<Kind>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace norvex
