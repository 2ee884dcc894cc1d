// The file a restore writes, shared by every engine. It is created by name inside a folder
// that is already open (so a folder swapped for a symbolic link after it was checked cannot
// redirect it), never through a symbolic link, and never over an existing file unless the user
// asked for that: a name that is taken (by any entry, a link included) gives the next free
// "name (2).ext". Replacing never opens the old file: the content goes to a new file of its
// own, which takes the old one's place only once it is complete. Every write is
// checked; the restore's end compares what was written with the file's size, tells the user
// and removes a file that could not be restored whole unless partial files are to be kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/byte_runs.h"
#include "base/content_hash.h"
#include "base/session.h"

namespace norvex {

struct RestoreOptions {
  bool overwrite = false;     // replace a file of the target's name instead of choosing a free one
                              // (once the new one is complete; a symbolic link is not replaced)
  bool keep_partial = false;  // keep a file that could not be restored whole under its name
  bool hash = false;          // compute MD5 and SHA-256 of the content while it is written
};

struct RestoredFile;

// What became of one restored file, for reports.
struct RestoredFile {
  enum Outcome { kWhole, kDamaged, kFailed };
  Outcome outcome = kFailed;
  std::string path;        // the file as written (or as it would have been named)
  bool kept = false;       // the file is on disk
  int64_t bytes = 0;       // bytes of the content written
  int64_t expected = 0;    // the file's size
  std::string reason;      // why it is not whole
  ContentDigests digests;  // of the bytes written, when asked for
};

// "whole", "damaged", "failed".
const char* outcome_name(RestoredFile::Outcome o);

// "name (n).ext": n inserted before the last dot of a name that has an extension, else
// appended. A leading dot does not start an extension (".profile" gives ".profile (2)"). The
// result is cut in the base part, on a UTF-8 character boundary, to stay within 255 bytes.
std::string numbered_name(const std::string& name, int n);

// Where an engine puts the content of the file it restores: a file in the destination folder
// (RestoreFile) or a bounded buffer in memory for a preview (RestoreMemory). Every write is
// checked; the engines write through this type only.
class RestoreTarget {
 public:
  virtual ~RestoreTarget() = default;

  // Writes n bytes at byte position pos. False when the target refused any of them (a full
  // disk, an I/O error); the first such errno is kept and later writes do nothing.
  bool write_at(const void* data, std::size_t n, int64_t pos);
  // Writes at the end of what was written so far.
  bool append(const void* data, std::size_t n) { return write_at(data, n, end_); }
  // The content's length as written: the end of the furthest write.
  int64_t end() const { return end_; }
  int write_error() const { return write_error_; }
  // Sets the length to n bytes (cutting, or extending with zeros); false (kept as the write
  // error) when that fails.
  bool truncate(int64_t n);

  // Records why the content cannot be complete (an unreadable cluster, data that does not
  // decompress, runs that end early). The first reason is kept. `good` is the number of bytes
  // from the start that hold the file's content when the target already holds more (raw
  // bytes of a unit that did not decompress); a kept partial file is cut to it.
  void fail(const std::string& why, int64_t good = -1) {
    if (!failure_.empty()) return;
    failure_ = why;
    good_ = good;
  }
  const std::string& failure() const { return failure_; }
  // The bytes from the start that hold the file's content.
  int64_t good_bytes() const { return good_ >= 0 && good_ < end_ ? good_ : end_; }

  // Records that the content, though written whole, is not known to be the file's own (its
  // rating says its clusters were overwritten, or its bytes do not start like its type). The
  // first reason is kept; the file stays, and its end is logged apart.
  void damaged(const std::string& why) {
    if (damage_.empty()) damage_ = why;
  }
  const std::string& damage() const { return damage_; }
  // The first bytes written (up to kHeadBytes), as they went out: what the content check of
  // the written file looks at.
  static constexpr std::size_t kHeadBytes = 4096;
  const std::vector<uint8_t>& head() const { return head_; }
  // Hooks on the write path: a hasher sees every byte stored and every change of length.
  void set_hasher(ContentHasher* hasher) { hasher_ = hasher; }
  // The engines say where the bytes they write come from: `length` bytes at `file_offset`
  // read from volume byte `volume_offset`, or (placed_fill) not stored on the volume at all.
  // Recorded only when a placement list is attached.
  void set_placement(ByteRunList* list) { placement_ = list; }
  void placed(int64_t file_offset, int64_t volume_offset, int64_t length) {
    if (placement_) placement_->add(ByteRun{file_offset, length, volume_offset});
  }
  void placed_fill(int64_t file_offset, int64_t length) {
    if (placement_) placement_->add(ByteRun{file_offset, length, -1});
  }
  void placed_run(const ByteRun& run) {
    if (placement_) placement_->add(run);
  }
  // False when nobody records placement (an engine may then skip working it out).
  bool wants_placement() const { return placement_ != nullptr; }

 protected:
  // Stores n bytes at pos; returns how many were stored, with error set when fewer were.
  virtual std::size_t store(const uint8_t* data, std::size_t n, int64_t pos, int& error) = 0;
  // Sets the stored length; 0 or an errno value.
  virtual int resize(int64_t n) = 0;
  int write_error_ = 0;

 private:
  int64_t end_ = 0;
  int64_t good_ = -1;
  std::string failure_;
  std::string damage_;
  std::vector<uint8_t> head_;
  ContentHasher* hasher_ = nullptr;
  ByteRunList* placement_ = nullptr;
};

class RestoreFile : public RestoreTarget {
 public:
  // Creates `name` in the open folder folder_fd, whose path text is folder_path (for messages).
  // With options.overwrite the content is written to a new work file in the same folder, and
  // `name` is only replaced by settle().
  RestoreFile(int folder_fd, std::string folder_path, const std::string& name, const RestoreOptions& options);
  ~RestoreFile() override;
  RestoreFile(const RestoreFile&) = delete;
  RestoreFile& operator=(const RestoreFile&) = delete;

  // False when the file could not be created; error() then holds the errno.
  bool ok() const { return fd_ >= 0; }
  int error() const { return error_; }
  // The name the file has (or will have once settled), and its path.
  const std::string& name() const { return name_; }
  std::string path() const;
  int folder_fd() const { return folder_fd_; }

  // Closes the file; false when closing reported an error (kept as the write error).
  bool close();
  // Removes the file (after a failed restore); an old file of the name is left as it was.
  void remove();
  // Gives a file written beside an old one (overwrite) its name: with replace, in the old
  // one's place; without, under the name when it is free, else the next free numbered name
  // (a partial file never replaces a whole one). Nothing to do for a file created under its
  // name. False (errno kept as the write error) when it cannot be named; remove() then
  // removes it, and never the old file.
  bool settle(bool replace);
  // MD5 and SHA-256 of what was written (options.hash); final once the file is closed.
  ContentDigests digests();

 protected:
  std::size_t store(const uint8_t* data, std::size_t n, int64_t pos, int& error) override;
  int resize(int64_t n) override;

 private:
  int folder_fd_;
  std::string folder_path_;
  std::string name_;
  std::string work_name_;  // the file's name until settle(), when it replaces another
  int fd_ = -1;
  int error_ = 0;
  std::unique_ptr<ContentHasher> hasher_own_;
};

// The first `limit` bytes of the content, in memory; whatever lies beyond is dropped, so a
// preview of a huge file costs at most the limit.
class RestoreMemory : public RestoreTarget {
 public:
  explicit RestoreMemory(std::size_t limit) : limit_(limit) {}
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  std::vector<uint8_t> take() { return std::move(bytes_); }

 protected:
  std::size_t store(const uint8_t* data, std::size_t n, int64_t pos, int& error) override;
  int resize(int64_t n) override;

 private:
  std::size_t limit_;
  std::vector<uint8_t> bytes_;
};

enum class RestoreEnd {
  kComplete,     // the whole file was written
  kDamaged,      // written whole, but its content is known to be damaged or overwritten; kept
  kInterrupted,  // the user stopped it before its end; what was written is kept
  kFailed,       // it could not be written whole; removed unless partial files are kept
};

// Ends a restore of `expected` bytes: closes the file, checks every write and the length, and
// logs the outcome with the file's path as written: message 74 for a complete file, 150 for
// a complete file marked damaged (RestoreTarget::damaged), 73 when the user stopped it, and message 72 with the reason and "n of m bytes restored" when it is
// incomplete. An incomplete file is removed unless options.keep_partial is set.
// When `report` is given it receives what became of the file.
RestoreEnd finish_restore(Session& s, RestoreFile& file, int64_t expected, const RestoreOptions& options,
                          RestoredFile* report = nullptr);

// A restore into a target given as one path (the engines' path entry points): opens the
// path's folder, creates the file there as above (message 72 with the reason when it cannot
// be), lets `copy` write it and ends it with finish_restore. The file's name is the path's
// last component as given.
RestoreEnd restore_at_path(Session& s, const std::string& target_path, int64_t expected,
                           const RestoreOptions& options, const std::function<void(RestoreFile&)>& copy);

}  // namespace norvex
