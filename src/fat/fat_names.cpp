#include "fat/fat_names.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "base/scan_results.h"

namespace norvex::fat {

namespace {

bool leap_year(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap_year(y) ? 29 : kDays[m - 1];
}

// Leap years from 1 through y.
int64_t leaps_through(int64_t y) { return y / 4 - y / 100 + y / 400; }

// Days from 30 December 1899 to the given Gregorian date.
int64_t serial_day(int y, int m, int d) {
  int64_t days = 365 * int64_t{y - 1900} + leaps_through(y - 1) - leaps_through(1899);
  static constexpr int kBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  days += kBefore[m - 1] + (m > 2 && leap_year(y) ? 1 : 0);
  return days + d + 1;  // 1 January 1900 is day 2
}

void append_latin1(std::string& out, uint8_t b) {
  if (b < 0x80) {
    out.push_back(static_cast<char>(b));
  } else {
    out.push_back(static_cast<char>(0xC0 | (b >> 6)));
    out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
  }
}

// Appends the units of one character run, up to its first 0 unit.
void append_run(std::u16string& units, ByteView e, std::size_t offset, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const char16_t u = e.u16(offset + 2 * i);
    if (u == 0) return;
    units.push_back(u == 0xFFFF ? u'?' : u);
  }
}

}  // namespace

double dos_date_time(uint16_t date, uint16_t time) {
  if (date == 0) return 0;
  const int day = date & 0x1F;
  const int month = (date >> 5) & 0x0F;
  const int year = 1980 + (date >> 9);
  if (day == 0 || month == 0 || month > 12 || year > 2050 || day > days_in_month(year, month)) return 0;
  const double d = static_cast<double>(serial_day(year, month, day));
  const int seconds = 2 * (time & 0x1F);
  const int minutes = (time >> 5) & 0x3F;
  const int hours = time >> 11;
  if (seconds > 59 || minutes > 59 || hours > 23) return d;
  return d + (hours * 3600.0 + minutes * 60.0 + seconds) / 86400.0;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && static_cast<uint8_t>(s.front()) <= 32) s.remove_prefix(1);
  while (!s.empty() && static_cast<uint8_t>(s.back()) <= 32) s.remove_suffix(1);
  return s;
}

ShortName short_entry_name(ByteView e) {
  auto field = [&](std::size_t offset, std::size_t length) {
    std::string s;
    for (std::size_t i = 0; i < length; ++i) {
      const uint8_t b = e.u8(offset + i);
      if (b == 0) break;
      s.push_back(static_cast<char>(b));
    }
    return std::string(trim_blanks(s));
  };
  ShortName n;
  const std::string base = field(entry::kNameBase, 8);
  const std::string ext = field(entry::kExtension, 3);
  n.raw = ext.empty() ? base : base + "." + ext;
  n.base_bytes = base.size();
  n.case_flags = e.u8(entry::kCaseFlags) & (kCaseLowerBase | kCaseLowerExtension);
  return n;
}

std::string ShortName::text(bool mark_to_underscore) const {
  std::string out;
  out.reserve(raw.size() + 4);
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const uint8_t b = static_cast<uint8_t>(raw[i]);
    if (i == 0 && mark_to_underscore && b == kDeletedMark) {
      out.push_back('_');
      continue;
    }
    const uint8_t lower_flag = i < base_bytes ? kCaseLowerBase : kCaseLowerExtension;
    if ((case_flags & lower_flag) && b >= 'A' && b <= 'Z') append_latin1(out, static_cast<uint8_t>(b - 'A' + 'a'));
    else append_latin1(out, b);
  }
  return out;
}

std::string assemble_long_name(ByteView run) {
  const std::size_t count = run.size() / 32;
  std::u16string units;
  // On disk the entry with the end of the name comes first: walk the run backwards.
  for (std::size_t i = count; i-- > 0;) {
    const ByteView e = run.sub(i * 32, 32);
    append_run(units, e, entry::kLongRun1, 5);
    append_run(units, e, entry::kLongRun2, 6);
    append_run(units, e, entry::kLongRun3, 2);
  }
  return wide_to_ansi(units);
}

void strip_trailing_question_marks(std::string& name) {
  while (!name.empty() && name.back() == '?') name.pop_back();
}

bool valid_entry_name(std::string_view name) {
  if (name.empty()) return false;
  // Characters no file name may hold; a table, since every entry of every folder comes here.
  static constexpr auto kForbidden = [] {
    std::array<bool, 256> t{};
    for (const char c : std::string_view("\\/:*?<>|\"")) t[static_cast<unsigned char>(c)] = true;
    return t;
  }();
  for (const char c : name)
    if (kForbidden[static_cast<unsigned char>(c)]) return false;
  return name.front() != 0x14 && name.back() != 0x14;
}

bool valid_entry_attributes(uint8_t a) {
  if (a & 0xC0) return false;
  if ((a & kAttrVolumeLabel) && a != kAttrLongName) return false;
  return true;
}

bool is_wiped_entry(ByteView e) {
  if (e.u8(0) != kDeletedMark || e.u32(entry::kSize) != 0 || e.u16(entry::kClusterHigh) != 0 ||
      e.u16(entry::kClusterLow) != 0)
    return false;
  for (std::size_t i = 1; i <= 10; ++i)
    if (e.u8(i) != 'Z') return false;
  return true;
}

uint8_t short_name_checksum(ByteView e) {
  uint8_t sum = 0;
  for (std::size_t i = 0; i < 11; ++i) sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + e.u8(i));
  return sum;
}

namespace {

// Bytes a short name never holds: controls, and the characters no file name may hold.
bool short_name_byte_ok(uint8_t b) {
  if (b < 0x20) return false;
  switch (b) {
    case '"': case '*': case '+': case ',': case '/': case ':': case ';':
    case '<': case '=': case '>': case '?': case '[': case '\\': case ']': case '|':
      return false;
    default:
      return true;
  }
}

bool plausible_date(uint16_t date) {
  if (date == 0) return true;
  const int day = date & 0x1F;
  const int month = (date >> 5) & 0x0F;
  return day >= 1 && month >= 1 && month <= 12;
}

bool plausible_time(uint16_t time) { return (time & 0x1F) <= 29 && ((time >> 5) & 0x3F) <= 59 && (time >> 11) <= 23; }

bool is_dot_entry(ByteView e, std::string_view dots) {
  for (std::size_t i = 0; i < 11; ++i) {
    const uint8_t want = i < dots.size() ? static_cast<uint8_t>(dots[i]) : ' ';
    if (e.u8(i) != want) return false;
  }
  return (e.u8(entry::kAttributes) & kAttrDirectory) != 0;
}

bool plausible_short_entry(ByteView e, uint64_t cluster_limit) {
  const uint8_t first = e.u8(0);
  const uint8_t attrs = e.u8(entry::kAttributes);
  if (attrs & 0xC0) return false;
  if (e.u8(entry::kCaseFlags) & ~(kCaseLowerBase | kCaseLowerExtension)) return false;
  if (e.u8(13) > 199) return false;  // creation time, hundredths of a second
  if (is_dot_entry(e, ".") || is_dot_entry(e, "..")) return true;
  if (first == ' ' || (first != kDeletedMark && first != 0x05 && !short_name_byte_ok(first))) return false;
  for (std::size_t i = 1; i < 11; ++i) {
    const uint8_t b = e.u8(i);
    if (!short_name_byte_ok(b) || b == '.') return false;
  }
  if (!plausible_date(e.u16(entry::kCreateDate)) || !plausible_date(e.u16(entry::kWriteDate)) ||
      !plausible_date(e.u16(18)) || !plausible_time(e.u16(entry::kCreateTime)) ||
      !plausible_time(e.u16(entry::kWriteTime)))
    return false;
  const uint64_t first_cluster = (uint64_t{e.u16(entry::kClusterHigh)} << 16) | e.u16(entry::kClusterLow);
  if (first_cluster >= cluster_limit) return false;
  if (attrs & kAttrDirectory) return e.u32(entry::kSize) == 0 && first_cluster != 1;
  return first_cluster != 1 && (first_cluster != 0 || e.u32(entry::kSize) == 0);
}

// A long-name entry's own fields: type 0, first cluster 0, and name units that end in a 0
// unit followed only by 0xFFFF padding (or fill the entry).
bool plausible_long_entry(ByteView e) {
  if (e.u8(12) != 0 || e.u16(entry::kClusterLow) != 0) return false;
  static constexpr std::size_t kUnits[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
  bool ended = false;
  for (const std::size_t off : kUnits) {
    const uint16_t u = e.u16(off);
    if (ended) {
      if (u != 0xFFFF) return false;
    } else if (u == 0) {
      ended = true;
    } else if (u == 0xFFFF) {
      return false;
    }
  }
  return true;
}

// Every entry of a set but the one holding the name's end is filled with 13 characters.
bool long_entry_full(ByteView e) { return e.u16(30) != 0 && e.u16(30) != 0xFFFF; }

}  // namespace

bool looks_like_directory_cluster(ByteView cluster, uint64_t cluster_limit) {
  const std::size_t count = cluster.size() / 32;
  std::size_t shorts = 0;
  // The long-name set being read: its checksum, whether it is deleted (its ordinals are then
  // lost), and the ordinal its next entry must carry (0: the short entry comes next).
  bool in_set = false;
  bool set_deleted = false;
  uint8_t set_sum = 0;
  int expected = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const ByteView e = cluster.sub(i * 32, 32);
    const uint8_t first = e.u8(0);
    if (first == 0) {
      // The end mark: a set cut off here is broken, and everything after it must be 0.
      if (in_set || shorts == 0) return false;
      const uint8_t* rest = cluster.data() + i * 32;
      return std::all_of(rest, cluster.data() + cluster.size(), [](uint8_t b) { return b == 0; });
    }
    if (e.u8(entry::kAttributes) == kAttrLongName) {
      if (!plausible_long_entry(e)) return false;
      const uint8_t sum = e.u8(13);
      if (first == kDeletedMark) {
        if (in_set && set_deleted && sum == set_sum) {
          if (!long_entry_full(e)) return false;  // only a set's first entry holds the name's end
        } else if (in_set) {
          return false;  // the set before lacks its short entry
        } else {
          in_set = true;
          set_deleted = true;
          set_sum = sum;
        }
        continue;
      }
      if (first & 0xA0) return false;
      const int ordinal = first & 0x1F;
      if (ordinal < 1 || ordinal > 20) return false;
      if (first & 0x40) {
        if (in_set) return false;
        in_set = true;
        set_deleted = false;
        set_sum = sum;
        expected = ordinal - 1;
        continue;
      }
      if (!long_entry_full(e)) return false;
      if (in_set) {
        if (set_deleted || sum != set_sum || ordinal != expected) return false;
      } else {
        if (i != 0) return false;  // only a set that began in the previous cluster starts mid-way
        in_set = true;
        set_deleted = false;
        set_sum = sum;
      }
      expected = ordinal - 1;
      continue;
    }
    if (!plausible_short_entry(e, cluster_limit)) return false;
    if (in_set) {
      if (set_deleted) {
        if (first != kDeletedMark) return false;
      } else if (expected != 0 || short_name_checksum(e) != set_sum) {
        return false;
      }
      in_set = false;
    }
    ++shorts;
  }
  return shorts > 0;
}

std::optional<uint32_t> dot_entries_parent(ByteView cluster) {
  const ByteView dot = cluster.sub(0, 32);
  const ByteView dotdot = cluster.sub(32, 32);
  if (dot.size() != 32 || dotdot.size() != 32) return std::nullopt;
  if (!is_dot_entry(dot, ".") || !is_dot_entry(dotdot, "..")) return std::nullopt;
  return (uint32_t{dotdot.u16(entry::kClusterHigh)} << 16) | dotdot.u16(entry::kClusterLow);
}

}  // namespace norvex::fat
