#include "recovery/target_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace norvex {

namespace {

constexpr char kReplacement = '_';

bool is_c0_or_del(unsigned char c) { return c < 0x20 || c == 0x7F; }

// UTF-8 for U+0080..U+009F is C2 80 .. C2 9F.
bool is_c1_at(std::string_view s, std::size_t i) {
  return i + 1 < s.size() && static_cast<unsigned char>(s[i]) == 0xC2 &&
         static_cast<unsigned char>(s[i + 1]) >= 0x80 && static_cast<unsigned char>(s[i + 1]) <= 0x9F;
}

int open_dir_at(int at, const char* name, bool follow) {
  return ::openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
}

}  // namespace

std::string safe_component(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return std::string(1, kReplacement);
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c == '/' || is_c0_or_del(c)) {
      out.push_back(kReplacement);
    } else if (is_c1_at(name, i)) {
      out.push_back(kReplacement);
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::vector<std::string> relative_folders(std::string_view stored_path) {
  std::vector<std::string> folders;
  // Only a path that begins with a drive root ("C:\") has a drive part to drop. Anything else
  // (the scan's placeholder "Error" for a path it could not build) is folder names whole.
  const bool drive_root = stored_path.size() >= 3 && stored_path[1] == ':' && stored_path[2] == '\\';
  std::string_view rest = drive_root ? stored_path.substr(3) : stored_path;
  while (!rest.empty()) {
    const std::size_t cut = rest.find('\\');
    const std::string_view piece = rest.substr(0, cut);
    if (!piece.empty()) folders.emplace_back(piece);
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  return folders;
}

std::string TargetPath::folder_path() const {
  std::string out = destination;
  for (const auto& f : folders) {
    if (out.empty() || out.back() != '/') out.push_back('/');
    out += f;
  }
  return out;
}

std::string TargetPath::full() const {
  std::string out = folder_path();
  if (out.empty() || out.back() != '/') out.push_back('/');
  return out + name;
}

TargetPath build_target_path(std::string_view destination, std::string_view stored_path, std::string_view name,
                             bool keep) {
  TargetPath t;
  t.destination = std::string(destination);
  if (keep) {
    for (const auto& f : relative_folders(stored_path)) t.folders.push_back(safe_component(f));
  }
  t.name = safe_component(name);
  return t;
}

TargetFolder::TargetFolder(const TargetPath& target, bool create) {
  const std::string dest = target.destination.empty() ? std::string(".") : target.destination;
  if (create) {
    // The destination itself is the user's own path: make it with its parents as given.
    std::error_code ec;
    std::filesystem::create_directories(dest, ec);
  }
  fd_ = open_dir_at(AT_FDCWD, dest.c_str(), true);
  if (fd_ < 0) {
    error_ = errno;
    return;
  }
  for (const auto& folder : target.folders) {
    if (create && ::mkdirat(fd_, folder.c_str(), 0777) != 0 && errno != EEXIST) {
      error_ = errno;
      return;
    }
    const int next = open_dir_at(fd_, folder.c_str(), false);
    if (next < 0) {
      error_ = errno;
      // With O_DIRECTORY a link is refused as "not a directory"; name it for what it is.
      struct stat st {};
      if (::fstatat(fd_, folder.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) error_ = ELOOP;
      return;
    }
    ::close(fd_);
    fd_ = next;
  }
}

int TargetFolder::link_at(const std::string& name) const {
  struct stat st {};
  return fd_ >= 0 && ::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode) ? ELOOP : 0;
}

TargetFolder::~TargetFolder() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace norvex
