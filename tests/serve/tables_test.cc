/*
 * Checks the text that kubectl-style tables show for ages and for the cells of services and pods.
 * Ages are tested directly through HumanDuration and AgeAt. Cells go through a helper that parses
 * an object, has TableCells fill a row and writes the row as compact JSON, so one string
 * comparison covers values, types and column order. The current time is fixed at 10:00:00Z on one
 * day throughout, which keeps the expected ages constant.
 */
#include "serve/tables.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "reader/run_log.h"

namespace meshgather {
namespace {

// The cases sit on both sides of each change of unit. Seconds run to 119, minutes with seconds to
// just under 10m, plain minutes to 179m, hours with minutes to just under 8h, plain hours to 47h,
// then days and years likewise. A smaller unit of zero is left out, so 120 gives "2m" and 125
// gives "2m5s". One second in the future still reads as "0s".
TEST(TablesTest, HumanDurationAsKubectlPrintsIt) {
  struct Case {
    int64_t seconds;
    const char* text;
  } cases[] = {
      {-5, "<invalid>"},
      {-1, "0s"},
      {0, "0s"},
      {119, "119s"},
      {120, "2m"},
      {125, "2m5s"},
      {599, "9m59s"},
      {600, "10m"},
      {10799, "179m"},
      {10800, "3h"},
      {3 * 3600 + 60, "3h1m"},
      {8 * 3600, "8h"},
      {47 * 3600 + 59, "47h"},
      {48 * 3600, "2d"},
      {7 * 86400 + 19 * 3600, "7d19h"},
      {8 * 86400, "8d"},
      {729 * 86400, "729d"},
      {730 * 86400, "2y"},
      {731 * 86400, "2y1d"},
      {8 * 365 * 86400, "8y"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HumanDuration(std::chrono::seconds(c.seconds)), c.text) << c.seconds;
  }
  auto now = *ParseRfc3339("2026-12-18T10:00:00Z");
  // An hour is 3600 seconds, below the three hours at which minutes give way to hours, hence "60m"
  // and not "1h".
  EXPECT_EQ(AgeAt("2026-12-18T09:00:00Z", now), "60m");
  EXPECT_EQ(AgeAt("", now), "<unknown>");
}

// The out document is there for its allocator: the cells live in that memory, so it has to last
// until they are written. The group passed is empty, so this helper suits core types only.
std::string Cells(const char* plural, const char* json) {
  rapidjson::Document d, out;
  d.Parse(json);
  rapidjson::Value cells;
  bool completed = false;
  TableCells("", plural, d, *ParseRfc3339("2026-12-18T10:00:00Z"), &cells, out.GetAllocator(),
             &completed);
  rapidjson::StringBuffer b;
  rapidjson::Writer<rapidjson::StringBuffer> w(b);
  cells.Accept(w);
  return b.GetString();
}

// In the sidecar case the pod counts 2 of 2 containers, and the last restart ended at 09:00, an
// hour before the fixed time, hence "1 (60m ago)".
TEST(TablesTest, ServiceAndPodCells) {
  // One minute before the fixed time, so each row shows an age of "60s". It is a fragment without
  // braces, which each object supplies around it.
  const char* created = R"("metadata":{"name":"s","creationTimestamp":"2026-12-18T09:59:00Z"})";
  EXPECT_EQ(
      Cells(
          "services",
          (std::string("{") + created +
           R"(,"spec":{"type":"NodePort","clusterIPs":["10.0.0.1"],"externalIPs":["1.2.3.4"],)"
           R"("ports":[{"port":80,"nodePort":30080,"protocol":"TCP"},{"port":53,"protocol":"UDP"}]}})")
              .c_str()),
      R"(["s","NodePort","10.0.0.1","1.2.3.4","80:30080/TCP,53/UDP","60s","<none>"])");
  // With no address in the status a load balancer shows "<pending>". The selector is given as b, a
  // and comes out sorted by key.
  EXPECT_EQ(Cells("services", (std::string("{") + created +
                               R"(,"spec":{"type":"LoadBalancer","selector":{"b":"2","a":"1"}}})")
                                  .c_str()),
            R"(["s","LoadBalancer","<none>","<pending>","<none>","60s","a=1,b=2"])");
  EXPECT_EQ(Cells("services", (std::string("{") + created +
                               R"(,"spec":{"type":"ExternalName","externalName":"x.example"}})")
                                  .c_str()),
            R"(["s","ExternalName","<none>","x.example","<none>","60s","<none>"])");
  // An init container that failed, and a container that ended by a signal.
  EXPECT_EQ(
      Cells("pods",
            (std::string("{") + created +
             R"(,"spec":{"initContainers":[{"name":"i"}],"containers":[{"name":"c"}]},)"
             R"("status":{"phase":"Pending","initContainerStatuses":[{"name":"i","restartCount":2,)"
             R"("state":{"terminated":{"exitCode":3}}}]}})")
                .c_str()),
      R"(["s","0/1","Init:ExitCode:3","2","60s","<none>","<none>","<none>","<none>"])");
  // The signal takes precedence over the exit code: 137 is present too but isn't shown, and the
  // phase Running is overridden.
  EXPECT_EQ(
      Cells(
          "pods",
          (std::string("{") + created +
           R"(,"spec":{"containers":[{"name":"c"}]},"status":{"phase":"Running",)"
           R"("containerStatuses":[{"name":"c","state":{"terminated":{"exitCode":137,"signal":9}}}]}})")
              .c_str()),
      R"(["s","0/1","Signal:9","0","60s","<none>","<none>","<none>","<none>"])");
  // A sidecar (an init container that always restarts) counts as a container.
  EXPECT_EQ(
      Cells(
          "pods",
          (std::string("{") + created +
           R"(,"spec":{"initContainers":[{"name":"side","restartPolicy":"Always"}],"containers":[{"name":"c"}]},)"
           R"("status":{"phase":"Running","conditions":[{"type":"Initialized","status":"True"}],)"
           R"("initContainerStatuses":[{"name":"side","started":true,"ready":true,"restartCount":1,)"
           R"("lastState":{"terminated":{"finishedAt":"2026-12-18T09:00:00Z"}},"state":{"running":{}}}],)"
           R"("containerStatuses":[{"name":"c","ready":true,"state":{"running":{}}}]}})")
              .c_str()),
      R"j(["s","2/2","Running","1 (60m ago)","60s","<none>","<none>","<none>","<none>"])j");
}

}  // namespace
}  // namespace meshgather
