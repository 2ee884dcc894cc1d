// The join of files split in two, on sources laid out in memory: each sample's first piece,
// another file's clusters, then its second piece. The pieces are found where they are; a
// second piece that is missing, or that is not the file's own (cut one cluster short), gives
// no join.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "carve/join.h"
#include "carve/search.h"
#include "support/bytes_reader.h"
#include "support/test_support.h"

namespace norvex::carve {
namespace {

constexpr std::size_t kStep = 512;

std::vector<uint8_t> sample(const std::string& name) { return test::read_file(test::fixture_path("carve/" + name)); }

void append(std::vector<uint8_t>& to, const std::vector<uint8_t>& bytes, std::size_t from = 0, std::size_t n = SIZE_MAX) {
  n = std::min(n, bytes.size() - from);
  to.insert(to.end(), bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.begin() + static_cast<std::ptrdiff_t>(from + n));
  to.resize((to.size() + kStep - 1) / kStep * kStep, 0);
}

// A small MP4: ftyp, media data, and a movie box whose chunk offsets point into the media.
std::vector<uint8_t> movie() {
  auto be32 = [](std::vector<uint8_t>& v, uint32_t x) {
    for (int i = 3; i >= 0; --i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
  };
  auto box = [&](const char* type, const std::vector<uint8_t>& body) {
    std::vector<uint8_t> b;
    be32(b, static_cast<uint32_t>(8 + body.size()));
    b.insert(b.end(), type, type + 4);
    b.insert(b.end(), body.begin(), body.end());
    return b;
  };
  std::vector<uint8_t> ftyp_body = {'i', 's', 'o', 'm', 0, 0, 2, 0, 'i', 's', 'o', 'm', 'm', 'p', '4', '1'};
  const std::vector<uint8_t> ftyp = box("ftyp", ftyp_body);
  const std::vector<uint8_t> media = test::noise_bytes(6000, 99);
  std::vector<uint8_t> stco_body;
  be32(stco_body, 0);
  be32(stco_body, 6);
  for (uint32_t i = 0; i < 6; ++i) be32(stco_body, static_cast<uint32_t>(ftyp.size() + 8 + i * 1000));
  std::vector<uint8_t> mvhd_body(100, 0);
  const auto stbl = box("stbl", box("stco", stco_body));
  const auto trak = box("trak", box("mdia", box("minf", stbl)));
  std::vector<uint8_t> moov_body = box("mvhd", mvhd_body);
  moov_body.insert(moov_body.end(), trak.begin(), trak.end());
  std::vector<uint8_t> out = ftyp;
  const auto mdat = box("mdat", media);
  const auto moov = box("moov", moov_body);
  out.insert(out.end(), mdat.begin(), mdat.end());
  out.insert(out.end(), moov.begin(), moov.end());
  return out;
}

ReadAt reader(const std::vector<uint8_t>& data) { return test::bytes_reader(data); }

struct Case {
  const char* what;
  std::vector<uint8_t> file;
  std::size_t cut;  // bytes of the first piece (a multiple of kStep)
  std::vector<uint8_t> gap;
};

std::vector<Case> cases() {
  const auto gif = sample("sample.gif");
  const auto old = test::noise_bytes(3 * kStep, 7);  // old bytes without a header
  const auto png = sample("sample.png");
  const auto jpg = sample("sample.jpg");
  return {
      {"JPEG around a GIF", jpg, 1536, gif},
      {"JPEG around old bytes", jpg, 2048, old},
      {"PNG around a JPEG", png, 20 * kStep, jpg},
      {"ZIP around a GIF", sample("sample.zip"), 1024, gif},
      {"DOCX around a PNG", sample("sample.docx"), 512, png},
      {"MP4 around a GIF", movie(), 3 * kStep, gif},
  };
}

// Walks the file at the start of `source` and looks for its second piece.
std::optional<Joined> join_at_start(const std::vector<uint8_t>& source) {
  const FileType* type = type_for_head(ByteView(source.data(), std::min(source.size(), kHeadBytes)));
  if (type == nullptr || !joinable(*type)) return std::nullopt;
  const ReadAt read = reader(source);
  const WalkResult w = type->walk(read, source.size(), 8192);
  if (w.outcome != WalkResult::Outcome::Broken) return std::nullopt;
  JoinLimits limits;
  limits.step = kStep;
  return find_join(read, source.size(), 0, *type, w.good, limits);
}

TEST(CarveJoin, EachFileIsJoinedFromItsTwoPiecesAndReadsBackWhole) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.file.empty());
    ASSERT_LT(c.cut, c.file.size());
    std::vector<uint8_t> source;
    append(source, c.file, 0, c.cut);
    append(source, c.gap);
    const std::size_t resume = source.size();
    append(source, c.file, c.cut);
    source.resize(source.size() + 8 * kStep, 0);
    const auto j = join_at_start(source);
    ASSERT_TRUE(j.has_value());
    EXPECT_EQ(j->split, c.cut);
    EXPECT_EQ(j->resume, resume);
    EXPECT_EQ(j->size, c.file.size());
    // The pieces read back as the file.
    const ReadAt joined = piece_reader(reader(source), {0, j->split, j->resume});
    std::vector<uint8_t> back(c.file.size());
    EXPECT_EQ(joined(0, back), back.size());
    EXPECT_EQ(back, c.file);
  }
}

TEST(CarveJoin, AMissingOrForeignSecondPieceGivesNoJoin) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    // Nothing after the gap but zeros.
    std::vector<uint8_t> missing;
    append(missing, c.file, 0, c.cut);
    append(missing, c.gap);
    missing.resize(missing.size() + 64 * kStep, 0);
    EXPECT_FALSE(join_at_start(missing).has_value()) << "missing";
    // The second piece one cluster short: its bytes are there, but not where the file goes on.
    std::vector<uint8_t> shifted;
    append(shifted, c.file, 0, c.cut);
    append(shifted, c.gap);
    append(shifted, c.file, c.cut + kStep);
    shifted.resize(shifted.size() + 8 * kStep, 0);
    EXPECT_FALSE(join_at_start(shifted).has_value()) << "shifted";
  }
}

TEST(CarveJoin, TheSearchListsTheJoinedFileOnceAndTheFileBetweenAsWell) {
  const auto jpg = sample("sample.jpg");
  const auto gif = sample("sample.gif");
  std::vector<uint8_t> source;
  append(source, jpg, 0, 1536);
  const std::size_t gap_at = source.size();
  append(source, gif);
  const std::size_t resume = source.size();
  append(source, jpg, 1536);
  source.resize(source.size() + 16 * kStep, 0);
  std::vector<Find> finds;
  SearchOptions options;
  options.step = kStep;
  ContentSearch search(reader(source), source.size(), options, [&](const Find& f) { finds.push_back(f); }, nullptr);
  ASSERT_TRUE(search.search(0, source.size()));
  ASSERT_EQ(finds.size(), 2u);
  EXPECT_EQ(finds[0].offset, 0u);
  EXPECT_TRUE(finds[0].whole);
  EXPECT_EQ(finds[0].split, 1536u);
  EXPECT_EQ(finds[0].resume, resume);
  EXPECT_EQ(finds[1].offset, gap_at);
  EXPECT_EQ(finds[1].type->name, "GIF");
  EXPECT_TRUE(finds[1].whole);
  // With the join off, the JPEG is a broken file that ends where the GIF starts.
  finds.clear();
  options.join = false;
  ContentSearch plain(reader(source), source.size(), options, [&](const Find& f) { finds.push_back(f); }, nullptr);
  ASSERT_TRUE(plain.search(0, source.size()));
  ASSERT_GE(finds.size(), 2u);
  EXPECT_FALSE(finds[0].whole);
  EXPECT_EQ(finds[0].size, 1536u);
  EXPECT_EQ(finds[1].offset, gap_at);
}

}  // namespace
}  // namespace norvex::carve
