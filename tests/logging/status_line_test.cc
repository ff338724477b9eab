// The status line under the log lines: what the terminal shows, how often
// it is drawn, and when there is none at all.
#include "logging/status_line.h"

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logging/log.h"
#include "testutil/env.h"
#include "testutil/memory_file.h"
#include "testutil/pty.h"
#include "testutil/status.h"

namespace meshgather {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

using testing::PseudoTerminal;

TEST(StatusLine, LogLinesReadAsWrittenWithTheStatusBelowThem) {
  PseudoTerminal term(200);
  Buffer screen;
  uint64_t bytes = 0;
  // The callback reads bytes through a reference, so a later change to the variable shows at the
  // next draw.
  StatusLine status(
      &screen, term.terminal(), [&] { return bytes; }, std::chrono::milliseconds(0));
  status.Tick();
  EXPECT_EQ(screen.data(), "") << "nothing to show before the first step";

  const std::vector<std::string> lines = {
      "time=1 level=INFO msg=\"Running istioctl\" command=\"[a very long command line]\"\n",
      "time=2 level=INFO msg=\"Collecting logs\" pod=a\n",
      "time=3 level=INFO msg=\"Collecting logs\" pod=b\n"};
  status.Step("Running istioctl");
  ASSERT_OK(status.Write(lines[0]));
  status.Step("Collecting pod logs");
  status.Pods(0, 2);
  status.Containers(0, 3);
  ASSERT_OK(status.Write(lines[1]));
  bytes = 3 << 20;
  status.Pods(1, 2);
  status.Containers(2, 3);
  ASSERT_OK(status.Write(lines[2]));
  // Draws the counts set since the last write. 3 << 20 is 3145728 bytes, which is shown as 3.0
  // MiB.
  status.Tick();
  // Screen() turns the raw output into the rows left visible, so statuses drawn earlier and erased
  // since do not count. Rows carry no newline, hence the cut of the last character.
  EXPECT_THAT(
      testing::Screen(screen.data()),
      ElementsAre(
          lines[0].substr(0, lines[0].size() - 1), lines[1].substr(0, lines[1].size() - 1),
          lines[2].substr(0, lines[2].size() - 1),
          ::testing::StartsWith(
              "Collecting pod logs for 0s | pods 1/2 | containers 2/3 | 3.0 MiB received")));

  status.Stop();
  EXPECT_THAT(testing::Screen(screen.data()).back(), "") << "cleared at the end";
  // Measured after Stop(), so that the bytes which clear the status are left out of the
  // comparison. The Tick() below must add nothing.
  const size_t before = screen.data().size();
  ASSERT_OK(status.Write("after\n"));
  status.Tick();
  EXPECT_EQ(screen.data().substr(before), "after\n") << "after Stop lines pass through alone";
}

// A step of several parts (the istioctl commands, the resource types) names
// the part that runs with its number out of the total, and how long it has
// run; a new step has no part until it names one.
TEST(StatusLine, NamesThePartThatRunsAndItsTime) {
  PseudoTerminal term(200);
  Buffer screen;
  StatusLine status(
      &screen, term.terminal(), [] { return uint64_t{0}; }, std::chrono::milliseconds(0));
  status.Step("istioctl");
  status.Item("version", 1, 3);
  // Text() returns the status without drawing it. Only the start is compared, and "for 0s" holds
  // as long as the test reaches this point within a second of Step().
  EXPECT_THAT(status.Text(), ::testing::StartsWith("istioctl version (1/3) for 0s | 0 B received"));
  status.Item("analyze", 3, 3);
  status.Tick();
  EXPECT_THAT(testing::Screen(screen.data()).back(),
              ::testing::StartsWith("istioctl analyze (3/3) for 0s | "));
  status.Step("resources");
  EXPECT_THAT(status.Text(), ::testing::StartsWith("resources for 0s | "));
  status.Item("networking.istio.io/v1 virtualservices", 12, 26);
  EXPECT_THAT(
      status.Text(),
      ::testing::StartsWith("resources networking.istio.io/v1 virtualservices (12/26) for 0s | "));
  status.Stop();
}

// Elapsed time is cut, never rounded up: 999 ms is still 0s. From one hour on the seconds are
// dropped, so 26 h 3 min 59 s reads 26h03m, and hours run past 24 instead of turning into days.
// The smaller unit is padded to two digits, and a negative duration counts as zero.
TEST(FormatElapsed, SecondsMinutesHours) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  EXPECT_EQ(FormatElapsed(milliseconds(999)), "0s");
  EXPECT_EQ(FormatElapsed(seconds(59)), "59s");
  EXPECT_EQ(FormatElapsed(seconds(60)), "1m00s");
  EXPECT_EQ(FormatElapsed(seconds(3599)), "59m59s");
  EXPECT_EQ(FormatElapsed(seconds(3600)), "1h00m");
  EXPECT_EQ(FormatElapsed(seconds(26 * 3600 + 3 * 60 + 59)), "26h03m");
  EXPECT_EQ(FormatElapsed(seconds(-5)), "0s");
}

TEST(StatusLine, CutToTheTerminalWidth) {
  PseudoTerminal term(40);
  Buffer screen;
  StatusLine status(
      &screen, term.terminal(), [] { return uint64_t{123456789}; }, std::chrono::milliseconds(0));
  status.Step("Collecting Kubernetes resources");
  status.Tick();
  EXPECT_GT(status.Text().size(), 40u);
  // Text() keeps its full length and only the drawn row is cut. 39 of the 40 columns are used: a
  // character in the last column can make a terminal wrap, and erasing one line would then leave
  // the rest behind.
  EXPECT_EQ(testing::Screen(screen.data()).back(), status.Text().substr(0, 39));
}

// Log lines may come faster than a terminal needs to be redrawn: within an
// interval only the first one draws the status again.
TEST(StatusLine, RedrawnAtMostOncePerInterval) {
  PseudoTerminal term(200);
  Buffer screen;
  // An hour is far longer than the test runs, so no second draw can fall due. There is no byte
  // counter here.
  StatusLine status(&screen, term.terminal(), nullptr, std::chrono::hours(1));
  status.Step("Collecting pod logs");
  for (int i = 0; i < 5; ++i) ASSERT_OK(status.Write("line\n"));
  const std::string& out = screen.data();
  size_t draws = 0;
  // Counts draws in the raw output, because Screen() would hide those that were erased later. The
  // search restarts one character past each match.
  for (size_t at = out.find("Collecting pod logs"); at != std::string::npos;
       at = out.find("Collecting pod logs", at + 1)) {
    ++draws;
  }
  EXPECT_EQ(draws, 1u);
  // The last row is empty: the second line erased the status drawn after the first, and the
  // interval held back a new one.
  EXPECT_THAT(testing::Screen(out), ElementsAre("line", "line", "line", "line", "line", ""));
  status.Stop();
}

// While a long log downloads no line is logged: the status's own thread
// keeps the bytes and the rate current, and stops drawing with Stop().
TEST(StatusLine, ItsThreadRedrawsBetweenLogLines) {
  PseudoTerminal term(200);
  testing::RecordingWriter screen;
  // Atomic because the status's own thread calls the callback while the test stores a new value.
  std::atomic<uint64_t> bytes{0};
  StatusLine status(
      &screen, term.terminal(), [&] { return bytes.load(); }, std::chrono::milliseconds(10));
  status.Step("pod logs");
  bytes = 2048;
  // Waits up to 500 times 10 ms, about five seconds, and leaves as soon as the text appears. A
  // fixed sleep would either waste time or fail on a slow machine.
  for (int i = 0; i < 500 && screen.data().find("2.0 KiB received") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_THAT(screen.data(), HasSubstr("\rpod logs for 0s | 2.0 KiB received"));
  status.Stop();
  const std::string at_stop = screen.data();
  EXPECT_EQ(testing::Screen(at_stop).back(), "");
  // Five intervals of 10 ms, time enough for a thread that was still drawing to change the output.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(screen.data(), at_stop);
}

TEST(StatusLine, WantedOnlyOnATerminalThatCanEraseALine) {
  PseudoTerminal term(80);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  testing::ScopedEnv env;
  struct Case {
    const char* term;  // nullptr: unset
    int fd;
    bool want;
  };
  // Each refusal has one cause: the cases with a bad TERM use a real terminal, and the pipe comes
  // with a good TERM.
  for (const Case& c : {Case{"xterm-256color", term.terminal(), true},
                        Case{"dumb", term.terminal(), false}, Case{"", term.terminal(), false},
                        Case{nullptr, term.terminal(), false}, Case{"xterm", pipe_fds[1], false}}) {
    // nullopt removes TERM altogether, which is a different case from setting it to an empty
    // string.
    env.Set("TERM", c.term ? std::optional<std::string>(c.term) : std::nullopt);
    EXPECT_EQ(StatusLine::Wanted(c.fd), c.want) << (c.term ? c.term : "(unset)") << " fd " << c.fd;
  }
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

// Units change at 1024, so 1023 stays in plain bytes without a decimal and 1536 becomes 1.5 KiB.
TEST(FormatBytes, Units) {
  EXPECT_EQ(FormatBytes(0), "0 B");
  EXPECT_EQ(FormatBytes(1023), "1023 B");
  EXPECT_EQ(FormatBytes(1536), "1.5 KiB");
  // Multiplied as double because 5 * 2^30 does not fit in a 32-bit int.
  EXPECT_EQ(FormatBytes(double(5) * (1 << 30)), "5.0 GiB");
}

}  // namespace
}  // namespace meshgather
