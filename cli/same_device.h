// Recovering onto the disk being recovered from overwrites the very data being recovered. These
// helpers find out whether a destination folder lies on a block device that shares a disk with
// one of the sources of a run. Image files as sources never clash.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace norvex::cli {

struct DeviceClash {
  std::string source;       // the source as given
  std::string destination;  // the destination folder as given
  std::string disk;         // the disk both lie on, as its kernel name (sda, nvme0n1, loop3)
};

// The first source that is a block device on a disk the destination's file system also lies on
// (the same device, another partition of the same disk, or a disk under a device-mapper or RAID
// device holding the destination). A destination that does not exist yet is judged by its
// nearest existing parent.
std::optional<DeviceClash> find_device_clash(const std::string& destination, const std::vector<std::string>& sources);

}  // namespace norvex::cli
