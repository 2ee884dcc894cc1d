// Constants of the version-resource layout: node types, the keys this program reads and the
// fixed file information that opens the root's value.
#pragma once

#include <cstddef>
#include <cstdint>

namespace norvex::version_layout {

inline constexpr uint16_t kTypeBinary = 0;
inline constexpr uint16_t kTypeText = 1;

// A node's header: total length, value length, type, each 16 bits; the key follows.
inline constexpr std::size_t kHeaderSize = 6;

inline constexpr char16_t kRootKey[] = u"VS_VERSION_INFO";
inline constexpr char16_t kStringFileInfoKey[] = u"StringFileInfo";
inline constexpr char16_t kVarFileInfoKey[] = u"VarFileInfo";
inline constexpr char16_t kTranslationKey[] = u"Translation";

// Fixed file information: 13 32-bit words, the first of them the signature.
inline constexpr uint32_t kFixedSignature = 0xFEEF04BD;
inline constexpr uint32_t kFixedStructVersion = 0x00010000;
inline constexpr uint32_t kFixedFlagsMask = 0x3F;
inline constexpr uint32_t kFixedOsNtWindows32 = 0x00040004;
inline constexpr uint32_t kFixedTypeApplication = 1;

// A string table's key: language in the first four hexadecimal digits, code page in the last.
inline constexpr std::size_t kStringTableKeyLength = 8;

}  // namespace norvex::version_layout
