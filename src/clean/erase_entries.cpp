// Erasing the entries of deleted files on NTFS: the file system reuses every free MFT record
// before it grows the MFT, so empty files are created until the MFT has grown; then they go.
#include <fcntl.h>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "clean/clean_disk.h"
#include "clean/hidden.h"
#include "clean/work_guard.h"
#include "ntfs/ntfs.h"
#include "clean/unique_fd.h"
#include "volume/source.h"

namespace norvex {

namespace {

class QuietFeedback : public Feedback {
 public:
  void out_text(std::string_view, int, bool) override {}
  void error_box(std::string_view) override {}
};

// The MFT's valid length as the volume holds it now: the file system is flushed first, so
// that the raw read sees the records it has written.
class MftWatch {
 public:
  MftWatch(const CleanDrive& d, int root_fd) : root_fd_(root_fd) {
    if (!d.source.empty()) sources_.add('c', d.source, d.offset, d.length != 0 ? d.length : UINT64_MAX);
    usable_ = !d.source.empty();
  }
  std::optional<NtfsMftExtent> read() {
    if (!usable_) return std::nullopt;
    ::syncfs(root_fd_);
    QuietFeedback quiet;
    return read_ntfs_mft_extent(sources_, quiet, 'c');
  }

 private:
  int root_fd_;
  bool usable_ = false;
  PathSourceProvider sources_;
};


}  // namespace

bool delete_folder_tree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  return !ec && !std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

namespace {

struct CleanupProgress {
  Feedback& fb;
  int64_t p;
};

}  // namespace

bool erase_directory_entries(CleanContext& c) {
  Feedback& fb = c.fb;
  if (c.drive.fs_name != "NTFS") {
    fb.out_text(c.ui(108), kKindPlain, false);
    return false;
  }
  const int root_fd = c.root_fd;
  MftWatch watch(c.drive, root_fd);
  const std::optional<NtfsMftExtent> first = root_fd >= 0 ? watch.read() : std::nullopt;
  if (!first || first->bytes_per_record == 0) {
    fb.set_progress_position(100);
    return false;
  }
  const uint64_t start_length = first->mft_valid_length;
  const uint64_t records = std::max<uint64_t>(1, start_length / first->bytes_per_record);
  int64_t progress = 0;
  fb.set_progress_max(100);
  fb.set_progress_position(progress);

  WorkGuard::State& guard = c.guard.state();
  UniqueFd folder_fd;
  uint64_t files = 0;
  uint32_t next_number = 0;  // the next folder number to try
  uint64_t last_length = start_length;
  bool asked_ok = true;
  while (true) {
    fb.pump_messages();
    if (files % kFilesPerTmpdir == 0) {
      // A new folder under a free name: a folder or file of that name that is already there
      // is someone's, and is passed over, never removed.
      const uint32_t made = guard.tmpdirs.load();
      if (made >= WorkGuard::kMaxFolders) break;
      bool created = false;
      std::string name;
      for (int tries = 0; tries < 1000 && next_number < 1000000; ++tries) {
        name = tmpdir_name(next_number++);
        if (::mkdirat(root_fd, name.c_str(), 0700) == 0) {
          created = true;
          break;
        }
        if (errno != EEXIST) break;
      }
      if (!created) break;
      guard.folder_numbers[made] = next_number - 1;
      guard.tmpdirs = made + 1;
      folder_fd.reset(::openat(root_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (folder_fd.get() < 0) break;
      set_hidden_attribute(folder_fd.get());
    }
    const int fd = ::openat(folder_fd.get(), numbered_name(files).c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) break;
    ++files;
    guard.tmpdir_files = files;
    if (files % 500 == 0) {
      progress = static_cast<int64_t>(std::min<uint64_t>(files * kFilesPerTmpdir / records, 50));
      fb.set_progress_position(progress);
    }
    ::close(fd);
    if (files % 20 == 0) {
      const std::optional<NtfsMftExtent> now = watch.read();
      asked_ok = now.has_value();
      if (now) last_length = now->mft_valid_length;
    }
    if (!asked_ok || last_length > start_length || fb.StopRequested) break;
  }
  const bool grown = last_length > start_length;

  folder_fd.reset();
  // Only the folders and files this run created go; what cannot be removed stays recorded
  // and is named when the run ends.
  CleanupProgress cp{fb, progress};
  c.guard.remove_recorded(
      [](void* ctx, uint32_t j, uint32_t n) {
        auto* p = static_cast<CleanupProgress*>(ctx);
        p->fb.set_progress_position(p->p + (100 - p->p) * j / std::max<uint32_t>(n, 1));
        p->fb.pump_messages();
      },
      &cp);
  fb.set_progress_position(100);
  return grown;
}

}  // namespace norvex
