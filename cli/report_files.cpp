/*
 * Writes scan or undelete results as a CSV or DFXML report, one file at a time in the caller's row
 * order. Rows are positions in `results.found`, and the same positions key the optional restore
 * map, so the table must keep its order between making the rows and writing. DFXML output groups
 * files by drive and borrows the session while engines work out byte runs.
 */
#include "report_files.h"

#include <algorithm>

#include "output.h"
#include "recovery/dispatch.h"
#include "recovery/report.h"

namespace norvex::cli {

// A partition's number is its rank among table entries with the same source. If C and D both come
// from /dev/sdb, D gives count 2 and number 2, hence "/dev/sdb (partition 2)". A lone entry at a
// nonzero offset is still marked, as partition 1; an unknown letter gives an empty text.
std::string report_source_name(const VolumeTable& table, char letter) {
  const VolumeEntry* e = table.find(letter);
  if (!e) return {};
  int number = 0;
  int count = 0;
  for (const VolumeEntry& other : table.entries()) {
    if (other.source != e->source) continue;
    ++count;
    if (other.letter == letter) number = count;
  }
  if (count > 1 || e->offset > 0) return e->source + " (partition " + std::to_string(number) + ")";
  return e->source;
}

void write_csv_report(std::ostream& out, const ScanResults& results, const UiText& ui,
                      const std::vector<int32_t>& rows, const RestoredFiles* restored) {
  CsvWriter csv(out, {ui(27), ui(28), ui(29), ui(30), ui(31), ui(32)}, restored != nullptr);
  for (int32_t p : rows) {
    const FoundFileRecord& r = results.found[static_cast<std::size_t>(p)];
    const RestoredFile* x = nullptr;
    if (restored) {
      const auto it = restored->find(p);
      if (it == restored->end()) continue;
      x = &it->second;
    }
    csv.file(p, r, status_text(ui, r.quality), x);
  }
}

bool write_dfxml_report(std::ostream& out, Session& session, const VolumeTable& table,
                        const std::vector<int32_t>& rows, const RestoredFiles* restored,
                        const ReportCreator& creator,
                        const std::function<bool(std::size_t done, std::size_t total)>& progress) {
  const ScanResults& results = session.results;
  std::vector<std::string> sources;
  for (const DriveInfo& d : results.drives) {
    const VolumeEntry* e = table.find(d.letter);
    if (e && std::find(sources.begin(), sources.end(), e->source) == sources.end()) sources.push_back(e->source);
  }
  DfxmlWriter xml(out, creator.program, creator.version, creator.command_line, sources);
  // The volumes stay open from one file to the next while the byte runs are worked out.
  RunCache cache;
  // The cache is local, so the session's previous pointer is kept and put back before returning.
  RunCache* const outer = session.run;
  session.run = &cache;
  const int32_t current = session.results.current_drive;
  // Ten rows with three restored files give a total of 3, since rows without a restore entry are
  // skipped.
  const std::size_t total = restored ? std::min(rows.size(), restored->size()) : rows.size();
  std::size_t done = 0;
  bool stopped = false;
  // Rescanning the rows for each drive keeps its files inside one volume element even when the
  // rows mix drives.
  for (std::size_t d = 0; d < results.drives.size() && !stopped; ++d) {
    const DriveInfo& drive = results.drives[d];
    bool begun = false;
    for (int32_t p : rows) {
      const FoundFileRecord& r = results.found[static_cast<std::size_t>(p)];
      if (r.drive_index != static_cast<int32_t>(d)) continue;
      const RestoredFile* x = nullptr;
      if (restored) {
        const auto it = restored->find(p);
        if (it == restored->end()) continue;
        x = &it->second;
      }
      const Engine* engine = engine_of(results, r);
      // The volume opens at its first written file, so a drive without any leaves no empty
      // element.
      if (!begun) {
        const VolumeEntry* e = table.find(drive.letter);
        ReportVolume v;
        v.letter = drive.letter;
        v.fs_name = drive.fs_name;
        v.partition_offset = e ? e->offset : 0;
        v.block_size = drive.cluster_size > 0 ? static_cast<uint32_t>(drive.cluster_size) : 0;
        v.local_times = engine ? engine->local_times() : false;
        xml.begin_volume(v);
        begun = true;
      }
      ReportFile f;
      f.record = &r;
      f.status = status_text(session.ui, r.quality);
      f.restored = x;
      if (engine) {
        session.results.current_drive = r.drive_index;
        f.runs = engine->byte_runs(session, r, &f.runs_note);
        f.inode = engine->entry_number(session, r);
      } else {
        f.inode = r.record_no;
      }
      xml.file(f);
      if (progress && !progress(++done, total)) {
        // Stopping also ends the drive loop and skips both `end_volume` and `finish`.
        stopped = true;
        break;
      }
    }
    if (begun && !stopped) xml.end_volume();
  }
  session.results.current_drive = current;
  session.run = outer;
  if (stopped) return false;
  xml.finish();
  return true;
}

}  // namespace norvex::cli
