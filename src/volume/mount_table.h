// Where a volume is mounted, found in the mount table by what lies behind each mount (a block
// device, the file behind a loop device, or the image a FUSE file system was given). Clean Disk
// works through the mounted file system; the wipe refuses a mounted volume.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "volume/system_devices.h"

namespace norvex {

// One thing a mount reads its volume from: a file or device path and the volume's byte
// offset inside it.
struct MountBacking {
  std::string path;
  uint64_t offset = 0;
  bool operator==(const MountBacking&) const = default;
};

struct MountedVolume {
  std::string mount_point;
  std::string fs_type;       // "ext4", "fuse", "fuse.fusefat", "fuseblk", ...
  std::string mount_source;  // the mount table's source field
  std::vector<MountBacking> backings;
  bool read_only = false;
  bool fuse = false;  // served by a user-space daemon
  // The device number the mount table gives the mounted file system (what stat shows as
  // st_dev for every file in it); has_dev is false where the table does not say.
  bool has_dev = false;
  uint64_t dev = 0;
};

// Paths and offsets a mount's volume can be named by: the block device itself; for a
// partition, also its disk at the partition's start; for a loop device, its backing file at
// the loop offset; for FUSE, the source when it is an existing file or device, otherwise the
// files the daemon holds open. `sys_root` is where proc/ and sys/ are looked up.
std::vector<MountBacking> mount_backings(const MountEntry& m, const std::filesystem::path& sys_root = "/");

// The mount of the volume at `offset` inside `source` (an image file or a block device),
// preferring a mount of the whole file system. Empty when it is not mounted.
std::optional<MountedVolume> find_volume_mount(const std::string& source, uint64_t offset,
                                               const std::filesystem::path& sys_root = "/");

// The mount whose mount point is `dir` (after resolving links). Empty when dir is no mount point.
std::optional<MountedVolume> mount_at(const std::string& dir, const std::filesystem::path& sys_root = "/");

// The file system name the drive list would show for a mount's type, for mounts whose volume
// cannot be read raw: "NTFS", "FAT" or empty.
std::string fs_name_from_mount_type(const std::string& fs_type);

}  // namespace norvex
