// A file's $DATA streams, the unnamed one and every named one ("report.doc:summary"), gathered
// from its base record and, through its $ATTRIBUTE_LIST, from its extension records. Each
// extension record is taken only when it still belongs to the file: its base reference names
// the base record and its sequence number is the one the list recorded (or the next, which
// freeing the record gives it).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ntfs/mft.h"
#include "ntfs/names.h"

namespace norvex {

struct DataStream {
  std::string name;  // UTF-8; empty for the file's main data
  // The stream's attribute pieces in VCN order (one for most streams); views into the base
  // record or the extension records held by FileStreams.
  std::vector<NtfsAttribute> pieces;
  bool resident() const { return !pieces.empty() && !pieces.front().non_resident(); }
  // The stream's size: the value length, or the real size of the piece that starts at VCN 0.
  int64_t size() const;
  // Flags of the first piece (compressed, encrypted).
  uint16_t flags() const { return pieces.empty() ? 0 : pieces.front().flags(); }
  // Clusters the stream spans: from the first piece's allocated size.
  int64_t cluster_span(int64_t cluster_size) const;
  // The runs of all pieces, with absolute VCNs.
  std::vector<DataRun> runs() const;
  // True when a piece the attribute list names could not be taken (its extension record was
  // reused or is unreadable): some of the stream's clusters are unknown.
  bool incomplete = false;
};

struct FileStreams {
  std::vector<DataStream> streams;  // the unnamed stream first when there is one
  // Extension records the list names that belong to another file now, or cannot be read.
  std::vector<int64_t> reused_records;
  // The best name when the base record has none (every $FILE_NAME moved to an extension).
  RecordName name;
  bool has_attribute_list = false;
  // Copies of the extension records the pieces point into.
  std::vector<std::unique_ptr<std::vector<uint8_t>>> extension_bytes;
  const DataStream* find(const std::string& stream_name) const;
};

// The streams of the file whose base record `base` is record number `base_no`.
FileStreams collect_streams(NtfsVolume& vol, int64_t base_no, ByteView base);

// The attribute list's entries of one value: (type, record number, sequence number).
struct AttributeListEntry {
  uint32_t type = 0;
  int64_t record = 0;
  uint16_t sequence = 0;
  int64_t first_vcn = 0;
};
std::vector<AttributeListEntry> parse_attribute_list(ByteView value);

// Every attribute of `type`, named or not, in the record's order; at most `limit`.
std::vector<NtfsAttribute> attributes_of_type(ByteView record, uint16_t type, std::size_t limit = 4096);

// The name of an attribute (UTF-8), empty for an unnamed one.
std::string attribute_name(const NtfsAttribute& a);

}  // namespace norvex
