// What the running system says about its block devices and mounts: sysfs, the mount table
// and udev's database, all read under a root path so that tests can point it at a small
// fake tree instead of the host's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace norvex {

struct BlockDevice {
  std::string name;       // kernel name: "sda", "sda1", "nvme0n1p2"
  std::string disk;       // the whole disk it belongs to (itself for a disk)
  unsigned major = 0, minor = 0;
  bool has_dev_number = false;
  uint64_t size_bytes = 0;   // sysfs "size" counts 512-byte units whatever the sector size
  uint64_t start_bytes = 0;  // partitions: offset inside the disk
  bool removable = false;    // the disk's flag
  bool partition = false;
  uint32_t partition_number = 0;
  bool has_partitions = false;  // disks only
  bool has_holders = false;     // claimed by device-mapper, md, ...: the holder is the volume
  // Set when the list came from the device service (udisks2) instead of sysfs.
  std::string node;             // the device node; empty means /dev/<name> under the root
  bool service_facts = false;   // fs_type, fs_version and mount_points below are the service's
  std::string fs_type, fs_version;
  std::vector<std::string> mount_points;
};

// Every disk of <root>/sys/block, hardware disks first, each group in name order, each disk
// followed by its partitions in number order. Unreadable or malformed attributes read as 0.
std::vector<BlockDevice> read_block_devices(const std::filesystem::path& root);

// The devices that hold a volume, in the order above: partitions, and whole disks without
// partitions; size 0, RAM disks, optical drives, extended-partition containers and devices
// claimed by a holder are left out.
std::vector<BlockDevice> volume_devices(const std::vector<BlockDevice>& all);

struct MountEntry {
  bool has_dev_number = false;
  unsigned major = 0, minor = 0;
  std::string root;         // the mounted subtree ("/" for a whole file system)
  std::string mount_point;  // octal escapes decoded
  std::string fs_type;
  std::string source;       // "/dev/sdb1", or whatever the file system put there
};

// <root>/proc/self/mountinfo, or <root>/proc/mounts when that is missing.
std::vector<MountEntry> read_mount_table(const std::filesystem::path& root);

// The mount point of the device, matched by device number or by its /dev path; prefers a
// mount of the whole file system. Empty when the device is not mounted.
std::string find_mount_point(const std::vector<MountEntry>& mounts, const BlockDevice& dev);

// udev's "ID_FS_TYPE" and "ID_FS_VERSION" for the device, from <root>/run/udev/data; lets a
// user without read rights on the device still see which file system it holds.
struct UdevFsInfo {
  std::string type, version;
};
std::optional<UdevFsInfo> read_udev_fs(const std::filesystem::path& root, const BlockDevice& dev);

// "NTFS", "FAT32", "FAT" or empty from udev's answer (the boot sector is read when it can be).
std::string fs_name_from_udev(const UdevFsInfo& info);

// A path as seen under root: "/media/x" under "/tmp/fake" is "/tmp/fake/media/x".
std::filesystem::path under_root(const std::filesystem::path& root, const std::string& absolute);

}  // namespace norvex
