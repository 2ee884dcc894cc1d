// The CLI's feedback: the console sink with log lines, message-box texts and progress all on
// standard error (standard output carries the results), plus a test aid that slows every unit
// of work down so that a test can interrupt a run of a small volume.
#pragma once

#include <chrono>
#include <cstdio>
#include <thread>

#include "recovery/console_feedback.h"

namespace norvex::cli {

class ConsoleSink : public ConsoleFeedback {
 public:
  ConsoleSink() : ConsoleFeedback(Options{stderr, stderr, stderr, true}) {}

  void pump_messages() override {
    if (pump_delay.count() > 0) std::this_thread::sleep_for(pump_delay);
    ConsoleFeedback::pump_messages();
  }

  std::chrono::milliseconds pump_delay{0};
};

}  // namespace norvex::cli
