/*
 * Gathers the data streams of one NTFS file from raw record bytes. collect_streams starts with the
 * pieces in the base record, follows the attribute list to extension records that still belong to
 * the file, then groups the pieces by name, sorts them by VCN and marks streams with gaps.
 * DataStream answers size, span and run questions from those sorted pieces. The pieces are views:
 * those from the base record point into the caller's bytes, which must outlive the result, the
 * others into copies the result owns.
 */
#include "ntfs/streams.h"

#include <algorithm>
#include <set>

#include "base/scan_results.h"
#include "ntfs/layout.h"

namespace norvex {

namespace L = ntfs_layout;

namespace {

constexpr std::size_t kAttrNameOffset = 10;   // u16
constexpr std::size_t kRecSequence = 16;      // u16
constexpr std::size_t kRecBaseReference = 32; // u64: record number (48 bits), sequence (16)
// An attribute list is at most a few hundred KiB even for files of millions of fragments.
constexpr std::size_t kListLimit = std::size_t{4} << 20;
// Extension records a list may name; more is a damaged list.
constexpr std::size_t kExtensionLimit = 4096;

// Sequence numbers wrap past zero: 0xFFFF is followed by 1, while 7 is followed by 8.
uint16_t next_sequence(uint16_t s) { return s == 0xFFFF ? 1 : static_cast<uint16_t>(s + 1); }

}  // namespace

std::string attribute_name(const NtfsAttribute& a) {
  const std::size_t units = a.bytes.u8(L::kAttrNameLength);
  if (units == 0) return {};
  const std::size_t off = a.bytes.u16(kAttrNameOffset);
  // The length counts two-byte units, so 5 units need 10 bytes. A name running past the attribute
  // becomes "?" rather than empty, which would merge the piece into the unnamed stream.
  if (!a.bytes.fits(off, units * 2)) return "?";
  return wide_to_ansi(a.bytes.data() + off, units);
}

std::vector<NtfsAttribute> attributes_of_type(ByteView record, uint16_t type, std::size_t limit) {
  std::vector<NtfsAttribute> out;
  std::size_t off = record.u16(L::kRecFirstAttribute);
  // The limit counts matches, not attributes walked over.
  while (record.fits(off, 8) && out.size() < limit) {
    const uint16_t t = record.u16(off + L::kAttrType);
    if (t == L::kAttrEnd) break;
    const uint32_t len = record.u32(off + L::kAttrLength);
    // A zero length would keep the walk on the same attribute forever. Damage ends the walk, but
    // matches found before it are kept.
    if (len == 0 || !record.fits(off, len)) break;
    if (t == type) out.push_back(NtfsAttribute{record.sub(off, len)});
    off += len;
  }
  return out;
}

std::vector<AttributeListEntry> parse_attribute_list(ByteView v) {
  std::vector<AttributeListEntry> out;
  std::size_t off = 0;
  // 26 bytes is the fixed part of an entry; a shorter tail or entry length ends the parse with the
  // entries read so far.
  while (v.fits(off, 26)) {
    const uint16_t len = v.u16(off + 4);
    if (len < 26 || !v.fits(off, len)) break;
    AttributeListEntry e;
    e.type = v.u32(off);
    const uint64_t ref = v.u64(off + 16);
    // A reference of 0x0005000000000027 splits into record 39 and sequence 5.
    e.record = static_cast<int64_t>(ref & 0xFFFFFFFFFFFFull);
    e.sequence = static_cast<uint16_t>(ref >> 48);
    e.first_vcn = v.i64(off + 8);
    out.push_back(e);
    off += len;
  }
  return out;
}

int64_t DataStream::size() const {
  if (pieces.empty()) return 0;
  const NtfsAttribute& first = pieces.front();
  if (!first.non_resident()) return first.bytes.u32(L::kAttrValueLength);
  return std::max<int64_t>(0, first.real_size());
}

int64_t DataStream::cluster_span(int64_t cluster_size) const {
  if (pieces.empty() || !pieces.front().non_resident() || cluster_size <= 0) return 0;
  // Starting at -1 makes last + 1 come out as 0 when no piece reports a cluster.
  int64_t last = -1;
  for (const NtfsAttribute& p : pieces) last = std::max(last, p.last_vcn());
  const int64_t allocated = pieces.front().bytes.i64(L::kAttrAllocatedSize);
  // Rounds up: 10000 allocated bytes in 4096-byte clusters give 3. The larger of both figures is
  // returned, so a missing last piece does not shorten the span.
  const int64_t by_size = allocated > 0 ? (allocated + cluster_size - 1) / cluster_size : 0;
  return std::max(last + 1, by_size);
}

std::vector<DataRun> DataStream::runs() const {
  std::vector<DataRun> all;
  for (const NtfsAttribute& p : pieces) {
    std::vector<DataRun> r = decode_runs(p);
    all.insert(all.end(), r.begin(), r.end());
  }
  std::sort(all.begin(), all.end(), [](const DataRun& a, const DataRun& b) { return a.start_vcn < b.start_vcn; });
  return all;
}

const DataStream* FileStreams::find(const std::string& stream_name) const {
  for (const DataStream& s : streams)
    if (s.name == stream_name) return &s;
  return nullptr;
}

FileStreams collect_streams(NtfsVolume& vol, int64_t base_no, ByteView base) {
  FileStreams out;
  std::vector<NtfsAttribute> pieces = attributes_of_type(base, L::kData);
  const auto lists = attributes_of_type(base, L::kAttributeList, 1);
  if (!lists.empty()) {
    out.has_attribute_list = true;
    const NtfsAttribute& list = lists.front();
    const std::vector<uint8_t> value = vol.read_attribute_data(list, kListLimit);
    const std::vector<AttributeListEntry> entries = parse_attribute_list(ByteView(value.data(), value.size()));
    const uint16_t base_sequence = base.u16(kRecSequence);
    std::set<int64_t> seen;
    for (const AttributeListEntry& e : entries) {
      if (e.record == base_no || e.record < 0 || !seen.insert(e.record).second) continue;
      if (seen.size() > kExtensionLimit) break;
      if (e.type != L::kData && e.type != L::kFileName) continue;
      const std::optional<NtfsVolume::Record> rec = vol.read_record(e.record);
      const ByteView r = rec ? rec->view() : ByteView();
      const uint64_t back = r.u64(kRecBaseReference);
      const uint16_t seq = r.u16(kRecSequence);
      // If freeing the base moved its sequence from 7 to 8, an extension still pointing back with
      // 7 passes, and one with 6 does not.
      const uint16_t back_seq = static_cast<uint16_t>(back >> 48);
      // Still this file's: it points back at the base record with the base's sequence (as
      // it was, or as freeing the base left it), and carries the sequence the list names
      // (or the next one, which freeing it gives), and is not in use by another file.
      const bool ours = rec && static_cast<int64_t>(back & 0xFFFFFFFFFFFFull) == base_no &&
                        (back_seq == base_sequence || next_sequence(back_seq) == base_sequence) &&
                        (seq == e.sequence || seq == next_sequence(e.sequence)) &&
                        !((r.u16(L::kRecFlags) & L::kRecFlagInUse) && !(base.u16(L::kRecFlags) & L::kRecFlagInUse));
      if (!ours) {
        out.reused_records.push_back(e.record);
        continue;
      }
      // rec ends with this iteration, so the pieces must view a copy that out owns. Its buffer
      // stays put when extension_bytes grows or out is returned.
      out.extension_bytes.push_back(std::make_unique<std::vector<uint8_t>>(rec->bytes));
      const std::vector<uint8_t>& bytes = *out.extension_bytes.back();
      const ByteView kept(bytes.data(), bytes.size());
      for (const NtfsAttribute& a : attributes_of_type(kept, L::kData)) pieces.push_back(a);
      // The first accepted extension record that yields a name wins, in list order.
      if (out.name.name.empty()) {
        const RecordName nm = best_name(kept);
        if (!nm.name.empty()) out.name = nm;
      }
    }
  }
  for (const NtfsAttribute& a : pieces) {
    const std::string name = attribute_name(a);
    auto it = std::find_if(out.streams.begin(), out.streams.end(), [&](const DataStream& s) { return s.name == name; });
    if (it == out.streams.end()) {
      out.streams.push_back(DataStream{name, {}, false});
      // push_back may have moved the streams, so the iterator is taken afresh.
      it = out.streams.end() - 1;
    }
    it->pieces.push_back(a);
  }
  for (DataStream& s : out.streams) {
    // Resident pieces count as VCN 0, and ties keep the order of collection, base record first.
    std::stable_sort(s.pieces.begin(), s.pieces.end(), [](const NtfsAttribute& a, const NtfsAttribute& b) {
      return (a.non_resident() ? a.first_vcn() : 0) < (b.non_resident() ? b.first_vcn() : 0);
    });
    // A non-resident stream whose pieces do not follow on from VCN 0 to its last cluster
    // misses some: a piece in an extension record that was not taken.
    if (s.pieces.front().non_resident()) {
      int64_t next = 0;
      for (const NtfsAttribute& p : s.pieces) {
        // Pieces covering 0..99 and 150..199 leave next at 100 when the second starts at 150,
        // which marks the gap.
        if (p.first_vcn() != next) s.incomplete = true;
        next = std::max(next, p.last_vcn() + 1);
      }
      const int64_t allocated = s.pieces.front().bytes.i64(L::kAttrAllocatedSize);
      const int64_t cs = vol.cluster_size();
      // Catches a missing tail, which leaves no gap between pieces: 819200 allocated bytes in
      // 4096-byte clusters need 200, so pieces ending at VCN 149 fall short.
      if (s.pieces.front().first_vcn() == 0 && allocated > 0 && next < (allocated + cs - 1) / cs) s.incomplete = true;
    }
  }
  // Only the unnamed stream moves to the front; named ones keep the order they were found in.
  std::stable_sort(out.streams.begin(), out.streams.end(),
                   [](const DataStream& a, const DataStream& b) { return a.name.empty() && !b.name.empty(); });
  return out;
}

}  // namespace norvex
