// The analyses behind the overview, each on small texts: log lines, the
// istioctl outputs, pod objects, the run log and what its errors cost, the
// list slicer and the escaping every rendering relies on.
#include <rapidjson/document.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/io.h"
#include "report/istioctl_text.h"
#include "report/log_stats.h"
#include "report/pods.h"
#include "report/render.h"
#include "report/run_log.h"
#include "report/util.h"
#include "report/yaml_list.h"

namespace meshgather::report {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

struct LevelCase {
  const char* line;
  LineLevel level;
};

// The rows that expect kOther matter as much as the hits. The word error inside a message, a key
// such as errors=0 or a request path such as /error must not raise a line's level. The fourth row
// holds the reverse: a level=3 late in the message does not override the level field that stands
// after the time stamp.
TEST(LogLines, LevelIsReadFromTheCommonFormats) {
  const LevelCase cases[] = {
      {"2026-12-15T05:00:01.000Z\terror\tads\tpush failed", LineLevel::kError},
      {"2026-12-15T05:00:01.000Z\twarn\tads\tslow push", LineLevel::kWarning},
      {"2026-12-15T05:00:01.000Z\tinfo\tads\tan error was retried", LineLevel::kOther},
      {"2026-12-15T05:00:01.000Z\terror\tads\tpush failed level=3", LineLevel::kError},
      {"E1215 05:00:01.123456       1 client.go:88] failed", LineLevel::kError},
      {"W1215 05:00:01.123456       1 client.go:88] slow", LineLevel::kWarning},
      {"F1215 05:00:01.123456       1 main.go:1] fatal", LineLevel::kError},
      {"time=2026-12-15T05:00:01Z level=ERROR msg=boom", LineLevel::kError},
      {"time=2026-12-15T05:00:01Z level=INFO msg=\"error count\" errors=0", LineLevel::kOther},
      {"{\"level\":\"warn\",\"msg\":\"x\"}", LineLevel::kWarning},
      {"{\"severity\":\"ERROR\",\"message\":\"x\"}", LineLevel::kError},
      {"[2026-12-15 05:00:01.000][15][warning][config] bad", LineLevel::kWarning},
      {"2026-12-15 05:00:01 ERROR: disk full", LineLevel::kError},
      {"[2026-12-14T00:00:00.029Z] \"GET /error HTTP/1.1\" 500 - via_upstream", LineLevel::kOther},
      {"just an error mentioned in passing much later in a line", LineLevel::kOther},
      {"", LineLevel::kOther},
  };
  // The line is streamed into the failure, so a failing row can be told from the others.
  for (const LevelCase& c : cases) EXPECT_EQ(LevelOf(c.line), c.level) << c.line;
}

TEST(LogLines, LeadingTimeStampsGiveMinutesInUtc) {
  // Receives what follows the stamp and its separator. It is checked after the first call only;
  // the later calls pass it because the signature asks for it.
  std::string_view rest;
  // 2026-12-15T05:02 UTC.
  const int64_t want = *ParseTime("2026-12-15T05:02:00Z") / 60;
  // Seconds are dropped, not rounded: 05:02:59.999 still belongs to minute 05:02. The expected
  // value is whole minutes since 1970, the parsed seconds divided by 60.
  EXPECT_EQ(LeadingMinute("2026-12-15T05:02:59.999Z\terror\tx", 2026, &rest), want);
  EXPECT_EQ(rest, "error\tx");
  EXPECT_EQ(LeadingMinute("[2026-12-15T05:02:00.029Z] \"GET", 2026, &rest), want);
  // The offset is applied: 06:02 at +01:00 is 05:02 in UTC, the same minute as the other lines.
  EXPECT_EQ(LeadingMinute("time=2026-12-15T06:02:00+01:00 level=INFO", 2026, &rest), want);
  // A stamp without a zone is read as UTC, and a comma before the milliseconds is accepted like a
  // point.
  EXPECT_EQ(LeadingMinute("2026-12-15 05:02:10,123 ERROR x", 2026, &rest), want);
  // This format has month and day (1215) but no year, so the year comes from the second argument.
  EXPECT_EQ(LeadingMinute("E1215 05:02:01.123456  1 x.go:1] y", 2026, &rest), want);
  // No minute is given for a bare number, a month out of range or a date without a time. Such a
  // line can still be counted, but it has no place on the timeline.
  EXPECT_FALSE(LeadingMinute("200", 2026, &rest));
  EXPECT_FALSE(LeadingMinute("2026-13-15T05:02:00Z month 13", 2026, &rest));
  EXPECT_FALSE(LeadingMinute("2026-12-15", 2026, &rest));
}

TEST(LogLines, FoldingGroupsLinesThatDifferInNumbersAndIds) {
  // Address, port and attempt number all differ, yet both lines must give one key, or each retry
  // would form a group of its own.
  EXPECT_EQ(FoldMessage("failed to connect to 10.96.0.12:5432 (attempt 7)"),
            FoldMessage("failed to connect to 10.96.0.10:5432 (attempt 31)"));
  // Parts that mix letters and digits become <id>, while plain words such as istiod stay. The
  // separators stay too, so the four parts of the last id give four <id> marks joined by dashes.
  EXPECT_EQ(FoldMessage("pod istiod-7d4f8b9c6d-x2k4m at 0xc000123456 id 5b44b642-ab54-4dc6-ad69"),
            "pod istiod-<id>-<id> at <id> id <id>-<id>-<id>-<id>");
  // Folding must stop at words: messages that differ in a plain word are different errors.
  EXPECT_NE(FoldMessage("connection refused"), FoldMessage("connection reset"));
}

// Follows one small log through the analyzer and the shared minute counts. The analyzer writes
// stamped errors and warnings into the MinuteCounts it was given, so the timeline is built from
// that object after Finish, not from the ContainerLog.
TEST(LogAnalyzer, CountsLinesAcrossBlocksAndKeepsFirstLastAndTopErrors) {
  MinuteCounts minutes;
  LogAnalyzer a("ns", "pod", "c", 2026, &minutes);
  std::string log =
      "2026-12-15T05:00:00Z\tinfo\tx\tstart\n"
      "2026-12-15T05:01:00Z\terror\tx\tdial 10.0.0.1:80 failed\n"
      "2026-12-15T05:01:30Z\terror\tx\tdial 10.0.0.2:80 failed\n"
      "2026-12-15T05:01:40Z\twarn\tx\tslow\n"
      "ERROR: something else, without a time stamp\n"
      "2026-12-15T05:03:00Z\terror\tx\tdial 10.0.0.3:80 failed";  // no final line feed
  // Fed one byte at a time: lines split anywhere still count once.
  for (char c : log) a.Feed(std::string_view(&c, 1));
  // Finish also takes in the last line, which has no line feed; without it the log would show five
  // lines and three errors.
  ContainerLog l = a.Finish();
  EXPECT_EQ(l.bytes, log.size());
  EXPECT_EQ(l.lines, 6);
  // Three failed dials and the line without a time stamp. That line counts here but not on the
  // timeline, whose error bars add up to three.
  EXPECT_EQ(l.errors, 4);
  EXPECT_EQ(l.warnings, 1);
  EXPECT_EQ(l.firstErrorLine, 2);
  EXPECT_THAT(l.firstError, HasSubstr("10.0.0.1"));
  EXPECT_EQ(l.lastErrorLine, 6);
  EXPECT_THAT(l.lastError, HasSubstr("10.0.0.3"));
  ASSERT_EQ(l.topErrors.size(), 2u);
  EXPECT_EQ(l.topErrors[0].count, 3);
  // The key begins after the time stamp and the level, the tab is shown as a space, and each run
  // of digits becomes one #. The three dials to different addresses therefore share one group, and
  // the larger group comes first.
  EXPECT_EQ(l.topErrors[0].message, "x dial #.#.#.#:# failed");
  EXPECT_EQ(l.topErrors[1].count, 1);
  Timeline t = minutes.Build(240);
  EXPECT_EQ(t.bucketMinutes, 1);
  // The bars start at 05:01, the first minute with an error or warning; the info line at 05:00
  // opens none. 05:01 has two errors, 05:02 is kept as an empty bar, and 05:03 has one.
  EXPECT_THAT(t.errors, ElementsAre(2, 0, 1));
  EXPECT_THAT(t.warnings, ElementsAre(1, 0, 0));
}

// Checks the two limits that keep a log of any size from filling memory: how much of one line is
// kept, and how many message groups are held. Counting must go on past both.
TEST(LogAnalyzer, MemoryStaysBoundedForEndlessLinesAndDistinctMessages) {
  MinuteCounts minutes;
  LogAnalyzer a("ns", "pod", "c", 2026, &minutes);
  std::string huge(3 * kMaxLineAnalysed, 'x');
  // One line fed in three pieces, its middle alone three times the length that is analysed. The
  // level stands at the start, so it is still found.
  a.Feed("ERROR: ");
  a.Feed(huge);
  a.Feed("\n");
  // Each message must stay distinct after folding, so they are built from letters only. The letter
  // gives i % 26 and the number of q's gives i / 26 + 1: i = 0 is "aq", i = 27 is "bqq". Numbers
  // in the text would fold into a single group.
  for (size_t i = 0; i < kMaxMessageGroups + 10; ++i) {
    a.Feed("ERROR: message " + std::string(1, static_cast<char>('a' + i % 26)) +
           std::string(i / 26 + 1, 'q') + "\n");
  }
  ContainerLog l = a.Finish();
  // The long line plus kMaxMessageGroups + 10 short ones.
  EXPECT_EQ(l.lines, static_cast<int64_t>(kMaxMessageGroups) + 11);
  EXPECT_EQ(l.distinctErrors, static_cast<int64_t>(kMaxMessageGroups));
  // Errors that find the groups full are counted apart. There are kMaxMessageGroups + 11 distinct
  // errors, and the first kMaxMessageGroups take the groups, so 11 are left.
  EXPECT_EQ(l.ungroupedErrors, 11);
  // The first error is the long line, so this checks that the stored text is cut to what is shown.
  EXPECT_LE(l.firstError.size(), kMaxLineShown);
}

TEST(MinuteCountsTest, LongSpansUseWiderBarsAndAWindowGivesMinutes) {
  MinuteCounts m;
  m.Add(1000, LineLevel::kError);
  // Three days later, so the span is 4321 minutes. One-minute bars would need 4321 places where
  // 240 are allowed; bars must be at least 19 minutes wide to fit.
  m.Add(1000 + 3 * 1440, LineLevel::kWarning);
  Timeline t = m.Build(240);
  EXPECT_GT(t.bucketMinutes, 1);
  EXPECT_LE(t.errors.size(), 240u);
  // However wide the bars are, the first minute falls in the first bar and the last minute in the
  // last one.
  EXPECT_EQ(t.errors.front(), 1);
  EXPECT_EQ(t.warnings.back(), 1);
  // A window keeps one value for each minute. It starts at 990 and is 20 long, so minute 1000 is
  // at index 10.
  Timeline w = m.Window(990, 20);
  EXPECT_EQ(w.errors[10], 1);
}

TEST(IstioctlText, ProxyStatusGroupsStaleAndNotSentByIstiodAndVersion) {
  // Cells hold single spaces themselves, as in NOT SENT and STALE (Never Acknowledged), so
  // splitting a row at every blank would shift its columns.
  ProxyFacts f = ParseProxyStatus(
      "NAME             CLUSTER      CDS                          LDS           RDS        ISTIOD  "
      "   VERSION\n"
      "a.ns             Kubernetes   SYNCED (3m)                  SYNCED (3m)   NOT SENT   "
      "istiod-1   1.24.2\n"
      "b.ns             Kubernetes   STALE (Never Acknowledged)   SYNCED (3m)   SYNCED     "
      "istiod-2   1.25.0\n"
      "c.ns             Kubernetes   SYNCED                       SYNCED        SYNCED     "
      "istiod-1   1.24.2\n");
  EXPECT_EQ(f.total, 3);
  // One proxy with a type not sent and one with a stale type. SYNCED counts as good with or
  // without an age after it.
  EXPECT_EQ(f.problems, 2);
  ASSERT_EQ(f.groups.size(), 2u);
  // Rows are grouped by istiod and version together: a and c share istiod-1 at 1.24.2, b stands
  // alone under istiod-2 at 1.25.0.
  EXPECT_EQ(f.groups[0].istiod, "istiod-1");
  EXPECT_EQ(f.groups[0].total, 2);
  EXPECT_EQ(f.groups[0].notSent, 1);
  EXPECT_EQ(f.groups[1].stale, 1);
  ASSERT_EQ(f.proxies.size(), 3u);
  EXPECT_TRUE(f.proxies[0].problem);
  // Types keep the order of the table's columns, so index 0 is CDS, and the cell's whole text is
  // kept.
  EXPECT_EQ(f.proxies[1].types[0].second, "STALE (Never Acknowledged)");
  EXPECT_FALSE(f.proxies[2].problem);

  // Output that is no table must not become proxies; its text goes to the note, so the reader
  // still learns why there are none.
  ProxyFacts odd = ParseProxyStatus("Error: no running Istio pods in \"istio-system\"\n");
  EXPECT_EQ(odd.total, 0);
  EXPECT_THAT(odd.note, HasSubstr("no running Istio pods"));
}

TEST(IstioctlText, AnalyzeFindingsBySeverityWithResourceAndAnalysisErrors) {
  AnalyzeFacts f = ParseAnalyze(
      "Info [IST0118] (Service bookinfo/details) Port name not conventional\n"
      "Warning [IST0108] (Pod a/b) Unknown annotation\n"
      "Error [IST0101] (VirtualService bookinfo/reviews) Referenced host not found: \"r3\"\n"
      "Error: failed to fetch the mesh config: forbidden\n"
      "Error: Analyzers found issues when analyzing all namespaces.\n"
      "See https://istio.io/v1.24/docs/reference/config/analysis for more information.\n");
  ASSERT_EQ(f.findings.size(), 3u);
  // Findings are sorted by severity, not by their place in the output: Error was the third line
  // and comes first, Info was the first line and comes last.
  EXPECT_EQ(f.findings[0].severity, "Error");
  EXPECT_EQ(f.findings[0].code, "IST0101");
  EXPECT_EQ(f.findings[0].resource, "VirtualService bookinfo/reviews");
  EXPECT_EQ(f.findings[0].message, "Referenced host not found: \"r3\"");
  EXPECT_EQ(f.findings[2].severity, "Info");
  EXPECT_EQ(f.bySeverity.at("Warning"), 1);
  // Lines that start with Error: and have no code are not findings. The failed fetch is kept,
  // because the analysis may have missed something. The closing sentence that issues were found
  // only repeats the findings, so it and the link line are left out.
  EXPECT_THAT(f.analysisErrors, ElementsAre("Error: failed to fetch the mesh config: forbidden"));
  // The three escaped bytes are the UTF-8 form of the check mark that begins the line. The text
  // after it is what makes the result clean.
  EXPECT_TRUE(
      ParseAnalyze("\xE2\x9C\x94 No validation issues found when analyzing namespace: x.\n").clean);
}

TEST(IstioctlText, VersionLinesAndProxyCount) {
  Versions v = ParseVersion(
      "client version: 1.24.2\ncontrol plane version: 1.24.2\n"
      "data plane version: 1.24.2 (5 proxies), 1.23.0 (2 proxies)\n");
  EXPECT_EQ(v.client, "1.24.2");
  EXPECT_EQ(v.controlPlane, "1.24.2");
  // The proxies of all data plane versions are added: 5 + 2.
  EXPECT_EQ(v.proxyCount, 7);
  // Output in no known form is kept raw, so it can still be shown.
  EXPECT_THAT(ParseVersion("something else entirely\n").raw, HasSubstr("something else"));
}

// Parse copies strings into the document, so the text need not outlive the call. A parse error is
// not reported here: a typing mistake in a test's JSON leaves a null document, which shows up as
// wrong facts.
rapidjson::Document Json(const char* text) {
  rapidjson::Document d;
  d.Parse(text);
  return d;
}

TEST(PodsTest, ProblemsInPlainWordsAndAgeAtCollection) {
  rapidjson::Document crash = Json(R"({
    "metadata": {"name": "crashy", "creationTimestamp": "2026-12-15T03:00:00Z"},
    "spec": {"nodeName": "n1", "containers": [{"name": "w"}, {"name": "s"}]},
    "status": {"phase": "Running", "containerStatuses": [
      {"name": "w", "ready": false, "restartCount": 14,
       "state": {"waiting": {"reason": "CrashLoopBackOff"}},
       "lastState": {"terminated": {"reason": "OOMKilled", "exitCode": 137,
                                    "finishedAt": "2026-12-15T05:05:30Z"}}},
      {"name": "s", "ready": true, "restartCount": 0, "state": {"running": {}}}]}})");
  // The second argument is the time of collection, and age is measured up to it, not to the clock
  // of the machine running the test: 03:00 to 05:00 is 7200 seconds.
  PodFacts p = AnalyzePod(crash, ParseTime("2026-12-15T05:00:00Z"));
  EXPECT_EQ(p.readyContainers, 1);
  EXPECT_EQ(p.containers, 2);
  EXPECT_EQ(p.restarts, 14);
  EXPECT_EQ(p.ageSeconds, 2 * 3600);
  // The order is fixed for each container: what it waits for now, how it last ended, then its
  // restarts. The healthy container s adds nothing.
  EXPECT_THAT(p.problems, ElementsAre("container w waiting: CrashLoopBackOff",
                                      "container w last terminated: OOMKilled (exit code 137) at "
                                      "2026-12-15T05:05:30Z",
                                      "container w restarted 14 times"));

  rapidjson::Document pending = Json(R"({"metadata": {"name": "p"}, "status": {"phase": "Pending",
    "containerStatuses": [{"name": "c", "state": {"waiting": {"reason": "ImagePullBackOff"}}}]}})");
  rapidjson::Document healthy = Json(R"({"metadata": {"name": "ok"}, "status": {"phase": "Running",
    "containerStatuses": [{"name": "c", "ready": true, "state": {"running": {}}}]}})");
  // Valid JSON of the wrong shape: a number and an array where objects belong. AnalyzePod must
  // check types before it reads members, since rapidjson asserts on such access.
  rapidjson::Document junk = Json(R"({"metadata": 5, "status": ["x"]})");
  // The healthy pod is given first so that the order has to change: pods with problems come before
  // it. Without a collection time the pods are still judged by their state.
  PodsFacts f = SummarizePods({AnalyzePod(healthy, std::nullopt), AnalyzePod(pending, std::nullopt),
                               AnalyzePod(junk, std::nullopt)});
  EXPECT_EQ(f.total, 3);
  EXPECT_EQ(f.withProblems, 2);
  EXPECT_EQ(f.pods.back().name, "ok");
  EXPECT_EQ(f.pods[1].name, "p");
  EXPECT_THAT(f.pods[1].problems,
              ElementsAre("phase Pending", "container c waiting: ImagePullBackOff"));
  // A pod whose phase cannot be read counts as a problem, not as healthy. It has no name that
  // could be read either.
  EXPECT_THAT(f.pods[0].problems, ElementsAre("no phase reported"));
}

// A run log with the errors each step logs; what they cost is told from
// what the bundle holds.
TEST(RunLogTest, EachErrorGetsItsStepAndWhatItCost) {
  // The text holds four ERROR lines. Three belong to a step and become errors; the last only says
  // that the bundle may be incomplete, and is not listed as one.
  RunLogAnalyzer a;
  a.Feed(
      "time=2026-12-15T05:00:00.000Z level=INFO msg=\"The multi-cluster configuration\" "
      "\"multi-cluster enabled\"=false \"cluster profile\"=primary\n"
      "time=2026-12-15T05:00:00.001Z level=INFO msg=\"Starting collection\" path=b.tar.gz\n"
      "time=2026-12-15T05:00:00.002Z level=INFO msg=\"Running istioctl\" "
      "command=\"[--istioNamespace mesh version]\"\n"
      "time=2026-12-15T05:00:00.003Z level=ERROR msg=\"Error executing istioctl\" "
      "command=[version] "
      "err=\"exit status 1\" output=istioctl/version.txt\n"
      "time=2026-12-15T05:00:00.004Z level=INFO msg=\"Collecting resource list\" "
      "GVR=\"networking.istio.io/v1, Resource=virtualservices\" namespace=\"\"\n"
      "time=2026-12-15T05:00:00.005Z level=ERROR msg=\"Error getting resource list\" "
      "GVR=\"networking.istio.io/v1, Resource=virtualservices\" namespace=\"\" err=forbidden\n"
      "time=2026-12-15T05:00:00.006Z level=INFO msg=\"Collecting logs\" pod=a\n"
      "time=2026-12-15T05:00:00.007Z level=INFO msg=\"Collecting logs\" pod=b\n"
      "time=2026-12-15T05:00:00.008Z level=ERROR msg=\"Error collecting Pod logs\" "
      "err=\"error getting logs for pod b container c2: boom (get pods b)\"\n"
      "not a log line\n"
      "time=2026-12-15T05:00:09.000Z level=INFO msg=\"Completed collection\" path=b.tar.gz\n"
      "time=2026-12-15T05:00:09.000Z level=ERROR msg=\"Some errors occurred and bundle may be "
      "incomplete as a result\"");
  // The last line has no line feed, so it must be finished before the facts are asked for.
  a.Finish();
  // The other half of the evidence. The entries are the files the bundle holds, and podContainers
  // lists the containers whose logs it should hold. Pod z has no line in the run log, so only this
  // list reveals it.
  BundleIndex index;
  index.entries = {"istioctl/version.txt", "pod_logs/mesh/a/c1.log", "pod_logs/mesh/b/c1.log"};
  index.podContainers = {{"a", {"c1"}}, {"b", {"c1", "c2"}}, {"z", {"c1"}}};
  BundleInfo info;
  RunFacts r = a.Facts(index, &info);
  EXPECT_TRUE(r.failed);
  EXPECT_TRUE(r.completed);
  EXPECT_EQ(r.unparsedLines, 1);
  // The log names no mesh namespace outright; it is taken from the --istioNamespace argument of
  // the istioctl command.
  EXPECT_EQ(info.meshNamespace, "mesh");
  EXPECT_EQ(info.started, ParseTime("2026-12-15T05:00:00Z"));
  EXPECT_EQ(*info.completed - *info.started, 9);
  ASSERT_EQ(r.errors.size(), 3u);
  EXPECT_EQ(r.errors[0].step, "istioctl diagnostics");
  // The command failed, but its output file is among the entries, so the cost is told as kept
  // output and not as a missing file.
  EXPECT_THAT(r.errors[0].cost, HasSubstr("kept in istioctl/version.txt"));
  EXPECT_EQ(r.errors[1].step, "resource lists");
  // The resource and its group and version come from the GVR value, and an empty namespace reads
  // as all namespaces.
  EXPECT_EQ(r.errors[1].cost,
            "the list of virtualservices (networking.istio.io/v1) in all namespaces is missing");
  EXPECT_EQ(r.errors[2].step, "pod logs");
  EXPECT_THAT(r.errors[2].cost, HasSubstr("container c2 of pod b could not be fetched"));
  // Four logs were expected: a/c1, b/c1, b/c2 and z/c1. Two are among the entries, which leaves
  // b/c2, whose request failed, and z/c1, which the step never reached.
  EXPECT_THAT(r.errors[2].cost,
              HasSubstr("2 containers in 2 pods are not in the bundle: b/c2, z/c1"));
  EXPECT_THAT(r.podsVisited, ElementsAre("a", "b"));
  ASSERT_GE(info.settings.size(), 2u);
  // The pairs on the configuration line become settings in their order there. Keys are quoted
  // because they hold spaces, and values stay text.
  EXPECT_EQ(info.settings[0].key, "multi-cluster enabled");
  EXPECT_EQ(info.settings[0].value, "false");
}

TEST(YamlListTest, ItemsWithNamesNamespacesAndTheirTextMovedLeft) {
  std::vector<YamlItem> items;
  // The limit of 80 bytes is for the kept text of one item. It lies between the two items: the
  // first is longer and gets cut, the second fits. Names are found in either case.
  YamlListSlicer s(80, [&](YamlItem& i) { items.push_back(i); });
  std::string yaml =
      "apiVersion: v1\nitems:\n"
      "- apiVersion: networking.istio.io/v1\n  kind: VirtualService\n  metadata:\n"
      "    labels:\n      name: not-this\n    name: reviews\n    namespace: bookinfo\n"
      "  spec:\n    hosts:\n    - reviews\n"
      "- metadata:\n    name: 'it''s'\n    namespace: \"q\\x41\\u00e9\"\n"
      "kind: List\nmetadata:\n  resourceVersion: \"\"\n";
  // Seven bytes at a time, so keys, quotes and escapes are split between calls; the result must
  // not depend on where.
  for (size_t i = 0; i < yaml.size(); i += 7) s.Feed(std::string_view(yaml).substr(i, 7));
  s.Finish();
  ASSERT_EQ(items.size(), 2u);
  // The first name in the item is a label one level deeper. Only the name directly under metadata
  // counts.
  EXPECT_EQ(items[0].name, "reviews");
  EXPECT_EQ(items[0].ns, "bookinfo");
  // The dash and the two columns of indentation are gone, so the second key, kind, starts at the
  // left edge. The 36 bytes are the first line (34), its line feed and the k.
  EXPECT_EQ(items[0].text.substr(0, 36), "apiVersion: networking.istio.io/v1\nk");
  EXPECT_TRUE(items[0].cut);
  EXPECT_EQ(items[1].name, "it's");
  EXPECT_EQ(items[1].ns, "qA\xC3\xA9");
  EXPECT_FALSE(items[1].cut);

  // An empty list calls back for no item, yet saw_items is true. That tells it from a text that is
  // no list at all.
  YamlListSlicer empty(10, [&](YamlItem&) { ADD_FAILURE(); });
  empty.Feed("apiVersion: v1\nitems: []\nkind: List\n");
  empty.Finish();
  EXPECT_TRUE(empty.saw_items());
}

TEST(EscapeTest, BundleTextNeverBecomesMarkupOrTerminalControl) {
  // Holds markup, both kinds of quote, a terminal colour sequence, two bytes that are not UTF-8,
  // and U+202E, which would make the text after it display from right to left.
  std::string hostile = "<script>x</script> \"><img onerror='y'>&\x1b[31m\xff\xfe\xe2\x80\xae\n";
  std::string html = EscapeHtml(hostile);
  EXPECT_THAT(html, Not(HasSubstr("<")));
  EXPECT_THAT(html, Not(HasSubstr(">")));
  EXPECT_THAT(html, Not(HasSubstr("\"")));
  EXPECT_THAT(html, Not(HasSubstr("'")));
  EXPECT_THAT(html, HasSubstr("&lt;script&gt;"));
  // Control characters, stray bytes and the direction mark become visible escapes instead of
  // disappearing, while the line feed is kept.
  EXPECT_THAT(html, HasSubstr("&amp;\\x1b[31m\\xff\\xfe\\u202e\n"));
  // For a terminal, markup is harmless and stays as it is; only what the terminal would act on is
  // made visible.
  std::string text = VisibleText(hostile);
  EXPECT_THAT(text, Not(HasSubstr("\x1b")));
  EXPECT_THAT(text, HasSubstr("<script>"));
  // A byte that is not UTF-8 becomes U+FFFD (EF BF BD), and valid sequences pass unchanged. The
  // literals are split because a b straight after \xff would be read as another hex digit.
  EXPECT_EQ(ValidUtf8("a\xff"
                      "b\xC3\xA9"),
            "a\xEF\xBF\xBD"
            "b\xC3\xA9");
}

TEST(UtilTest, TimesAgesAndSizes) {
  // One day (86400) and five seconds, so a mistake in either the date or the time part shows.
  EXPECT_EQ(ParseTime("1970-01-02T00:00:05Z"), 86405);
  EXPECT_EQ(FormatTime(86405), "1970-01-02 00:00:05 UTC");
  EXPECT_EQ(FormatAge(45), "45s");
  // An age is given in its two largest units here: 259200 seconds are 3d, and the remaining 7200
  // are 2h.
  EXPECT_EQ(FormatAge(3 * 86400 + 7200), "3d2h");
  EXPECT_EQ(FormatBytes(1536), "1.5 KiB");
  EXPECT_EQ(FormatCount(1234567), "1,234,567");
}

}  // namespace
}  // namespace meshgather::report
