// The file type tests on sample files made by real tools (tests/fixtures/builders/carve_samples.sh):
// each start names its type, each walk finds the file's own end behind it whatever follows,
// and cut or missing data ends the walk as broken or undecided, never as whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "carve/file_types.h"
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

}  // namespace
}  // namespace norvex::carve
