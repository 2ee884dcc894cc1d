// Device access through udisks2: a private D-Bus bus with a stand-in daemon
// (tests/services/fake_udisks2.py) that lists fixture volumes as block devices and hands out
// their descriptors, or refuses as a dismissed password dialog does. The drive list comes
// from its tree, and norvex-cli, run as the unprivileged user "nobody", scans volumes it
// cannot open itself through the descriptors the daemon hands out. The machine's own bus
// and daemon are never used.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "volume/device_service.h"
#include "volume/udisks_service.h"
#include "recovery/engines.h"
#include "volume/volume_table.h"

namespace norvex {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

struct Ran {
  int status = -1;  // exit status, or 128 + signal
  std::string out, err;
};

// Runs argv with extra environment variables, stdin from /dev/null, and collects its output.
Ran run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {}) {
  int out_pipe[2], err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) throw std::runtime_error("pipe");
  const pid_t pid = fork();
  if (pid == 0) {
    const int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, STDIN_FILENO);
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    if (chdir("/") != 0) _exit(126);
    std::vector<std::string> copy = argv;
    std::vector<char*> args;
    for (auto& a : copy) args.push_back(a.data());
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  Ran r;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  while (open_fds > 0) {
    if (poll(fds, 2, 120000) <= 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
        continue;
      }
      (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

// A background process whose first line of standard output says it is ready.
class Background {
 public:
  // quiet: its standard error goes to /dev/null.
  explicit Background(const std::vector<std::string>& argv, bool quiet = false) {
    int out_pipe[2];
    if (pipe(out_pipe) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out_pipe[1], STDOUT_FILENO);
      if (quiet) {
        const int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, STDERR_FILENO);
      }
      close(out_pipe[0]);
      std::vector<std::string> copy = argv;
      std::vector<char*> args;
      for (auto& a : copy) args.push_back(a.data());
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    close(out_pipe[1]);
    out_ = out_pipe[0];
  }
  ~Background() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  // The first line it prints, or nothing when it prints none within the time.
  std::optional<std::string> first_line(std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::string line;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (out_ >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char c = 0;
      if (read(out_, &c, 1) != 1) return std::nullopt;
      if (c == '\n') return line;
      line += c;
    }
    return std::nullopt;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// A dbus-daemon of our own that any user may connect to, in a folder everyone can enter.
class PrivateBus {
 public:
  PrivateBus() {
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    const fs::path config = dir_ / "bus.conf";
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig>\n"
                             "  <listen>unix:path=" << (dir_ / "socket").string() << "</listen>\n"
                             "  <auth>EXTERNAL</auth>\n"
                             "  <policy context=\"default\">\n"
                             "    <allow user=\"*\"/>\n"
                             "    <allow own=\"*\"/>\n"
                             "    <allow send_destination=\"*\"/>\n"
                             "    <allow receive_sender=\"*\"/>\n"
                             "  </policy>\n"
                             "</busconfig>\n";
    daemon_ = std::make_unique<Background>(std::vector<std::string>{
        "dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address=1"}, true);
    if (auto line = daemon_->first_line()) address_ = *line;
  }
  const std::string& address() const { return address_; }
  const test::TempDir& dir() const { return dir_; }

 private:
  test::TempDir dir_;
  std::unique_ptr<Background> daemon_;
  std::string address_;
};

// The system's Python, where Debian's python3-dbus and python3-gi live (a python3 earlier on
// the PATH may be another installation without them).
std::string system_python() { return fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

fs::path fake_daemon_script() { return test::fixture_path("../services/fake_udisks2.py"); }

// The stand-in daemon on the bus, serving the tree of config.
class FakeUdisks {
 public:
  FakeUdisks(const PrivateBus& bus, json config) : log_(bus.dir() / "calls.log") {
    config["log"] = log_.string();
    const fs::path path = bus.dir() / ("udisks-" + std::to_string(++count_) + ".json");
    std::ofstream(path) << config.dump(2);
    process_ = std::make_unique<Background>(
        std::vector<std::string>{system_python(), fake_daemon_script().string(), "--address", bus.address(), "--config", path.string()});
    ready_ = process_->first_line() == std::optional<std::string>("ready");
  }
  bool ready() const { return ready_; }
  // The open requests so far, one "<method> <block> <mode>" each.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  static inline int count_ = 0;
  fs::path log_;
  std::unique_ptr<Background> process_;
  bool ready_ = false;
};

bool have_python_dbus() {
  return run({system_python(), "-c", "import dbus, dbus.mainloop.glib, gi.repository.GLib"}).status == 0;
}

// Skips the test with the reason when the private bus cannot be had.
#define REQUIRE_PRIVATE_BUS(bus)                                                                  \
  if ((bus).address().empty()) GTEST_SKIP() << "a private dbus-daemon could not be started";     \
  if (!have_python_dbus()) GTEST_SKIP() << "python3-dbus and python3-gi are needed for the stand-in daemon"

// Sets DBUS_SYSTEM_BUS_ADDRESS for this process while it lives.
class SystemBusAddress {
 public:
  explicit SystemBusAddress(const std::string& address) { setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1); }
  ~SystemBusAddress() { unsetenv("DBUS_SYSTEM_BUS_ADDRESS"); }
};

// A removable stick "sdx" with a FAT32 partition (mounted) and an NTFS one, an extended
// partition container, a device the daemon says to ignore, and a fixed disk "vda" without a
// partition table. Nodes are the files given; the fixed disk's node does not exist.
json stick_tree(const std::string& part1, const std::string& part2) {
  return json{{"answer", "grant"},
              {"drives", {{"stick", {{"removable", true}}}, {"fixed", {{"removable", false}}}}},
              {"blocks",
               {{"sdx", {{"device", "/dev/norvex-absent-sdx"}, {"size", 64 << 20}, {"number", (8 << 8) | 32},
                          {"drive", "stick"}, {"table", true}}},
                {"sdx1", {{"device", part1}, {"file", part1}, {"size", fs::file_size(part1)}, {"number", (8 << 8) | 33},
                           {"drive", "stick"}, {"partition", {{"number", 1}, {"offset", 1 << 20}, {"table", "sdx"}}},
                           {"id_type", "vfat"}, {"id_version", "FAT32"}, {"id_usage", "filesystem"},
                           {"mount_points", {"/media/norvex-absent/STICK"}}}},
                {"sdx3", {{"device", "/dev/norvex-absent-sdx3"}, {"size", 1024}, {"number", (8 << 8) | 35},
                           {"drive", "stick"},
                           {"partition", {{"number", 3}, {"offset", 40 << 20}, {"table", "sdx"}, {"container", true}}}}},
                {"sdx2", {{"device", part2}, {"file", part2}, {"size", fs::file_size(part2)}, {"number", (8 << 8) | 34},
                           {"drive", "stick"}, {"partition", {{"number", 2}, {"offset", 20 << 20}, {"table", "sdx"}}},
                           {"id_type", "ntfs"}, {"id_usage", "filesystem"}, {"mount_points", json::array()}}},
                {"loop9", {{"device", "/dev/norvex-absent-loop9"}, {"size", 8 << 20}, {"ignore", true}}},
                {"vda", {{"device", "/dev/norvex-absent-vda"}, {"size", 32 << 20}, {"number", (254 << 8)},
                          {"drive", "fixed"}, {"id_type", "vfat"}, {"id_version", "FAT16"}}}}}};
}

// Fixture volumes in a folder everyone can enter, each readable by root only.
struct RootOnlyVolumes {
  test::TempDir dir;
  fs::path fat32, ntfs;
  RootOnlyVolumes() {
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fat32 = test::unpack_fixture("fat32.img.gz", dir);
    ntfs = test::unpack_fixture("ntfs-basic.img.gz", dir);
    for (const fs::path& p : {fat32, ntfs}) fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
  }
};

TEST(UdisksTree, DevicesComeInDiskAndPartitionOrderWithTheDaemonsFacts) {
  PrivateBus bus;
  REQUIRE_PRIVATE_BUS(bus);
  RootOnlyVolumes vols;
  FakeUdisks daemon(bus, stick_tree(vols.fat32.string(), vols.ntfs.string()));
  ASSERT_TRUE(daemon.ready());
  SystemBusAddress address(bus.address());
  const auto service = system_device_service();
  ASSERT_NE(service, nullptr) << "built without sd-bus";
  const auto devices = service->block_devices();
  ASSERT_TRUE(devices.has_value());

  std::vector<std::string> names;
  for (const BlockDevice& d : *devices) names.push_back(d.name);
  // Hardware disks in name order, each followed by its partitions by number; the ignored
  // device and the extended container are not there.
  EXPECT_EQ(names, (std::vector<std::string>{"norvex-absent-sdx", "fat32.img", "ntfs-basic.img", "norvex-absent-vda"}));
  ASSERT_EQ(devices->size(), 4u);
  const BlockDevice& disk = (*devices)[0];
  const BlockDevice& p1 = (*devices)[1];
  const BlockDevice& p2 = (*devices)[2];
  const BlockDevice& fixed = (*devices)[3];
  EXPECT_EQ(disk.node, "/dev/norvex-absent-sdx");
  EXPECT_TRUE(disk.has_partitions);
  EXPECT_TRUE(disk.removable);
  EXPECT_EQ(p1.node, vols.fat32.string());
  EXPECT_TRUE(p1.partition);
  EXPECT_EQ(p1.partition_number, 1u);
  EXPECT_EQ(p1.start_bytes, 1u << 20);
  EXPECT_EQ(p1.disk, "norvex-absent-sdx");
  EXPECT_EQ(p1.size_bytes, fs::file_size(vols.fat32));
  EXPECT_EQ(p1.major, 8u);
  EXPECT_EQ(p1.minor, 33u);
  EXPECT_TRUE(p1.removable);
  EXPECT_EQ(p1.fs_type, "vfat");
  EXPECT_EQ(p1.fs_version, "FAT32");
  EXPECT_EQ(p1.mount_points, std::vector<std::string>{"/media/norvex-absent/STICK"});
  EXPECT_EQ(p2.node, vols.ntfs.string());
  EXPECT_EQ(p2.partition_number, 2u);
  EXPECT_TRUE(p2.mount_points.empty());
  EXPECT_EQ(fixed.node, "/dev/norvex-absent-vda");
  EXPECT_FALSE(fixed.removable);
  EXPECT_FALSE(fixed.has_partitions);

  // The volume table of the real root takes the machine's devices from the daemon: the
  // partitions and the fixed disk, with the daemon's file systems, mount points and flags.
  VolumeTable table{engine_registry()};
  table.set_device_service(service);
  table.build({}, true, "/");
  ASSERT_EQ(table.entries().size(), 3u);
  const VolumeEntry& c = table.entries()[0];
  const VolumeEntry& d = table.entries()[1];
  const VolumeEntry& e = table.entries()[2];
  EXPECT_EQ(c.letter, 'c');
  EXPECT_EQ(c.source, vols.fat32.string());
  EXPECT_EQ(c.device_name, vols.fat32.filename().string());
  EXPECT_EQ(c.fs_name, "FAT32");
  EXPECT_EQ(c.kind, 0);  // removable, letter c
  EXPECT_EQ(c.mount_point, "/media/norvex-absent/STICK");
  EXPECT_EQ(d.source, vols.ntfs.string());
  EXPECT_EQ(d.fs_name, "NTFS");
  EXPECT_EQ(d.kind, 2);  // removable, letter d
  EXPECT_TRUE(d.mount_point.empty());
  EXPECT_EQ(e.source, "/dev/norvex-absent-vda");
  EXPECT_EQ(e.fs_name, "FAT");  // unopened: the daemon's FAT16
  EXPECT_EQ(e.kind, 1);
  EXPECT_EQ(e.total_bytes, 32 << 20);
  // Listing opened nothing through the daemon: no password is asked for before a scan, and
  // a device the daemon will open when scanned is not reported as unreadable; the missing
  // fixed disk is.
  EXPECT_TRUE(daemon.calls().empty());
  EXPECT_EQ(table.notes(), std::vector<std::string>{"/dev/norvex-absent-vda: No such file or directory"});
}

TEST(UdisksTree, NoDaemonOnTheBusMeansTheSysfsListing) {
  PrivateBus bus;
  if (bus.address().empty()) GTEST_SKIP() << "a private dbus-daemon could not be started";
  SystemBusAddress address(bus.address());
  const auto service = system_device_service();
  ASSERT_NE(service, nullptr);
  EXPECT_FALSE(service->block_devices().has_value());
  const ServiceOpen got = service->open_device("/dev/null", false);
  EXPECT_LT(got.fd, 0);
  EXPECT_FALSE(got.refused);
}

TEST(UdisksTree, ObjectForAPathMatchesNodeAndSymlinks) {
  std::map<std::string, UdisksObject> tree;
  UdisksObject& o = tree["/org/freedesktop/UDisks2/block_devices/sdz1"];
  o.interfaces["org.freedesktop.UDisks2.Block"]["Device"].text = "/dev/sdz1";
  o.interfaces["org.freedesktop.UDisks2.Block"]["Symlinks"].list = {"/dev/disk/by-label/STICK"};
  EXPECT_EQ(udisks_object_for(tree, "/dev/sdz1"), "/org/freedesktop/UDisks2/block_devices/sdz1");
  EXPECT_EQ(udisks_object_for(tree, "/dev/disk/by-label/STICK"), "/org/freedesktop/UDisks2/block_devices/sdz1");
  EXPECT_EQ(udisks_object_for(tree, "/dev/sdz2"), "");
}

#ifdef NORVEX_CLI_PATH

// norvex-cli as "nobody", who cannot open the volumes, on the bus of the stand-in daemon.
Ran cli_as_nobody(const PrivateBus& bus, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", NORVEX_CLI_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, {{"DBUS_SYSTEM_BUS_ADDRESS", bus.address()}});
}

#define REQUIRE_ROOT_AND_NOBODY()                                                              \
  if (geteuid() != 0) GTEST_SKIP() << "runs norvex-cli as the user nobody, which needs root"; \
  if (getpwnam("nobody") == nullptr) GTEST_SKIP() << "no user nobody"

TEST(UdisksAccess, UserScansTheMachinesDrivesThroughTheDaemon) {
  REQUIRE_ROOT_AND_NOBODY();
  PrivateBus bus;
  REQUIRE_PRIVATE_BUS(bus);
  RootOnlyVolumes vols;
  // What root sees opening the volumes directly.
  const Ran direct = run({NORVEX_CLI_PATH, "scan", vols.fat32.string(), vols.ntfs.string()});
  ASSERT_EQ(direct.status, 0) << direct.err;

  struct Case {
    const char* what;
    bool open_device;  // false: an older daemon that offers OpenForBackup only
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"OpenDevice", true, {"OpenDevice sdx1 r", "OpenDevice sdx2 r"}},
      {"OpenForBackup", false, {"OpenForBackup sdx1 r", "OpenForBackup sdx2 r"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    json tree = stick_tree(vols.fat32.string(), vols.ntfs.string());
    tree["open_device"] = c.open_device;
    fs::remove(bus.dir() / "calls.log");
    FakeUdisks daemon(bus, tree);
    ASSERT_TRUE(daemon.ready());
    // Without the daemon's help the user could not read a byte of them.
    ASSERT_NE(run({"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "cat", vols.fat32.string()}).status, 0);
    const Ran r = cli_as_nobody(bus, {"scan", "--drive", "c", "--drive", "d"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, direct.out);
    EXPECT_EQ(r.err.find("Administrator rights"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Permission denied"), std::string::npos) << r.err;
    // One request per drive, read-only: every later reader of a drive shares its descriptor.
    EXPECT_EQ(daemon.calls(), c.calls);
  }
}

TEST(UdisksAccess, NamedSourceIsOpenedOnceThroughTheDaemon) {
  REQUIRE_ROOT_AND_NOBODY();
  PrivateBus bus;
  REQUIRE_PRIVATE_BUS(bus);
  test::TempDir dir;
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const fs::path disk = test::unpack_fixture("demo/demo-disk.img.gz", dir);
  fs::permissions(disk, fs::perms::owner_read | fs::perms::owner_write);
  const Ran direct = run({NORVEX_CLI_PATH, "scan", disk.string()});
  ASSERT_EQ(direct.status, 0) << direct.err;

  json tree = {{"blocks", {{"sdy", {{"device", disk.string()}, {"file", disk.string()}, {"size", fs::file_size(disk)}}}}}};
  FakeUdisks daemon(bus, tree);
  ASSERT_TRUE(daemon.ready());
  const Ran r = cli_as_nobody(bus, {"scan", disk.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  // Both partitions of the disk are read through the one descriptor the daemon gave.
  EXPECT_EQ(r.out, direct.out);
  EXPECT_EQ(daemon.calls(), std::vector<std::string>{"OpenDevice sdy r"});
}

TEST(UdisksAccess, RefusedAuthorisationGivesTheRightsMessageOnly) {
  REQUIRE_ROOT_AND_NOBODY();
  PrivateBus bus;
  REQUIRE_PRIVATE_BUS(bus);
  RootOnlyVolumes vols;
  json tree = stick_tree(vols.fat32.string(), vols.ntfs.string());
  tree["answer"] = "deny";
  FakeUdisks daemon(bus, tree);
  ASSERT_TRUE(daemon.ready());
  const std::vector<uint8_t> before = test::read_file(vols.fat32);
  const Ran r = cli_as_nobody(bus, {"scan", "--drive", "c"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Open disk error - 13"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" Unable to read drive. Administrator rights may be required."), std::string::npos) << r.err;
  // Nothing found, nothing listed, and the user was asked once, not once per reader.
  EXPECT_EQ(r.out.find(".TXT"), std::string::npos) << r.out;
  EXPECT_EQ(daemon.calls(), std::vector<std::string>{"OpenDevice sdx1 r"});
  EXPECT_TRUE(test::read_file(vols.fat32) == before);
}

TEST(UdisksAccess, WipeAsksForWritingOnlyWhenItWrites) {
  REQUIRE_ROOT_AND_NOBODY();
  PrivateBus bus;
  REQUIRE_PRIVATE_BUS(bus);
  RootOnlyVolumes vols;
  FakeUdisks daemon(bus, stick_tree(vols.fat32.string(), vols.ntfs.string()));
  ASSERT_TRUE(daemon.ready());
  const Ran before = run({NORVEX_CLI_PATH, "scan", vols.fat32.string()});
  ASSERT_EQ(before.status, 0);
  const Ran r = cli_as_nobody(bus, {"wipe", "--yes", "--index", "0", "--drive", "c"});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> calls = daemon.calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front(), "OpenDevice sdx1 r");
  EXPECT_NE(std::find(calls.begin(), calls.end(), "OpenDevice sdx1 rw"), calls.end());
  for (const std::string& c : calls) EXPECT_EQ(c.find("sdx2"), std::string::npos) << c;
  // The wiped file is gone from a new scan by root.
  const Ran after = run({NORVEX_CLI_PATH, "scan", vols.fat32.string()});
  EXPECT_NE(after.out, before.out);
}

#endif

}  // namespace
}  // namespace norvex
