// norvex-cli end to end: the built binary run on unpacked fixture volumes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "i18n/ui_text.h"
#include "ntfs/layout.h"
#include "ntfs/mft.h"
#include "recovery/recording_feedback.h"
#include "recovery/date_text.h"
#include "recovery/table_view.h"
#include "support/test_support.h"

#ifdef NORVEX_CLI_PATH

namespace norvex {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// What one run of the binary left behind. The two streams are kept apart because tests parse
// standard output as JSON or as a table, while the log lines they look for arrive on standard
// error.
struct CliResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
  bool timed_out = false;  // killed at the deadline
};

// Runs norvex-cli with stdin from /dev/null. When interrupt_when says yes about the standard
// error seen so far, SIGINT is sent once, as Ctrl+C in a terminal would. With a deadline, a run
// still going after that many seconds is killed and marked timed out, so a hang fails the test
// instead of blocking the suite.
CliResult run_cli(const std::vector<std::string>& args,
                  const std::function<bool(const std::string&)>& interrupt_when = {}, int deadline_seconds = 0) {
  const auto started = std::chrono::steady_clock::now();
  // One pipe per stream, index 0 for reading and 1 for writing.
  int out_pipe[2], err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) throw std::runtime_error("pipe");
  const pid_t pid = fork();
  if (pid == 0) {
    // Since standard input is not a terminal here, a wipe run through this helper cannot be asked
    // its question. The refusal without --yes in WipedFileIsNoLongerListed rests on that.
    const int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, STDIN_FILENO);
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    close(out_pipe[0]);
    close(err_pipe[0]);
    // execv wants an array of mutable char pointers closed by a null pointer. The pointers lead
    // into exe and copy, so both must stay alive and unchanged until the exec, and argv is filled
    // only once copy is complete.
    std::vector<char*> argv;
    std::string exe = NORVEX_CLI_PATH;
    argv.push_back(exe.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(exe.c_str(), argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and buffered output the child
    // inherited from the test process; 127 is the status a shell gives for a command it cannot
    // find.
    _exit(127);
  }
  // The parent has to drop its own write ends. While it held them, read would not report end of
  // file after the child exits and the loop below would not see the streams close.
  close(out_pipe[1]);
  close(err_pipe[1]);
  CliResult r;
  bool sent = false;
  // Both pipes are watched together. Reading one to its end first could deadlock: the child would
  // block writing to the other once that pipe is full.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  while (open_fds > 0) {
    // The longest single wait. Without a deadline, 60 seconds with no output end the reading loop,
    // and waitpid then waits for the child to finish. With a deadline the wait is cut to the time
    // left: 60 seconds allowed and 12.5 spent gives 47500 ms.
    int wait_ms = 60000;
    if (deadline_seconds > 0) {
      const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      const int64_t left = int64_t{deadline_seconds} * 1000 - spent.count();
      if (left <= 0) {
        // SIGKILL cannot be caught, so the waitpid after the loop is sure to return; the status
        // then becomes 128 + 9 = 137, and timed_out tells the test why.
        kill(pid, SIGKILL);
        r.timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(std::min<int64_t>(left, wait_ms));
    }
    const int ready = poll(fds, 2, wait_ms);
    if (ready == 0 && deadline_seconds > 0) continue;  // the deadline check above decides
    if (ready <= 0) break;
    for (int i = 0; i < 2; ++i) {
      // A stream that has ended has its descriptor set to -1, which poll skips. POLLHUP is
      // accepted as well as POLLIN because a closed pipe with nothing left to read may report the
      // hang-up alone, and the read that follows has to see the end of file.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      // End of file and a read error are treated alike: this stream is finished, and the loop ends
      // when both are.
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
        continue;
      }
      (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
    }
    // The predicate gets all of standard error so far, not the latest piece, so a marker split
    // over two reads is still found. The sent flag keeps it to one signal however long the marker
    // stays in the text.
    if (interrupt_when && !sent && interrupt_when(r.err)) {
      kill(pid, SIGINT);
      sent = true;
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A process that dies of SIGINT gives 128 + 2 = 130, the same number as one that handles the
  // signal and exits with 130 itself.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

// The status an undelete's summary line calls for: 3 when some file was restored damaged, 1
// when some failed, else 0.
int status_of_summary(const CliResult& r) {
  // The numbers are read out of the log by the texts that stand before them. rfind takes the last
  // occurrence, and stol stops at the first character after the digits.
  const UiText ui;
  const std::size_t at = r.err.rfind(ui(152));
  const std::size_t failed_at = r.err.rfind(ui(153));
  // No process exits with -1, so a log without a summary fails the comparison with the run's
  // status.
  if (at == std::string::npos || failed_at == std::string::npos) return -1;
  const long damaged = std::stol(r.err.substr(at + ui(152).size()));
  const long failed = std::stol(r.err.substr(failed_at + ui(153).size()));
  // Failure outranks damage: 1 damaged and 0 failed gives 3, but 1 damaged and 2 failed gives 1.
  return failed > 0 ? 1 : damaged > 0 ? 3 : 0;
}

// Hashes with the sha256sum tool, whose output starts with 64 hex digits followed by the file
// name. A file it cannot read yields no digits and so an empty string, which matches no expected
// hash. The path is put in single quotes and must not contain one.
std::string sha256_of(const fs::path& file) {
  const std::string cmd = "sha256sum '" + file.string() + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {};
  char buf[65] = {};
  const std::size_t n = fread(buf, 1, 64, p);
  pclose(p);
  return std::string(buf, n);
}

// Counts regular files at any depth and leaves folders out. A folder that does not exist counts as
// 0, so a run that created nothing can be checked the same way as one that created an empty
// folder.
int count_files(const fs::path& dir) {
  int n = 0;
  if (!fs::exists(dir)) return 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) n += e.is_regular_file();
  return n;
}

// One deleted file of the demo disk, as tests/fixtures/demo/expected.txt lists it.
struct DemoFile {
  int partition;
  std::string folder;
  // The name as the scan shows it, which is also the name the restored file gets.
  std::string listed_name;
  int64_t size;
  // When false, the tests compare the file's size but not its hash, since the content is not
  // expected to survive.
  bool intact;
  std::string sha256;
};

// Reads the tab-separated list and keeps the rows of one partition. Columns used are 0 partition,
// 1 folder, 3 listed name, 4 size, 5 intact flag and 6 hash; column 2 is skipped.
std::vector<DemoFile> demo_files(int partition) {
  std::ifstream in(test::fixture_path("demo/expected.txt"));
  std::vector<DemoFile> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> f;
    std::stringstream ss(line);
    std::string field;
    while (std::getline(ss, field, '\t')) f.push_back(field);
    // The field count is tested first so that the indexes up to 6 are valid. getline yields no
    // field after a final tab, so a row whose last column is empty has six fields and is passed
    // over.
    if (f.size() < 7 || std::stoi(f[0]) != partition) continue;
    out.push_back({partition, f[1], f[3], std::stoll(f[4]), f[5] == "1", f[6]});
  }
  return out;
}

// Gives a test its own temporary folder with images unpacked on demand. GoogleTest builds a new
// fixture object per test, so a test may wipe or patch its image without another one seeing the
// change.
class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip raised in SetUp also keeps the test body from running, so the bodies can take these
    // two fixtures for granted.
    if (!test::have_fixture("ntfs-basic.img.gz") || !test::have_fixture("demo/demo-disk.img.gz")) {
      GTEST_SKIP() << "fixtures missing";
    }
  }
  // Unpacks on the first call and returns the same path afterwards. Within one test, later calls
  // therefore see whatever an earlier run did to the image; the wipe tests depend on that.
  std::string ntfs() {
    if (ntfs_.empty()) ntfs_ = test::unpack_fixture("ntfs-basic.img.gz", tmp).string();
    return ntfs_;
  }
  std::string demo() {
    if (demo_.empty()) demo_ = test::unpack_fixture("demo/demo-disk.img.gz", tmp).string();
    return demo_;
  }
  // Runs a scan with the given options and sources, the subcommand and --json being put in front.
  // It expects status 0, so scans meant to fail call run_cli directly. Output that is not valid
  // JSON makes json::parse throw, which fails the test.
  json scan_json(std::vector<std::string> args) {
    args.insert(args.begin(), {"scan", "--json"});
    const CliResult r = run_cli(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return json::parse(r.out);
  }

  test::TempDir tmp;
  // Paths of the unpacked images; empty means not unpacked yet.
  std::string ntfs_, demo_;
};

TEST_F(CliTest, VersionHelpAndUsageErrors) {
  const CliResult version = run_cli({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_NE(version.out.find("norvex-cli "), std::string::npos);
  const CliResult help = run_cli({"undelete", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--keep-folders"), std::string::npos);

  // Command lines that must end with status 2. All but the first two name a real image, so the
  // status comes from the arguments and not from a source that cannot be opened. Some options are
  // fine alone and refused together, such as --min-size with --max-size, or a modified date with a
  // created date.
  const std::vector<std::vector<std::string>> usage_errors = {
      {},
      {"frobnicate"},
      {"scan", "--sort", "sideways", ntfs()},
      {"scan", "--drive", "q", ntfs()},
      {"scan", "--drive", "cd", ntfs()},
      {"undelete", ntfs()},
      {"scan", "--min-size", "1", "--max-size", "2", ntfs()},
      {"scan", "--modified-from", "2024-13-01", ntfs()},
      {"scan", "--modified-from", "2024-01-01", "--created-to", "2024-02-01", ntfs()},
      {"scan", "--type", "No Such Type", ntfs()},
      {"scan", "--folder", "cdir", ntfs()},
      {"--language", "Klingon", "scan", ntfs()},
      {"read-mft", "--index", "0", ntfs()},
      {"undelete", "--to", (tmp / "o").string(), "--index", "9999", ntfs()},
  };
  for (const auto& args : usage_errors) {
    const CliResult r = run_cli(args);
    std::string joined;
    // Joined only to label a failure with the command line that caused it.
    for (const auto& a : args) joined += a + " ";
    EXPECT_EQ(r.status, 2) << joined << "\n" << r.err;
    EXPECT_FALSE(r.err.empty()) << joined;
  }
  // The last case above names a destination along with an index far past the list; it must not
  // have restored anything there.
  EXPECT_FALSE(fs::exists(tmp / "o" / "tenk.bin"));
}

TEST_F(CliTest, ScanJsonIsOneObjectOfTheDocumentedShape) {
  const CliResult r = run_cli({"scan", "--json", ntfs()});
  ASSERT_EQ(r.status, 0) << r.err;
  const json j = json::parse(r.out);  // the whole of standard output is one value
  ASSERT_TRUE(j.is_object());
  EXPECT_EQ(j.size(), 2u);

  // The expected order matters too: json is ordered_json here, which iterates keys as they stand
  // in the text, so a reordered or extra key fails the comparison.
  const std::vector<std::string> drive_keys = {"letter",       "source",      "kind",       "fs_name", "size_mb",
                                               "cluster_size", "total_bytes", "free_bytes", "boot_backup", "scanned"};
  ASSERT_EQ(j["drives"].size(), 1u);
  const json& d = j["drives"][0];
  std::vector<std::string> keys;
  for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, drive_keys);
  EXPECT_EQ(d["letter"], "c");
  EXPECT_EQ(d["source"], ntfs());
  EXPECT_EQ(d["fs_name"], "NTFS");
  EXPECT_EQ(d["scanned"], true);
  EXPECT_EQ(d["cluster_size"], 4096);
  // Facts recorded with the fixture, as pairs of a name and a number. Looking up a name the file
  // lacks gives 0, which makes the size comparison fail rather than pass unnoticed.
  std::map<std::string, int64_t> facts;
  std::ifstream facts_file(test::fixture_path("ntfs-basic.facts"));
  std::string key;
  int64_t value = 0;
  while (facts_file >> key >> value) facts[key] = value;
  // Sizes are expected in bytes, so cluster counts are multiplied by the cluster size: 10 clusters
  // of 4096 would be 40960.
  EXPECT_EQ(d["total_bytes"].get<int64_t>(), facts["total_clusters"] * facts["cluster_size"]);
  EXPECT_EQ(d["free_bytes"].get<int64_t>(), facts["free_clusters"] * facts["cluster_size"]);

  const std::vector<std::string> file_keys = {
      "index", "drive_letter", "fs_name",  "name",      "path",          "size",      "quality",      "status",
      "type",  "created",      "modified", "record_no", "start_cluster", "folder_id", "entry_cluster", "entry_offset"};
  const json& files = j["files"];
  ASSERT_FALSE(files.empty());
  // The count the log reports is the number of files listed without a selection.
  const UiText ui;
  EXPECT_NE(r.err.find(ui(35) + std::to_string(files.size())), std::string::npos) << r.err;
  // JSON dates carry seconds, while the text table is only checked to the minute. regex_match
  // demands that the whole string fits, so a time zone suffix would fail.
  const std::regex date_form(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)");
  // Collected to show that no index occurs twice: the set must be as large as the list, and its
  // largest member one less. For 5 files that means 5 different values ending at 4.
  std::set<int64_t> indexes;
  for (const json& f : files) {
    keys.clear();
    for (auto it = f.begin(); it != f.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, file_keys);
    indexes.insert(f["index"].get<int64_t>());
    EXPECT_EQ(f["drive_letter"], "c");
    EXPECT_EQ(f["fs_name"], "NTFS");
    // rfind with position 0 looks at the very start of the string only, which makes it a test for
    // a prefix.
    EXPECT_EQ(f["path"].get<std::string>().rfind("C:\\", 0), 0u);
    // The status text is derived from the numeric quality through quality_message, so the two
    // fields cannot drift apart.
    EXPECT_EQ(f["status"], UiText::text(kEnglishBase, quality_message(f["quality"].get<int>())));
    EXPECT_FALSE(f["type"].get<std::string>().empty());
    for (const char* k : {"created", "modified"}) {
      ASSERT_TRUE(f[k].is_string()) << f.dump();
      EXPECT_TRUE(std::regex_match(f[k].get<std::string>(), date_form)) << f[k];
    }
  }
  EXPECT_EQ(indexes.size(), files.size());
  EXPECT_EQ(*indexes.rbegin(), static_cast<int64_t>(files.size()) - 1);

  // Returns a pointer into files, valid as long as j lives, or null when no file has the name;
  // hence the ASSERT before it is used.
  const auto find = [&](const std::string& name) -> const json* {
    for (const json& f : files)
      if (f["name"] == name) return &f;
    return nullptr;
  };
  const json* big = find("big.txt");
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(big->at("path"), "C:\\cdir\\");
  EXPECT_EQ(big->at("size"), 200000);
  EXPECT_EQ(big->at("quality"), 100);
  EXPECT_EQ(big->at("status"), "Very Good");
  EXPECT_EQ(big->at("type"), "Text Documents");
}

TEST_F(CliTest, TextTableShowsTheColumnsInTheChosenLanguage) {
  for (const std::string& language : {std::string("English"), std::string("German"), std::string("10000")}) {
    const CliResult r = run_cli({"--language", language, "scan", ntfs()});
    ASSERT_EQ(r.status, 0) << r.err;
    // Starts as English and changes only if a language's button text begins with the given name. A
    // value that matches no button therefore leaves the English texts as the expected ones.
    int32_t base = kEnglishBase;
    for (const auto& l : languages())
      if (std::string(l.button).rfind(language, 0) == 0) base = l.base;
    const std::string header = r.out.substr(0, r.out.find('\n'));
    // Messages 27 to 32 are the column titles; all six must stand in the first line of the table.
    for (int n = 27; n <= 32; ++n) EXPECT_NE(header.find(UiText::text(base, n)), std::string::npos) << language << n;
    EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(big\.txt +C:\\cdir\\ .* \d{4}-\d\d-\d\d \d\d:\d\d)"))) << r.out;
    // The scan's log lines go to standard error in the same language.
    EXPECT_NE(r.err.find(UiText::text(base, 38) + "C:\\ ..."), std::string::npos) << r.err;
  }
}

TEST_F(CliTest, SelectionOptionsListTheMatchingFiles) {
  // The unfiltered list is the reference: each case picks its expected files from it with its own
  // predicate, and the option must give the same names.
  const json all = scan_json({ntfs()})["files"];
  ASSERT_GT(all.size(), 5u);
  struct Case {
    std::vector<std::string> options;
    std::function<bool(const json&)> wanted;
  };
  const auto upper = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  // The size options count in units of 1024 bytes and their limits are strict: --min-size 100
  // wants more than 102400 bytes, so a file of exactly that size is left out. Name matching
  // ignores case. A folder may be written with slashes and a small drive letter, and it matches
  // that folder alone, not the ones below it.
  const std::vector<Case> cases = {
      {{"--name", "TXT"}, [&](const json& f) { return upper(f["name"]).find("TXT") != std::string::npos; }},
      {{"--min-size", "100"}, [](const json& f) { return f["size"].get<int64_t>() > 100 * 1024; }},
      {{"--max-size", "5"}, [](const json& f) { return f["size"].get<int64_t>() < 5 * 1024; }},
      {{"--folder", "c:/cdir"}, [](const json& f) { return f["path"] == "C:\\cdir\\"; }},
      {{"--folder", "C:\\"}, [](const json& f) { return f["path"] == "C:\\"; }},
      {{"--type", "Text Documents"}, [](const json& f) { return f["type"] == "Text Documents"; }},
      {{"--hide-overwritten"}, [](const json& f) { return f["quality"] != 0; }},
      {{"--hide-temporary"}, [](const json&) { return true; }},
      {{"--modified-from", "2000-01-01", "--modified-to", "2000-01-02"}, [](const json&) { return false; }},
      {{"--modified-from", "2000-01-01"}, [](const json&) { return true; }},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.options;
    args.push_back(ntfs());
    // Sets of names, so the order of the list plays no part here and two files with one name count
    // once.
    std::set<std::string> got, want;
    // Held in a variable on purpose. Looping straight over scan_json(args)["files"] would leave a
    // reference into a temporary that is gone before the first step.
    const json listed = scan_json(args);
    for (const json& f : listed["files"]) got.insert(f["name"]);
    for (const json& f : all)
      if (c.wanted(f)) want.insert(f["name"]);
    EXPECT_EQ(got, want) << c.options[0];
  }
}

TEST_F(CliTest, SortReordersTheTableAndTheIndexesFollowIt) {
  // Sorting by size puts the largest file first. Equal sizes may stand in either order, which is
  // why the check below is >= and not >.
  const json by_size = scan_json({"--sort", "size", ntfs()})["files"];
  ASSERT_GT(by_size.size(), 2u);
  for (std::size_t i = 0; i < by_size.size(); ++i) {
    // Indexes are given after sorting, so they run 0, 1, 2 and so on in the displayed order
    // whatever the sort.
    EXPECT_EQ(by_size[i]["index"], i);
    if (i > 0) {
      EXPECT_GE(by_size[i - 1]["size"].get<int64_t>(), by_size[i]["size"].get<int64_t>());
    }
  }
  const json by_name = scan_json({"--sort", "filename", ntfs()})["files"];
  for (std::size_t i = 1; i < by_name.size(); ++i) {
    // compare_sort_text is the program's own ordering, zero or less meaning that the left name
    // does not come after the right one. A plain string comparison could disagree with it.
    EXPECT_LE(compare_sort_text(by_name[i - 1]["name"].get<std::string>(), by_name[i]["name"].get<std::string>()), 0);
  }
  // An index refers to the position after the same sort: undelete --index takes that file.
  const json& largest = by_size[0];
  const fs::path out = tmp / "largest";
  // undelete is a separate process that lists the volume again, so it needs the same --sort for
  // index 0 to mean the same file.
  const CliResult r = run_cli({"undelete", "--sort", "size", "--index", "0", "--to", out.string(), ntfs()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(count_files(out), 1);
  EXPECT_EQ(static_cast<int64_t>(fs::file_size(out / largest["name"].get<std::string>())),
            largest["size"].get<int64_t>());
}

TEST_F(CliTest, ScanJsonIsByteForByteWhatThePreviousWriterPrinted) {
  // tests/fixtures/scan-json: the output of the writer that built the whole document, with
  // the image named by its bare file name.
  for (const std::string name : {"fat16root", "hostile-names-ntfs", "ntfs-bigcluster", "ntfs-smallcluster"}) {
    SCOPED_TRACE(name);
    const std::string img = test::unpack_fixture(name + ".img.gz", tmp).string();
    const auto bytes = test::read_file(test::fixture_path("scan-json/" + name + ".json"));
    std::string want(bytes.begin(), bytes.end());
    // The stored text holds the bare image name where a live run prints the full path of the
    // unpacked copy.
    const std::string bare = "\"source\":\"" + name + ".img\"";
    const std::size_t at = want.find(bare);
    // Without this stop, replace would throw on a position of npos.
    ASSERT_NE(at, std::string::npos);
    // The path goes in through the JSON library, which adds the quotes and escapes it as a JSON
    // string. Everything else in the expected text stays untouched, as the comparison is on bytes.
    want.replace(at, bare.size(), "\"source\":" + json(img).dump());
    const CliResult r = run_cli({"scan", "--json", img});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, want);
  }
}

TEST_F(CliTest, DeepScanFindsFilesOfLostFolders) {
  const std::string img = test::unpack_fixture("fat-lost.img.gz", tmp).string();
  const json fast = scan_json({img});
  const json deep = scan_json({"--deep", img});
  // The plain scan finds 4 files and the deep one 14, so 10 are reachable only by searching beyond
  // the folders that still exist.
  EXPECT_EQ(fast["files"].size(), 4u);
  ASSERT_EQ(deep["files"].size(), 14u);
  std::set<std::string> paths;
  // The first 22 characters are exactly the length of C:\PARENT\$Lost folder, so anything that
  // follows in the folder's name does not matter. A shorter path is taken whole.
  for (const json& f : deep["files"]) paths.insert(f["path"].get<std::string>().substr(0, 22));
  EXPECT_TRUE(paths.count("C:\\PARENT\\$Lost folder")) << deep.dump();
  const fs::path out = tmp / "deep";
  // The recovery makes its own scan and needs --deep again; without it, it could not offer the 14
  // files.
  const CliResult r = run_cli({"undelete", "--deep", "--keep-folders", "--to", out.string(), img});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(count_files(out), 14);
}

// A file rated overwritten is restored when asked, said to be damaged, and counted apart; the
// run's status tells a script so (3), while a run of whole files keeps 0.
TEST_F(CliTest, UndeleteOfADamagedFileSaysSoAndExitsThree) {
  const std::string img = test::unpack_fixture("claims-fat16.img.gz", tmp).string();
  const fs::path out = tmp / "claims";
  // One file is selected and it comes back damaged, so the summary reads 0 whole, 1 damaged, 0
  // failed, and the status is 3.
  const CliResult damaged = run_cli({"undelete", "--name", "_2", "--to", out.string(), img});
  EXPECT_EQ(damaged.status, 3) << damaged.err;
  EXPECT_NE(damaged.err.find(" Restored, content damaged or overwritten: " + (out / "_2.BIN").string()),
            std::string::npos)
      << damaged.err;
  EXPECT_NE(damaged.err.find(" Restored whole: 0, restored damaged: 1, failed: 0"), std::string::npos) << damaged.err;
  EXPECT_TRUE(fs::is_regular_file(out / "_2.BIN"));
  // C of the interleaved files (924 bytes, "Very Good"): the only "_." file under 1 KB.
  const CliResult whole = run_cli({"undelete", "--name", "_.", "--max-size", "1", "--to", out.string(), img});
  EXPECT_EQ(whole.status, 0) << whole.err;
  EXPECT_NE(whole.err.find(" Restored whole: 1, restored damaged: 0, failed: 0"), std::string::npos) << whole.err;
}

TEST_F(CliTest, UndeleteWithoutIndexesRestoresTheListedFiles) {
  // The scan and the undelete get identical selection options, so the names listed by one must be
  // the names written by the other.
  const json listed = scan_json({"--type", "Text Documents", "--folder", "C:/", ntfs()});
  ASSERT_GT(listed["files"].size(), 0u);
  const fs::path out = tmp / "listed";
  const CliResult r = run_cli({"undelete", "--type", "Text Documents", "--folder", "C:/", "--to", out.string(), ntfs()});
  ASSERT_EQ(r.status, 0) << r.err;
  std::set<std::string> want, got;
  for (const json& f : listed["files"]) want.insert(f["name"]);
  // Looks at the top level only, since without --keep-folders the files are written straight into
  // the destination.
  for (const auto& e : fs::directory_iterator(out)) got.insert(e.path().filename().string());
  EXPECT_EQ(got, want);

  // A selection that lists nothing leaves nothing to do: status 1.
  const CliResult none = run_cli({"undelete", "--name", "no-such-name", "--to", (tmp / "none").string(), ntfs()});
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find(UiText()(55)), std::string::npos);
}

TEST_F(CliTest, PartitionedImageGivesOneDrivePerPartition) {
  // Partitions become drives in order, starting at letter c, and the source text says which
  // partition each one is. The drives command lists them without scanning, so scanned is false.
  const CliResult r = run_cli({"drives", "--json", demo()});
  ASSERT_EQ(r.status, 0) << r.err;
  const json drives = json::parse(r.out)["drives"];
  ASSERT_EQ(drives.size(), 2u);
  EXPECT_EQ(drives[0]["letter"], "c");
  EXPECT_EQ(drives[0]["fs_name"], "FAT32");
  EXPECT_EQ(drives[0]["source"], demo() + " (partition 1)");
  EXPECT_EQ(drives[1]["letter"], "d");
  EXPECT_EQ(drives[1]["fs_name"], "NTFS");
  EXPECT_EQ(drives[1]["scanned"], false);

  // The letter is accepted in upper case though the output uses lower case. Drive c still appears
  // in the list but is marked as not scanned, and no file of it may be shown.
  const json scanned = scan_json({"--drive", "D", demo()});
  EXPECT_EQ(scanned["drives"][0]["scanned"], false);
  EXPECT_EQ(scanned["drives"][1]["scanned"], true);
  std::set<std::string> listed;
  for (const json& f : scanned["files"]) {
    EXPECT_EQ(f["drive_letter"], "d");
    listed.insert(f["name"]);
  }
  // The names come from the fixture's own list, so this catches files left out as well as files
  // that should not be there.
  std::set<std::string> expected;
  for (const DemoFile& f : demo_files(2)) expected.insert(f.listed_name);
  EXPECT_EQ(listed, expected);

  const CliResult text = run_cli({"drives", demo()});
  EXPECT_NE(text.out.find("FAT32"), std::string::npos);
  EXPECT_NE(text.out.find("(partition 2)"), std::string::npos);
}

TEST_F(CliTest, SourcesThatCannotBeScannedGiveStatusOne) {
  const std::string missing = (tmp / "no-such.img").string();
  const fs::path junk = tmp / "junk.img";
  // 3 MiB of one repeated byte: the file opens and reads well but holds no boot sector.
  test::write_file(junk, std::vector<uint8_t>(3 << 20, 0x5A));
  struct Case {
    std::vector<std::string> args;
    std::string in_err;
  };
  const UiText ui;
  const std::vector<Case> cases = {
      {{"scan", missing}, missing},
      {{"scan", ntfs(), missing}, missing},   // the good source is still scanned and listed
      {{"scan", junk.string()}, ui(51)},     // no file system the engines know: nothing to scan
      {{"scan", "--drive", "c", junk.string()}, ui(41)},
  };
  for (const Case& c : cases) {
    const CliResult r = run_cli(c.args);
    EXPECT_EQ(r.status, 1) << c.args.back() << "\n" << r.err;
    EXPECT_NE(r.err.find(c.in_err), std::string::npos) << r.err;
  }
  // Status 1 reports the source that failed; the output still has the files of the one that
  // worked.
  EXPECT_NE(run_cli({"scan", ntfs(), missing}).out.find("big.txt"), std::string::npos);
}

TEST_F(CliTest, UndeleteRestoresFilesWithTheirFoldersContentAndDates) {
  const fs::path out = tmp / "restored";
  const CliResult r = run_cli({"undelete", "--drive", "d", "--keep-folders", "--to", out.string(), demo()});
  // Files whose rating or content says damaged are restored all the same, and the status says so.
  ASSERT_EQ(r.status, status_of_summary(r)) << r.err;
  // With the line above, this leaves 0 and 3 as the statuses that pass: damaged files are
  // tolerated, a failed one is not.
  ASSERT_NE(r.status, 1) << r.err;
  const UiText ui;
  EXPECT_NE(r.err.find(ui(52)), std::string::npos);
  EXPECT_NE(r.err.find(ui(54)), std::string::npos);
  const auto files = demo_files(2);
  EXPECT_EQ(count_files(out), static_cast<int>(files.size()));
  for (const DemoFile& f : files) {
    // relative_path strips a leading root from the folder. Joining an absolute path with / would
    // discard out and point outside the destination.
    const fs::path p = out / fs::path(f.folder).relative_path() / f.listed_name;
    ASSERT_TRUE(fs::is_regular_file(p)) << p;
    EXPECT_EQ(static_cast<int64_t>(fs::file_size(p)), f.size) << p;
    if (f.intact) {
      EXPECT_EQ(sha256_of(p), f.sha256) << p;
    }
  }
  // Each file carries its record's modification time (NTFS: UTC).
  const json listed = scan_json({"--drive", "d", demo()});
  for (const json& f : listed["files"]) {
    std::string rel = f["path"].get<std::string>().substr(3);
    std::replace(rel.begin(), rel.end(), '\\', '/');
    struct stat st {};
    ASSERT_EQ(stat((out / rel / f["name"].get<std::string>()).c_str(), &st), 0);
    // The false argument has the date read as UTC; LocalTimes below uses the same call to get a
    // UTC figure to measure against.
    const auto when = date_to_timespec(*parse_date_text(f["modified"].get<std::string>()), false);
    ASSERT_TRUE(when.has_value());
    EXPECT_EQ(st.st_mtim.tv_sec, when->tv_sec) << f["name"];
  }

  // Without --keep-folders every file lands directly in the destination.
  const fs::path flat = tmp / "flat";
  // --index may be given more than once, and exactly those two files are restored.
  const CliResult two = run_cli({"undelete", "--drive", "d", "--index", "0", "--index", "4", "--to", flat.string(), demo()});
  ASSERT_EQ(two.status, status_of_summary(two)) << two.err;
  ASSERT_NE(two.status, 1) << two.err;
  int n = 0;
  // Anything that is not a regular file adds 100, so a folder cannot be mistaken for a file: two
  // files and a folder give 102.
  for (const auto& e : fs::directory_iterator(flat)) n += e.is_regular_file() ? 1 : 100;
  EXPECT_EQ(n, 2);
}

// FAT volumes hold local times: a restored file's time is the stored wall-clock time in the
// zone norvex-cli runs in.
TEST_F(CliTest, UndeleteOfFatFilesRestoresContentAndLocalTimes) {
  const fs::path out = tmp / "fat";
  const char* old = std::getenv("TZ");
  // Copied into a string because the pointer from getenv may no longer be valid after setenv
  // changes the variable.
  const std::string saved = old ? old : "";
  // The child process inherits this environment, so the zone applies to the runs and not just to
  // the test.
  setenv("TZ", "America/New_York", 1);
  const CliResult r = run_cli({"undelete", "--drive", "c", "--keep-folders", "--to", out.string(), demo()});
  const json listed = scan_json({"--drive", "c", demo()});
  // Put back before the first ASSERT, since an ASSERT that fails returns at once and would leave
  // the zone changed for the tests that follow.
  if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  ASSERT_EQ(r.status, status_of_summary(r)) << r.err;
  ASSERT_NE(r.status, 1) << r.err;
  const auto files = demo_files(1);
  EXPECT_EQ(count_files(out), static_cast<int>(files.size()));
  for (const DemoFile& f : files) {
    const fs::path p = out / fs::path(f.folder).relative_path() / f.listed_name;
    ASSERT_TRUE(fs::is_regular_file(p)) << p;
    EXPECT_EQ(static_cast<int64_t>(fs::file_size(p)), f.size) << p;
    if (f.intact) {
      EXPECT_EQ(sha256_of(p), f.sha256) << p;
    }
  }
  for (const json& f : listed["files"]) {
    std::string rel = f["path"].get<std::string>().substr(3);
    std::replace(rel.begin(), rel.end(), '\\', '/');
    struct stat st {};
    ASSERT_EQ(stat((out / rel / f["name"].get<std::string>()).c_str(), &st), 0);
    // The listed wall-clock time, read in New York (UTC-4 in summer, UTC-5 in winter).
    const auto utc = date_to_timespec(*parse_date_text(f["modified"].get<std::string>()), false);
    // Both times are in seconds. A file listed at 12:00 in summer was modified at 16:00 UTC, so
    // the difference is 4 * 3600 = 14400; in winter it is 18000. A time wrongly stored as UTC
    // would give 0.
    const long offset = st.st_mtim.tv_sec - utc->tv_sec;
    EXPECT_TRUE(offset == 4 * 3600 || offset == 5 * 3600) << f["name"] << " " << offset;
  }
}

TEST_F(CliTest, WipedFileIsNoLongerListed) {
  const std::string image = ntfs();
  const json before = scan_json({image})["files"];
  // Stays at -1 if the file is not listed, which stops the test before a meaningless index is
  // passed on.
  int64_t index = -1;
  for (const json& f : before)
    if (f["name"] == "tenk.bin") index = f["index"];
  ASSERT_GE(index, 0);
  // The full image is kept, so a refusal can be shown to have changed no byte of it.
  const auto bytes_before = test::read_file(image);

  // Not on a terminal and without --yes: refused, the volume untouched.
  const CliResult refused = run_cli({"wipe", "--index", std::to_string(index), image});
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(test::read_file(image), bytes_before);

  const CliResult wiped = run_cli({"wipe", "--index", std::to_string(index), "--yes", image});
  ASSERT_EQ(wiped.status, 0) << wiped.err;
  EXPECT_NE(wiped.err.find(" Start wipe"), std::string::npos);
  EXPECT_NE(wiped.err.find(UiText()(59)), std::string::npos);
  EXPECT_NE(test::read_file(image), bytes_before);

  const json after = scan_json({image})["files"];
  // Exactly one entry fewer, so wiping one file must not make another vanish from the list.
  EXPECT_EQ(after.size(), before.size() - 1);
  for (const json& f : after) EXPECT_NE(f["name"], "tenk.bin");
}

// On a terminal the wipe asks its question; only yes goes on. (`script` gives the run a
// terminal and passes the answer typed into it.)
TEST_F(CliTest, WipeAsksOnATerminal) {
  if (std::system("command -v script >/dev/null 2>&1") != 0) GTEST_SKIP() << "no script(1)";
  const std::string image = ntfs();
  const auto before = test::read_file(image);
  const auto wipe_answering = [&](const std::string& answer) {
    // printf types the answer and a newline. script runs the command on a terminal of its own,
    // with -q for quiet, -e to hand on the command's exit status and -c for the command, and its
    // record is thrown away into /dev/null. What the terminal showed goes to tty.txt, which a
    // later call overwrites.
    const std::string cmd = "printf '" + answer + "\\n' | script -qec \"'" + std::string(NORVEX_CLI_PATH) +
                            "' wipe --index 2 '" + image + "'\" /dev/null > '" + (tmp / "tty.txt").string() + "' 2>&1";
    // std::system returns a wait status, not an exit code, so it is taken apart in the next line;
    // -1 stands for a shell ended by a signal.
    const int status = std::system(cmd.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  // The order matters: declining must leave the image as it was, and the same image is then used
  // for the accepted wipe.
  EXPECT_EQ(wipe_answering("n"), 1);
  const auto seen = test::read_file(tmp / "tty.txt");
  EXPECT_NE(std::string(seen.begin(), seen.end()).find(UiText()(57)), std::string::npos);
  EXPECT_EQ(test::read_file(image), before);
  EXPECT_EQ(wipe_answering("y"), 0);
  EXPECT_NE(test::read_file(image), before);
}

TEST_F(CliTest, AdministratorDumps) {
  const std::string image = ntfs();
  const auto disk = test::read_file(image);
  const fs::path sector = tmp / "sector.bin";
  ASSERT_EQ(run_cli({"read-sector", "--drive", "c", "--out", sector.string(), image}).status, 0);
  // The image has no partition table, so the drive's first sector is the first 512 bytes of the
  // file.
  EXPECT_EQ(test::read_file(sector), std::vector<uint8_t>(disk.begin(), disk.begin() + 512));

  const json files = scan_json({image})["files"];
  const json& f = files[0];
  const fs::path record = tmp / "record.bin";
  ASSERT_EQ(run_cli({"read-mft", "--index", "0", "--out", record.string(), image}).status, 0);
  const auto got = test::read_file(record);
  ASSERT_EQ(got.size(), 1024u);
  // Turns the listed position of the record into a byte offset, with the 4096-byte clusters of
  // this fixture. Cluster 4 and offset 1024 would give 4 * 4096 + 1024 = 17408.
  const std::size_t at = static_cast<std::size_t>(f["entry_cluster"].get<int64_t>() * 4096 + f["entry_offset"].get<int64_t>());
  EXPECT_EQ(got, std::vector<uint8_t>(disk.begin() + static_cast<long>(at), disk.begin() + static_cast<long>(at) + 1024));
  // The signature at the start of an NTFS file record; it shows that the listed position really
  // points at one.
  EXPECT_EQ(std::string(got.begin(), got.begin() + 4), "FILE");

  // One unpartitioned image gives drive c alone, so e names nothing and is a usage error rather
  // than a failed read.
  EXPECT_EQ(run_cli({"read-sector", "--drive", "e", "--out", sector.string(), image}).status, 2);
}

TEST_F(CliTest, CtrlCStopsALongScanAndKeepsWhatWasFound) {
  const std::string first = ntfs();
  const fs::path second = tmp / "copy.img";
  // The same volume twice makes two drives, c and d, so the test can tell the interrupted one from
  // the one not yet begun.
  fs::copy_file(first, second);
  const UiText ui;
  // Each unit of work waits, so the scan of the first drive is still running when the
  // signal arrives; the second drive is then skipped.
  const CliResult r = run_cli({"scan", "--json", "--test-pump-delay-ms", "20", first, second.string()},
                              [&](const std::string& err) { return err.find(ui(38) + "C:\\ ...") != std::string::npos; });
  // 128 + SIGINT (2). The checks below show that the program still finished its output instead of
  // simply dying.
  EXPECT_EQ(r.status, 130) << r.err;
  EXPECT_NE(r.err.find(ui(39)), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(ui(38) + "D:\\ ..."), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(ui(35)), std::string::npos) << r.err;
  // Even after an interrupt, standard output must be one complete JSON value.
  const json j = json::parse(r.out);
  EXPECT_EQ(j["drives"][1]["scanned"], false);
}

TEST_F(CliTest, CtrlCStopsARecoveryAndKeepsWhatWasWritten) {
  const fs::path out = tmp / "partial";
  const UiText ui;
  // The signal waits for the message that the recovery has begun; sent during the scan, it would
  // stop the run before a file could be written.
  const CliResult r = run_cli({"undelete", "--test-pump-delay-ms", "20", "--to", out.string(), ntfs()},
                              [&](const std::string& err) { return err.find(ui(52)) != std::string::npos; });
  EXPECT_EQ(r.status, 130) << r.err;
  EXPECT_NE(r.err.find(ui(53)), std::string::npos) << r.err;
  const int written = count_files(out);
  // At least one file was kept and at least one was not reached; the full number comes from a
  // fresh scan of the same image.
  EXPECT_GE(written, 1);
  EXPECT_LT(written, static_cast<int>(scan_json({ntfs()})["files"].size()));
}

// Output of a shell command, without its trailing newline.
std::string shell_output(const std::string& cmd) {
  // The exit status of the command is not looked at, so a command that fails silently shows up as
  // an empty string.
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {};
  std::string out;
  char buf[256];
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// A byte range of an image attached to a loop device, optionally mounted with ntfs-3g. (Loop
// devices here show no partitions, so each partition of the demo disk gets a device of its own.)
struct LoopDevice {
  LoopDevice(const fs::path& image, uint64_t offset, uint64_t length) {
    // losetup picks a free device and prints its path. If it fails, its message is dropped and
    // device stays empty, which is how callers notice.
    device = shell_output("losetup -f --show -o " + std::to_string(offset) + " --sizelimit " + std::to_string(length) +
                          " '" + image.string() + "' 2>/dev/null");
  }
  bool mount(const fs::path& at) {
    fs::create_directories(at);
    mnt = at;
    // An empty device ends the test of the condition before ntfs-3g is started, so mounted is true
    // only when there is something to unmount.
    mounted = !device.empty() && std::system(("ntfs-3g '" + device + "' '" + at.string() + "' 2>/dev/null").c_str()) == 0;
    return mounted;
  }
  // Unmounts before detaching, because a device still in use by a mount cannot be released at
  // once. Runs when a test skips or stops early too.
  ~LoopDevice() {
    if (mounted) std::system(("umount '" + mnt.string() + "'").c_str());
    if (!device.empty()) std::system(("losetup -d '" + device + "'").c_str());
  }
  std::string device;
  fs::path mnt;
  bool mounted = false;
};

TEST_F(CliTest, RefusesToRestoreOntoTheDeviceBeingRecovered) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for loop devices";
  // The demo disk's partitions: FAT32 at sector 2048, NTFS at sector 83968.
  LoopDevice fat(demo(), 2048ull * 512, 81920ull * 512);
  // The NTFS partition starts where the FAT32 one ends: 2048 + 81920 = 83968 sectors. The devices
  // do not overlap, so writing to one leaves the other alone.
  LoopDevice ntfs_part(demo(), 83968ull * 512, 49152ull * 512);
  if (fat.device.empty() || !ntfs_part.mount(tmp / "mnt")) GTEST_SKIP() << "no loop device or ntfs-3g mount";
  // A folder on the mounted NTFS device. It is not created here, so its absence later proves the
  // refused run made nothing.
  const fs::path on_device = ntfs_part.mnt / "out";

  const CliResult refused = run_cli({"undelete", "--to", on_device.string(), ntfs_part.device});
  EXPECT_EQ(refused.status, 1) << refused.err;
  EXPECT_NE(refused.err.find("nothing was written"), std::string::npos) << refused.err;
  EXPECT_EQ(refused.err.find(UiText()(52)), std::string::npos);  // nothing was started
  EXPECT_FALSE(fs::exists(on_device));

  // Asked for explicitly, it is refused all the same: creating files on the mounted volume may
  // take the very clusters and records being recovered.
  const fs::path allowed_dir = ntfs_part.mnt / "allowed";
  const CliResult allowed = run_cli({"undelete", "--allow-same-device", "--index", "0", "--to",
                                     allowed_dir.string(), ntfs_part.device});
  EXPECT_EQ(allowed.status, 1) << allowed.err;
  EXPECT_EQ(allowed.err.find(UiText()(52)), std::string::npos) << allowed.err;
  EXPECT_FALSE(fs::exists(allowed_dir));

  // Another device as the source is fine.
  const CliResult other = run_cli({"undelete", "--to", on_device.string(), fat.device});
  EXPECT_EQ(other.status, status_of_summary(other)) << other.err;
  EXPECT_NE(other.status, 1) << other.err;
  EXPECT_EQ(count_files(on_device), static_cast<int>(demo_files(1).size()));

  // An image file as the source is never refused, even when it sits on the destination's device.
  const fs::path image_on_device = ntfs_part.mnt / "ntfs.img";
  fs::copy_file(ntfs(), image_on_device);
  const fs::path from_image = ntfs_part.mnt / "from-image";
  const CliResult image = run_cli({"undelete", "--to", from_image.string(), image_on_device.string()});
  EXPECT_EQ(image.status, 0) << image.err;
  EXPECT_GT(count_files(from_image), 0);
}

// The first cluster of an NTFS file's data, found from its record.
int64_t first_data_lcn(const std::string& image, int64_t record_no) {
  // Opens the image through the library itself instead of the binary, as the command line output
  // gives the record number but not where the data lies. Each step that fails returns -1, which
  // the caller's ASSERT_GT catches.
  PathSourceProvider sources;
  sources.add('c', image);
  RecordingFeedback fb;
  NtfsVolume::OpenStatus st;
  auto vol = NtfsVolume::open(sources, fb, 'c', st);
  if (!vol || !vol->load_mft()) return -1;
  const auto rec = vol->read_record(record_no);
  if (!rec) return -1;
  const auto data = find_attribute(rec->view(), ntfs_layout::kData, 0);
  if (!data) return -1;
  // A sparse run has no clusters on the disk, so the first run with a real position is the one
  // wanted.
  for (const DataRun& r : decode_runs(*data))
    if (!r.sparse) return r.lcn;
  return -1;
}

TEST_F(CliTest, UndeleteFromATruncatedImageFailsWithItsByteCount) {
  const json listed = scan_json({"--name", "big.bin", ntfs()});
  ASSERT_EQ(listed["files"].size(), 1u);
  const int64_t lcn = first_data_lcn(ntfs(), listed["files"][0]["record_no"].get<int64_t>());
  ASSERT_GT(lcn, 0);
  // A copy that ends 20 clusters into the file, as a dd image of a failing disk may.
  const fs::path cut = tmp / "cut.img";
  fs::copy_file(ntfs(), cut);
  // Positions count from the start of the volume, so the copy ends 20 clusters after the file's
  // first one. That leaves 20 * 4096 = 81920 bytes of its data, the figure expected below. With
  // the first cluster at 1000, the copy would be 1020 * 4096 = 4177920 bytes long.
  fs::resize_file(cut, static_cast<uintmax_t>(lcn + 20) * 4096);

  const fs::path out = tmp / "cut-out";
  const CliResult r = run_cli({"undelete", "--name", "big.bin", "--to", out.string(), cut.string()});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("81920 of 600000 bytes restored, " + (out / "big.bin").string() + " (removed)"), std::string::npos)
      << r.err;
  // This is the text that announces a restored file, as UndeleteNeverReplacesAFileUnlessToldTo
  // shows, so it must not appear for a failed one.
  EXPECT_EQ(r.err.find(UiText()(74)), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(out / "big.bin"));

  // Keeping the partial file does not turn the run into a success: the status is still 1, but the
  // 81920 readable bytes stay.
  const CliResult kept = run_cli({"undelete", "--keep-partial", "--name", "big.bin", "--to", out.string(), cut.string()});
  EXPECT_EQ(kept.status, 1) << kept.err;
  ASSERT_TRUE(fs::exists(out / "big.bin"));
  EXPECT_EQ(fs::file_size(out / "big.bin"), 81920u);
  EXPECT_NE(kept.err.find("(partial file kept)"), std::string::npos) << kept.err;
}

TEST_F(CliTest, UndeleteNeverReplacesAFileUnlessToldTo) {
  const fs::path out = tmp / "again";
  ASSERT_EQ(run_cli({"undelete", "--name", "tenk.bin", "--to", out.string(), ntfs()}).status, 0);
  const auto first = test::read_file(out / "tenk.bin");
  // The same file again: a second copy beside the first, named in the log.
  const CliResult again = run_cli({"undelete", "--name", "tenk.bin", "--to", out.string(), ntfs()});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.err.find(UiText()(74) + (out / "tenk (2).bin").string()), std::string::npos) << again.err;
  EXPECT_EQ(test::read_file(out / "tenk (2).bin"), first);
  // The first copy is replaced by a single byte, so that --overwrite can be seen to bring the
  // content back.
  test::write_file(out / "tenk.bin", {'x'});
  ASSERT_EQ(run_cli({"undelete", "--overwrite", "--name", "tenk.bin", "--to", out.string(), ntfs()}).status, 0);
  EXPECT_EQ(test::read_file(out / "tenk.bin"), first);
  // Still the original name and its (2) copy; overwriting must not add a third file.
  EXPECT_EQ(count_files(out), 2);
}

TEST_F(CliTest, UndeleteIntoAFullDestinationFails) {
  const fs::path out = tmp / "full";
  fs::create_directories(out);
  // A file system of 64 KiB cannot take the 600000 bytes of big.bin. Mounting needs privileges, so
  // without them the test is skipped and not failed.
  if (::mount("norvex-test", out.c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here (" << std::strerror(errno) << "): the full-disk case is not run";
  }
  const CliResult r = run_cli({"undelete", "--name", "big.bin", "--to", out.string(), ntfs()});
  // Looked up before the unmount, after which the folder no longer shows what the run left in it.
  // The unmount itself comes before the checks so that it happens whatever they find.
  const bool left = fs::exists(out / "big.bin");
  ::umount2(out.c_str(), MNT_DETACH);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find(std::strerror(ENOSPC)), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" of 600000 bytes restored"), std::string::npos) << r.err;
  EXPECT_FALSE(left) << "a stub of the file was left";
}

// Writes a little-endian value of `width` bytes at `offset` of a file.
void patch_le(const fs::path& file, uint64_t offset, uint64_t value, int width) {
  // Opening for reading and writing together keeps the existing content; opening for writing alone
  // would empty the file.
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(offset));
  // Lowest byte first: 0xFFFFFFF0 with width 4 is written as F0 FF FF FF.
  for (int i = 0; i < width; ++i) f.put(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Folder and name together, so files of the same name in different folders stay apart.
std::set<std::string> listed_names(const json& scan) {
  std::set<std::string> out;
  for (const auto& f : scan["files"]) out.insert(f["path"].get<std::string>() + f["name"].get<std::string>());
  return out;
}

// A boot sector whose size field claims far more than the image holds: `drives` and `scan`
// finish at once (a hang is killed at the deadline and fails), say the claim was cut to the
// source, and give the figures and the files of the unpatched image.
TEST_F(CliTest, AVolumeClaimingMoreThanItsSourceFinishesAtOnce) {
  struct Field {
    // The offset counts bytes from the start of the image, where the boot sector lies.
    uint64_t offset, value;
    int width;
  };
  struct Case {
    std::string fixture;
    std::vector<Field> fields;
    std::string line;
  };
  // The FAT case needs two patches: a nonzero 16-bit sector count at offset 19 would be used in
  // place of the 32-bit one at offset 32, so it is cleared first.
  const std::vector<Case> cases = {
      // NTFS total sectors: 2^40.
      {"ntfs-basic.img.gz", {{40, uint64_t{1} << 40, 8}},
       "NTFS boot sector: the volume claims 1099511627776 sectors, its source holds 16384"},
      // FAT16: no 16-bit total, a 32-bit total near 2^32.
      {"fat16.img.gz", {{19, 0, 2}, {32, 0xFFFFFFF0u, 4}},
       "FAT boot sector: the volume claims 536870899 clusters, its source holds 5109"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    if (!test::have_fixture(c.fixture)) continue;
    const fs::path image = test::unpack_fixture(c.fixture, tmp);
    const CliResult plain_drives = run_cli({"drives", "--json", image.string()}, {}, 60);
    ASSERT_EQ(plain_drives.status, 0) << plain_drives.err;
    // Figures of the untouched image, to hold the patched copy against.
    const json before = json::parse(plain_drives.out)["drives"].at(0);
    const std::set<std::string> files = listed_names(scan_json({image.string()}));
    const fs::path patched = tmp / ("patched-" + image.filename().string());
    fs::copy_file(image, patched);
    for (const Field& f : c.fields) patch_le(patched, f.offset, f.value, f.width);

    const CliResult d = run_cli({"drives", "--json", patched.string()}, {}, 60);
    // Stops here when the run was killed, because its output would be cut off and not parse as
    // JSON.
    ASSERT_FALSE(d.timed_out) << "drives did not finish";
    EXPECT_EQ(d.status, 0) << d.err;
    EXPECT_NE(d.err.find(c.line), std::string::npos) << d.err;
    const json after = json::parse(d.out)["drives"].at(0);
    EXPECT_EQ(after["fs_name"], before["fs_name"]);
    EXPECT_EQ(after["cluster_size"], before["cluster_size"]);
    EXPECT_LE(after["total_bytes"].get<uint64_t>(), fs::file_size(patched));
    // A FAT volume's entry width follows from its cluster count. With the source's 5109 clusters
    // it is FAT16, with 2-byte entries, but the claimed 536870899 would make it FAT32 with 4-byte
    // ones. The count has to be cut before the kind is chosen, or the free space comes out wrong.
    EXPECT_EQ(after["free_bytes"], before["free_bytes"]) << "the table was read with another entry width";

    const CliResult s = run_cli({"scan", "--json", patched.string()}, {}, 60);
    ASSERT_FALSE(s.timed_out) << "scan did not finish";
    EXPECT_EQ(s.status, 0) << s.err;
    EXPECT_NE(s.err.find(c.line), std::string::npos) << s.err;
    EXPECT_EQ(listed_names(json::parse(s.out)), files);
  }
}

// A copy of a volume cut short in the middle of its folders, as a dd image of a failing card
// may be: the scan lists what lies before the cut, says the volume claims more than the image
// holds, and ends with how much of the folders could not be read rather than a plain end.
TEST_F(CliTest, ScanOfATruncatedImageSaysWhatItCouldNotRead) {
  if (!test::have_fixture("exfat.img.gz")) GTEST_SKIP() << "fixture missing";
  const fs::path image = test::unpack_fixture("exfat.img.gz", tmp);
  const std::set<std::string> whole = listed_names(scan_json({image.string()}));
  // The shortened copy keeps 4144 - 4096 = 48 sectors of the cluster heap.
  const fs::path cut = tmp / "cut-exfat.img";
  fs::copy_file(image, cut);
  // 4144 sectors: the cluster heap starts at sector 4096; the root folder lies before the cut,
  // the folders made after it beyond.
  fs::resize_file(cut, 4144 * 512);
  const CliResult r = run_cli({"scan", "--json", cut.string()}, {}, 60);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("exFAT boot sector: the volume claims 32768 sectors, its source holds 4144"), std::string::npos)
      << r.err;
  const std::set<std::string> listed = listed_names(json::parse(r.out));
  // Whatever the shortened image lists must also be listed by the whole one, so no entries are
  // made up from the part that is gone. std::includes needs both ranges sorted, which a std::set
  // provides.
  EXPECT_TRUE(std::includes(whole.begin(), whole.end(), listed.begin(), listed.end())) << r.out;
  EXPECT_TRUE(listed.count("C:\\contig.bin")) << r.out;
  EXPECT_FALSE(listed.count("C:\\Docs\\Old\\old notes.txt")) << r.out;
  // The four backslashes become two in the pattern and match a single one in the log. The number
  // may not start with 0, so a line reporting zero bytes does not pass.
  const std::regex end_line(UiText()(40) + "C:\\\\ - [1-9][0-9]* bytes of folders could not be read\n");
  EXPECT_TRUE(std::regex_search(r.err, end_line)) << r.err;
  EXPECT_EQ(r.err.find(UiText()(40) + "C:\\\n"), std::string::npos) << "a plain end line after skipping folders";
  // The drive list counts what the image holds, not what the boot sector claims.
  const CliResult d = run_cli({"drives", "--json", cut.string()}, {}, 60);
  EXPECT_EQ(d.status, 0) << d.err;
  EXPECT_NE(d.err.find("exFAT boot sector: the volume claims 32768 sectors, its source holds 4144; the figures cover what "
                       "the source holds"),
            std::string::npos)
      << d.err;
  const json drive = json::parse(d.out)["drives"].at(0);
  // The copy is 4144 * 512 = 2121728 bytes long; the figures must stay within that, not within the
  // 32768 sectors claimed.
  EXPECT_LE(drive["total_bytes"].get<uint64_t>(), fs::file_size(cut));
  EXPECT_LE(drive["free_bytes"].get<uint64_t>(), drive["total_bytes"].get<uint64_t>());
}

// A copy of a fixture image mounted through FUSE (ntfs-3g, or fusefat read-write).
struct FuseMount {
  // The command is left unquoted so that it can carry options, as fusefat does below, while the
  // two paths are quoted. Exit status 0 counts as mounted.
  FuseMount(const std::string& command, const fs::path& image, const fs::path& at) : mnt(at) {
    fs::create_directories(at);
    mounted = std::system((command + " '" + image.string() + "' '" + at.string() + "' 2>/dev/null").c_str()) == 0;
  }
  ~FuseMount() {
    // Tries umount first and falls back on fusermount, the unmount helper that comes with FUSE.
    if (mounted) std::system(("umount '" + mnt.string() + "' 2>/dev/null || fusermount -u '" + mnt.string() + "'").c_str());
  }
  fs::path mnt;
  bool mounted = false;
};

TEST_F(CliTest, WipeRefusesAMountedVolumeAndWritesNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for FUSE mounts";
  struct Case {
    std::string fixture, mount;
  };
  const std::vector<Case> cases = {{"ntfs-basic.img.gz", "ntfs-3g"}, {"fat16.img.gz", "fusefat -o rw+"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    const fs::path image = test::unpack_fixture(c.fixture, tmp);
    // Scanned before the mount, to make sure that index 0, used for the wipe, names a listed file.
    const json files = scan_json({image.string()})["files"];
    ASSERT_GT(files.size(), 0u);
    // Declared inside the loop, so the volume is unmounted at the end of each round, before the
    // next image is handled.
    FuseMount m(c.mount, image, tmp / ("mnt-" + c.fixture));
    if (!m.mounted) {
      // With root rights a mount that fails counts as a test failure, not a skip, and the next
      // case is still tried.
      ADD_FAILURE() << c.mount << " could not mount " << image;
      continue;
    }
    // Taken after mounting: the driver itself may mark the volume in use.
    const auto before = test::read_file(image);
    // With --yes given and a listed index, the mount is what has to stop the run. The message must
    // name the drive and the folder where it is mounted.
    const CliResult r = run_cli({"wipe", "--yes", "--index", "0", image.string()});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(UiText()(119) + "C:\\ (" + m.mnt.string() + ")"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(UiText()(75)), std::string::npos) << r.err;
    EXPECT_TRUE(test::read_file(image) == before) << "the mounted image was written";
  }
}

}  // namespace
}  // namespace norvex

#endif  // NORVEX_CLI_PATH
