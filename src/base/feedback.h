// How a long operation talks to whoever runs it: the log, message boxes, the stop flag, the
// progress panel, the file counter and the undelete byte counters. The GUI, the CLI and the
// tests each provide a sink; the engines only ever see this class.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace norvex {

// Kinds of out_text / message box.
enum : int { kKindError = 1, kKindInformation = 2, kKindPlain = 4 };

class Feedback {
 public:
  virtual ~Feedback() = default;

  // Appends one log line; with show set, first shows it in a modal box of the given kind.
  virtual void out_text(std::string_view text, int kind, bool show) = 0;
  // A modal error box without a log line.
  virtual void error_box(std::string_view text) = 0;
  // Lets the front end handle pending events. Called once per unit of work (an MFT record,
  // a directory entry, a cluster), so implementations must be cheap.
  virtual void pump_messages() {}
  virtual void set_progress_max(int64_t max) { (void)max; }
  virtual void set_progress_position(int64_t position) { (void)position; }
  virtual void set_file_counter(std::string_view text) { (void)text; }

  // Set by a Stop request (signal handler, button); cleared by each operation as it starts.
  volatile bool StopRequested = false;

  // Window size, in sectors, of every volume reader, and of the engines' second buffers.
  uint16_t buffer_sectors = 10240;
  uint16_t aux_buffer_sectors = 10240;

  // Bytes an undelete run is to restore, and restored so far.
  int64_t undelete_total = 0;
  int64_t undelete_done = 0;

  // A stage of a scan that goes through a known number of bytes (the content search): the
  // bytes it is to go through and has gone through so far. begin_stage is called once both
  // are set for its start; the front end shows them and measures the time left from there.
  int64_t stage_total = 0;
  int64_t stage_done = 0;
  virtual void begin_stage() {}

  // undelete_done / undelete_total * 100, rounded to nearest, halves to even; 0 when the
  // total is not positive.
  int undelete_percent() const;
};

}  // namespace norvex
