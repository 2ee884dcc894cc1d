#include "clean/hidden.h"

#include <linux/msdos_fs.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>

#include <cstdint>

namespace norvex {

namespace {

constexpr uint32_t kHidden = 0x02;  // the attribute bit FAT and NTFS share
constexpr const char* kNtfs3gAttributes = "system.ntfs_attrib";

}  // namespace

bool set_hidden_attribute(int fd) {
  // ntfs-3g takes the attribute word little-endian and keeps the folder bit itself.
  const uint8_t le[4] = {kHidden, 0, 0, 0};
  if (::fsetxattr(fd, kNtfs3gAttributes, le, sizeof le, 0) == 0) return true;
  uint32_t fat = kHidden;
  return ::ioctl(fd, FAT_IOCTL_SET_ATTRIBUTES, &fat) == 0;
}

}  // namespace norvex
