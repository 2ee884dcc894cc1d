#include "volume/tbuffer.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "base/bytes.h"

namespace norvex {

uint32_t decode_sectors_per_cluster(uint8_t byte13) {
  if (byte13 <= 0x80) return byte13;
  const unsigned shift = 256u - byte13;
  return shift <= 24 ? (1u << shift) : 0u;
}

uint32_t file_window_sectors(int64_t file_bytes, int64_t cluster_bytes, uint32_t limit) {
  const uint64_t cluster_sectors = static_cast<uint64_t>(std::max<int64_t>(1, cluster_bytes / 512));
  const uint64_t file_clusters = static_cast<uint64_t>(std::max<int64_t>(file_bytes, 0)) / 512 / cluster_sectors + 1;
  const uint64_t sectors = std::max(cluster_sectors, std::min<uint64_t>(file_clusters * cluster_sectors, limit)) + 1;
  return static_cast<uint32_t>(std::min<uint64_t>(sectors, UINT32_MAX));
}

namespace {

std::string numbers(int64_t a, int64_t b, int64_t c, int64_t d) {
  return std::to_string(a) + "||" + std::to_string(b) + "||" + std::to_string(c) + "||" + std::to_string(d);
}

// Floor division by 512, so that a negative position maps to a negative sector. Written
// without negating v, which would overflow for the most negative value.
int64_t div512(int64_t v) { return v / 512 - (v % 512 < 0 ? 1 : 0); }

}  // namespace

TBuffer::TBuffer(SourceProvider& sources, Feedback& feedback, char drive_letter, uint32_t sectors)
    : drive(1, drive_letter), sources_(sources), feedback_(feedback) {
  // window_bytes is a 32-bit count, which bounds the window.
  size_ = static_cast<std::size_t>(std::clamp<uint32_t>(sectors, 1, INT32_MAX / 512)) * 512;
  data_ = allocate_large(size_);
  window_bytes = static_cast<int32_t>(size_);
  // The first fill opens the source; a failure to open is reported there, once.
  const int64_t got = open_source() ? fill(512, 0) : 0;
  // Creation's fill leaves no window behind: the first read fills its own.
  first_sector = end_sector = sector_count = held_ = 0;
  window_bytes = static_cast<int32_t>(size_);
  if (got <= 0) {
    // A source whose opening the user stopped has nothing to report.
    if (!open_stopped_) feedback_.out_text(" Unable to read drive. Administrator rights may be required.", kKindError, true);
    error = 2;
    return;
  }
  sectors_per_cluster = decode_sectors_per_cluster(ByteView(data_.get(), static_cast<std::size_t>(got)).u8(13));
  cluster_count = sectors_per_cluster != 0 ? volume_sectors() / sectors_per_cluster : 0;
}

TBuffer::~TBuffer() = default;

bool TBuffer::open_source() {
  if (source_) return true;
  OpenResult opened = sources_.open(drive.empty() ? 0 : drive[0], false);
  if (!opened.source) {
    open_stopped_ = opened.error_code == ECANCELED;
    if (!open_stopped_) feedback_.out_text("Open disk error - " + std::to_string(opened.error_code), kKindError, true);
    return false;
  }
  source_ = std::move(opened.source);
  volume_bytes_ = std::min<uint64_t>(source_->size(), INT64_MAX);
  boot_backup_ = sources_.boot_backup_of(drive.empty() ? 0 : drive[0], source_.get());
  return true;
}

void TBuffer::lay_backup(uint8_t* dest, int64_t n, int64_t p) const {
  if (!boot_backup_ || n <= 0 || p < 0) return;
  const int64_t end = static_cast<int64_t>(boot_backup_->bytes.size());
  if (p >= end) return;
  const int64_t count = std::min(n, end - p);
  std::memcpy(dest, boot_backup_->bytes.data() + p, static_cast<std::size_t>(count));
}

// Reads up to `bytes` from byte first * 512 into the window, which afterwards holds exactly
// what was delivered. Returns that count, or -1 when the read failed.
int64_t TBuffer::fill(int64_t bytes, int64_t first) {
  ++fills_;
  first_sector = first;
  sector_count = (bytes + 511) / 512;
  const int64_t got = source_->read_at(data_.get(), static_cast<std::size_t>(bytes), static_cast<uint64_t>(first) * 512);
  const int64_t held = std::clamp<int64_t>(got, 0, bytes);
  window_bytes = static_cast<int32_t>(held);
  held_ = held;
  end_sector = first + (held + 511) / 512;
  lay_backup(data_.get(), held, first * 512);
  return got < 0 ? -1 : held;
}

void TBuffer::report_unreadable(uint64_t position, uint64_t wanted) {
  ++failed_reads_;
  // One line per damaged stretch: a failure that starts inside the stretch last reported, or
  // where it ended, only extends it.
  if (bad_reported_ && position >= bad_from_ && position <= bad_to_) {
    bad_to_ = std::max(bad_to_, position + wanted);
    return;
  }
  bad_reported_ = true;
  bad_from_ = position;
  bad_to_ = position + wanted;
  feedback_.out_text("Read error on drive " + drive + " at byte " + std::to_string(position), kKindPlain, false);
}

int64_t TBuffer::read(int64_t n, void* dest, int64_t p) {
  const uint8_t* bytes = view(n, p);
  if (bytes == nullptr) return 0;
  std::memcpy(dest, bytes, static_cast<std::size_t>(n));
  return n;
}

bool TBuffer::inside_volume(int64_t n, int64_t p) {
  const int64_t volume = static_cast<int64_t>(volume_bytes_);
  if (p < 0 || p >= volume) {
    feedback_.out_text("Start Sector invalid" + numbers(div512(p), p, cluster_count, sectors_per_cluster), kKindPlain,
                       false);
    return false;
  }
  if (n > volume - p) {
    feedback_.out_text("End Sector invalid" + numbers(div512(p) + (n + 511) / 512, p, cluster_count, sectors_per_cluster),
                       kKindPlain, false);
    return false;
  }
  return true;
}

int64_t TBuffer::read_direct(int64_t n, void* dest, int64_t p) {
  if (n < 0 || !source_) return 0;
  if (holds(n, p)) {
    std::memcpy(dest, data_.get() + (p - first_sector * 512), static_cast<std::size_t>(n));
    return n;
  }
  if (!inside_volume(n, p) || n == 0) return 0;
  const int64_t got = source_->read_at(dest, static_cast<std::size_t>(n), static_cast<uint64_t>(p));
  if (got != n) {
    const int64_t delivered = std::clamp<int64_t>(got, 0, n);
    report_unreadable(static_cast<uint64_t>(p + delivered), static_cast<uint64_t>(n - delivered));
    return 0;
  }
  lay_backup(static_cast<uint8_t*>(dest), n, p);
  return n;
}

bool TBuffer::holds(int64_t n, int64_t p) const {
  if (held_ <= 0 || n < 0 || first_sector < 0 || p < first_sector * 512) return false;
  const int64_t start = first_sector * 512;
  const int64_t end = start + held_;
  if (p - start > held_ - n) return false;  // p + n > end, without overflow
  // A read that ends exactly at the window's end refills, unless the window ends where the
  // volume does: the next read is then likely to go on past it.
  return p + n < end || static_cast<uint64_t>(end) == volume_bytes_;
}

const uint8_t* TBuffer::view(int64_t n, int64_t p) {
  if (n < 0 || !source_) return nullptr;
  if (holds(n, p)) return data_.get() + (p - first_sector * 512);
  if (!inside_volume(n, p)) return nullptr;
  const int64_t volume = static_cast<int64_t>(volume_bytes_);
  const int64_t first = p / 512;
  const int64_t offset = p % 512;
  // The callers keep every read inside one allocation; a request that would run past it is
  // refused rather than allowed to overrun memory.
  if (n > allocation_bytes() - offset) {
    feedback_.out_text("Read beyond buffer refused" + numbers(n, p, offset, allocation_bytes()), kKindPlain, false);
    return nullptr;
  }
  const int64_t wanted = std::min<int64_t>(allocation_bytes(), volume - first * 512);
  const int64_t got = fill(wanted, first);
  if (got < offset + n) {
    report_unreadable(static_cast<uint64_t>(first * 512 + std::max<int64_t>(got, 0)),
                      static_cast<uint64_t>(wanted - std::max<int64_t>(got, 0)));
    return nullptr;
  }
  return data_.get() + offset;
}

int64_t TBuffer::write(int64_t count, const void* src, int64_t first_sector_to_write) {
  if (count <= 0 || first_sector_to_write < 0) return 0;
  if (count > INT64_MAX / 512 || first_sector_to_write > INT64_MAX / 512) return 0;
  if (boot_backup_) {
    // Where everything lies was read from a copy of the boot sector: nothing is written on
    // the strength of it.
    feedback_.out_text("Not written: drive " + drive + " is read through its " + boot_backup_->where +
                           ", its main boot sector is damaged",
                       kKindError, false);
    return 0;
  }
  OpenResult opened = sources_.open(drive.empty() ? 0 : drive[0], true);
  if (!opened.source) return 0;
  const int64_t put = opened.source->write_at(src, static_cast<std::size_t>(count * 512),
                                              static_cast<uint64_t>(first_sector_to_write) * 512);
  // What the window holds of the written sectors is stale now (also after a failed write,
  // which may have changed part of them): the next read of them goes to the source.
  if (held_ > 0 && first_sector_to_write < end_sector && first_sector < first_sector_to_write + count) {
    first_sector = end_sector = sector_count = held_ = 0;
  }
  return put < 0 ? -1 : put;
}

}  // namespace norvex
