// Reports with hashes (DFXML, CSV) and the rescue of a failing drive into an image.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/content_hash.h"
#include "base/restore_output.h"
#include "recovery/report.h"
#include "support/test_support.h"
#include "volume/imager.h"
#include "volume/source.h"

namespace norvex {
namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> random_bytes(std::size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(gen());
  return v;
}

TEST(ContentHash, DigestsMatchThePublishedTestVectors) {
  struct Case {
    std::string input, md5, sha256;
  };
  const std::string million_a(1000000, 'a');
  const std::vector<Case> cases = {
      // RFC 1321 appendix A.5 and FIPS 180-2 appendix B.
      {"", "d41d8cd98f00b204e9800998ecf8427e", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0",
       "f7846f55cf23e14eebeab5b4e1550cad5b509e3348fbc4efa3a1413d393cb650"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "8215ef0796a20bcaaae116d3876c664a",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {million_a, "7707d6ae4e027c70eea2a935c2296f21", "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(md5_hex(c.input.data(), c.input.size()), c.md5) << c.input.substr(0, 20);
    EXPECT_EQ(sha256_hex(c.input.data(), c.input.size()), c.sha256) << c.input.substr(0, 20);
  }
}

// The content a sequence of writes and resizes leaves, built the plain way, against the
// hasher that saw the same sequence.
TEST(ContentHash, FollowsWritesOutOfOrderGapsAndCuts) {
  struct Op {
    enum { kWrite, kResize } kind;
    int64_t pos;
    std::size_t n;
  };
  const std::size_t mib = std::size_t{1} << 20;
  const std::vector<std::vector<Op>> cases = {
      {{Op::kWrite, 0, 1000}, {Op::kWrite, 1000, 5000}},                                 // in order
      {{Op::kWrite, 0, 4096}, {Op::kWrite, 8192, 4096}, {Op::kWrite, 4096, 4096}},     // a gap filled later
      {{Op::kWrite, 0, 65536}, {Op::kWrite, 0, 30000}, {Op::kResize, 40000, 0}},       // rewritten, then cut
      {{Op::kWrite, 0, 100}, {Op::kResize, 9 * mib + 7, 0}},                            // long hole at the end
      {{Op::kWrite, 0, 3 * mib}, {Op::kWrite, 4 * mib, 100}, {Op::kWrite, 3 * mib, 512}},  // hole, then a late write
      {{Op::kWrite, 0, 5 * mib}, {Op::kWrite, 5 * mib, 4 * mib}, {Op::kResize, 8 * mib, 0}},
      // Cut, then grown again: the bytes past the cut come back as zeros, not as what was there.
      {{Op::kWrite, 0, 200000}, {Op::kResize, 1000, 0}, {Op::kResize, 300000, 0}, {Op::kWrite, 250000, 10}},
      // Writes of odd sizes across the hasher's pieces, and a rewrite of bytes not yet hashed.
      {{Op::kWrite, 0, 3 * mib + 12345}, {Op::kWrite, 3 * mib + 12345, 65535}, {Op::kWrite, 2 * mib + 1, 70001},
       {Op::kWrite, 3 * mib + 77880, 1}},
  };
  // Hashed in place, and on the hashing thread with the digests settled after the others were
  // handed over too (the thread takes the files in turn).
  for (const bool background : {false, true}) {
  SCOPED_TRACE(background ? "background" : "in place");
  uint32_t seed = 1;
  std::vector<std::pair<ContentDigests, std::vector<uint8_t>>> done;
  for (const auto& ops : cases) {
    ContentHasher h(background);
    std::vector<uint8_t> content;
    for (const Op& op : ops) {
      if (op.kind == Op::kWrite) {
        const std::vector<uint8_t> data = random_bytes(op.n, seed++);
        h.wrote(data.data(), data.size(), op.pos);
        if (content.size() < op.pos + op.n) content.resize(static_cast<std::size_t>(op.pos) + op.n);
        std::copy(data.begin(), data.end(), content.begin() + op.pos);
      } else {
        h.resized(op.pos);
        content.resize(static_cast<std::size_t>(op.pos));
      }
    }
    done.emplace_back(h.finish(), std::move(content));
    EXPECT_EQ(done.back().first.pending != nullptr, background);
  }
  for (const auto& [pending, content] : done) {
    const ContentDigests d = settled(pending);
    ASSERT_TRUE(d.valid);
    EXPECT_EQ(d.md5, md5_hex(content.data(), content.size()));
    EXPECT_EQ(d.sha256, sha256_hex(content.data(), content.size()));
  }
  }
}

// Restores on several threads at once hand the hashing threads more than they take at a time:
// each waits its turn and every file gets its own digests.
TEST(ContentHash, RestoresOnSeveralThreadsGetTheirOwnDigests) {
  const std::size_t mib = std::size_t{1} << 20;
  struct Result {
    ContentDigests digests;
    std::string md5, sha256;
  };
  std::vector<Result> results(3 * 4);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < 3; ++t) {
    threads.emplace_back([&results, t, mib] {
      for (std::size_t k = 0; k < 4; ++k) {
        // A file larger than what may wait for the hashing threads, others of a few MiB, then
        // small ones.
        const std::size_t size = k == 0 ? (t == 0 ? 40 * mib : 3 * mib) : 1000 * (k + t) + 1;
        const std::vector<uint8_t> data = random_bytes(size, static_cast<uint32_t>(100 + t * 4 + k));
        ContentHasher h(true);
        for (std::size_t at = 0; at < size; at += 100000) h.wrote(data.data() + at, std::min<std::size_t>(100000, size - at), static_cast<int64_t>(at));
        Result& r = results[t * 4 + k];
        r.digests = h.finish();
        r.md5 = md5_hex(data.data(), data.size());
        r.sha256 = sha256_hex(data.data(), data.size());
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (const Result& r : results) {
    const ContentDigests d = settled(r.digests);
    ASSERT_TRUE(d.valid);
    EXPECT_EQ(d.md5, r.md5);
    EXPECT_EQ(d.sha256, r.sha256);
  }
}

TEST(ContentHash, AWriteIntoBytesAlreadyHashedGivesNoDigestsRatherThanWrongOnes) {
  const std::vector<uint8_t> data = random_bytes(ContentHasher::kKeep * 3, 7);
  for (const bool background : {false, true}) {
    ContentHasher h(background);
    h.wrote(data.data(), data.size(), 0);
    h.wrote(data.data(), 10, 0);  // far behind the end: already hashed
    EXPECT_FALSE(settled(h.finish()).valid);
  }
  ContentHasher cut;
  cut.wrote(data.data(), data.size(), 0);
  cut.resized(10);
  EXPECT_FALSE(cut.finish().valid);
}

TEST(RescueMapTest, SetSplitsAndMergesBlocks) {
  RescueMap m(10000);
  m.set(0, 4096, RescueState::kFinished);
  m.set(4096, 512, RescueState::kBadSector);
  m.set(4608, 10000, RescueState::kFinished);
  ASSERT_EQ(m.blocks().size(), 3u);
  EXPECT_EQ(m.bytes_in(RescueState::kBadSector), 512);
  m.set(4096, 512, RescueState::kFinished);
  ASSERT_EQ(m.blocks().size(), 1u);
  EXPECT_EQ(m.blocks()[0].size, 10000);
  EXPECT_EQ(m.blocks()[0].state, RescueState::kFinished);
}

TEST(RescueMapTest, TextIsAMapfileThatReadsBack) {
  RescueMap m(0x30000);
  m.set(0, 0x10000, RescueState::kFinished);
  m.set(0x10000, 0x200, RescueState::kBadSector);
  m.set(0x10200, 0x1fe00, RescueState::kFinished);
  m.current_status = '+';
  const std::string text = m.text("norvex-cli image a b", true);
  // The layout ddrescue writes and reads: a status line, then "pos size status" in hex.
  EXPECT_NE(text.find("\n0x00000000     +               1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n0x00000000  0x00010000  +\n0x00010000  0x00000200  -\n0x00010200  0x0001FE00  +\n"),
            std::string::npos)
      << text;
  std::string why;
  const auto back = RescueMap::parse(text, 0x30000, why);
  ASSERT_TRUE(back) << why;
  ASSERT_EQ(back->blocks().size(), 3u);
  EXPECT_EQ(back->blocks()[1].pos, 0x10000);
  EXPECT_EQ(back->blocks()[1].state, RescueState::kBadSector);
  // A shorter map is extended with a non-tried block; bad ones are refused.
  const auto longer = RescueMap::parse(text, 0x40000, why);
  ASSERT_TRUE(longer);
  EXPECT_EQ(longer->bytes_in(RescueState::kNonTried), 0x10000);
  for (const std::string& bad : {std::string("junk\n"), std::string("0x0 ?\n0x0 0x100 +\n0x200 0x100 +\n"),
                                std::string("0x0 ?\n0x0 0x100 X\n"), text}) {
    const std::size_t size = bad == text ? 0x20000 : 0x1000;
    EXPECT_FALSE(RescueMap::parse(bad, static_cast<int64_t>(size), why)) << bad;
  }
}

struct RescueRun {
  std::vector<uint8_t> image;
  RescueMap map;
  ImageResult result;
  uint64_t asked = 0;
};

RescueRun rescue(const std::vector<uint8_t>& disk, const std::vector<FailingSource::Range>& bad, const fs::path& image,
                 const fs::path& map_path, std::optional<RescueMap> map, int retries) {
  MemorySource inner(std::make_shared<std::vector<uint8_t>>(disk));
  FailingSource src(inner, bad);
  const int fd = ::open(image.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(disk.size())), 0);
  RescueRun run{{}, map ? *map : RescueMap(static_cast<int64_t>(disk.size())), {}, 0};
  ImageOptions options;
  options.block = 64 << 10;
  options.retries = retries;
  std::atomic<bool> stop{false};
  run.result = make_image(src, fd, run.map, map_path.string(), "test", options, {}, stop);
  ::close(fd);
  run.image = test::read_file(image);
  run.asked = src.bytes_asked();
  return run;
}

TEST(Imager, UnreadableRangesAreZerosListedInTheMapAndTheOnlyBytesReadAgain) {
  test::TempDir tmp;
  const std::vector<uint8_t> disk = random_bytes(3 << 20, 11);
  const std::vector<FailingSource::Range> bad = {{100 * 512, 3 * 512}, {(2 << 20) + 4096, 8192}, {disk.size() - 512, 512}};
  const RescueRun first = rescue(disk, bad, tmp / "img", tmp / "img.map", std::nullopt, 2);
  ASSERT_TRUE(first.result.ok) << first.result.error;
  EXPECT_EQ(first.result.unreadable, 3 * 512 + 8192 + 512);
  // The image differs from the disk only in the bad ranges, which hold zeros.
  std::vector<uint8_t> expected = disk;
  for (const auto& r : bad) std::fill_n(expected.begin() + static_cast<std::ptrdiff_t>(r.pos), r.size, 0);
  EXPECT_TRUE(first.image == expected);
  // The map lists exactly those ranges as bad, and is what was saved.
  const std::vector<RescueMap::Block> listed = first.map.blocks_in(RescueState::kBadSector);
  ASSERT_EQ(listed.size(), bad.size());
  for (std::size_t i = 0; i < bad.size(); ++i) {
    EXPECT_EQ(listed[i].pos, static_cast<int64_t>(bad[i].pos));
    EXPECT_EQ(listed[i].size, static_cast<int64_t>(bad[i].size));
  }
  std::string why;
  const std::vector<uint8_t> saved = test::read_file(tmp / "img.map");
  const auto reread = RescueMap::parse(std::string(saved.begin(), saved.end()), static_cast<int64_t>(disk.size()), why);
  ASSERT_TRUE(reread) << why;
  EXPECT_EQ(reread->blocks_in(RescueState::kBadSector).size(), bad.size());

  // A second run from the map reads the bad ranges only (once each, no retries), and a disk
  // that reads well now fills them in.
  const RescueRun second = rescue(disk, {}, tmp / "img", tmp / "img.map", *reread, 0);
  ASSERT_TRUE(second.result.ok);
  EXPECT_EQ(second.asked, 3 * 512 + 8192 + 512u);
  EXPECT_EQ(second.result.unreadable, 0);
  EXPECT_TRUE(second.image == disk);
}

// ---- The CLI on fixtures ----

#ifdef NORVEX_CLI_PATH

struct CliRun {
  int status = -1;
  std::string out, err;
};

std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

CliRun run_command(const std::string& command, const test::TempDir& tmp) {
  const std::string out = (tmp / "stdout.txt").string(), err = (tmp / "stderr.txt").string();
  const int rc = std::system((command + " >" + quote(out) + " 2>" + quote(err) + " </dev/null").c_str());
  CliRun r;
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  const auto o = test::read_file(out), e = test::read_file(err);
  r.out.assign(o.begin(), o.end());
  r.err.assign(e.begin(), e.end());
  return r;
}

CliRun cli(const std::vector<std::string>& args, const test::TempDir& tmp) {
  std::string command = quote(NORVEX_CLI_PATH);
  for (const std::string& a : args) command += " " + quote(a);
  return run_command(command, tmp);
}

bool have_tool(const std::string& name) { return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0; }

std::string schema_path() {
  for (fs::path p = fs::path(NORVEX_FIXTURE_DIR); !p.empty() && p != p.root_path(); p = p.parent_path()) {
    for (const fs::path& c : {p / "shared" / "dfxml" / "dfxml.xsd", p.parent_path() / "shared" / "dfxml" / "dfxml.xsd"}) {
      if (fs::exists(c)) return c.string();
    }
  }
  return "/work/shared/dfxml/dfxml.xsd";
}

// The deleted files of a DFXML document: filename -> (size, inode, runs as text).
struct Obj {
  std::string size, inode, runs;
  bool compressed = false;
};
std::map<std::string, Obj> deleted_objects(const std::string& xml) {
  std::map<std::string, Obj> out;
  const std::regex object(R"(<fileobject>([\s\S]*?)</fileobject>)");
  const std::regex run(R"(<byte_run ([^>]*?)/>)");
  auto field = [](const std::string& body, const std::string& tag) {
    const std::regex r("<" + tag + R"((?: [^>]*)?>([^<]*)</)" + tag + ">");
    std::smatch m;
    return std::regex_search(body, m, r) ? m[1].str() : std::string();
  };
  auto attr = [](const std::string& a, const std::string& name) {
    const std::regex r(name + "='([^']*)'");
    std::smatch m;
    return std::regex_search(a, m, r) ? m[1].str() : std::string();
  };
  for (std::sregex_iterator it(xml.begin(), xml.end(), object), end; it != end; ++it) {
    std::string body = (*it)[1];
    // The parent's inode is not the file's.
    const std::size_t parent_end = body.find("</parent_object>");
    if (parent_end != std::string::npos) body = body.substr(parent_end);
    if (field(body, "unalloc") != "1") continue;
    Obj o{field(body, "filesize"), field(body, "inode"), "", field(body, "compressed") == "1"};
    const std::size_t at = body.find("<byte_runs>");
    const std::string runs = at == std::string::npos ? "" : body.substr(at, body.find("</byte_runs>") - at);
    for (std::sregex_iterator r(runs.begin(), runs.end(), run); r != end; ++r) {
      const std::string a = (*r)[1];
      // Resident data: fiwalk gives no position; the length and the kind are compared.
      if (attr(a, "type") == "resident") o.runs += "[resident " + attr(a, "len") + "]";
      else o.runs += "[" + attr(a, "file_offset") + " " + attr(a, "img_offset") + " " + attr(a, "len") + "]";
    }
    out[field(body, "filename")] = o;
  }
  return out;
}

// On NTFS the byte runs are compared too; on FAT The Sleuth Kit guesses a deleted file's
// later clusters its own way, so names, sizes and entry numbers are.
TEST(ReportCli, ScanDfxmlValidatesAndMatchesFiwalkOnDeletedFiles) {
  struct Case {
    std::string fixture;
    bool runs;
    int at_least;
  };
  for (const Case& c : {Case{"ntfs-basic.img.gz", true, 5}, Case{"fat16.img.gz", false, 3}}) {
    SCOPED_TRACE(c.fixture);
    test::TempDir tmp;
    const fs::path img = test::unpack_fixture(c.fixture, tmp);
    const fs::path xml = tmp / "scan.dfxml";
    const CliRun r = cli({"scan", "--dfxml", xml.string(), "--csv", (tmp / "scan.csv").string(), img.string()}, tmp);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto bytes = test::read_file(xml);
    const std::string doc(bytes.begin(), bytes.end());
    ASSERT_NE(doc.find("<norvex:rating>"), std::string::npos);
    if (have_tool("xmllint")) {
      const CliRun v = run_command("xmllint --noout --schema " + quote(schema_path()) + " " + quote(xml.string()), tmp);
      EXPECT_EQ(v.status, 0) << v.err;
    }
    // One CSV row per listed file, after the header.
    const auto csv = test::read_file(tmp / "scan.csv");
    const std::string csv_text(csv.begin(), csv.end());
    const std::size_t rows = static_cast<std::size_t>(std::count(csv_text.begin(), csv_text.end(), '\n'));
    const std::map<std::string, Obj> ours = deleted_objects(doc);
    EXPECT_EQ(rows, ours.size() + 1);
    if (!have_tool("fiwalk")) GTEST_SKIP() << "fiwalk (sleuthkit) is not installed";
    const CliRun f = run_command("fiwalk -x " + quote(img.string()), tmp);
    ASSERT_EQ(f.status, 0) << f.err;
    const std::map<std::string, Obj> theirs = deleted_objects(f.out);
    int compared = 0;
    for (const auto& [name, o] : ours) {
      const auto it = theirs.find(name);
      if (it == theirs.end()) continue;
      EXPECT_EQ(o.size, it->second.size) << name;
      EXPECT_EQ(o.inode, it->second.inode) << name;
      // Compressed files: fiwalk lists each compression unit; compared by size and record only.
      if (c.runs && !it->second.compressed) {
        EXPECT_EQ(o.runs, it->second.runs) << name;
      }
      ++compared;
    }
    EXPECT_GE(compared, c.at_least);
  }
}

std::string tool_digest(const std::string& tool, const fs::path& file, const test::TempDir& tmp) {
  const CliRun r = run_command(tool + " " + quote(file.string()), tmp);
  return r.out.substr(0, r.out.find(' '));
}

TEST(ReportCli, UndeleteReportHashesAreThoseOfTheFilesWritten) {
  test::TempDir tmp;
  const fs::path img = test::unpack_fixture("ntfs-basic.img.gz", tmp);
  const fs::path out = tmp / "out";
  const CliRun r = cli({"undelete", "--keep-partial", "--report", (tmp / "r.dfxml").string(), "--csv",
                     (tmp / "r.csv").string(), "--to", out.string(), img.string()},
                    tmp);
  ASSERT_TRUE(r.status == 0 || r.status == 1) << r.err;
  const auto csv = test::read_file(tmp / "r.csv");
  std::istringstream lines(std::string(csv.begin(), csv.end()));
  std::string line;
  std::getline(lines, line);
  ASSERT_NE(line.find("MD5,SHA-256"), std::string::npos) << line;
  int checked = 0;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find('"') != std::string::npos) continue;  // names with commas: not split here
    std::vector<std::string> cells;
    std::stringstream ss(line);
    for (std::string cell; std::getline(ss, cell, ',');) cells.push_back(cell);
    if (line.back() == ',') cells.push_back("");
    ASSERT_EQ(cells.size(), 14u) << line;
    const fs::path written = cells[9];
    if (cells[10] == "failed" || !fs::exists(written)) continue;
    EXPECT_EQ(cells[12], tool_digest("md5sum", written, tmp)) << line;
    EXPECT_EQ(cells[13], tool_digest("sha256sum", written, tmp)) << line;
    EXPECT_EQ(std::stoll(cells[11]), static_cast<long long>(fs::file_size(written))) << line;
    ++checked;
  }
  EXPECT_GE(checked, 5);
  if (have_tool("xmllint")) {
    const CliRun v = run_command("xmllint --noout --schema " + quote(schema_path()) + " " + quote((tmp / "r.dfxml").string()), tmp);
    EXPECT_EQ(v.status, 0) << v.err;
  }
  const auto x = test::read_file(tmp / "r.dfxml");
  const std::string doc(x.begin(), x.end());
  EXPECT_NE(doc.find("<hashdigest type='sha256'>"), std::string::npos);
  EXPECT_NE(doc.find("<norvex:restore outcome='whole'"), std::string::npos);
}

TEST(ReportCli, ImageWithFailingRangesThenResumeFromTheMap) {
  test::TempDir tmp;
  const fs::path img = test::unpack_fixture("ntfs-basic.img.gz", tmp);
  const fs::path copy = tmp / "copy.img";
  const CliRun first = cli({"image", "--test-fail-range", "0x100000+0x400", "--test-fail-range", "0x7ff000+0x1000",
                         img.string(), copy.string()},
                        tmp);
  EXPECT_EQ(first.status, 1) << first.err;  // unreadable bytes remain
  const auto map_bytes = test::read_file(tmp / "copy.img.map");
  const std::string map(map_bytes.begin(), map_bytes.end());
  EXPECT_NE(map.find("0x00100000  0x00000400  -\n"), std::string::npos) << map;
  EXPECT_NE(map.find("0x007FF000  0x00001000  -\n"), std::string::npos) << map;
  std::vector<uint8_t> disk = test::read_file(img), got = test::read_file(copy);
  ASSERT_EQ(disk.size(), got.size());
  std::vector<uint8_t> expected = disk;
  std::fill_n(expected.begin() + 0x100000, 0x400, 0);
  std::fill_n(expected.begin() + 0x7ff000, 0x1000, 0);
  EXPECT_TRUE(got == expected);
  // The second run reads those 5 KiB only, and the image is whole.
  const CliRun second = cli({"image", "--retries", "0", img.string(), copy.string()}, tmp);
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_NE(second.err.find("read 5120 bytes in this run"), std::string::npos) << second.err;
  EXPECT_TRUE(test::read_file(copy) == disk);
  // The image is never written onto its own source.
  EXPECT_EQ(cli({"image", img.string(), img.string()}, tmp).status, 2);
}

#endif  // NORVEX_CLI_PATH

}  // namespace
}  // namespace norvex
