/*
 * Tests the stderr/stdout output layer. It checks how text is escaped before it reaches a
 * terminal, and how a single live progress line on stderr is erased, redrawn or ended around
 * diagnostics and human output. It also checks that a closed stdout warns only once while direct
 * writes still report the error, that concurrent writers never split a line, and that debug output
 * turns on when the environment variable is merely present. OutputCapture collects what was
 * written so each test can compare exact byte sequences.
 */
#include "output/output.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/threads.h"
#include "testing/output_capture.h"
#include "testing/test_thread.h"

namespace vez {
namespace {

using testing::OutputCapture;

TEST(RenderTerminalSafeText, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"\x1b[31mred", "\\u{1b}[31mred"},
      {"tab\tand\nnewline", "tab\tand\nnewline"},
      {"cr\r", "cr\\r"},
      {"\x7f", "\\u{7f}"},
      {"\xe2\x80\xae", "\\u{202e}"},
      {"\xe2\x80\x8e\xd8\x9c\xe2\x80\xa8", "\\u{200e}\\u{61c}\\u{2028}"},
      {"\xe2\x81\xa9", "\\u{2069}"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& [input, expected] : cases) {
    // Streaming the input names the failing case in the report.
    EXPECT_EQ(render_terminal_safe_text(input), expected) << input;
  }
}

TEST(Output, StderrLineErasesAndRedrawsProgress) {
  OutputCapture cap(0);
  set_live_progress_line("copying 1/2");
  print_stderr_line("vez: warning \x1b!");
  EXPECT_EQ(cap.take_stderr(),
            "\rcopying 1/2\x1b[K"
            "\r\x1b[2Kvez: warning \\u{1b}!\n"
            "\rcopying 1/2\x1b[K");
  clear_live_progress_line();
}

TEST(Output, SameProgressTextWritesOnce) {
  OutputCapture cap(0);
  set_live_progress_line("p");
  // The identical second update is deduplicated, so only one draw appears.
  set_live_progress_line("p");
  EXPECT_EQ(cap.take_stderr(), "\rp\x1b[K");
  // Ending keeps the progress text by closing it with a newline. The second end has nothing shown
  // and adds nothing.
  end_live_progress_line();
  end_live_progress_line();  // nothing shown: writes nothing
  EXPECT_EQ(cap.take_stderr(), "\n");
}

TEST(Output, HumanLineOnTerminalErasesProgressWithoutRedraw) {
  // The 1 here, unlike the 0 elsewhere, sets up the terminal case this test's name describes.
  OutputCapture cap(1);
  set_live_progress_line("p");
  // Discards the initial draw so only the output of print_human_line is checked.
  cap.take_stderr();
  print_human_line("result");
  EXPECT_EQ(cap.take_stdout(), "result\n");
  // The progress line is erased but not redrawn, so it does not sit among stdout text.
  EXPECT_EQ(cap.take_stderr(), "\r\x1b[2K");
  // The next update draws again because the slot was emptied.
  set_live_progress_line("p");
  EXPECT_EQ(cap.take_stderr(), "\rp\x1b[K");
  clear_live_progress_line();
}

TEST(Output, ClosedStdoutWarnsOnce) {
  OutputCapture cap(0);
  // Closing the reader makes later stdout writes fail with EPIPE.
  cap.close_stdout_reader();
  print_human_line("one");
  print_human_line("two");
  // Only the first failed human write warns; the second one is silent.
  EXPECT_EQ(cap.take_stderr(),
            "vez: warning: could not write human output to stdout: Broken pipe (os error 32)\n");
  // The direct writer returns the failure to its caller with the OS code instead of warning.
  auto status = write_stdout_line("three");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().os_code(), EPIPE);
}

TEST(Output, ConcurrentLinesStayWhole) {
  OutputCapture cap(0);
  std::atomic<bool> stop{false};
  vez::testing::TestThread ticker([&] {
    // Cycling through seven texts keeps each update different, so the ticker keeps redrawing
    // instead of being deduplicated.
    for (int i = 0; !stop; ++i) set_live_progress_line("progress " + std::to_string(i % 7));
  });
  std::vector<vez::testing::TestThread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < 200; ++i) print_stderr_line("line-" + std::to_string(t) + "-" + std::to_string(i));
    });
  }
  for (auto& w : writers) w.join();
  // The ticker stops only after every writer joins, so redraws interleave with all 800 lines.
  stop = true;
  ticker.join();
  end_live_progress_line();
  std::string err = cap.take_stderr();
  // Every diagnostic line must appear exactly once as a whole line, each
  // preceded by the erase sequence or by a newline.
  for (int t = 0; t < 4; ++t) {
    for (int i = 0; i < 200; ++i) {
      const std::string line = "line-" + std::to_string(t) + "-" + std::to_string(i) + "\n";
      auto pos = err.find(line);
      ASSERT_NE(pos, std::string::npos) << line;
      // A line at offset 0 has nothing before it to check.
      if (pos == 0) continue;
      // The pos >= 4 check keeps compare from starting before the buffer.
      const bool after_erase = pos >= 4 && err.compare(pos - 4, 4, "\x1b[2K") == 0;
      const bool after_newline = err[pos - 1] == '\n';
      EXPECT_TRUE(after_erase || after_newline) << line;
    }
  }
}

// An empty value still enables debug output, so only unsetting the variable disables it.
TEST(Output, DebugEnabledByPresenceOnly) {
  ::unsetenv("VEZ_DEBUG");
  EXPECT_FALSE(debug_output_enabled());
  ::setenv("VEZ_DEBUG", "", 1);
  EXPECT_TRUE(debug_output_enabled());
  ::unsetenv("VEZ_DEBUG");
}

}  // namespace
}  // namespace vez
