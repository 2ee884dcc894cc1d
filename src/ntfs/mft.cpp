#include "ntfs/mft.h"

#include "ntfs/deep_scan.h"

#include <algorithm>
#include <cstring>

#include "ntfs/layout.h"

namespace norvex {

namespace L = ntfs_layout;

namespace {

// The largest cluster any NTFS formatter produces; a larger one is a damaged boot sector and
// would make every cluster buffer enormous.
constexpr int64_t kMaxClusterSize = int64_t{2} << 20;
constexpr int64_t kMaxRecordSize = 64 * 1024;
// Smaller records cannot hold a record header, its fix-up array and one attribute.
constexpr int64_t kMinRecordSize = 256;

bool is_power_of_two(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

bool has_file_signature(const std::vector<uint8_t>& r) {
  return r.size() >= 4 && std::memcmp(r.data(), "FILE", 4) == 0;
}

}  // namespace

int64_t ntfs_record_size(int32_t clusters_per_record, int64_t cluster_size) {
  const int8_t low = static_cast<int8_t>(clusters_per_record & 0xFF);
  if (low < 0) {
    const int shift = -low;
    return shift < 31 ? (int64_t{1} << shift) : 0;
  }
  if (clusters_per_record <= 0 || cluster_size <= 0) return 0;
  // Positive values are cluster counts; keep the product from overflowing on nonsense input.
  if (clusters_per_record > kMaxRecordSize) return 0;
  return int64_t{clusters_per_record} * cluster_size;
}

std::optional<NtfsGeometry> decode_ntfs_boot(ByteView boot, std::string& why) {
  NtfsGeometry g;
  g.bytes_per_sector = boot.u16(L::kBootBytesPerSector);
  if (!is_power_of_two(g.bytes_per_sector) || g.bytes_per_sector < 256 || g.bytes_per_sector > 4096) {
    why = "bytes per sector " + std::to_string(g.bytes_per_sector);
    return std::nullopt;
  }
  const uint8_t spc_byte = boot.u8(L::kBootSectorsPerCluster);
  g.sectors_per_cluster = decode_sectors_per_cluster(spc_byte);
  if (g.sectors_per_cluster == 0 || g.cluster_size() > kMaxClusterSize) {
    why = "sectors per cluster byte " + std::to_string(spc_byte);
    return std::nullopt;
  }
  g.total_sectors = boot.i64(L::kBootTotalSectors);
  // Byte positions on the volume are 64-bit: a sector count whose byte size does not fit
  // would make cluster positions overflow.
  if (g.total_sectors <= 0 || g.total_sectors > INT64_MAX / g.bytes_per_sector || g.cluster_count() <= 0) {
    why = "total sectors " + std::to_string(g.total_sectors);
    return std::nullopt;
  }
  g.clusters_per_record = boot.i32(L::kBootClustersPerRecord);
  const int64_t rs = ntfs_record_size(g.clusters_per_record, g.cluster_size());
  if (rs < kMinRecordSize || rs > kMaxRecordSize) {
    why = "record size " + std::to_string(rs) + " (clusters per record " + std::to_string(g.clusters_per_record) + ")";
    return std::nullopt;
  }
  g.record_size = static_cast<int32_t>(rs);
  g.mft_cluster = boot.i64(L::kBootMftCluster);
  if (g.mft_cluster < 0 || g.mft_cluster >= g.cluster_count()) {
    why = "MFT cluster " + std::to_string(g.mft_cluster) + " outside the volume's " +
          std::to_string(g.cluster_count()) + " clusters";
    return std::nullopt;
  }
  return g;
}

void apply_fixups(std::vector<uint8_t>& record) {
  ByteView r(record.data(), record.size());
  const uint16_t usa = r.u16(L::kRecUsaOffset);
  const uint16_t count = r.u16(L::kRecUsaCount);
  if (count < 2) return;
  for (std::size_t i = 1; i < count; ++i) {
    const std::size_t src = usa + 2 * i;
    const std::size_t dst = i * L::kFixupStride - 2;
    // An array or a stretch outside the record is left alone rather than read or written.
    if (!r.fits(src, 2) || !r.fits(dst, 2)) break;
    record[dst] = record[src];
    record[dst + 1] = record[src + 1];
  }
}

ByteView NtfsAttribute::value() const {
  return bytes.sub(bytes.u16(L::kAttrValueOffset), bytes.u32(L::kAttrValueLength));
}

uint32_t NtfsAttribute::allocated_size() const {
  return non_resident() ? static_cast<uint32_t>(bytes.u64(L::kAttrAllocatedSize)) : bytes.u32(L::kAttrValueLength);
}

uint32_t NtfsAttribute::data_size() const {
  return non_resident() ? static_cast<uint32_t>(bytes.u64(L::kAttrRealSize)) : bytes.u32(L::kAttrValueLength);
}

std::optional<NtfsAttribute> find_attribute(ByteView record, uint16_t type, uint32_t skip) {
  std::size_t off = record.u16(L::kRecFirstAttribute);
  // Each step moves forward by at least one byte and stops at the record's end, so the walk
  // is bounded by the record size even on a damaged chain.
  while (record.fits(off, 8)) {
    const uint16_t t = record.u16(off + L::kAttrType);
    if (t == L::kAttrEnd) return std::nullopt;
    const uint32_t len = record.u32(off + L::kAttrLength);
    if (len == 0 || !record.fits(off, len)) return std::nullopt;
    if (skip == 0 && t == type && record.u8(off + L::kAttrNameLength) == 0) return NtfsAttribute{record.sub(off, len)};
    if (skip > 0) --skip;
    off += len;
  }
  return std::nullopt;
}

std::vector<DataRun> decode_runs(const NtfsAttribute& a) {
  std::vector<DataRun> runs;
  if (!a.non_resident()) return runs;
  const ByteView& b = a.bytes;
  const int16_t runs_offset = b.i16(L::kAttrRunsOffset);
  if (runs_offset < 0) return runs;
  std::size_t pos = static_cast<std::size_t>(runs_offset);
  int64_t lcn = 0;
  int64_t start = a.first_vcn();
  while (b.fits(pos, 1)) {
    const uint8_t header = b.u8(pos);
    if (header == 0) break;
    const std::size_t len_size = header & 0x0F;
    const std::size_t off_size = header >> 4;
    if (len_size == 0 || len_size > 8 || off_size > 8 || !b.fits(pos + 1, len_size + off_size)) break;
    const int64_t length = static_cast<int64_t>(b.le(pos + 1, len_size));
    const int64_t delta = off_size ? b.sle(pos + 1 + len_size, off_size) : 0;
    pos += 1 + len_size + off_size;
    int64_t next_lcn = 0;
    int64_t next_start = 0;
    if (length <= 0 || __builtin_add_overflow(lcn, delta, &next_lcn) ||
        __builtin_add_overflow(start, length, &next_start))
      break;
    lcn = next_lcn;
    runs.push_back(DataRun{start, length, off_size == 0 ? 0 : lcn, off_size == 0});
    start = next_start;
  }
  return runs;
}

VcnMapping map_vcn(const std::vector<DataRun>& runs, int64_t first_vcn, int64_t last_vcn, int64_t vcn) {
  if (vcn < first_vcn || vcn > last_vcn) return {};
  for (const DataRun& r : runs) {
    if (vcn >= r.start_vcn && vcn - r.start_vcn < r.length) {
      const int64_t into = vcn - r.start_vcn;
      return VcnMapping{true, r.sparse ? 0 : r.lcn + into, r.length - into};
    }
  }
  return {};
}

VcnMapping map_vcn(const NtfsAttribute& a, int64_t vcn) {
  return map_vcn(decode_runs(a), a.first_vcn(), a.last_vcn(), vcn);
}

double ntfs_time(uint64_t t) {
  constexpr int64_t kUnixEpoch = 116444736000000000;  // 100 ns intervals from 1601 to 1970
  const int64_t seconds = (static_cast<int64_t>(t) - kUnixEpoch) / 10000000;
  return static_cast<double>(seconds) / 86400.0 + 25569.0;
}

std::unique_ptr<NtfsVolume> NtfsVolume::open(SourceProvider& sources, Feedback& fb, char letter, OpenStatus& status,
                                             uint32_t window_sectors) {
  std::unique_ptr<NtfsVolume> vol(new NtfsVolume(fb));
  // The boot sector and single records come through a small window; filling the large one
  // for them would copy megabytes for a few hundred bytes.
  constexpr uint32_t kLookupSectors = 8;
  vol->lookup_ = std::make_unique<TBuffer>(sources, fb, letter, kLookupSectors);
  if (vol->lookup_->error != 0) {
    status = OpenStatus::kBufferError;
    return nullptr;
  }
  if (vol->lookup_->read(L::kBootSize, vol->boot_.data(), 0) == 0) vol->boot_.fill(0);
  std::string why;
  const std::optional<NtfsGeometry> g = decode_ntfs_boot(ByteView(vol->boot_.data(), vol->boot_.size()), why);
  if (!g) {
    fb.out_text("NTFS boot sector refused: " + why, kKindError, false);
    status = OpenStatus::kBadGeometry;
    return nullptr;
  }
  vol->geo_ = *g;
  // The volume cannot be larger than its source: a boot sector that says otherwise (a cut
  // image, a damaged field) would have bitmaps and loops sized by clusters that are not there.
  vol->claimed_sectors_ = g->total_sectors;
  const int64_t source_sectors = static_cast<int64_t>(vol->lookup_->volume_bytes() / g->bytes_per_sector);
  if (g->total_sectors > source_sectors) {
    vol->geo_.total_sectors = source_sectors;
    if (vol->geo_.cluster_count() <= vol->geo_.mft_cluster) {
      fb.out_text("NTFS boot sector refused: MFT cluster " + std::to_string(g->mft_cluster) +
                      " beyond the end of the source (" + std::to_string(vol->lookup_->volume_bytes()) + " bytes)",
                  kKindError, false);
      status = OpenStatus::kBadGeometry;
      return nullptr;
    }
  }
  // The lookup window holds a whole record wherever it starts inside its first sector.
  const int64_t record_sectors = (g->record_size + 511) / 512 + 1;
  if (record_sectors > kLookupSectors) {
    vol->lookup_ = std::make_unique<TBuffer>(sources, fb, letter, static_cast<uint32_t>(record_sectors));
  }
  // The large window must hold a whole cluster, since data is read a cluster at a time.
  const int64_t cluster_sectors = (g->cluster_size() + 511) / 512;
  vol->buffer_ = std::make_unique<TBuffer>(sources, fb, letter,
                                           static_cast<uint32_t>(std::max<int64_t>(cluster_sectors, window_sectors ? window_sectors : fb.buffer_sectors)));
  if (vol->buffer_->error != 0 || vol->lookup_->error != 0) {
    status = OpenStatus::kBufferError;
    return nullptr;
  }
  status = OpenStatus::kOk;
  return vol;
}

bool NtfsVolume::load_mft() {
  mft_record_.assign(static_cast<std::size_t>(geo_.record_size), 0);
  record_count_ = 0;
  claimed_record_count_ = 0;
  mft_has_data_ = false;
  const int64_t pos = geo_.mft_cluster * geo_.cluster_size();
  if (lookup_->read(geo_.record_size, mft_record_.data(), pos) == 0) std::fill(mft_record_.begin(), mft_record_.end(), 0);
  if (!has_file_signature(mft_record_)) return false;
  apply_fixups(mft_record_);
  if (const auto data = find_attribute(mft_view(), L::kData, 0)) {
    // The MFT's size is 64-bit: an MFT over 4 GiB holds millions of records.
    const int64_t size = data->non_resident() ? data->real_size() : static_cast<int64_t>(data->data_size());
    claimed_record_count_ = std::max<int64_t>(size, 0) / geo_.record_size;
    // No more records than the volume holds bytes: a damaged size must not drive a scan
    // through billions of numbers.
    const int64_t volume_bytes = cluster_count() > INT64_MAX / cluster_size() ? INT64_MAX : cluster_count() * cluster_size();
    record_count_ = std::min(claimed_record_count_, volume_bytes / geo_.record_size);
    if (data->non_resident()) {
      mft_has_data_ = true;
      mft_runs_ = decode_runs(*data);
      mft_first_vcn_ = data->first_vcn();
      mft_last_vcn_ = data->last_vcn();
    }
  }
  return true;
}

std::optional<NtfsVolume::Record> NtfsVolume::read_record(int64_t n) {
  Record rec;
  if (!read_record_with(*lookup_, n, rec)) return std::nullopt;
  return rec;
}

bool NtfsVolume::read_record_into(int64_t n, Record& rec) { return read_record_with(*buffer_, n, rec); }

std::optional<NtfsVolume::Record> NtfsVolume::read_record_at(int64_t lcn, int32_t offset) {
  const int64_t cs = geo_.cluster_size();
  if (lcn < 0 || lcn >= cluster_count() || offset < 0 || offset >= cs) return std::nullopt;
  Record rec;
  rec.entry_cluster = lcn;
  rec.entry_offset = offset;
  rec.bytes.assign(static_cast<std::size_t>(geo_.record_size), 0);
  const int64_t position = lcn * cs + offset;
  if (lookup_->read(geo_.record_size, rec.bytes.data(), position) == 0 &&
      buffer_->read_direct(geo_.record_size, rec.bytes.data(), position) == 0)
    return std::nullopt;
  if (!check_file_record(rec.bytes, geo_.record_size)) return std::nullopt;
  return rec;
}

bool NtfsVolume::read_record_with(TBuffer& reader, int64_t n, Record& rec) {
  if (n < 0 || n > record_count_ || !mft_has_data_) return false;
  const int64_t cs = geo_.cluster_size();
  const int64_t rs = geo_.record_size;
  // n is at most the volume's bytes over the record size, so n * rs cannot overflow.
  const int64_t vcn = n * rs / cs;
  const VcnMapping m = map_vcn(mft_runs_, mft_first_vcn_, mft_last_vcn_, vcn);
  if (!m.found) return false;  // beyond the first extent of a fragmented MFT
  rec.entry_cluster = m.lcn;
  // Records smaller than a cluster sit at (n × size) mod cluster size inside it.
  rec.entry_offset = static_cast<int32_t>((n * rs) % cs);
  rec.bytes.assign(static_cast<std::size_t>(rs), 0);
  last_unreadable_ = false;
  if (rs <= cs) {
    if (m.lcn > 0 && m.lcn < cluster_count()) {
      if (reader.read(rs, rec.bytes.data(), m.lcn * cs + rec.entry_offset) == 0) {
        std::fill(rec.bytes.begin(), rec.bytes.end(), 0);
        last_unreadable_ = true;
      }
    } else if (m.lcn >= cluster_count() && m.lcn < claimed_sectors_ / geo_.sectors_per_cluster) {
      last_unreadable_ = true;  // inside the volume the boot sector claims, past the source's end
    }
  } else {
    const int64_t clusters = (rs + cs - 1) / cs;
    scratch_.assign(static_cast<std::size_t>(clusters * cs), 0);
    // The record's clusters may lie in different runs; read them along the MFT's runs.
    int64_t v = vcn;
    int64_t left = clusters;
    uint8_t* d = scratch_.data();
    while (left > 0) {
      const VcnMapping mm = map_vcn(mft_runs_, mft_first_vcn_, mft_last_vcn_, v);
      if (!mm.found) break;
      const int64_t k = std::min(left, mm.left);
      if (mm.lcn > 0 && !read_clusters_with(reader, k, d, mm.lcn)) last_unreadable_ = true;
      d += k * cs;
      v += k;
      left -= k;
    }
    std::memcpy(rec.bytes.data(), scratch_.data(), static_cast<std::size_t>(rs));
  }
  if (!has_file_signature(rec.bytes)) return false;
  apply_fixups(rec.bytes);
  return true;
}

bool NtfsVolume::read_clusters(int64_t c, uint8_t* dest, int64_t lcn) { return read_clusters_with(*buffer_, c, dest, lcn); }

bool NtfsVolume::read_clusters_direct(int64_t c, uint8_t* dest, int64_t lcn) {
  return read_clusters_with(*buffer_, c, dest, lcn, true);
}

bool NtfsVolume::read_clusters_with(TBuffer& reader, int64_t c, uint8_t* dest, int64_t lcn, bool direct) {
  if (c <= 0) return true;
  const int64_t cs = geo_.cluster_size();
  const int64_t total = cluster_count();
  // Clusters outside the volume are not asked of the reader; they read as zeros.
  const int64_t inside = (lcn < 0 || lcn >= total) ? 0 : std::min(c, total - lcn);
  if (inside < c) std::memset(dest + inside * cs, 0, static_cast<std::size_t>((c - inside) * cs));
  // Read in pieces that fit the reader's window (the window always holds at least a cluster),
  // or in one piece past the window.
  const int64_t per_read = direct ? inside : std::max<int64_t>(1, reader.allocation_bytes() / cs);
  bool all = inside == c;
  for (int64_t done = 0; done < inside;) {
    const int64_t k = std::min(per_read, inside - done);
    uint8_t* d = dest + done * cs;
    const int64_t got = direct ? reader.read_direct(k * cs, d, (lcn + done) * cs) : reader.read(k * cs, d, (lcn + done) * cs);
    if (got == 0) {
      std::memset(d, 0, static_cast<std::size_t>(k * cs));
      all = false;
    }
    done += k;
  }
  return all;
}

bool NtfsVolume::read_attribute_clusters(const NtfsAttribute& a, int64_t c, uint8_t* dest, int64_t v) {
  const int64_t cs = geo_.cluster_size();
  const std::vector<DataRun> runs = decode_runs(a);
  bool all = true;
  while (c > 0) {
    const VcnMapping m = map_vcn(runs, a.first_vcn(), a.last_vcn(), v);
    if (!m.found) {
      std::memset(dest, 0, static_cast<std::size_t>(c * cs));
      return all;
    }
    const int64_t n = std::min(c, m.left);
    if (m.lcn == 0) std::memset(dest, 0, static_cast<std::size_t>(n * cs));
    else if (!read_clusters(n, dest, m.lcn)) all = false;
    dest += n * cs;
    v += n;
    c -= n;
  }
  return all;
}

std::vector<uint8_t> NtfsVolume::read_attribute_data(const NtfsAttribute& a, std::size_t limit) {
  if (!a.non_resident()) {
    const ByteView v = a.value();
    return std::vector<uint8_t>(v.data(), v.data() + std::min(v.size(), limit));
  }
  const int64_t cs = geo_.cluster_size();
  const int64_t clusters = std::min<int64_t>(a.last_vcn() + 1, (static_cast<int64_t>(limit) + cs - 1) / cs);
  if (clusters <= 0) return {};
  std::vector<uint8_t> out(static_cast<std::size_t>(clusters * cs), 0);
  read_attribute_clusters(a, clusters, out.data(), 0);
  out.resize(std::min(out.size(), limit));
  return out;
}

}  // namespace norvex
