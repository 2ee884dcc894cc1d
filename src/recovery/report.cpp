/*
 * Turns found-file records into DFXML or CSV on a stream the caller owns and must keep alive, one
 * file at a time and without holding earlier ones. The DFXML constructor opens the document,
 * volumes are then begun, filled with files and ended, and finish closes the root element. The
 * volume last begun supplies the offset, file system and date zone for its files. The CSV
 * constructor writes the header row, whose column order the later rows must match. Names and paths
 * are escaped for their format before they reach the stream.
 */
#include "recovery/report.h"

#include <cctype>
#include <cstdio>
#include <ctime>
#include <string_view>

#include "recovery/date_text.h"
#include "recovery/size_text.h"

namespace norvex {

namespace {

// Text for XML content or a quoted attribute. Bytes that XML 1.0 cannot carry (control
// characters, invalid UTF-8) become U+FFFD, so the document stays well-formed whatever a
// disk holds in a name.
std::string xml_text(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default:
          if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') out += "\xEF\xBF\xBD";
          else out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    std::size_t len = 0;
    char32_t cp = 0;
    // The lead byte gives the length and the first bits. C0 and C1 could only start overlong forms
    // and F5 upwards lies beyond Unicode, so these, like stray continuation bytes, leave len at 0
    // and are rejected.
    if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; }
    else if (c >= 0xE0 && c <= 0xEF) { len = 3; cp = c & 0x0F; }
    else if (c >= 0xF0 && c <= 0xF4) { len = 4; cp = c & 0x07; }
    // The length check comes before the loop reads ahead, so a sequence cut off at the end of the
    // text is never read past it.
    bool ok = len > 0 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      ok = (b & 0xC0) == 0x80;
      // Each continuation byte adds six bits: C3 A9 starts with 3 and becomes 3 * 64 + 0x29 =
      // 0xE9.
      cp = (cp << 6) | (b & 0x3F);
    }
    // Rejects overlong forms, surrogates, values above 10FFFF and the two code points XML
    // excludes. Two-byte forms need no lower bound, because a lead of C2 already gives at least
    // 0x80.
    if (ok && ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
               (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF))
      ok = false;
    if (!ok) {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so a valid character right after a broken lead byte is still
      // kept.
      ++i;
      continue;
    }
    out.append(s, i, len);
    i += len;
  }
  return out;
}

}  // namespace

std::string report_file_path(const FoundFileRecord& r) {
  // The stored path is "C:\A\B\": the drive, then each folder followed by a backslash.
  std::string out;
  // "C:\A\B\" with the name "x.txt" gives "A/B/x.txt". A path without a drive is taken from its
  // first character.
  const std::size_t start = r.path.size() >= 3 && r.path[1] == ':' ? 3 : 0;
  for (std::size_t i = start; i < r.path.size(); ++i) out += r.path[i] == '\\' ? '/' : r.path[i];
  return out + r.name;
}

std::string iso_date(double days, bool local_time) {
  // A day count of exactly 0 stands for no date.
  if (days == 0) return {};
  const std::optional<DateParts> p = date_parts(days);
  if (!p) return {};
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", p->year, p->month, p->day, p->hour, p->minute,
                p->second);
  std::string out = text;
  if (!local_time) return out + "Z";
  // The offset is looked up for the date itself, not for today, so a summer date gets the summer
  // offset. If the conversion fails, the time is returned without a zone.
  const std::optional<timespec> t = date_to_timespec(days, true);
  if (!t) return out;
  std::tm tm{};
  const time_t secs = t->tv_sec;
  if (localtime_r(&secs, &tm) == nullptr) return out;
  const long off = tm.tm_gmtoff;
  // The sign is printed separately, so the divisions work on a positive value: -12600 seconds
  // gives "-03:30".
  const long a = off < 0 ? -off : off;
  std::snprintf(text, sizeof text, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
  return out + text;
}

DfxmlWriter::DfxmlWriter(std::ostream& out, const std::string& program, const std::string& version,
                         const std::string& command_line, const std::vector<std::string>& sources)
    : out_(out) {
  out_ << "<?xml version='1.0' encoding='UTF-8'?>\n"
       << "<dfxml xmlns='http://www.forensicswiki.org/wiki/Category:Digital_Forensics_XML'\n"
       << "  xmlns:dc='http://purl.org/dc/elements/1.1/'\n"
       << "  xmlns:norvex='" << kNorvexDfxmlNamespace << "'\n"
       << "  version='2.0.0-beta.0'>\n"
       << "  <metadata>\n    <dc:type>Disk Image</dc:type>\n  </metadata>\n"
       << "  <creator>\n    <program>" << xml_text(program) << "</program>\n    <version>" << xml_text(version)
       << "</version>\n    <execution_environment>\n      <command_line>" << xml_text(command_line)
       << "</command_line>\n    </execution_environment>\n  </creator>\n  <source>\n";
  for (const std::string& s : sources) out_ << "    <image_filename>" << xml_text(s) << "</image_filename>\n";
  out_ << "  </source>\n";
}

void DfxmlWriter::begin_volume(const ReportVolume& v) {
  // A volume still open is closed first, so volume elements never nest.
  if (in_volume_) end_volume();
  volume_ = v;
  in_volume_ = true;
  std::string ftype = v.fs_name;
  // The cast to unsigned char matters, since tolower is undefined for negative values other than
  // EOF.
  for (char& c : ftype) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  out_ << "  <volume offset='" << v.partition_offset << "'>\n"
       << "    <partition_offset>" << v.partition_offset << "</partition_offset>\n"
       << "    <sector_size>512</sector_size>\n";
  if (v.block_size > 0) out_ << "    <block_size>" << v.block_size << "</block_size>\n";
  out_ << "    <ftype_str>" << xml_text(ftype) << "</ftype_str>\n";
}

// Builds the whole element in one string and writes it at once. The record pointer must be set,
// and begin_volume must come first, because the dates and image offsets depend on its values.
void DfxmlWriter::file(const ReportFile& f) {
  const FoundFileRecord& r = *f.record;
  const bool ntfs = volume_.fs_name == "NTFS";
  std::string o;
  o += "    <fileobject>\n      <filename>" + xml_text(report_file_path(r)) + "</filename>\n";
  o += "      <filesize>" + std::to_string(r.size) + "</filesize>\n";
  // Every listed file is deleted: its name and its metadata entry are both unallocated.
  o += "      <unalloc>1</unalloc>\n";
  if (r.quality == kQualityCompressed) o += "      <compressed>1</compressed>\n";
  o += "      <inode>" + std::to_string(f.inode) + "</inode>\n";
  o += "      <meta_type>1</meta_type>\n";
  // NTFS keeps the record-changed time (ctime) and the creation time; FAT the last write
  // (mtime) and the creation time.
  const std::string modified = iso_date(r.modified, volume_.local_times);
  const std::string created = iso_date(r.created, volume_.local_times);
  if (!modified.empty()) o += ntfs ? "      <ctime>" + modified + "</ctime>\n" : "      <mtime>" + modified + "</mtime>\n";
  if (!created.empty()) o += "      <crtime>" + created + "</crtime>\n";
  o += "      <byte_runs>\n";
  for (const ByteRun& b : f.runs) {
    o += "        <byte_run file_offset='" + std::to_string(b.file_offset) + "'";
    // A negative volume offset marks a run with no place on the volume, written as zero fill.
    // Otherwise the partition offset is added for the image position: 4096 in a volume at 1048576
    // gives 1052672.
    if (b.volume_offset >= 0) {
      o += " fs_offset='" + std::to_string(b.volume_offset) + "' img_offset='" +
           std::to_string(static_cast<uint64_t>(b.volume_offset) + volume_.partition_offset) + "'";
    } else {
      o += " fill='0'";
    }
    o += " len='" + std::to_string(b.length) + "'";
    if (b.compressed && b.uncompressed_length > 0) o += " uncompressed_len='" + std::to_string(b.uncompressed_length) + "'";
    if (b.resident) o += " type='resident'";
    o += "/>\n";
  }
  o += "      </byte_runs>\n";
  const ContentDigests digests = f.restored != nullptr ? settled(f.restored->digests) : ContentDigests{};
  if (digests.valid) {
    o += "      <hashdigest type='md5'>" + digests.md5 + "</hashdigest>\n";
    o += "      <hashdigest type='sha256'>" + digests.sha256 + "</hashdigest>\n";
  }
  o += "      <norvex:rating>" + std::to_string(static_cast<int>(r.quality)) + "</norvex:rating>\n";
  o += "      <norvex:status>" + xml_text(f.status) + "</norvex:status>\n";
  if (!f.runs_note.empty()) o += "      <norvex:runs_end>" + xml_text(f.runs_note) + "</norvex:runs_end>\n";
  // Without a restore outcome the whole element is left out, as in a plain scan report.
  if (f.restored != nullptr) {
    const RestoredFile& x = *f.restored;
    o += "      <norvex:restore outcome='" + std::string(outcome_name(x.outcome)) + "' bytes='" + std::to_string(x.bytes) +
         "' expected='" + std::to_string(x.expected) + "' kept='" + (x.kept ? "1" : "0") + "'>\n";
    o += "        <norvex:path>" + xml_text(x.path) + "</norvex:path>\n";
    if (!x.reason.empty()) o += "        <norvex:reason>" + xml_text(x.reason) + "</norvex:reason>\n";
    o += "      </norvex:restore>\n";
  }
  o += "    </fileobject>\n";
  out_ << o;
}

void DfxmlWriter::end_volume() {
  if (!in_volume_) return;
  out_ << "  </volume>\n";
  in_volume_ = false;
}

void DfxmlWriter::finish() {
  if (finished_) return;
  // Does nothing when no volume is open, so finish works after an explicit end_volume or without
  // one.
  end_volume();
  out_ << "</dfxml>\n";
  out_.flush();
  finished_ = true;
}

std::string csv_inert(const std::string& text) {
  // Only the first character counts: "=1+1" becomes "'=1+1", while "a=1" stays as it is.
  if (!text.empty() && std::string_view("=+-@\t\r").find(text[0]) != std::string_view::npos) return "'" + text;
  return text;
}

std::string csv_field(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string out = "\"";
  for (char c : text) {
    // A quote inside a quoted field is doubled, so 5" disk, old becomes "5"" disk, old".
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

CsvWriter::CsvWriter(std::ostream& out, const std::vector<std::string>& list_captions, bool restore_columns)
    : out_(out), restore_columns_(restore_columns) {
  // The first column holds the table position passed to file().
  std::string line = "#";
  for (const std::string& c : list_captions) line += "," + csv_field(c);
  line += ",Size (bytes),Record";
  if (restore_columns_) line += ",Restored to,Outcome,Bytes restored,MD5,SHA-256";
  out_ << line << "\r\n";
}

void CsvWriter::file(int32_t position, const FoundFileRecord& r, const std::string& status, const RestoredFile* restored) {
  std::string line = std::to_string(position);
  // The apostrophe is added before quoting, so it ends up inside the quotes as part of the field.
  line += "," + csv_field(csv_inert(r.name));
  line += "," + csv_field(csv_inert(r.path));
  line += "," + csv_field(status);
  line += "," + csv_field(size_text(r.size));
  line += "," + csv_field(file_date_text(r.by_content, r.created));
  line += "," + csv_field(file_date_text(r.by_content, r.modified));
  line += "," + std::to_string(r.size) + "," + std::to_string(r.record_no);
  if (restore_columns_) {
    if (restored != nullptr) {
      const ContentDigests digests = settled(restored->digests);
      // Digests that are not valid leave their fields empty, but the commas stay so the columns
      // keep their places.
      line += "," + csv_field(csv_inert(restored->path)) + "," + outcome_name(restored->outcome) + "," +
              std::to_string(restored->bytes) + "," + (digests.valid ? digests.md5 : "") + "," +
              (digests.valid ? digests.sha256 : "");
    } else {
      // Five commas for the five restore columns keep a row without an outcome as wide as the
      // header.
      line += ",,,,,";
    }
  }
  out_ << line << "\r\n";
}

}  // namespace norvex
