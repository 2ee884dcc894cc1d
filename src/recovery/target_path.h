// Where a restored file goes. The destination folder is the user's choice; everything below it
// (the former folders of a file and its name) was read from the disk being recovered and is
// therefore outside input: each such component is made safe on its own, folders are created
// without following symbolic links, and the result never leaves the destination folder.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace norvex {

// A name read from a disk, made usable as exactly one component of a path on this machine:
// "/" and control characters (C0, DEL and C1) become "_"; an empty name and the names "." and
// ".." become "_". Any other name is kept byte for byte, so the mapping is deterministic.
std::string safe_component(std::string_view name);

// The folder names below the drive root of a stored path: "C:\DOCS\OLD\" gives {"DOCS", "OLD"}
// and "C:\" gives nothing. The drive part is the first three characters when they are a drive
// root; a path without one is folder names from its start ("Error" gives {"Error"}, never a
// folder cut out of the word). Empty pieces between
// doubled backslashes are dropped, as a doubled separator stands for one. Names come back as
// stored; safe_component is applied by build_target_path.
std::vector<std::string> relative_folders(std::string_view stored_path);

struct TargetPath {
  std::string destination;           // the destination folder, as given
  std::vector<std::string> folders;  // safe folder components below it (keep-folder-structure)
  std::string name;                  // safe file name

  // The folder that holds the file, and the file itself, as path text ("/" separated, with
  // no doubled separator after a destination that ends in "/", such as "/").
  std::string folder_path() const;
  std::string full() const;
};

// Builds the target of a record's restore: destination, then (with keep) its former folders,
// then its name, each disk-derived component made safe.
TargetPath build_target_path(std::string_view destination, std::string_view stored_path, std::string_view name,
                             bool keep);

// An open handle on the folder that is to hold a target. With create set the destination and
// the folders below it are created when missing; the folders below the destination are walked
// one by one without following a symbolic link, so a link planted under the destination (or a
// file where a folder should be) stops the walk instead of leading elsewhere.
class TargetFolder {
 public:
  TargetFolder(const TargetPath& target, bool create);
  ~TargetFolder();
  TargetFolder(const TargetFolder&) = delete;
  TargetFolder& operator=(const TargetFolder&) = delete;

  bool ok() const { return fd_ >= 0 && error_ == 0; }
  // errno of the step that failed (ELOOP for a symbolic link in the way); 0 when ok.
  int error() const { return error_; }
  int fd() const { return fd_; }
  // ELOOP when `name` is a symbolic link in this folder, else 0. A link at the file's own
  // name only matters when the file is to replace what is there.
  int link_at(const std::string& name) const;

 private:
  int fd_ = -1;
  int error_ = 0;
};

}  // namespace norvex
