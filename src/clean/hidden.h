// The FAT or NTFS "hidden" attribute for Clean Disk's work files and folders, where the
// mounted file system exposes it: the vfat attribute ioctl, or ntfs-3g's attribute extended
// attribute. Elsewhere (ext4, fusefat) it does nothing.
#pragma once

namespace norvex {

// Gives the open file or folder the hidden attribute and no other. False when the file
// system has no such attribute.
bool set_hidden_attribute(int fd);

}  // namespace norvex
