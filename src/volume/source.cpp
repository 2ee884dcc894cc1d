#include "volume/source.h"

#include "volume/mount_check.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <linux/fs.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace norvex {

namespace {

uint64_t descriptor_size(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return 0;
  if (S_ISBLK(st.st_mode)) {
    uint64_t bytes = 0;
    if (ioctl(fd, BLKGETSIZE64, &bytes) == 0) return bytes;
    return 0;
  }
  return st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

}  // namespace

FileSource::FileSource(const std::string& path, bool write, uint64_t offset, uint64_t length) {
  int flags = (write ? O_RDWR : O_RDONLY) | O_CLOEXEC;
  struct stat st {};
  if (write && ::stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) flags |= O_EXCL;
  fd_ = ::open(path.c_str(), flags);
  if (fd_ < 0) {
    error_ = errno;
    return;
  }
  whole_ = descriptor_size(fd_);
  base_ = std::min(offset, whole_);
  length_ = std::min(length, whole_ - base_);
}

FileSource::FileSource(int fd, uint64_t whole, uint64_t offset, uint64_t length) : fd_(fd), whole_(whole) {
  base_ = std::min(offset, whole_);
  length_ = std::min(length, whole_ - base_);
}

FileSource::~FileSource() {
  if (fd_ >= 0) ::close(fd_);
}

int64_t FileSource::read_at(void* dest, std::size_t n, uint64_t offset) {
  if (fd_ < 0) return -1;
  if (offset >= length_) return 0;
  n = static_cast<std::size_t>(std::min<uint64_t>(n, length_ - offset));
  std::size_t done = 0;
  auto* out = static_cast<char*>(dest);
  while (done < n) {
    const ssize_t got = ::pread(fd_, out + done, n - done, static_cast<off_t>(base_ + offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return done > 0 ? static_cast<int64_t>(done) : -1;
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return static_cast<int64_t>(done);
}

void FileSource::will_need(uint64_t offset, uint64_t n) {
  if (fd_ < 0 || offset >= length_ || n == 0) return;
  n = std::min(n, length_ - offset);
  ::posix_fadvise(fd_, static_cast<off_t>(base_ + offset), static_cast<off_t>(n), POSIX_FADV_WILLNEED);
}

int64_t FileSource::read_if_held(void* dest, std::size_t n, uint64_t offset) {
#ifdef RWF_NOWAIT
  if (fd_ < 0 || nowait_refused_) return -1;
  if (offset >= length_) return 0;
  n = static_cast<std::size_t>(std::min<uint64_t>(n, length_ - offset));
  iovec v{dest, n};
  ssize_t got;
  do got = ::preadv2(fd_, &v, 1, static_cast<off_t>(base_ + offset), RWF_NOWAIT);
  while (got < 0 && errno == EINTR);
  if (got < 0 && errno == EOPNOTSUPP) nowait_refused_ = true;
  // Short: part of the range is not in memory (the range never passes the end).
  return got == static_cast<ssize_t>(n) ? static_cast<int64_t>(got) : -1;
#else
  (void)dest;
  (void)n;
  (void)offset;
  return -1;
#endif
}

int64_t FileSource::write_at(const void* src, std::size_t n, uint64_t offset) {
  if (fd_ < 0) return -1;
  if (offset >= length_) return 0;
  n = static_cast<std::size_t>(std::min<uint64_t>(n, length_ - offset));
  std::size_t done = 0;
  const auto* in = static_cast<const char*>(src);
  while (done < n) {
    const ssize_t put = ::pwrite(fd_, in + done, n - done, static_cast<off_t>(base_ + offset + done));
    if (put < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (put == 0) break;
    done += static_cast<std::size_t>(put);
  }
  return static_cast<int64_t>(done);
}

int64_t MemorySource::read_at(void* dest, std::size_t n, uint64_t offset) {
  if (offset >= bytes_->size()) return 0;
  n = static_cast<std::size_t>(std::min<uint64_t>(n, bytes_->size() - offset));
  std::memcpy(dest, bytes_->data() + offset, n);
  return static_cast<int64_t>(n);
}

int64_t MemorySource::write_at(const void* src, std::size_t n, uint64_t offset) {
  if (offset >= bytes_->size()) return 0;
  n = static_cast<std::size_t>(std::min<uint64_t>(n, bytes_->size() - offset));
  std::memcpy(bytes_->data() + offset, src, n);
  return static_cast<int64_t>(n);
}

int64_t FaultySource::read_at(void* dest, std::size_t n, uint64_t offset) {
  if (offset >= bytes_->size()) return 0;
  uint64_t end = offset + std::min<uint64_t>(n, bytes_->size() - offset);
  for (const ByteRange& r : unreadable_) {
    if (r.from >= r.to || r.to <= offset || r.from >= end) continue;
    if (r.from <= offset) return -1;
    end = r.from;
  }
  for (auto it = short_at_.begin(); it != short_at_.end(); ++it) {
    if (*it > offset && *it < end) {
      end = *it;
      short_at_.erase(it);  // the next read across it goes through
      break;
    }
  }
  std::memcpy(dest, bytes_->data() + offset, static_cast<std::size_t>(end - offset));
  return static_cast<int64_t>(end - offset);
}

int64_t FaultySource::write_at(const void* src, std::size_t n, uint64_t offset) {
  if (offset >= bytes_->size()) return 0;
  n = static_cast<std::size_t>(std::min<uint64_t>(n, bytes_->size() - offset));
  std::memcpy(bytes_->data() + offset, src, n);
  return static_cast<int64_t>(n);
}

std::shared_ptr<const BootBackup> SourceProvider::boot_backup_of(char letter, VolumeSource* opened) {
  {
    const std::lock_guard<std::mutex> lock(boot_mutex_);
    if (const auto it = boot_backups_.find(letter); it != boot_backups_.end()) return it->second;
  }
  OpenResult own;
  if (opened == nullptr) {
    own = open(letter, false);
    if (!own.source) return nullptr;
    opened = own.source.get();
  }
  std::shared_ptr<const BootBackup> decided;
  if (auto found = find_boot_backup(*opened, 0, opened->size()))
    decided = std::make_shared<const BootBackup>(std::move(*found));
  const std::lock_guard<std::mutex> lock(boot_mutex_);
  // Two first readers at once decide the same; the first kept stands.
  return boot_backups_.emplace(letter, std::move(decided)).first->second;
}

void SourceProvider::set_boot_backup(char letter, std::shared_ptr<const BootBackup> backup) {
  const std::lock_guard<std::mutex> lock(boot_mutex_);
  boot_backups_[letter] = std::move(backup);
}

void SourceProvider::forget_boot_backups() {
  const std::lock_guard<std::mutex> lock(boot_mutex_);
  boot_backups_.clear();
}

void SourceProvider::forget_boot_backup(char letter) {
  const std::lock_guard<std::mutex> lock(boot_mutex_);
  boot_backups_.erase(letter);
}

void FaultySourceProvider::add(char letter, std::shared_ptr<std::vector<uint8_t>> bytes,
                               std::vector<ByteRange> unreadable, std::vector<uint64_t> short_at) {
  forget_boot_backup(letter);
  volumes_.push_back({letter, std::move(bytes), std::move(unreadable), std::move(short_at)});
}

OpenResult FaultySourceProvider::open(char letter, bool /*write*/) {
  for (const Volume& v : volumes_) {
    if (v.letter == letter) return {std::make_unique<FaultySource>(v.bytes, v.unreadable, v.short_at), 0};
  }
  return {nullptr, ENOENT};
}

void MemorySourceProvider::add(char letter, std::shared_ptr<std::vector<uint8_t>> bytes) {
  forget_boot_backup(letter);
  volumes_.emplace_back(letter, std::move(bytes));
}

OpenResult MemorySourceProvider::open(char letter, bool /*write*/) {
  for (auto& [l, bytes] : volumes_) {
    if (l == letter) return {std::make_unique<MemorySource>(bytes), 0};
  }
  return {nullptr, ENOENT};
}

}  // namespace norvex

namespace norvex {

void PathSourceProvider::add(char letter, std::string path, uint64_t offset, uint64_t length) {
  forget_boot_backup(letter);
  entries_.push_back({letter, std::move(path), offset, length});
}

OpenResult PathSourceProvider::open(char letter, bool write) {
  for (const Entry& e : entries_) {
    if (e.letter != letter) continue;
    if (write && !mounted_at(e.path, e.offset, e.length).empty()) return {nullptr, EBUSY};
    auto src = std::make_unique<FileSource>(e.path, write, e.offset, e.length);
    if (!src->ok()) return {nullptr, src->error_code()};
    return {std::move(src), 0};
  }
  return {nullptr, ENOENT};
}

std::string PathSourceProvider::mount_point_of(char letter) {
  for (const Entry& e : entries_) {
    if (e.letter == letter) return mounted_at(e.path, e.offset, e.length);
  }
  return {};
}

std::string PathSourceProvider::folder_on_drive(char letter, const std::string& folder) {
  for (const Entry& e : entries_) {
    if (e.letter == letter) return folder_on_source(folder, e.path, e.offset, e.length);
  }
  return {};
}

}  // namespace norvex
