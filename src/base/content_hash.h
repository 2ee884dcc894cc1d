// MD5 and SHA-256 of a restored file's content, computed from the bytes as they are written.
//
// Restores do not always write front to back: a compressed unit is written raw and then
// decompressed over the same bytes, and gaps are filled later or left as holes. The hasher
// therefore keeps the newest part of the content in a window and feeds the hashes only the
// bytes that lie far enough behind the furthest write that no engine goes back to them. A write
// that reaches into bytes already hashed makes the digests unavailable (said as such), never
// wrong; the file is never read back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace norvex {

struct DigestJob;

struct ContentDigests {
  bool valid = false;  // false: the content was not written in an order the hasher could follow
  std::string md5;     // lower-case hex
  std::string sha256;  // lower-case hex
  // Digests still being worked out on the hashing threads (see ContentHasher's background
  // mode); settled() gives them.
  std::shared_ptr<DigestJob> pending;
};

// The digests themselves: waits for pending ones to be worked out.
ContentDigests settled(const ContentDigests& d);

// One-shot digests of a byte string (lower-case hex); for tests and small contents.
std::string md5_hex(const void* data, std::size_t n);
std::string sha256_hex(const void* data, std::size_t n);

class ContentHasher {
 public:
  // background: the hashing is done on threads of their own, in the order the bytes come, so
  // that the restore goes on meanwhile; finish() then gives pending digests (see settled()).
  explicit ContentHasher(bool background = false);
  ~ContentHasher();
  ContentHasher(const ContentHasher&) = delete;
  ContentHasher& operator=(const ContentHasher&) = delete;

  // n bytes were stored at byte position pos.
  void wrote(const uint8_t* data, std::size_t n, int64_t pos);
  // The content's length was set to n (cut, or extended with zeros).
  void resized(int64_t n);
  // The digests of the content as it stands: everything still held is hashed. Later writes
  // are not taken.
  ContentDigests finish();

  // Bytes behind the furthest write that stay in the window, open to rewriting: more than a
  // compression unit of any cluster size that compresses, and more than any gathered write.
  static constexpr std::size_t kKeep = std::size_t{2} << 20;

 private:
  void hash_front(int64_t n, bool last);
  void flush_to(int64_t keep);
  void flush_all(bool last);
  void put(int64_t from, int64_t to, const uint8_t* data);
  void extend(int64_t end, int64_t limit);

  struct State;
  std::unique_ptr<State> state_;  // the digests in place, and the chunks holding the content
  std::shared_ptr<DigestJob> job_;  // background mode: where the hashing threads hash
  int64_t hashed_ = 0;          // bytes [0, hashed_) are in the digests
  int64_t length_ = 0;          // the content's length as written
  bool broken_ = false;
  bool finished_ = false;
  ContentDigests result_;
};

}  // namespace norvex
