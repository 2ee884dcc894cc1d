// MD5 of many messages at once, one message per SIMD lane.
//
// One MD5 is a chain of dependent steps and cannot go faster than that chain, but the steps of
// different messages are independent: with AVX-512 sixteen messages advance together in one
// register each for A, B, C and D (eight with AVX2), in about the time one message takes on its
// own. Restores hand over many files, so the hashing thread gives each lane a file and refills
// the lane as its file's queued bytes end. The lane code is picked at run time from what the
// CPU offers; the build needs no instruction-set flags.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace norvex {

// The state of one message's MD5: the chaining words, the bytes of a block not yet whole and the
// length so far.
struct Md5State {
  uint32_t h[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};
  uint64_t length = 0;     // message bytes taken, whole blocks and tail
  uint8_t tail[128] = {};  // a block's first tail_len bytes; at the end the padding (one or two blocks)
  std::size_t tail_len = 0;
  bool ended = false;      // the padding has been handed out: h is the digest once it is hashed

  std::string hex_digest() const;
};

// A lane implementation: hashes `blocks` 64-byte blocks of each lane's data into that lane's
// words. state holds A, B, C, D for every lane, word-major: state[w * kMaxLanes + lane]. Lane l
// reads data[l] .. data[l] + 64 * blocks.
inline constexpr std::size_t kMd5MaxLanes = 16;
using Md5LaneBlocks = void (*)(uint32_t* state, const uint8_t* const* data, std::size_t blocks);

struct Md5Lanes {
  const char* name;   // "avx512", "avx2", "portable"
  std::size_t lanes;  // 1 .. kMd5MaxLanes
  Md5LaneBlocks blocks;
};

// Every lane implementation this CPU runs, widest first; the portable one (plain code, any
// CPU) is always last.
std::vector<Md5Lanes> md5_lanes_available();
// The widest of them.
const Md5Lanes& md5_lanes_best();

// MD5 blocks of one message in plain code, into h.
void md5_blocks_scalar(uint32_t h[4], const uint8_t* data, std::size_t blocks);

// One message's bytes as far as they are at hand, cut into runs of whole blocks for a lane. The
// pieces are not copied: they must stay until the feed has been hashed. The bytes of a block not
// yet whole wait in the state for the next pieces (a later feed on the same state).
class Md5Feed {
 public:
  explicit Md5Feed(Md5State& state) : state_(&state) {}

  // The message's next n bytes: those at data, or n zeros when data is null. `last` ends the
  // message: its padding follows. `tag` goes to the done function once the piece's bytes are
  // no longer needed.
  void add(const uint8_t* data, std::size_t n, bool last, void* tag = nullptr);
  // Called with each piece's tag as soon as its bytes have been hashed (or kept in the state).
  void on_done(void (*done)(void* context, void* tag), void* context) {
    done_ = done;
    done_context_ = context;
  }
  // The next run of whole blocks to hash into the state's words; false once the pieces given
  // are used up. The run stays valid until the next call, which takes it as hashed.
  bool next(const uint8_t*& data, std::size_t& blocks);
  Md5State& state() { return *state_; }

 private:
  struct Piece {
    const uint8_t* data;
    std::size_t n;
    bool last;
    void* tag;
  };
  void piece_done();

  Md5State* state_;
  void (*done_)(void*, void*) = nullptr;
  void* done_context_ = nullptr;
  std::vector<Piece> pieces_;
  std::size_t at_ = 0;   // the piece being cut
  std::size_t off_ = 0;  // bytes of it already handed out
};

// Hashes every feed's runs, feeds in lanes side by side: a lane whose feed runs dry takes the
// next feed. A feed left alone at the end finishes in plain code.
void md5_hash_feeds(const Md5Lanes& lanes, std::span<Md5Feed* const> feeds);

}  // namespace norvex
