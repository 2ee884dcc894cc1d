#include "volume/volume_table.h"

#include "volume/mount_check.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>

#include "volume/boot_backup.h"
#include "volume/partition_table.h"
#include "volume/system_devices.h"
#include "volume/volume_stats.h"

namespace norvex {

namespace fs = std::filesystem;

namespace {

int64_t clamp_i64(uint64_t v) { return v > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(v); }

int32_t drive_kind(bool removable, char letter) {
  if (!removable) return 1;
  return letter <= 'c' ? 0 : 2;
}

}  // namespace

std::string boot_sector_label(ByteView sector, const std::string& fs_name) {
  // FAT keeps an 11-byte label in its extended boot record: at 0x47 on FAT32, 0x2B on FAT12
  // and FAT16, behind the extended boot signature 0x29 (at 0x42 and 0x26). "NO NAME" is none.
  std::size_t signature = 0, at = 0;
  if (fs_name == "FAT32") {
    signature = 0x42;
    at = 0x47;
  } else if (fs_name == "FAT") {
    signature = 0x26;
    at = 0x2B;
  } else {
    return {};
  }
  if (!sector.fits(at, 11) || sector.u8(signature) != 0x29) return {};
  std::string label;
  for (std::size_t i = 0; i < 11; ++i) {
    const uint8_t c = sector.u8(at + i);
    label.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
  }
  while (!label.empty() && label.back() == ' ') label.pop_back();
  if (label == "NO NAME") return {};
  return label;
}

namespace {

// Asks the engines which of them handles the volume of `length` bytes at `offset`.
void recognise(const EngineRegistry& engines, VolumeEntry& e, VolumeSource& src) {
  uint8_t sector[512];
  if (src.read_at(sector, sizeof sector, e.offset) != static_cast<int64_t>(sizeof sector)) return;
  // A damaged main boot sector is read as every reader of the volume will read it: through
  // its backup.
  e.boot_checked = true;
  if (auto backup = find_boot_backup(src, e.offset, e.length)) {
    std::memcpy(sector, backup->bytes.data(), std::min(sizeof sector, backup->bytes.size()));
    e.boot_backup = backup->where;
    e.boot_copy = std::make_shared<const BootBackup>(std::move(*backup));
  }
  EngineRegistry::Match m = engines.recognise(ByteView(sector, sizeof sector), e.length);
  e.engine = m.engine;
  e.fs_name = std::move(m.fs_name);
  e.label = boot_sector_label(ByteView(sector, sizeof sector), e.fs_name);
}

// Logical sector size of a block device; image files use 512.
uint32_t logical_sector_size(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 512;
  int size = 0;
  const bool ok = ::ioctl(fd, BLKSSZGET, &size) == 0;
  ::close(fd);
  return ok && size >= 512 && size <= 4096 ? static_cast<uint32_t>(size) : 512;
}

// Sizes as a mounted volume reports them: statvfs of the mount point.
bool sizes_from_mount(VolumeEntry& e, const fs::path& root) {
  if (e.mount_point.empty()) return false;
  struct statvfs st {};
  if (::statvfs(under_root(root, e.mount_point).c_str(), &st) != 0) return false;
  const uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  e.cluster_size = static_cast<int32_t>(std::min<uint64_t>(st.f_bsize, INT32_MAX));
  e.total_bytes = st.f_blocks > UINT64_MAX / std::max<uint64_t>(unit, 1) ? INT64_MAX : clamp_i64(st.f_blocks * unit);
  e.free_bytes = st.f_bavail > UINT64_MAX / std::max<uint64_t>(unit, 1) ? INT64_MAX : clamp_i64(st.f_bavail * unit);
  return true;
}

void fill_sizes(VolumeEntry& e, const fs::path& root, std::vector<std::string>& notes) {
  if (sizes_from_mount(e, root)) return;
  if (sizes_from_file_system(e, notes)) return;
  // Nothing to ask: the volume's extent is its size, nothing known to be free.
  e.total_bytes = clamp_i64(e.length);
  e.free_bytes = 0;
  e.cluster_size = 0;
}

// Opens a source this user has no rights on through the device service (null when it cannot).
using ServiceOpener = std::function<std::unique_ptr<FileSource>(const std::string& path, int direct_error)>;

class Builder {
 public:
  using Letters = std::map<std::pair<std::string, uint64_t>, char>;
  Builder(const EngineRegistry& engines, std::vector<VolumeEntry>& entries, std::vector<std::string>& notes,
          const fs::path& root, DeviceService* service, ServiceOpener service_open, Letters& letters)
      : engines_(engines), entries_(entries), notes_(notes), root_(root), service_(service),
        service_open_(std::move(service_open)), letters_(letters) {}

  void add_source(const std::string& path);
  void add_system_devices();

 private:
  const BlockDevice* device_by_number(dev_t rdev);
  const BlockDevice* partition_at(const BlockDevice& disk, uint64_t offset);
  void describe_device(VolumeEntry& e, const BlockDevice* dev);
  void add_unopened(const std::string& path, const BlockDevice* dev, uint64_t length, int err, bool note = true);
  void add(VolumeEntry e, bool removable);
  bool listed(const std::string& device_name) const;
  char letter_for(const VolumeEntry& e) const;

  const EngineRegistry& engines_;
  std::vector<VolumeEntry>& entries_;
  std::vector<std::string>& notes_;
  fs::path root_;
  DeviceService* service_;
  ServiceOpener service_open_;
  // The system's devices and mounts, read when a source first needs them: an image file
  // never does. The device service describes the real machine only; a test's fake root is
  // read as sysfs.
  const std::vector<BlockDevice>& devices() {
    if (!devices_ && service_ && root_ == "/") devices_ = service_->block_devices();
    if (!devices_) devices_ = read_block_devices(root_);
    return *devices_;
  }
  const std::vector<MountEntry>& mounts() {
    if (!mounts_) mounts_ = read_mount_table(root_);
    return *mounts_;
  }
  std::optional<std::vector<BlockDevice>> devices_;
  std::optional<std::vector<MountEntry>> mounts_;
  Letters& letters_;
};

const BlockDevice* Builder::device_by_number(dev_t rdev) {
  for (const BlockDevice& d : devices())
    if (d.has_dev_number && d.major == ::major(rdev) && d.minor == ::minor(rdev)) return &d;
  return nullptr;
}

const BlockDevice* Builder::partition_at(const BlockDevice& disk, uint64_t offset) {
  for (const BlockDevice& d : devices())
    if (d.partition && d.disk == disk.name && d.start_bytes == offset) return &d;
  return nullptr;
}

bool Builder::listed(const std::string& device_name) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const VolumeEntry& e) { return !e.device_name.empty() && e.device_name == device_name; });
}

void Builder::describe_device(VolumeEntry& e, const BlockDevice* dev) {
  if (!dev) return;
  e.device_name = dev->name;
  if (!dev->service_facts) e.mount_point = find_mount_point(mounts(), *dev);
  else if (!dev->mount_points.empty()) e.mount_point = dev->mount_points.front();
}

// The letter the volume had before; else the first letter never given in this run; else
// (after many images) the first letter no present volume holds.
char Builder::letter_for(const VolumeEntry& e) const {
  auto taken = [&](char l) {
    return std::any_of(entries_.begin(), entries_.end(), [l](const VolumeEntry& x) { return x.letter == l; });
  };
  if (const auto known = letters_.find({e.source, e.offset}); known != letters_.end() && !taken(known->second)) {
    return known->second;
  }
  for (char l = 'c'; l <= 'z'; ++l) {
    const bool given = std::any_of(letters_.begin(), letters_.end(), [l](const auto& k) { return k.second == l; });
    if (!given && !taken(l)) return l;
  }
  for (char l = 'c'; l <= 'z'; ++l) {
    if (!taken(l)) return l;
  }
  return 0;
}

void Builder::add(VolumeEntry e, bool removable) {
  const char letter = letter_for(e);
  if (letter == 0) {
    notes_.push_back("No drive letter left for " + e.source);
    return;
  }
  e.letter = letter;
  letters_[{e.source, e.offset}] = letter;
  e.kind = drive_kind(removable, e.letter);
  fill_sizes(e, root_, notes_);
  if (e.label.empty()) e.label = label_from_file_system(e);
  entries_.push_back(std::move(e));
}

// A source that cannot be opened still gets its drive, so that a scan of it reports why.
// The file system comes from udev when it knows the device.
void Builder::add_unopened(const std::string& path, const BlockDevice* dev, uint64_t length, int err, bool note) {
  VolumeEntry e;
  e.source = path;
  e.length = length;
  describe_device(e, dev);
  if (dev && dev->service_facts) {
    if (!dev->fs_type.empty()) e.fs_name = fs_name_from_udev(UdevFsInfo{dev->fs_type, dev->fs_version});
  } else if (dev) {
    if (const auto info = read_udev_fs(root_, *dev)) e.fs_name = fs_name_from_udev(*info);
  }
  if (note) notes_.push_back(path + ": " + std::strerror(err));
  e.open_error = err;
  e.service_opens = !note;
  if (dev && dev->partition) e.partition = dev->partition_number;
  add(std::move(e), dev && dev->removable);
}

void Builder::add_source(const std::string& path) {
  struct stat st {};
  const bool have_stat = ::stat(path.c_str(), &st) == 0;
  const bool block = have_stat && S_ISBLK(st.st_mode);
  const BlockDevice* dev = block ? device_by_number(st.st_rdev) : nullptr;
  auto opened = std::make_unique<FileSource>(path, false);
  // A source the user named but has no rights on: ask the device service for it now, so that
  // its partitions and file systems can be read.
  if (!opened->ok() && service_open_) {
    if (auto via = service_open_(path, opened->error_code())) opened = std::move(via);
  }
  FileSource& whole = *opened;
  if (!whole.ok()) {
    const uint64_t length = dev ? dev->size_bytes : (have_stat && S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0);
    add_unopened(path, dev, length, whole.error_code());
    return;
  }
  const PartitionLayout layout = read_partition_table(whole, block ? logical_sector_size(path) : 512);
  if (layout.scheme == PartitionScheme::kNone) {
    VolumeEntry e;
    e.source = path;
    e.length = whole.size();
    recognise(engines_, e, whole);
    describe_device(e, dev);
    add(std::move(e), dev && dev->removable);
    return;
  }
  uint32_t number = 0;
  for (const PartitionSpan& p : layout.partitions) {
    VolumeEntry e;
    e.source = path;
    e.offset = p.offset;
    e.length = p.length;
    e.partition = ++number;
    recognise(engines_, e, whole);
    if (dev && !dev->partition) describe_device(e, partition_at(*dev, p.offset));
    add(std::move(e), dev && dev->removable);
  }
}

void Builder::add_system_devices() {
  for (const BlockDevice& d : volume_devices(devices())) {
    if (listed(d.name)) continue;
    // The machine's devices are not opened through the service here: that could ask for a
    // password for every device before the user has chosen one. A scan asks for its drive.
    const std::string path = d.node.empty() ? under_root(root_, "/dev/" + d.name).string() : d.node;
    FileSource src(path, false);
    if (!src.ok()) {
      // A device the service listed is asked for when it is scanned: no rights yet is no news.
      const bool service_asks = d.service_facts && (src.error_code() == EACCES || src.error_code() == EPERM);
      add_unopened(path, &d, d.size_bytes, src.error_code(), !service_asks);
      continue;
    }
    // A whole disk whose partitions have no device nodes (a loop device set up without
    // partition scanning, a disk in a container) is split by its own partition table, as
    // an image file is.
    if (!d.partition) {
      const PartitionLayout layout = read_partition_table(src, logical_sector_size(path));
      if (layout.scheme != PartitionScheme::kNone) {
        uint32_t number = 0;
        for (const PartitionSpan& p : layout.partitions) {
          VolumeEntry e;
          e.source = path;
          e.offset = p.offset;
          e.length = p.length;
          e.partition = ++number;
          recognise(engines_, e, src);
          e.device_name = d.name;  // no node of its own: known by its disk
          add(std::move(e), d.removable);
        }
        continue;
      }
    }
    VolumeEntry e;
    e.source = path;
    e.length = src.size() != 0 ? src.size() : d.size_bytes;
    if (d.partition) e.partition = d.partition_number;
    recognise(engines_, e, src);
    describe_device(e, &d);
    add(std::move(e), d.removable);
  }
}

}  // namespace

void VolumeTable::build(const std::vector<std::string>& sources, bool include_system, const fs::path& sys_root) {
  entries_.clear();
  notes_.clear();
  read_descriptors_.clear();
  refused_.clear();
  Builder builder(engines_, entries_, notes_, sys_root, service_.get(), [this](const std::string& path, int direct_error) {
    auto src = open_through_service(path, false, direct_error, 0, UINT64_MAX);
    if (src) keep_read_descriptor(path, *src);
    return src;
  }, letters_);
  for (const std::string& s : sources) builder.add_source(s);
  if (include_system) builder.add_system_devices();
  std::stable_sort(entries_.begin(), entries_.end(),
                   [](const VolumeEntry& a, const VolumeEntry& b) { return a.letter < b.letter; });
  // Every reader of a drive lays the backup decided here; a volume not read here (no rights
  // yet) is decided by its first reader.
  forget_boot_backups();
  for (const VolumeEntry& e : entries_)
    if (e.boot_checked) set_boot_backup(e.letter, e.boot_copy);
}

const VolumeEntry* VolumeTable::find(char letter) const {
  for (const VolumeEntry& e : entries_)
    if (e.letter == letter) return &e;
  return nullptr;
}

VolumeTable::ReadDescriptor::~ReadDescriptor() {
  if (fd >= 0) ::close(fd);
}

OpenResult VolumeTable::open(char letter, bool write) {
  const VolumeEntry* e = find(letter);
  if (!e) return {nullptr, ENOENT};
  const uint64_t length = e->length != 0 ? e->length : UINT64_MAX;
  // Raw writes under a mounted file system would corrupt it.
  if (write && !mounted_at(e->source, e->offset, length).empty()) return {nullptr, EBUSY};
  if (!write) {
    if (const auto known = read_descriptors_.find(e->source); known != read_descriptors_.end()) {
      const int fd = ::fcntl(known->second->fd, F_DUPFD_CLOEXEC, 0);
      if (fd >= 0) return {std::make_unique<FileSource>(fd, known->second->whole, e->offset, length), 0};
    }
  }
  auto src = std::make_unique<FileSource>(e->source, write, e->offset, length);
  if (!src->ok()) {
    // A device that is held exclusively (mounted) is not opened for writing another way.
    if (write && src->error_code() == EBUSY) return {nullptr, EBUSY};
    bool abandoned = false;
    auto via = open_through_service(e->source, write, src->error_code(), e->offset, length, &abandoned);
    // Given up at the user's Stop: not a lack of rights, and nothing to report.
    if (!via) return {nullptr, abandoned ? ECANCELED : src->error_code()};
    src = std::move(via);
  }
  if (!write) keep_read_descriptor(e->source, *src);
  return {std::move(src), 0};
}

std::string VolumeTable::mount_point_of(char letter) {
  const VolumeEntry* e = find(letter);
  if (!e) return {};
  return mounted_at(e->source, e->offset, e->length != 0 ? e->length : UINT64_MAX);
}

std::string VolumeTable::folder_on_drive(char letter, const std::string& folder) {
  const VolumeEntry* e = find(letter);
  if (!e) return {};
  return folder_on_source(folder, e->source, e->offset, e->length != 0 ? e->length : UINT64_MAX);
}

void VolumeTable::keep_read_descriptor(const std::string& path, const FileSource& src) {
  const int keep = ::fcntl(src.descriptor(), F_DUPFD_CLOEXEC, 0);
  if (keep >= 0) read_descriptors_[path] = std::make_shared<const ReadDescriptor>(keep, src.whole_size());
}

std::unique_ptr<FileSource> VolumeTable::open_through_service(const std::string& path, bool write, int direct_error,
                                                              uint64_t offset, uint64_t length, bool* abandoned) {
  // Only a lack of rights is the service's business: a missing or busy device stays an error.
  if (!service_ || (direct_error != EACCES && direct_error != EPERM)) return nullptr;
  if (refused_.count({path, write})) return nullptr;
  const ServiceOpen got = service_->open_device(path, write);
  if (got.fd < 0) {
    // Refused, cancelled or not there: the scan reports the missing rights; later readers of
    // the same source do not ask again. A request this program gave up (Stop) decided nothing.
    if (!got.abandoned) refused_.insert({path, write});
    if (abandoned) *abandoned = got.abandoned;
    return nullptr;
  }
  struct stat st {};
  uint64_t whole = 0;
  if (::fstat(got.fd, &st) == 0 && S_ISBLK(st.st_mode)) {
    if (::ioctl(got.fd, BLKGETSIZE64, &whole) != 0) whole = 0;
  } else if (st.st_size > 0) {
    whole = static_cast<uint64_t>(st.st_size);
  }
  return std::make_unique<FileSource>(got.fd, whole, offset, length);
}

void get_drives(const VolumeTable& table, ScanResults& results) {
  results.drives.clear();
  for (const VolumeEntry& e : table.entries()) {
    const int64_t mb = e.total_bytes / 1048576;
    if (mb <= 0) continue;
    DriveInfo d;
    d.kind = e.kind;
    d.letter = e.letter;
    d.size_mb = static_cast<double>(mb);
    d.selected = e.letter == 'c';
    d.fs_name = e.fs_name;
    d.engine = e.engine;
    d.cluster_size = e.cluster_size;
    d.total_bytes = e.total_bytes;
    d.free_bytes = e.free_bytes;
    d.boot_backup = e.boot_backup;
    results.drives.push_back(std::move(d));
  }
}

}  // namespace norvex
