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
// When no mount can be tied to it but a FUSE daemon (a process holding /dev/fuse) holds the
// file or device open, the volume counts as mounted all the same and the daemon is named:
// its mount may have been started with paths this process cannot resolve.
std::string mounted_at(const std::string& path, uint64_t offset, uint64_t length,
                       const std::filesystem::path& sys_root = "/");

// The mount point of the file system that holds the existing folder `folder` when that file
// system keeps its bytes in the range [offset, offset + length) of the image file or block
// device at path (a loop device backed by the file in that range, a FUSE file system served
// from it, the device or a partition of it); empty when it does not. A FUSE file system whose
// daemon cannot be found counts as served from path while a FUSE daemon holds path open. A
// folder that does not exist yet is judged by its nearest existing parent.
std::string folder_on_source(const std::string& folder, const std::string& path, uint64_t offset, uint64_t length,
                             const std::filesystem::path& sys_root = "/");

}  // namespace norvex
