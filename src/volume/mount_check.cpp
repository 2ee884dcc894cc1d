#include "volume/mount_check.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>
#include <vector>

#include "volume/mount_table.h"
#include "volume/system_devices.h"

namespace norvex {

namespace fs = std::filesystem;

namespace {

std::string first_line(const fs::path& p) {
  std::ifstream in(p);
  std::string line;
  std::getline(in, line);
  return line;
}

std::optional<uint64_t> number_in(const fs::path& p) {
  const std::string s = first_line(p);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    if (v > (UINT64_MAX - 9) / 10) return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

fs::path sysfs_dir(const fs::path& root, dev_t dev) {
  return root / "sys" / "dev" / "block" / (std::to_string(major(dev)) + ":" + std::to_string(minor(dev)));
}

struct Range {
  uint64_t begin = 0;
  uint64_t end = UINT64_MAX;
  bool overlaps(const Range& o) const { return begin < o.end && o.begin < end; }
};

uint64_t add_clamped(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// A partition's byte range inside its disk, and the disk's device number; none for a device
// that is not a partition.
std::optional<std::pair<dev_t, Range>> partition_of(const fs::path& root, dev_t dev) {
  const fs::path dir = sysfs_dir(root, dev);
  std::error_code ec;
  if (!fs::exists(dir / "partition", ec)) return std::nullopt;
  const fs::path parent = fs::canonical(dir, ec).parent_path();
  if (ec) return std::nullopt;
  unsigned maj = 0, min = 0;
  if (std::sscanf(first_line(parent / "dev").c_str(), "%u:%u", &maj, &min) != 2) return std::nullopt;
  const uint64_t start = number_in(dir / "start").value_or(0);
  const uint64_t size = number_in(dir / "size").value_or(0);
  Range r;
  r.begin = start > UINT64_MAX / 512 ? UINT64_MAX : start * 512;
  r.end = add_clamped(r.begin, size > UINT64_MAX / 512 ? UINT64_MAX : size * 512);
  return std::make_pair(makedev(maj, min), r);
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether the loop device dev (or the loop device a partition dev belongs to) is backed by the
// file `file` in a range that overlaps `want`.
bool loop_backs(const fs::path& root, dev_t dev, const struct stat& file, const Range& want) {
  Range inside;  // the mounted range relative to the loop device
  dev_t loop = dev;
  if (const auto part = partition_of(root, dev)) {
    loop = part->first;
    inside = part->second;
  }
  const fs::path dir = sysfs_dir(root, loop) / "loop";
  std::string backing = first_line(dir / "backing_file");
  if (backing.empty()) return false;
  struct stat bs {};
  if (::stat(backing.c_str(), &bs) != 0 || !same_file(bs, file)) return false;
  const uint64_t loop_offset = number_in(dir / "offset").value_or(0);
  const uint64_t limit = number_in(dir / "sizelimit").value_or(0);
  Range in_file;
  in_file.begin = add_clamped(loop_offset, inside.begin);
  in_file.end = inside.end == UINT64_MAX ? UINT64_MAX : add_clamped(loop_offset, inside.end);
  if (limit != 0) in_file.end = std::min(in_file.end, add_clamped(loop_offset, limit));
  return in_file.overlaps(want);
}

bool is_fuse(const MountEntry& m) {
  return m.fs_type == "fuse" || m.fs_type == "fuseblk" || m.fs_type.starts_with("fuse.");
}

// Whether the mount m keeps its volume in the range `want` of the file or device st.
bool mount_uses(const MountEntry& m, const struct stat& st, const Range& want, const fs::path& sys_root) {
  const bool image = S_ISREG(st.st_mode);
  // The devices the mount stands on: its own number (a kernel file system) and the device
  // its source names (a FUSE file system such as ntfs-3g on /dev/loop0).
  std::vector<dev_t> devs;
  if (m.has_dev_number && m.major != 0) devs.push_back(makedev(m.major, m.minor));
  struct stat ss {};
  const bool source_stat = !m.source.empty() && m.source[0] == '/' && ::stat(m.source.c_str(), &ss) == 0;
  if (source_stat && S_ISBLK(ss.st_mode)) devs.push_back(ss.st_rdev);
  if (image) {
    // A FUSE file system working on the image file itself.
    if (source_stat && S_ISREG(ss.st_mode) && same_file(ss, st)) return true;
    // One whose source names no file (fusefat, exfat-fuse started by hand): the daemon
    // serving it holds the image open.
    if (!source_stat && is_fuse(m)) {
      for (const MountBacking& b : mount_backings(m, sys_root)) {
        struct stat bs {};
        if (::stat(b.path.c_str(), &bs) == 0 && same_file(bs, st)) return true;
      }
    }
    for (dev_t d : devs) {
      if (loop_backs(sys_root, d, st, want)) return true;
    }
    return false;
  }
  for (dev_t d : devs) {
    if (d == st.st_rdev) return true;
    const auto part = partition_of(sys_root, d);
    if (part && part->first == st.st_rdev && part->second.overlaps(want)) return true;
  }
  return false;
}

// The FUSE daemons (processes holding /dev/fuse open) that hold the file or device st open,
// or a partition of the device. Each is named as "FUSE process <pid> (<program>)".
std::vector<std::string> fuse_daemons_holding(const struct stat& st, const fs::path& sys_root) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator procs(sys_root / "proc", ec);
  const std::string self = std::to_string(::getpid());
  int seen = 0;
  for (; !ec && procs != fs::directory_iterator() && seen < 100000; procs.increment(ec), ++seen) {
    const std::string pid = procs->path().filename().string();
    if (pid.empty() || pid == self || !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    bool serves = false;
    bool holds = false;
    std::error_code dec;
    fs::directory_iterator fds(procs->path() / "fd", dec);
    int count = 0;
    for (; !dec && fds != fs::directory_iterator() && count < 4096; fds.increment(dec), ++count) {
      std::error_code lec;
      const fs::path target = fs::read_symlink(fds->path(), lec);
      if (lec || !target.is_absolute()) continue;
      if (target == "/dev/fuse") {
        serves = true;
        continue;
      }
      struct stat fst {};
      if (::stat(fds->path().c_str(), &fst) != 0) continue;
      if (S_ISREG(st.st_mode) && S_ISREG(fst.st_mode) && same_file(fst, st)) holds = true;
      if (S_ISBLK(st.st_mode) && S_ISBLK(fst.st_mode)) {
        const auto part = partition_of(sys_root, fst.st_rdev);
        if (fst.st_rdev == st.st_rdev || (part && part->first == st.st_rdev)) holds = true;
      }
    }
    if (!serves || !holds) continue;
    std::string program = first_line(procs->path() / "comm");
    out.push_back("FUSE process " + pid + (program.empty() ? std::string() : " (" + program + ")"));
  }
  return out;
}

bool any_fuse_mount(const std::vector<MountEntry>& mounts) {
  return std::any_of(mounts.begin(), mounts.end(), is_fuse);
}

}  // namespace

std::string mounted_at(const std::string& path, uint64_t offset, uint64_t length, const fs::path& sys_root) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) return {};
  const Range want{offset, add_clamped(offset, length)};
  const std::vector<MountEntry> mounts = read_mount_table(sys_root);
  for (const MountEntry& m : mounts) {
    if (mount_uses(m, st, want, sys_root)) return m.mount_point;
  }
  // A FUSE daemon may serve the volume under paths that cannot be tied to its mount (relative
  // ones, given in a folder it has left since): in doubt, the volume is taken as mounted.
  if (any_fuse_mount(mounts)) {
    const std::vector<std::string> daemons = fuse_daemons_holding(st, sys_root);
    if (!daemons.empty()) return daemons.front();
  }
  return {};
}

std::string folder_on_source(const std::string& folder, const std::string& path, uint64_t offset, uint64_t length,
                             const fs::path& sys_root) {
  struct stat st {};
  struct stat fst {};
  if (::stat(path.c_str(), &st) != 0) return {};
  // A folder not made yet will be made on its nearest existing parent's file system.
  std::error_code ec;
  fs::path at = fs::absolute(folder.empty() ? fs::path(".") : fs::path(folder), ec);
  for (int i = 0; i < 4096 && ::stat(at.c_str(), &fst) != 0; ++i) {
    if (ec || at == at.parent_path()) return {};
    at = at.parent_path();
  }
  if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) return {};
  const Range want{offset, add_clamped(offset, length)};
  const std::vector<MountEntry> mounts = read_mount_table(sys_root);
  std::optional<std::string> doubt;
  // The mounts of the folder's file system (a file system mounted at several places has one
  // line for each; the device number ties them).
  for (const MountEntry& m : mounts) {
    if (!m.has_dev_number || makedev(m.major, m.minor) != fst.st_dev) continue;
    if (mount_uses(m, st, want, sys_root)) return m.mount_point;
    if (is_fuse(m) && mount_backings(m, sys_root).empty() && !doubt) doubt = m.mount_point;
  }
  if (doubt && !fuse_daemons_holding(st, sys_root).empty()) return *doubt;
  return {};
}

}  // namespace norvex
