// Where a recovery engine puts a file's content: a file on disk for an undelete, or a bounded
// buffer in memory for a preview. The engines write through this interface only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace norvex {

class RecoveryOutput {
 public:
  virtual ~RecoveryOutput() = default;
  // Writes n bytes at byte offset pos. Returns 0, or the errno value that stopped the write.
  virtual int write_at(const uint8_t* data, std::size_t n, int64_t pos) = 0;
};

// An open file descriptor, adopted: closed by close() or the destructor.
class FileOutput : public RecoveryOutput {
 public:
  explicit FileOutput(int fd) : fd_(fd) {}
  ~FileOutput() override;
  FileOutput(const FileOutput&) = delete;
  FileOutput& operator=(const FileOutput&) = delete;
  int write_at(const uint8_t* data, std::size_t n, int64_t pos) override;
  // Closes the file; 0, or the errno value of a failed close.
  int close();

 private:
  int fd_;
};

// The first `limit` bytes of the content, in memory; whatever lies beyond is dropped, so a
// preview of a huge file costs at most the limit.
class MemoryOutput : public RecoveryOutput {
 public:
  explicit MemoryOutput(std::size_t limit) : limit_(limit) {}
  int write_at(const uint8_t* data, std::size_t n, int64_t pos) override;
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  std::vector<uint8_t> take() { return std::move(bytes_); }

 private:
  std::size_t limit_;
  std::vector<uint8_t> bytes_;
};

}  // namespace norvex
