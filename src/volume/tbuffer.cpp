#include "volume/tbuffer.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

#include "volume/bytes.h"

namespace norvex {

uint32_t decode_sectors_per_cluster(uint8_t byte13) {
  if (byte13 <= 0x80) return byte13;
  const unsigned shift = 256u - byte13;
  return shift <= 24 ? (1u << shift) : 0u;
}

namespace {

std::string numbers(int64_t a, int64_t b, int64_t c, int64_t d) {
  return std::to_string(a) + "||" + std::to_string(b) + "||" + std::to_string(c) + "||" + std::to_string(d);
}

// Floor division and modulo by 512, so that a negative position maps to a negative sector.
// Written without negating v, which would overflow for the most negative value.
int64_t div512(int64_t v) { return v / 512 - (v % 512 < 0 ? 1 : 0); }
int64_t mod512(int64_t v) { return (v % 512 + 512) % 512; }

}  // namespace

TBuffer::TBuffer(SourceProvider& sources, Feedback& feedback, char drive_letter, uint32_t sectors)
    : drive(1, drive_letter), sources_(sources), feedback_(feedback) {
  // window_bytes is a 32-bit count, which bounds the window.
  size_ = static_cast<std::size_t>(std::min<uint32_t>(sectors, INT32_MAX / 512)) * 512;
  data_ = allocate_large(size_);
  window_bytes = static_cast<int32_t>(size_);
  // The first fill opens the source; a failure is reported there, once.
  const int64_t got = fill(1, 0);
  if (got <= 0) {
    feedback_.out_text(" Unable to read drive. Administrator rights may be required.", kKindError, true);
    error = 2;
    return;
  }
  ByteView boot(data_.get(), static_cast<std::size_t>(got));
  if (boot.fits(3, 8) && std::memcmp(boot.data() + 3, "EXFAT   ", 8) == 0 && source_) {
    // exFAT keeps no FAT parameter block: the volume is as large as its source.
    sectors_per_cluster = 1;
    cluster_count = static_cast<int64_t>(std::min<uint64_t>(source_->size() / 512, INT64_MAX / 512));
    return;
  }
  const uint32_t spc = decode_sectors_per_cluster(boot.u8(13));
  int64_t total = static_cast<int64_t>(boot.u64(40));
  if (total == 0 && boot.u8(21) == 0xF0) total = static_cast<int64_t>(boot.u16(24)) * boot.u16(26) * 80;
  // FAT boot sectors hold other fields at offset 40; a value that reads as negative would
  // make every window fail its range checks, so the device's own size stands in for it.
  if (total < 0 && source_) total = static_cast<int64_t>(source_->size() / 512);
  if (spc == 0) {
    feedback_.out_text(" Sector Per Cluster - Zero", kKindError, true);
    error = 1;
    return;
  }
  cluster_count = total / spc;
  sectors_per_cluster = spc;
  // The window counts 512-byte sectors while the boot sector counts the volume's own. On a
  // volume with larger sectors (4096-byte "4Kn" disks) the unscaled bound would cover only a
  // fraction of the volume and send reads beyond it to sector 0.
  const uint16_t bytes_per_sector = boot.u16(11);
  if ((bytes_per_sector == 1024 || bytes_per_sector == 2048 || bytes_per_sector == 4096) &&
      cluster_count * spc <= INT64_MAX / 8)
    sector_scale = bytes_per_sector / 512;
}

TBuffer::~TBuffer() = default;

bool TBuffer::open_source() {
  if (source_) return true;
  OpenResult opened = sources_.open(drive.empty() ? 0 : drive[0], false);
  if (!opened.source) {
    feedback_.out_text("Open disk error - " + std::to_string(opened.error_code), kKindError, true);
    return false;
  }
  source_ = std::move(opened.source);
  return true;
}

int64_t TBuffer::fill(int64_t count, int64_t first) {
  if (count <= 0 || first < 0 || first > INT64_MAX / 512) return 0;
  if (!open_source()) return 0;
  const int64_t bytes = std::min<int64_t>(count * 512, static_cast<int64_t>(size_));
  ++fills_;
  const int64_t got = source_->read_at(data_.get(), static_cast<std::size_t>(bytes), static_cast<uint64_t>(first) * 512);
  const std::size_t reached = got > 0 ? static_cast<std::size_t>(got) : 0;
  written_ = std::max(written_, reached);
  return got > 0 ? got : 0;
}

int64_t TBuffer::read(int64_t n, void* dest, int64_t p) {
  const uint8_t* bytes = view(n, p);
  if (bytes == nullptr) return 0;
  std::memcpy(dest, bytes, static_cast<std::size_t>(n));
  return n;
}

bool TBuffer::holds(int64_t n, int64_t p) const {
  // A read whose end does not fit in 64 bits cannot be a hit; it goes to the range checks.
  const bool end_fits = n >= 0 && p <= INT64_MAX - n;
  return window_bytes != 0 && end_fits && div512(p + n) + 1 <= end_sector && div512(p) >= first_sector;
}

const uint8_t* TBuffer::view(int64_t n, int64_t p) {
  if (n < 0) return nullptr;
  const int64_t vs = volume_sectors();
  int64_t offset = 0;
  if (holds(n, p)) {
    offset = (div512(p) - first_sector) * 512 + mod512(p);
  } else {
    first_sector = div512(p);
    end_sector = first_sector + window_bytes / 512;
    if (end_sector - 1 > vs) end_sector = vs;  // end_sector > vs + 1, without overflow at the top
    sector_count = std::min<int64_t>(end_sector - first_sector, window_bytes / 512);
    if (sector_count > vs || sector_count < 0) {
      feedback_.out_text("Sector count invalid" + numbers(sector_count, p, cluster_count, sectors_per_cluster), kKindPlain, false);
      sector_count = 0;
    }
    if (first_sector > vs || first_sector < 0 || first_sector > end_sector) {
      feedback_.out_text("Start Sector invalid" + numbers(first_sector, p, cluster_count, sectors_per_cluster), kKindPlain, false);
      first_sector = 0;
    }
    if (end_sector > vs || end_sector < 0) {
      feedback_.out_text("End Sector invalid" + numbers(end_sector, p, cluster_count, sectors_per_cluster), kKindPlain, false);
      end_sector = 0;
    }
    window_bytes = static_cast<int32_t>(fill(sector_count, first_sector));
    if (window_bytes == 0) return nullptr;
    offset = mod512(p);
  }
  if (offset > window_bytes || offset < 0) {
    const std::string msg = "Start Offset Error" + std::to_string(offset) + "||" + std::to_string(p) + "||512";
    feedback_.out_text(msg, kKindError, true);
    offset = 0;
  }
  // The callers keep every read inside one allocation; a request that would run past it is
  // refused rather than allowed to overrun memory.
  if (n > allocation_bytes() - offset) {
    feedback_.out_text("Read beyond buffer refused" + numbers(n, p, offset, allocation_bytes()), kKindPlain, false);
    return nullptr;
  }
  // A short fill leaves the rest of the allocation as earlier fills left it; bytes that no
  // fill has reached read as zeros, as in a window zeroed at creation.
  const std::size_t end = static_cast<std::size_t>(offset + n);
  if (end > written_) {
    std::memset(data_.get() + written_, 0, end - written_);
    written_ = end;
  }
  return data_.get() + offset;
}

int64_t TBuffer::write(int64_t count, const void* src, int64_t first_sector_to_write) {
  if (count <= 0 || first_sector_to_write < 0) return 0;
  if (count > INT64_MAX / 512 || first_sector_to_write > INT64_MAX / 512) return 0;
  OpenResult opened = sources_.open(drive.empty() ? 0 : drive[0], true);
  if (!opened.source) return 0;
  const int64_t put = opened.source->write_at(src, static_cast<std::size_t>(count * 512),
                                              static_cast<uint64_t>(first_sector_to_write) * 512);
  return put < 0 ? -1 : put;
}

}  // namespace norvex
