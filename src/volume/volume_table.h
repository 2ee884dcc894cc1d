// The volume table: drive letters for the volumes Norvex can scan. Sources named by the user
// come first (a partitioned image or disk gives one drive per partition, in table order),
// then, unless left out, the machine's own block devices that hold a volume. Letters run
// from c to z in that order; a later build keeps the letters of the volumes still there and
// gives new ones the next letters not used yet. Entries stand in letter order.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/engine.h"
#include "base/scan_results.h"
#include "volume/device_service.h"
#include "volume/source.h"

namespace norvex {

struct VolumeEntry {
  char letter = 0;
  std::string source;       // image file or block device path
  uint64_t offset = 0;      // byte range of the volume inside the source
  uint64_t length = 0;
  int32_t kind = 1;         // as DriveInfo::kind: 0 removable a-c, 1 fixed, 2 removable d-z
  std::string fs_name;      // the name the recognising engine gives ("NTFS", "FAT32", ...) or empty
  const Engine* engine = nullptr;  // the engine that recognised the volume, or null
  int32_t cluster_size = 0;
  int64_t total_bytes = 0;
  int64_t free_bytes = 0;
  std::string mount_point;  // empty when not mounted
  std::string device_name;  // kernel name ("sdb1"); empty for image files
  uint32_t partition = 0;   // number of the partition inside its source (from 1); 0 for a whole source
  int open_error = 0;       // errno of a source that could not be opened for reading; 0 when it could
  bool service_opens = false;  // the device service will be asked for it when it is scanned
  std::string label;        // the volume's label (boot sector or file system), when it has one
  // The backup boot copy the volume is read through because its main one is damaged
  // ("FAT32 backup boot sector (sector 6)"); empty when the main one is whole.
  std::string boot_backup;
  // That copy itself, decided once when the volume was recognised and handed to every reader
  // of the drive; boot_checked is false where the volume could not be read to decide.
  std::shared_ptr<const BootBackup> boot_copy;
  bool boot_checked = false;
};

class VolumeTable : public SourceProvider {
 public:
  // `engines` recognise each volume and give its figures; it must outlive the table.
  explicit VolumeTable(const EngineRegistry& engines) : engines_(engines) {}

  // Rebuilds the table. `sys_root` is where sys/, proc/, run/ and dev/ are looked up.
  void build(const std::vector<std::string>& sources, bool include_system,
             const std::filesystem::path& sys_root = "/");

  const std::vector<VolumeEntry>& entries() const { return entries_; }
  const VolumeEntry* find(char letter) const;
  // Why a source or device got no drive (no letter left, ...), one line each.
  const std::vector<std::string>& notes() const { return notes_; }

  // Reading opens each source once and hands every later reader a duplicate of that
  // descriptor: a restore of thousands of files creates two readers per file, and opening
  // the path again for each costs more than the small files' reads. Writing always opens
  // the path anew.
  OpenResult open(char letter, bool write) override;
  std::string mount_point_of(char letter) override;
  std::string folder_on_drive(char letter, const std::string& folder) override;

  // The service that lists the machine's devices (when the table reads the real root "/")
  // and opens a source this user has no rights on. By default the system's udisks2; null
  // leaves sysfs and direct opening only. A source it refuses (or cannot open) stays refused,
  // without asking the user again, until the next build.
  void set_device_service(std::shared_ptr<DeviceService> service) { service_ = std::move(service); }

 private:
  // After a direct open failed with direct_error: the source opened through the service,
  // or null (`abandoned` set when the request was given up at a Stop, which open() answers
  // with ECANCELED).
  std::unique_ptr<FileSource> open_through_service(const std::string& path, bool write, int direct_error,
                                                   uint64_t offset, uint64_t length, bool* abandoned = nullptr);
  void keep_read_descriptor(const std::string& path, const FileSource& src);

  struct ReadDescriptor {
    int fd = -1;
    uint64_t whole = 0;
    ReadDescriptor(int f, uint64_t w) : fd(f), whole(w) {}
    ReadDescriptor(const ReadDescriptor&) = delete;
    ReadDescriptor& operator=(const ReadDescriptor&) = delete;
    ~ReadDescriptor();
  };

  const EngineRegistry& engines_;
  std::vector<VolumeEntry> entries_;
  // The letter each volume (source and offset) was given, kept from build to build so that a
  // drive keeps its letter while the program runs; new volumes get letters not used before.
  std::map<std::pair<std::string, uint64_t>, char> letters_;
  std::vector<std::string> notes_;
  std::map<std::string, std::shared_ptr<const ReadDescriptor>> read_descriptors_;
  std::shared_ptr<DeviceService> service_ = system_device_service();
  std::set<std::pair<std::string, bool>> refused_;  // (source, write) the service did not open
};

// The label a FAT boot sector carries (fs_name "FAT32" or "FAT"), blanks at the end cut; empty
// for other file systems and for "NO NAME". Bytes outside printable ASCII read as "?".
std::string boot_sector_label(ByteView sector, const std::string& fs_name);

// Fills the drive list from the table: one DriveInfo per volume of at least 1 MiB, in table
// order, each with the engine that recognised it; only drive c starts ticked.
// (Front ends that keep ticks across rebuilds set `selected` themselves afterwards.)
void get_drives(const VolumeTable& table, ScanResults& results);

}  // namespace norvex
