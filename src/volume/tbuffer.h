// Buffered, byte-addressed reading and sector-addressed writing of a raw volume.
//
// A TBuffer keeps one window of consecutive 512-byte sectors in memory. The volume's size is
// its source's size (the image file, the block device, the partition entry); nothing read
// from the volume sets it. Each engine operation creates its own TBuffer, tests `error` at
// once, uses it and frees it.
//
// A read is served only from bytes the source delivered. A read that fails or comes short is
// an error for that read alone: the window then holds exactly what was delivered, and the
// next read that misses it asks the source again.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/feedback.h"
#include "base/large_buffer.h"
#include "volume/boot_backup.h"
#include "volume/source.h"

namespace norvex {

// Byte 13 of a boot sector. Values above 0x80 are a negative power of two (NTFS volumes with
// clusters above 64 KiB store 0xF4 for 2^12 sectors); 0 and unusable exponents give 0.
uint32_t decode_sectors_per_cluster(uint8_t byte13);

// The window for copying one file of `file_bytes` in clusters of `cluster_bytes`: the file's
// clusters up to `limit` sectors, one cluster at least, and the sector past the bytes asked
// for that the hit test wants. A full window for each of thousands of small files would copy
// megabytes per file for a few kilobytes of content.
uint32_t file_window_sectors(int64_t file_bytes, int64_t cluster_bytes, uint32_t limit);

class TBuffer {
 public:
  // Opens the drive through `sources` and reads its first sector. `sectors` is the window size.
  TBuffer(SourceProvider& sources, Feedback& feedback, char drive, uint32_t sectors);
  virtual ~TBuffer();
  TBuffer(const TBuffer&) = delete;
  TBuffer& operator=(const TBuffer&) = delete;

  // Copies n bytes of the volume at byte position p to dest; returns n, or 0 when they cannot
  // all be read (dest untouched): a range outside the volume, a failed or short read, or n
  // plus p's offset inside its sector larger than the allocation.
  int64_t read(int64_t n, void* dest, int64_t p);
  // The same, straight into dest when the window does not hold them: one read of the source
  // and no copy through the window, whose content stays as it was. For bulk data read once.
  // On failure dest's content is unspecified.
  int64_t read_direct(int64_t n, void* dest, int64_t p);
  // The same n bytes where they lie in the window, or null where read would return 0. The
  // pointer is good until the next view or read that refills the window (see holds).
  const uint8_t* view(int64_t n, int64_t p);
  // True when n bytes at p are served from the window without a refill.
  bool holds(int64_t n, int64_t p) const;
  // Writes count whole 512-byte sectors from src at first_sector, bypassing the window; a
  // window that holds any of them is dropped, so later reads see what was written. Returns the
  // bytes written, 0 when the volume cannot be opened for writing (a mounted one is refused),
  // -1 on failure.
  int64_t write(int64_t count, const void* src, int64_t first_sector);

  static const char* os_family() { return "NT"; }

  int32_t error = 0;   // 0 usable; 2 the first sector cannot be read
  std::string drive;
  int32_t window_bytes = 0;  // the allocation at creation; then the bytes the last fill delivered
  int64_t first_sector = 0;
  int64_t end_sector = 0;    // after the last sector the window holds (a partial one included)
  int64_t sector_count = 0;  // sectors the last fill asked for
  int64_t cluster_count = 0;        // volume sectors / sectors_per_cluster; for messages only
  int64_t sectors_per_cluster = 0;  // byte 13 of the first sector, decoded; for messages only

  // The source's size in bytes, and in 512-byte sectors (a partial last sector counted).
  uint64_t volume_bytes() const { return volume_bytes_; }
  int64_t volume_sectors() const { return static_cast<int64_t>((volume_bytes_ + 511) / 512); }
  int64_t allocation_bytes() const { return static_cast<int64_t>(size_); }
  const uint8_t* data() const { return data_.get(); }
  // Number of fills that reached the device (for tests of the window logic).
  int64_t fill_count() const { return fills_; }
  // Fills that failed or came short of the bytes a read needed.
  int64_t failed_reads() const { return failed_reads_; }
  // The backup that stands for the volume's damaged main boot sector or region in every
  // read, or null when the main one is used. A volume read through a backup is not written.
  const BootBackup* boot_backup() const { return boot_backup_.get(); }

 private:
  int64_t fill(int64_t bytes, int64_t first);
  bool open_source();
  // True when n bytes at p lie inside the volume; logs the bound they cross otherwise.
  bool inside_volume(int64_t n, int64_t p);
  void report_unreadable(uint64_t position, uint64_t wanted);
  // Lays the backup boot bytes over what a read of [p, p + n) delivered to dest.
  void lay_backup(uint8_t* dest, int64_t n, int64_t p) const;

  SourceProvider& sources_;
  Feedback& feedback_;
  std::unique_ptr<VolumeSource> source_;
  // Decided once for the drive by its source provider, not by each reader.
  std::shared_ptr<const BootBackup> boot_backup_;
  uint64_t volume_bytes_ = 0;
  // Left uninitialised: only bytes a fill delivered are ever served.
  LargeBuffer data_;
  std::size_t size_ = 0;
  int64_t held_ = 0;  // bytes of the window a fill delivered; 0 before the first read's fill
  int64_t fills_ = 0;
  int64_t failed_reads_ = 0;
  // The stretch of unreadable bytes last reported: a failure inside or right after it is
  // not reported again.
  uint64_t bad_from_ = 0;
  uint64_t bad_to_ = 0;
  bool bad_reported_ = false;
  bool open_stopped_ = false;  // the source's opening was given up at a Stop
};

}  // namespace norvex
