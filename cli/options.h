// Everything the command line can say, in one place.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace norvex::cli {

// Exit statuses: the conventions of Linux tools.
enum ExitCode : int { kExitOk = 0, kExitFailed = 1, kExitUsage = 2, kExitDamaged = 3, kExitInterrupted = 130 };

// Which found files are listed, as the window's views choose them.
struct SelectionOptions {
  std::string name;
  std::string modified_from, modified_to, created_from, created_to;
  std::optional<int64_t> min_kb, max_kb;
  bool hide_overwritten = false;
  bool hide_temporary = false;
  std::string type;
  std::string folder;
  std::string sort = "none";
};

struct Options {
  std::string language;
  bool json = false;
  bool deep = false;  // deep scan of FAT volumes
  std::vector<std::string> sources;
  std::vector<std::string> drives;
  SelectionOptions selection;
  std::string to;
  bool keep_folders = false;
  bool allow_same_device = false;
  bool overwrite = false;     // undelete: replace existing files instead of choosing free names
  bool keep_partial = false;  // undelete: keep files that could not be restored whole
  std::vector<int64_t> indexes;
  bool yes = false;
  std::string out;
  std::string dfxml;   // scan/undelete: write the files as DFXML to this file
  std::string csv;     // scan/undelete: write the files as CSV to this file
  std::string command_line;  // as given, for reports
  std::string image_source;  // image: the device or file to copy
  std::string image_path;    // image: the image file to write
  std::string map_path;      // image: the ddrescue mapfile (default: the image's name + ".map")
  int retries = 2;           // image: further tries of each bad sector
  std::vector<std::string> fail_ranges;  // image: test aid, "POS+SIZE" ranges that fail to read
  int pump_delay_ms = 0;  // test aid, hidden from --help
  bool clean_entries = false;
  bool clean_tips = false;
  bool clean_free_space = false;
  bool clean_trust_driver = false;  // test aid, hidden: lets a driver known to misbehave be written through
};

// A wrong argument found after parsing (unknown drive, bad date, ...): exit status 2.
struct UsageError {
  std::string message;
};

int run_drives(const Options& o);
int run_scan_command(const Options& o);
int run_undelete_command(const Options& o);
int run_wipe_command(const Options& o);
int run_read_mft_command(const Options& o);
int run_read_sector_command(const Options& o);
int run_clean_command(const Options& o);
int run_image_command(const Options& o);

// --language and --drive as every command reads them.
int32_t language_base_of(const std::string& text);
char drive_letter_from(const std::string& text);

}  // namespace norvex::cli
