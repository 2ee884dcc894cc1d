// "Start Undelete" into a folder inside a mount of the very image being read (fusefat on the
// image): refused in a box, nothing written, not even the folder; the ticks stay. Needs root,
// /dev/fuse, fusefat and mtools; skipped with the reason without them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QTest>
#include <cstdlib>
#include <filesystem>

#include "gui_test_support.h"
#include "support/test_support.h"

namespace norvex::test {
namespace {

namespace fs = std::filesystem;

int sh(const std::string& script) { return std::system(("set -e; " + script + " >/dev/null 2>&1").c_str()); }

TEST(WindowRestoreRefusal, AFolderInAMountOfTheImageBeingReadIsRefused) {
  if (::geteuid() != 0 || !fs::exists("/dev/fuse")) GTEST_SKIP() << "mounting needs root and /dev/fuse";
  if (sh("command -v fusefat; command -v mcopy; command -v mkfs.fat || test -x /usr/sbin/mkfs.fat") != 0)
    GTEST_SKIP() << "needs fusefat, mtools and mkfs.fat";
  TempDir tmp;
  const fs::path image = tmp.path() / "vol.img";
  const fs::path point = tmp.path() / "mnt";
  const fs::path data = tmp.path() / "data";
  write_file(data, std::vector<uint8_t>(20000, 0x42));
  const std::string img = "'" + image.string() + "'";
  ASSERT_EQ(sh("truncate -s 16M " + img + "; PATH=$PATH:/usr/sbin mkfs.fat -F 16 " + img +
               "; export MTOOLS_SKIP_CHECK=1; mcopy -i " + img + " '" + data.string() + "' ::/GONE.BIN; mdel -i " +
               img + " ::/GONE.BIN; mkdir -p '" + point.string() + "'; fusefat -o rw+ " + img + " '" +
               point.string() + "'"),
            0);
  struct Unmount {
    fs::path p;
    ~Unmount() { std::system(("umount '" + p.string() + "' 2>/dev/null || umount -l '" + p.string() + "'").c_str()); }
  } unmount{point};

  WindowOn w(image);
  w.tick_all_drives();
  w.press("StartAdvToolButton");
  ASSERT_GT(w->file_model()->rows(), 0) << w.log();
  w->file_model()->select_all();
  const fs::path dest = point / "restored";
  w->destination()->set_folder(QString::fromStdString(dest.string()));
  const auto before = read_file(image);
  w.press("UndeleteAdvToolButton");
  ASSERT_EQ(w.boxes.size(), 1u) << w.log();
  EXPECT_EQ(w.boxes[0].rfind(" Undelete refused, the destination folder is on the volume being recovered", 0), 0u)
      << w.boxes[0];
  EXPECT_EQ(w.log().find(" Start undelete"), std::string::npos);
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_TRUE(read_file(image) == before);
  EXPECT_GT(w->file_model()->ticked_total(), 0) << "the ticks stay for another destination";
}

}  // namespace
}  // namespace norvex::test
