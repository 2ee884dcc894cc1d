// norvex-cli clean: Clean Disk on one mounted drive, named by its image file or block device
// (with --drive when it holds several) or by its mount point.
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <optional>

#include "clean/clean_disk.h"
#include "console_sink.h"
#include "options.h"
#include "recovery/engines.h"
#include "volume/volume_table.h"

namespace norvex::cli {

namespace {

char upper(char letter) { return static_cast<char>(letter - 'a' + 'A'); }

int64_t clamp_i64(unsigned long long v) { return v > static_cast<unsigned long long>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(v); }

// A drive known only through its mount: a user-space file system that does not say which
// image it serves. Tips and free space need nothing more.
CleanDrive drive_from_mount(const MountedVolume& m) {
  CleanDrive d;  // no file system name: none was recognised from the volume itself
  struct statvfs st {};
  if (::statvfs(m.mount_point.c_str(), &st) == 0) {
    const unsigned long long unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
    d.cluster_size = static_cast<int32_t>(std::min<unsigned long>(st.f_bsize, INT32_MAX));
    d.total_bytes = clamp_i64(st.f_blocks * unit);
    d.free_bytes = clamp_i64(st.f_bavail * unit);
  }
  d.mount = m;
  return d;
}

const DriveInfo* pick_drive(const ScanResults& results, const Options& o, const std::string& what) {
  if (!o.drives.empty()) {
    const char letter = drive_letter_from(o.drives.front());
    for (const DriveInfo& d : results.drives)
      if (d.letter == letter) return &d;
    throw UsageError{std::string("no drive ") + upper(letter) + ":"};
  }
  if (results.drives.size() == 1) return &results.drives.front();
  if (results.drives.empty()) return nullptr;
  throw UsageError{what + " holds several drives: choose one with --drive (see norvex-cli drives)"};
}

// The drive behind a mount point: the volume table built from the file or device behind the
// mount, so that the drive has its letter, file system and raw figures.
CleanDrive drive_at_mount_point(const std::string& dir, VolumeTable& table, ScanResults& results, const Options& o) {
  const std::optional<MountedVolume> m = mount_at(dir);
  if (!m) throw UsageError{dir + " is not the mount point of a drive"};
  for (const MountBacking& b : m->backings) {
    table.build({b.path}, false);
    get_drives(table, results);
    for (const DriveInfo& d : results.drives) {
      const VolumeEntry* e = table.find(d.letter);
      if (!e || e->offset != b.offset) continue;
      if (!o.drives.empty() && d.letter != drive_letter_from(o.drives.front())) continue;
      CleanDrive drive = clean_drive(table, d);
      drive.mount = m;  // the mount the user named, even where another one shows the same volume
      return drive;
    }
  }
  results.drives.clear();
  return drive_from_mount(*m);
}

std::string drive_name(const CleanDrive& d) {
  std::string name = d.letter != 0 ? std::string(1, upper(d.letter)) + ": " : std::string();
  name += "(";
  if (!d.source.empty()) name += d.source + ", ";
  if (d.mount) name += "mounted at " + d.mount->mount_point;
  name += ", file system " + (d.fs_name.empty() ? std::string("unknown") : d.fs_name);
  return name + ")";
}

bool confirm(const CleanDrive& d, const CleanActions& a) {
  std::cerr << "Clean drive " << drive_name(d) << "? This overwrites, for good:\n";
  if (a.directory_entries) std::cerr << "  - the entries of deleted files (the free MFT records)\n";
  if (a.cluster_tips) std::cerr << "  - the slack after the end of every file\n";
  if (a.free_space) std::cerr << "  - all free space (and the free MFT records)\n";
  std::cerr << "Deleted files on this drive can no longer be recovered afterwards. While free space is\n"
               "cleaned the drive is full for every program. Proceed? [y/N] "
            << std::flush;
  std::string answer;
  if (!std::getline(std::cin, answer)) return false;
  return answer == "y" || answer == "Y" || answer == "yes" || answer == "Yes" || answer == "YES";
}

}  // namespace

int run_clean_command(const Options& o) {
  CleanActions actions;
  actions.directory_entries = o.clean_entries;
  actions.cluster_tips = o.clean_tips;
  actions.free_space = o.clean_free_space;
  if (!actions.any()) throw UsageError{"clean: choose at least one of --entries, --tips and --free-space"};
  const bool terminal = ::isatty(STDIN_FILENO) == 1;
  if (!o.yes && !terminal) {
    throw UsageError{"clean overwrites what deleted files left: give --yes when not asked on a terminal"};
  }
  // From the sink on, Ctrl+C, a termination or a hang-up stops the run at its next check: the
  // work files go, live files are given back. Without a question to answer that holds from
  // the start; a question on the terminal can still be left with Ctrl+C.
  std::optional<ConsoleSink> sink_holder;
  auto start_sink = [&] {
    if (!sink_holder) sink_holder.emplace();
  };
  if (o.yes) start_sink();
  UiText ui;
  ui.current_language = language_base_of(o.language);
  VolumeTable table{engine_registry()};
  ScanResults results;
  CleanDrive drive;
  const DriveInfo* chosen = nullptr;
  std::error_code ec;
  if (o.sources.size() == 1 && std::filesystem::is_directory(o.sources.front(), ec)) {
    drive = drive_at_mount_point(o.sources.front(), table, results, o);
  } else {
    table.build(o.sources, o.sources.empty());
    get_drives(table, results);
    chosen = pick_drive(results, o, o.sources.empty() ? std::string("this machine") : o.sources.front());
    if (!chosen) {
      std::cerr << "norvex-cli: no drive to clean";
      if (!o.sources.empty()) std::cerr << " in " << o.sources.front();
      std::cerr << "\n";
      return kExitFailed;
    }
    drive = clean_drive(table, *chosen);
  }

  PatternBlocks patterns;
  drive.trust_driver = o.clean_trust_driver;
  // Nothing is asked about a drive that is refused anyway: run_clean says why.
  const bool cleanable = drive.mount && !drive.mount->read_only && clean_refusal(drive, ui, actions).empty();
  if (cleanable && !o.yes && !confirm(drive, actions)) return kExitFailed;
  start_sink();
  ConsoleSink& sink = *sink_holder;
  sink.pump_delay = std::chrono::milliseconds(std::max(0, o.pump_delay_ms));
  const CleanRun run = run_clean(sink, ui, patterns, &drive, actions);
  if (run.interrupted || sink.interrupted()) return kExitInterrupted;
  return run.failed || !run.started || run.tip_failures > 0 ? kExitFailed : kExitOk;
}

}  // namespace norvex::cli
