/*
 * Works out a name part and dates for a found file from the metadata in its own bytes. read_meta
 * picks a reader by the type's name, and that reader fills one FileMeta, leaving what it cannot
 * establish empty or 0. JPEG and TIFF-based files share one EXIF parser, movies are searched for
 * their header box, and PDFs are searched as text. Input comes through read_part, which may return
 * less than asked, so the parsers work from the length they got. Text dates are checked and
 * converted by day_count, whose 0 means no valid date.
 */
#include "carve/file_meta.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

namespace norvex::carve {

namespace {

// Bounds the memory and reading spent on one file; metadata that lies beyond this part is treated
// as absent.
constexpr std::size_t kLook = 64 * 1024;

// The vector shrinks to what `read` delivered, so a short result means the data ended or could not
// be read. `n` is allocated up front, so callers must keep it small.
std::vector<uint8_t> read_part(const ReadAt& read, uint64_t at, uint64_t n) {
  std::vector<uint8_t> v(static_cast<std::size_t>(n));
  v.resize(n == 0 ? 0 : read(at, std::span<uint8_t>(v.data(), v.size())));
  return v;
}

// Letters, digits and a few marks kept; anything else (separators, control bytes) becomes a
// blank; runs of blanks shrink to one; at most 48 bytes.
std::string clean(std::string_view text) {
  std::string out;
  for (char ch : text) {
    // isalnum is undefined for negative values, which a plain char above 127 may have.
    const unsigned char c = static_cast<unsigned char>(ch);
    const bool keep = std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == ',' || c == '(' || c == ')';
    if (!keep) {
      // A blank is added only after a kept character, so "a / b" becomes "a b" and leading marks
      // leave nothing.
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += static_cast<char>(c);
    }
    if (out.size() >= 48) break;
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == '.')) out.pop_back();
  while (!out.empty() && (out.front() == ' ' || out.front() == '.')) out.erase(out.begin());
  return out;
}

// Exactly `n` digits or -1, also when the text is too short. day_count refuses the -1, so a
// malformed date needs no check in between.
int digits(std::string_view s, std::size_t at, std::size_t n) {
  if (at + n > s.size()) return -1;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[at + i]))) return -1;
    v = v * 10 + (s[at + i] - '0');
  }
  return v;
}

std::string two(int v) { return (v < 10 ? "0" : "") + std::to_string(v); }

// The time is joined with dashes because a colon cannot stand in a Windows file name.
std::string date_name(int y, int mo, int d, int h, int mi, int s) {
  return std::to_string(y) + "-" + two(mo) + "-" + two(d) + " " + two(h) + "-" + two(mi) + "-" + two(s);
}

// TIFF-structured EXIF: IFD0's model and date, the EXIF IFD's original date.
void exif(ByteView t, FileMeta& meta) {
  const bool little = t.u8(0) == 'I';
  // The two order marks must agree. The number after them is not tested, which lets ORF ("IIRO")
  // and RW2 ("IIU") through to the same parser.
  if (!(t.u8(0) == t.u8(1) && (t.u8(0) == 'I' || t.u8(0) == 'M'))) return;
  auto u16 = [&](std::size_t o) -> uint32_t {
    return little ? t.u16(o) : t.fits(o, 2) ? (uint32_t{t.u8(o)} << 8 | t.u8(o + 1)) : 0;
  };
  auto u32 = [&](std::size_t o) -> uint32_t { return little ? t.u32(o) : (u16(o) << 16 | u16(o + 2)); };
  auto text = [&](std::size_t e) -> std::string_view {
    const uint32_t count = u32(e + 4);
    // A value of up to four bytes sits in the entry itself; a longer one, such as a 20-byte date,
    // is reached by an offset from the start of `t`.
    const std::size_t at = count <= 4 ? e + 8 : u32(e + 8);
    // Type 2 is ASCII text. The length cap and the bounds check come before the view is made,
    // since the count is read from the file.
    if (u16(e + 2) != 2 || count == 0 || count > 256 || !t.fits(at, count)) return {};
    std::string_view s(reinterpret_cast<const char*>(t.data() + at), count);
    return s.substr(0, s.find('\0'));
  };
  std::string_view model, date, original;
  uint32_t exif_ifd = 0;
  const uint32_t ifd0 = u32(4);
  const uint32_t n0 = u16(ifd0);
  for (uint32_t i = 0; i < n0 && i < 256; ++i) {
    // An IFD is a 2-byte count followed by 12-byte entries: with ifd0 = 8 the third entry (i = 2)
    // is at 8 + 2 + 24 = 34.
    const std::size_t e = ifd0 + 2 + std::size_t{i} * 12;
    if (!t.fits(e, 12)) break;
    const uint32_t tag = u16(e);
    if (tag == 0x0110) model = text(e);
    if (tag == 0x0132) date = text(e);
    if (tag == 0x8769) exif_ifd = u32(e + 8);
  }
  if (exif_ifd != 0) {
    const uint32_t n = u16(exif_ifd);
    for (uint32_t i = 0; i < n && i < 256; ++i) {
      const std::size_t e = exif_ifd + 2 + std::size_t{i} * 12;
      if (!t.fits(e, 12)) break;
      if (u16(e) == 0x9003) original = text(e);
    }
  }
  // The original date tells when the picture was taken; IFD0's date may be that of a later change,
  // so it serves as the fallback.
  const std::string_view when = original.empty() ? date : original;
  // The positions fit "2021:06:14 09:30:15". The separators are not compared; only the digits
  // count.
  const int y = digits(when, 0, 4), mo = digits(when, 5, 2), d = digits(when, 8, 2);
  const int h = digits(when, 11, 2), mi = digits(when, 14, 2), s = digits(when, 17, 2);
  const double day = day_count(y, mo, d, h, mi, s);
  std::string name;
  if (day != 0) {
    meta.created = meta.modified = day;
    name = date_name(y, mo, d, h, mi, s);
  }
  const std::string m = clean(model);
  if (!m.empty()) name += (name.empty() ? "" : " ") + m;
  meta.name = name;
}

void jpeg_meta(const ReadAt& read, uint64_t offset, uint64_t size, FileMeta& meta) {
  const auto v = read_part(read, offset, std::min<uint64_t>(size, kLook));
  const ByteView b(v.data(), v.size());
  std::size_t pos = 2;
  while (b.fits(pos, 4) && b.u8(pos) == 0xFF) {
    const uint8_t m = b.u8(pos + 1);
    // The length is big-endian and includes its own two bytes but not the marker, hence the step
    // of 2 + len: a segment at 2 with length 16 is followed by one at 20.
    const std::size_t len = (std::size_t{b.u8(pos + 2)} << 8) | b.u8(pos + 3);
    if (m == 0xDA || len < 2) break;
    // APP1 also carries other data such as XMP, so the marker alone is not enough.
    if (m == 0xE1 && b.fits(pos + 4, 6) && std::memcmp(b.data() + pos + 4, "Exif\0\0", 6) == 0) {
      // The TIFF structure starts after marker, length and signature (2 + 2 + 6 bytes). Its
      // offsets count from there, so exif() needs a view that begins at that byte.
      exif(b.sub(pos + 10, std::min(len - 2 - 6, b.size() - pos - 10)), meta);
      return;
    }
    pos += 2 + len;
  }
}

void tiff_meta(const ReadAt& read, uint64_t offset, uint64_t size, FileMeta& meta) {
  const auto v = read_part(read, offset, std::min<uint64_t>(size, kLook));
  exif(ByteView(v.data(), v.size()), meta);
}

// The creation time in the movie header box.
void iso_meta(const ReadAt& read, uint64_t offset, uint64_t size, FileMeta& meta) {
  uint64_t pos = 0;
  for (int boxes = 0; boxes < 64 && pos + 16 <= size; ++boxes) {
    // Only the header is read, so a media box of many gigabytes is stepped over by its size.
    const auto h = read_part(read, offset + pos, 32);
    if (h.size() < 16) return;
    const ByteView b(h.data(), h.size());
    uint64_t box = (uint64_t{b.u8(0)} << 24) | (uint64_t{b.u8(1)} << 16) | (uint64_t{b.u8(2)} << 8) | b.u8(3);
    std::size_t header = 8;
    if (box == 1) {
      box = 0;
      for (int i = 8; i < 16; ++i) box = (box << 8) | b.u8(i);
      header = 16;
    }
    // This also stops at size 0, a box that runs to the end of the file; without it `pos` would
    // stand still.
    if (box < header) return;
    if (std::memcmp(h.data() + 4, "moov", 4) == 0) {
      const auto m = read_part(read, offset + pos + header, 40);
      const ByteView mv(m.data(), m.size());
      if (mv.size() < 40 || std::memcmp(m.data() + 4, "mvhd", 4) != 0) return;
      uint64_t secs = 0;
      // After the 8-byte box header come the version at 8 and three flag bytes, then the creation
      // time at 12: eight bytes in version 1, four otherwise.
      if (mv.u8(8) == 1) {
        for (int i = 12; i < 20; ++i) secs = (secs << 8) | mv.u8(i);
      } else {
        for (int i = 12; i < 16; ++i) secs = (secs << 8) | mv.u8(i);
      }
      // Seconds since 1 January 1904 (day 1462 of the count), UTC; before 1971 it is unset.
      if (secs < 2082844800ULL + 31536000ULL || secs > 2082844800ULL + 4102444800ULL) return;
      // 3706507815 seconds give 1462 + 42899.396 = 44361.396, which is 2021-06-14 09:30:15.
      const double day = 1462.0 + static_cast<double>(secs) / 86400.0;
      meta.created = meta.modified = day;
      const int64_t unix_secs = static_cast<int64_t>(secs) - 2082844800LL;
      const int64_t days = unix_secs / 86400, rem = unix_secs % 86400;
      // Civil date of a day count since 1970-01-01.
      const int64_t z = days + 719468, era = z / 146097, doe = z - era * 146097;
      // Years here start in March, so the leap day falls last. Day 18792 gives era 5, doe 7775,
      // yoe 21, doy 105 and mp 3: 14 June 2021. The range check above keeps the values positive,
      // so plain division is enough.
      const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
      const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100), mp = (5 * doy + 2) / 153;
      const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1), mo = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
      const int y = static_cast<int>(yoe + era * 400 + (mo <= 2));
      meta.name = date_name(y, mo, d, static_cast<int>(rem / 3600), static_cast<int>(rem / 60 % 60), static_cast<int>(rem % 60));
      return;
    }
    pos += box;
  }
}

// "(D:YYYYMMDDHHmmSS" after /CreationDate, and the literal /Title, in the first and last
// 64 KiB (the information dictionary stands at either end).
void pdf_meta(const ReadAt& read, uint64_t offset, uint64_t size, FileMeta& meta) {
  auto head = read_part(read, offset, std::min<uint64_t>(size, kLook));
  std::vector<uint8_t> tail;
  if (size > kLook) tail = read_part(read, offset + size - kLook, kLook);
  // The tail first: an incremental update's dictionary replaces the first one.
  for (const auto* part : {&tail, &head}) {
    const std::string_view s(reinterpret_cast<const char*>(part->data()), part->size());
    std::size_t t = s.rfind("/Title");
    // Name and date are tested separately, so a title from the tail can go with a date from the
    // head.
    if (meta.name.empty() && t != std::string_view::npos) {
      std::size_t a = s.find_first_not_of(" \r\n", t + 6);
      if (a != std::string_view::npos && s[a] == '(') {
        const std::size_t b = s.find(')', a);
        if (b != std::string_view::npos) meta.name = clean(s.substr(a + 1, std::min<std::size_t>(b - a - 1, 200)));
      }
    }
    std::size_t c = s.rfind("/CreationDate");
    if (meta.created == 0 && c != std::string_view::npos) {
      const std::size_t a = s.find("(D:", c);
      // The date must open within 24 bytes of the key, or a date belonging to a later key could be
      // taken.
      if (a != std::string_view::npos && a < c + 24) {
        // Hour, minute and second may be missing from a PDF date and then count as 0. A missing
        // month or day stays -1, and day_count rejects the date.
        const double day = day_count(digits(s, a + 3, 4), digits(s, a + 7, 2), digits(s, a + 9, 2),
                                     std::max(0, digits(s, a + 11, 2)), std::max(0, digits(s, a + 13, 2)),
                                     std::max(0, digits(s, a + 15, 2)));
        if (day != 0) meta.created = meta.modified = day;
      }
    }
  }
}

}  // namespace

// The earliest date accepted, 1 January 1900, is day 2, so 0 cannot be mistaken for a real date.
// Second 60 is allowed for leap seconds.
double day_count(int y, int mo, int d, int h, int mi, int s) {
  if (y < 1900 || y > 2200 || mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59 ||
      s < 0 || s > 60)
    return 0;
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (d > kDays[mo - 1] + (mo == 2 && leap ? 1 : 0)) return 0;
  // Days from civil, then shifted from 1970-01-01 (day 25569 of the count).
  const int yy = y - (mo <= 2);
  const int era = yy / 400, yoe = yy - era * 400;
  // Days since 1 March: for 14 June this is (153 * 3 + 2) / 5 + 13 = 105.
  const int doy = (153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const int64_t days = int64_t{era} * 146097 + doe - 719468;
  // 2021-06-14 09:30:15 has days = 18792, so the result is 25569 + 18792 + 34215 / 86400 =
  // 44361.396.
  return 25569.0 + static_cast<double>(days) + (h * 3600 + mi * 60 + s) / 86400.0;
}

// The names must match those in the file_types() list exactly; a type not named here gets an empty
// FileMeta and causes no read.
FileMeta read_meta(const FileType& type, const ReadAt& read, uint64_t offset, uint64_t size) {
  FileMeta meta;
  const std::string_view n = type.name;
  if (n == "JPEG") jpeg_meta(read, offset, size, meta);
  else if (n == "TIFF" || n == "CR2" || n == "NEF" || n == "ARW" || n == "DNG" || n == "ORF" || n == "RW2")
    tiff_meta(read, offset, size, meta);
  else if (n == "MP4" || n == "MOV" || n == "3GP" || n == "M4A" || n == "HEIC" || n == "AVIF")
    iso_meta(read, offset, size, meta);
  else if (n == "PDF")
    pdf_meta(read, offset, size, meta);
  return meta;
}

}  // namespace norvex::carve
