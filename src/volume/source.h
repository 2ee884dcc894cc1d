// The smallest interface to a volume's bytes: its size, a read and a write at a byte offset.
// Files and block devices, partitions inside them, and memory buffers (tests, fuzzing) all
// implement it; TBuffer sits on top.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "volume/boot_backup.h"

namespace norvex {

class VolumeSource {
 public:
  virtual ~VolumeSource() = default;
  // Size of the volume in bytes.
  virtual uint64_t size() const = 0;
  // Reads up to n bytes at offset; returns the bytes read (short at the end), or -1 on error.
  virtual int64_t read_at(void* dest, std::size_t n, uint64_t offset) = 0;
  // Writes n bytes at offset; returns the bytes written, or -1 on error.
  virtual int64_t write_at(const void* src, std::size_t n, uint64_t offset) = 0;
  // A hint that [offset, offset + n) will be read soon: a source that can starts reading it
  // in the background. Nothing is promised.
  virtual void will_need(uint64_t /*offset*/, uint64_t /*n*/) {}
  // Reads n bytes at offset only if the source holds them in memory already, without waiting
  // for the device: the bytes read when they all were (fewer near the end), else -1 and the
  // caller reads them with read_at. A source that cannot tell always says -1.
  virtual int64_t read_if_held(void* /*dest*/, std::size_t /*n*/, uint64_t /*offset*/) { return -1; }
};

// Outcome of opening a drive's source: the source, or the errno that prevented it.
struct OpenResult {
  std::unique_ptr<VolumeSource> source;
  int error_code = 0;
};

// Maps a lower-case drive letter to its source. The volume table implements it for real
// devices and images; tests and fuzzers use MemorySourceProvider.
class SourceProvider {
 public:
  virtual ~SourceProvider() = default;
  // Opens the drive for reading (write=false) or for writing (write=true). Implementations
  // over files and devices refuse writing (EBUSY) while a file system on the drive is mounted.
  virtual OpenResult open(char letter, bool write) = 0;
  // Where a file system on the drive's bytes is mounted; empty when it is not (or the source
  // cannot be mounted at all, as a volume in memory).
  virtual std::string mount_point_of(char /*letter*/) { return {}; }
  // The mount point of the file system holding the existing folder when that file system
  // keeps its bytes on the drive's bytes (restoring there would write into the volume being
  // read); empty when it does not.
  virtual std::string folder_on_drive(char /*letter*/, const std::string& /*folder*/) { return {}; }

  // The backup boot copy every reader of the drive lays over its first sectors, its main boot
  // sector or region being damaged; null when the main one is used (or the drive cannot be
  // opened). Decided once per drive and kept with it: by the drive table when it recognises
  // the volume (set_boot_backup), else on the first asking. Readers made by the thousand (two
  // per restored file) do not look at the boot sector again. `opened`, when given, is a source
  // of the drive already open for reading, which the first asking decides on.
  std::shared_ptr<const BootBackup> boot_backup_of(char letter, VolumeSource* opened = nullptr);
  // Records the decision for the drive, taken where the volume was recognised.
  void set_boot_backup(char letter, std::shared_ptr<const BootBackup> backup);

 protected:
  // Drops the decisions kept (the drives were listed anew, or one was replaced).
  void forget_boot_backups();
  void forget_boot_backup(char letter);

 private:
  std::mutex boot_mutex_;
  std::map<char, std::shared_ptr<const BootBackup>> boot_backups_;
};

// A byte range [offset, offset+length) of a file or block device, opened by path.
class FileSource : public VolumeSource {
 public:
  // Opens path read-only or read-write (a block device for writing exclusively, which the
  // kernel refuses with EBUSY while the device is mounted). On failure error_code() holds the
  // errno.
  FileSource(const std::string& path, bool write, uint64_t offset = 0, uint64_t length = UINT64_MAX);
  // Adopts fd, an open descriptor of a file or device of `whole` bytes.
  FileSource(int fd, uint64_t whole, uint64_t offset, uint64_t length);
  ~FileSource() override;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  bool ok() const { return fd_ >= 0; }
  int error_code() const { return error_; }
  uint64_t size() const override { return length_; }
  // The descriptor and the size of the whole file or device, not only this byte range.
  int descriptor() const { return fd_; }
  uint64_t whole_size() const { return whole_; }
  int64_t read_at(void* dest, std::size_t n, uint64_t offset) override;
  int64_t write_at(const void* src, std::size_t n, uint64_t offset) override;
  void will_need(uint64_t offset, uint64_t n) override;
  int64_t read_if_held(void* dest, std::size_t n, uint64_t offset) override;

 private:
  int fd_ = -1;
  bool nowait_refused_ = false;  // the kernel does not read this descriptor without waiting
  int error_ = 0;
  uint64_t whole_ = 0;
  uint64_t base_ = 0;
  uint64_t length_ = 0;
};

// A volume held in memory. Shares its bytes with the provider that made it, so writes are
// seen by later opens (as on a real device).
class MemorySource : public VolumeSource {
 public:
  explicit MemorySource(std::shared_ptr<std::vector<uint8_t>> bytes) : bytes_(std::move(bytes)) {}
  uint64_t size() const override { return bytes_->size(); }
  int64_t read_at(void* dest, std::size_t n, uint64_t offset) override;
  int64_t write_at(const void* src, std::size_t n, uint64_t offset) override;
  int64_t read_if_held(void* dest, std::size_t n, uint64_t offset) override { return read_at(dest, n, offset); }

 private:
  std::shared_ptr<std::vector<uint8_t>> bytes_;
};

// Serves in-memory volumes by letter.
class MemorySourceProvider : public SourceProvider {
 public:
  void add(char letter, std::shared_ptr<std::vector<uint8_t>> bytes);
  OpenResult open(char letter, bool write) override;

 private:
  std::vector<std::pair<char, std::shared_ptr<std::vector<uint8_t>>>> volumes_;
};

// Byte ranges [from, to) of a volume, for FaultySource.
struct ByteRange {
  uint64_t from = 0;
  uint64_t to = 0;
};

// A memory volume that behaves like a failing disk (tests, fuzzing). A read that reaches an
// unreadable range delivers the bytes before it, or fails (-1) when it starts inside it, as
// pread does on a device with bad sectors. The first read that crosses a "short" position
// stops there without an error, as a device may now and then; later reads go through.
class FaultySource : public VolumeSource {
 public:
  FaultySource(std::shared_ptr<std::vector<uint8_t>> bytes, std::vector<ByteRange> unreadable,
               std::vector<uint64_t> short_at)
      : bytes_(std::move(bytes)), unreadable_(std::move(unreadable)), short_at_(std::move(short_at)) {}
  uint64_t size() const override { return bytes_->size(); }
  int64_t read_at(void* dest, std::size_t n, uint64_t offset) override;
  int64_t write_at(const void* src, std::size_t n, uint64_t offset) override;

 private:
  std::shared_ptr<std::vector<uint8_t>> bytes_;
  std::vector<ByteRange> unreadable_;
  std::vector<uint64_t> short_at_;
};

// Serves one FaultySource per letter.
class FaultySourceProvider : public SourceProvider {
 public:
  void add(char letter, std::shared_ptr<std::vector<uint8_t>> bytes, std::vector<ByteRange> unreadable,
           std::vector<uint64_t> short_at = {});
  OpenResult open(char letter, bool write) override;

 private:
  struct Volume {
    char letter;
    std::shared_ptr<std::vector<uint8_t>> bytes;
    std::vector<ByteRange> unreadable;
    std::vector<uint64_t> short_at;
  };
  std::vector<Volume> volumes_;
};

}  // namespace norvex

namespace norvex {

// Serves drives that are byte ranges of files or block devices, by letter. The volume table
// fills one; engine tests use it directly with fixture images.
class PathSourceProvider : public SourceProvider {
 public:
  struct Entry {
    char letter;
    std::string path;
    uint64_t offset = 0;
    uint64_t length = UINT64_MAX;
  };
  void add(char letter, std::string path, uint64_t offset = 0, uint64_t length = UINT64_MAX);
  OpenResult open(char letter, bool write) override;
  std::string mount_point_of(char letter) override;
  std::string folder_on_drive(char letter, const std::string& folder) override;
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

}  // namespace norvex
