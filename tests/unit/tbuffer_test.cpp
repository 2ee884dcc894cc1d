// The TBuffer window: creation, hits and refills, the volume's bound (its source's size),
// failed and short reads, oversized reads and writes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "recovery/recording_feedback.h"
#include "support/test_support.h"
#include "base/bytes.h"
#include "volume/source.h"
#include "volume/tbuffer.h"

namespace norvex {
namespace {

// A byte that tells sector and offset apart, so that every copy can be checked.
uint8_t pattern(uint64_t pos) { return static_cast<uint8_t>((pos / 512) * 31 + (pos % 512) * 7 + 1); }

struct BootFields {
  uint8_t spc = 1;             // byte 13: sectors per cluster
  uint64_t total = 0;          // bytes 40..47: volume sectors
  uint8_t media = 0xF8;        // byte 21
  uint16_t per_track = 0;      // bytes 24..25
  uint16_t heads = 0;          // bytes 26..27
  uint16_t bytes_per_sector = 0;  // bytes 11..12 (0: left as the pattern byte)
};

std::shared_ptr<std::vector<uint8_t>> make_volume(uint64_t bytes, const BootFields& f) {
  auto v = std::make_shared<std::vector<uint8_t>>(bytes);
  for (uint64_t i = 0; i < bytes; ++i) (*v)[i] = pattern(i);
  if (bytes >= 512) {
    uint8_t* b = v->data();
    b[13] = f.spc;
    b[21] = f.media;
    put_u16(b + 24, f.per_track);
    put_u16(b + 26, f.heads);
    put_u64(b + 40, f.total);
    if (f.bytes_per_sector) put_u16(b + 11, f.bytes_per_sector);
  }
  return v;
}

// Serves memory volumes and records every read that reaches them.
class LoggingProvider : public SourceProvider {
 public:
  struct Read {
    uint64_t offset;
    std::size_t bytes;
  };
  std::vector<Read> reads;
  int opens = 0;

  void add(char letter, std::shared_ptr<std::vector<uint8_t>> bytes) { inner_.add(letter, std::move(bytes)); }
  OpenResult open(char letter, bool write) override {
    ++opens;
    OpenResult r = inner_.open(letter, write);
    if (r.source) r.source = std::make_unique<Logged>(std::move(r.source), reads);
    return r;
  }

 private:
  class Logged : public VolumeSource {
   public:
    Logged(std::unique_ptr<VolumeSource> in, std::vector<Read>& log) : in_(std::move(in)), log_(log) {}
    uint64_t size() const override { return in_->size(); }
    int64_t read_at(void* d, std::size_t n, uint64_t off) override {
      log_.push_back({off, n});
      return in_->read_at(d, n, off);
    }
    int64_t write_at(const void* s, std::size_t n, uint64_t off) override { return in_->write_at(s, n, off); }

   private:
    std::unique_ptr<VolumeSource> in_;
    std::vector<Read>& log_;
  };
  MemorySourceProvider inner_;
};

std::vector<uint8_t> expected_bytes(const std::vector<uint8_t>& vol, int64_t p, int64_t n) {
  return std::vector<uint8_t>(vol.begin() + p, vol.begin() + p + n);
}

// --- creation ----------------------------------------------------------------------------

struct GeometryCase {
  const char* what;
  BootFields boot;
  int64_t cluster_count;
  int64_t sectors_per_cluster;
};

class TBufferGeometry : public ::testing::TestWithParam<GeometryCase> {};

// The bound is the source's 64 sectors whatever the first sector says; byte 13 is kept for
// the messages only, and no value of it makes the volume unusable (exFAT stores 0 there).
TEST_P(TBufferGeometry, TheSourceSizeBoundsTheVolume) {
  const GeometryCase& c = GetParam();
  LoggingProvider sources;
  sources.add('c', make_volume(64 * 512, c.boot));
  RecordingFeedback fb;
  TBuffer b(sources, fb, 'c', 16);
  EXPECT_EQ(b.error, 0) << c.what;
  EXPECT_EQ(b.volume_sectors(), 64) << c.what;
  EXPECT_EQ(b.volume_bytes(), 64u * 512) << c.what;
  EXPECT_EQ(b.cluster_count, c.cluster_count) << c.what;
  EXPECT_EQ(b.sectors_per_cluster, c.sectors_per_cluster) << c.what;
  EXPECT_EQ(b.window_bytes, 16 * 512) << "creation keeps the allocation as the window size";
  EXPECT_EQ(b.first_sector, 0);
  EXPECT_EQ(b.end_sector, 0);
  // Creation fills one sector; a look at the boot sector for a damaged one (and at its
  // backup) may come before it, never beyond the source.
  ASSERT_GE(sources.reads.size(), 1u);
  EXPECT_EQ(sources.reads.back().offset, 0u) << "creation fills exactly one sector";
  EXPECT_EQ(sources.reads.back().bytes, 512u);
  for (const auto& r : sources.reads) EXPECT_LE(r.offset + r.bytes, 64u * 512) << c.what;
  EXPECT_TRUE(fb.lines.empty()) << fb.log();
  // The last byte of the source reads; the byte after it does not.
  uint8_t out[1];
  EXPECT_EQ(b.read(1, out, 64 * 512 - 1), 1) << c.what;
  EXPECT_EQ(b.read(1, out, 64 * 512), 0) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TBufferGeometry,
    ::testing::Values(
        GeometryCase{"a total that matches", {8, 64, 0xF8, 0, 0}, 8, 8},
        GeometryCase{"a total far beyond the source", {8, 1ull << 40, 0xF8, 0, 0}, 8, 8},
        GeometryCase{"a total below the source", {1, 10, 0xF8, 0, 0}, 64, 1},
        GeometryCase{"floppy geometry is not consulted", {1, 0, 0xF0, 18, 2}, 64, 1},
        GeometryCase{"zero sectors per cluster", {0, 1000, 0xF8, 0, 0}, 0, 0},
        GeometryCase{"a total that reads as negative", {2, 0x8000000000000001ull, 0xF8, 0, 0}, 32, 2},
        GeometryCase{"large NTFS clusters as a negative power of two", {0xF4, 1 << 20, 0xF8, 0, 0}, 0, 4096}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(TBufferCreation, MissingSourceReportsOpenErrorOnceThenUnableToRead) {
  LoggingProvider sources;  // no volume for 'q'
  RecordingFeedback fb;
  TBuffer b(sources, fb, 'q', 16);
  EXPECT_EQ(b.error, 2);
  ASSERT_EQ(fb.lines.size(), 2u) << fb.log();
  EXPECT_EQ(fb.lines[0].text, "Open disk error - " + std::to_string(ENOENT));
  EXPECT_EQ(fb.lines[0].kind, kKindError);
  EXPECT_TRUE(fb.lines[0].shown);
  EXPECT_EQ(fb.lines[1].text, " Unable to read drive. Administrator rights may be required.");
  EXPECT_TRUE(fb.lines[1].shown);
}

TEST(TBufferCreation, EmptySourceIsUnreadableWithoutAnOpenError) {
  LoggingProvider sources;
  sources.add('c', std::make_shared<std::vector<uint8_t>>());
  RecordingFeedback fb;
  TBuffer b(sources, fb, 'c', 16);
  EXPECT_EQ(b.error, 2);
  EXPECT_FALSE(fb.logged("Open disk error"));
  EXPECT_TRUE(fb.logged(" Unable to read drive."));
}

// Without read rights on the source the errno is EACCES. Root reads anything, so the check
// runs in a child that gives up root first.
TEST(TBufferCreation, PermissionDeniedReportsErrno13) {
  test::TempDir dir;
  const auto img = dir / "locked.img";
  test::write_file(img, *make_volume(8 * 512, {1, 8, 0xF8, 0, 0}));
  ASSERT_EQ(::chmod(img.c_str(), 0), 0);
  EXPECT_EXIT(
      {
        if (::geteuid() == 0 && ::seteuid(65534) != 0) _exit(3);
        PathSourceProvider sources;
        sources.add('c', img.string());
        RecordingFeedback fb;
        TBuffer b(sources, fb, 'c', 16);
        const bool ok = b.error == 2 && fb.lines.size() == 2 && fb.lines[0].text == "Open disk error - 13" &&
                        fb.lines[1].text == " Unable to read drive. Administrator rights may be required.";
        _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// --- hits and refills ----------------------------------------------------------------------

class TBufferWindow : public ::testing::Test {
 protected:
  static constexpr uint32_t kWindow = 4;  // sectors
  void SetUp() override {
    volume = make_volume(40 * 512, {1, 40, 0xF8, 0, 0});
    sources.add('c', volume);
    buffer = std::make_unique<TBuffer>(sources, fb, 'c', kWindow);
    ASSERT_EQ(buffer->error, 0);
    sources.reads.clear();
  }
  std::vector<uint8_t> read(int64_t n, int64_t p) {
    std::vector<uint8_t> out(static_cast<std::size_t>(n), 0xEE);
    EXPECT_EQ(buffer->read(n, out.data(), p), n);
    return out;
  }
  std::shared_ptr<std::vector<uint8_t>> volume;
  LoggingProvider sources;
  RecordingFeedback fb;
  std::unique_ptr<TBuffer> buffer;
};

TEST_F(TBufferWindow, FirstReadRefillsAlthoughCreationReadSectorZero) {
  EXPECT_EQ(read(512, 0), expected_bytes(*volume, 0, 512));
  ASSERT_EQ(sources.reads.size(), 1u);
  EXPECT_EQ(sources.reads[0].offset, 0u);
  EXPECT_EQ(sources.reads[0].bytes, kWindow * 512);
  EXPECT_EQ(buffer->first_sector, 0);
  EXPECT_EQ(buffer->end_sector, kWindow);
  EXPECT_EQ(buffer->sector_count, kWindow);
}

TEST_F(TBufferWindow, RepeatedReadIsServedFromTheWindow) {
  const auto first = read(16, 1000);
  const auto second = read(16, 1000);
  EXPECT_EQ(first, expected_bytes(*volume, 1000, 16));
  EXPECT_EQ(second, first);
  EXPECT_EQ(sources.reads.size(), 1u) << "the second read must not reach the device";
  EXPECT_EQ(sources.opens, 1) << "the descriptor opened at creation serves every fill";
}

// The hit test wants the sector after the read's end inside the window too: a read ending
// exactly at the window's end refills, starting at the read's own first sector.
struct EdgeCase {
  int64_t p, n;
  bool hit;
};
class TBufferHitEdge : public TBufferWindow, public ::testing::WithParamInterface<EdgeCase> {};

TEST_P(TBufferHitEdge, OneSectorStricterThanNecessary) {
  read(1, 0);  // window [0, 4)
  sources.reads.clear();
  const EdgeCase& c = GetParam();
  EXPECT_EQ(read(c.n, c.p), expected_bytes(*volume, c.p, c.n));
  EXPECT_EQ(sources.reads.empty(), c.hit) << "p=" << c.p << " n=" << c.n;
  if (!c.hit) {
    EXPECT_EQ(buffer->first_sector, c.p / 512);
    EXPECT_EQ(sources.reads[0].offset, static_cast<uint64_t>(c.p / 512) * 512);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, TBufferHitEdge,
                         ::testing::Values(EdgeCase{3 * 512, 511, true},        // ends one byte short
                                           EdgeCase{4 * 512 - 16, 16, false},   // ends exactly at the end
                                           EdgeCase{3 * 512 + 100, 412, false},  // likewise, unaligned start
                                           EdgeCase{0, 2047, true},
                                           EdgeCase{0, 2048, false},            // the whole window
                                           EdgeCase{4 * 512, 1, false}));       // past the end

TEST_F(TBufferWindow, ReadBeforeTheWindowRefills) {
  read(1, 10 * 512);
  sources.reads.clear();
  EXPECT_EQ(read(8, 9 * 512 + 500), expected_bytes(*volume, 9 * 512 + 500, 8));
  ASSERT_EQ(sources.reads.size(), 1u);
  EXPECT_EQ(buffer->first_sector, 9);
}

TEST_F(TBufferWindow, ReadLargerThanTheAllocationIsRefused) {
  std::vector<uint8_t> out(kWindow * 512 + 512, 0xEE);
  EXPECT_EQ(buffer->read(kWindow * 512, out.data(), 100), 0) << "offset 100 + a whole window overruns";
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0xEE; })) << "dest untouched";
  EXPECT_TRUE(fb.logged("Read beyond buffer refused"));
  EXPECT_EQ(buffer->read(kWindow * 512, out.data(), 512), kWindow * 512) << "a full aligned window is fine";
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + kWindow * 512), expected_bytes(*volume, 512, kWindow * 512));
}

TEST_F(TBufferWindow, PositionsAtTheEndsOfTheRangeDoNotCrash) {
  uint8_t out[16];
  for (int64_t p : {INT64_MAX, INT64_MAX - 15, INT64_MIN, INT64_MIN + 1}) {
    SCOPED_TRACE(p);
    buffer->read(16, out, p);
    EXPECT_TRUE(fb.logged("Start Sector invalid"));
  }
}

// --- the end of the volume -----------------------------------------------------------------

TEST(TBufferEnd, WindowIsCutAtTheVolumesEndAndServesItsLastBytes) {
  // 20 sectors, window of 8: a refill at sector 13 asks for the 7 sectors left.
  auto vol = make_volume(20 * 512, {1, 20, 0xF8, 0, 0});
  LoggingProvider sources;
  sources.add('c', vol);
  RecordingFeedback fb;
  TBuffer b(sources, fb, 'c', 8);
  uint8_t out[16];
  const int64_t p = 13 * 512 + 4;
  ASSERT_EQ(b.read(16, out, p), 16);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 16), expected_bytes(*vol, p, 16));
  EXPECT_EQ(sources.reads.back().bytes, 7u * 512);
  EXPECT_EQ(b.end_sector, 20);
  EXPECT_EQ(b.sector_count, 7);
  EXPECT_EQ(b.window_bytes, 7 * 512);
  const std::size_t fills = sources.reads.size();
  // A window that ends where the volume does serves reads up to its very last byte.
  ASSERT_EQ(b.read(16, out, 20 * 512 - 16), 16);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 16), expected_bytes(*vol, 20 * 512 - 16, 16));
  EXPECT_EQ(sources.reads.size(), fills);
  // A short window does not shrink later ones.
  ASSERT_EQ(b.read(16, out, 0), 16);
  EXPECT_EQ(sources.reads.back().bytes, 8u * 512);
  EXPECT_TRUE(fb.lines.empty()) << fb.log();
}

TEST(TBufferEnd, WindowFurtherPastTheVolumeIsCutToItsEnd) {
  auto vol = make_volume(20 * 512, {1, 20, 0xF8, 0, 0});
  LoggingProvider sources;
  sources.add('c', vol);
  RecordingFeedback fb;
  TBuffer b(sources, fb, 'c', 8);
  uint8_t out[16];
  ASSERT_EQ(b.read(16, out, 15 * 512), 16);
  EXPECT_EQ(b.end_sector, 20);
  EXPECT_EQ(b.sector_count, 5);
  EXPECT_EQ(sources.reads.back().bytes, 5u * 512);
  EXPECT_EQ(fb.lines.size(), 0u) << fb.log();
}

// Positions outside the volume are errors: nothing is read, nothing is served from another
// place (sector 0 in particular), and the reader stays usable.
struct OutsideCase {
  const char* what;
  int64_t p;
  int64_t n;
  const char* line;
};
class TBufferOutside : public ::testing::TestWithParam<OutsideCase> {};

TEST_P(TBufferOutside, IsAnErrorForThatReadOnly) {
  const OutsideCase& c = GetParam();
  // Six whole sectors and 100 bytes of a seventh; the boot sector claims 100 sectors.
  auto vol = make_volume(6 * 512 + 100, {1, 100, 0xF8, 0, 0});
  LoggingProvider sources;
  sources.add('c', vol);
  RecordingFeedback fb;
  TBuffer b(sources, fb, 'c', 8);
  sources.reads.clear();
  std::vector<uint8_t> out(static_cast<std::size_t>(std::max<int64_t>(c.n, 16)), 0xEE);
  EXPECT_EQ(b.read(c.n, out.data(), c.p), 0) << c.what;
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t v) { return v == 0xEE; })) << c.what;
  EXPECT_TRUE(sources.reads.empty()) << c.what;
  EXPECT_TRUE(fb.logged(c.line)) << c.what << fb.log();
  EXPECT_EQ(b.read(16, out.data(), 6 * 512 + 84), 16) << "the last bytes of the partial sector read";
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 16), expected_bytes(*vol, 6 * 512 + 84, 16));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TBufferOutside,
    ::testing::Values(OutsideCase{"inside the claimed, beyond the source", 50 * 512, 16, "Start Sector invalid50||25600||"},
                      OutsideCase{"negative", -512, 8, "Start Sector invalid-1||-512||"},
                      OutsideCase{"past a partial last sector", 6 * 512 + 300, 4, "Start Sector invalid6||3372||"},
                      OutsideCase{"running over the end", 6 * 512 + 64, 600, "End Sector invalid"},
                      OutsideCase{"one byte over the end", 6 * 512 + 85, 16, "End Sector invalid"}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(TBufferEnd, VolumeWithLargeSectorsIsBoundedByItsWholeSize) {
  // 4096-byte sectors: 16 of them are 128 512-byte sectors. A read in the last eighth must
  // come from its own place.
  BootFields f{1, 16, 0xF8, 0, 0, 4096};
  LoggingProvider sources;
  auto vol = make_volume(16 * 4096, f);
  sources.add('c', vol);
  RecordingFeedback fb;
  TBuffer b(sources, fb, 'c', 8);
  ASSERT_EQ(b.error, 0);
  EXPECT_EQ(b.volume_sectors(), 128);
  uint8_t out[64];
  const int64_t p = 15 * 4096 + 100;
  ASSERT_EQ(b.read(64, out, p), 64);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 64), expected_bytes(*vol, p, 64));
  EXPECT_FALSE(fb.logged("invalid")) << fb.log();
}

// --- failed and short reads --------------------------------------------------------------

// The window holds exactly what a fill delivered: bytes past a short fill are never served,
// and the next read asks the source again.
TEST(TBufferShortFill, BytesPastAShortFillAreNeverServed) {
  auto vol = make_volume(40 * 512, {1, 40, 0xF8, 0, 0});
  FaultySourceProvider sources;
  // The first read that crosses byte 10 * 512 stops there.
  sources.add('c', vol, {}, {10 * 512});
  RecordingFeedback fb;
  TBuffer b(sources, fb, 'c', 8);
  uint8_t out[16];
  ASSERT_EQ(b.read(16, out, 4 * 512), 16);  // window [4, 10): cut short at sector 10
  EXPECT_EQ(b.window_bytes, 6 * 512);
  EXPECT_EQ(b.end_sector, 10);
  std::vector<uint8_t> across(1024, 0xEE);
  EXPECT_EQ(b.read(1024, across.data(), 9 * 512), 1024) << "a read across the cut refills from its own sector";
  EXPECT_EQ(across, expected_bytes(*vol, 9 * 512, 1024));
  // Sector 10 is served from its own place, never from another sector of the window.
  ASSERT_EQ(b.read(16, out, 10 * 512 + 7), 16);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 16), expected_bytes(*vol, 10 * 512 + 7, 16));
}

TEST(TBufferShortFill, AFillCutShortOfTheReadIsAnErrorAndTheNextReadTriesAgain) {
  auto vol = make_volume(40 * 512, {1, 40, 0xF8, 0, 0});
  FaultySourceProvider sources;
  sources.add('c', vol, {}, {10 * 512 + 100});
  RecordingFeedback fb;
  TBuffer b(sources, fb, 'c', 8);
  std::vector<uint8_t> out(512, 0xEE);
  // From sector 9: the fill stops 100 bytes into sector 10, short of the read's end.
  EXPECT_EQ(b.read(512, out.data(), 9 * 512 + 200), 0);
  EXPECT_EQ(out, std::vector<uint8_t>(512, 0xEE));
  EXPECT_EQ(b.failed_reads(), 1);
  EXPECT_EQ(b.window_bytes, 512 + 100) << "the window holds what was delivered";
  // Bytes that were delivered are served; the rest is asked of the source again.
  ASSERT_EQ(b.read(16, out.data(), 9 * 512), 16);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 16), expected_bytes(*vol, 9 * 512, 16));
  ASSERT_EQ(b.read(16, out.data(), 10 * 512 + 100), 16);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 16), expected_bytes(*vol, 10 * 512 + 100, 16));
}

TEST(TBufferShortFill, AnUnreadableRangeCostsOnlyItsOwnReadsAndIsReportedOnce) {
  auto vol = make_volume(64 * 512, {1, 64, 0xF8, 0, 0});
  FaultySourceProvider sources;
  sources.add('c', vol, {{20 * 512, 24 * 512}});
  RecordingFeedback fb;
  TBuffer b(sources, fb, 'c', 8);
  uint8_t out[512];
  int served = 0;
  for (int64_t sector = 0; sector < 64; ++sector) {
    std::fill(std::begin(out), std::end(out), 0xEE);
    const bool ok = b.read(512, out, sector * 512) == 512;
    EXPECT_EQ(ok, sector < 20 || sector >= 24) << sector;
    if (ok) {
      EXPECT_EQ(std::vector<uint8_t>(out, out + 512), expected_bytes(*vol, sector * 512, 512)) << sector;
      ++served;
    } else {
      EXPECT_TRUE(std::all_of(std::begin(out), std::end(out), [](uint8_t v) { return v == 0xEE; })) << sector;
    }
  }
  EXPECT_EQ(served, 60);
  EXPECT_GE(b.failed_reads(), 4);
  std::size_t reports = 0;
  for (const auto& l : fb.lines) reports += l.text.find("Read error") != std::string::npos;
  EXPECT_EQ(reports, 1u) << fb.log();
  EXPECT_TRUE(fb.logged("Read error on drive c at byte " + std::to_string(20 * 512))) << fb.log();
}

TEST(TBufferShortFill, SeparateDamagedStretchesAreReportedEach) {
  auto vol = make_volume(64 * 512, {1, 64, 0xF8, 0, 0});
  FaultySourceProvider sources;
  sources.add('c', vol, {{10 * 512, 11 * 512}, {40 * 512, 41 * 512}});
  RecordingFeedback fb;
  TBuffer b(sources, fb, 'c', 4);
  uint8_t out[512];
  for (int64_t sector = 0; sector < 64; ++sector) b.read(512, out, sector * 512);
  EXPECT_TRUE(fb.logged("Read error on drive c at byte " + std::to_string(10 * 512))) << fb.log();
  EXPECT_TRUE(fb.logged("Read error on drive c at byte " + std::to_string(40 * 512))) << fb.log();
}

// --- writes and the platform layer ---------------------------------------------------------

TEST(TBufferWrite, WritesWholeSectorsAndBypassesTheWindow) {
  test::TempDir dir;
  const auto img = dir / "vol.img";
  const auto original = *make_volume(16 * 512, {1, 16, 0xF8, 0, 0});
  test::write_file(img, original);
  PathSourceProvider sources;
  sources.add('c', img.string());
  RecordingFeedback fb;
  TBuffer b(sources, fb, 'c', 8);
  ASSERT_EQ(b.error, 0);
  std::vector<uint8_t> before(1024);
  ASSERT_EQ(b.read(1024, before.data(), 2 * 512), 1024);

  const std::vector<uint8_t> zeros(2 * 512, 0);
  EXPECT_EQ(b.write(2, zeros.data(), 2), 2 * 512);
  const auto on_disk = test::read_file(img);
  EXPECT_EQ(std::vector<uint8_t>(on_disk.begin() + 1024, on_disk.begin() + 2048), zeros);
  EXPECT_EQ(std::vector<uint8_t>(on_disk.begin(), on_disk.begin() + 1024), std::vector<uint8_t>(original.begin(), original.begin() + 1024));
  EXPECT_EQ(std::vector<uint8_t>(on_disk.begin() + 2048, on_disk.end()), std::vector<uint8_t>(original.begin() + 2048, original.end()));

  std::vector<uint8_t> after(1024);
  const int64_t fills = b.fill_count();
  ASSERT_EQ(b.read(1024, after.data(), 2 * 512), 1024);
  EXPECT_EQ(after, zeros) << "the window dropped the written sectors";
  EXPECT_EQ(b.fill_count(), fills + 1);
  // A write beside the window leaves it as it is.
  ASSERT_EQ(b.read(16, after.data(), 3 * 512), 16);
  const int64_t kept = b.fill_count();
  EXPECT_EQ(b.write(1, zeros.data(), 14), 512);
  ASSERT_EQ(b.read(16, after.data(), 3 * 512), 16);
  EXPECT_EQ(b.fill_count(), kept);
  TBuffer fresh(sources, fb, 'c', 8);
  ASSERT_EQ(fresh.read(1024, after.data(), 2 * 512), 1024);
  EXPECT_EQ(after, zeros) << "a new reader sees the write";
}

TEST(TBufferWrite, UnopenableSourceWritesNothingAndSaysNothing) {
  LoggingProvider sources;
  sources.add('c', make_volume(16 * 512, {1, 16, 0xF8, 0, 0}));
  RecordingFeedback fb;
  TBuffer b(sources, fb, 'c', 8);
  const std::vector<uint8_t> data(512, 1);
  PathSourceProvider nowhere;
  RecordingFeedback fb2;
  TBuffer lost(nowhere, fb2, 'c', 8);
  const std::size_t lines = fb2.lines.size();
  EXPECT_EQ(lost.write(1, data.data(), 0), 0);
  EXPECT_EQ(fb2.lines.size(), lines);
  EXPECT_EQ(b.write(0, data.data(), 0), 0);
  EXPECT_EQ(b.write(1, data.data(), -1), 0);
}

TEST(TBufferPlatform, DescriptorStaysOpenForTheReadersLife) {
  test::TempDir dir;
  const auto img = dir / "vol.img";
  const auto bytes = *make_volume(16 * 512, {1, 16, 0xF8, 0, 0});
  test::write_file(img, bytes);
  PathSourceProvider sources;
  sources.add('c', img.string());
  RecordingFeedback fb;
  TBuffer b(sources, fb, 'c', 2);
  ASSERT_EQ(b.error, 0);
  std::filesystem::remove(img);
  uint8_t out[32];
  ASSERT_EQ(b.read(32, out, 9 * 512 + 7), 32) << "fills after the file is gone still read it";
  EXPECT_EQ(std::vector<uint8_t>(out, out + 32), expected_bytes(bytes, 9 * 512 + 7, 32));
  EXPECT_FALSE(fb.logged("Open disk error"));
}

TEST(TBufferPlatform, ByteRangeOfAFileIsTheVolume) {
  test::TempDir dir;
  const auto img = dir / "disk.img";
  auto vol = *make_volume(16 * 512, {1, 16, 0xF8, 0, 0});
  // 4 KiB of 0x5A before the volume, 4 KiB of 0xA5 after it.
  std::vector<uint8_t> disk(4096 + vol.size() + 4096, 0xA5);
  std::fill_n(disk.begin(), 4096, uint8_t{0x5A});
  std::copy(vol.begin(), vol.end(), disk.begin() + 4096);
  test::write_file(img, disk);
  PathSourceProvider sources;
  sources.add('d', img.string(), 4096, vol.size());
  RecordingFeedback fb;
  TBuffer b(sources, fb, 'd', 32);
  ASSERT_EQ(b.error, 0);
  EXPECT_EQ(b.cluster_count, 16);
  std::vector<uint8_t> out(16 * 512);
  ASSERT_EQ(b.read(16 * 512, out.data(), 0), 16 * 512);
  EXPECT_EQ(out, vol);
  EXPECT_EQ(b.window_bytes, 16 * 512) << "the fill stops at the range's end, not the file's";
}

}  // namespace
}  // namespace norvex

namespace norvex {
namespace {

// Whether a drive is read through its backup boot sector is decided once for the drive: the
// first reader looks, later readers (one or two per restored file) only lay the copy.
TEST(TBufferBootBackup, DecidedOncePerDriveAndLaidByEveryReader) {
  test::TempDir dir;
  auto bytes = std::make_shared<std::vector<uint8_t>>(test::read_file(test::unpack_fixture("ntfs-basic.img.gz", dir)));
  ASSERT_GT(bytes->size(), 1024u);
  const std::vector<uint8_t> backup(bytes->end() - 512, bytes->end());  // the copy in the last sector
  std::fill_n(bytes->begin(), 512, uint8_t{0});
  LoggingProvider sources;
  sources.add('c', bytes);
  RecordingFeedback fb;
  std::size_t first_reads = 0;
  {
    TBuffer first(sources, fb, 'c', 8);
    ASSERT_NE(first.boot_backup(), nullptr);
    first_reads = sources.reads.size();
  }
  EXPECT_GT(first_reads, 1u) << "the first reader fills its window and looks for the backup";
  for (int k = 0; k < 3; ++k) {
    sources.reads.clear();
    TBuffer later(sources, fb, 'c', 8);
    ASSERT_NE(later.boot_backup(), nullptr);
    EXPECT_EQ(sources.reads.size(), 1u) << "a later reader reads only its own first fill";
    uint8_t sector[512];
    ASSERT_EQ(later.read(sizeof sector, sector, 0), 512);
    EXPECT_TRUE(std::equal(sector, sector + 512, backup.begin())) << "sector 0 reads as the backup";
  }
}

}  // namespace
}  // namespace norvex
