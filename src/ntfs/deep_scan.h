// The NTFS deep scan: file records that lie in free clusters, outside the MFT (an MFT made
// anew by a quick format over the old one, an MFT that was moved), found by their content.
#pragma once

#include <cstdint>
#include <vector>

#include "base/session.h"
#include "ntfs/mft.h"

namespace norvex {

// Folder ids of the records found outside the MFT: their old record number above this, so
// that they never meet the ids of the MFT's own folders.
inline constexpr int32_t kOutsideMftFolderBase = 0x40000000;

// Checks a candidate file record of `record_size` bytes: signature, update sequence (every
// sector's tail holds the sequence number; restored from the array), header sizes and the
// attribute chain up to its end marker inside the bytes in use. Fixes it up in place.
bool check_file_record(std::vector<uint8_t>& record, int32_t record_size);

// Lists the files whose records lie in the volume's free clusters, after the MFT walk.
void ntfs_deep_scan(Session& s, NtfsVolume& vol);

}  // namespace norvex
