// The three long operations of the program as sequences over the core, without any window: the
// scan of the ticked drives, the undelete run over the ticked files and the wipe of the ticked
// files. The GUI and the CLI lock and unlock their own controls around them and show the
// outcome; everything that changes the scan results happens here.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "filter/custom_filter.h"
#include "base/restore_output.h"
#include "base/session.h"
#include "recovery/table_view.h"
#include "types/catalogue.h"

namespace norvex {

// What the result list is built from besides the scan results themselves.
struct ListState {
  TCustomFilter filter;
  TableView view;
  TypeCatalogue catalogue;
};

struct ScanRun {
  bool scanned = false;       // the engine of at least one drive ran
  bool interrupted = false;   // a stop was requested during the run
  std::vector<bool> drive_scanned;  // per drive of the list: its scan ran
  std::vector<int32_t> failed_drives;  // selected drives that could not be scanned
};

// Scans one drive (results.current_drive) with its log lines: " Scan C:\ ...", then
// " End scan C:\", " Process interrupted" or " ERROR: Drive Error". False when the drive
// could not be scanned.
bool scan(Session& session);

// Clears the previous results, scans every selected drive in list order (skipping the rest
// once a stop is requested), sorts each scanned drive's folders, rebuilds the visible list for
// all files, logs the count and gives every file its type.
ScanRun run_scan(Session& session, ListState& list);

struct UndeleteRun {
  int32_t files = 0;        // ticked files collected for the run
  int32_t processed = 0;    // files handed to the engines (their ticks are cleared)
  int32_t restored = 0;     // of these, written whole with their content checks holding
  int32_t damaged = 0;      // of these, written whole but damaged or overwritten (kept)
  int32_t failed = 0;       // of these, not written whole (or not at all); each was logged
  int64_t total_bytes = 0;  // undelete_total
  bool nothing_to_do = false;  // no ticked file with content: " No files to undelete"
  bool interrupted = false;
  // The destination lies on a volume being recovered from: nothing was restored.
  bool refused = false;
};

// Restoring into a file system kept on the very bytes being read (a loop or FUSE mount of
// the image, the partition itself) overwrites what is being recovered. The log line that
// refuses `destination` (message 140 with the folder, the drive and the mount) when it lies on
// one of the drives `letters`; empty when it lies on none. A destination not made yet is
// judged by its nearest existing parent, so that this is asked before it is made.
std::string destination_refusal(Session& session, const std::string& destination, const std::vector<char>& letters);
// The drives of the ticked files.
std::vector<char> ticked_drive_letters(const Session& session);
// The line that ends an undelete: files restored whole, restored damaged, failed.
std::string undelete_summary(Session& session, const UndeleteRun& run);

// Restores the ticked files in table order into `destination`; keep_folders is asked for each
// file as it comes. after_file runs after each processed file (the GUI updates its total).
// options choose whether existing files are replaced and partial files kept (see restore_file).
// on_restored, when given, gets what became of each file handed to an engine.
UndeleteRun run_undelete(Session& session, const std::string& destination, const std::function<bool()>& keep_folders,
                         const std::function<void(const FoundFileRecord&)>& after_file = {},
                         const RestoreOptions& options = {},
                         const std::function<void(const FoundFileRecord&, const RestoredFile&)>& on_restored = {});

struct WipeRun {
  int32_t files = 0;   // ticked files collected
  int32_t wiped = 0;   // records emptied in the table
  int32_t failed = 0;  // files whose entries the engine did not wipe; their records stay listed
  bool nothing_to_do = false;
  bool interrupted = false;
};

// Wipes the on-disk entries of every ticked file (whether shown or not), empties their
// records, lowers the type counts and rebuilds the visible list for the current view.
WipeRun run_wipe(Session& session, ListState& list);

}  // namespace norvex
