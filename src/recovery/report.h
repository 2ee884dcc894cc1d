// Reports of a scan or an undelete run: DFXML (the Digital Forensics XML that fiwalk writes)
// and CSV with one row per file. Both are written as the files come, never held whole.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "base/byte_runs.h"
#include "base/restore_output.h"
#include "base/scan_results.h"

namespace norvex {

// The namespace of the elements DFXML has no place for (rating, status, restore outcome).
inline constexpr const char* kNorvexDfxmlNamespace = "https://norvex.app/ns/dfxml/1";

struct ReportVolume {
  char letter = 0;
  std::string fs_name;           // "NTFS", "FAT32", ...
  uint64_t partition_offset = 0; // the volume's first byte in its source
  uint32_t block_size = 0;       // cluster size
  bool local_times = false;      // dates are local wall-clock times (FAT), else UTC
};

struct ReportFile {
  const FoundFileRecord* record = nullptr;
  std::string status;              // the rating's status text
  std::vector<ByteRun> runs;       // where the bytes lie on the volume
  std::string runs_note;           // why the runs stop short, when they do
  const RestoredFile* restored = nullptr;  // the restore's outcome, in an undelete report
};

// The file's path as the volume holds it, fiwalk's way: folders and name joined by "/",
// without the drive ("DOCS/OLD/report.txt").
std::string report_file_path(const FoundFileRecord& r);

// A day count as ISO 8601 with its zone: "Z" for UTC, else this machine's offset for the
// local time it is. Empty for no date.
std::string iso_date(double days, bool local_time);

class DfxmlWriter {
 public:
  // program and version go into <creator>; sources into <source>.
  DfxmlWriter(std::ostream& out, const std::string& program, const std::string& version,
              const std::string& command_line, const std::vector<std::string>& sources);
  void begin_volume(const ReportVolume& v);
  void file(const ReportFile& f);
  void end_volume();
  // Closes the document; call once after the last volume.
  void finish();

 private:
  std::ostream& out_;
  ReportVolume volume_;
  bool in_volume_ = false;
  bool finished_ = false;
};

// CSV (RFC 4180, UTF-8): the result list's columns (Filename, Path, Status, Size, Date
// Created, Date Modified, with their captions in `header`) and the table position; an undelete
// report adds the restored file's path, outcome, bytes, MD5 and SHA-256.
class CsvWriter {
 public:
  CsvWriter(std::ostream& out, const std::vector<std::string>& list_captions, bool restore_columns);
  void file(int32_t position, const FoundFileRecord& r, const std::string& status, const RestoredFile* restored);

 private:
  std::ostream& out_;
  bool restore_columns_;
};

// One CSV field, quoted when it needs to be.
std::string csv_field(const std::string& text);
// Text from a disk made inert for spreadsheets: one that starts like a formula (=, +, -, @,
// tab, carriage return) gets a leading apostrophe.
std::string csv_inert(const std::string& text);

}  // namespace norvex
