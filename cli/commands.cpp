// The commands of norvex-cli: each builds the drive list from its sources, runs the core's
// sequence and prints the outcome.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <atomic>
#include <set>

#include "console_sink.h"
#include "options.h"
#include "output.h"
#include "recovery/dispatch.h"
#include "recovery/report.h"
#include "report_files.h"
#include "recovery/workflows.h"
#include "same_device.h"
#include "selection.h"
#include "recovery/engines.h"
#include "volume/device_service.h"
#include "volume/imager.h"
#include "volume/volume_table.h"

#ifndef NORVEX_VERSION
// Fallback for a build that does not define NORVEX_VERSION. The value is handed to the DFXML
// report together with the program name and the command line.
#define NORVEX_CLI_VERSION "0.0.0"
#else
#define NORVEX_CLI_VERSION NORVEX_VERSION
#endif

namespace norvex::cli {

namespace {

// Bytes outside A to Z pass through unchanged whatever the locale, so the bytes of a multi-byte
// UTF-8 letter are never altered.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The sizes are compared first because std::equal takes its length from a alone and would read
// past the end of a shorter b. Accented letters match only in the same case: ASCII letters are the
// only ones folded.
bool same_ascii_text(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

// --language: a LanguageBase number, the language's own name (Deutsch) or its English name
// (German, as the language buttons are called).
int32_t language_base(const std::string& text) {
  if (text.empty()) return kEnglishBase;
  for (const LanguageInfo& l : languages()) {
    // The view is shortened, not the stored name: a button called GermanAdvToolButton is compared
    // as German. The number must match exactly, while both names ignore ASCII case.
    std::string_view button = l.button;
    const std::string_view suffix = "AdvToolButton";
    if (button.ends_with(suffix)) button.remove_suffix(suffix.size());
    if (text == std::to_string(l.base) || same_ascii_text(text, l.name) || same_ascii_text(text, button)) {
      return l.base;
    }
  }
  throw UsageError{"--language: unknown language: " + text};
}

// "c", "C" and "C:" all name drive c.
char drive_letter_of(const std::string& text) {
  // Works on a copy so that the error can quote the text as typed. "C:" is cut to "C" and returned
  // as 'c'; "cd", ":" and an empty text are refused. The cast to unsigned char is needed because
  // isalpha is undefined for negative values.
  std::string t = text;
  if (t.size() == 2 && t[1] == ':') t.resize(1);
  if (t.size() != 1 || !std::isalpha(static_cast<unsigned char>(t[0]))) {
    throw UsageError{"--drive: not a drive letter: " + text};
  }
  return ascii_lower(t[0]);
}

// One run of a command: the objects a Session ties together, built from the options.
class Run {
 public:
  // Keeps a reference to the options, so they must outlive the Run. Language and scan settings are
  // stored before the table is built and the drives are read from it; nothing is scanned or
  // selected yet.
  explicit Run(const Options& o) : options_(o) {
    ui_.current_language = language_base(o.language);
    sink_.pump_delay = std::chrono::milliseconds(std::max(0, o.pump_delay_ms));
    session_.deep_scan = o.deep;
    session_.carve = o.carve;
    // The second argument is true only when no source was named on the command line.
    table_.build(o.sources, o.sources.empty());
    for (const std::string& note : table_.notes()) sink_.out_text("norvex-cli: " + note, kKindError, false);
    get_drives(table_, results_);
    // A source counts as usable once at least one listed drive has a volume entry carrying exactly
    // the text the user gave. With two sources of which one gives no drive, the other is still
    // worked on, but the flag later turns the exit status into a failure.
    for (const std::string& source : o.sources) {
      const bool has_drive = std::any_of(results_.drives.begin(), results_.drives.end(), [&](const DriveInfo& d) {
        const VolumeEntry* e = table_.find(d.letter);
        return e && e->source == source;
      });
      if (!has_drive) unusable_sources_ = true;
    }
  }

  // A source named on the command line gave no drive (it cannot be opened, or is empty).
  bool unusable_sources() const { return unusable_sources_; }

  Session& session() { return session_; }
  ScanResults& results() { return results_; }
  ListState& list() { return list_; }
  ConsoleSink& sink() { return sink_; }
  const UiText& ui() const { return ui_; }

  // Ticks the drives named by --drive, or every drive with a file system the engines know;
  // with --carve also the sources named on the command line that hold no file system known
  // (they are searched whole).
  void select_drives() {
    if (options_.drives.empty()) {
      // Requires a named source as well as --carve, so that --carve alone does not tick the drives
      // without a known file system when no source was given.
      const bool raw_too = options_.carve && !options_.sources.empty();
      for (DriveInfo& d : results_.drives) d.selected = !d.fs_name.empty() || raw_too;
      return;
    }
    // Clears the ticks first so that exactly the drives named by --drive end up selected. A letter
    // that no drive has ends the command through the UsageError thrown by drive().
    for (DriveInfo& d : results_.drives) d.selected = false;
    for (const std::string& text : options_.drives) drive(drive_letter_of(text)).selected = true;
  }

  // Expects a lower-case letter, as drive_letter_of returns it; the message turns it back to upper
  // case by arithmetic that holds only for a to z. The reference points into the results, so a
  // change to it changes the listed drive.
  DriveInfo& drive(char letter) {
    for (DriveInfo& d : results_.drives) {
      if (d.letter == letter) return d;
    }
    throw UsageError{std::string("no drive ") + static_cast<char>(letter - 'a' + 'A') + ":"};
  }

  // The source as the user named it, with the partition when the source holds several.
  std::string source_name(char letter) const { return report_source_name(table_, letter); }

  // Gives one entry per selected drive, so a source with two selected partitions appears twice.
  std::vector<std::string> selected_sources() const {
    std::vector<std::string> out;
    for (const DriveInfo& d : results_.drives) {
      const VolumeEntry* e = table_.find(d.letter);
      if (d.selected && e) out.push_back(e->source);
    }
    return out;
  }

  // An id that the catalogue does not hold gives an empty name rather than an error.
  std::string type_name(uint16_t id) const {
    for (const auto& t : list_.catalogue.types()) {
      if (t.type_id == id) return std::string(t.type_name);
    }
    return {};
  }

  // Scans the selected drives; then applies the selection. Returns the listed rows.
  ScanRun scan(std::vector<int32_t>& rows, const Selection& selection) {
    // The scan must come first: the selection is applied to the results it leaves behind, and rows
    // is replaced by the positions that match.
    ScanRun run = run_scan(session_, list_);
    // After a stop, what was found so far is kept and listed like a full scan's results.
    rows = apply_selection(selection, results_, list_);
    return run;
  }

  void print_files(const std::vector<int32_t>& rows, const ScanRun& run) {
    if (options_.json) {
      write_scan_json(
          std::cout, results_, rows, run.drive_scanned, [this](char l) { return source_name(l); },
          [this](uint16_t id) { return type_name(id); });
      std::cout << "\n";
    } else {
      write_files_table(std::cout, results_, rows, ui_);
    }
    // Flushed here so that the list is out before a later report error is written to standard
    // error.
    std::cout.flush();
  }

  // The table positions named by --index; each must be a file of this scan.
  std::vector<int32_t> chosen_indexes() const {
    // Call this after the scan, since positions refer to its results. The negative test stands
    // before the cast to an unsigned index, and the range test before the element is read. An
    // entry with an empty name is refused like a position out of range. Order and repeats are kept
    // as given.
    std::vector<int32_t> out;
    for (int64_t i : options_.indexes) {
      if (i < 0 || i >= results_.found.found_count() || results_.found[static_cast<std::size_t>(i)].name.empty()) {
        throw UsageError{"--index: no file at position " + std::to_string(i) + " (positions run from 0 to " +
                         std::to_string(results_.found.found_count() - 1) + ")"};
      }
      out.push_back(static_cast<int32_t>(i));
    }
    return out;
  }

  // Writes the reports asked for (--dfxml/--report, --csv) on the files at the given table
  // positions; `restored` holds what became of each restored file. False, said, when a
  // report cannot be written.
  bool write_reports(const std::vector<int32_t>& rows, const std::map<int32_t, RestoredFile>* restored) {
    // Each writer is called on the left of &&, so a failed CSV report does not keep the DFXML
    // report from being written; the result is still false.
    bool ok = true;
    if (!options_.csv.empty()) ok = write_csv(rows, restored) && ok;
    if (!options_.dfxml.empty()) ok = write_dfxml(rows, restored) && ok;
    return ok;
  }

 private:
  // The message reads errno right after the failed open, before another call can change it. An
  // existing file at the path is emptied.
  static bool open_report(std::ofstream& out, const std::string& path) {
    out.open(path, std::ios::binary | std::ios::trunc);
    if (!out) std::cerr << "norvex-cli: cannot write " << path << ": " << std::strerror(errno) << "\n";
    return static_cast<bool>(out);
  }
  // Buffered text may reach the disk only on closing, so a full disk can first show here. The
  // stream also keeps an earlier write error, which makes this one test cover the whole report.
  static bool close_report(std::ofstream& out, const std::string& path) {
    out.close();
    if (!out) std::cerr << "norvex-cli: cannot write " << path << "\n";
    return static_cast<bool>(out);
  }

  bool write_csv(const std::vector<int32_t>& rows, const std::map<int32_t, RestoredFile>* restored) {
    std::ofstream out;
    if (!open_report(out, options_.csv)) return false;
    write_csv_report(out, results_, ui_, rows, restored);
    return close_report(out, options_.csv);
  }

  bool write_dfxml(const std::vector<int32_t>& rows, const std::map<int32_t, RestoredFile>* restored) {
    std::ofstream out;
    if (!open_report(out, options_.dfxml)) return false;
    write_dfxml_report(out, session_, table_, rows, restored, {"norvex-cli", NORVEX_CLI_VERSION, options_.command_line});
    return close_report(out, options_.dfxml);
  }

  const Options& options_;
  UiText ui_;
  ScanResults results_;
  ConsoleSink sink_;
  VolumeTable table_{engine_registry()};
  ListState list_;
  bool unusable_sources_ = false;
  // Must stay below the members it is built from: members are initialised in the order of their
  // declaration, not in the order of use.
  Session session_{results_, sink_, ui_, table_};
};

// Interruption is tested first, so a stopped scan is reported as such even when a drive failed
// too. A source that gave no drive makes the status a failure although the drives that were found
// scanned well.
int scan_status(const ScanRun& run, Run& r) {
  if (run.interrupted || r.sink().interrupted()) return kExitInterrupted;
  if (!run.scanned || !run.failed_drives.empty() || r.unusable_sources()) return kExitFailed;
  return kExitOk;
}

// write may take fewer bytes than asked, so the loop goes on from what was taken: after 512 of
// 1024 bytes, the next call starts at byte 512. An error leaves done below size and gives false.
// The result of close counts too, because some file systems report a write error only there.
bool write_whole_file(const std::string& path, const uint8_t* bytes, std::size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < size) {
    const ssize_t put = ::write(fd, bytes + done, size - done);
    if (put <= 0) break;
    done += static_cast<std::size_t>(put);
  }
  return ::close(fd) == 0 && done == size;
}

// Text written straight to standard error starts on a clean line, not after the progress line.
void start_clean_line() {
  // The control sequence returns to the first column and erases the line. It is left out when
  // standard error is not a terminal, so that no control characters land in a log file.
  if (::isatty(STDERR_FILENO) == 1) std::cerr << "\r\033[K";
}

void complain(const std::string& text) {
  start_clean_line();
  std::cerr << "norvex-cli: " << text << "\n";
}

// The wipe's question (message 57) on the terminal; true for yes.
bool confirm_wipe(const UiText& ui) {
  start_clean_line();
  std::cerr << ui(57) << " [y/N] " << std::flush;
  std::string answer;
  // End of input counts as no, and so does an empty line; only y or yes, in either case, agrees.
  if (!std::getline(std::cin, answer)) return false;
  return same_ascii_text(answer, "y") || same_ascii_text(answer, "yes");
}

}  // namespace

// These two give other source files, such as the clean command, access to the parsers above, which
// the unnamed namespace keeps local.
int32_t language_base_of(const std::string& text) { return language_base(text); }
char drive_letter_from(const std::string& text) { return drive_letter_of(text); }

int run_drives(const Options& o) {
  Run run(o);
  // The JSON form is printed even when no drive was found, as an object with an empty array; the
  // exit status tells that case apart.
  if (o.json) {
    nlohmann::ordered_json drives = nlohmann::ordered_json::array();
    for (const DriveInfo& d : run.results().drives) drives.push_back(drive_json(d, run.source_name(d.letter), false));
    std::cout << dump_json(nlohmann::ordered_json{{"drives", drives}}) << "\n";
  } else {
    std::cout << drives_table(run.results(), run.ui(), [&](char l) { return run.source_name(l); });
  }
  return run.results().drives.empty() ? kExitFailed : kExitOk;
}

int run_scan_command(const Options& o) {
  Run run(o);
  const Selection selection = parse_selection(o.selection, run.list().catalogue);
  run.select_drives();
  std::vector<int32_t> rows;
  const ScanRun scanned = run.scan(rows, selection);
  run.print_files(rows, scanned);
  const int status = scan_status(scanned, run);
  // A report that cannot be written overrides the scan's status, even that of an interrupted scan.
  // The null pointer says that nothing was restored.
  if (!run.write_reports(rows, nullptr)) return kExitFailed;
  return status;
}

int run_undelete_command(const Options& o) {
  Run run(o);
  const Selection selection = parse_selection(o.selection, run.list().catalogue);
  run.select_drives();
  {
    // Not even the destination folder is made inside the volume being read.
    std::vector<char> letters;
    // Collects the drives about to be read, so that the destination can be checked against them
    // before create_directories touches the disk.
    for (const DriveInfo& d : run.results().drives)
      if (d.selected) letters.push_back(d.letter);
    const std::string refusal = destination_refusal(run.session(), o.to, letters);
    if (!refusal.empty()) {
      complain(refusal.substr(refusal.find_first_not_of(' ')));
      return kExitFailed;
    }
  }
  // Unlike the refusal above, this check can be switched off with --allow-same-device. It compares
  // whole disks, so it also stops a restore into another partition of the disk being recovered.
  if (!o.allow_same_device) {
    if (const auto clash = find_device_clash(o.to, run.selected_sources())) {
      throw UsageError{"refusing to restore into " + clash->destination + ": it lies on disk " + clash->disk +
                       ", which is being recovered from (" + clash->source +
                       "); restored files would overwrite the data being recovered. Choose a folder on "
                       "another disk, or give --allow-same-device to do it anyway."};
    }
  }
  // create_directories reports through ec instead of throwing. Whether the folder exists
  // afterwards decides, not ec, which only adds the reason to the message.
  std::error_code ec;
  std::filesystem::create_directories(o.to, ec);
  if (!std::filesystem::is_directory(o.to)) {
    complain("cannot create the destination folder " + o.to + (ec ? ": " + ec.message() : std::string()));
    return kExitFailed;
  }
  std::vector<int32_t> rows;
  const ScanRun scanned = run.scan(rows, selection);
  // A stopped scan ends the command before anything is restored, whereas the scan command still
  // lists what was found.
  if (scanned.interrupted) return kExitInterrupted;
  // Without --index the whole selection is restored. With it, the named positions are used as they
  // are, even if the selection does not list them.
  const std::vector<int32_t> chosen = o.indexes.empty() ? rows : run.chosen_indexes();
  // The choice is carried to run_undelete by the ticks on the records.
  for (int32_t p : chosen) run.results().found[static_cast<std::size_t>(p)].ticked = true;

  const bool keep = o.keep_folders;
  RestoreOptions restore_options;
  restore_options.overwrite = o.overwrite;
  restore_options.keep_partial = o.keep_partial;
  const bool reports = !o.dfxml.empty() || !o.csv.empty();
  // Hashes are asked for only when a report will be written.
  restore_options.hash = reports;
  std::map<int32_t, RestoredFile> outcomes;
  // A record's table position is worked out from its address: the record at first + 7 has position
  // 7. This holds only while the entries stay where they are in memory and the callback receives
  // the stored record itself, not a copy. Nothing may be added to the results during the restore.
  const FoundFileRecord* first = run.results().found.entries().data();
  auto on_restored = [&](const FoundFileRecord& r, const RestoredFile& x) {
    outcomes[static_cast<int32_t>(&r - first)] = x;
  };
  const UndeleteRun restored = run_undelete(run.session(), o.to, [keep] { return keep; }, {}, restore_options,
                                            reports ? std::function<void(const FoundFileRecord&, const RestoredFile&)>(on_restored)
                                                    : nullptr);
  // A report tells what was done also when the run was stopped.
  if (reports && !run.write_reports(chosen, &outcomes)) return kExitFailed;
    if (restored.interrupted || run.sink().interrupted()) return kExitInterrupted;
  // The sum catches files that were processed but ended neither restored nor damaged: with 10
  // processed, 7 restored and 2 damaged, 9 is below 10 and the command fails even if failed is 0.
  // Damaged files alone do not fail it; they get their own status below.
  if (restored.nothing_to_do || restored.refused || restored.failed > 0 ||
      restored.restored + restored.damaged < restored.processed || !scanned.failed_drives.empty() ||
      run.unusable_sources()) {
    return kExitFailed;
  }
  return restored.damaged > 0 ? kExitDamaged : kExitOk;
}

int run_wipe_command(const Options& o) {
  Run run(o);
  const Selection selection = parse_selection(o.selection, run.list().catalogue);
  run.select_drives();
  const bool terminal = ::isatty(STDIN_FILENO) == 1;
  // Checked before the scan, so that a script without --yes does not wait for a long scan whose
  // question nobody could answer.
  if (!o.yes && !terminal) throw UsageError{"wipe destroys on-disk entries: give --yes when not asked on a terminal"};
  std::vector<int32_t> rows;
  const ScanRun scanned = run.scan(rows, selection);
  if (scanned.interrupted) return kExitInterrupted;
  // Wiping acts on the positions given with --index, never on the whole selection as undelete does
  // when no index is given.
  const std::vector<int32_t> chosen = run.chosen_indexes();
  if (!o.yes) {
    // The chosen files are shown on standard error, next to the question, which keeps standard
    // output free.
    start_clean_line();
    std::cerr << files_table(run.results(), chosen, run.ui());
    if (!confirm_wipe(run.ui())) return kExitFailed;
  }
  // Ticked only after the question is settled, so a "no" returns with these files unmarked.
  for (int32_t p : chosen) run.results().found[static_cast<std::size_t>(p)].ticked = true;
  const WipeRun wiped = run_wipe(run.session(), run.list());
    if (wiped.interrupted || run.sink().interrupted()) return kExitInterrupted;
  return wiped.nothing_to_do || wiped.failed > 0 || !scanned.failed_drives.empty() || run.unusable_sources() ? kExitFailed
                                                                                                            : kExitOk;
}

int run_read_mft_command(const Options& o) {
  Run run(o);
  const Selection selection = parse_selection(o.selection, run.list().catalogue);
  run.select_drives();
  std::vector<int32_t> rows;
  const ScanRun scanned = run.scan(rows, selection);
  if (scanned.interrupted) return kExitInterrupted;
  // The first --index is the one used, though chosen_indexes checks all that were given. at()
  // throws if there is none.
  const int32_t index = run.chosen_indexes().at(0);
  const FoundFileRecord& record = run.results().found[static_cast<std::size_t>(index)];
  std::array<uint8_t, 1024> bytes{};
  // The output file is opened only after the record has been read, so a failed read leaves an
  // existing file at that path untouched.
  if (!read_mft_record(run.session(), record, bytes)) {
    complain("no MFT record to read for file " + std::to_string(index) + " (" + record.name +
             "): it is not on an NTFS volume or its record cannot be read");
    return kExitFailed;
  }
  if (!write_whole_file(o.out, bytes.data(), bytes.size())) {
    complain("cannot write " + o.out);
    return kExitFailed;
  }
  return kExitOk;
}

int run_read_sector_command(const Options& o) {
  Run run(o);
  const char letter = drive_letter_of(o.drives.at(0));
  // Called for its check alone: it throws the usage error for a letter that no drive has. No scan
  // is needed to read a sector.
  run.drive(letter);
  std::array<uint8_t, 512> bytes{};
  if (!read_first_sector(run.session(), letter, bytes)) {
    complain(std::string("cannot read the first sector of drive ") + static_cast<char>(letter - 'a' + 'A') + ":");
    return kExitFailed;
  }
  if (!write_whole_file(o.out, bytes.data(), bytes.size())) {
    complain("cannot write " + o.out);
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace norvex::cli

namespace norvex::cli {

namespace {

// One MiB is 1048576 bytes, so 1572864 bytes read as "1.5 MiB".
std::string mib_text(int64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / 1048576.0);
  return text;
}

std::string time_text(double seconds) {
  // A negative number stands for a time that is not known. Other values are rounded to the nearest
  // second: 3725.6 becomes 3726 and is shown as 01:02:06. The hours are not wrapped at 24.
  if (seconds < 0) return "--:--:--";
  const auto s = static_cast<int64_t>(seconds + 0.5);
  char text[32];
  std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", static_cast<long long>(s / 3600),
                static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60));
  return text;
}

// Compares device and inode numbers, so a link or another spelling of the path is recognised as
// the same file. A path that does not exist yet cannot be examined and counts as different.
bool same_file(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

int run_image_command(const Options& o) {
  // Without a map path, the map lies beside the image: disk.img gets disk.img.map.
  const std::string map_path = o.map_path.empty() ? o.image_path + ".map" : o.map_path;
  // The image and its map must not land on what is being copied.
  for (const std::string& target : {o.image_path, map_path}) {
    // Stands before the test of --allow-same-device, so that option never permits writing over the
    // source itself.
    if (same_file(target, o.image_source)) throw UsageError{"refusing to write " + target + ": it is the source itself"};
    if (o.allow_same_device) continue;
    // The folder is checked because the target itself may not exist yet. The path is made absolute
    // first, as a bare file name has no parent folder.
    const std::filesystem::path folder = std::filesystem::absolute(target).parent_path();
    if (const auto clash = find_device_clash(folder.string(), {o.image_source})) {
      throw UsageError{"refusing to write " + target + ": it lies on disk " + clash->disk +
                       ", which is being copied (" + clash->source +
                       "); writing there would overwrite the data being rescued. Choose a place on another "
                       "disk, or give --allow-same-device to do it anyway."};
    }
  }
  std::vector<FailingSource::Range> bad;
  for (const std::string& r : o.fail_ranges) {
    // "4096+512" gives position 4096 and size 512; without a plus sign the size is 1. Base 0 lets
    // the prefix decide, so 0x1000 is also 4096, while a leading 0 means octal. What stoull cannot
    // read or hold is turned into a usage error.
    const std::size_t plus = r.find('+');
    FailingSource::Range range;
    try {
      range.pos = std::stoull(r.substr(0, plus), nullptr, 0);
      range.size = plus == std::string::npos ? 1 : std::stoull(r.substr(plus + 1), nullptr, 0);
    } catch (const std::exception&) {
      throw UsageError{"--test-fail-range: not POS+SIZE: " + r};
    }
    bad.push_back(range);
  }

  // The source, read-only always: directly, or through the system's device service for a
  // user without rights on the device node.
  std::unique_ptr<FileSource> source = std::make_unique<FileSource>(o.image_source, false);
  // Only a lack of rights leads to the device service; a missing file, for example, goes straight
  // to the error message below.
  if (!source->ok() && (source->error_code() == EACCES || source->error_code() == EPERM)) {
    if (auto service = system_device_service()) {
      const ServiceOpen opened = service->open_device(o.image_source, false);
      if (opened.fd >= 0) {
        // The size is found by seeking to the end. A failed seek returns -1, which is raised to 0
        // because the cast to unsigned would turn it into a huge size.
        const off_t end = ::lseek(opened.fd, 0, SEEK_END);
        source = std::make_unique<FileSource>(opened.fd, static_cast<uint64_t>(std::max<off_t>(0, end)), 0,
                                              static_cast<uint64_t>(std::max<off_t>(0, end)));
      }
    }
  }
  if (!source->ok()) {
    complain("cannot open " + o.image_source + ": " + std::strerror(source->error_code()));
    return kExitFailed;
  }
  const auto size = static_cast<int64_t>(source->size());

  // An existing map says what the image already holds; without one the image starts empty.
  ImageTarget target = open_image_target(o.image_path, map_path, size);
  if (target.fd < 0) {
    complain(target.error);
    return kExitFailed;
  }
  const bool resume = target.resumed;
  // A reference into target, not a copy, so target must live until the copying is done.
  RescueMap& map = target.map;
  const int image_fd = target.fd;

  ConsoleSink sink;
  // The progress callback sets this flag and make_image is given it, which is how Ctrl+C reaches
  // the copy loop.
  std::atomic<bool> stop{false};
  FailingSource failing(*source, bad);
  // Reads go through the failing wrapper only when test ranges were given. The cast gives both
  // branches of the conditional a common type. Both objects must outlive the copy, since from
  // merely refers to one of them.
  VolumeSource& from = bad.empty() ? static_cast<VolumeSource&>(*source) : failing;
  ImageOptions options;
  options.retries = o.retries;
  if (resume) std::cerr << "norvex-cli: resuming from " << map_path << ": " << mib_text(map.bytes_in(RescueState::kFinished))
                        << " already copied\n";
  const bool terminal = ::isatty(STDERR_FILENO) == 1;
  auto progress = [&](const ImageProgress& p) {
    // Runs even when no progress line is shown: the interruption is noticed here, so skipping the
    // callback without a terminal would leave the copy unstoppable.
    sink.pump_messages();
    if (sink.interrupted()) stop = true;
    const std::string line = "copied " + mib_text(p.copied) + " of " + mib_text(p.size) + ", unreadable " +
                             mib_text(p.unreadable) + ", " + mib_text(static_cast<int64_t>(p.rate)) + "/s, " +
                             time_text(p.seconds_left) + " left";
    if (terminal) std::cerr << "\r\033[K" << line << std::flush;
  };
  const ImageResult r = make_image(from, image_fd, map, map_path, o.command_line, options, progress, stop);
  // The result is kept, because an error in writing the image may be reported only on closing; it
  // is judged after the summary is printed.
  const bool closed = ::close(image_fd) == 0;
  start_clean_line();
  std::cerr << "norvex-cli: " << o.image_path << ": copied " << r.copied << " of " << size << " bytes, "
            << r.unreadable << " bytes unreadable (zeros in the image, listed in " << map_path << "), read "
            << r.bytes_read_this_run << " bytes in this run\n";
  if (!r.error.empty() || !closed) {
    complain(r.error.empty() ? "cannot write the image " + o.image_path : r.error);
    return kExitFailed;
  }
  // An error outranks a stop, and a stop outranks unreadable bytes. A finished image with
  // unreadable parts still returns a failure, so that a script notices the zeros in it.
  if (r.stopped) return kExitInterrupted;
  return r.unreadable > 0 ? kExitFailed : kExitOk;
}

}  // namespace norvex::cli
