// The collection log: line format, time zones, and the fan-out handler as
// the collector composes it.
#include "logging/log.h"
#include "logging/log_format.h"

#include <cstdlib>
#include <ctime>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testutil/env.h"
#include "testutil/memory_file.h"
#include "testutil/seam.h"
#include "testutil/status.h"

namespace meshgather {
namespace {

using Clock = std::chrono::system_clock;

// 2025-03-07T12:00:00Z
constexpr int64_t kNoon = 1741348800;

// Adds the whole seconds and the offset in nanoseconds first, then casts the sum to the clock's
// own tick. duration_cast cuts toward zero, so an offset finer than that tick would lose its
// remainder here, before the formatter sees it.
Clock::time_point At(int64_t secs, std::chrono::nanoseconds extra) {
  return Clock::time_point(
      std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(secs) + extra));
}

// Sets the local time zone, which the C library reads from the process's
// environment, for one test.
class ScopedTimeZone {
 public:
  // TZ has to be in the environment before tzset() runs. The member initializer does the first and
  // the body the second; the other way round the C library would keep using the old zone.
  explicit ScopedTimeZone(const char* tz) : env_("TZ", tz, testing::ScopedEnv::kProcess) {
    tzset();
  }

 private:
  // Members are destroyed in reverse order of declaration, so reread_ must stay above env_: its
  // tzset() then reads the restored TZ. A tzset() in the body of ~ScopedTimeZone would run too
  // early and load the test's zone once more.
  struct Reread {
    ~Reread() { tzset(); }
  } reread_;  // destroyed after env_ has put TZ back
  testing::ScopedEnv env_;
};

// Milliseconds are cut, not rounded: 999.9 ms prints as .999, where rounding would carry into the
// next second. UTC is written as Z, other zones as a signed offset.
TEST(LogFormatTest, TimeInLocalZoneWithMillisecondsCut) {
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  // In the case before 1970, -1 s plus 999.5 ms is half a millisecond before the epoch. Cutting
  // toward zero would print 1970-01-01T00:00:00.000Z; the formatter has to take the floor, -1 ms,
  // which gives 23:59:59.999.
  struct Case {
    const char* tz;
    Clock::time_point t;
    std::string want;
  } cases[] = {
      {"UTC", At(kNoon, nanoseconds(999'900'000)), "2025-03-07T12:00:00.999Z"},
      {"UTC", At(kNoon, milliseconds(42)), "2025-03-07T12:00:00.042Z"},
      {"UTC", At(kNoon, nanoseconds(0)), "2025-03-07T12:00:00.000Z"},
      {"Asia/Kolkata", At(kNoon, nanoseconds(999'900'000)), "2025-03-07T17:30:00.999+05:30"},
      {"America/New_York", At(kNoon, milliseconds(7)), "2025-03-07T07:00:00.007-05:00"},
      // After the switch to summer time.
      {"America/New_York", At(kNoon + 7 * 86400, milliseconds(7)), "2025-03-14T08:00:00.007-04:00"},
      {"America/St_Johns", At(kNoon, milliseconds(0)), "2025-03-07T08:30:00.000-03:30"},
      // A pre-1970 instant still cuts toward the earlier millisecond.
      {"UTC", At(-1, nanoseconds(999'500'000)), "1969-12-31T23:59:59.999Z"},
  };
  for (const Case& c : cases) {
    // Built inside the loop, so the zone of one case is undone before the next case sets its own.
    ScopedTimeZone zone(c.tz);
    EXPECT_EQ(FormatLogTime(c.t), c.want) << c.tz;
  }
}

// A level without a name of its own is shown as the nearest named level at or below it plus the
// distance, so 7 is WARN (4) plus 3. Below DEBUG (-4) there is nothing lower to count from and the
// distance turns negative: -5 is DEBUG-1.
TEST(LogFormatTest, LevelNames) {
  struct Case {
    int level;
    const char* want;
  } cases[] = {{kLevelInfo, "INFO"},   {kLevelError, "ERROR"}, {kLevelWarn, "WARN"},
               {kLevelDebug, "DEBUG"}, {2, "INFO+2"},          {-5, "DEBUG-1"},
               {-1, "DEBUG+3"},        {7, "WARN+3"},          {12, "ERROR+4"}};
  for (const Case& c : cases) EXPECT_EQ(LevelName(c.level), c.want) << c.level;
}

// One record is reused for all four lines. Time and level carry over until they are set again, so
// the order of the blocks matters.
TEST(LogFormatTest, WholeLines) {
  ScopedTimeZone zone("UTC");
  LogRecord r;
  r.time = At(kNoon, std::chrono::milliseconds(42));
  r.level = kLevelInfo;
  r.message = "The multi-cluster configuration";
  // Keys follow the same quoting rule as values: a space in the key puts it in quotes.
  r.attrs = {{"multi-cluster enabled", false}, {"cluster profile", "primary"}};
  EXPECT_EQ(FormatLogLine(r),
            "time=2025-03-07T12:00:00.042Z level=INFO msg=\"The multi-cluster configuration\" "
            "\"multi-cluster enabled\"=false \"cluster profile\"=primary\n");

  r.message = "Collecting resource list";
  // The resource prints its empty group as nothing before the slash, and the space and the equals
  // sign in its text cause the quotes. An empty string still shows as a pair of quotes, so the key
  // never stands without a value.
  r.attrs = {{"GVR", GroupVersionResource{"", "v1", "namespaces"}}, {"namespace", ""}};
  EXPECT_EQ(FormatLogLine(r),
            "time=2025-03-07T12:00:00.042Z level=INFO msg=\"Collecting resource list\" "
            "GVR=\"/v1, Resource=namespaces\" namespace=\"\"\n");

  r.level = kLevelError;
  r.message = "Some errors occurred and bundle may be incomplete as a result";
  r.attrs = {};
  EXPECT_EQ(FormatLogLine(r),
            "time=2025-03-07T12:00:00.042Z level=ERROR "
            "msg=\"Some errors occurred and bundle may be incomplete as a result\"\n");

  r.message = "Failed";
  // The newline in the error has to come out as \n in the text, or one record would spread over
  // two lines. The lone backslash in the path causes no quoting and stays single.
  r.attrs = {{"err", Error::New("bad \"x\"\nnext")}, {"path", "a\\b"}};
  EXPECT_EQ(FormatLogLine(r),
            "time=2025-03-07T12:00:00.042Z level=ERROR msg=Failed "
            "err=\"bad \\\"x\\\"\\nnext\" path=a\\b\n");
}

class LogHandlerTest : public ::testing::Test {
 protected:
  ScopedTimeZone zone_{"UTC"};
  // Lines that go through a Logger get this fixed time, noon and 5 ms. Records handed straight to
  // Handle() bring their own.
  testing::ScopedSeam<decltype(logNow)> clock_{
      logNow, [] { return At(kNoon, std::chrono::milliseconds(5)); }};
};

TEST_F(LogHandlerTest, RootAndBufReceiveTheSameLines) {
  testing::RecordingWriter root;
  Buffer buf;
  auto h = std::make_shared<LogHandler>();
  h->Add("root", NewTextHandler(&root)).Add("buf", NewTextHandler(&buf));
  Logger logger(h);
  logNow = Clock::now;  // the real clock: both copies carry the same time
  logger.LogInfo("Starting collection", {{"path", "istio_bundle_x.tar.gz"}});
  logger.LogError("Error collecting Pod logs", {{"err", Error::New("boom")}});
  logger.Log(kLevelDebug, "dropped");
  EXPECT_EQ(root.data(), buf.data());
  EXPECT_EQ(root.writes(), 2);  // one write per line, DEBUG dropped
  // MatchesRegex has to match the whole text, so a third line or a missing one fails here as well.
  EXPECT_THAT(
      buf.data(),
      ::testing::MatchesRegex(
          "time=[-0-9T:.]+[-+Z0-9:]* level=INFO msg=\"Starting collection\" "
          "path=istio_bundle_x.tar.gz\n"
          "time=[-0-9T:.]+[-+Z0-9:]* level=ERROR msg=\"Error collecting Pod logs\" err=boom\n"));
}

TEST_F(LogHandlerTest, FailingDestinationDoesNotStopTheOther) {
  testing::RecordingWriter root(0, "write /dev/stderr: bad file descriptor");
  Buffer buf;
  LogHandler h;
  h.Add("root", NewTextHandler(&root)).Add("buf", NewTextHandler(&buf));
  LogRecord r{At(kNoon, std::chrono::milliseconds(5)), kLevelInfo, "Hello", {}};
  // Handle() is called directly because a Logger would drop the error this test looks at.
  Error e = h.Handle(Context{}, r);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(),
            "sub-handler \"root\" failed to handle record: write /dev/stderr: bad file descriptor");
  // The message names the sub-handler that failed, while cause() still gives the writer's own
  // error without that prefix.
  EXPECT_EQ(e.cause().message(), "write /dev/stderr: bad file descriptor");
  EXPECT_EQ(buf.data(), "time=2025-03-07T12:00:00.005Z level=INFO msg=Hello\n");

  // Both failing: two distinct texts in brackets, in the order they arose.
  testing::RecordingWriter broken(0, "disk full");
  // The name "buf" is taken already, so this swaps its destination and leaves two sub-handlers,
  // both of which now fail.
  h.Add("buf", NewTextHandler(&broken));
  e = h.Handle(Context{}, r);
  ASSERT_TRUE(e);
  const std::string a =
      "sub-handler \"root\" failed to handle record: write /dev/stderr: bad file descriptor";
  const std::string b = "sub-handler \"buf\" failed to handle record: disk full";
  EXPECT_THAT(e.message(), ::testing::AnyOf("[" + a + ", " + b + "]", "[" + b + ", " + a + "]"));

  // The logger swallows the failure.
  Logger(std::make_shared<LogHandler>(h)).LogInfo("ignored");
}

// The level is filtered by whoever asks Enabled() first, as the Logger does. Handle() itself
// writes what it is given, so the DEBUG record arrives although Enabled() says false for it.
TEST_F(LogHandlerTest, RecordsGoToEverySubHandlerWithoutAskingEnabled) {
  Buffer buf;
  LogHandler h;
  EXPECT_FALSE(h.Enabled(Context{}, kLevelError));  // no sub-handlers
  h.Add("buf", NewTextHandler(&buf));
  EXPECT_TRUE(h.Enabled(Context{}, kLevelInfo));
  EXPECT_FALSE(h.Enabled(Context{}, kLevelDebug));
  LogRecord r{At(kNoon, std::chrono::milliseconds(0)), kLevelDebug, "direct", {}};
  EXPECT_OK(h.Handle(Context{}, r));
  EXPECT_EQ(buf.data(), "time=2025-03-07T12:00:00.000Z level=DEBUG msg=direct\n");
  // Adding under an existing name replaces the sub-handler.
  Buffer other;
  h.Add("buf", NewTextHandler(&other));
  EXPECT_OK(h.Handle(Context{}, r));
  // Still one line: after the replacement the second record went to the new buffer alone.
  EXPECT_EQ(buf.data(), "time=2025-03-07T12:00:00.000Z level=DEBUG msg=direct\n");
  EXPECT_EQ(other.data(), buf.data());
}

TEST_F(LogHandlerTest, DerivedHandlersCarryTheirAttributes) {
  Buffer root, buf;
  auto h = std::make_shared<LogHandler>();
  h->Add("root", NewTextHandler(&root)).Add("buf", NewTextHandler(&buf));
  Logger base(h);
  // WithAttrs() and WithGroup() leave h as it is and return a new handler that writes to the same
  // destinations.
  Logger derived(h->WithAttrs({{"pod", "p1"}, {"namespace", ""}}));
  Logger grouped(h->WithGroup("g")->WithAttrs({{"a", true}}));
  derived.LogInfo("With", {{"k", "v"}});
  // Logged after the derived logger on purpose: attributes that leaked back into h would show up
  // in this line.
  base.LogInfo("Without", {{"k", "v"}});
  grouped.LogInfo("Grouped", {{"k", "v"}});
  const std::string want =
      "time=2025-03-07T12:00:00.005Z level=INFO msg=With pod=p1 namespace=\"\" k=v\n"
      "time=2025-03-07T12:00:00.005Z level=INFO msg=Without k=v\n"
      "time=2025-03-07T12:00:00.005Z level=INFO msg=Grouped g.a=true g.k=v\n";
  EXPECT_EQ(buf.data(), want);
  EXPECT_EQ(root.data(), want);
}

TEST_F(LogHandlerTest, LinesFromManyThreadsDoNotMix) {
  testing::RecordingWriter dest;
  auto handler = NewTextHandler(&dest);
  Logger logger(handler);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&logger, t] {
      for (int i = 0; i < 200; ++i) logger.LogInfo("Line", {{"thread", std::to_string(t)}});
    });
  }
  for (auto& th : threads) th.join();
  // 4 threads times 200 lines, each handed to the writer in a single call. A line written in
  // pieces would raise this count and could be split by another thread.
  EXPECT_EQ(dest.writes(), 800);
  std::istringstream in(dest.data());
  int lines = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    ASSERT_THAT(line, ::testing::MatchesRegex(
                          "time=2025-03-07T12:00:00.005Z level=INFO msg=Line thread=[0-3]"));
  }
  EXPECT_EQ(lines, 800);
}

}  // namespace
}  // namespace meshgather
