// Whether a source's bytes belong to a mounted file system. Writing raw sectors under a
// mounted file system corrupts it (its driver caches what it read and writes back over us),
// so the wipe refuses such a source.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace norvex {

// The mount point of a file system that uses the byte range [offset, offset + length) of the
// image file or block device at path; empty when none does. Matches, in the mount table under
// sys_root: the device itself, a partition of it that overlaps the range, a FUSE mount whose
// source is the same device or file (ntfs-3g, fusefat), and a loop device backed by the file
// whose range overlaps.
std::string mounted_at(const std::string& path, uint64_t offset, uint64_t length,
                       const std::filesystem::path& sys_root = "/");

}  // namespace norvex
