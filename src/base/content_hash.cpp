#include "base/content_hash.h"

#include <nettle/sha2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/large_buffer.h"
#include "base/md5_lanes.h"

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

// Feeds n zero bytes to a hash update function.
template <typename Update>
void hash_zeros(Update&& update, int64_t n) {
  static const uint8_t zeros[64 << 10] = {};
  while (n > 0) {
    const auto part = static_cast<std::size_t>(std::min<int64_t>(sizeof zeros, n));
    update(zeros, part);
    n -= static_cast<int64_t>(part);
  }
}

// MD5 of one message outside the hashing threads, on the lane code's state: a feed hashed
// alone goes through plain code, as fast here as libcrypto's MD5 and without loading a library
// of that size at every start.
class Md5 {
 public:
  void update(const uint8_t* p, std::size_t n) { feed(p, n, false); }
  std::string hex_digest() {
    feed(nullptr, 0, true);
    return state_.hex_digest();
  }

 private:
  void feed(const uint8_t* p, std::size_t n, bool last) {
    Md5Feed f(state_);
    f.add(p, n, last);
    Md5Feed* const alone[1] = {&f};
    md5_hash_feeds(md5_lanes_best(), alone);
  }
  Md5State state_;
};

}  // namespace

std::string md5_hex(const void* data, std::size_t n) {
  Md5 c;
  c.update(static_cast<const uint8_t*>(data), n);
  return c.hex_digest();
}

std::string sha256_hex(const void* data, std::size_t n) {
  sha256_ctx c;
  sha256_init(&c);
  sha256_update(&c, n, static_cast<const uint8_t*>(data));
  uint8_t d[SHA256_DIGEST_SIZE];
  sha256_digest(&c, sizeof d, d);
  return hex(d, sizeof d);
}

// A piece of a content held by a hasher: the bytes are written into it once, as they come from
// the restore, and hashed from it; it then goes back to the pool for the next content.
struct HashChunk {
  static constexpr std::size_t kSize = std::size_t{64} << 10;
  uint8_t bytes[kSize];  // left uninitialised: only what a content puts there is ever read
  std::atomic<int> users{0};  // hashing threads that have yet to hash it
};

// The digests of one file being worked out on the hashing threads: MD5 on one, SHA-256 on the
// other, each taking the file's pieces in the order they were handed over.
struct DigestJob {
  Md5State md5;
  sha256_ctx sha256;
  std::string md5_text;
  std::string sha256_text;
  std::atomic<int> open{2};  // digests not yet worked out
  std::mutex m;
  std::condition_variable done_cv;
  bool done = false;
  ContentDigests result;  // valid once done
};

namespace {

// Two threads that hash the pieces of every file restored with background hashing, MD5 on one
// and SHA-256 on the other, so that the restore and the two digests share two cores rather than
// wait for one of them. The MD5 thread hashes the files of a batch side by side in SIMD lanes;
// a large file alone is hashed at one-stream speed, slower than SHA-256, so the digests stay on
// threads of their own rather than share a pass over each piece. Pieces are
// shared, not copied; how many wait is bounded, so a restore faster than the hashing waits for
// it rather than piling up memory. An idle thread is
// woken once a batch has gathered (or someone waits for it), not for every small file: waking
// costs more than hashing a small file.
class HashThreads {
 public:
  static HashThreads& get() {
    static HashThreads t;
    return t;
  }
  ~HashThreads() {
    for (Worker& w : workers_) {
      {
        const std::lock_guard<std::mutex> lock(w.m);
        w.quit = true;
      }
      w.cv.notify_all();
    }
    for (Worker& w : workers_) {
      if (w.thread.joinable()) w.thread.join();
    }
    for (void* slab : slabs_) release_large(slab, kSlabBytes);
  }

  // A chunk to fill; from the pool, which grows by a slab of chunks when none is free.
  HashChunk* take() {
    const std::lock_guard<std::mutex> lock(m_);
    if (free_.empty()) {
      void* slab = allocate_large_raw(kSlabBytes);
      slabs_.push_back(slab);
      auto* chunks = static_cast<HashChunk*>(slab);
      for (std::size_t i = kSlabChunks; i-- > 0;) free_.push_back(new (&chunks[i]) HashChunk);
    }
    HashChunk* c = free_.back();
    free_.pop_back();
    return c;
  }
  void give(HashChunk* c) {
    const std::lock_guard<std::mutex> lock(m_);
    give_locked(c);
  }

  // The job's next n bytes: those of chunk, or n zeros without one. With `last`, the job's end.
  // The chunk belongs to the threads from here on.
  void post(const std::shared_ptr<DigestJob>& job, HashChunk* chunk, int64_t n, bool last) {
    if (chunk != nullptr) {
      std::unique_lock<std::mutex> lock(m_);
      // What the threads hold is what frees the room: they are woken for it (again after a
      // while, in case another restore handed them more in the meantime without waking them).
      while (in_flight_ >= kMaxInFlight) {
        lock.unlock();
        wake_all();
        lock.lock();
        room_cv_.wait_for(lock, std::chrono::milliseconds(20), [this] { return in_flight_ < kMaxInFlight; });
      }
      ++in_flight_;
      chunk->users.store(2, std::memory_order_relaxed);
    }
    const int64_t weight = chunk != nullptr ? n : 0;
    for (std::size_t i = 0; i < 2; ++i) {
      Worker& w = workers_[i];
      bool wake = false;
      {
        const std::lock_guard<std::mutex> lock(w.m);
        w.items.push_back(Item{job, chunk, n, last});
        w.queued_bytes += weight;
        if (!w.thread.joinable()) w.thread = std::thread([this, i] { run(i); });
        wake = w.idle && (w.queued_bytes >= kWakeBytes || w.items.size() >= kWakeItems);
      }
      if (wake) w.cv.notify_one();
    }
  }

  // Sets the threads to work on everything handed over so far.
  void wake_all() {
    for (Worker& w : workers_) {
      bool wake = false;
      {
        const std::lock_guard<std::mutex> lock(w.m);
        wake = w.idle && !w.items.empty();
      }
      if (wake) w.cv.notify_one();
    }
  }

 private:
  // Chunks handed over and not yet hashed by both threads (8 MiB at most). A large file's MD5
  // runs slower than the restore writes it, so the restore soon waits for room whatever the
  // bound; a larger one only cost more fresh memory.
  static constexpr int kMaxInFlight = 128;
  // Chunks are carved from slabs of 2 MiB on huge pages, kept for reuse until the threads end:
  // fresh memory is dear (a 64 KiB chunk allocated by itself cost 16 page faults, which on
  // some virtual machines took longer than hashing it). The pool holds what the most chunks
  // ever in use at once needed: those in flight and the windows of the restores under way.
  static constexpr std::size_t kSlabChunks = (std::size_t{2} << 20) / sizeof(HashChunk);
  static constexpr std::size_t kSlabBytes = kSlabChunks * sizeof(HashChunk);
  // What wakes an idle thread: 1 MiB of content or 32 pieces.
  static constexpr int64_t kWakeBytes = int64_t{1} << 20;
  static constexpr std::size_t kWakeItems = 32;

  struct Item {
    std::shared_ptr<DigestJob> job;
    HashChunk* chunk = nullptr;
    int64_t n = 0;
    bool last = false;
  };
  struct Worker {
    std::mutex m;
    std::condition_variable cv;
    std::deque<Item> items;
    int64_t queued_bytes = 0;
    bool idle = false;
    bool quit = false;
    std::thread thread;
  };

  void give_locked(HashChunk* c) { free_.push_back(c); }

  // Chunks a worker is done with, given back a few at a time as it goes: a restore waiting for
  // room goes on while the rest of a long batch is hashed.
  class Releaser {
   public:
    explicit Releaser(HashThreads& t) : t_(t) {}
    void drop(HashChunk* c) {
      if (c == nullptr || c->users.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
      released_.push_back(c);
      if (released_.size() >= kReleaseAtOnce) flush();
    }
    void flush() {
      if (released_.empty()) return;
      {
        const std::lock_guard<std::mutex> lock(t_.m_);
        for (HashChunk* c : released_) t_.give_locked(c);
        t_.in_flight_ -= static_cast<int>(released_.size());
      }
      t_.room_cv_.notify_all();
      released_.clear();
    }

   private:
    static constexpr std::size_t kReleaseAtOnce = 8;
    HashThreads& t_;
    std::vector<HashChunk*> released_;
  };

  // Worker 0 works out MD5, worker 1 SHA-256. Each takes its whole queue at once.
  void run(std::size_t which) {
    Worker& w = workers_[which];
    std::deque<Item> batch;
    Releaser releaser(*this);
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(w.m);
        if (w.items.empty()) {
          if (w.quit) return;
          w.idle = true;
          w.cv.wait(lock, [&w] { return w.quit || !w.items.empty(); });
          w.idle = false;
          if (w.items.empty()) return;
        }
        batch.swap(w.items);
        w.queued_bytes = 0;
      }
      if (which == 0) {
        hash_md5(batch, releaser);
      } else {
        for (const Item& item : batch) {
          hash_sha256(item);
          releaser.drop(item.chunk);
        }
      }
      batch.clear();
      releaser.flush();
    }
  }

  // MD5 of a batch: the files in it side by side in SIMD lanes, each file's pieces in order.
  static void hash_md5(const std::deque<Item>& batch, Releaser& releaser) {
    std::vector<Md5Feed> feeds;
    feeds.reserve(batch.size());
    std::unordered_map<DigestJob*, std::size_t> feed_of;
    for (const Item& item : batch) {
      const auto [it, added] = feed_of.try_emplace(item.job.get(), feeds.size());
      if (added) {
        feeds.emplace_back(item.job->md5);
        feeds.back().on_done([](void* r, void* chunk) { static_cast<Releaser*>(r)->drop(static_cast<HashChunk*>(chunk)); },
                             &releaser);
      }
      const uint8_t* bytes = item.chunk != nullptr ? item.chunk->bytes : nullptr;
      feeds[it->second].add(bytes, static_cast<std::size_t>(item.n), item.last, item.chunk);
    }
    std::vector<Md5Feed*> order;
    order.reserve(feeds.size());
    for (Md5Feed& f : feeds) order.push_back(&f);
    md5_hash_feeds(md5_lanes_best(), order);
    for (const Item& item : batch) {
      if (!item.last) continue;
      item.job->md5_text = item.job->md5.hex_digest();
      digest_done(*item.job);
    }
  }

  static void hash_sha256(const Item& item) {
    DigestJob& j = *item.job;
    auto update = [&j](const uint8_t* p, std::size_t n) { sha256_update(&j.sha256, n, p); };
    if (item.chunk != nullptr) update(item.chunk->bytes, static_cast<std::size_t>(item.n));
    else hash_zeros(update, item.n);
    if (item.last) {
      uint8_t d[SHA256_DIGEST_SIZE];
      sha256_digest(&j.sha256, sizeof d, d);
      j.sha256_text = hex(d, sizeof d);
      digest_done(j);
    }
  }

  // One of the job's two digests is worked out; the thread that finishes second publishes both.
  static void digest_done(DigestJob& j) {
    if (j.open.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    const std::lock_guard<std::mutex> job_lock(j.m);
    j.result.valid = true;
    j.result.md5 = std::move(j.md5_text);
    j.result.sha256 = std::move(j.sha256_text);
    j.done = true;
    j.done_cv.notify_all();
  }

  std::mutex m_;  // the pool and the count of chunks in flight
  std::condition_variable room_cv_;
  std::vector<HashChunk*> free_;
  std::vector<void*> slabs_;
  int in_flight_ = 0;
  Worker workers_[2];
};

}  // namespace

ContentDigests settled(const ContentDigests& d) {
  if (!d.pending) return d;
  DigestJob& j = *d.pending;
  std::unique_lock<std::mutex> lock(j.m);
  while (!j.done) {
    lock.unlock();
    HashThreads::get().wake_all();
    lock.lock();
    j.done_cv.wait_for(lock, std::chrono::milliseconds(20), [&j] { return j.done; });
  }
  return j.result;
}

// The content's bytes [hashed_, length_) are held in chunks, the first starting at hashed_;
// what the chunks hold past length_ is not part of it.
struct ContentHasher::State {
  Md5 md5;
  sha256_ctx sha256;
  std::deque<HashChunk*> chunks;
};

ContentHasher::ContentHasher(bool background) : state_(std::make_unique<State>()) {
  sha256_init(&state_->sha256);
  if (background) {
    job_ = std::make_shared<DigestJob>();
    sha256_init(&job_->sha256);
  }
}

ContentHasher::~ContentHasher() {
  for (HashChunk* c : state_->chunks) HashThreads::get().give(c);
}

// Hashes the first n bytes of the front chunk (n zeros without one) and lets it go.
void ContentHasher::hash_front(int64_t n, bool last) {
  HashChunk* chunk = nullptr;
  if (!state_->chunks.empty()) {
    chunk = state_->chunks.front();
    state_->chunks.pop_front();
  }
  hashed_ += n;
  if (job_) {
    HashThreads::get().post(job_, chunk, n, last);
    return;
  }
  if (chunk != nullptr) {
    state_->md5.update(chunk->bytes, static_cast<std::size_t>(n));
    sha256_update(&state_->sha256, static_cast<std::size_t>(n), chunk->bytes);
    HashThreads::get().give(chunk);
  } else {
    hash_zeros([this](const uint8_t* p, std::size_t k) { state_->md5.update(p, k); }, n);
    hash_zeros([this](const uint8_t* p, std::size_t k) { sha256_update(&state_->sha256, k, p); }, n);
  }
}

// Hashes the chunks that lie wholly more than `keep` bytes behind the content's end.
void ContentHasher::flush_to(int64_t keep) {
  constexpr auto kChunk = static_cast<int64_t>(HashChunk::kSize);
  while (!state_->chunks.empty() && hashed_ + kChunk <= length_ - keep) hash_front(kChunk, false);
}

// Hashes everything held; `last` marks the content's end on the hashing threads.
void ContentHasher::flush_all(bool last) {
  constexpr auto kChunk = static_cast<int64_t>(HashChunk::kSize);
  auto& chunks = state_->chunks;
  while (!chunks.empty() && length_ - hashed_ > kChunk) hash_front(kChunk, false);
  if (!chunks.empty() && length_ > hashed_) {
    hash_front(length_ - hashed_, last);
  } else if (last && job_) {
    HashThreads::get().post(job_, nullptr, 0, true);
  }
  for (HashChunk* c : chunks) HashThreads::get().give(c);
  chunks.clear();
}

// Makes bytes [from, to) of the held content zeros, or copies of data when it is given.
void ContentHasher::put(int64_t from, int64_t to, const uint8_t* data) {
  constexpr auto kChunk = static_cast<int64_t>(HashChunk::kSize);
  auto& chunks = state_->chunks;
  while (static_cast<int64_t>(chunks.size()) * kChunk < to - hashed_) chunks.push_back(HashThreads::get().take());
  for (int64_t at = from; at < to;) {
    const int64_t rel = at - hashed_;
    const int64_t in_chunk = rel % kChunk;
    const auto n = static_cast<std::size_t>(std::min(kChunk - in_chunk, to - at));
    uint8_t* dest = chunks[static_cast<std::size_t>(rel / kChunk)]->bytes + in_chunk;
    if (data != nullptr) std::memcpy(dest, data + (at - from), n);
    else std::memset(dest, 0, n);
    at += static_cast<int64_t>(n);
  }
}

// Makes the held content reach its new end `end`, zeros up to `limit` (where the write that
// moves the end starts). What lies more than kKeep bytes behind the end and before `limit` is
// final: a long gap is hashed as zeros without being held.
void ContentHasher::extend(int64_t end, int64_t limit) {
  const int64_t final_end = std::min(end - static_cast<int64_t>(kKeep), limit);
  int64_t from = length_;
  if (final_end > length_) {
    flush_all(false);
    const int64_t gap = final_end - hashed_;
    if (gap > 0) hash_front(gap, false);  // no chunk is held: the gap goes as zeros
    from = final_end;
  }
  if (limit > from) put(from, limit, nullptr);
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
  put(pos, end, data);
  flush_to(static_cast<int64_t>(kKeep));
}

void ContentHasher::resized(int64_t n) {
  if (broken_ || finished_) return;
  if (n < hashed_) {
    broken_ = true;
    return;
  }
  if (n > length_) extend(n, n);
  length_ = n;
  flush_to(static_cast<int64_t>(kKeep));
}

ContentDigests ContentHasher::finish() {
  if (finished_) return result_;
  finished_ = true;
  if (broken_) {
    for (HashChunk* c : state_->chunks) HashThreads::get().give(c);
    state_->chunks.clear();
    return result_;
  }
  flush_all(true);
  if (job_) {
    result_.pending = job_;
    return result_;
  }
  uint8_t sd[SHA256_DIGEST_SIZE];
  sha256_digest(&state_->sha256, sizeof sd, sd);
  result_.valid = true;
  result_.md5 = state_->md5.hex_digest();
  result_.sha256 = hex(sd, sizeof sd);
  return result_;
}

}  // namespace norvex
