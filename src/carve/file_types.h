// File type tests shared by the content search and the ratings: for each kind of file, a test
// of its first bytes and, where the format allows, a walk of its own structure that finds
// where it ends or where it breaks.
//
// Every walk reads through a caller's ReadAt, never more than `limit` bytes from the start and
// never more than `max_reads` calls, so a crafted or damaged structure costs a bounded amount
// of work. Every field is read through bounds-checked views.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "base/bytes.h"

namespace norvex::carve {

// Reads up to out.size() bytes of the candidate at `offset` from its start; returns the count
// delivered (less at the end of the source or on a read error).
using ReadAt = std::function<std::size_t(uint64_t offset, std::span<uint8_t> out)>;

struct WalkResult {
  // Whole: the structure validates to its end; `end` is the file's length by its own
  // structure (<= limit). Broken: `good` bytes from the start are known whole before the
  // break. Unknown: the walk could not decide within its reads.
  enum class Outcome { Whole, Broken, Unknown } outcome = Outcome::Unknown;
  uint64_t end = 0;
  uint64_t good = 0;
  // Broken: how much the whole file was meant to hold, as its own structure states it, and
  // how much of that is whole before the break (at most `meant`), counted in the type's own
  // unit: bytes for most, samples for FLAC, entries for ZIP. meant 0: the structure does
  // not say.
  uint64_t meant = 0;
  uint64_t meant_whole = 0;
};

// The share of a broken file that is whole, from `whole` of `meant` (0 <= share <= 1);
// negative when meant is 0 (unknown).
double whole_share(uint64_t whole, uint64_t meant);

struct FileType {
  std::string_view name;
  std::vector<std::string_view> extensions;  // lower case, without the dot; the first is the usual one
  bool (*starts)(ByteView head);             // head: the first bytes (up to 4096)
  WalkResult (*walk)(const ReadAt& read, uint64_t limit, unsigned max_reads);  // nullptr when no walk
};

// Bytes of a candidate's start that `starts` looks at.
inline constexpr std::size_t kHeadBytes = 4096;

// The type whose extensions hold `ext` (with or without its dot), compared without regard to
// case; nullptr when no type has it.
const FileType* type_for_extension(std::string_view ext);
// Every type, the more particular before the general ones they share a start with (a DOCX
// before ZIP, a camera raw before TIFF), so the first whose start test passes names a head.
const std::vector<FileType>& file_types();
// The first type in file_types() whose start test passes on `head`; nullptr when none does.
const FileType* type_for_head(ByteView head);

// ISO media (MP4, MOV, ...) of `size` bytes: true when its movie box's chunk offset tables
// (stco, co64) exist and every chunk they list starts inside a media data box (mdat).
bool iso_chunks_in_media(const ReadAt& read, uint64_t size, unsigned max_reads);

}  // namespace norvex::carve
