#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "recovery/target_path.h"
#include "support/test_support.h"

namespace norvex {
namespace {

namespace fs = std::filesystem;

TEST(SafeComponent, ReplacesWhatCouldChangeThePath) {
  const std::pair<std::string, std::string> cases[] = {
      {"report.doc", "report.doc"},
      {"", "_"},
      {".", "_"},
      {"..", "_"},
      {"...", "..."},           // not special: an ordinary name
      {"a/b", "a_b"},
      {"/etc/passwd", "_etc_passwd"},
      {"../../x", ".._.._x"},
      {std::string("a\0b", 3), "a_b"},
      {"tab\there", "tab_here"},
      {"new\nline", "new_line"},
      {"del\x7F", "del_"},
      {"c1\xC2\x85x", "c1_x"},    // U+0085 NEXT LINE
      {"caf\xC3\xA9", "caf\xC3\xA9"},  // other non-ASCII text is kept
      {"back\\slash", "back\\slash"},  // an ordinary character here
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(safe_component(in), want) << in;
}

TEST(RelativeFolders, DropsTheDrivePartAndSplitsOnBackslashes) {
  EXPECT_EQ(relative_folders("C:\\"), std::vector<std::string>{});
  EXPECT_EQ(relative_folders(""), std::vector<std::string>{});
  EXPECT_EQ(relative_folders("C:\\Docs\\Old\\"), (std::vector<std::string>{"Docs", "Old"}));
  EXPECT_EQ(relative_folders("C:\\Docs\\\\Old"), (std::vector<std::string>{"Docs", "Old"}));
  EXPECT_EQ(relative_folders("D:\\..\\.\\x\\"), (std::vector<std::string>{"..", ".", "x"}));
  // A path without a drive root (the scan's placeholder when it could not build one) is kept
  // whole, never cut into a folder that never existed.
  EXPECT_EQ(relative_folders("Error"), std::vector<std::string>{"Error"});
  EXPECT_EQ(relative_folders("C:"), std::vector<std::string>{"C:"});
}

TEST(BuildTargetPath, WithAndWithoutFolderStructure) {
  struct Case {
    const char* dest;
    const char* stored;
    const char* name;
    bool keep;
    const char* want;
  };
  const Case cases[] = {
      {"/out", "C:\\A\\B\\", "f.txt", true, "/out/A/B/f.txt"},
      {"/out", "C:\\A\\B\\", "f.txt", false, "/out/f.txt"},
      {"/out/", "C:\\A\\", "f.txt", true, "/out/A/f.txt"},
      {"/", "C:\\A\\B\\", "f.txt", true, "/A/B/f.txt"},  // a volume root as destination
      {"/", "C:\\", "f.txt", true, "/f.txt"},
      {"/out", "C:\\", "f.txt", true, "/out/f.txt"},
      {"/out", "C:\\..\\..\\etc\\", "..", true, "/out/_/_/etc/_"},
      {"/out", "C:\\a/b\\", "x/y", true, "/out/a_b/x_y"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_target_path(c.dest, c.stored, c.name, c.keep).full(), c.want) << c.stored << c.name;
  }
}

// Every hostile path, built and created for real, ends inside the destination.
TEST(TargetFolder, HostileNamesStayInsideTheDestination) {
  test::TempDir tmp;
  const std::pair<std::string, std::string> hostile[] = {
      {"C:\\..\\..\\", ".."},
      {"C:\\.\\..\\", "."},
      {"C:\\a/../../b\\", "../../escaped"},
      {"C:\\\x01\x1F\\", "ctl\x07name"},
      {"C:\\", ""},
  };
  int n = 0;
  for (const auto& [stored, name] : hostile) {
    const fs::path dest = tmp / "dest" / std::to_string(n++);
    const TargetPath t = build_target_path(dest.string(), stored, name, true);
    TargetFolder folder(t, true);
    ASSERT_TRUE(folder.ok()) << stored << ": " << folder.error();
    const int fd = ::openat(folder.fd(), t.name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
    const fs::path written = fs::canonical(t.full());
    const std::string inside = fs::canonical(dest).string() + "/";
    EXPECT_NE(written.parent_path(), fs::canonical(tmp.path())) << written;
    EXPECT_EQ(written.string().rfind(inside, 0), 0u) << written;
  }
  // Nothing appeared next to the destination.
  std::size_t outside = 0;
  for (const auto& e : fs::directory_iterator(tmp.path())) outside += e.path().filename() != "dest";
  EXPECT_EQ(outside, 0u);
}

TEST(TargetFolder, CreatesMissingFoldersOnlyWhenAsked) {
  test::TempDir tmp;
  const TargetPath t = build_target_path((tmp / "out").string(), "C:\\A\\B\\", "f", true);
  {
    TargetFolder folder(t, false);
    EXPECT_FALSE(folder.ok());
    EXPECT_EQ(folder.error(), ENOENT);
  }
  TargetFolder folder(t, true);
  ASSERT_TRUE(folder.ok());
  EXPECT_TRUE(fs::is_directory(tmp / "out" / "A" / "B"));
}

TEST(TargetFolder, RefusesASymbolicLinkPlantedUnderTheDestination) {
  test::TempDir tmp;
  const fs::path dest = tmp / "dest";
  const fs::path elsewhere = tmp / "elsewhere";
  fs::create_directories(dest);
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, dest / "Docs");
  {
    TargetFolder folder(build_target_path(dest.string(), "C:\\Docs\\Old\\", "f", true), true);
    EXPECT_FALSE(folder.ok());
    EXPECT_EQ(folder.error(), ELOOP);
  }
  EXPECT_TRUE(fs::is_empty(elsewhere));

  // A plain file where a folder should be stops the walk as well.
  test::write_file(dest / "Plain", {1});
  TargetFolder blocked(build_target_path(dest.string(), "C:\\Plain\\", "f", true), true);
  EXPECT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error(), ENOTDIR);
}

TEST(TargetFolder, TellsASymbolicLinkAtTheFileName) {
  // The folder is usable (the file then takes a free name beside the link); the link is
  // told, for a restore that would replace it.
  test::TempDir tmp;
  const fs::path dest = tmp / "dest";
  fs::create_directories(dest);
  fs::create_symlink(tmp / "victim", dest / "f.txt");
  TargetFolder folder(build_target_path(dest.string(), "C:\\", "f.txt", false), false);
  EXPECT_TRUE(folder.ok());
  EXPECT_EQ(folder.link_at("f.txt"), ELOOP);
  EXPECT_EQ(folder.link_at("other.txt"), 0);
  EXPECT_FALSE(fs::exists(tmp / "victim"));

  // A dangling link one level down is told too.
  fs::create_directories(dest / "A");
  fs::create_symlink(tmp / "victim2", dest / "A" / "g");
  TargetFolder deeper(build_target_path(dest.string(), "C:\\A\\", "g", true), true);
  EXPECT_TRUE(deeper.ok());
  EXPECT_EQ(deeper.link_at("g"), ELOOP);
}

TEST(TargetFolder, ADestinationThatIsALinkIsTheUsersChoiceAndIsFollowed) {
  test::TempDir tmp;
  fs::create_directories(tmp / "real");
  fs::create_directory_symlink(tmp / "real", tmp / "link");
  TargetFolder folder(build_target_path((tmp / "link").string(), "C:\\A\\", "f", true), true);
  ASSERT_TRUE(folder.ok());
  EXPECT_TRUE(fs::is_directory(tmp / "real" / "A"));
}

}  // namespace
}  // namespace norvex
