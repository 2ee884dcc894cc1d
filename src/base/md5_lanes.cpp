#include "base/md5_lanes.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define NORVEX_MD5_X86 1
// GCC's AVX-512 headers start the unmasked shuffles from a deliberately undefined vector, which
// its own flow analysis then calls maybe uninitialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#endif

namespace norvex {

namespace {

// The 64 steps of an MD5 block (RFC 1321, 3.4): S(function, a, b, c, d, message word, shift,
// constant), each  a = b + ((a + f(b, c, d) + X[k] + T) <<< s).  The constants are the integer
// parts of 2^32 * |sin(i)|, i = 1..64.
#define NORVEX_MD5_STEPS(S) \
  S(F, a, b, c, d, 0, 7, 0xd76aa478u) S(F, d, a, b, c, 1, 12, 0xe8c7b756u) S(F, c, d, a, b, 2, 17, 0x242070dbu) S(F, b, c, d, a, 3, 22, 0xc1bdceeeu) \
  S(F, a, b, c, d, 4, 7, 0xf57c0fafu) S(F, d, a, b, c, 5, 12, 0x4787c62au) S(F, c, d, a, b, 6, 17, 0xa8304613u) S(F, b, c, d, a, 7, 22, 0xfd469501u) \
  S(F, a, b, c, d, 8, 7, 0x698098d8u) S(F, d, a, b, c, 9, 12, 0x8b44f7afu) S(F, c, d, a, b, 10, 17, 0xffff5bb1u) S(F, b, c, d, a, 11, 22, 0x895cd7beu) \
  S(F, a, b, c, d, 12, 7, 0x6b901122u) S(F, d, a, b, c, 13, 12, 0xfd987193u) S(F, c, d, a, b, 14, 17, 0xa679438eu) S(F, b, c, d, a, 15, 22, 0x49b40821u) \
  S(G, a, b, c, d, 1, 5, 0xf61e2562u) S(G, d, a, b, c, 6, 9, 0xc040b340u) S(G, c, d, a, b, 11, 14, 0x265e5a51u) S(G, b, c, d, a, 0, 20, 0xe9b6c7aau) \
  S(G, a, b, c, d, 5, 5, 0xd62f105du) S(G, d, a, b, c, 10, 9, 0x02441453u) S(G, c, d, a, b, 15, 14, 0xd8a1e681u) S(G, b, c, d, a, 4, 20, 0xe7d3fbc8u) \
  S(G, a, b, c, d, 9, 5, 0x21e1cde6u) S(G, d, a, b, c, 14, 9, 0xc33707d6u) S(G, c, d, a, b, 3, 14, 0xf4d50d87u) S(G, b, c, d, a, 8, 20, 0x455a14edu) \
  S(G, a, b, c, d, 13, 5, 0xa9e3e905u) S(G, d, a, b, c, 2, 9, 0xfcefa3f8u) S(G, c, d, a, b, 7, 14, 0x676f02d9u) S(G, b, c, d, a, 12, 20, 0x8d2a4c8au) \
  S(H, a, b, c, d, 5, 4, 0xfffa3942u) S(H, d, a, b, c, 8, 11, 0x8771f681u) S(H, c, d, a, b, 11, 16, 0x6d9d6122u) S(H, b, c, d, a, 14, 23, 0xfde5380cu) \
  S(H, a, b, c, d, 1, 4, 0xa4beea44u) S(H, d, a, b, c, 4, 11, 0x4bdecfa9u) S(H, c, d, a, b, 7, 16, 0xf6bb4b60u) S(H, b, c, d, a, 10, 23, 0xbebfbc70u) \
  S(H, a, b, c, d, 13, 4, 0x289b7ec6u) S(H, d, a, b, c, 0, 11, 0xeaa127fau) S(H, c, d, a, b, 3, 16, 0xd4ef3085u) S(H, b, c, d, a, 6, 23, 0x04881d05u) \
  S(H, a, b, c, d, 9, 4, 0xd9d4d039u) S(H, d, a, b, c, 12, 11, 0xe6db99e5u) S(H, c, d, a, b, 15, 16, 0x1fa27cf8u) S(H, b, c, d, a, 2, 23, 0xc4ac5665u) \
  S(I, a, b, c, d, 0, 6, 0xf4292244u) S(I, d, a, b, c, 7, 10, 0x432aff97u) S(I, c, d, a, b, 14, 15, 0xab9423a7u) S(I, b, c, d, a, 5, 21, 0xfc93a039u) \
  S(I, a, b, c, d, 12, 6, 0x655b59c3u) S(I, d, a, b, c, 3, 10, 0x8f0ccc92u) S(I, c, d, a, b, 10, 15, 0xffeff47du) S(I, b, c, d, a, 1, 21, 0x85845dd1u) \
  S(I, a, b, c, d, 8, 6, 0x6fa87e4fu) S(I, d, a, b, c, 15, 10, 0xfe2ce6e0u) S(I, c, d, a, b, 6, 15, 0xa3014314u) S(I, b, c, d, a, 13, 21, 0x4e0811a1u) \
  S(I, a, b, c, d, 4, 6, 0xf7537e82u) S(I, d, a, b, c, 11, 10, 0xbd3af235u) S(I, c, d, a, b, 2, 15, 0x2ad7d2bbu) S(I, b, c, d, a, 9, 21, 0xeb86d391u)

inline uint32_t rotl(uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

// A message word: four bytes, least significant first, whatever the host's order.
inline uint32_t le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

#define NORVEX_MD5_F(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
#define NORVEX_MD5_G(b, c, d) ((c) ^ ((d) & ((b) ^ (c))))
#define NORVEX_MD5_H(b, c, d) ((b) ^ (c) ^ (d))
#define NORVEX_MD5_I(b, c, d) ((c) ^ ((b) | ~(d)))
// The sum is taken so that b, the word the step before gave, comes in last: what waits for it is
// the round function, one add, the rotation and one add. G adds its two halves apart (they share
// no bit) so that only one of them waits for b.
#define NORVEX_MD5_SCALAR_STEP(f, a, b, c, d, k, s, t) \
  a += x[k] + (t);                                     \
  NORVEX_MD5_ADD_##f(a, b, c, d);                      \
  a = b + rotl(a, s);
#define NORVEX_MD5_ADD_F(a, b, c, d) a += NORVEX_MD5_F(b, c, d)
#define NORVEX_MD5_ADD_G(a, b, c, d) \
  a += (c) & ~(d);                   \
  a += (b) & (d)
#define NORVEX_MD5_ADD_H(a, b, c, d) a += NORVEX_MD5_H(b, c, d)
#define NORVEX_MD5_ADD_I(a, b, c, d) a += NORVEX_MD5_I(b, c, d)

// The portable lanes: each lane in turn, in plain code.
constexpr std::size_t kPortableLanes = 4;
void portable_blocks(uint32_t* state, const uint8_t* const* data, std::size_t blocks) {
  for (std::size_t l = 0; l < kPortableLanes; ++l) {
    uint32_t h[4];
    for (std::size_t w = 0; w < 4; ++w) h[w] = state[w * kMd5MaxLanes + l];
    md5_blocks_scalar(h, data[l], blocks);
    for (std::size_t w = 0; w < 4; ++w) state[w * kMd5MaxLanes + l] = h[w];
  }
}

#ifdef NORVEX_MD5_X86

// The four round functions as vpternlogd truth tables over (b, c, d).
constexpr int kTernF = 0xca;  // b ? c : d
constexpr int kTernG = 0xe4;  // d ? b : c
constexpr int kTernH = 0x96;  // b ^ c ^ d
constexpr int kTernI = 0x39;  // c ^ (b | ~d)

// Sixteen rows of sixteen words (one block of each lane) turned into sixteen columns: m[k] holds
// word k of every lane's block, lane l in element l.
__attribute__((target("avx512f"))) inline void transpose16(__m512i m[16]) {
  __m512i t[16];
  for (int i = 0; i < 16; i += 2) {
    t[i] = _mm512_unpacklo_epi32(m[i], m[i + 1]);
    t[i + 1] = _mm512_unpackhi_epi32(m[i], m[i + 1]);
  }
  // u[4g + w], 128-bit part j: word 4j + w of rows 4g .. 4g + 3.
  __m512i u[16];
  for (int g = 0; g < 4; ++g) {
    u[4 * g + 0] = _mm512_unpacklo_epi64(t[4 * g], t[4 * g + 2]);
    u[4 * g + 1] = _mm512_unpackhi_epi64(t[4 * g], t[4 * g + 2]);
    u[4 * g + 2] = _mm512_unpacklo_epi64(t[4 * g + 1], t[4 * g + 3]);
    u[4 * g + 3] = _mm512_unpackhi_epi64(t[4 * g + 1], t[4 * g + 3]);
  }
  // Column 4j + w gathers part j of u[w], u[4 + w], u[8 + w], u[12 + w].
  for (int w = 0; w < 4; ++w) {
    const __m512i v0 = _mm512_shuffle_i32x4(u[w], u[4 + w], 0x44);
    const __m512i v1 = _mm512_shuffle_i32x4(u[w], u[4 + w], 0xee);
    const __m512i v2 = _mm512_shuffle_i32x4(u[8 + w], u[12 + w], 0x44);
    const __m512i v3 = _mm512_shuffle_i32x4(u[8 + w], u[12 + w], 0xee);
    m[w] = _mm512_shuffle_i32x4(v0, v2, 0x88);
    m[4 + w] = _mm512_shuffle_i32x4(v0, v2, 0xdd);
    m[8 + w] = _mm512_shuffle_i32x4(v1, v3, 0x88);
    m[12 + w] = _mm512_shuffle_i32x4(v1, v3, 0xdd);
  }
}

#define NORVEX_MD5_AVX512_STEP(f, a, b, c, d, k, s, t)                                                       \
  a = _mm512_add_epi32(b, _mm512_rol_epi32(_mm512_add_epi32(_mm512_add_epi32(a, _mm512_add_epi32(m[k], _mm512_set1_epi32(static_cast<int>(t)))), \
                                                            _mm512_ternarylogic_epi32(b, c, d, kTern##f)),                                   \
                                           s));

__attribute__((target("avx512f"))) void avx512_blocks(uint32_t* state, const uint8_t* const* data, std::size_t blocks) {
  __m512i a = _mm512_loadu_si512(state);
  __m512i b = _mm512_loadu_si512(state + kMd5MaxLanes);
  __m512i c = _mm512_loadu_si512(state + 2 * kMd5MaxLanes);
  __m512i d = _mm512_loadu_si512(state + 3 * kMd5MaxLanes);
  for (std::size_t at = 0; at < blocks * 64; at += 64) {
    __m512i m[16];
    for (std::size_t l = 0; l < 16; ++l) m[l] = _mm512_loadu_si512(data[l] + at);
    transpose16(m);
    const __m512i a0 = a, b0 = b, c0 = c, d0 = d;
    NORVEX_MD5_STEPS(NORVEX_MD5_AVX512_STEP)
    a = _mm512_add_epi32(a, a0);
    b = _mm512_add_epi32(b, b0);
    c = _mm512_add_epi32(c, c0);
    d = _mm512_add_epi32(d, d0);
  }
  _mm512_storeu_si512(state, a);
  _mm512_storeu_si512(state + kMd5MaxLanes, b);
  _mm512_storeu_si512(state + 2 * kMd5MaxLanes, c);
  _mm512_storeu_si512(state + 3 * kMd5MaxLanes, d);
}

// Eight rows of eight words turned into eight columns, as transpose16 does.
__attribute__((target("avx2"))) inline void transpose8(__m256i m[8]) {
  __m256i t[8];
  for (int i = 0; i < 8; i += 2) {
    t[i] = _mm256_unpacklo_epi32(m[i], m[i + 1]);
    t[i + 1] = _mm256_unpackhi_epi32(m[i], m[i + 1]);
  }
  __m256i u[8];
  for (int g = 0; g < 2; ++g) {
    u[4 * g + 0] = _mm256_unpacklo_epi64(t[4 * g], t[4 * g + 2]);
    u[4 * g + 1] = _mm256_unpackhi_epi64(t[4 * g], t[4 * g + 2]);
    u[4 * g + 2] = _mm256_unpacklo_epi64(t[4 * g + 1], t[4 * g + 3]);
    u[4 * g + 3] = _mm256_unpackhi_epi64(t[4 * g + 1], t[4 * g + 3]);
  }
  for (int w = 0; w < 4; ++w) {
    m[w] = _mm256_permute2x128_si256(u[w], u[4 + w], 0x20);
    m[4 + w] = _mm256_permute2x128_si256(u[w], u[4 + w], 0x31);
  }
}

__attribute__((target("avx2"))) inline __m256i avx2_F(__m256i b, __m256i c, __m256i d) {
  return _mm256_xor_si256(d, _mm256_and_si256(b, _mm256_xor_si256(c, d)));
}
__attribute__((target("avx2"))) inline __m256i avx2_G(__m256i b, __m256i c, __m256i d) {
  return _mm256_xor_si256(c, _mm256_and_si256(d, _mm256_xor_si256(b, c)));
}
__attribute__((target("avx2"))) inline __m256i avx2_H(__m256i b, __m256i c, __m256i d) {
  return _mm256_xor_si256(_mm256_xor_si256(b, c), d);
}
// c ^ (b | ~d) = ~(c ^ (~b & d))
__attribute__((target("avx2"))) inline __m256i avx2_I(__m256i b, __m256i c, __m256i d) {
  return _mm256_xor_si256(_mm256_xor_si256(c, _mm256_andnot_si256(b, d)), _mm256_set1_epi32(-1));
}

#define NORVEX_MD5_AVX2_STEP(f, a, b, c, d, k, s, t)                                                                       \
  {                                                                                                                        \
    const __m256i sum = _mm256_add_epi32(_mm256_add_epi32(a, _mm256_add_epi32(m[k], _mm256_set1_epi32(static_cast<int>(t)))), \
                                         avx2_##f(b, c, d));                                                               \
    a = _mm256_add_epi32(b, _mm256_or_si256(_mm256_slli_epi32(sum, s), _mm256_srli_epi32(sum, 32 - (s))));                 \
  }

__attribute__((target("avx2"))) void avx2_blocks(uint32_t* state, const uint8_t* const* data, std::size_t blocks) {
  auto* s = reinterpret_cast<__m256i*>(state);
  __m256i a = _mm256_loadu_si256(s);
  __m256i b = _mm256_loadu_si256(reinterpret_cast<__m256i*>(state + kMd5MaxLanes));
  __m256i c = _mm256_loadu_si256(reinterpret_cast<__m256i*>(state + 2 * kMd5MaxLanes));
  __m256i d = _mm256_loadu_si256(reinterpret_cast<__m256i*>(state + 3 * kMd5MaxLanes));
  for (std::size_t at = 0; at < blocks * 64; at += 64) {
    __m256i m[16];
    for (std::size_t l = 0; l < 8; ++l) {
      m[l] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data[l] + at));
      m[8 + l] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data[l] + at + 32));
    }
    transpose8(m);
    transpose8(m + 8);
    const __m256i a0 = a, b0 = b, c0 = c, d0 = d;
    NORVEX_MD5_STEPS(NORVEX_MD5_AVX2_STEP)
    a = _mm256_add_epi32(a, a0);
    b = _mm256_add_epi32(b, b0);
    c = _mm256_add_epi32(c, c0);
    d = _mm256_add_epi32(d, d0);
  }
  _mm256_storeu_si256(s, a);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(state + kMd5MaxLanes), b);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(state + 2 * kMd5MaxLanes), c);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(state + 3 * kMd5MaxLanes), d);
}

#endif  // NORVEX_MD5_X86

// Zeros for pieces without bytes: a run of zeros is cut to this many blocks at a time.
constexpr std::size_t kZeroBlocks = 1024;
const uint8_t kZeros[kZeroBlocks * 64] = {};

}  // namespace

void md5_blocks_scalar(uint32_t h[4], const uint8_t* data, std::size_t blocks) {
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
  for (std::size_t i = 0; i < blocks; ++i, data += 64) {
    uint32_t x[16];
    for (std::size_t k = 0; k < 16; ++k) x[k] = le32(data + 4 * k);
    const uint32_t a0 = a, b0 = b, c0 = c, d0 = d;
    NORVEX_MD5_STEPS(NORVEX_MD5_SCALAR_STEP)
    a += a0;
    b += b0;
    c += c0;
    d += d0;
  }
  h[0] = a;
  h[1] = b;
  h[2] = c;
  h[3] = d;
}

std::string Md5State::hex_digest() const {
  static const char digits[] = "0123456789abcdef";
  std::string out(32, '0');
  for (std::size_t i = 0; i < 16; ++i) {
    const auto byte = static_cast<uint8_t>(h[i / 4] >> (8 * (i % 4)));
    out[2 * i] = digits[byte >> 4];
    out[2 * i + 1] = digits[byte & 15];
  }
  return out;
}

std::vector<Md5Lanes> md5_lanes_available() {
  std::vector<Md5Lanes> out;
#ifdef NORVEX_MD5_X86
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) out.push_back({"avx512", 16, avx512_blocks});
  if (__builtin_cpu_supports("avx2")) out.push_back({"avx2", 8, avx2_blocks});
#endif
  out.push_back({"portable", kPortableLanes, portable_blocks});
  return out;
}

const Md5Lanes& md5_lanes_best() {
  static const Md5Lanes best = md5_lanes_available().front();
  return best;
}

void Md5Feed::add(const uint8_t* data, std::size_t n, bool last, void* tag) {
  pieces_.push_back(Piece{data, n, last, tag});
}

// The piece being cut is used up: the runs handed out from it have been hashed.
void Md5Feed::piece_done() {
  if (done_ != nullptr) done_(done_context_, pieces_[at_].tag);
  ++at_;
  off_ = 0;
}

bool Md5Feed::next(const uint8_t*& data, std::size_t& blocks) {
  Md5State& s = *state_;
  for (;;) {
    if (s.tail_len == 64) {
      s.tail_len = 0;
      data = s.tail;
      blocks = 1;
      return true;
    }
    if (at_ == pieces_.size()) return false;
    const Piece& p = pieces_[at_];
    const std::size_t avail = p.n - off_;
    if (avail == 0 || s.ended) {  // nothing follows the end: pieces past it are dropped
      const bool last = p.last && !s.ended;
      piece_done();
      if (!last) continue;
      // The padding: a one bit, zeros up to 8 bytes before a block's end, the length in bits.
      std::size_t n = s.tail_len;
      s.tail[n++] = 0x80;
      const std::size_t total = n <= 56 ? 64 : 128;
      std::memset(s.tail + n, 0, total - 8 - n);
      const uint64_t bits = s.length * 8;
      for (std::size_t i = 0; i < 8; ++i) s.tail[total - 8 + i] = static_cast<uint8_t>(bits >> (8 * i));
      s.tail_len = 0;
      s.ended = true;
      data = s.tail;
      blocks = total / 64;
      return true;
    }
    if (s.tail_len == 0 && avail >= 64) {
      std::size_t n = avail / 64;
      if (p.data != nullptr) {
        data = p.data + off_;
      } else {
        n = std::min(n, kZeroBlocks);
        data = kZeros;
      }
      off_ += n * 64;
      s.length += n * 64;
      blocks = n;
      return true;
    }
    const std::size_t take = std::min(64 - s.tail_len, avail);
    if (p.data != nullptr) std::memcpy(s.tail + s.tail_len, p.data + off_, take);
    else std::memset(s.tail + s.tail_len, 0, take);
    s.tail_len += take;
    off_ += take;
    s.length += take;
  }
}

void md5_hash_feeds(const Md5Lanes& lanes, std::span<Md5Feed* const> feeds) {
  const std::size_t width = std::min(lanes.lanes, kMd5MaxLanes);
  alignas(64) uint32_t state[4 * kMd5MaxLanes] = {};
  Md5Feed* in[kMd5MaxLanes] = {};
  const uint8_t* at[kMd5MaxLanes] = {};
  std::size_t left[kMd5MaxLanes] = {};
  std::size_t next_feed = 0;

  // Gives lane l its next run: from its feed, or from the next feeds when its feed is dry.
  auto refill = [&](std::size_t l) {
    for (;;) {
      if (in[l] != nullptr) {
        if (in[l]->next(at[l], left[l])) return true;
        for (std::size_t w = 0; w < 4; ++w) in[l]->state().h[w] = state[w * kMd5MaxLanes + l];
        in[l] = nullptr;
      }
      if (next_feed == feeds.size()) return false;
      in[l] = feeds[next_feed++];
      for (std::size_t w = 0; w < 4; ++w) state[w * kMd5MaxLanes + l] = in[l]->state().h[w];
    }
  };

  std::size_t active = 0;
  for (std::size_t l = 0; l < width; ++l) active += refill(l) ? 1 : 0;
  while (active > 0) {
    if (active == 1 && next_feed == feeds.size()) {
      // One feed left: its chain of steps is as long in plain code, without the other lanes'
      // loads.
      const std::size_t l = static_cast<std::size_t>(std::find_if(in, in + width, [](Md5Feed* f) { return f != nullptr; }) - in);
      Md5Feed& f = *in[l];
      uint32_t h[4];
      for (std::size_t w = 0; w < 4; ++w) h[w] = state[w * kMd5MaxLanes + l];
      do md5_blocks_scalar(h, at[l], left[l]);
      while (f.next(at[l], left[l]));
      std::copy(h, h + 4, f.state().h);
      return;
    }
    std::size_t step = SIZE_MAX;
    const uint8_t* any = nullptr;
    for (std::size_t l = 0; l < width; ++l) {
      if (in[l] != nullptr) {
        step = std::min(step, left[l]);
        any = at[l];
      }
    }
    // Idle lanes hash a copy of a busy lane's bytes into words nobody reads.
    const uint8_t* data[kMd5MaxLanes];
    for (std::size_t l = 0; l < kMd5MaxLanes; ++l) data[l] = in[l] != nullptr ? at[l] : any;
    lanes.blocks(state, data, step);
    for (std::size_t l = 0; l < width; ++l) {
      if (in[l] == nullptr) continue;
      at[l] += step * 64;
      left[l] -= step;
      if (left[l] == 0 && !refill(l)) --active;
    }
  }
}

}  // namespace norvex
