// MFT record and attribute decoding on hand-built bytes, where only they reach an edge.
#include <gtest/gtest.h>

#include <cstring>

#include "ntfs/layout.h"
#include "ntfs/mft.h"
#include "ntfs/ntfs.h"
#include "ntfs_test_support.h"
#include "base/bytes.h"

namespace norvex {
namespace {

namespace L = ntfs_layout;

// ---- record size and boot sector ----

TEST(NtfsRecordSize, FromClustersPerRecord) {
  struct Case {
    int32_t cpr;
    int64_t cluster;
    int64_t size;
  } cases[] = {
      {0xF6, 4096, 1024},     // -10: 2^10 bytes, whatever the cluster
      {0xF6, 512, 1024},      //
      {0xF4, 65536, 4096},    // -12
      {2, 512, 1024},         // two clusters
      {1, 4096, 4096},        // one cluster
      {0, 4096, 0},           // no size
      {0x80, 4096, 0},        // -128: no usable power
  };
  for (const Case& c : cases) EXPECT_EQ(ntfs_record_size(c.cpr, c.cluster), c.size) << c.cpr << " " << c.cluster;
}

// A boot sector as mkntfs writes it for an 8 MiB volume with 4096-byte clusters.
std::vector<uint8_t> good_boot() {
  std::vector<uint8_t> b(512, 0);
  std::memcpy(b.data() + 3, "NTFS    ", 8);  // OEM id
  put_u16(b.data() + 11, 512);              // bytes per sector
  b[13] = 8;                                // sectors per cluster
  b[21] = 0xF8;                             // media descriptor
  put_u64(b.data() + 40, 16383);            // total sectors
  put_u64(b.data() + 48, 4);                // MFT cluster
  put_u64(b.data() + 56, 1023);             // MFT mirror cluster
  b[64] = 0xF6;                             // clusters per record: 2^10 bytes
  b[68] = 1;                                // clusters per index block
  b[510] = 0x55;
  b[511] = 0xAA;
  return b;
}

struct BootBreak {
  const char* what;
  void (*apply)(std::vector<uint8_t>&);
  const char* field;  // part of the refusal text
};

const BootBreak kBootBreaks[] = {
    {"bytes per sector 0", [](auto& b) { put_u16(b.data() + 11, 0); }, "bytes per sector 0"},
    {"bytes per sector 1000", [](auto& b) { put_u16(b.data() + 11, 1000); }, "bytes per sector 1000"},
    {"bytes per sector 128", [](auto& b) { put_u16(b.data() + 11, 128); }, "bytes per sector 128"},
    {"bytes per sector 8192", [](auto& b) { put_u16(b.data() + 11, 8192); }, "bytes per sector 8192"},
    {"sectors per cluster 0", [](auto& b) { b[13] = 0; }, "sectors per cluster byte 0"},
    {"clusters of 8 GiB", [](auto& b) { b[13] = 0xE8; }, "sectors per cluster byte 232"},
    {"clusters of 4 MiB", [](auto& b) { b[13] = 0xF3; }, "sectors per cluster byte 243"},
    {"no sectors", [](auto& b) { put_u64(b.data() + 40, 0); }, "total sectors 0"},
    {"negative sectors", [](auto& b) { put_u64(b.data() + 40, ~uint64_t{0}); }, "total sectors -1"},
    {"record size 0", [](auto& b) { b[64] = 0; }, "record size 0"},
    {"record size 128 KiB", [](auto& b) { b[64] = 0xEF; }, "record size 131072"},
    {"record of 32 clusters", [](auto& b) { b[64] = 32; }, "record size 131072"},
    {"record of 16 bytes", [](auto& b) { b[64] = 0xFC; }, "record size 16"},
    {"MFT beyond the volume", [](auto& b) { put_u64(b.data() + 48, 2047); }, "MFT cluster 2047"},
    {"MFT far beyond", [](auto& b) { put_u64(b.data() + 48, uint64_t{1} << 62); }, "MFT cluster"},
    {"MFT negative", [](auto& b) { put_u64(b.data() + 48, ~uint64_t{0}); }, "MFT cluster -1"},
};

TEST(NtfsBoot, AcceptsAFormattersBootSector) {
  std::string why;
  const auto b = good_boot();
  const auto g = decode_ntfs_boot(ByteView(b.data(), b.size()), why);
  ASSERT_TRUE(g.has_value()) << why;
  EXPECT_EQ(g->cluster_size(), 4096);
  EXPECT_EQ(g->record_size, 1024);
  EXPECT_EQ(g->cluster_count(), 2047);
  EXPECT_EQ(g->mft_cluster, 4);
}

TEST(NtfsBoot, DecodesClustersAbove64KiB) {
  auto b = good_boot();
  b[13] = 0xF4;  // 2^12 sectors: 2 MiB clusters
  put_u64(b.data() + 40, 131071);
  put_u64(b.data() + 48, 1);
  std::string why;
  const auto g = decode_ntfs_boot(ByteView(b.data(), b.size()), why);
  ASSERT_TRUE(g.has_value()) << why;
  EXPECT_EQ(g->sectors_per_cluster, 4096u);
  EXPECT_EQ(g->cluster_size(), 2 << 20);
  EXPECT_EQ(g->record_size, 1024);
  EXPECT_EQ(g->cluster_count(), 31);
}

TEST(NtfsBoot, RefusesGeometryThatCannotBeUsedBeforeReadingAnyRecord) {
  for (const BootBreak& c : kBootBreaks) {
    SCOPED_TRACE(c.what);
    auto b = good_boot();
    c.apply(b);
    std::string why;
    EXPECT_FALSE(decode_ntfs_boot(ByteView(b.data(), b.size()), why).has_value());
    EXPECT_NE(why.find(c.field), std::string::npos) << why;

    // Through the engine: the scan refuses the drive with a log line and lists nothing; the
    // volume holds nothing but the boot sector, so any record read would find garbage.
    auto volume = std::make_shared<std::vector<uint8_t>>(b);
    volume->resize(8 << 20, 0xEE);
    MemorySourceProvider sources;
    sources.add('c', volume);
    ScanResults results;
    results.drives.push_back(DriveInfo{});
    results.drives[0].letter = 'c';
    results.drives[0].fs_name = "NTFS";
    RecordingFeedback fb;
    UiText ui;
    Session s{results, fb, ui, sources};
    EXPECT_FALSE(scan_ntfs(s));
    EXPECT_TRUE(fb.logged("NTFS boot sector refused: ")) << fb.log();
    EXPECT_EQ(results.found.found_count(), 0);
    EXPECT_FALSE(read_ntfs_volume_data(sources, fb, 'c').has_value());
  }
}

// ---- fix-ups ----

// A 1024-byte record whose update sequence array at offset 48 holds the sequence number 0x0102
// and two saved tails, 0xAAA1 and 0xBBB2; the sector tails hold the sequence number.
std::vector<uint8_t> record_with_fixups(uint16_t count) {
  std::vector<uint8_t> r(1024, 0);
  std::memcpy(r.data(), "FILE", 4);
  put_u16(r.data() + 4, 48);       // update sequence array offset
  put_u16(r.data() + 6, count);    // entries, sequence number included
  put_u16(r.data() + 48, 0x0102);  // sequence number
  put_u16(r.data() + 50, 0xAAA1);  // saved tail of stretch 1
  put_u16(r.data() + 52, 0xBBB2);  // saved tail of stretch 2
  put_u16(r.data() + 54, 0xCCC3);  // a third entry (beyond a 1024-byte record)
  put_u16(r.data() + 510, 0x0102);
  put_u16(r.data() + 1022, 0x0102);
  return r;
}

TEST(NtfsFixups, RestoreTheSectorTailsAtA512ByteStride) {
  struct Case {
    uint16_t count;
    uint16_t at510;
    uint16_t at1022;
  } cases[] = {{3, 0xAAA1, 0xBBB2}, {2, 0xAAA1, 0x0102}, {1, 0x0102, 0x0102}, {0, 0x0102, 0x0102},
               // More entries than the record has stretches: the ones that fit are restored.
               {5, 0xAAA1, 0xBBB2}, {0xFFFF, 0xAAA1, 0xBBB2}};
  for (const Case& c : cases) {
    auto r = record_with_fixups(c.count);
    apply_fixups(r);
    ByteView v(r.data(), r.size());
    EXPECT_EQ(v.u16(510), c.at510) << c.count;
    EXPECT_EQ(v.u16(1022), c.at1022) << c.count;
  }
}

TEST(NtfsFixups, ArrayOutsideTheRecordChangesNothing) {
  auto r = record_with_fixups(3);
  put_u16(r.data() + 4, 1020);  // array runs past the record's end
  const auto before = r;
  apply_fixups(r);
  EXPECT_EQ(ByteView(r.data(), r.size()).u16(510), ByteView(before.data(), before.size()).u16(1020 + 2));
}

// ---- attribute walk ----

// Appends an attribute: type, total length, non-resident flag, name length; a resident value
// of `value` at offset 24 (or the name at 24 when named).
void add_attr(std::vector<uint8_t>& r, std::size_t& off, uint32_t type, uint32_t len, uint8_t name_len,
              uint8_t tag) {
  put_u32(r.data() + off, type);      // type
  put_u32(r.data() + off + 4, len);   // total length
  r[off + 8] = 0;                     // resident
  r[off + 9] = name_len;              // name length
  put_u32(r.data() + off + 16, 1);    // value length
  put_u16(r.data() + off + 20, 24);   // value offset
  r[off + 24] = tag;                  // the value: a tag telling the attributes apart
  off += len;
}

// SI, FN(tag 1), named DATA, DATA(tag 3), FN(tag 4), end.
std::vector<uint8_t> record_with_attrs() {
  std::vector<uint8_t> r(1024, 0);
  std::memcpy(r.data(), "FILE", 4);
  put_u16(r.data() + 20, 56);  // first attribute
  std::size_t off = 56;
  add_attr(r, off, 0x10, 32, 0, 0);
  add_attr(r, off, 0x30, 32, 0, 1);
  add_attr(r, off, 0x80, 40, 4, 2);
  add_attr(r, off, 0x80, 32, 0, 3);
  add_attr(r, off, 0x30, 32, 0, 4);
  put_u32(r.data() + off, 0xFFFFFFFF);  // end marker
  return r;
}

uint8_t tag_of(const std::optional<NtfsAttribute>& a) { return a ? a->value().u8(0) : 0xFF; }

TEST(NtfsAttributes, SkipCountCountsAttributesOfEveryType) {
  const auto r = record_with_attrs();
  const ByteView v(r.data(), r.size());
  // Skipping k attributes of any type: each $FILE_NAME is met, some more than once.
  const uint8_t want[] = {1, 1, 4, 4, 4, 0xFF};
  for (uint32_t k = 0; k < 6; ++k) EXPECT_EQ(tag_of(find_attribute(v, 0x30, k)), want[k]) << k;
  EXPECT_EQ(tag_of(find_attribute(v, 0x80, 0)), 3);  // the named $DATA is never chosen
  EXPECT_EQ(tag_of(find_attribute(v, 0x10, 0)), 0);
  EXPECT_FALSE(find_attribute(v, 0xB0, 0).has_value());
  // Only the low 16 bits of the type are compared.
  auto r2 = r;
  put_u32(r2.data() + 56 + 32 + 32 + 40, 0x12340080);  // the unnamed $DATA
  EXPECT_EQ(tag_of(find_attribute(ByteView(r2.data(), r2.size()), 0x80, 0)), 3);
}

TEST(NtfsAttributes, DamagedChainEndsTheWalk) {
  struct Case {
    const char* what;
    void (*apply)(std::vector<uint8_t>&);
    uint8_t third;  // what the walk with skip 2 answers
  } cases[] = {
      {"zero length", [](auto& r) { put_u32(r.data() + 56 + 32 + 4, 0); }, 0xFF},
      {"length past the record", [](auto& r) { put_u32(r.data() + 56 + 32 + 4, 2000); }, 0xFF},
      {"length wrapping around", [](auto& r) { put_u32(r.data() + 56 + 32 + 4, 0xFFFFFFF0); }, 0xFF},
      {"first attribute outside", [](auto& r) { put_u16(r.data() + 20, 1020); }, 0xFF},
      // The end marker replaced by an attribute; the zeros after it end the walk.
      {"no end marker", [](auto& r) { put_u32(r.data() + 224, 0x40); put_u32(r.data() + 228, 0x10); }, 4},
  };
  for (const auto& c : cases) {
    auto r = record_with_attrs();
    c.apply(r);
    const ByteView v(r.data(), r.size());
    // Nothing past the damage is found; the walk stops inside the record.
    EXPECT_EQ(tag_of(find_attribute(v, 0x30, 2)), c.third) << c.what;
    for (uint32_t k = 0; k < 64; ++k) (void)find_attribute(v, 0x30, k);
  }
}

TEST(NtfsAttributes, ResidentValueOutsideTheAttributeIsEmpty) {
  auto r = record_with_attrs();
  put_u32(r.data() + 56 + 16, 1000);  // SI value length past its attribute
  const auto a = find_attribute(ByteView(r.data(), r.size()), 0x10, 0);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->value().size(), 0u);
}

// ---- data runs ----

// A non-resident attribute (first VCN 0, last VCN `last`) with the given run bytes at 64.
std::vector<uint8_t> nonresident(std::initializer_list<uint8_t> runs, int64_t last) {
  std::vector<uint8_t> a((64 + runs.size() + 7) & ~std::size_t{7}, 0);
  put_u32(a.data(), 0x80);                        // type
  put_u32(a.data() + 4, static_cast<uint32_t>(a.size()));  // total length
  a[8] = 1;                                       // non-resident
  put_u64(a.data() + 16, 0);                      // first VCN
  put_u64(a.data() + 24, static_cast<uint64_t>(last));  // last VCN
  put_u16(a.data() + 32, 64);                     // runs offset
  std::copy(runs.begin(), runs.end(), a.begin() + 64);
  return a;
}

TEST(NtfsRuns, MapVcnAlongTheRuns) {
  // One run of 0x18 clusters at LCN 0x5634; then 8 clusters 16 before it (offset 0xFFF0);
  // then 16 sparse clusters (a header with no offset field).
  const auto bytes = nonresident({0x21, 0x18, 0x34, 0x56, 0x21, 0x08, 0xF0, 0xFF, 0x01, 0x10, 0x00}, 0x18 + 8 + 16 - 1);
  const NtfsAttribute a{ByteView(bytes.data(), bytes.size())};
  struct Case {
    int64_t vcn;
    bool found;
    int64_t lcn;
    int64_t left;
  } cases[] = {
      {5, true, 0x5639, 19},  {0, true, 0x5634, 0x18}, {0x17, true, 0x564B, 1},
      {0x18, true, 0x5624, 8}, {0x1F, true, 0x562B, 1}, {0x20, true, 0, 16},
      {0x2F, true, 0, 1},     {0x30, false, 0, 0},     {-1, false, 0, 0},
  };
  for (const Case& c : cases) {
    const VcnMapping m = map_vcn(a, c.vcn);
    EXPECT_EQ(m.found, c.found) << c.vcn;
    EXPECT_EQ(m.lcn, c.lcn) << c.vcn;
    EXPECT_EQ(m.left, c.left) << c.vcn;
  }
  const auto runs = decode_runs(a);
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_TRUE(runs[2].sparse);
}

TEST(NtfsRuns, SingleRunListAndItsEnd) {
  const auto bytes = nonresident({0x21, 0x18, 0x34, 0x56, 0x00}, 0x17);
  const NtfsAttribute a{ByteView(bytes.data(), bytes.size())};
  EXPECT_EQ(map_vcn(a, 5).lcn, 0x5639);
  EXPECT_FALSE(map_vcn(a, 0x18).found);
}

TEST(NtfsRuns, RunsThatWouldLeaveTheAttributeOrOverflowAreNotDecoded) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    std::size_t runs;
  } cases[] = {
      // A header promising 8 length and 8 offset bytes at the attribute's end.
      {"fields past the attribute", nonresident({0x21, 0x04, 0x10, 0x00, 0x88}, 100), 1},
      {"length field of 9 bytes", nonresident({0x09, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0}, 100), 0},
      {"zero length", nonresident({0x11, 0x00, 0x05, 0x00}, 100), 0},
      {"LCN overflow",
       nonresident({0x81, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x81, 0x01, 0xFF, 0xFF, 0xFF, 0xFF,
                    0xFF, 0xFF, 0xFF, 0x7F, 0x00},
                   100),
       1},
      {"VCN overflow", nonresident({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x01, 0x01, 0x00}, 100), 1},
  };
  for (const auto& c : cases) {
    const NtfsAttribute a{ByteView(c.bytes.data(), c.bytes.size())};
    EXPECT_EQ(decode_runs(a).size(), c.runs) << c.what;
  }
  // Negative runs offset: nothing.
  auto bytes = nonresident({0x21, 0x18, 0x34, 0x56, 0x00}, 0x17);
  put_u16(bytes.data() + 32, 0xFFF0);
  EXPECT_TRUE(decode_runs(NtfsAttribute{ByteView(bytes.data(), bytes.size())}).empty());
}

// ---- times ----

TEST(NtfsTime, DaysSince1899InUtc) {
  EXPECT_DOUBLE_EQ(ntfs_time(116444736000000000ull), 25569.0);                     // 1970-01-01
  EXPECT_DOUBLE_EQ(ntfs_time(116444736000000000ull + 43200ull * 10000000), 25569.5);  // noon
  EXPECT_DOUBLE_EQ(ntfs_time(116444736000000000ull + 9999999), 25569.0);           // under a second
  EXPECT_NEAR(ntfs_time(0), -109205.0, 1e-9);                                      // 1601-01-01
}

// ---- reading records of a real volume ----

TEST(NtfsReadRecord, FourRecordsPerClusterOnTheBasicVolume) {
  test::NtfsImage img("ntfs-basic.img.gz");
  NtfsVolume::OpenStatus st;
  auto vol = NtfsVolume::open(img.sources, img.feedback, 'c', st);
  ASSERT_TRUE(vol);
  ASSERT_TRUE(vol->load_mft());
  EXPECT_EQ(vol->record_size(), 1024);
  EXPECT_GT(vol->record_count(), 24u);
  const auto r7 = vol->read_record(7);
  ASSERT_TRUE(r7.has_value());
  EXPECT_EQ(r7->entry_cluster, vol->geometry().mft_cluster + 1);
  EXPECT_EQ(r7->entry_offset, 3072);
  EXPECT_FALSE(vol->read_record(-1).has_value());
  EXPECT_FALSE(vol->read_record(int64_t{vol->record_count()} + 1).has_value());
}

}  // namespace
}  // namespace norvex
