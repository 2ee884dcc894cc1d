// The JPEG decode check of the content search: a JPEG whose markers are whole but whose
// compressed data holds foreign bytes is not taken as whole.
#include "carve/jpeg_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>
// jpeglib.h wants size_t and FILE declared first.
#include <jpeglib.h>

#include "carve/search.h"
#include "support/bytes_reader.h"
#include "support/test_support.h"

namespace norvex::carve {
namespace {

std::vector<uint8_t> sample_jpeg() { return test::read_file(test::fixture_path("carve/sample.jpg")); }

// Where the compressed data of the last scan starts: after the SOS segment.
std::size_t scan_data_start(const std::vector<uint8_t>& j) {
  std::size_t at = 0;
  for (std::size_t i = 2; i + 3 < j.size();) {
    if (j[i] != 0xFF) return at;
    const std::size_t len = (std::size_t{j[i + 2]} << 8) | j[i + 3];
    if (j[i + 1] == 0xDA) return i + 2 + len;
    i += 2 + len;
  }
  return at;
}

// The JPEG with `n` bytes of its compressed data, from a third of the way in, replaced by
// pseudo-random bytes that hold no marker (no 0xFF): every marker still stands.
std::vector<uint8_t> damaged(std::vector<uint8_t> j, std::size_t n) {
  const std::size_t start = scan_data_start(j);
  const std::size_t at = start + (j.size() - start) / 3;
  uint32_t seed = 77;
  for (std::size_t i = at; i < at + n && i + 2 < j.size(); ++i) {
    seed = seed * 1664525u + 1013904223u;
    j[i] = static_cast<uint8_t>((seed >> 24) % 0xFF);
  }
  return j;
}

TEST(CarveJpegCheck, CleanDamagedCutAndHugeJpegs) {
  const auto jpeg = sample_jpeg();
  ASSERT_GT(scan_data_start(jpeg), 0u);
  EXPECT_EQ(check_jpeg_decodes(test::bytes_reader(jpeg), jpeg.size()), JpegDecode::Clean);

  // The marker walk still finds the whole file; the decoder does not.
  const auto bad = damaged(jpeg, 300);
  const FileType* t = type_for_extension("jpg");
  const WalkResult walked = t->walk(test::bytes_reader(bad), bad.size(), 64);
  EXPECT_EQ(walked.outcome, WalkResult::Outcome::Whole);
  EXPECT_EQ(check_jpeg_decodes(test::bytes_reader(bad), bad.size()), JpegDecode::Corrupt);

  // Data that ends early.
  EXPECT_EQ(check_jpeg_decodes(test::bytes_reader(jpeg), jpeg.size() * 2 / 3), JpegDecode::Corrupt);

  // A header asking for a picture far larger than any camera's is not decoded.
  auto huge = jpeg;
  for (std::size_t i = 2; i + 8 < huge.size();) {
    const std::size_t len = (std::size_t{huge[i + 2]} << 8) | huge[i + 3];
    if (huge[i + 1] >= 0xC0 && huge[i + 1] <= 0xC2) {
      huge[i + 5] = huge[i + 7] = 0x75;  // 30000 x 30000
      huge[i + 6] = huge[i + 8] = 0x30;
      break;
    }
    i += 2 + len;
  }
  EXPECT_EQ(check_jpeg_decodes(test::bytes_reader(huge), huge.size()), JpegDecode::Unknown);
}

// Rows of a picture decoded at full size by libjpeg, its warnings silenced; empty when it gives
// up. Rows past a break come out as libjpeg makes them of what follows.
struct QuietErrors {
  jpeg_error_mgr mgr{};
  std::jmp_buf jump{};
};
std::vector<std::vector<JSAMPLE>> decode_rows(const std::vector<uint8_t>& bytes) {
  jpeg_decompress_struct d{};
  QuietErrors err;
  d.err = jpeg_std_error(&err.mgr);
  err.mgr.emit_message = [](j_common_ptr, int) {};
  err.mgr.error_exit = [](j_common_ptr c) { std::longjmp(reinterpret_cast<QuietErrors*>(c->err)->jump, 1); };
  std::vector<std::vector<JSAMPLE>> rows;
  if (setjmp(err.jump) != 0) {
    jpeg_destroy_decompress(&d);
    return rows;
  }
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&d, TRUE);
  jpeg_start_decompress(&d);
  std::vector<JSAMPLE> row(static_cast<std::size_t>(d.output_width) * static_cast<std::size_t>(d.output_components));
  while (d.output_scanline < d.output_height) {
    JSAMPROW r[1] = {row.data()};
    if (jpeg_read_scanlines(&d, r, 1) != 1) break;
    rows.push_back(row);
  }
  jpeg_destroy_decompress(&d);
  return rows;
}

// A noisy picture encoded by libjpeg in memory, as the table of cases asks.
struct Encoding {
  const char* name;
  int width, height, components;
  int h0, v0;            // the first component's sampling factors (the others 1x1)
  int restart_interval;  // in MCUs; 0: none
  int restart_rows;      // in MCU rows; 0: none
  bool optimize;         // Huffman tables made for the picture
  bool progressive;
};

std::vector<uint8_t> encode(const Encoding& e, uint32_t seed) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = static_cast<JDIMENSION>(e.width);
  c.image_height = static_cast<JDIMENSION>(e.height);
  c.input_components = e.components;
  c.in_color_space = e.components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 85, TRUE);
  c.comp_info[0].h_samp_factor = e.h0;
  c.comp_info[0].v_samp_factor = e.v0;
  c.restart_interval = static_cast<unsigned>(e.restart_interval);
  c.restart_in_rows = e.restart_rows;
  c.optimize_coding = e.optimize ? TRUE : FALSE;
  if (e.progressive) jpeg_simple_progression(&c);
  jpeg_start_compress(&c, TRUE);
  // Smooth gradients with noise over them: long runs of zeros and busy blocks both.
  const auto noise = test::noise_bytes(static_cast<std::size_t>(e.width * e.height * e.components), seed);
  std::vector<JSAMPLE> row(static_cast<std::size_t>(e.width * e.components));
  while (c.next_scanline < c.image_height) {
    const int y = static_cast<int>(c.next_scanline);
    for (int x = 0; x < e.width * e.components; ++x)
      row[static_cast<std::size_t>(x)] = static_cast<JSAMPLE>(
          (x * 2 + y) / 3 + (noise[static_cast<std::size_t>(y * e.width * e.components + x)] % (y < e.height / 2 ? 8 : 96)));
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&c, rows, 1);
  }
  jpeg_finish_compress(&c);
  std::vector<uint8_t> bytes(out, out + size);
  jpeg_destroy_compress(&c);
  std::free(out);
  return bytes;
}

// Damage of the kinds a carved JPEG meets, placed by a seed: foreign bytes over part of the
// compressed data (noise, or another picture's compressed data), one byte changed, bytes
// missing or added, the data cut short, a header byte changed.
std::vector<uint8_t> mutate(const std::vector<uint8_t>& j, const std::vector<uint8_t>& other, uint32_t seed) {
  auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  std::vector<uint8_t> m = j;
  const std::size_t start = scan_data_start(j);
  const std::size_t data = j.size() - 2 - start;
  const std::size_t at = start + next() % data;
  const std::size_t n = 1 + next() % std::min<std::size_t>(data, 700);
  switch (next() % 7) {
    case 0: {  // noise over the data
      const auto noise = test::noise_bytes(n, seed);
      for (std::size_t i = 0; i < n && at + i < j.size() - 2; ++i) m[at + i] = noise[i];
      break;
    }
    case 1: {  // another picture's compressed data over it
      const std::size_t from = scan_data_start(other) + next() % (other.size() - 2 - scan_data_start(other));
      for (std::size_t i = 0; i < n && at + i < j.size() - 2 && from + i < other.size() - 2; ++i) m[at + i] = other[from + i];
      break;
    }
    case 2:
      m[at] = static_cast<uint8_t>(m[at] ^ (1u << (next() % 8)));
      break;
    case 3:
      m.erase(m.begin() + static_cast<std::ptrdiff_t>(at), m.begin() + static_cast<std::ptrdiff_t>(std::min(at + n % 40 + 1, j.size() - 2)));
      break;
    case 4: {
      const auto noise = test::noise_bytes(n % 40 + 1, seed);
      m.insert(m.begin() + static_cast<std::ptrdiff_t>(at), noise.begin(), noise.end());
      break;
    }
    case 5:
      m.resize(at);
      break;
    default:
      m[next() % start] = static_cast<uint8_t>(next());
      break;
  }
  return m;
}

// The walk of the Huffman codes stands in for libjpeg's decoding: wherever it answers, its
// answer must be libjpeg's, on clean pictures of every layout and on damaged ones.
TEST(CarveJpegCheck, TheCodeWalkAnswersAsLibjpegDoes) {
  const Encoding cases[] = {
      {"4:2:0", 203, 141, 3, 2, 2, 0, 0, false, false},
      {"4:4:4 restarts every 3 MCUs", 120, 77, 3, 1, 1, 3, 0, false, false},
      {"4:2:2 restarts every row, own tables", 150, 64, 3, 2, 1, 0, 1, true, false},
      {"grey", 97, 61, 1, 1, 1, 0, 0, false, false},
      {"grey restarts every MCU, own tables", 64, 40, 1, 1, 1, 1, 0, true, false},
      {"progressive", 120, 80, 3, 2, 2, 0, 0, false, true},
  };
  int decided_clean = 0, decided_corrupt = 0, left = 0;
  int shares_checked = 0;
  for (const Encoding& e : cases) {
    SCOPED_TRACE(e.name);
    const auto jpeg = encode(e, 11);
    const auto other = encode(e, 12);
    ASSERT_EQ(decode_jpeg(test::bytes_reader(jpeg), jpeg.size()), JpegDecode::Clean);
    const auto whole_rows = decode_rows(jpeg);
    const JpegDecode walked = walk_jpeg_codes(test::bytes_reader(jpeg), jpeg.size());
    EXPECT_EQ(walked, e.progressive ? JpegDecode::Unknown : JpegDecode::Clean);
    EXPECT_EQ(check_jpeg_decodes(test::bytes_reader(jpeg), jpeg.size()), JpegDecode::Clean);
    for (uint32_t seed = 1; seed <= 60; ++seed) {
      const auto m = mutate(jpeg, other, seed * 7919u);
      SCOPED_TRACE("mutation seed " + std::to_string(seed * 7919u));
      const JpegDecode libjpeg = decode_jpeg(test::bytes_reader(m), m.size());
      const JpegDecode walk = walk_jpeg_codes(test::bytes_reader(m), m.size());
      if (walk != JpegDecode::Unknown) {
        EXPECT_EQ(walk, libjpeg);
      }
      EXPECT_EQ(check_jpeg_decodes(test::bytes_reader(m), m.size()), libjpeg);
      // The share it gives of a damaged picture is no more than the rows that still come out
      // as the whole picture's, within the MCU row (with restart markers, the interval) that
      // holds the break. Without restart markers a stretch the codes pass over can show only
      // far on, so that share is not held to it.
      JpegWhole part;
      if (e.restart_interval + e.restart_rows > 0 &&
          check_jpeg_decodes(test::bytes_reader(m), m.size(), &part) == JpegDecode::Corrupt && part.all > 0 &&
          std::equal(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(scan_data_start(jpeg)), m.begin())) {
        const auto rows = decode_rows(m);
        std::size_t same = 0;
        while (same < rows.size() && same < whole_rows.size() && rows[same] == whole_rows[same]) ++same;
        EXPECT_LE(static_cast<double>(part.whole) / static_cast<double>(part.all),
                  static_cast<double>(same) / e.height + 8.0 * e.v0 / e.height + 1e-9);
        ++shares_checked;
      }
      (walk == JpegDecode::Clean ? decided_clean : walk == JpegDecode::Corrupt ? decided_corrupt : left)++;
    }
  }
  // A Huffman table with more codes of one length than that length holds (the counts moved,
  // their sum kept): libjpeg refuses it, the walk leaves it to libjpeg.
  auto overfull = encode(cases[0], 11);
  for (std::size_t i = 2; i + 21 < overfull.size();) {
    const std::size_t len = (std::size_t{overfull[i + 2]} << 8) | overfull[i + 3];
    if (overfull[i + 1] == 0xC4) {
      uint8_t* counts = &overfull[i + 5];  // lengths 1 to 16
      int moved = 0;
      for (int l = 15; l >= 1 && moved < 3; --l)
        while (counts[l] > 0 && moved < 3) {
          --counts[l];
          ++moved;
        }
      counts[0] = static_cast<uint8_t>(counts[0] + moved);
      break;
    }
    i += 2 + len;
  }
  EXPECT_EQ(walk_jpeg_codes(test::bytes_reader(overfull), overfull.size()), JpegDecode::Unknown);
  EXPECT_EQ(check_jpeg_decodes(test::bytes_reader(overfull), overfull.size()), JpegDecode::Corrupt);

  // The walk decides most damaged pictures itself (or it saves nothing).
  EXPECT_GT(decided_corrupt, left);
  EXPECT_GT(decided_clean, 0);
  EXPECT_GT(shares_checked, 40);
}

TEST(CarveJpegCheck, TheSearchRatesADamagedJpegAsNotWhole) {
  const auto jpeg = sample_jpeg();
  const auto bad = damaged(jpeg, 300);
  // Two clusters' room for each, the damaged one first.
  constexpr std::size_t kSlot = 8192;
  ASSERT_LT(jpeg.size(), kSlot);
  std::vector<uint8_t> source(3 * kSlot, 0);
  std::copy(bad.begin(), bad.end(), source.begin());
  std::copy(jpeg.begin(), jpeg.end(), source.begin() + kSlot);
  std::vector<Find> finds;
  SearchOptions options;
  options.step = 4096;
  ContentSearch search(test::bytes_reader(source), source.size(), options, [&](const Find& f) { finds.push_back(f); },
                       [](uint64_t) { return true; });
  ASSERT_TRUE(search.search(0, source.size()));
  ASSERT_EQ(finds.size(), 2u);
  EXPECT_EQ(finds[0].offset, 0u);
  EXPECT_FALSE(finds[0].whole);
  EXPECT_EQ(finds[0].size, bad.size());
  // Its data decodes up to the foreign bytes, a third of the way in: rated by that share.
  ASSERT_GT(finds[0].meant, 0u);
  EXPECT_LT(finds[0].meant_whole, finds[0].meant);
  EXPECT_GE(find_quality(finds[0]), 1);
  EXPECT_LE(find_quality(finds[0]), 66);
  EXPECT_EQ(find_quality(finds[1]), 100);
  EXPECT_EQ(finds[1].offset, kSlot);
  EXPECT_TRUE(finds[1].whole);
  EXPECT_EQ(finds[1].size, jpeg.size());
}


// A picture cut short and followed by zeros, by noise, or at once by the next picture is
// found broken and rated by the share of it that decodes whole: the share is the share of the
// picture's rows that come out as the whole picture's do (within an MCU row, and the few MCUs
// that foreign bytes can pass for codes), its rating lies in 1..66 and rises with the cut;
// a progressive picture, whose rows say nothing until all its scans are read, keeps 33.
TEST(CarveJpegCheck, ABrokenPictureIsRatedByTheShareThatDecodes) {
  const Encoding cases[] = {
      {"4:2:0", 160, 400, 3, 2, 2, 0, 0, false, false},
      {"4:4:4 restarts every row", 160, 240, 3, 1, 1, 0, 1, false, false},
      {"grey, own tables", 96, 300, 1, 1, 1, 0, 0, true, false},
      {"progressive", 160, 240, 3, 2, 2, 0, 0, false, true},
  };
  const char* fills[] = {"zeros", "noise", "next picture"};
  for (const Encoding& e : cases) {
    const auto jpeg = encode(e, 21);
    const auto next = encode(Encoding{"next", 64, 48, 3, 2, 2, 0, 0, false, false}, 22);
    const auto whole_rows = decode_rows(jpeg);
    ASSERT_EQ(whole_rows.size(), static_cast<std::size_t>(e.height)) << e.name;
    const std::size_t start = scan_data_start(jpeg);
    const double mcu_row = (e.progressive ? 16.0 : 8.0 * e.v0) / e.height;
    for (int fill = 0; fill < 3; ++fill) {
      int last_quality = 0;
      for (const double cut_at : {0.2, 0.5, 0.85}) {
        SCOPED_TRACE(std::string(e.name) + ", " + fills[fill] + ", cut at " + std::to_string(cut_at));
        // Cut on a sector boundary; the next picture starts there, or two sectors on.
        const std::size_t cut = (start + static_cast<std::size_t>(cut_at * static_cast<double>(jpeg.size() - start))) / 512 * 512;
        std::vector<uint8_t> source(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(cut));
        if (fill != 2) {
          const auto gap = fill == 0 ? std::vector<uint8_t>(1024, 0) : test::noise_bytes(1024, 23);
          source.insert(source.end(), gap.begin(), gap.end());
        }
        source.insert(source.end(), next.begin(), next.end());
        source.resize(source.size() + 4096, 0);
        std::vector<Find> finds;
        SearchOptions options;
        options.join = false;
        ContentSearch search(test::bytes_reader(source), source.size(), options,
                             [&](const Find& f) { finds.push_back(f); }, [](uint64_t) { return true; });
        ASSERT_TRUE(search.search(0, source.size()));
        ASSERT_GE(finds.size(), 1u);
        const Find& f = finds[0];
        ASSERT_EQ(f.offset, 0u);
        ASSERT_FALSE(f.whole);
        ASSERT_GE(f.size, cut);
        const int q = find_quality(f);
        if (e.progressive) {
          EXPECT_EQ(f.meant, 0u);
          EXPECT_EQ(q, 33);
          continue;
        }
        ASSERT_GT(f.meant, 0u);
        const double share = static_cast<double>(f.meant_whole) / static_cast<double>(f.meant);
        // The truth: the restored bytes decode to the whole picture's rows up to where?
        const auto rows = decode_rows(std::vector<uint8_t>(source.begin(), source.begin() + static_cast<std::ptrdiff_t>(f.size)));
        std::size_t same = 0;
        while (same < rows.size() && rows[same] == whole_rows[same]) ++same;
        const double true_share = static_cast<double>(same) / e.height;
        EXPECT_NEAR(share, true_share, mcu_row * 1.5) << "rows the same: " << same;
        if (fill == 0) {
          // libjpeg, where the walk leaves it to decide, says the same by the rows it makes.
          const std::vector<uint8_t> cut_only(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(cut));
          JpegWhole by_rows;
          decode_jpeg(test::bytes_reader(cut_only), cut_only.size(), &by_rows);
          ASSERT_GT(by_rows.all, 0u);
          EXPECT_NEAR(static_cast<double>(by_rows.whole) / static_cast<double>(by_rows.all), true_share, mcu_row * 1.5);
        }
        EXPECT_GE(q, 1);
        EXPECT_LE(q, 66);
        EXPECT_EQ(q, std::max(1, static_cast<int>(share * 66)));
        EXPECT_GT(q, last_quality);
        last_quality = q;
      }
    }
  }
}

// The search asks the source to read ahead only inside the ranges it searches, in order, and
// the finds are the same with the hint as without it.
TEST(CarveSearchReadAhead, HintsStayInsideTheSearchedRanges) {
  const auto jpeg = sample_jpeg();
  constexpr std::size_t kMiB = 1 << 20;
  std::vector<uint8_t> source(40 * kMiB, 0);
  // Pictures inside both ranges and in the space between them.
  for (std::size_t at : {std::size_t{4096}, 20 * kMiB, 27 * kMiB, 35 * kMiB})
    std::copy(jpeg.begin(), jpeg.end(), source.begin() + static_cast<std::ptrdiff_t>(at));
  const std::pair<uint64_t, uint64_t> ranges[] = {{0, 24 * kMiB}, {30 * kMiB, 10 * kMiB}};
  auto run = [&](bool hint, std::vector<std::pair<uint64_t, uint64_t>>& hints) {
    std::vector<uint64_t> found;
    SearchOptions options;
    options.step = 4096;
    if (hint) options.will_need = [&hints](uint64_t offset, uint64_t length) { hints.emplace_back(offset, length); };
    ContentSearch search(test::bytes_reader(source), source.size(), options,
                         [&](const Find& f) { found.push_back(f.offset); }, [](uint64_t) { return true; });
    for (const auto& [offset, length] : ranges) EXPECT_TRUE(search.search(offset, length));
    return found;
  };
  std::vector<std::pair<uint64_t, uint64_t>> hints, none;
  const auto with = run(true, hints);
  EXPECT_EQ(with, run(false, none));
  EXPECT_EQ(with, (std::vector<uint64_t>{4096, 20 * kMiB, 35 * kMiB}));
  ASSERT_FALSE(hints.empty());
  uint64_t last_end = 0;
  for (const auto& [offset, length] : hints) {
    EXPECT_GT(length, 0u);
    EXPECT_GE(offset, last_end);  // each byte hinted once, in order
    last_end = offset + length;
    const bool inside = std::any_of(std::begin(ranges), std::end(ranges), [&](const auto& r) {
      return offset >= r.first && offset + length <= r.first + r.second;
    });
    EXPECT_TRUE(inside) << offset << "+" << length;
  }
  // Both ranges were hinted whole.
  EXPECT_EQ(hints.front().first, 0u);
  EXPECT_EQ(last_end, 40 * kMiB);
}

}  // namespace
}  // namespace norvex::carve
