/*
 * Turns the text files under a root path into lists of block devices and mounts, and answers
 * questions about one device from them. The usual path is read_block_devices, whose list
 * volume_devices narrows to what can hold a volume; a device from it is then looked up in the
 * result of read_mount_table by find_mount_point, or in udev's database by read_udev_fs, whose
 * answer fs_name_from_udev turns into a display name. No state is kept between calls. Missing or
 * malformed input gives zeros, empty values or skipped entries, not an error.
 */
#include "volume/system_devices.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

namespace norvex {

namespace fs = std::filesystem;

namespace {

// sysfs attributes are one short line; anything longer is not what we look for.
std::string read_attribute(const fs::path& p) {
  std::ifstream in(p);
  std::string line;
  if (!in || !std::getline(in, line)) return {};
  if (line.size() > 256) line.resize(256);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

// Empty text, any character that is not a digit and a value too large all give 0, so callers
// cannot tell them from a real 0. The limit is tested before the multiplication, so v * 10 + 9
// always fits.
uint64_t read_number(const fs::path& p) {
  const std::string s = read_attribute(p);
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    if (v > (UINT64_MAX - 9) / 10) return 0;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

// "8:1" -> 8, 1.
bool parse_dev_number(const std::string& s, unsigned& major, unsigned& minor) {
  // Both sides of the colon must be non-empty and used up entirely by stoul, whose exceptions
  // count as a refusal. The outputs are set only once both numbers parsed, so a failure leaves the
  // caller's values alone.
  const auto colon = s.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 >= s.size() || s.size() > 24) return false;
  try {
    std::size_t used = 0;
    const unsigned long ma = std::stoul(s.substr(0, colon), &used);
    if (used != colon) return false;
    const std::string rest = s.substr(colon + 1);
    const unsigned long mi = std::stoul(rest, &used);
    if (used != rest.size()) return false;
    major = static_cast<unsigned>(ma);
    minor = static_cast<unsigned>(mi);
    return true;
  } catch (...) {
    return false;
  }
}

// sysfs sizes are in 512-byte units; a value too large for bytes is treated as unknown.
uint64_t sectors_to_bytes(uint64_t sectors) { return sectors > UINT64_MAX / 512 ? 0 : sectors * 512; }

BlockDevice read_device(const fs::path& dir, const std::string& disk, bool removable) {
  BlockDevice d;
  d.name = dir.filename().string();
  d.disk = disk;
  d.removable = removable;
  d.has_dev_number = parse_dev_number(read_attribute(dir / "dev"), d.major, d.minor);
  d.size_bytes = sectors_to_bytes(read_number(dir / "size"));
  std::error_code ec;
  // The directory test has to come first: is_empty returns false for a missing directory, which
  // would then pass for one with holders.
  d.has_holders = fs::is_directory(dir / "holders", ec) && !fs::is_empty(dir / "holders", ec);
  return d;
}

// Callers pass the disk's name, not the partition's, so that partitions of such a disk are left
// out with it.
bool left_out_by_name(const std::string& name) {
  return name.starts_with("ram") || name.starts_with("zram") || name.starts_with("sr");
}

// Directory order is unspecified, hence the sort. It compares characters, so "sda10" comes before
// "sda2". A missing directory gives an empty list.
std::vector<std::string> sorted_children(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Mount tables escape blanks, tabs, newlines and backslashes as \ooo.
std::string decode_octal(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      const char a = s[i + 1], b = s[i + 2], c = s[i + 3];
      // "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a blank. A first digit of at most 3 keeps the value
      // within one byte; any other sequence is copied unchanged.
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        out += static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0'));
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// Must run before decode_octal: a decoded mount point may contain blanks and would be split in
// two.
std::vector<std::string> split_blanks(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string t; in >> t;) out.push_back(t);
  return out;
}

// mountinfo: id parent major:minor root mount-point options [optional...] - type source super
std::optional<MountEntry> parse_mountinfo_line(const std::string& line) {
  const std::vector<std::string> t = split_blanks(line);
  if (t.size() < 7) return std::nullopt;
  // The number of optional fields varies, so type and source are found relative to the dash. In
  // "36 35 8:1 / /mnt rw shared:1 - ext4 /dev/sda1 rw" the dash is field 7, dash[1] is "ext4" and
  // dash[2] "/dev/sda1".
  const auto dash = std::find(t.begin() + 6, t.end(), "-");
  if (dash == t.end() || t.end() - dash < 3) return std::nullopt;
  MountEntry m;
  m.has_dev_number = parse_dev_number(t[2], m.major, m.minor);
  m.root = decode_octal(t[3]);
  m.mount_point = decode_octal(t[4]);
  m.fs_type = dash[1];
  m.source = decode_octal(dash[2]);
  return m;
}

// /proc/mounts: source mount-point type options dump pass
std::optional<MountEntry> parse_mounts_line(const std::string& line) {
  const std::vector<std::string> t = split_blanks(line);
  if (t.size() < 3) return std::nullopt;
  MountEntry m;
  m.source = decode_octal(t[0]);
  m.mount_point = decode_octal(t[1]);
  m.fs_type = t[2];
  // This format names no subtree and no device number, so these entries match by source path alone
  // and count as whole file systems.
  m.root = "/";
  return m;
}

}  // namespace

fs::path under_root(const fs::path& root, const std::string& absolute) {
  const fs::path p(absolute);
  // The leading slash has to go: joining an absolute path would discard root.
  return root / p.relative_path();
}

std::vector<BlockDevice> read_block_devices(const fs::path& root) {
  std::vector<BlockDevice> out;
  const fs::path block = root / "sys" / "block";
  // Disks backed by hardware (they have a "device" link) come before virtual ones (loop,
  // device-mapper, md), each group in name order, so that the system disk usually gets c.
  std::vector<std::string> names = sorted_children(block);
  std::stable_partition(names.begin(), names.end(), [&](const std::string& n) {
    std::error_code ec;
    return fs::exists(block / n / "device", ec);
  });
  for (const std::string& disk_name : names) {
    const fs::path dir = block / disk_name;
    const bool removable = read_number(dir / "removable") == 1;
    BlockDevice disk = read_device(dir, disk_name, removable);
    std::vector<BlockDevice> parts;
    std::error_code ec;
    for (const std::string& child : sorted_children(dir)) {
      const fs::path cdir = dir / child;
      // Only partitions have this attribute; the disk's other subdirectories are passed over.
      if (!fs::exists(cdir / "partition", ec)) continue;
      BlockDevice p = read_device(cdir, disk_name, removable);
      p.partition = true;
      p.partition_number = static_cast<uint32_t>(std::min<uint64_t>(read_number(cdir / "partition"), UINT32_MAX));
      p.start_bytes = sectors_to_bytes(read_number(cdir / "start"));
      parts.push_back(std::move(p));
    }
    // Puts partition 2 before partition 10, which the name order had reversed.
    std::stable_sort(parts.begin(), parts.end(),
                     [](const BlockDevice& a, const BlockDevice& b) { return a.partition_number < b.partition_number; });
    disk.has_partitions = !parts.empty();
    out.push_back(std::move(disk));
    for (BlockDevice& p : parts) out.push_back(std::move(p));
  }
  return out;
}

std::vector<BlockDevice> volume_devices(const std::vector<BlockDevice>& all) {
  std::vector<BlockDevice> out;
  for (const BlockDevice& d : all) {
    if (left_out_by_name(d.disk) || d.size_bytes == 0 || d.has_holders) continue;
    if (!d.partition && d.has_partitions) continue;
    // An extended partition shows in sysfs as a 1 KiB stub; its logical partitions follow.
    if (d.partition && d.size_bytes <= 1024) continue;
    out.push_back(d);
  }
  return out;
}

std::vector<MountEntry> read_mount_table(const fs::path& root) {
  std::vector<MountEntry> out;
  std::ifstream info(root / "proc" / "self" / "mountinfo");
  const bool have_info = static_cast<bool>(info);
  std::ifstream mounts;
  if (!have_info) mounts.open(root / "proc" / "mounts");
  std::istream& in = have_info ? static_cast<std::istream&>(info) : mounts;
  // A mount table with more lines than this is not one we can use sensibly.
  constexpr std::size_t kMaxMounts = 100000;
  for (std::string line; out.size() < kMaxMounts && std::getline(in, line);) {
    const auto m = have_info ? parse_mountinfo_line(line) : parse_mounts_line(line);
    // Lines that do not parse are skipped and do not count towards the limit.
    if (m) out.push_back(*m);
  }
  return out;
}

std::string find_mount_point(const std::vector<MountEntry>& mounts, const BlockDevice& dev) {
  const std::string dev_path = "/dev/" + dev.name;
  const MountEntry* best = nullptr;
  for (const MountEntry& m : mounts) {
    // The number also matches when the table names the device by another path than /dev/<name>.
    const bool by_number = m.has_dev_number && dev.has_dev_number && m.major == dev.major && m.minor == dev.minor;
    if (!by_number && m.source != dev_path) continue;
    // A whole-file-system mount wins even after a subtree mount: with "/home" mounted first and
    // "/" later, the later mount point is returned. Without one, the first match stands.
    if (m.root == "/") return m.mount_point;
    if (!best) best = &m;
  }
  return best ? best->mount_point : std::string();
}

std::optional<UdevFsInfo> read_udev_fs(const fs::path& root, const BlockDevice& dev) {
  if (!dev.has_dev_number) return std::nullopt;
  std::ifstream in(root / "run" / "udev" / "data" / ("b" + std::to_string(dev.major) + ":" + std::to_string(dev.minor)));
  if (!in) return std::nullopt;
  UdevFsInfo info;
  constexpr int kMaxLines = 4096;
  int n = 0;
  for (std::string line; n++ < kMaxLines && std::getline(in, line);) {
    if (line.starts_with("E:ID_FS_TYPE=")) info.type = line.substr(13);
    else if (line.starts_with("E:ID_FS_VERSION=")) info.version = line.substr(16);
  }
  // A version without a type is no answer.
  if (info.type.empty()) return std::nullopt;
  return info;
}

std::string fs_name_from_udev(const UdevFsInfo& info) {
  if (info.type == "ntfs") return "NTFS";
  if (info.type == "exfat") return "exFAT";
  if (info.type != "vfat" && info.type != "msdos") return "";
  // Every other version, an empty one included, gives plain "FAT".
  return info.version == "FAT32" ? "FAT32" : "FAT";
}

}  // namespace norvex
