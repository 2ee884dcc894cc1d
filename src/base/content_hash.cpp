#include "base/content_hash.h"

#include <nettle/md5.h>
#include <nettle/sha2.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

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

// The digests of one file being worked out on the hashing thread.
struct DigestJob {
  md5_ctx md5;
  sha256_ctx sha256;
  std::mutex m;
  std::condition_variable done_cv;
  bool done = false;
  ContentDigests result;  // valid once done
};

namespace {

// One thread that hashes the bytes of every file restored with background hashing, in the order
// they were handed over. What waits in its queue is bounded: a restore faster than the hashing
// waits for it rather than piling up copies.
class HashThread {
 public:
  static HashThread& get() {
    static HashThread t;
    return t;
  }
  ~HashThread() {
    {
      const std::lock_guard<std::mutex> lock(m_);
      quit_ = true;
    }
    work_cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  // The job's next bytes (copied), or with `last` its end.
  void post(const std::shared_ptr<DigestJob>& job, const uint8_t* p, std::size_t n, bool last) {
    Item item{job, std::vector<uint8_t>(p, p + n), last};
    std::unique_lock<std::mutex> lock(m_);
    room_cv_.wait(lock, [this, n] { return queued_ == 0 || queued_ + n <= kMaxQueued; });
    queued_ += n;
    items_.push_back(std::move(item));
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    lock.unlock();
    work_cv_.notify_one();
  }

 private:
  static constexpr std::size_t kMaxQueued = std::size_t{64} << 20;
  struct Item {
    std::shared_ptr<DigestJob> job;
    std::vector<uint8_t> bytes;
    bool last = false;
  };
  void run() {
    std::unique_lock<std::mutex> lock(m_);
    for (;;) {
      work_cv_.wait(lock, [this] { return quit_ || !items_.empty(); });
      if (items_.empty()) return;
      Item item = std::move(items_.front());
      items_.pop_front();
      lock.unlock();
      DigestJob& j = *item.job;
      md5_update(&j.md5, item.bytes.size(), item.bytes.data());
      sha256_update(&j.sha256, item.bytes.size(), item.bytes.data());
      if (item.last) {
        uint8_t md[MD5_DIGEST_SIZE];
        uint8_t sd[SHA256_DIGEST_SIZE];
        md5_digest(&j.md5, sizeof md, md);
        sha256_digest(&j.sha256, sizeof sd, sd);
        const std::lock_guard<std::mutex> job_lock(j.m);
        j.result.valid = true;
        j.result.md5 = hex(md, sizeof md);
        j.result.sha256 = hex(sd, sizeof sd);
        j.done = true;
        j.done_cv.notify_all();
      }
      lock.lock();
      queued_ -= item.bytes.size();
      room_cv_.notify_all();
    }
  }

  std::mutex m_;
  std::condition_variable work_cv_;
  std::condition_variable room_cv_;
  std::deque<Item> items_;
  std::size_t queued_ = 0;
  bool quit_ = false;
  std::thread thread_;
};

}  // namespace

ContentDigests settled(const ContentDigests& d) {
  if (!d.pending) return d;
  DigestJob& j = *d.pending;
  std::unique_lock<std::mutex> lock(j.m);
  j.done_cv.wait(lock, [&j] { return j.done; });
  return j.result;
}

// held_ holds the content's bytes [hashed_ - start_, length_): its first start_ bytes are
// already in the digests (kept only to save moving the rest on every flush).
struct ContentHasher::State {
  md5_ctx md5;
  sha256_ctx sha256;
};

ContentHasher::ContentHasher(bool background) : state_(std::make_unique<State>()) {
  md5_init(&state_->md5);
  sha256_init(&state_->sha256);
  if (background) {
    job_ = std::make_shared<DigestJob>();
    md5_init(&job_->md5);
    sha256_init(&job_->sha256);
  }
}

ContentHasher::~ContentHasher() = default;

void ContentHasher::hash(const uint8_t* p, std::size_t n) {
  if (job_) {
    HashThread::get().post(job_, p, n, false);
  } else {
    md5_update(&state_->md5, n, p);
    sha256_update(&state_->sha256, n, p);
  }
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
  if (job_) {
    HashThread::get().post(job_, nullptr, 0, true);
    result_.pending = job_;
    held_.clear();
    held_.shrink_to_fit();
    return result_;
  }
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
