#include "base/restore_output.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace norvex {

namespace {

constexpr std::size_t kNameMax = 255;
// Names tried before giving up: far more copies of one name than any folder holds.
constexpr int kMaxNumber = 100000;

// Cuts s to at most n bytes without splitting a UTF-8 sequence.
std::string cut_utf8(const std::string& s, std::size_t n) {
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

// Creates a new file; an existing entry of the name (a file, a folder, a link) is never opened.
int create_at(int folder_fd, const std::string& name) {
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd;
  do {
    fd = ::openat(folder_fd, name.c_str(), flags, 0644);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The name of the file a replacing restore writes before it takes the old one's place.
std::string work_file_name(int n) {
  return ".norvex-restore-" + std::to_string(::getpid()) + "-" + std::to_string(n) + ".part";
}

// Renames from to to in the folder unless to exists; false with errno EEXIST when it does.
bool rename_no_replace(int folder_fd, const std::string& from, const std::string& to) {
  if (::renameat2(folder_fd, from.c_str(), folder_fd, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return false;
  // A file system without that flag (some FUSE drivers): a hard link fails on an existing
  // name as well; where links are not supported either, the name is looked at first.
  if (::linkat(folder_fd, from.c_str(), folder_fd, to.c_str(), 0) == 0) {
    ::unlinkat(folder_fd, from.c_str(), 0);
    return true;
  }
  if (errno == EEXIST) return false;
  struct stat st {};
  if (::fstatat(folder_fd, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return false;
  }
  return ::renameat(folder_fd, from.c_str(), folder_fd, to.c_str()) == 0;
}

}  // namespace

std::string numbered_name(const std::string& name, int n) {
  const std::string suffix = " (" + std::to_string(n) + ")";
  const std::size_t dot = name.rfind('.');
  const bool has_ext = dot != std::string::npos && dot > 0;
  std::string base = has_ext ? name.substr(0, dot) : name;
  const std::string ext = has_ext ? name.substr(dot) : std::string();
  std::string tail = suffix + ext;
  if (tail.size() >= kNameMax) tail = suffix;  // an extension too long to keep whole is dropped
  base = cut_utf8(base, kNameMax - tail.size());
  return base + tail;
}

RestoreFile::RestoreFile(int folder_fd, std::string folder_path, const std::string& name,
                         const RestoreOptions& options)
    : folder_fd_(folder_fd), folder_path_(std::move(folder_path)), name_(name) {
  if (options.hash) {
    // Hashed on the hashing thread while the restore goes on to the next file.
    hasher_own_ = std::make_unique<ContentHasher>(true);
    set_hasher(hasher_own_.get());
  }
  fd_ = create_at(folder_fd_, name_);
  if (fd_ >= 0 || errno != EEXIST) {
    if (fd_ < 0) error_ = errno;
    return;
  }
  if (options.overwrite) {
    // Replacing means replacing a file: a link or a folder of the name is left alone.
    struct stat st {};
    if (::fstatat(folder_fd_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
      error_ = S_ISLNK(st.st_mode) ? ELOOP : S_ISDIR(st.st_mode) ? EISDIR : EEXIST;
      return;
    }
    // The old file is neither opened nor changed until the new one is complete: a hard
    // link of it elsewhere keeps its content, and so does the old file when this one fails.
    for (int n = 0; n < kMaxNumber; ++n) {
      const std::string work = work_file_name(n);
      fd_ = create_at(folder_fd_, work);
      if (fd_ >= 0) {
        work_name_ = work;
        return;
      }
      if (errno != EEXIST) break;
    }
    error_ = errno;
    return;
  }
  // The name is taken (by a file, a folder or a link): the next free numbered name.
  for (int n = 2; n <= kMaxNumber; ++n) {
    const std::string candidate = numbered_name(name, n);
    fd_ = create_at(folder_fd_, candidate);
    if (fd_ >= 0) {
      name_ = candidate;
      return;
    }
    if (errno != EEXIST) break;
  }
  error_ = errno;
}

RestoreFile::~RestoreFile() {
  if (fd_ >= 0) ::close(fd_);
  // A work file that never took its place is not left behind.
  if (!work_name_.empty()) ::unlinkat(folder_fd_, work_name_.c_str(), 0);
}

std::string RestoreFile::path() const {
  std::string out = folder_path_;
  if (out.empty() || out.back() != '/') out.push_back('/');
  return out + name_;
}

bool RestoreTarget::write_at(const void* data, std::size_t n, int64_t pos) {
  if (write_error_ != 0 || pos < 0) return false;
  int error = 0;
  const std::size_t done = store(static_cast<const uint8_t*>(data), n, pos, error);
  if (done > 0) end_ = std::max(end_, pos + static_cast<int64_t>(done));
  if (done > 0 && pos < static_cast<int64_t>(kHeadBytes)) {
    const auto at = static_cast<std::size_t>(pos);
    const std::size_t keep = std::min(done, kHeadBytes - at);
    const auto* from = static_cast<const uint8_t*>(data);
    if (at == head_.size()) {
      head_.insert(head_.end(), from, from + keep);
    } else {
      if (head_.size() < at + keep) head_.resize(at + keep);
      std::copy_n(from, keep, head_.begin() + static_cast<std::ptrdiff_t>(at));
    }
  }
  if (hasher_ != nullptr && done > 0) hasher_->wrote(static_cast<const uint8_t*>(data), done, pos);
  if (done == n) return true;
  write_error_ = error != 0 ? error : EIO;
  return false;
}

bool RestoreTarget::truncate(int64_t n) {
  const int error = n < 0 ? EINVAL : resize(n);
  if (error != 0) {
    if (write_error_ == 0) write_error_ = error;
    return false;
  }
  end_ = n;
  if (head_.size() > static_cast<uint64_t>(n)) head_.resize(static_cast<std::size_t>(n));
  else if (n > 0) head_.resize(std::min(kHeadBytes, static_cast<std::size_t>(n)));
  if (hasher_ != nullptr) hasher_->resized(n);
  return true;
}

std::size_t RestoreFile::store(const uint8_t* bytes, std::size_t n, int64_t pos, int& error) {
  if (fd_ < 0) {
    error = EBADF;
    return 0;
  }
  std::size_t done = 0;
  while (done < n) {
    const ssize_t put = ::pwrite(fd_, bytes + done, n - done, pos + static_cast<int64_t>(done));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      // pwrite stores nothing without telling why only when the disk is full.
      error = put < 0 ? errno : ENOSPC;
      break;
    }
    done += static_cast<std::size_t>(put);
  }
  return done;
}

int RestoreFile::resize(int64_t n) {
  if (fd_ < 0) return EBADF;
  return ::ftruncate(fd_, n) == 0 ? 0 : errno;
}

std::size_t RestoreMemory::store(const uint8_t* bytes, std::size_t n, int64_t pos, int&) {
  const auto at = static_cast<uint64_t>(pos);
  if (at < limit_) {
    const std::size_t keep = static_cast<std::size_t>(std::min<uint64_t>(n, limit_ - at));
    if (at == bytes_.size()) {
      bytes_.insert(bytes_.end(), bytes, bytes + keep);  // the usual case: no zeros written first
    } else {
      if (bytes_.size() < at + keep) bytes_.resize(static_cast<std::size_t>(at + keep));
      std::copy(bytes, bytes + keep, bytes_.begin() + static_cast<std::ptrdiff_t>(at));
    }
  }
  // Bytes past the limit are taken and dropped.
  return n;
}

int RestoreMemory::resize(int64_t n) {
  bytes_.resize(static_cast<std::size_t>(std::min<uint64_t>(static_cast<uint64_t>(n), limit_)));
  return 0;
}

bool RestoreFile::close() {
  if (fd_ < 0) return write_error_ == 0;
  // A file about to replace another is on the disk before it does.
  if (!work_name_.empty() && write_error_ == 0 && ::fsync(fd_) != 0 && errno != EINVAL) write_error_ = errno;
  const int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0 && write_error_ == 0) write_error_ = errno;
  return write_error_ == 0;
}

ContentDigests RestoreFile::digests() {
  return hasher_own_ ? hasher_own_->finish() : ContentDigests{};
}

const char* outcome_name(RestoredFile::Outcome o) {
  switch (o) {
    case RestoredFile::kWhole: return "whole";
    case RestoredFile::kDamaged: return "damaged";
    case RestoredFile::kFailed: break;
  }
  return "failed";
}

void RestoreFile::remove() {
  close();
  if (!work_name_.empty()) {
    ::unlinkat(folder_fd_, work_name_.c_str(), 0);
    work_name_.clear();
    return;
  }
  ::unlinkat(folder_fd_, name_.c_str(), 0);
}

bool RestoreFile::settle(bool replace) {
  if (work_name_.empty()) return true;
  bool named = false;
  if (replace) {
    named = ::renameat(folder_fd_, work_name_.c_str(), folder_fd_, name_.c_str()) == 0;
  } else {
    for (int n = 1; n <= kMaxNumber && !named; ++n) {
      const std::string candidate = n == 1 ? name_ : numbered_name(name_, n);
      named = rename_no_replace(folder_fd_, work_name_, candidate);
      if (named) name_ = candidate;
      else if (errno != EEXIST) break;
    }
  }
  if (named) {
    work_name_.clear();
    return true;
  }
  if (write_error_ == 0) write_error_ = errno;
  return false;
}

RestoreEnd finish_restore(Session& s, RestoreFile& file, int64_t expected, const RestoreOptions& options,
                          RestoredFile* report) {
  Feedback& fb = s.feedback;
  // The report takes the content as it ends up on disk.
  auto tell = [&](RestoredFile::Outcome o, bool kept, const std::string& reason) {
    if (report == nullptr) return;
    report->outcome = o;
    report->path = file.path();
    report->kept = kept;
    report->bytes = std::min(file.end(), expected);
    report->expected = expected;
    report->reason = reason;
    report->digests = file.digests();
  };
  // Bytes past the file's good content (raw data of a unit that did not decompress) go.
  if (!file.failure().empty() && file.good_bytes() < file.end()) file.truncate(file.good_bytes());
  const bool closed = file.close();
  std::string why = file.failure();
  if (!closed) why = std::strerror(file.write_error());
  if (why.empty() && fb.StopRequested) {
    // Stopped by the user: the part written so far stays, as the log line says (beside an
    // old file of the name, never in its place).
    const bool whole = file.end() == expected;
    const bool settled = file.settle(whole && file.damage().empty());
    if (!settled) file.remove();
    fb.out_text(s.ui(73) + file.path(), kKindPlain, false);
    if (!settled) tell(RestoredFile::kFailed, false, std::strerror(file.write_error()));
    else if (!whole) tell(RestoredFile::kDamaged, true, "stopped by the user");
    else tell(file.damage().empty() ? RestoredFile::kWhole : RestoredFile::kDamaged, true, file.damage());
    // The file counts as the report tells it: gone, cut short by the stop, or by what it holds.
    if (!settled) return RestoreEnd::kFailed;
    if (!whole) return RestoreEnd::kInterrupted;
    return file.damage().empty() ? RestoreEnd::kComplete : RestoreEnd::kDamaged;
  }
  if (why.empty() && file.end() == expected) {
    // A file whose content checks failed is kept beside an old file of the name, never over it.
    const bool damaged = !file.damage().empty();
    if (file.settle(!damaged)) {
      if (damaged) {
        fb.out_text(s.ui(150) + file.path() + " (" + file.damage() + ")", kKindPlain, false);
        tell(RestoredFile::kDamaged, true, file.damage());
        return RestoreEnd::kDamaged;
      }
      fb.out_text(s.ui(74) + file.path(), kKindPlain, false);
      tell(RestoredFile::kWhole, true, "");
      return RestoreEnd::kComplete;
    }
    why = std::strerror(file.write_error());
  }
  if (why.empty()) why = "the file's data ends early";
  const bool kept = options.keep_partial && file.settle(false);
  if (!kept) file.remove();
  const int64_t got = std::min(file.end(), expected);
  std::string line = s.ui(72) + why + ": " + std::to_string(got) + " of " + std::to_string(expected) +
                     " bytes restored, " + file.path();
  line += kept ? " (partial file kept)" : " (removed)";
  tell(kept ? RestoredFile::kDamaged : RestoredFile::kFailed, kept, why);
  fb.out_text(line, kKindError, false);
  return RestoreEnd::kFailed;
}

RestoreEnd restore_at_path(Session& s, const std::string& target_path, int64_t expected,
                           const RestoreOptions& options, const std::function<void(RestoreFile&)>& copy) {
  const std::size_t slash = target_path.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string(".") : target_path.substr(0, slash == 0 ? 1 : slash);
  const std::string name = slash == std::string::npos ? target_path : target_path.substr(slash + 1);
  // The caller's own folder: opened as given, links included.
  const int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd < 0) {
    s.feedback.out_text(s.ui(72) + std::strerror(errno), kKindPlain, false);
    return RestoreEnd::kFailed;
  }
  RestoreEnd end = RestoreEnd::kFailed;
  {
    RestoreFile file(folder_fd, folder, name, options);
    if (!file.ok()) {
      s.feedback.out_text(s.ui(72) + std::strerror(file.error()), kKindPlain, false);
    } else {
      copy(file);
      end = finish_restore(s, file, expected, options);
    }
  }
  ::close(folder_fd);
  return end;
}

}  // namespace norvex
