// Partition tables of a whole disk or disk image: the classic MBR (with the chain of logical
// partitions inside an extended partition) and GPT behind its protective MBR.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "volume/source.h"

namespace norvex {

struct PartitionSpan {
  uint64_t offset = 0;  // bytes from the start of the disk
  uint64_t length = 0;  // bytes
  uint32_t number = 0;  // 1-based, as Linux numbers it (MBR logical partitions from 5)
};

enum class PartitionScheme { kNone, kMbr, kGpt };

struct PartitionLayout {
  PartitionScheme scheme = PartitionScheme::kNone;
  std::vector<PartitionSpan> partitions;  // table order; empty entries left out
};

// Reads the partition table of `disk`, whose logical sectors are `sector_size` bytes.
// A disk whose first sector is a volume boot sector, or that holds no recognisable table,
// gives scheme kNone. Entries are clipped to the disk; entries that start beyond it are
// dropped. Every read is bounded, and the logical-partition chain is walked at most
// kMaxLogicalPartitions links.
PartitionLayout read_partition_table(VolumeSource& disk, uint32_t sector_size = 512);

inline constexpr int kMaxLogicalPartitions = 128;
inline constexpr uint32_t kMaxGptEntries = 1024;

}  // namespace norvex
