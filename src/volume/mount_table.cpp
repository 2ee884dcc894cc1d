#include "volume/mount_table.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

namespace norvex {

namespace fs = std::filesystem;

namespace {

// A process scan reads at most this many processes, and this many descriptors of each.
constexpr int kMaxProcesses = 100000;
constexpr int kMaxDescriptors = 4096;

uint64_t read_sysfs_number(const fs::path& p) {
  std::ifstream in(p);
  uint64_t v = 0;
  if (!(in >> v)) return 0;
  return v;
}

std::string read_sysfs_line(const fs::path& p) {
  std::ifstream in(p);
  std::string s;
  std::getline(in, s);
  return s;
}

// The path with links and "." / ".." resolved as far as it exists; the path itself otherwise.
std::string resolved(const std::string& path) {
  if (path.empty()) return path;
  std::error_code ec;
  const fs::path p = fs::weakly_canonical(path, ec);
  return ec ? fs::path(path).lexically_normal().string() : p.string();
}

bool is_file_or_device(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode));
}

// The loop device's backing file and offset, when `disk_dir` (a sysfs block device folder) is
// a loop device with one.
std::optional<MountBacking> loop_backing(const fs::path& disk_dir) {
  const std::string file = read_sysfs_line(disk_dir / "loop" / "backing_file");
  if (file.empty()) return std::nullopt;
  return MountBacking{resolved(file), read_sysfs_number(disk_dir / "loop" / "offset")};
}

void add_backing(std::vector<MountBacking>& out, MountBacking b) {
  if (b.path.empty()) return;
  if (std::find(out.begin(), out.end(), b) == out.end()) out.push_back(std::move(b));
}

void block_device_backings(const MountEntry& m, const fs::path& sys_root, std::vector<MountBacking>& out) {
  std::error_code ec;
  const fs::path link = sys_root / "sys" / "dev" / "block" / (std::to_string(m.major) + ":" + std::to_string(m.minor));
  const fs::path dir = fs::canonical(link, ec);
  if (ec) return;
  add_backing(out, {"/dev/" + dir.filename().string(), 0});
  if (fs::exists(dir / "partition", ec)) {
    const uint64_t start = read_sysfs_number(dir / "start");
    // sysfs counts partition starts in 512-byte units whatever the sector size.
    if (start <= UINT64_MAX / 512) {
      const fs::path disk = dir.parent_path();
      add_backing(out, {"/dev/" + disk.filename().string(), start * 512});
      if (auto loop = loop_backing(disk)) add_backing(out, {loop->path, loop->offset + start * 512});
    }
  } else if (auto loop = loop_backing(dir)) {
    add_backing(out, *loop);
  }
}

std::vector<std::string> split_nul(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < s.size()) {
    const std::size_t end = s.find('\0', start);
    out.push_back(s.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// A FUSE daemon that names the mount point among its arguments (fusefat, exfat-fuse started
// by hand) and holds its image open: the files and devices it has open are the volume's
// candidates.
// A small file under /proc, read with plain system calls: a process that ends while it is
// read makes the read fail (ESRCH), which a stream buffer would throw out of an iterator.
std::string read_proc_file(const fs::path& p) {
  std::string out;
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  while (out.size() < (1u << 20)) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return out;
}

// The PWD a process was started with (from its environment), when absolute; else empty.
std::string start_folder(const fs::path& proc_dir) {
  for (const std::string& var : split_nul(read_proc_file(proc_dir / "environ"))) {
    if (var.rfind("PWD=/", 0) == 0) return var.substr(4);
  }
  return {};
}

void fuse_daemon_backings(const MountEntry& m, const fs::path& sys_root, std::vector<MountBacking>& out) {
  const std::string point = resolved(m.mount_point);
  std::error_code ec;
  fs::directory_iterator procs(sys_root / "proc", ec);
  int seen = 0;
  const std::string self = std::to_string(::getpid());
  for (; !ec && procs != fs::directory_iterator() && seen < kMaxProcesses; procs.increment(ec), ++seen) {
    const std::string pid = procs->path().filename().string();
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    const std::string raw = read_proc_file(procs->path() / "cmdline");
    // A relative argument is taken from the folder the daemon was started in. A daemon that
    // detached has left it (its working folder is now "/"), but the PWD its starting shell
    // handed it still names it; both are tried.
    std::vector<fs::path> bases;
    std::error_code cec;
    const fs::path cwd = fs::read_symlink(procs->path() / "cwd", cec);
    if (!cec && cwd.is_absolute()) bases.push_back(cwd);
    const std::string started_in = start_folder(procs->path());
    if (!started_in.empty()) bases.emplace_back(started_in);
    bool names_point = false;
    for (const std::string& arg : split_nul(raw)) {
      if (arg.empty() || arg[0] == '-') continue;
      if (fs::path(arg).is_absolute()) {
        if (resolved(arg) == point) names_point = true;
        continue;
      }
      for (const fs::path& base : bases)
        if (resolved((base / arg).string()) == point) names_point = true;
    }
    if (!names_point || pid == self) continue;
    // The daemon is the process that serves the mount: it holds /dev/fuse open.
    std::vector<MountBacking> files;
    bool serves = false;
    std::error_code dec;
    fs::directory_iterator fds(procs->path() / "fd", dec);
    int count = 0;
    for (; !dec && fds != fs::directory_iterator() && count < kMaxDescriptors; fds.increment(dec), ++count) {
      std::error_code lec;
      const fs::path target = fs::read_symlink(fds->path(), lec);
      if (lec || !target.is_absolute()) continue;
      if (target == "/dev/fuse") serves = true;
      else if (is_file_or_device(fds->path())) add_backing(files, {resolved(target.string()), 0});
    }
    if (!serves) continue;
    for (MountBacking& b : files) add_backing(out, std::move(b));
  }
}

MountedVolume describe(const MountEntry& m, const fs::path& sys_root) {
  MountedVolume v;
  v.mount_point = m.mount_point;
  v.fs_type = m.fs_type;
  v.mount_source = m.source;
  v.fuse = m.fs_type == "fuse" || m.fs_type == "fuseblk" || m.fs_type.starts_with("fuse.");
  v.backings = mount_backings(m, sys_root);
  v.has_dev = m.has_dev_number;
  if (v.has_dev) v.dev = makedev(m.major, m.minor);
  struct statvfs st {};
  v.read_only = ::statvfs(under_root(sys_root, m.mount_point).c_str(), &st) == 0 && (st.f_flag & ST_RDONLY) != 0;
  return v;
}

}  // namespace

std::vector<MountBacking> mount_backings(const MountEntry& m, const fs::path& sys_root) {
  std::vector<MountBacking> out;
  if (m.has_dev_number && m.major != 0) block_device_backings(m, sys_root, out);
  if (!m.source.empty() && m.source[0] == '/' && is_file_or_device(m.source)) add_backing(out, {resolved(m.source), 0});
  const bool fuse = m.fs_type == "fuse" || m.fs_type == "fuseblk" || m.fs_type.starts_with("fuse.");
  if (fuse && out.empty()) fuse_daemon_backings(m, sys_root, out);
  return out;
}

std::optional<MountedVolume> find_volume_mount(const std::string& source, uint64_t offset, const fs::path& sys_root) {
  const MountBacking wanted{resolved(source), offset};
  std::optional<MountedVolume> best;
  for (const MountEntry& m : read_mount_table(sys_root)) {
    // Cheap exclusions first: a mount of a block device other than ours needs no process scan.
    if (m.fs_type == "proc" || m.fs_type == "sysfs" || m.fs_type == "tmpfs" || m.fs_type == "cgroup2") continue;
    const std::vector<MountBacking> backings = mount_backings(m, sys_root);
    if (std::find(backings.begin(), backings.end(), wanted) == backings.end()) continue;
    if (m.root == "/") return describe(m, sys_root);
    if (!best) best = describe(m, sys_root);
  }
  return best;
}

std::optional<MountedVolume> mount_at(const std::string& dir, const fs::path& sys_root) {
  const std::string point = resolved(dir);
  std::optional<MountedVolume> found;
  // A later line mounted over an earlier one at the same place hides it: the last one counts.
  for (const MountEntry& m : read_mount_table(sys_root)) {
    if (resolved(under_root(sys_root, m.mount_point).string()) == point) found = describe(m, sys_root);
  }
  return found;
}

std::string fs_name_from_mount_type(const std::string& fs_type) {
  if (fs_type == "ntfs" || fs_type == "ntfs3" || fs_type == "fuse.ntfs-3g") return "NTFS";
  if (fs_type == "vfat" || fs_type == "msdos" || fs_type == "fuse.fusefat") return "FAT";
  return "";
}

}  // namespace norvex
