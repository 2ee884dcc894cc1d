#include "recovery/console_feedback.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <iterator>

namespace norvex {

namespace {

// The one value a signal handler may touch is a static one; it carries only "a stop was
// asked for" (Ctrl+C, a termination, a hang-up) from the handler to the next pump_messages,
// which moves it into StopRequested.
volatile std::sig_atomic_t g_sigint_pending = 0;

extern "C" void on_sigint(int) {
  // A second Ctrl+C before the operation noticed the first ends the program, so that an
  // operation stuck outside its pump loop can still be left. Only async-signal-safe calls.
  if (g_sigint_pending) {
    static const char kMsg[] = "\nInterrupted.\n";
    ssize_t ignored = ::write(STDERR_FILENO, kMsg, sizeof kMsg - 1);
    (void)ignored;
    _exit(130);
  }
  g_sigint_pending = 1;
}

const char* box_title(int kind) {
  switch (kind) {
    case kKindError: return "Error: ";
    case kKindInformation: return "Information: ";
    default: return "";
  }
}

void put_line(std::FILE* f, std::string_view prefix, std::string_view text) {
  if (!f) return;
  // One write for the whole line: the log is unbuffered, and an undelete of thousands of
  // files logs a line for each.
  std::string line(prefix);
  line += console_safe(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), f);
}

}  // namespace

bool needs_console_safe(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // U+0080..U+009F, the C1 controls, are 0xC2 0x80..0x9F in UTF-8.
    if (c == 0xC2 && i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xE0) == 0x80) return true;
  }
  return false;
}

std::string console_safe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) {
      out += '?';
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      out += '?';  // U+0080..U+009F, the C1 controls in UTF-8
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Ctrl+C, a termination (SIGTERM) and a hang-up (SIGHUP) all ask for a stop: killed at once,
// an undelete would leave a file cut short under its own name.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

struct ConsoleFeedback::SavedHandler {
  struct sigaction old[std::size(kStopSignals)] {};
  bool installed[std::size(kStopSignals)] = {};
};

ConsoleFeedback::ConsoleFeedback() : ConsoleFeedback(Options{}) {}

ConsoleFeedback::ConsoleFeedback(Options options) : options_(options) {
  progress_on_terminal_ = options_.progress && ::isatty(::fileno(options_.progress));
  if (!options_.catch_sigint) return;
  saved_ = std::make_unique<SavedHandler>();
  struct sigaction sa {};
  sa.sa_handler = on_sigint;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  g_sigint_pending = 0;
  for (std::size_t k = 0; k < std::size(kStopSignals); ++k) {
    saved_->installed[k] = ::sigaction(kStopSignals[k], &sa, &saved_->old[k]) == 0;
    handler_installed_ = handler_installed_ || saved_->installed[k];
  }
}

ConsoleFeedback::~ConsoleFeedback() {
  clear_progress();
  if (!handler_installed_) return;
  for (std::size_t k = 0; k < std::size(kStopSignals); ++k)
    if (saved_->installed[k]) ::sigaction(kStopSignals[k], &saved_->old[k], nullptr);
}

void ConsoleFeedback::pump_messages() {
  if (!g_sigint_pending) return;
  g_sigint_pending = 0;
  interrupted_ = true;
  StopRequested = true;
}

bool ConsoleFeedback::interrupted() const { return interrupted_ || g_sigint_pending; }

void ConsoleFeedback::out_text(std::string_view text, int kind, bool show) {
  clear_progress();
  // The box comes first and the log line after it, as when a window waits for OK.
  if (show) {
    if (options_.log) std::fflush(options_.log);
    put_line(options_.boxes, box_title(kind), text);
    if (options_.boxes) std::fflush(options_.boxes);
  }
  put_line(options_.log, "", text);
  draw_progress(true);
}

void ConsoleFeedback::error_box(std::string_view text) {
  clear_progress();
  if (options_.log) std::fflush(options_.log);
  put_line(options_.boxes, box_title(kKindError), text);
  if (options_.boxes) std::fflush(options_.boxes);
  draw_progress(true);
}

void ConsoleFeedback::set_progress_max(int64_t max) {
  progress_max_ = max;
  draw_progress(false);
}

void ConsoleFeedback::set_progress_position(int64_t position) {
  progress_position_ = position;
  draw_progress(false);
}

void ConsoleFeedback::set_file_counter(std::string_view text) {
  counter_ = console_safe(text);
  draw_progress(false);
}

// Redraws the progress line when the percentage changes, or at most ten times a second for
// the counter, so that per-file updates cost next to nothing.
void ConsoleFeedback::draw_progress(bool force) {
  if (!progress_on_terminal_ || (progress_max_ <= 0 && counter_.empty())) return;
  const int percent = progress_max_ > 0 ? static_cast<int>(std::min<int64_t>(100, std::max<int64_t>(0, progress_position_ * 100 / progress_max_))) : 0;
  const auto now = std::chrono::steady_clock::now();
  if (!force && percent == last_percent_ && now - last_draw_ < std::chrono::milliseconds(100)) return;
  last_percent_ = percent;
  last_draw_ = now;
  std::fprintf(options_.progress, "\r\033[K%3d%%  %s", percent, counter_.c_str());
  std::fflush(options_.progress);
  progress_drawn_ = true;
}

void ConsoleFeedback::clear_progress() {
  if (!progress_drawn_) return;
  std::fputs("\r\033[K", options_.progress);
  std::fflush(options_.progress);
  progress_drawn_ = false;
}

}  // namespace norvex
