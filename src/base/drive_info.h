// The drive record: one volume of the drive list, with the folders met while building the
// paths of its found files.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace norvex {

class Engine;

struct FolderRecord {
  int32_t id = 0;
  std::string fs_name;
  char drive_letter = 0;
  int32_t parent_id = 0;  // 5 stands for the volume's root folder on both file systems
  std::string name;
  bool deleted = false;
};

struct DriveInfo {
  int32_t kind = 1;  // 0 removable a-c, 1 fixed, 2 removable d-z
  char letter = 0;
  double size_mb = 0;
  bool selected = false;
  std::string fs_name;  // for display: "FAT32", "FAT", "NTFS", ... or empty
  // The engine that recognised the volume; null when none did. Scans, restores, wipes and
  // raw reads of the drive and its files go through it.
  const Engine* engine = nullptr;
  int32_t cluster_size = 0;
  int64_t total_bytes = 0;
  int64_t free_bytes = 0;
  // What the last scan of the drive could not read ("3 MFT records (3072 bytes) could not be
  // read"); empty when it read everything it looked for. Set by the engine's scan.
  std::string unread;
  // The backup boot copy the volume is read through, its main boot sector or region being
  // damaged ("exFAT backup boot region (sectors 12-23)"); empty when the main one is whole.
  std::string boot_backup;
  std::vector<FolderRecord> folders;
  int32_t folder_count() const { return static_cast<int32_t>(folders.size()); }

  // id -> position of its entry in `folders`; kept by add_folder, rebuilt by reindex_folders.
  std::unordered_map<int32_t, uint32_t> folder_index;
  void reindex_folders();
};

}  // namespace norvex
