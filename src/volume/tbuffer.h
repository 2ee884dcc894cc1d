// Buffered, byte-addressed reading and sector-addressed writing of a raw volume.
//
// A TBuffer keeps one window of consecutive 512-byte sectors in memory. Creation reads sector 0
// and derives the geometry that bounds every later fill. Each engine operation creates its own
// TBuffer, tests `error` at once, uses it and frees it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "recovery/feedback.h"
#include "volume/large_buffer.h"
#include "volume/source.h"

namespace norvex {

// Byte 13 of a boot sector. Values above 0x80 are a negative power of two (NTFS volumes with
// clusters above 64 KiB store 0xF4 for 2^12 sectors); 0 and unusable exponents give 0.
uint32_t decode_sectors_per_cluster(uint8_t byte13);

class TBuffer {
 public:
  // Opens the drive through `sources` and reads its first sector. `sectors` is the window size.
  TBuffer(SourceProvider& sources, Feedback& feedback, char drive, uint32_t sectors);
  virtual ~TBuffer();
  TBuffer(const TBuffer&) = delete;
  TBuffer& operator=(const TBuffer&) = delete;

  // Copies n bytes of the volume at byte position p to dest; returns n, or 0 when the sectors
  // cannot be read (dest untouched). n plus p's offset inside its sector must fit the
  // allocation; a larger request is refused with 0.
  int64_t read(int64_t n, void* dest, int64_t p);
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

  int32_t error = 0;   // 0 usable; 1 zero sectors per cluster; 2 first sector unreadable
  std::string drive;
  int32_t window_bytes = 0;
  int64_t first_sector = 0;
  int64_t end_sector = 0;
  int64_t sector_count = 0;
  int64_t cluster_count = 0;
  int64_t sectors_per_cluster = 0;

  // 512-byte sectors per sector of the volume's own (bytes per sector above 512).
  int64_t sector_scale = 1;

  // The bound of every fill, in 512-byte sectors.
  int64_t volume_sectors() const { return cluster_count * sectors_per_cluster * sector_scale; }
  int64_t allocation_bytes() const { return static_cast<int64_t>(size_); }
  const uint8_t* data() const { return data_.get(); }
  // Number of fills that reached the device (for tests of the window logic).
  int64_t fill_count() const { return fills_; }

 private:
  int64_t fill(int64_t count, int64_t first);
  bool open_source();

  SourceProvider& sources_;
  Feedback& feedback_;
  std::unique_ptr<VolumeSource> source_;
  // Left uninitialised at creation: most windows are filled whole before they are read, and
  // zeroing megabytes that are overwritten at once costs a scan noticeably. Bytes that no
  // fill has reached read as zeros (see read).
  LargeBuffer data_;
  std::size_t size_ = 0;
  std::size_t written_ = 0;  // bytes from the start that some fill has written, or read has zeroed
  int64_t fills_ = 0;
};

}  // namespace norvex
