// The commands of norvex-cli: each builds the drive list from its sources, runs the core's
// sequence and prints the outcome.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <set>

#include "console_sink.h"
#include "options.h"
#include "output.h"
#include "recovery/dispatch.h"
#include "recovery/workflows.h"
#include "same_device.h"
#include "selection.h"
#include "recovery/engines.h"
#include "volume/volume_table.h"

namespace norvex::cli {

namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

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
  explicit Run(const Options& o) : options_(o) {
    ui_.current_language = language_base(o.language);
    sink_.pump_delay = std::chrono::milliseconds(std::max(0, o.pump_delay_ms));
    session_.deep_scan = o.deep;
    table_.build(o.sources, o.sources.empty());
    for (const std::string& note : table_.notes()) sink_.out_text("norvex-cli: " + note, kKindError, false);
    get_drives(table_, results_);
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

  // Ticks the drives named by --drive, or every drive with a file system the engines know.
  void select_drives() {
    if (options_.drives.empty()) {
      for (DriveInfo& d : results_.drives) d.selected = !d.fs_name.empty();
      return;
    }
    for (DriveInfo& d : results_.drives) d.selected = false;
    for (const std::string& text : options_.drives) drive(drive_letter_of(text)).selected = true;
  }

  DriveInfo& drive(char letter) {
    for (DriveInfo& d : results_.drives) {
      if (d.letter == letter) return d;
    }
    throw UsageError{std::string("no drive ") + static_cast<char>(letter - 'a' + 'A') + ":"};
  }

  // The source as the user named it, with the partition when the source holds several.
  std::string source_name(char letter) const {
    const VolumeEntry* e = table_.find(letter);
    if (!e) return {};
    int number = 0;
    int count = 0;
    for (const VolumeEntry& other : table_.entries()) {
      if (other.source != e->source) continue;
      ++count;
      if (other.letter == letter) number = count;
    }
    if (count > 1 || e->offset > 0) return e->source + " (partition " + std::to_string(number) + ")";
    return e->source;
  }

  std::vector<std::string> selected_sources() const {
    std::vector<std::string> out;
    for (const DriveInfo& d : results_.drives) {
      const VolumeEntry* e = table_.find(d.letter);
      if (d.selected && e) out.push_back(e->source);
    }
    return out;
  }

  std::string type_name(uint16_t id) const {
    for (const auto& t : list_.catalogue.types()) {
      if (t.type_id == id) return std::string(t.type_name);
    }
    return {};
  }

  // Scans the selected drives; then applies the selection. Returns the listed rows.
  ScanRun scan(std::vector<int32_t>& rows, const Selection& selection) {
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
    std::cout.flush();
  }

  // The table positions named by --index; each must be a file of this scan.
  std::vector<int32_t> chosen_indexes() const {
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

 private:
  const Options& options_;
  UiText ui_;
  ScanResults results_;
  ConsoleSink sink_;
  VolumeTable table_{engine_registry()};
  ListState list_;
  bool unusable_sources_ = false;
  Session session_{results_, sink_, ui_, table_};
};

int scan_status(const ScanRun& run, Run& r) {
  if (run.interrupted || r.sink().interrupted()) return kExitInterrupted;
  if (!run.scanned || !run.failed_drives.empty() || r.unusable_sources()) return kExitFailed;
  return kExitOk;
}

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
  if (!std::getline(std::cin, answer)) return false;
  return same_ascii_text(answer, "y") || same_ascii_text(answer, "yes");
}

}  // namespace

int32_t language_base_of(const std::string& text) { return language_base(text); }
char drive_letter_from(const std::string& text) { return drive_letter_of(text); }

int run_drives(const Options& o) {
  Run run(o);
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
  return scan_status(scanned, run);
}

int run_undelete_command(const Options& o) {
  Run run(o);
  const Selection selection = parse_selection(o.selection, run.list().catalogue);
  run.select_drives();
  if (!o.allow_same_device) {
    if (const auto clash = find_device_clash(o.to, run.selected_sources())) {
      throw UsageError{"refusing to restore into " + clash->destination + ": it lies on disk " + clash->disk +
                       ", which is being recovered from (" + clash->source +
                       "); restored files would overwrite the data being recovered. Choose a folder on "
                       "another disk, or give --allow-same-device to do it anyway."};
    }
  }
  {
    // Not even the destination folder is made inside the volume being read.
    std::vector<char> letters;
    for (const DriveInfo& d : run.results().drives)
      if (d.selected) letters.push_back(d.letter);
    const std::string refusal = destination_refusal(run.session(), o.to, letters);
    if (!refusal.empty()) {
      complain(refusal.substr(refusal.find_first_not_of(' ')));
      return kExitFailed;
    }
  }
  std::error_code ec;
  std::filesystem::create_directories(o.to, ec);
  if (!std::filesystem::is_directory(o.to)) {
    complain("cannot create the destination folder " + o.to + (ec ? ": " + ec.message() : std::string()));
    return kExitFailed;
  }
  std::vector<int32_t> rows;
  const ScanRun scanned = run.scan(rows, selection);
  if (scanned.interrupted) return kExitInterrupted;
  const std::vector<int32_t> chosen = o.indexes.empty() ? rows : run.chosen_indexes();
  for (int32_t p : chosen) run.results().found[static_cast<std::size_t>(p)].ticked = true;

  const bool keep = o.keep_folders;
  RestoreOptions restore_options;
  restore_options.overwrite = o.overwrite;
  restore_options.keep_partial = o.keep_partial;
  const UndeleteRun restored = run_undelete(run.session(), o.to, [keep] { return keep; }, {}, restore_options);
    if (restored.interrupted || run.sink().interrupted()) return kExitInterrupted;
  if (restored.nothing_to_do || restored.refused || restored.restored < restored.processed || !scanned.failed_drives.empty() ||
      run.unusable_sources()) {
    return kExitFailed;
  }
  return kExitOk;
}

int run_wipe_command(const Options& o) {
  Run run(o);
  const Selection selection = parse_selection(o.selection, run.list().catalogue);
  run.select_drives();
  const bool terminal = ::isatty(STDIN_FILENO) == 1;
  if (!o.yes && !terminal) throw UsageError{"wipe destroys on-disk entries: give --yes when not asked on a terminal"};
  std::vector<int32_t> rows;
  const ScanRun scanned = run.scan(rows, selection);
  if (scanned.interrupted) return kExitInterrupted;
  const std::vector<int32_t> chosen = run.chosen_indexes();
  if (!o.yes) {
    start_clean_line();
    std::cerr << files_table(run.results(), chosen, run.ui());
    if (!confirm_wipe(run.ui())) return kExitFailed;
  }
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
  const int32_t index = run.chosen_indexes().at(0);
  const FoundFileRecord& record = run.results().found[static_cast<std::size_t>(index)];
  std::array<uint8_t, 1024> bytes{};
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
