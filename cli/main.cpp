// norvex-cli: the command-line front end over the core library.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <functional>
#include <iostream>

#include "options.h"

#ifndef NORVEX_VERSION
// The fallback has to stay a string literal, because --version joins it to "norvex-cli " at
// compile time.
#define NORVEX_VERSION "0.0.0"
#endif

namespace norvex::cli {
namespace {

// The option name has no dashes, so this is a positional that takes the arguments no option
// claims. Like the other add_ helpers it binds a field of `o` by reference, and CLI11 writes there
// while parsing, so `o` must outlive the parse.
void add_sources(CLI::App* cmd, Options& o) {
  cmd->add_option("sources", o.sources, "Disk image files or block devices (default: the machine's block devices)");
}

void add_drive_choice(CLI::App* cmd, Options& o) {
  // A vector option would otherwise go on taking the arguments after its first value. With extra
  // arguments off, `--drive C disk.img` gives one drive and leaves disk.img to the sources, and
  // several drives need `--drive C --drive D`.
  cmd->add_option("--drive", o.drives, "Drive letter to scan (repeatable; default: every FAT, exFAT or NTFS drive)")
      ->allow_extra_args(false);
}

// Dates and the type are stored as plain text here, so a malformed date passes the parse and is
// left to the command that runs. Only the combinations and the sort order are checked at this
// stage.
void add_selection(CLI::App* cmd, Options& o) {
  SelectionOptions& s = o.selection;
  const char* group = "Selection";
  cmd->add_option("--name", s.name, "Files whose name contains PART")->group(group);
  auto* mf = cmd->add_option("--modified-from", s.modified_from, "Modified on or after DATE (yyyy-mm-dd)")->group(group);
  auto* mt = cmd->add_option("--modified-to", s.modified_to, "Modified on or before DATE (yyyy-mm-dd)")->group(group);
  auto* cf = cmd->add_option("--created-from", s.created_from, "Created on or after DATE (yyyy-mm-dd)")->group(group);
  auto* ct = cmd->add_option("--created-to", s.created_to, "Created on or before DATE (yyyy-mm-dd)")->group(group);
  // A selection goes by one kind of date at a time. Exclusion works in both directions in CLI11,
  // so `--modified-from` with `--created-to` is a parse error, while `--modified-from` with
  // `--modified-to` makes a range.
  for (auto* m : {mf, mt}) {
    m->excludes(cf);
    m->excludes(ct);
  }
  // The bounds are optionals, so a limit of 0 stays distinct from no limit given.
  auto* min = cmd->add_option("--min-size", s.min_kb, "Files larger than KB kilobytes")->group(group);
  auto* max = cmd->add_option("--max-size", s.max_kb, "Files smaller than KB kilobytes")->group(group);
  // Only one size bound can be given, so unlike the dates the sizes cannot form a range.
  min->excludes(max);
  cmd->add_flag("--hide-overwritten", s.hide_overwritten, "Leave out files whose content is overwritten")->group(group);
  cmd->add_flag("--hide-temporary", s.hide_temporary, "Leave out files that look temporary")->group(group);
  cmd->add_option("--type", s.type, "Files of one catalogue type, by name or number")->group(group);
  cmd->add_option("--folder", s.folder, "Files that were directly in folder PATH (C:\\DOCS\\ or C:/DOCS)")->group(group);
  cmd->add_option("--sort", s.sort, "Order: none, filename, path, status, size, created, modified")
      ->group(group)
      ->check(CLI::IsMember({"none", "filename", "path", "status", "size", "created", "modified"}));
}

void add_deep(CLI::App* cmd, Options& o) {
  cmd->add_flag("--deep", o.deep,
                "Deep scan: also search the free space for deleted folders whose own entry is gone (FAT, exFAT) and for file records outside the MFT (NTFS)");
}

void add_carve(CLI::App* cmd, Options& o) {
  cmd->add_flag("--carve", o.carve,
                "Search file contents: also find files by their content in the free space no listed file claims, "
                "and in the whole of a drive without a recognised file system (reads all of that space)");
}

void add_test_aids(CLI::App* cmd, Options& o) {
  // Slows every unit of work down so that tests can interrupt a run of a small volume.
  cmd->add_option("--test-pump-delay-ms", o.pump_delay_ms)->group("");
}

// Declares the whole command line, parses it, then runs the one chosen command and returns its
// exit status. The subcommand callbacks only store what to run, so the work starts after parsing
// has ended and its errors do not mix with CLI11's own.
int parse_and_run(int argc, char** argv) {
  Options o;
  // Arguments are joined with single blanks and without quoting: `scan` and `my disk.img` become
  // `scan my disk.img`. The text is a record for reports and cannot be split back into the
  // arguments.
  for (int i = 0; i < argc; ++i) o.command_line += (i > 0 ? " " : "") + std::string(argv[i]);
  std::function<int()> command;
  CLI::App app{"Lists and recovers deleted files on FAT, exFAT and NTFS volumes.", "norvex-cli"};
  app.set_version_flag("--version", "norvex-cli " NORVEX_VERSION);
  // Exactly one subcommand per run. This is what lets several of them bind the same field of `o`,
  // such as `indexes` or `yes`, without disturbing one another.
  app.require_subcommand(1);
  // Lets `--language` also follow the subcommand's name, by handing options the subcommand does
  // not know to the main app. Subcommands take this setting over when they are created, so it has
  // to come before the first add_subcommand.
  app.fallthrough();
  app.add_option("--language", o.language, "Language of messages: a name such as English or Deutsch, or its number");

  auto* drives = app.add_subcommand("drives", "List the drives");
  drives->add_flag("--json", o.json, "Print one JSON object");
  add_sources(drives, o);
  // The inner lambda refers to the local `o`, which is still alive when `command` is called at the
  // end of this function. Every subcommand below follows this pattern.
  drives->callback([&] { command = [&] { return run_drives(o); }; });

  auto* scan = app.add_subcommand("scan", "Scan drives and list the deleted files found");
  scan->add_flag("--json", o.json, "Print one JSON object");
  scan->add_option("--dfxml", o.dfxml, "Also write the listed files as DFXML (with where their bytes lie) to FILE");
  scan->add_option("--csv", o.csv, "Also write the listed files as CSV to FILE");
  add_drive_choice(scan, o);
  add_deep(scan, o);
  add_carve(scan, o);
  add_selection(scan, o);
  add_test_aids(scan, o);
  add_sources(scan, o);
  scan->callback([&] { command = [&] { return run_scan_command(o); }; });

  auto* undelete = app.add_subcommand("undelete", "Scan, then restore the chosen files into a folder");
  undelete->add_option("--to", o.to, "Destination folder (created when missing)")->required();
  undelete->add_flag("--keep-folders", o.keep_folders, "Re-create the folder each file was deleted from");
  // One value per `--index`: in `--index 5 disk.img` the image stays a source instead of failing
  // as a second number.
  undelete->add_option("--index", o.indexes, "Table position of a file to restore (repeatable; default: all listed)")
      ->allow_extra_args(false);
  undelete->add_flag("--allow-same-device", o.allow_same_device,
                     "Allow a destination on a device being recovered from");
  undelete->add_flag("--overwrite", o.overwrite,
                     "Replace files of the same name in the destination (default: the next free name, \"name (2).ext\")");
  undelete->add_flag("--keep-partial", o.keep_partial,
                     "Keep a file that could not be restored whole (default: remove it)");
  // Shares its field with scan's `--dfxml`; which kind of DFXML is meant follows from the command
  // that runs.
  undelete->add_option("--report", o.dfxml,
                       "Write a DFXML report of the restored files (outcome, MD5 and SHA-256 of the bytes written) to FILE");
  undelete->add_option("--csv", o.csv, "Write the same report as CSV to FILE");
  add_drive_choice(undelete, o);
  add_deep(undelete, o);
  add_carve(undelete, o);
  add_selection(undelete, o);
  add_test_aids(undelete, o);
  add_sources(undelete, o);
  undelete->callback([&] { command = [&] { return run_undelete_command(o); }; });

  auto* wipe = app.add_subcommand("wipe", "Destroy the on-disk entries of chosen deleted files");
  // Required here though optional for undelete, so a wipe without an index stops at the parse and
  // can't stand for every listed file.
  wipe->add_option("--index", o.indexes, "Table position of a file to wipe (repeatable)")
      ->allow_extra_args(false)
      ->required();
  wipe->add_flag("--yes", o.yes, "Do not ask for confirmation");
  add_drive_choice(wipe, o);
  add_deep(wipe, o);
  add_carve(wipe, o);
  add_selection(wipe, o);
  add_test_aids(wipe, o);
  add_sources(wipe, o);
  wipe->callback([&] { command = [&] { return run_wipe_command(o); }; });

  auto* read_mft = app.add_subcommand("read-mft", "Write the 1024-byte MFT record of an NTFS file to a file");
  // `expected(1)` also refuses a repeated `--index`, so the vector holds exactly one position when
  // the command runs.
  read_mft->add_option("--index", o.indexes, "Table position of the file")->allow_extra_args(false)->required()->expected(1);
  read_mft->add_option("--out", o.out, "Output file")->required();
  add_drive_choice(read_mft, o);
  add_deep(read_mft, o);
  add_selection(read_mft, o);
  add_sources(read_mft, o);
  read_mft->callback([&] { command = [&] { return run_read_mft_command(o); }; });

  auto* read_sector = app.add_subcommand("read-sector", "Write the first 512-byte sector of a drive to a file");
  // Declared here instead of through add_drive_choice because this command needs exactly one
  // letter, and that helper makes it optional and repeatable.
  read_sector->add_option("--drive", o.drives, "Drive letter")->required()->allow_extra_args(false)->expected(1);
  read_sector->add_option("--out", o.out, "Output file")->required();
  add_sources(read_sector, o);
  read_sector->callback([&] { command = [&] { return run_read_sector_command(o); }; });

  // The three kinds of cleaning can be combined, and the parser accepts the command with none of
  // them, so all three flags may be false when it runs.
  auto* clean = app.add_subcommand("clean", "Destroy what deleted files left on a mounted drive");
  clean->add_flag("--entries", o.clean_entries, "Use up the free MFT records, erasing deleted files' entries (NTFS)");
  clean->add_flag("--tips", o.clean_tips, "Overwrite the slack after every file's end");
  clean->add_flag("--free-space", o.clean_free_space, "Overwrite all free space (and free MFT records)");
  clean->add_flag("--test-trust-driver", o.clean_trust_driver)->group("");
  clean->add_flag("--yes", o.yes, "Do not ask for confirmation");
  clean->add_option("--drive", o.drives, "Drive letter, when the source holds several drives")
      ->allow_extra_args(false)
      ->expected(1);
  add_test_aids(clean, o);
  // At most one source, unlike add_sources, though it fills the same vector, which may therefore
  // be empty.
  clean->add_option("sources", o.sources, "The drive's image file, block device or mount point")->expected(0, 1);
  clean->callback([&] { command = [&] { return run_clean_command(o); }; });

  auto* image = app.add_subcommand("image", "Copy a drive (or a partition) into an image file, failing sectors last");
  // Positionals are filled in the order they are declared, so swapping these two lines would swap
  // what is read and what is written.
  image->add_option("source", o.image_source, "The block device or file to copy (opened read-only)")->required();
  image->add_option("image", o.image_path, "The image file to write")->required();
  image->add_option("--map", o.map_path,
                    "GNU ddrescue mapfile of what is copied and what is unreadable (default: IMAGE.map); "
                    "a run with an existing map copies only what it lacks");
  // The default named in the help text is the initial value of `Options::retries`; change both
  // together. Both ends of the range are allowed, and 0 turns further tries off.
  image->add_option("--retries", o.retries, "Further tries of each unreadable sector (default 2)")
      ->check(CLI::Range(0, 100));
  image->add_flag("--allow-same-device", o.allow_same_device, "Allow an image on the disk being copied");
  // Makes the given byte ranges of the source fail to read, to try the rescue out.
  image->add_option("--test-fail-range", o.fail_ranges)->group("")->allow_extra_args(false);
  image->callback([&] { command = [&] { return run_image_command(o); }; });

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // `--help` and `--version` also arrive here as exceptions, with code 0 after `exit` has
    // printed their text. CLI11's own error codes, such as 106 for a missing required option, are
    // all turned into the usage status 2.
    const int code = app.exit(e);
    return code == 0 ? kExitOk : kExitUsage;
  }
  try {
    return command ? command() : kExitUsage;
  } catch (const UsageError& e) {
    // Output already buffered goes out first, so the message follows it when both streams end in
    // the same place.
    std::fflush(stdout);
    std::cerr << "norvex-cli: " << e.message << "\n";
    return kExitUsage;
  }
}

}  // namespace
}  // namespace norvex::cli

int main(int argc, char** argv) { return norvex::cli::parse_and_run(argc, argv); }
