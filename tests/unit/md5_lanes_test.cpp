// MD5 of many messages side by side in SIMD lanes, and of one message in plain code, against
// nettle's MD5.
#include <gtest/gtest.h>
#include <nettle/md5.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/content_hash.h"
#include "base/md5_lanes.h"

namespace norvex {
namespace {

// An MD5 written by others, to check ours against.
std::string reference_md5(const uint8_t* data, std::size_t n) {
  md5_ctx c;
  md5_init(&c);
  md5_update(&c, n, data);
  uint8_t d[MD5_DIGEST_SIZE];
  md5_digest(&c, sizeof d, d);
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (const uint8_t b : d) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::vector<uint8_t> random_bytes(std::size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(gen());
  return v;
}

// Lengths around the block and padding edges, and longer than a hashing piece.
const std::vector<std::size_t> kLengths = {0,   1,    55,   56,   57,    63,         64,         65,        119,
                                           120, 127,  128,  129,  1000,  4096,       65536 + 7,  3 * 65536, 200000};

// Every lane implementation the CPU runs, and the portable one, which runs everywhere.
TEST(Md5Lanes, TheAvailableImplementationsIncludeThePortableOne) {
  const std::vector<Md5Lanes> all = md5_lanes_available();
  ASSERT_FALSE(all.empty());
  EXPECT_STREQ(all.back().name, "portable");
  EXPECT_STREQ(md5_lanes_best().name, all.front().name);
  for (const Md5Lanes& l : all) {
    EXPECT_GE(l.lanes, 1u);
    EXPECT_LE(l.lanes, kMd5MaxLanes);
  }
}

// Messages of the lengths above, each in one piece, all at once: lanes end at different times
// and take the next message; the last one left finishes alone.
// One message in plain code, as md5_hex and a hasher outside the hashing threads take it: every
// length, and the same bytes handed over in pieces of odd sizes.
TEST(Md5OneStream, EveryLengthAndEveryWayOfCuttingIt) {
  for (std::size_t i = 0; i < kLengths.size(); ++i) {
    const std::vector<uint8_t> m = random_bytes(kLengths[i], static_cast<uint32_t>(300 + i));
    const std::string want = reference_md5(m.data(), m.size());
    EXPECT_EQ(md5_hex(m.data(), m.size()), want) << "length " << m.size();
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{63}, std::size_t{65}, std::size_t{4099}}) {
      if (piece == 1 && m.size() > 4096) continue;
      ContentHasher h;
      for (std::size_t at = 0; at < m.size(); at += piece)
        h.wrote(m.data() + at, std::min(piece, m.size() - at), static_cast<int64_t>(at));
      const ContentDigests d = settled(h.finish());
      ASSERT_TRUE(d.valid);
      EXPECT_EQ(d.md5, want) << "length " << m.size() << " in pieces of " << piece;
    }
  }
}

TEST(Md5Lanes, MessagesOfEveryLengthSideBySide) {
  for (const Md5Lanes& impl : md5_lanes_available()) {
    SCOPED_TRACE(impl.name);
    std::vector<std::vector<uint8_t>> messages;
    // Twice the lengths, in two orders, so that there are more messages than lanes.
    for (std::size_t i = 0; i < kLengths.size(); ++i) messages.push_back(random_bytes(kLengths[i], static_cast<uint32_t>(i)));
    for (std::size_t i = kLengths.size(); i-- > 0;) messages.push_back(random_bytes(kLengths[i], static_cast<uint32_t>(100 + i)));
    std::vector<Md5State> states(messages.size());
    std::vector<Md5Feed> feeds;
    std::vector<Md5Feed*> order;
    for (std::size_t i = 0; i < messages.size(); ++i) {
      feeds.emplace_back(states[i]);
      feeds.back().add(messages[i].data(), messages[i].size(), true);
    }
    for (Md5Feed& f : feeds) order.push_back(&f);
    md5_hash_feeds(impl, order);
    for (std::size_t i = 0; i < messages.size(); ++i) {
      EXPECT_TRUE(states[i].ended);
      EXPECT_EQ(states[i].hex_digest(), reference_md5(messages[i].data(), messages[i].size())) << "length " << messages[i].size();
    }
  }
}

// Messages handed over in pieces of odd sizes (some of them zeros without bytes), over several
// rounds of hashing, the way files reach the hashing thread batch by batch; a single message
// at a time, and the published digests of RFC 1321.
TEST(Md5Lanes, MessagesInPiecesOverSeveralRounds) {
  for (const Md5Lanes& impl : md5_lanes_available()) {
    SCOPED_TRACE(impl.name);
    std::mt19937 gen(5);
    constexpr std::size_t kMessages = 37;
    constexpr std::size_t kRounds = 6;
    std::vector<std::vector<uint8_t>> content(kMessages);
    std::vector<Md5State> states(kMessages);
    std::vector<std::vector<uint8_t>> kept;  // the pieces' bytes, alive until hashed
    for (std::size_t round = 0; round < kRounds; ++round) {
      std::vector<Md5Feed> feeds;
      feeds.reserve(kMessages);
      for (std::size_t m = 0; m < kMessages; ++m) {
        // Message m has pieces in some rounds only; all end in the last round.
        const bool last = round + 1 == kRounds;
        if (!last && (gen() % 3 == 0)) continue;
        feeds.emplace_back(states[m]);
        const std::size_t pieces = gen() % 4;
        for (std::size_t p = 0; p < pieces; ++p) {
          const std::size_t n = kLengths[gen() % kLengths.size()];
          if (gen() % 4 == 0) {
            feeds.back().add(nullptr, n, false);
            content[m].insert(content[m].end(), n, 0);
          } else {
            kept.push_back(random_bytes(n, static_cast<uint32_t>(gen())));
            feeds.back().add(kept.back().data(), n, false);
            content[m].insert(content[m].end(), kept.back().begin(), kept.back().end());
          }
        }
        if (last) feeds.back().add(nullptr, 0, true);
      }
      std::vector<Md5Feed*> order;
      for (Md5Feed& f : feeds) order.push_back(&f);
      md5_hash_feeds(impl, order);
    }
    for (std::size_t m = 0; m < kMessages; ++m) {
      EXPECT_EQ(states[m].hex_digest(), reference_md5(content[m].data(), content[m].size())) << "message " << m;
    }

    const std::vector<std::pair<std::string, std::string>> published = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& [text, digest] : published) {
      Md5State s;
      Md5Feed f(s);
      f.add(reinterpret_cast<const uint8_t*>(text.data()), text.size(), true);
      Md5Feed* one[] = {&f};
      md5_hash_feeds(impl, one);
      EXPECT_EQ(s.hex_digest(), digest) << text;
    }
  }
}

// Each lane implementation against the plain block function on the same blocks, every lane
// with its own bytes and its own starting words.
TEST(Md5Lanes, LaneBlocksMatchThePlainBlockFunction) {
  EXPECT_EQ(0xd76aa478u, static_cast<uint32_t>(std::floor(std::fabs(std::sin(1.0)) * 4294967296.0)));
  constexpr std::size_t kBlocks = 3;
  for (const Md5Lanes& impl : md5_lanes_available()) {
    SCOPED_TRACE(impl.name);
    std::vector<std::vector<uint8_t>> data;
    const uint8_t* ptrs[kMd5MaxLanes];
    uint32_t state[4 * kMd5MaxLanes];
    std::mt19937 gen(9);
    for (std::size_t l = 0; l < kMd5MaxLanes; ++l) {
      data.push_back(random_bytes(64 * kBlocks, static_cast<uint32_t>(l + 1)));
      ptrs[l] = data.back().data();
      for (std::size_t w = 0; w < 4; ++w) state[w * kMd5MaxLanes + l] = static_cast<uint32_t>(gen());
    }
    uint32_t want[kMd5MaxLanes][4];
    for (std::size_t l = 0; l < impl.lanes; ++l) {
      for (std::size_t w = 0; w < 4; ++w) want[l][w] = state[w * kMd5MaxLanes + l];
      md5_blocks_scalar(want[l], ptrs[l], kBlocks);
    }
    impl.blocks(state, ptrs, kBlocks);
    for (std::size_t l = 0; l < impl.lanes; ++l) {
      for (std::size_t w = 0; w < 4; ++w) EXPECT_EQ(state[w * kMd5MaxLanes + l], want[l][w]) << "lane " << l << " word " << w;
    }
  }
}

// Restores on two threads hand the hashing threads hundreds of small files and a few larger ones
// before anyone waits for a digest, so that the MD5 thread finds many files in its batches and
// hashes them side by side. Some are written out of order, with holes, or cut at the end.
TEST(Md5Lanes, ManyFilesRestoredAtOnceEachGetTheirOwnDigests) {
  constexpr std::size_t kPerThread = 300;
  struct Result {
    ContentDigests digests;
    std::vector<uint8_t> content;
  };
  std::vector<Result> results(2 * kPerThread);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < 2; ++t) {
    threads.emplace_back([&results, t] {
      std::mt19937 gen(static_cast<uint32_t>(40 + t));
      for (std::size_t k = 0; k < kPerThread; ++k) {
        const std::size_t size = k % 50 == 7 ? 300000 + gen() % 100000 : gen() % 20000;
        Result& r = results[t * kPerThread + k];
        r.content = random_bytes(size, static_cast<uint32_t>(gen()));
        ContentHasher h(true);
        switch (k % 4) {
          case 0:  // front to back in one write
            h.wrote(r.content.data(), size, 0);
            break;
          case 1: {  // the second half first
            const std::size_t half = size / 2;
            h.wrote(r.content.data() + half, size - half, static_cast<int64_t>(half));
            h.wrote(r.content.data(), half, 0);
            break;
          }
          case 2: {  // a hole of zeros in the middle, and the length set past the last write
            const std::size_t third = size / 3;
            const std::size_t tail = std::min<std::size_t>(5, size - 2 * third);
            std::fill(r.content.begin() + static_cast<std::ptrdiff_t>(third), r.content.begin() + static_cast<std::ptrdiff_t>(2 * third), 0);
            std::fill(r.content.end() - static_cast<std::ptrdiff_t>(tail), r.content.end(), 0);
            h.wrote(r.content.data(), third, 0);
            h.wrote(r.content.data() + 2 * third, size - tail - 2 * third, static_cast<int64_t>(2 * third));
            h.resized(static_cast<int64_t>(size));
            break;
          }
          default: {  // written long, then cut
            std::vector<uint8_t> longer = r.content;
            longer.resize(size + 777, 0xab);
            h.wrote(longer.data(), longer.size(), 0);
            h.resized(static_cast<int64_t>(size));
            break;
          }
        }
        r.digests = h.finish();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (std::size_t i = 0; i < results.size(); ++i) {
    const ContentDigests d = settled(results[i].digests);
    ASSERT_TRUE(d.valid) << "file " << i;
    EXPECT_EQ(d.md5, reference_md5(results[i].content.data(), results[i].content.size())) << "file " << i;
    EXPECT_EQ(d.sha256, sha256_hex(results[i].content.data(), results[i].content.size())) << "file " << i;
  }
}

}  // namespace
}  // namespace norvex
