// The engine's view of one NTFS volume for the length of one operation: the boot-sector
// geometry, MFT record 0, reading any MFT record by number, the attribute walk, data runs,
// and reading the clusters of an attribute. Every operation (scan, recovery of one file, wipe
// of one file) opens its own NtfsVolume from the volume's boot sector.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/feedback.h"
#include "base/bytes.h"
#include "volume/source.h"
#include "volume/tbuffer.h"

namespace norvex {

// The boot-sector values the engine uses, checked before any of them divides or multiplies.
struct NtfsGeometry {
  uint32_t bytes_per_sector = 0;
  uint32_t sectors_per_cluster = 0;  // decoded (a negative power of two above 64 KiB clusters)
  int64_t total_sectors = 0;
  int64_t mft_cluster = 0;
  int32_t clusters_per_record = 0;   // the raw 32-bit field
  int32_t record_size = 0;

  int64_t cluster_size() const { return int64_t{bytes_per_sector} * sectors_per_cluster; }
  int64_t cluster_count() const { return total_sectors / sectors_per_cluster; }
};

// Decodes and checks a boot sector. On refusal `why` names the field and its value.
std::optional<NtfsGeometry> decode_ntfs_boot(ByteView boot, std::string& why);

// Bytes per MFT record from the clusters-per-record field: a negative low byte -k means 2^k
// bytes, otherwise that many clusters. 0 when the field gives no usable size.
int64_t ntfs_record_size(int32_t clusters_per_record, int64_t cluster_size);

// Restores the sector tails of a record from its update sequence array (512-byte stride).
void apply_fixups(std::vector<uint8_t>& record);

// An attribute found in a record: a view of exactly its bytes (never past the record).
struct NtfsAttribute {
  ByteView bytes;
  uint16_t type() const { return bytes.u16(0); }
  bool non_resident() const { return bytes.u8(8) != 0; }
  uint16_t flags() const { return bytes.u16(12); }
  // Resident value (empty view when its header points outside the attribute).
  ByteView value() const;
  int64_t first_vcn() const { return bytes.i64(16); }
  int64_t last_vcn() const { return bytes.i64(24); }
  int64_t real_size() const { return bytes.i64(48); }
  int64_t initialized_size() const { return bytes.i64(56); }
  // 32-bit sizes: resident value length, or the low 32 bits of allocated / real size.
  uint32_t allocated_size() const;
  uint32_t data_size() const;
};

// The first unnamed attribute of `type` after skipping `skip` attributes of any type.
std::optional<NtfsAttribute> find_attribute(ByteView record, uint16_t type, uint32_t skip);

// One data run decoded from a non-resident attribute.
struct DataRun {
  int64_t start_vcn = 0;
  int64_t length = 0;
  int64_t lcn = 0;  // 0 for a sparse run (no offset field)
  bool sparse = false;
};
// The runs of a non-resident attribute, starting at its first VCN. Decoding stops at a header
// byte of 0, at a run whose fields would leave the attribute, or at arithmetic overflow.
std::vector<DataRun> decode_runs(const NtfsAttribute& a);

struct VcnMapping {
  bool found = false;
  int64_t lcn = 0;   // 0 for a sparse run
  int64_t left = 0;  // clusters left in the run from the VCN
};
VcnMapping map_vcn(const NtfsAttribute& a, int64_t vcn);
VcnMapping map_vcn(const std::vector<DataRun>& runs, int64_t first_vcn, int64_t last_vcn, int64_t vcn);

// 64-bit NTFS time (100 ns since 1601) to days since 30 December 1899, UTC.
double ntfs_time(uint64_t t);

class NtfsVolume {
 public:
  enum class OpenStatus { kOk, kBufferError, kBadGeometry };

  // Creates the readers, reads the boot sector and checks it. A refused boot sector is logged.
  // The large window has `window_sectors` (0: the feedback's buffer_sectors), at least a cluster.
  static std::unique_ptr<NtfsVolume> open(SourceProvider& sources, Feedback& fb, char letter, OpenStatus& status,
                                          uint32_t window_sectors = 0);

  // Reads MFT record 0; true when it carries "FILE". Sets record_count: the MFT's size over
  // the record size, at most the records the volume (bounded by its source) can hold.
  bool load_mft();

  struct Record {
    std::vector<uint8_t> bytes;
    int64_t entry_cluster = 0;
    int32_t entry_offset = 0;
    ByteView view() const { return ByteView(bytes.data(), bytes.size()); }
  };
  // The fixed-up record n, or none. Read through a small window of its own, so that looking
  // up a folder or $Bitmap in the middle of a walk does not move the walk's large window.
  std::optional<Record> read_record(int64_t n);
  // Record n into rec through the large window, reusing rec's storage (the scan reads
  // records in a loop).
  bool read_record_into(int64_t n, Record& rec);
  // The record that lies at byte `offset` of cluster `lcn`, outside the MFT (found there by
  // the deep scan), checked and fixed up; none when it no longer reads as a file record.
  std::optional<Record> read_record_at(int64_t lcn, int32_t offset);
  // True when the last record read failed because its bytes could not be read (a read
  // error, or clusters beyond the source's end), not because they hold no record.
  bool last_record_unreadable() const { return last_unreadable_; }

  // Reads c clusters at lcn into dest (c × cluster size bytes). Clusters outside the volume or
  // unreadable ones come back as zeros; returns false when any did.
  bool read_clusters(int64_t c, uint8_t* dest, int64_t lcn);
  // The same in one read of the source straight into dest, whatever the window's size: for
  // file data, which is read once.
  bool read_clusters_direct(int64_t c, uint8_t* dest, int64_t lcn);
  // Reads c clusters of the attribute's data from VCN v; uncovered and sparse clusters are zeros.
  // False when a cluster the attribute stores could not be read (it comes back as zeros).
  bool read_attribute_clusters(const NtfsAttribute& a, int64_t c, uint8_t* dest, int64_t v);
  // The whole value of an attribute, bounded by `limit` bytes.
  std::vector<uint8_t> read_attribute_data(const NtfsAttribute& a, std::size_t limit);

  const NtfsGeometry& geometry() const { return geo_; }
  int64_t cluster_size() const { return geo_.cluster_size(); }
  int64_t cluster_count() const { return geo_.cluster_count(); }
  int32_t record_size() const { return geo_.record_size; }
  int64_t record_count() const { return record_count_; }
  // Records the MFT's own size gives, before the cut to what the volume can hold.
  int64_t claimed_record_count() const { return claimed_record_count_; }
  // The boot sector's total sectors. geometry().total_sectors is cut to the sectors the
  // source holds: clusters beyond its end cannot be read.
  int64_t claimed_sectors() const { return claimed_sectors_; }
  // Bytes the source holds.
  uint64_t source_bytes() const { return lookup_->volume_bytes(); }
  // Failed or short reads of both readers so far.
  int64_t failed_reads() const { return buffer_->failed_reads() + lookup_->failed_reads(); }
  const std::vector<uint8_t>& mft_record() const { return mft_record_; }
  ByteView mft_view() const { return ByteView(mft_record_.data(), mft_record_.size()); }
  TBuffer& buffer() { return *buffer_; }
  Feedback& feedback() { return fb_; }

 private:
  NtfsVolume(Feedback& fb) : fb_(fb) {}
  bool read_record_with(TBuffer& reader, int64_t n, Record& rec);
  bool read_clusters_with(TBuffer& reader, int64_t c, uint8_t* dest, int64_t lcn, bool direct = false);

  Feedback& fb_;
  std::unique_ptr<TBuffer> buffer_;
  std::unique_ptr<TBuffer> lookup_;  // a window of about one record, for single lookups
  std::array<uint8_t, 512> boot_{};
  NtfsGeometry geo_;
  std::vector<uint8_t> mft_record_;
  int64_t record_count_ = 0;
  int64_t claimed_record_count_ = 0;
  int64_t claimed_sectors_ = 0;
  // Runs of the MFT's own $DATA, decoded once per operation.
  std::vector<DataRun> mft_runs_;
  int64_t mft_first_vcn_ = 0;
  int64_t mft_last_vcn_ = -1;
  bool mft_has_data_ = false;
  std::vector<uint8_t> scratch_;
  bool last_unreadable_ = false;
};

// Bit i of a bitmap: bit (i AND 7) of byte i div 8.
inline bool bit_set(const std::vector<uint8_t>& bits, uint64_t i) {
  return (bits[i / 8] >> (i & 7)) & 1;
}

}  // namespace norvex
