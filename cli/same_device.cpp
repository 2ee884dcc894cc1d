#include "same_device.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace norvex::cli {

namespace {

namespace fs = std::filesystem;

// Bounds the walk down stacked devices (dm on md on partitions ...).
constexpr int kMaxStackDepth = 8;

std::string sysfs_dir(dev_t dev) {
  return "/sys/dev/block/" + std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
}

// The disks a block device lies on: its own disk (the parent of a partition), and, for a
// device stacked on others, theirs.
void collect_disks(const fs::path& dir, int depth, std::set<std::string>& out) {
  std::error_code ec;
  const fs::path real = fs::canonical(dir, ec);
  if (ec || depth > kMaxStackDepth) return;
  const fs::path disk = fs::exists(real / "partition", ec) ? real.parent_path() : real;
  out.insert(disk.filename().string());
  for (const fs::path& base : {real / "slaves", disk / "slaves"}) {
    for (const auto& entry : fs::directory_iterator(base, ec)) collect_disks(entry.path(), depth + 1, out);
  }
}

std::set<std::string> disks_of(dev_t dev) {
  std::set<std::string> out;
  if (major(dev) != 0) collect_disks(sysfs_dir(dev), 0, out);
  return out;
}

// Unescapes the octal escapes (\040 for a blank) of a mountinfo field.
std::string unescape_mount_field(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      const std::string oct = s.substr(i + 1, 3);
      if (oct.size() == 3 && oct.find_first_not_of("01234567") == std::string::npos) {
        out.push_back(static_cast<char>(std::stoi(oct, nullptr, 8)));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// File systems such as btrfs report an anonymous device number; the mount table still names the
// block device they were mounted from.
dev_t mount_source_device(const fs::path& path) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  std::string best_point;
  dev_t best = 0;
  const std::string p = path.string();
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, devnum, root, point, word;
    fields >> id >> parent >> devnum >> root >> point;
    while (fields >> word && word != "-") {
    }
    std::string fstype, source;
    fields >> fstype >> source;
    point = unescape_mount_field(point);
    const bool inside = p == point || point == "/" || p.rfind(point + "/", 0) == 0;
    if (!inside || point.size() < best_point.size()) continue;
    best_point = point;
    struct stat st {};
    best = (source.rfind("/dev/", 0) == 0 && ::stat(unescape_mount_field(source).c_str(), &st) == 0 &&
            S_ISBLK(st.st_mode))
               ? st.st_rdev
               : 0;
  }
  return best;
}

dev_t destination_device(const std::string& destination) {
  std::error_code ec;
  fs::path p = fs::absolute(destination, ec);
  for (int i = 0; i < 256 && !p.empty(); ++i) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      if (major(st.st_dev) != 0) return st.st_dev;
      return mount_source_device(fs::canonical(p, ec));
    }
    if (p == p.parent_path()) break;
    p = p.parent_path();
  }
  return 0;
}

}  // namespace

std::optional<DeviceClash> find_device_clash(const std::string& destination, const std::vector<std::string>& sources) {
  const dev_t dest_dev = destination_device(destination);
  if (dest_dev == 0) return std::nullopt;
  const std::set<std::string> dest_disks = disks_of(dest_dev);
  for (const auto& source : sources) {
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) continue;
    for (const auto& disk : disks_of(st.st_rdev)) {
      if (dest_disks.count(disk)) return DeviceClash{source, destination, disk};
    }
  }
  return std::nullopt;
}

}  // namespace norvex::cli
