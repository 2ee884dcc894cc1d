#include "console_sink.h"

#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <thread>

namespace norvex::cli {

namespace {

// A signal handler can only reach static storage; this flag is the one place the process keeps
// state outside the objects it owns, and it is only ever set.
volatile std::sig_atomic_t g_interrupt = 0;

void on_interrupt(int) { g_interrupt = 1; }

constexpr auto kRedrawInterval = std::chrono::milliseconds(100);

}  // namespace

ConsoleSink::ConsoleSink() : tty_(::isatty(STDERR_FILENO) == 1) {}

ConsoleSink::~ConsoleSink() { finish_progress(); }

void ConsoleSink::install_interrupt_handler() {
  struct sigaction sa {};
  sa.sa_handler = on_interrupt;
  sigemptyset(&sa.sa_mask);
  // After the first Ctrl+C the default action returns, so a second one ends the program.
  sa.sa_flags = SA_RESTART | SA_RESETHAND;
  sigaction(SIGINT, &sa, nullptr);
}

bool ConsoleSink::interrupted() { return g_interrupt != 0; }

void ConsoleSink::out_text(std::string_view text, int, bool) {
  clear_progress();
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

void ConsoleSink::error_box(std::string_view text) { out_text(text, kKindError, false); }

void ConsoleSink::pump_messages() {
  if (pump_delay.count() > 0) std::this_thread::sleep_for(pump_delay);
  // The flag is sticky: an operation that clears StopRequested as it starts sees the stop
  // again at its first pump.
  if (g_interrupt) StopRequested = true;
  draw_progress(false);
}

void ConsoleSink::set_progress_max(int64_t max) {
  max_ = max;
  draw_progress(false);
}

void ConsoleSink::set_progress_position(int64_t position) {
  position_ = position;
  draw_progress(false);
}

void ConsoleSink::set_file_counter(std::string_view text) {
  counter_ = std::string(text);
  draw_progress(false);
}

void ConsoleSink::draw_progress(bool force) {
  if (!tty_) return;
  const auto now = std::chrono::steady_clock::now();
  if (!force && drawn_ && now - last_draw_ < kRedrawInterval) return;
  last_draw_ = now;
  const int64_t percent = max_ > 0 ? position_ * 100 / max_ : 0;
  std::fprintf(stderr, "\r\033[K%3lld%%  %s", static_cast<long long>(percent), counter_.c_str());
  std::fflush(stderr);
  drawn_ = true;
}

void ConsoleSink::clear_progress() {
  if (!drawn_) return;
  std::fputs("\r\033[K", stderr);
  drawn_ = false;
}

void ConsoleSink::finish_progress() { clear_progress(); }

}  // namespace norvex::cli
