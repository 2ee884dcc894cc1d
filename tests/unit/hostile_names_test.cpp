// Deleted files and folders whose names try to leave the destination: "..", "../../x", "a/b",
// "..\..\evil.txt", an absolute "/norvex-hostile-root", folders "../.." and "..\..", control
// characters and a 255-character name (tests/fixtures/builders/hostile-names.sh). Restoring
// every listed file, with and without the folder structure, must write inside the destination
// only, and must still restore each of them there under a safe name.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "i18n/ui_text.h"
#include "recovery/dispatch.h"
#include "recovery/recording_feedback.h"
#include "base/scan_results.h"
#include "base/session.h"
#include "recovery/target_path.h"
#include "support/test_support.h"
#include "recovery/engines.h"
#include "volume/volume_table.h"

namespace norvex::test {
namespace {

namespace fs = std::filesystem;

// What a path is, for comparing a folder tree before and after: kind, size and content.
struct PathState {
  fs::file_type type = fs::file_type::none;
  std::vector<uint8_t> content;
  bool operator==(const PathState&) const = default;
};

std::map<std::string, PathState> snapshot(const fs::path& root) {
  std::map<std::string, PathState> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    PathState st;
    st.type = e.symlink_status().type();
    if (st.type == fs::file_type::regular) st.content = read_file(e.path());
    out[fs::relative(e.path(), root).string()] = st;
  }
  return out;
}

// Existence, size and change time of a path outside the test's folders, by lstat.
std::string outside_state(const char* path) {
  struct stat st {};
  if (lstat(path, &st) != 0) return "absent";
  return std::to_string(st.st_size) + "/" + std::to_string(st.st_ctim.tv_sec) + "." +
         std::to_string(st.st_ctim.tv_nsec);
}

bool inside(const fs::path& p, const fs::path& folder) {
  const std::string a = fs::weakly_canonical(p).string();
  const std::string f = fs::weakly_canonical(folder).string() + "/";
  return a.starts_with(f);
}

struct Case {
  const char* fixture;
  bool keep;
  // Names the scan must list (so the test cannot pass on an empty list), and a folder name
  // some listed file's stored path must pass through.
  std::vector<std::string> names;
  std::string folder_in_path;
};

class HostileNames : public ::testing::TestWithParam<Case> {};

TEST_P(HostileNames, RestoreWritesOnlyInsideTheDestination) {
  const Case& c = GetParam();
  ASSERT_TRUE(have_fixture(c.fixture)) << c.fixture;
  TempDir image_dir;
  const fs::path image = unpack_fixture(c.fixture, image_dir);

  // The destination lies two folders down, with files named like the targets "../x" and
  // "../../x" would reach, so an escape shows as a change next to it.
  TempDir root;
  const fs::path dest = root.path() / "a" / "b" / "dest";
  fs::create_directories(dest);
  for (const fs::path& p : {root.path() / "x", root.path() / "a" / "x", root.path() / "a" / "b" / "x"})
    write_file(p, {'k', 'e', 'e', 'p'});
  const auto before = snapshot(root.path());
  const char* absolute[] = {"/norvex-hostile-root", "/tmp/in-abs.txt", "/in-abs.txt", "/tmp/_/in-abs.txt"};
  std::map<std::string, std::string> absolute_before;
  for (const char* p : absolute) absolute_before[p] = outside_state(p);

  VolumeTable table{engine_registry()};
  table.build({image.string()}, false);
  ScanResults results;
  get_drives(table, results);
  ASSERT_EQ(results.drives.size(), 1u);
  RecordingFeedback feedback;
  UiText ui;
  Session session{results, feedback, ui, table};
  results.clear_for_scan();
  results.current_drive = 0;
  ASSERT_TRUE(scan_drive(session)) << feedback.log();

  const auto& found = results.found.entries();
  std::set<std::string> listed;
  bool folder_seen = false;
  for (const auto& r : found) {
    listed.insert(r.name);
    folder_seen = folder_seen || r.path.find("\\" + c.folder_in_path + "\\") != std::string::npos;
  }
  for (const std::string& n : c.names) EXPECT_TRUE(listed.count(n)) << "not listed: \"" << n << "\"";
  EXPECT_TRUE(folder_seen) << "no listed file lies in a folder named \"" << c.folder_in_path << "\"";

  feedback.undelete_total = 0;
  for (const auto& r : found) feedback.undelete_total += r.size;
  // Made safe, different names can meet: a file ".." and a folder ".." both become "_". A file
  // whose folder is another record's file cannot be restored (its folder cannot be made); every
  // other file must be.
  std::set<std::string> targets;
  for (const auto& r : found) targets.insert(build_target_path(dest.string(), r.path, r.name, c.keep).full());
  auto blocked = [&](const std::string& target) {
    for (fs::path p = fs::path(target).parent_path(); p != dest && p.has_relative_path(); p = p.parent_path())
      if (targets.count(p.string())) return true;
    return false;
  };
  for (const auto& r : found) {
    const std::string target = build_target_path(dest.string(), r.path, r.name, c.keep).full();
    const RestoreOutcome outcome = restore_file(session, r, dest.string(), c.keep);
    if (blocked(target)) {
      EXPECT_NE(outcome, RestoreOutcome::kRestored) << target;
      continue;
    }
    EXPECT_EQ(outcome, RestoreOutcome::kRestored) << "\"" << r.path << "\" \"" << r.name << "\"\n" << feedback.log();
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target))) << target;
  }

  // Outside the destination nothing changed, here or at the absolute names.
  auto after = snapshot(root.path());
  for (auto it = after.begin(); it != after.end();) {
    it = inside(root.path() / it->first, dest) ? after.erase(it) : std::next(it);
  }
  EXPECT_EQ(after, before);
  for (const char* p : absolute) EXPECT_EQ(outside_state(p), absolute_before[p]) << p;

  // Inside it: only folders and regular files, and every target below the destination.
  for (const auto& e : fs::recursive_directory_iterator(dest)) {
    const auto type = e.symlink_status().type();
    EXPECT_TRUE(type == fs::file_type::regular || type == fs::file_type::directory) << e.path();
  }
  for (const std::string& t : targets) EXPECT_TRUE(inside(t, dest)) << t;
}

const std::vector<std::string> kNtfsNames = {"..", "../../x", "a/b", "ctl\x01\x1b[1m\x7f\n.txt", "..\\..\\evil.txt",
                                            "/norvex-hostile-root", " .. ", ".", std::string(251, 'L') + ".txt",
                                            "in-dotdot.txt", "in-dotdot2.txt", "in-backslash.txt"};
// The FAT scan refuses names with / \ : * ? < > | and does not walk such folders.
const std::vector<std::string> kFatNames = {"..", "ctl\x01\x1b[1m\x7f\n.txt", " .. ", std::string(251, 'L') + ".txt",
                                           "in-dotdot.txt", "in-dotdot2.txt"};

INSTANTIATE_TEST_SUITE_P(
    Volumes, HostileNames,
    ::testing::Values(Case{"hostile-names-ntfs.img.gz", false, kNtfsNames, ".."},
                      Case{"hostile-names-ntfs.img.gz", true, kNtfsNames, ".."},
                      Case{"hostile-names-fat.img.gz", false, kFatNames, ".."},
                      Case{"hostile-names-fat.img.gz", true, kFatNames, ".."}),
    [](const ::testing::TestParamInfo<Case>& info) {
      return std::string(std::string_view(info.param.fixture).starts_with("hostile-names-ntfs") ? "Ntfs" : "Fat") +
             (info.param.keep ? "KeepFolders" : "Flat");
    });

}  // namespace
}  // namespace norvex::test
