// The report files of a scan or an undelete, as norvex-cli and the window write them: CSV with
// the list's columns and DFXML with byte runs, both written row by row.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "base/restore_output.h"
#include "base/session.h"
#include "volume/volume_table.h"

namespace norvex::cli {

// The source behind a drive as the user named it, with the partition when the source holds
// several ("/dev/sdb (partition 2)").
std::string report_source_name(const VolumeTable& table, char letter);

// What became of each restored file, by its table position.
using RestoredFiles = std::map<int32_t, RestoredFile>;

// One CSV row per file at the given table positions; with `restored`, only the files it holds,
// each with the restore's columns (path on disk, outcome, bytes, hashes).
void write_csv_report(std::ostream& out, const ScanResults& results, const UiText& ui,
                      const std::vector<int32_t>& rows, const RestoredFiles* restored);

// Who writes a DFXML report: the program, its version and the command that ran.
struct ReportCreator {
  std::string program;
  std::string version;
  std::string command_line;
};

// DFXML for the files at the given table positions, a <volume> per drive; with `restored`,
// only the files it holds, with their hashes and outcomes. The engines work out each file's
// byte runs, so the volumes are read (never written) while this runs. `progress`, when given,
// hears the files done of the files to write after each one; when it returns false the
// writing stops there, the document left unfinished (false). True when written whole.
bool write_dfxml_report(std::ostream& out, Session& session, const VolumeTable& table,
                        const std::vector<int32_t>& rows, const RestoredFiles* restored,
                        const ReportCreator& creator,
                        const std::function<bool(std::size_t done, std::size_t total)>& progress = {});

}  // namespace norvex::cli
