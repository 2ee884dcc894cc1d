/*
 * Turns scanning, undeleting and wiping into runs over one session, each reporting through log
 * lines, a progress position and a result struct. A scan fills the found-file table in the
 * session's results; undelete and wipe collect their ticked records from that table. Each run
 * clears StopRequested at its start and looks at it again between drives or files, so work
 * finished before a stop stays counted. Results and feedback are shared, so runs must not overlap
 * on one session.
 */
#include "recovery/workflows.h"

#include <map>
#include <set>

#include "recovery/dispatch.h"
#include "volume/source.h"

namespace norvex {

namespace {

std::string drive_root(char letter) {
  const char upper = letter >= 'a' && letter <= 'z' ? static_cast<char>(letter - 'a' + 'A') : letter;
  return std::string(1, upper) + ":\\";
}

void show_file_count(Session& s) {
  s.feedback.set_file_counter(s.ui(9) + std::to_string(files_found(s.results)));
}

// Prefers the letter in the drive list and falls back to the one kept in the record when the index
// is negative or past the end. With two drives, index 1 reads the list, while -1 and 2 fall back.
char letter_of(const Session& s, const FoundFileRecord& r) {
  if (r.drive_index >= 0 && static_cast<std::size_t>(r.drive_index) < s.results.drives.size())
    return s.results.drives[static_cast<std::size_t>(r.drive_index)].letter;
  return r.drive_letter;
}

// The pointers lead into the table, so callers can clear ticks and names in place. They hold only
// while the entries stay where they are: nothing may clear or refill the table during a run.
std::vector<FoundFileRecord*> ticked_records(FoundFileTable& table) {
  std::vector<FoundFileRecord*> out;
  for (auto& r : table.entries()) {
    if (r.ticked) out.push_back(&r);
  }
  return out;
}

}  // namespace

bool scan(Session& s) {
  const std::string root = drive_root(s.results.drive().letter);
  s.feedback.out_text(s.ui(38) + root + " ...", kKindPlain, false);
  if (!scan_drive(s)) {
    // Stopped before the volume could be read (while its opening waited for the user).
    s.feedback.out_text(s.ui(s.feedback.StopRequested ? 39 : 41), kKindPlain, false);
    return false;
  }
  // A stop at this point still ends in true, so run_scan marks the drive as scanned and sorts the
  // folders it has.
  if (s.feedback.StopRequested) {
    s.feedback.out_text(s.ui(39), kKindPlain, false);
  } else {
    // A scan that went on past damage says so in its last line.
    const std::string& unread = s.results.drive().unread;
    s.feedback.out_text(s.ui(40) + root + (unread.empty() ? "" : " - " + unread), kKindPlain, false);
  }
  return true;
}

ScanRun run_scan(Session& s, ListState& list) {
  ScanResults& results = s.results;
  s.feedback.StopRequested = false;
  s.feedback.set_progress_position(0);
  s.feedback.set_file_counter(s.ui(9) + "0");
  results.clear_for_scan();

  ScanRun run;
  run.drive_scanned.assign(results.drives.size(), false);
  for (std::size_t i = 0; i < results.drives.size(); ++i) {
    results.current_drive = static_cast<int32_t>(i);
    DriveInfo& drive = results.drives[i];
    if (!drive.selected || s.feedback.StopRequested) continue;
    if (!scan(s)) {
      // A stop before the volume could be read lands here too, so an interrupted run can list a
      // drive as failed.
      run.failed_drives.push_back(static_cast<int32_t>(i));
      continue;
    }
    run.scanned = true;
    run.drive_scanned[i] = true;
    if (drive.folder_count() > 0) sort_folders(drive);
  }
  run.interrupted = s.feedback.StopRequested;

  const int32_t found = results.found.found_count();
  if (found > 0) {
    s.feedback.out_text(s.ui(34), kKindPlain, false);
    set_folder_filter(results, list.filter, list.view, 0, kAnyLetter, 0);
  }
  s.feedback.set_file_counter(s.ui(9) + std::to_string(found));
  if (!results.drives.empty()) s.feedback.out_text(s.ui(35) + std::to_string(found), kKindPlain, false);
  if (run.scanned) {
    if (found > 0) count_types(results, list.catalogue);
  } else if (!run.interrupted) {
    // Reached when no drive was scanned and no stop was asked for, which includes a list with
    // nothing selected.
    s.feedback.out_text(s.ui(51), kKindError, false);
  }
  return run;
}

std::string destination_refusal(Session& s, const std::string& destination, const std::vector<char>& letters) {
  // The set asks once per distinct letter, in ascending order; the first drive found to hold the
  // folder gives the message.
  for (const char letter : std::set<char>(letters.begin(), letters.end())) {
    const std::string where = s.sources.folder_on_drive(letter, destination);
    if (!where.empty()) return s.ui(140) + destination + " (" + drive_root(letter) + ", " + where + ")";
  }
  return {};
}

std::vector<char> ticked_drive_letters(const Session& s) {
  std::set<char> letters;
  for (const FoundFileRecord& r : s.results.found.entries())
    if (r.ticked) letters.insert(letter_of(s, r));
  return {letters.begin(), letters.end()};
}

std::string undelete_summary(Session& s, const UndeleteRun& run) {
  return s.ui(151) + std::to_string(run.restored) + s.ui(152) + std::to_string(run.damaged) + s.ui(153) +
         std::to_string(run.failed);
}

UndeleteRun run_undelete(Session& s, const std::string& destination, const std::function<bool()>& keep_folders,
                         const std::function<void(const FoundFileRecord&)>& after_file, const RestoreOptions& options,
                         const std::function<void(const FoundFileRecord&, const RestoredFile&)>& on_restored) {
  Feedback& fb = s.feedback;
  fb.StopRequested = false;
  fb.set_progress_position(0);

  UndeleteRun run;
  const std::vector<FoundFileRecord*> chosen = ticked_records(s.results.found);
  run.files = static_cast<int32_t>(chosen.size());
  for (const FoundFileRecord* r : chosen) run.total_bytes += r->size;
  fb.undelete_total = run.total_bytes;
  fb.undelete_done = 0;

  // Bytes decide, not the number of files: two ticked files of 0 bytes end the run here with their
  // ticks kept. Next to a file with content, the same two would go through the loop below.
  if (run.total_bytes <= 0) {
    run.nothing_to_do = true;
    fb.out_text(s.ui(55), kKindError, true);
    return run;
  }
  // Never into the volume being read: refused, nothing written.
  const std::string refusal = destination_refusal(s, destination, ticked_drive_letters(s));
  if (!refusal.empty()) {
    run.refused = true;
    fb.out_text(refusal, kKindError, true);
    return run;
  }
  fb.set_progress_position(0);
  fb.set_progress_max(100);
  fb.out_text(s.ui(52), kKindPlain, false);
  // The opened volumes and the last folder are kept from one file to the next for this run
  // only.
  RunCache cache;
  RunCache* const outer = s.run;
  s.run = &cache;
  // Puts the outer cache pointer back on every way out, an exception from a callback included. It
  // is declared after the cache and so destroyed before it, which keeps s.run from pointing at a
  // dead object.
  struct Restore {
    Session& s;
    RunCache* outer;
    ~Restore() { s.run = outer; }
  } restore_run{s, outer};
  for (FoundFileRecord* r : chosen) {
    if (fb.StopRequested) break;
    s.results.current_drive = r->drive_index;
    const bool keep = keep_folders ? keep_folders() : false;
    RestoredFile report;
    const RestoreOutcome outcome = restore_file(s, *r, destination, keep, options, on_restored ? &report : nullptr);
    if (on_restored && outcome != RestoreOutcome::kNoEngine) on_restored(*r, report);
    switch (outcome) {
      case RestoreOutcome::kRestored: ++run.restored; break;
      // A file the stop cut short is kept as far as it was written: restored, not whole.
      case RestoreOutcome::kDamaged:
      case RestoreOutcome::kInterrupted: ++run.damaged; break;
      case RestoreOutcome::kFailed:
      case RestoreOutcome::kUnsafeTarget: ++run.failed; break;
      // Counted as processed but in no outcome, so the three outcome counts can add up to less
      // than processed: 3 restored, 1 damaged and 1 without an engine give 5 processed and a sum
      // of 4.
      case RestoreOutcome::kNoEngine: break;
    }
    ++run.processed;
    // Cleared whatever the outcome, failures included. After a stop only the files not reached are
    // still ticked, so a second run takes up the rest.
    r->ticked = false;
    if (after_file) after_file(*r);
  }
  run.interrupted = fb.StopRequested;
  fb.out_text(s.ui(run.interrupted ? 53 : 54), kKindPlain, false);
  fb.out_text(undelete_summary(s, run), kKindPlain, false);
  fb.set_progress_position(100);
  return run;
}

WipeRun run_wipe(Session& s, ListState& list) {
  Feedback& fb = s.feedback;
  fb.StopRequested = false;
  fb.set_progress_position(0);

  WipeRun run;
  const std::vector<FoundFileRecord*> chosen = ticked_records(s.results.found);
  run.files = static_cast<int32_t>(chosen.size());
  // Unlike the undelete, this does not look at sizes: ticked files of 0 bytes are wiped too.
  if (chosen.empty()) {
    run.nothing_to_do = true;
    fb.out_text(s.ui(60), kKindError, true);
  } else {
    fb.set_progress_max(run.files);
    fb.set_progress_position(0);
    fb.out_text(" Start wipe", kKindPlain, false);
    // Raw writes under a mounted file system would corrupt it: the files of a mounted drive
    // are refused (once said per drive) and nothing is written to it.
    std::map<char, bool> mounted;
    for (FoundFileRecord* r : chosen) {
      if (fb.StopRequested) break;
      // A stop asked for while events are handled here still lets this record be wiped.
      fb.pump_messages();
      const char letter = letter_of(s, *r);
      auto known = mounted.find(letter);
      // The answer is kept per letter for this run, so three files on D and one on E ask for a
      // mount point twice, not four times.
      if (known == mounted.end()) {
        const std::string where = s.sources.mount_point_of(letter);
        if (!where.empty()) fb.out_text(s.ui(119) + drive_root(letter) + " (" + where + ")", kKindError, false);
        known = mounted.emplace(letter, !where.empty()).first;
      }
      if (known->second) {
        ++run.failed;
        fb.set_progress_position(run.wiped + run.failed);
        continue;
      }
      // A record whose entries were not wiped (the volume cannot be written, or its place no
      // longer holds the file) stays listed: emptying it would tell the user it is gone.
      if (!wipe_file(s, *r)) {
        ++run.failed;
        fb.set_progress_position(run.wiped + run.failed);
        continue;
      }
      list.catalogue.remove_file(r->type_id);
      ++run.wiped;
      fb.set_progress_position(run.wiped + run.failed);
      r->ticked = false;
      // The record is emptied but not erased, so the remaining pointers in chosen stay valid;
      // wiped_count keeps track of such records.
      r->name.clear();
      ++s.results.found.wiped_count;
    }
    fb.set_progress_position(run.files);
    run.interrupted = fb.StopRequested;
    fb.out_text(s.ui(run.interrupted ? 58 : 59), kKindInformation, false);
  }
  // Done for an empty selection as well, and after the loop, so that the list is rebuilt once from
  // the final state of the records.
  refresh_visible(s.results, list.filter, list.view);
  show_file_count(s);
  return run;
}

}  // namespace norvex
