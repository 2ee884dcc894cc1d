#include "volume/mount_check.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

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

}  // namespace

std::string mounted_at(const std::string& path, uint64_t offset, uint64_t length, const fs::path& sys_root) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  const bool image = S_ISREG(st.st_mode);
  const bool device = S_ISBLK(st.st_mode);
  if (!image && !device) return {};
  const Range want{offset, add_clamped(offset, length)};
  for (const MountEntry& m : read_mount_table(sys_root)) {
    // The devices the mount stands on: its own number (a kernel file system) and the device
    // its source names (a FUSE file system such as ntfs-3g on /dev/loop0).
    std::vector<dev_t> devs;
    if (m.has_dev_number && m.major != 0) devs.push_back(makedev(m.major, m.minor));
    struct stat ss {};
    const bool source_stat = !m.source.empty() && m.source[0] == '/' && ::stat(m.source.c_str(), &ss) == 0;
    if (source_stat && S_ISBLK(ss.st_mode)) devs.push_back(ss.st_rdev);
    if (image) {
      // A FUSE file system working on the image file itself.
      if (source_stat && S_ISREG(ss.st_mode) && same_file(ss, st)) return m.mount_point;
      // One whose source names no file (fusefat, exfat-fuse started by hand): the daemon
      // serving it holds the image open.
      if (!source_stat && (m.fs_type == "fuse" || m.fs_type.starts_with("fuse."))) {
        for (const MountBacking& b : mount_backings(m, sys_root)) {
          struct stat bs {};
          if (::stat(b.path.c_str(), &bs) == 0 && same_file(bs, st)) return m.mount_point;
        }
      }
      for (dev_t d : devs) {
        if (loop_backs(sys_root, d, st, want)) return m.mount_point;
      }
      continue;
    }
    for (dev_t d : devs) {
      if (d == st.st_rdev) return m.mount_point;
      const auto part = partition_of(sys_root, d);
      if (part && part->first == st.st_rdev && part->second.overlaps(want)) return m.mount_point;
    }
  }
  return {};
}

}  // namespace norvex
