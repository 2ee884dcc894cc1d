// The console sink: where lines and boxes go, what a terminal is shown, and Ctrl+C as Stop.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "recovery/console_feedback.h"

namespace norvex {
namespace {

// A FILE* whose contents the test can read back.
class MemoryStream {
 public:
  // The stream reports its buffer through buf_ and size_, which are valid only after a flush or
  // close, so text() flushes before it reads them.
  MemoryStream() : f_(open_memstream(&buf_, &size_)) {}
  ~MemoryStream() {
    // Closing comes first because it can still write to or move the buffer; once closed, the
    // buffer is the caller's to free.
    std::fclose(f_);
    std::free(buf_);
  }
  std::FILE* file() { return f_; }
  std::string text() {
    std::fflush(f_);
    return std::string(buf_, size_);
  }

 private:
  char* buf_ = nullptr;
  std::size_t size_ = 0;
  // Declared last so that buf_ and size_ are initialised before open_memstream gets their
  // addresses; otherwise their own initialisers would run later and overwrite what it stored.
  std::FILE* f_;
};

using Handler = void (*)(int);
Handler current_sigint_handler() {
  // A null new action makes sigaction only report the installed one, so looking changes nothing.
  struct sigaction now {};
  sigaction(SIGINT, nullptr, &now);
  return now.sa_handler;
}

TEST(ConsoleFeedback, LinesGoToTheLogAndBoxesToTheirOwnStream) {
  MemoryStream log, boxes;
  {
    // The fields are the log stream, the box stream, the progress stream and whether signals are
    // caught.
    ConsoleFeedback fb({log.file(), boxes.file(), nullptr, false});
    fb.out_text("plain line", kKindPlain, false);
    fb.out_text(" Unable to read drive.", kKindError, true);
    fb.out_text("Done", kKindInformation, true);
    fb.out_text("Note", kKindPlain, true);
    fb.error_box("Box only");
  }
  // A text shown as a box also reaches the log, without its prefix, while error_box leaves the log
  // alone. The two spaces after "Error:" come from the text's own leading space.
  EXPECT_EQ(log.text(), "plain line\n Unable to read drive.\nDone\nNote\n");
  EXPECT_EQ(boxes.text(), "Error:  Unable to read drive.\nInformation: Done\nNote\nError: Box only\n");
}

TEST(ConsoleFeedback, ShownLineAppearsAfterItsBox) {
  MemoryStream both;
  ConsoleFeedback fb({both.file(), both.file(), nullptr, false});
  fb.out_text("first", kKindPlain, false);
  fb.out_text("careful", kKindError, true);
  EXPECT_EQ(both.text(), "first\nError: careful\ncareful\n");
}

TEST(ConsoleFeedback, ControlCharactersFromDiskNamesAreNeutralised) {
  struct Case {
    std::string in, out;
  };
  // Each control byte becomes one "?", but the two-byte C1 sequence becomes a single one. Its
  // literal is split because a hex escape would otherwise take the digits of "31m" too.
  const Case cases[] = {
      {"\x1b]0;pwned\x07name.txt", "?]0;pwned?name.txt"},  // OSC: retitles a terminal
      {"a\nb\rc\td", "a?b?c?d"},
      {"x\x7fy", "x?y"},
      {"\xc2\x9b" "31m", "?31m"},                 // C1 CSI in UTF-8
      {"caf\xc3\xa9 \xc2\xa0\xe2\x82\xac", "caf\xc3\xa9 \xc2\xa0\xe2\x82\xac"},  // letters, NBSP, euro kept
      {"\xc2", "\xc2"},                            // a lone lead byte at the end is left
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(console_safe(c.in), c.out) << c.in;
    // The quick check must say yes exactly when the conversion would change the text.
    EXPECT_EQ(needs_console_safe(c.in), c.out != c.in) << c.in;
  }
  MemoryStream log;
  ConsoleFeedback fb({log.file(), nullptr, nullptr, false});
  fb.out_text("bad\x1b[2Jname", kKindPlain, false);
  EXPECT_EQ(log.text(), "bad?[2Jname\n");
}

TEST(ConsoleFeedback, ProgressIsNotDrawnOnAFileOrPipe) {
  MemoryStream log, progress;
  // A progress stream is given here, yet it must stay empty because it is not a terminal.
  ConsoleFeedback fb({log.file(), nullptr, progress.file(), false});
  fb.set_progress_max(10);
  fb.set_progress_position(5);
  fb.set_file_counter("Files: 3");
  fb.out_text("line", kKindPlain, false);
  EXPECT_EQ(progress.text(), "");
  EXPECT_EQ(log.text(), "line\n");
}

TEST(ConsoleFeedback, ProgressIsDrawnOnATerminalAndClearedForLogLines) {
  // A pseudo-terminal gives the sink a real terminal to write to while the test reads the master
  // side. O_NOCTTY keeps it from becoming the controlling terminal of the test process.
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  std::FILE* term = std::fopen(ptsname(master), "w");
  ASSERT_NE(term, nullptr);
  std::string seen;
  auto drain = [&] {
    char buf[4096];
    const int flags = fcntl(master, F_GETFL);
    // Non-blocking, so the loop ends when nothing is left to read instead of waiting for more.
    fcntl(master, F_SETFL, flags | O_NONBLOCK);
    for (ssize_t got; (got = read(master, buf, sizeof buf)) > 0;) seen.append(buf, static_cast<std::size_t>(got));
    fcntl(master, F_SETFL, flags);
  };
  {
    ConsoleFeedback fb({term, term, term, false});
    fb.set_progress_max(200);
    fb.set_progress_position(50);
    fb.set_file_counter("Files: 7");
    fb.out_text("log line", kKindPlain, false);
  }
  // Closing flushes what stdio still holds, so it has to come before the drain.
  std::fclose(term);
  drain();
  close(master);
  // Position 50 of 200 is 25%.
  EXPECT_NE(seen.find(" 25%"), std::string::npos) << seen;
  EXPECT_NE(seen.find("Files: 7"), std::string::npos) << seen;
  const auto line = seen.find("log line");
  ASSERT_NE(line, std::string::npos);
  // The clearing sequence is four bytes long, so a match at line - 4 ends right where the log line
  // begins.
  EXPECT_EQ(seen.rfind("\r\033[K", line), line - 4) << "the progress line is cleared before a log line";
  EXPECT_EQ(seen.substr(seen.size() - 4), "\r\033[K") << "and when the sink goes away";
}

TEST(ConsoleFeedback, CtrlCBecomesAStopRequestAtTheNextPump) {
  const Handler before = current_sigint_handler();
  {
    MemoryStream log;
    ConsoleFeedback fb({log.file(), nullptr, nullptr, true});
    EXPECT_NE(current_sigint_handler(), before);
    fb.pump_messages();
    EXPECT_FALSE(fb.StopRequested);
    // raise returns only after the handler has run, so the flag still being false below shows that
    // the handler itself does not set it.
    ASSERT_EQ(raise(SIGINT), 0);
    EXPECT_FALSE(fb.StopRequested) << "not seen before the operation pumps";
    EXPECT_TRUE(fb.interrupted());
    fb.pump_messages();
    EXPECT_TRUE(fb.StopRequested);
    // The next operation clears the flag as it starts; the old Ctrl+C does not come back.
    fb.StopRequested = false;
    fb.pump_messages();
    EXPECT_FALSE(fb.StopRequested);
    // Unlike StopRequested, interrupted() stays true after the flag is cleared and the sink pumped
    // again.
    EXPECT_TRUE(fb.interrupted());
    // This second signal does not end the program because the first was already taken up by a
    // pump.
    ASSERT_EQ(raise(SIGINT), 0);
    fb.pump_messages();
    EXPECT_TRUE(fb.StopRequested) << "a later Ctrl+C stops the next operation too";
  }
  EXPECT_EQ(current_sigint_handler(), before) << "the previous handler is back";
}

// A termination or a hang-up stops the run like Ctrl+C: killed at once, an undelete would
// leave a file cut short under its own name.
TEST(ConsoleFeedback, TerminationAndHangUpAreStopRequestsToo) {
  for (const int sig : {SIGTERM, SIGHUP}) {
    struct sigaction before {};
    sigaction(sig, nullptr, &before);
    {
      MemoryStream log;
      ConsoleFeedback fb({log.file(), nullptr, nullptr, true});
      ASSERT_EQ(raise(sig), 0) << sig;  // the process goes on
      fb.pump_messages();
      EXPECT_TRUE(fb.StopRequested) << sig;
    }
    struct sigaction after {};
    sigaction(sig, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler) << sig << ": the previous handler is back";
  }
}

// With the last field false the constructor installs no handler, and interrupted() stays false.
TEST(ConsoleFeedback, WithoutCatchingTheHandlerIsLeftAlone) {
  const Handler before = current_sigint_handler();
  ConsoleFeedback fb({nullptr, nullptr, nullptr, false});
  EXPECT_EQ(current_sigint_handler(), before);
  EXPECT_FALSE(fb.interrupted());
}

// EXPECT_EXIT runs the block in a child process and matches "Interrupted" against its stderr. Exit
// code 130 is 128 plus SIGINT's number 2; a second signal that did not end the child would let it
// reach _exit(0) and fail the test.
TEST(ConsoleFeedbackDeathTest, SecondCtrlCBeforeAnyPumpEndsTheProgram) {
  EXPECT_EXIT(
      {
        ConsoleFeedback fb({nullptr, nullptr, nullptr, true});
        raise(SIGINT);
        raise(SIGINT);
        _exit(0);
      },
      ::testing::ExitedWithCode(130), "Interrupted");
}

}  // namespace
}  // namespace norvex
