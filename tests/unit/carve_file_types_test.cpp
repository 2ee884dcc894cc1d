// The file type tests on sample files made by real tools (tests/fixtures/builders/carve_samples.sh):
// each start names its type, each walk finds the file's own end behind it whatever follows,
// and cut or missing data ends the walk as broken or undecided, never as whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <zlib.h>

#include "carve/file_types.h"
#include "carve/search.h"
#include "support/bytes_reader.h"
#include "support/test_support.h"

namespace norvex::carve {
namespace {

using Outcome = WalkResult::Outcome;

struct Sample {
  const char* file;
  const char* type;
};

constexpr Sample kSamples[] = {
    {"sample.jpg", "JPEG"},   {"sample.png", "PNG"},     {"sample.gif", "GIF"},
    {"sample.bmp", "BMP"},    {"sample.tif", "TIFF"},    {"sample.webp", "WebP"},
    {"sample.wav", "WAV"},    {"sample.flac", "FLAC"},   {"sample.ogg", "OGG"},
    {"sample.mp3", "MP3"},    {"sample.mp4", "MP4"},     {"sample.pdf", "PDF"},
    {"sample.zip", "ZIP"},    {"sample-descriptor.zip", "ZIP"},
    {"sample.docx", "DOCX"},  {"sample.xlsx", "XLSX"},   {"sample.pptx", "PPTX"},
    {"sample.odt", "ODT"},    {"sample.ods", "ODS"},     {"sample.odp", "ODP"},
    {"sample.epub", "EPUB"},  {"sample.sqlite", "SQLite"}, {"sample.rtf", "RTF"},
    {"sample-exif.tif", "TIFF"}, {"sample.doc", "OLE2"},
};

std::vector<uint8_t> sample(const std::string& name) { return test::read_file(test::fixture_path("carve/" + name)); }

ByteView head_of(const std::vector<uint8_t>& d) { return ByteView(d.data(), std::min(d.size(), kHeadBytes)); }

TEST(CarveFileTypes, EachSampleStartIsNamedByItsTypeAndItsExtension) {
  for (const Sample& s : kSamples) {
    const auto data = sample(s.file);
    ASSERT_FALSE(data.empty()) << s.file;
    const FileType* t = type_for_head(head_of(data));
    ASSERT_NE(t, nullptr) << s.file;
    EXPECT_EQ(t->name, s.type) << s.file;
    const std::string ext = std::string(s.file).substr(std::string(s.file).rfind('.') + 1);
    const FileType* by_ext = type_for_extension(ext);
    ASSERT_NE(by_ext, nullptr) << ext;
    EXPECT_TRUE(by_ext->starts(head_of(data))) << s.file;
  }
}

TEST(CarveFileTypes, ExtensionsAreFoundWithoutRegardToCaseOrDot) {
  EXPECT_EQ(type_for_extension("JPG")->name, "JPEG");
  EXPECT_EQ(type_for_extension(".Jpeg")->name, "JPEG");
  EXPECT_EQ(type_for_extension("MOV")->name, "MOV");
  EXPECT_EQ(type_for_extension("xls")->name, "OLE2");
  EXPECT_EQ(type_for_extension("xyz"), nullptr);
  EXPECT_EQ(type_for_extension(""), nullptr);
  EXPECT_EQ(type_for_extension("."), nullptr);
}

TEST(CarveFileTypes, WalksFindTheFilesOwnEndWhateverFollows) {
  int walked = 0;
  for (const Sample& s : kSamples) {
    const auto file = sample(s.file);
    const FileType* t = type_for_head(head_of(file));
    ASSERT_NE(t, nullptr) << s.file;
    if (!t->walk) continue;
    ++walked;
    for (int tail = 0; tail < 3; ++tail) {
      auto data = file;
      const auto after = tail == 0 ? std::vector<uint8_t>(65536, 0) : tail == 1 ? test::noise_bytes(65536, 99) : std::vector<uint8_t>{};
      data.insert(data.end(), after.begin(), after.end());
      const WalkResult r = t->walk(test::bytes_reader(data), data.size(), 64);
      EXPECT_EQ(r.outcome, Outcome::Whole) << s.file << " tail " << tail;
      EXPECT_EQ(r.end, file.size()) << s.file << " tail " << tail;
      // A limit below the file's end never yields the whole file (a PDF may still hold a
      // whole earlier revision).
      const WalkResult cut = t->walk(test::bytes_reader(data), file.size() - 1, 64);
      if (cut.outcome == Outcome::Whole) {
        EXPECT_LT(cut.end, file.size()) << s.file;
      }
      EXPECT_LE(cut.good, file.size() - 1) << s.file;
    }
  }
  EXPECT_GE(walked, 24);
}

TEST(CarveFileTypes, TheJpegSampleHoldsAThumbnailWhoseEndIsNotTheFilesEnd) {
  const auto jpg = sample("sample.jpg");
  // The embedded thumbnail brings an end-of-image marker well before the file's last bytes.
  int eoi = 0;
  for (std::size_t i = 0; i + 1 < jpg.size(); ++i) eoi += jpg[i] == 0xFF && jpg[i + 1] == 0xD9;
  ASSERT_GE(eoi, 2);
  const WalkResult r = type_for_extension("jpg")->walk(test::bytes_reader(jpg), jpg.size(), 16);
  EXPECT_EQ(r.outcome, Outcome::Whole);
  EXPECT_EQ(r.end, jpg.size());
}

TEST(CarveFileTypes, CutOrOverwrittenFilesBreakAndMissingReadsLeaveItUndecided) {
  for (const Sample& s : kSamples) {
    const auto file = sample(s.file);
    const FileType* t = type_for_head(head_of(file));
    if (!t || !t->walk) continue;
    // Cut at two thirds: the rest of the source is zeros or noise from another file. Formats
    // that only state their length (BMP, RIFF, SQLite, MP3 frames, RTF, a TIFF whose directory
    // comes before its uncompressed strips) cannot see that; the others' structure runs
    // through their content.
    const std::string_view n = t->name;
    const bool length_only = n == "BMP" || n == "WebP" || n == "WAV" || n == "SQLite" || n == "MP3" || n == "RTF" ||
                             std::string_view(s.file) == "sample-exif.tif";
    const std::size_t cut = file.size() * 2 / 3;
    for (int fill = 0; fill < 2 && !length_only; ++fill) {
      auto data = std::vector<uint8_t>(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(cut));
      const auto rest = fill == 0 ? std::vector<uint8_t>(file.size(), 0) : test::noise_bytes(file.size(), 5);
      data.insert(data.end(), rest.begin(), rest.end());
      const WalkResult r = t->walk(test::bytes_reader(data), data.size(), 64);
      EXPECT_NE(r.outcome, Outcome::Whole) << s.file << " fill " << fill;
      // Types whose data carries checksums know exactly how much is good.
      if (t->name == "PNG" || t->walk == type_for_extension("zip")->walk) {
        EXPECT_LE(r.good, cut) << s.file << " fill " << fill;
      }
    }
    // Nothing to read at all.
    EXPECT_EQ(t->walk(test::bytes_reader(file), file.size(), 0).outcome, Outcome::Unknown) << s.file;
    // The data stops short of the limit: broken, not whole and not undecided.
    const std::vector<uint8_t> half(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(file.size() / 2));
    const WalkResult r = t->walk(test::bytes_reader(half), file.size() * 4, 64);
    if (n == "MP3") {
      // A chain of frames may end anywhere: what is there is whole, and no more.
      EXPECT_LE(r.end, half.size());
    } else {
      EXPECT_EQ(r.outcome, Outcome::Broken) << s.file;
    }
    EXPECT_LE(r.good, half.size()) << s.file;
  }
}

TEST(CarveFileTypes, RandomAndZeroBytesStartNoFile) {
  const std::vector<uint8_t> zeros(kHeadBytes, 0);
  EXPECT_EQ(type_for_head(ByteView(zeros.data(), zeros.size())), nullptr);
  int found = 0;
  for (uint32_t seed = 1; seed <= 3000; ++seed) {
    const auto r = test::noise_bytes(kHeadBytes, seed);
    if (const FileType* t = type_for_head(ByteView(r.data(), r.size()))) {
      ++found;
      ADD_FAILURE() << "seed " << seed << " starts a " << t->name;
    }
  }
  EXPECT_EQ(found, 0);
}

// A file whose data ends early (as at the end of a volume) says, where its structure states
// it, how much the whole file was meant to hold and how much of that comes before the break:
// RIFF, BMP and SQLite by their stated length (the sample's own size), ISO media by its
// boxes, FLAC by the samples STREAMINFO counts (in frames of 192), PNG by the rows its whole IDAT chunks inflate
// to. More data before the break never gives less.
TEST(CarveFileTypes, ABrokenFileSaysHowMuchOfItWasMeantToHold) {
  enum class Meant { FileSize, UpToFileSize, OwnUnit };
  struct Case {
    const char* file;
    Meant meant;
  };
  const Case cases[] = {
      {"sample.wav", Meant::FileSize},      {"sample.webp", Meant::FileSize}, {"sample.bmp", Meant::FileSize},
      {"sample.sqlite", Meant::FileSize},   {"sample.mp4", Meant::UpToFileSize},
      {"sample-frames.flac", Meant::OwnUnit},      {"sample.png", Meant::OwnUnit},
  };
  for (const Case& c : cases) {
    const auto file = sample(c.file);
    const FileType* t = type_for_head(head_of(file));
    ASSERT_NE(t, nullptr) << c.file;
    uint64_t first_whole = 0, last_whole = 0, meant = 0;
    for (const double at : {0.3, 0.6, 0.95}) {
      SCOPED_TRACE(std::string(c.file) + " cut at " + std::to_string(at));
      const auto cut = static_cast<std::size_t>(at * static_cast<double>(file.size()));
      const std::vector<uint8_t> data(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(cut));
      const WalkResult r = t->walk(test::bytes_reader(data), file.size() * 4, 64);
      ASSERT_EQ(r.outcome, Outcome::Broken);
      ASSERT_GT(r.meant, 0u);
      EXPECT_LE(r.meant_whole, r.meant);
      if (c.meant == Meant::FileSize) {
        EXPECT_EQ(r.meant, file.size());
      }
      if (c.meant != Meant::OwnUnit) {
        EXPECT_GT(r.meant, cut);
        EXPECT_LE(r.meant, file.size());
        EXPECT_LE(r.meant_whole, r.good);
      } else if (meant != 0) {
        EXPECT_EQ(r.meant, meant);  // the same whole however much is there
      }
      meant = r.meant;
      EXPECT_GE(r.meant_whole, last_whole);
      if (at == 0.3) first_whole = r.meant_whole;
      last_whole = r.meant_whole;
    }
    // Where the whole part is counted through the content, a later break leaves more of it.
    if (c.meant == Meant::OwnUnit) {
      EXPECT_GT(last_whole, first_whole) << c.file;
    }
  }
}

// A PNG of noise (stored as good as uncompressed), 8-bit grey, its data in eight IDAT chunks;
// `inside` (another file) goes into the data of IDAT chunk `inside_chunk` (1..8) on its last
// sector boundary of the PNG, the chunk's CRC made over it.
struct NoisePng {
  std::vector<uint8_t> bytes;
  std::vector<std::size_t> chunk_at;  // IHDR, the eight IDAT, IEND
  std::size_t inside_at = 0;
};
NoisePng noise_png(uint32_t width, uint32_t height, const std::vector<uint8_t>& inside = {}, std::size_t inside_chunk = 0) {
  auto raw = test::noise_bytes((width + 1) * height, 31);
  for (uint32_t y = 0; y < height; ++y) raw[y * (width + 1)] = 0;  // filter: none
  std::vector<uint8_t> packed(compressBound(static_cast<uLong>(raw.size())));
  uLongf packed_size = static_cast<uLongf>(packed.size());
  EXPECT_EQ(compress(packed.data(), &packed_size, raw.data(), static_cast<uLong>(raw.size())), Z_OK);
  packed.resize(packed_size);
  auto be32_to = [](std::vector<uint8_t>& v, uint32_t x) {
    for (int i = 3; i >= 0; --i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
  };
  NoisePng png;
  png.bytes = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  auto chunk = [&](const char* type, std::vector<uint8_t> data, bool holds_inside) {
    png.chunk_at.push_back(png.bytes.size());
    if (holds_inside) {
      const std::size_t data_at = png.bytes.size() + 8;
      const std::size_t at = (data_at + data.size()) / 512 * 512;  // the chunk's last sector boundary
      data.insert(data.begin() + static_cast<std::ptrdiff_t>(std::min(at - data_at, data.size())), inside.begin(),
                  inside.end());
      png.inside_at = at;
    }
    be32_to(png.bytes, static_cast<uint32_t>(data.size()));
    const std::size_t start = png.bytes.size();
    png.bytes.insert(png.bytes.end(), type, type + 4);
    png.bytes.insert(png.bytes.end(), data.begin(), data.end());
    be32_to(png.bytes, static_cast<uint32_t>(crc32(0, png.bytes.data() + start, static_cast<uInt>(data.size() + 4))));
  };
  std::vector<uint8_t> ihdr;
  be32_to(ihdr, width);
  be32_to(ihdr, height);
  ihdr.insert(ihdr.end(), {8, 0, 0, 0, 0});  // 8-bit grey, not interlaced
  chunk("IHDR", ihdr, false);
  const std::size_t piece = (packed.size() + 7) / 8;
  for (std::size_t i = 0, k = 1; i < packed.size(); i += piece, ++k) {
    const auto from = packed.begin() + static_cast<std::ptrdiff_t>(i);
    chunk("IDAT", std::vector<uint8_t>(from, from + static_cast<std::ptrdiff_t>(std::min(piece, packed.size() - i))),
          k == inside_chunk && !inside.empty());
  }
  chunk("IEND", {}, false);
  return png;
}

// Broken at each IDAT chunk in turn: the rows whole are the share of the chunks before the
// break, within one chunk.
TEST(CarveFileTypes, ABrokenPngCountsTheRowsItsWholeChunksHold) {
  constexpr uint32_t kWidth = 64, kHeight = 256;
  const NoisePng noisy = noise_png(kWidth, kHeight);
  const auto& png = noisy.bytes;
  const auto& chunk_at = noisy.chunk_at;
  const FileType* t = type_for_extension("png");
  ASSERT_EQ(t->walk(test::bytes_reader(png), png.size(), 64).outcome, Outcome::Whole);
  for (std::size_t k = 1; k <= 8; ++k) {
    SCOPED_TRACE("CRC of IDAT chunk " + std::to_string(k) + " of 8 broken");
    auto bad = png;
    const std::size_t at = chunk_at[k];  // chunk_at[0] is IHDR
    bad[at + 8] ^= 0x55;
    const WalkResult r = t->walk(test::bytes_reader(bad), bad.size(), 64);
    ASSERT_EQ(r.outcome, Outcome::Broken);
    EXPECT_EQ(r.good, at);
    ASSERT_EQ(r.meant, uint64_t{kHeight} * (kWidth + 1));
    const double share = whole_share(r.meant_whole, r.meant);
    EXPECT_NEAR(share, static_cast<double>(k - 1) / 8, 1.0 / 8) << r.meant_whole;
    EXPECT_EQ(r.meant_whole % (kWidth + 1), 0u);  // whole rows only
  }
}

// A broken PNG with a whole JPEG inside its whole chunks (on a sector boundary): the search
// finds the JPEG and cuts the PNG where it starts, and counts the PNG's whole rows again in
// the bytes it restores: those of the chunks before the one the JPEG lies in.
TEST(CarveFileTypes, ABrokenFileCutWhereAnotherStartsCountsOnlyWhatItRestores) {
  constexpr uint32_t kWidth = 256, kHeight = 256;
  const auto jpeg = sample("sample.jpg");
  NoisePng png = noise_png(kWidth, kHeight, jpeg, 4);
  png.bytes[png.chunk_at[7] + 8] ^= 0x55;  // IDAT chunk 7 breaks
  std::vector<uint8_t> source = png.bytes;
  source.resize(source.size() + 8192, 0);
  std::vector<Find> finds;
  SearchOptions options;
  options.join = false;
  ContentSearch search(test::bytes_reader(source), source.size(), options, [&](const Find& f) { finds.push_back(f); },
                       [](uint64_t) { return true; });
  ASSERT_TRUE(search.search(0, source.size()));
  ASSERT_EQ(finds.size(), 2u);
  EXPECT_EQ(finds[0].type->name, "PNG");
  EXPECT_FALSE(finds[0].whole);
  EXPECT_EQ(finds[0].size, png.inside_at);
  EXPECT_EQ(finds[1].offset, png.inside_at);
  EXPECT_TRUE(finds[1].whole);
  ASSERT_EQ(finds[0].meant, uint64_t{kHeight} * (kWidth + 1));
  // The rows of chunks 1 to 3, within a chunk's worth.
  EXPECT_NEAR(whole_share(finds[0].meant_whole, finds[0].meant), 3.0 / 8, 1.0 / 8);
  EXPECT_LE(finds[0].meant_whole, uint64_t{kHeight} * (kWidth + 1) * 3 / 8 + (kWidth + 1));
}

// Stated sizes far past any data (a crafted header) give a share near nothing, never one
// above the whole, and the lowest broken rating; and the rating's scale itself.
TEST(CarveFileTypes, CraftedSizesAndTheRatingsScale) {
  auto le32 = [](std::vector<uint8_t>& v, std::size_t at, uint32_t x) {
    for (int i = 0; i < 4; ++i) v[at + static_cast<std::size_t>(i)] = static_cast<uint8_t>(x >> (8 * i));
  };
  auto be64 = [](std::vector<uint8_t>& v, std::size_t at, uint64_t x) {
    for (int i = 0; i < 8; ++i) v[at + static_cast<std::size_t>(i)] = static_cast<uint8_t>(x >> (8 * (7 - i)));
  };
  struct Crafted {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  std::vector<Crafted> crafted;
  {
    auto wav = sample("sample.wav");
    le32(wav, 4, 0xFFFFFFFFu);
    le32(wav, 40, 0xFFFFFFF0u);  // the data chunk as well
    crafted.push_back({"RIFF of 4 GiB", wav});
  }
  for (const uint64_t size : {uint64_t{1} << 63, UINT64_MAX, UINT64_MAX - 7}) {
    auto mp4 = sample("sample.mp4");
    // ftyp (28 bytes), then the media box as a 64-bit size: "1", "mdat", size.
    std::vector<uint8_t> box(16, 0);
    box[3] = 1;
    std::memcpy(box.data() + 4, "mdat", 4);
    be64(box, 8, size);
    mp4.insert(mp4.begin() + 28, box.begin(), box.end());
    mp4.resize(mp4.size() + 8192);
    crafted.push_back({"ISO box of 2^63 and more", mp4});
  }
  {
    auto bmp = sample("sample.bmp");
    le32(bmp, 2, 0xFFFFFFFFu);
    crafted.push_back({"BMP of 4 GiB", bmp});
  }
  {
    // EBML header, then a Segment whose 8-byte size is the largest that is not "unknown".
    std::vector<uint8_t> mkv = {0x1a, 0x45, 0xdf, 0xa3, 0x8b, 0x42, 0x82, 0x88, 'm',  'a',  't',  'r',
                                'o',  's',  'k',  'a',  0x18, 0x53, 0x80, 0x67, 0x01, 0xff, 0xff, 0xff,
                                0xff, 0xff, 0xff, 0xfe};
    mkv.resize(8192, 0);
    crafted.push_back({"EBML segment of 2^56", mkv});
  }
  for (const Crafted& c : crafted) {
    SCOPED_TRACE(c.name);
    const FileType* t = type_for_head(head_of(c.bytes));
    ASSERT_NE(t, nullptr);
    const WalkResult r = t->walk(test::bytes_reader(c.bytes), c.bytes.size(), 64);
    ASSERT_EQ(r.outcome, Outcome::Broken);
    ASSERT_GT(r.meant, c.bytes.size());
    EXPECT_LE(r.meant_whole, c.bytes.size());
    const double share = whole_share(r.meant_whole, r.meant);
    EXPECT_GE(share, 0.0);
    EXPECT_LT(share, 0.01);
    Find f;
    f.meant = r.meant;
    f.meant_whole = r.meant_whole;
    EXPECT_EQ(find_quality(f), 1);
  }

  struct Rated {
    bool whole;
    uint64_t meant_whole, meant;
    int quality;
  };
  const Rated scale[] = {
      {true, 0, 0, 100},   {false, 0, 0, 33},   {false, 7, 0, 33},   {false, 0, 10, 1},
      {false, 1, 66, 1},   {false, 2, 66, 2},   {false, 5, 10, 33},  {false, 65, 66, 65},
      {false, 10, 10, 66}, {false, 11, 10, 66}, {false, UINT64_MAX, UINT64_MAX, 66},
      {false, 1, UINT64_MAX, 1}, {false, UINT64_MAX / 2, UINT64_MAX, 32},
  };
  for (const Rated& q : scale) {
    Find f;
    f.whole = q.whole;
    f.meant = q.meant;
    f.meant_whole = q.meant_whole;
    EXPECT_EQ(find_quality(f), q.quality) << q.meant_whole << " of " << q.meant;
  }
}

}  // namespace
}  // namespace norvex::carve
