#include "base/content_hash.h"

#include <nettle/md5.h>
#include <nettle/sha2.h>

#include <algorithm>
#include <cstring>

namespace norvex {

namespace {

std::string hex(const uint8_t* d, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = digits[d[i] >> 4];
    out[2 * i + 1] = digits[d[i] & 15];
  }
  return out;
}

}  // namespace

std::string md5_hex(const void* data, std::size_t n) {
  md5_ctx c;
  md5_init(&c);
  md5_update(&c, n, static_cast<const uint8_t*>(data));
  uint8_t d[MD5_DIGEST_SIZE];
  md5_digest(&c, sizeof d, d);
  return hex(d, sizeof d);
}

std::string sha256_hex(const void* data, std::size_t n) {
  sha256_ctx c;
  sha256_init(&c);
  sha256_update(&c, n, static_cast<const uint8_t*>(data));
  uint8_t d[SHA256_DIGEST_SIZE];
  sha256_digest(&c, sizeof d, d);
  return hex(d, sizeof d);
}

// held_ holds the content's bytes [hashed_ - start_, length_): its first start_ bytes are
// already in the digests (kept only to save moving the rest on every flush).
struct ContentHasher::State {
  md5_ctx md5;
  sha256_ctx sha256;
};

ContentHasher::ContentHasher() : state_(std::make_unique<State>()) {
  md5_init(&state_->md5);
  sha256_init(&state_->sha256);
}

ContentHasher::~ContentHasher() = default;

void ContentHasher::hash(const uint8_t* p, std::size_t n) {
  md5_update(&state_->md5, n, p);
  sha256_update(&state_->sha256, n, p);
  hashed_ += static_cast<int64_t>(n);
}

// Hashes what lies more than `keep` bytes behind the content's end.
void ContentHasher::flush_to(std::size_t keep) {
  const std::size_t pending = held_.size() - start_;
  if (pending <= keep) return;
  const std::size_t n = pending - keep;
  hash(held_.data() + start_, n);
  start_ += n;
  // The hashed front is dropped once it is as large as what stays, so each byte moves at most
  // once on average.
  if (start_ >= held_.size() - start_ || start_ >= (std::size_t{8} << 20)) {
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
}

// Makes the window reach the content's new end `end`. What lies more than kKeep bytes behind
// it (and before `limit`, where the write that moves the end starts) is final: a long gap is
// hashed as zeros without being held.
void ContentHasher::extend(int64_t end, int64_t limit) {
  const int64_t held_end = hashed_ + static_cast<int64_t>(held_.size() - start_);
  const int64_t final_end = std::min(end - static_cast<int64_t>(kKeep), limit);
  if (final_end > held_end) {
    flush_to(0);
    held_.clear();
    start_ = 0;
    static const uint8_t zeros[64 << 10] = {};
    while (hashed_ < final_end) hash(zeros, static_cast<std::size_t>(std::min<int64_t>(sizeof zeros, final_end - hashed_)));
  }
  if (end > hashed_) held_.resize(static_cast<std::size_t>(end - hashed_) + start_);
}

void ContentHasher::wrote(const uint8_t* data, std::size_t n, int64_t pos) {
  if (broken_ || finished_ || n == 0) return;
  if (pos < hashed_) {
    broken_ = true;
    return;
  }
  const int64_t end = pos + static_cast<int64_t>(n);
  if (end > length_) {
    extend(end, pos);
    length_ = end;
  }
  std::memcpy(held_.data() + static_cast<std::size_t>(pos - hashed_) + start_, data, n);
  flush_to(kKeep);
}

void ContentHasher::resized(int64_t n) {
  if (broken_ || finished_) return;
  if (n < hashed_) {
    broken_ = true;
    return;
  }
  if (n > length_) {
    extend(n, n);
  } else {
    held_.resize(static_cast<std::size_t>(n - hashed_) + start_);
  }
  length_ = n;
  flush_to(kKeep);
}

ContentDigests ContentHasher::finish() {
  if (finished_) return result_;
  finished_ = true;
  if (broken_) return result_;
  flush_to(0);
  uint8_t md[MD5_DIGEST_SIZE];
  uint8_t sd[SHA256_DIGEST_SIZE];
  md5_digest(&state_->md5, sizeof md, md);
  sha256_digest(&state_->sha256, sizeof sd, sd);
  result_.valid = true;
  result_.md5 = hex(md, sizeof md);
  result_.sha256 = hex(sd, sizeof sd);
  held_.clear();
  held_.shrink_to_fit();
  return result_;
}

}  // namespace norvex
