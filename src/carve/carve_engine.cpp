// The content search behind the scan workflow, and the engine that restores what it finds.
#include <algorithm>
#include <string>
#include <vector>

#include "carve/carve.h"
#include "base/restore_output.h"
#include "carve/file_meta.h"
#include "carve/join.h"
#include "carve/search.h"
#include "volume/source.h"

namespace norvex {

namespace {

// Works on ASCII without the locale; a character outside a to z comes back unchanged.
char upper_letter(char letter) {
  return letter >= 'a' && letter <= 'z' ? static_cast<char>(letter - 'a' + 'A') : letter;
}

// Uses pointer distance, so `type` must point into the vector file_types() returns; a pointer to a
// copied FileType would give a meaningless index. carve_drive turns the index into a folder id.
int32_t type_index(const carve::FileType* type) {
  const auto& all = carve::file_types();
  return static_cast<int32_t>(type - all.data());
}

// Where a found file's bytes are: one run, or two when the search joined two pieces (a
// record cut shorter, as a preview cuts it, keeps the runs' start).
std::vector<ByteRun> runs(const FoundFileRecord& r) {
  if (r.size <= 0) return {};
  // The split is held to the record's size: a file joined at 4096 but cut to 1000 bytes gets split
  // 1000, and so a single run from content_offset.
  const int64_t split = static_cast<int64_t>(std::min<uint64_t>(r.content_split, static_cast<uint64_t>(r.size)));
  if (split == 0 || split == r.size) return {ByteRun{0, r.size, static_cast<int64_t>(r.content_offset)}};
  // With size 10000, split 4096, content_offset 1048576 and content_resume 2097152 the runs are
  // {0, 4096, 1048576} and {4096, 5904, 2097152}: file offset, length, volume offset.
  return {ByteRun{0, split, static_cast<int64_t>(r.content_offset)},
          ByteRun{split, r.size - split, static_cast<int64_t>(r.content_resume)}};
}

// Holds no state of its own, so carve_engine() can hand out one const instance; what a scan or
// restore changes lives in the Session and the target.
class CarveEngine final : public Engine {
 public:
  std::string_view id() const override { return "carve"; }
  std::string recognise(ByteView, uint64_t) const override { return {}; }
  std::optional<VolumeFigures> figures(SourceProvider&, Feedback&, char) const override { return std::nullopt; }
  // Without a file system engine, carve_drive searches the volume from its first byte to its end
  // instead of the free space.
  bool scan(Session& s) const override { return carve_drive(s, nullptr); }

  // Copies the runs in file order. `done` is the position in the file and carries over from one
  // run to the next. A stop request or a refused append ends the copy early without a call to
  // fail().
  void restore(Session& s, const FoundFileRecord& r, RestoreTarget& out) const override {
    if (r.drive_index < 0 || static_cast<std::size_t>(r.drive_index) >= s.results.drives.size()) {
      out.fail("no drive for the file");
      return;
    }
    const DriveInfo& drive = s.results.drives[static_cast<std::size_t>(r.drive_index)];
    OpenResult opened = s.sources.open(drive.letter, false);
    if (!opened.source) {
      out.fail("the volume cannot be read");
      return;
    }
    VolumeSource& source = *opened.source;
    const uint64_t size = r.size > 0 ? static_cast<uint64_t>(r.size) : 0;
    // Small files get a buffer of their own size, larger ones 1 MiB. A size of 0 gives an empty
    // buffer, but runs() is then empty too and the loop is not entered.
    std::vector<uint8_t> buffer(static_cast<std::size_t>(std::min<uint64_t>(size, 1 << 20)));
    uint64_t done = 0;
    for (const ByteRun& run : runs(r)) {
      const uint64_t run_end = static_cast<uint64_t>(run.file_offset + run.length);
      while (done < run_end) {
        if (s.feedback.StopRequested) return;
        // Cut at the run's end, so that one read never goes past the first piece of a joined file.
        const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(buffer.size(), run_end - done));
        // For the run {4096, 5904, 2097152} and done = 5000 this is 2097152 + 904 = 2098056.
        const uint64_t at = static_cast<uint64_t>(run.volume_offset) + (done - static_cast<uint64_t>(run.file_offset));
        // A short read is fine, as the loop goes on from `got`. Zero has to count as a failure:
        // `done` would not move and the loop would never end.
        const int64_t got = source.read_at(buffer.data(), n, at);
        if (got <= 0) {
          out.fail("the volume cannot be read");
          return;
        }
        if (!out.append(buffer.data(), static_cast<std::size_t>(got))) return;
        out.placed(static_cast<int64_t>(done), static_cast<int64_t>(at), got);
        done += static_cast<uint64_t>(got);
        s.feedback.undelete_done += got;
        s.feedback.pump_messages();
      }
    }
  }

  // A file found by content lies in one run from where it was found, or in the two pieces the
  // search joined: nothing need be read to say so.
  std::vector<ByteRun> byte_runs(Session&, const FoundFileRecord& r, std::string*) const override { return runs(r); }

  bool wipe(Session& s, const FoundFileRecord& r) const override {
    s.feedback.out_text(s.ui(163) + r.name, kKindError, false);
    return false;
  }
  bool local_times() const override { return false; }
};

}  // namespace

const Engine& carve_engine() {
  static const CarveEngine engine;
  return engine;
}

// With `fs` the search covers the free runs that engine lists, without it the whole volume. False
// means the volume did not open or the free space walk failed; finds added before such a failure
// stay in the results.
bool carve_drive(Session& s, const Engine* fs) {
  DriveInfo& drive = s.results.drive();
  Feedback& fb = s.feedback;
  OpenResult opened = s.sources.open(drive.letter, false);
  if (!opened.source) return false;
  VolumeSource& source = *opened.source;
  const uint64_t bytes = source.size();
  // ReadAt reports a byte count and has no error value, so a failed read becomes 0 bytes, which
  // the format walks take as the end of the data.
  const carve::ReadAt read = [&source](uint64_t offset, std::span<uint8_t> out) -> std::size_t {
    const int64_t got = source.read_at(out.data(), out.size(), offset);
    return got > 0 ? static_cast<std::size_t>(got) : 0;
  };

  carve::SearchOptions options;
  options.will_need = [&source](uint64_t offset, uint64_t length) { source.will_need(offset, length); };
  // A cluster size below 512 is treated as unknown, and the search is then asked to find the block
  // size itself.
  if (fs != nullptr && drive.cluster_size >= 512) {
    options.step = static_cast<uint32_t>(drive.cluster_size);
  } else {
    options.find_block = true;
  }
  const uint64_t to_search =
      fs != nullptr ? static_cast<uint64_t>(std::max<int64_t>(drive.free_bytes, 0)) : bytes;
  const char letter = upper_letter(drive.letter);
  fb.out_text(s.ui(162) + std::string(1, letter) + ":\\ ...", kKindPlain, false);

  const std::string carved_root = "$Carved files";
  // The root folder waits for the first find, so a search that finds nothing adds no folder.
  bool root_added = false;
  int32_t found = 0;
  const auto add = [&](const carve::Find& f) {
    if (!root_added) {
      s.results.add_folder(kCarvedFolderId, carved_root, 5, true);
      root_added = true;
    }
    // The root keeps kCarvedFolderId and the types follow in file_types() order: JPEG is + 1, PNG
    // + 2, GIF + 3. Reordering that list changes the ids.
    const int32_t folder = kCarvedFolderId + 1 + type_index(f.type);
    s.results.add_folder(folder, f.type->name, kCarvedFolderId, true);
    // An unsplit file is read from the volume at f.offset. A joined one goes through piece_reader,
    // where positions count from the file's own start, hence offset 0.
    const carve::FileMeta meta =
        f.split == 0 ? carve::read_meta(*f.type, read, f.offset, f.size)
                     : carve::read_meta(*f.type, carve::piece_reader(read, {f.offset, f.split, f.resume}), 0, f.size);
    const std::string ext(f.type->extensions.front());
    const uint64_t sector = f.offset / 512;
    FoundFileRecord& r = s.results.add_found();
    r.record_no = static_cast<uint32_t>(s.results.found.found_count() - 1);
    const uint32_t unit = options.step == 0 ? 512 : options.step;
    // Held at UINT32_MAX instead of wrapping. Offset 1048576 gives 256 with a 4096-byte step, and
    // 2048 when the step is 0 and the unit 512.
    r.start_cluster = static_cast<uint32_t>(std::min<uint64_t>(f.offset / unit, UINT32_MAX));
    r.size = static_cast<int64_t>(f.size);
    r.quality = carve::find_quality(f);
    r.created = meta.created;
    r.modified = meta.modified != 0 ? meta.modified : meta.created;
    // The sector ties the name to its place on the volume: a JPEG at offset 1048576 without
    // metadata becomes "2048.jpg", one with a name part "2021-06-14 09-30-15 NX-500 2048.jpg".
    r.set_name((meta.name.empty() ? std::to_string(sector) : meta.name + " " + std::to_string(sector)) + "." + ext);
    r.set_path(std::string(1, letter) + ":\\" + carved_root + "\\" + std::string(f.type->name) + "\\");
    r.folder_id = static_cast<uint32_t>(folder);
    r.by_content = true;
    r.content_offset = f.offset;
    r.content_split = f.split;
    r.content_resume = f.resume;
    ++found;
    fb.set_file_counter(s.ui(9) + std::to_string(s.results.found.found_count()));
  };
  // The bar: bytes searched of bytes to search, in thousandths, with the byte counts and the
  // time left beside it; the file counter has the files found so far.
  constexpr int64_t kBar = 1000;
  fb.set_progress_max(kBar);
  fb.set_progress_position(0);
  fb.stage_total = static_cast<int64_t>(std::min<uint64_t>(to_search, INT64_MAX));
  fb.stage_done = 0;
  fb.begin_stage();
  const auto progress = [&](uint64_t searched) {
    // to_search can come from the drive's free byte figure, which need not equal the runs really
    // searched, so the count is held to it and the bar cannot pass its end.
    const uint64_t done = std::min(searched, to_search);
    fb.stage_done = static_cast<int64_t>(done);
    // The product is taken in double, so a huge byte count times 1000 cannot overflow. Nothing to
    // search shows a full bar and avoids dividing by zero.
    fb.set_progress_position(to_search == 0 ? kBar : static_cast<int64_t>(static_cast<double>(done) * kBar / static_cast<double>(to_search)));
    fb.pump_messages();
    return !fb.StopRequested;
  };
  // `read`, `add` and `progress` capture locals by reference, so the search must not outlive this
  // call.
  carve::ContentSearch search(read, bytes, options, add, progress);
  bool ok = true;
  if (fs != nullptr) {
    ok = fs->free_space(s, [&](uint64_t offset, uint64_t length) { return search.search(offset, length); });
    if (!ok) fb.out_text(s.ui(164), kKindPlain, false);
  } else {
    search.search(0, bytes);
  }
  fb.out_text(s.ui(165) + std::to_string(found) + " (" + std::to_string(search.searched()) + " / " +
                  std::to_string(to_search) + " bytes)",
              kKindPlain, false);
  fb.stage_total = 0;
  fb.stage_done = 0;
  return ok;
}

}  // namespace norvex
