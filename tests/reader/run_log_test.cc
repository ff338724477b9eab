#include "reader/run_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testutil/status.h"

namespace meshgather {
namespace {

TEST(RunLogTest, ParsesLinesAsTheTextHandlerWritesThem) {
  StringReader in(
      "time=2025-03-07T14:05:09.042+01:00 level=INFO msg=\"The multi-cluster configuration\" "
      "\"multi-cluster enabled\"=false \"cluster profile\"=primary\n"
      "time=2025-03-07T14:05:10.310Z level=ERROR msg=\"Error collecting pod logs\" "
      "err=\"error getting logs for pod p container c: \\\"x\\\"\\n\\x01\\u00e9\" namespace=\"\"\n"
      "\n");
  std::vector<RunLogRecord> recs;
  ASSERT_OK(ForEachRunLogRecord(in, [&](const RunLogRecord& r) {
    recs.push_back(r);
    return Error();
  }));
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].time, "2025-03-07T14:05:09.042+01:00");
  EXPECT_EQ(recs[0].msg, "The multi-cluster configuration");
  ASSERT_EQ(recs[0].attrs.size(), 2u);
  EXPECT_EQ(recs[0].attrs[0].first, "multi-cluster enabled");
  EXPECT_EQ(*recs[0].Attr("cluster profile"), "primary");
  EXPECT_EQ(recs[1].level, "ERROR");
  EXPECT_EQ(*recs[1].Attr("err"), "error getting logs for pod p container c: \"x\"\n\x01\xc3\xa9");
  EXPECT_EQ(*recs[1].Attr("namespace"), "");
  EXPECT_EQ(recs[1].Attr("nope"), nullptr);
}

TEST(RunLogTest, BadLinesAreErrorsOrSkipped) {
  for (const char* bad :
       {"level=INFO time=x msg=y", "time=x level=INFO", "time=x level=I msg=\"open",
        "time=x level=I msg=a b", "time=x level=I msg=\"\\q\""}) {
    EXPECT_FALSE(ParseRunLogLine(bad).ok()) << bad;
  }
  std::string text = "garbage\ntime=t level=INFO msg=ok\n" + std::string(kMaxRunLogLine + 10, 'x') +
                     "\ntime=t level=INFO msg=last";
  StringReader strict(text);
  EXPECT_THAT(ForEachRunLogRecord(strict, [](const RunLogRecord&) { return Error(); }).message(),
              ::testing::HasSubstr("log line 1"));
  StringReader lenient(text);
  std::vector<std::string> msgs;
  ASSERT_OK(ForEachRunLogRecord(
      lenient,
      [&](const RunLogRecord& r) {
        msgs.push_back(r.msg);
        return Error();
      },
      true));
  EXPECT_THAT(msgs, ::testing::ElementsAre("ok", "last"));
}

TEST(RunLogTest, ParsesRfc3339Times) {
  using std::chrono::system_clock;
  auto t = ParseRfc3339("2025-03-07T14:05:09.042+01:00");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count(),
            1741352709042LL);
  EXPECT_EQ(system_clock::to_time_t(*ParseRfc3339("1970-01-01T00:00:00Z")), 0);
  EXPECT_EQ(system_clock::to_time_t(*ParseRfc3339("2024-02-29T23:59:59-00:30")), 1709251199 + 1800);
  for (const char* bad : {"", "2025-03-07", "2025-13-07T00:00:00Z", "2025-03-07T00:00:00",
                          "2025-03-07T00:00:00Zx", "2025-03-07T00:00:00.Z"}) {
    EXPECT_FALSE(ParseRfc3339(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace meshgather
