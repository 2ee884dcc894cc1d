// On-disk layout of the NTFS structures this engine reads: offsets and constants only, no
// logic. All fields are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

namespace norvex::ntfs_layout {

// Boot sector.
inline constexpr std::size_t kBootBytesPerSector = 11;    // u16
inline constexpr std::size_t kBootSectorsPerCluster = 13; // u8, above 0x80 a negative power of two
inline constexpr std::size_t kBootTotalSectors = 40;      // i64
inline constexpr std::size_t kBootMftCluster = 48;        // i64
inline constexpr std::size_t kBootClustersPerRecord = 64; // i32; low byte signed decides
inline constexpr std::size_t kBootSize = 512;

// MFT record header.
inline constexpr std::size_t kRecSignature = 0;      // "FILE"
inline constexpr std::size_t kRecUsaOffset = 4;      // u16
inline constexpr std::size_t kRecUsaCount = 6;       // u16, sequence number included
inline constexpr std::size_t kRecFirstAttribute = 20;// u16
inline constexpr std::size_t kRecFlags = 22;         // u16
inline constexpr uint16_t kRecFlagInUse = 0x0001;
inline constexpr uint16_t kRecFlagDirectory = 0x0002;
// Fix-ups always restore the last two bytes of every 512-byte stretch of a record.
inline constexpr std::size_t kFixupStride = 512;

// Attribute header.
inline constexpr std::size_t kAttrType = 0;          // u32, low 16 bits compared
inline constexpr std::size_t kAttrLength = 4;        // u32
inline constexpr std::size_t kAttrNonResident = 8;   // u8
inline constexpr std::size_t kAttrNameLength = 9;    // u8
inline constexpr std::size_t kAttrFlags = 12;        // u16
inline constexpr uint16_t kAttrFlagCompressed = 0x0001;
inline constexpr uint16_t kAttrFlagEncrypted = 0x4000;
inline constexpr std::size_t kAttrValueLength = 16;  // u32, resident
inline constexpr std::size_t kAttrValueOffset = 20;  // u16, resident
inline constexpr std::size_t kAttrFirstVcn = 16;     // i64, non-resident
inline constexpr std::size_t kAttrLastVcn = 24;      // i64, non-resident
inline constexpr std::size_t kAttrRunsOffset = 32;   // i16, non-resident
inline constexpr std::size_t kAttrAllocatedSize = 40;// i64, non-resident
inline constexpr std::size_t kAttrRealSize = 48;     // i64, non-resident
inline constexpr std::size_t kAttrInitializedSize = 56; // i64, non-resident
inline constexpr uint16_t kAttrEnd = 0xFFFF;

// Attribute types (low 16 bits).
inline constexpr uint16_t kStandardInformation = 0x10;
inline constexpr uint16_t kAttributeList = 0x20;
inline constexpr uint16_t kFileName = 0x30;
inline constexpr uint16_t kVolumeName = 0x60;
inline constexpr uint16_t kData = 0x80;
inline constexpr uint16_t kBitmap = 0xB0;

// $STANDARD_INFORMATION value.
inline constexpr std::size_t kSiCreated = 0;         // u64 NTFS time
inline constexpr std::size_t kSiRecordChanged = 16;  // u64 NTFS time

// $FILE_NAME value.
inline constexpr std::size_t kFnParent = 0;          // u64 reference; low 32 bits = record
inline constexpr std::size_t kFnNameLength = 64;     // u8, UTF-16 units
inline constexpr std::size_t kFnNamespace = 65;      // u8: 0 POSIX, 1 Win32, 2 DOS, 3 Win32+DOS
inline constexpr std::size_t kFnName = 66;           // UTF-16LE

// Well-known MFT records.
inline constexpr uint32_t kMftRecord = 0;
inline constexpr uint32_t kVolumeRecord = 3;
inline constexpr uint32_t kRootRecord = 5;
inline constexpr uint32_t kBitmapRecord = 6;

// Compressed data: units of 16 clusters.
inline constexpr int64_t kCompressionUnit = 16;

}  // namespace norvex::ntfs_layout
