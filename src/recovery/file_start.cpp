#include "recovery/file_start.h"

#include <algorithm>

#include "base/engine.h"
#include "base/restore_output.h"
#include "recovery/dispatch.h"
#include "recovery/recording_feedback.h"

namespace norvex {

FileStart read_file_start(Session& session, const FoundFileRecord& record, std::size_t limit) {
  FileStart out;
  const Engine* engine = engine_of(session.results, record);
  if (engine == nullptr) return out;
  // The engines copy up to the record's size: a record cut to the limit makes them stop
  // there, so a preview of a huge file reads no more than it shows.
  FoundFileRecord cut = record;
  cut.size = std::clamp<int64_t>(record.size, 0, static_cast<int64_t>(std::min<std::size_t>(limit, INT64_MAX)));
  RecordingFeedback quiet;
  quiet.buffer_sectors = session.feedback.buffer_sectors;
  quiet.aux_buffer_sectors = session.feedback.aux_buffer_sectors;
  Session s{session.results, quiet, session.ui, session.sources};
  s.run = session.run;  // a batch's opened volumes and placements serve its previews too
  RestoreMemory memory(static_cast<std::size_t>(cut.size));
  engine->restore(s, cut, memory);
  // What could be read from the start is shown, as a kept partial file would hold it.
  const int64_t good = std::min<int64_t>(memory.good_bytes(), cut.size);
  out.readable = memory.failure().empty() || good > 0;
  if (out.readable) {
    out.bytes = memory.take();
    out.bytes.resize(static_cast<std::size_t>(std::max<int64_t>(good, 0)));
  }
  return out;
}

}  // namespace norvex
