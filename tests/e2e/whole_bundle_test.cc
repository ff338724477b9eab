// End to end: a bundle under its final name is always whole. The real
// binary is interrupted with real signals while a log stream or istioctl
// hangs, and many runs start in the same second into one directory.
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testutil/bundle_reader.h"
#include "testutil/read.h"
#include "testutil/run_binary.h"
#include "testutil/sim_server.h"

namespace meshgather::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

// The names in `dir`, sorted.
std::vector<std::string> Files(const std::string& dir) {
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The pids of running processes whose command line holds `text`.
std::vector<std::string> ProcessesWith(const std::string& text) {
  std::vector<std::string> pids;
  for (auto& e : fs::directory_iterator("/proc")) {
    std::string pid = e.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = ReadFileOrEmpty(e.path().string() + "/cmdline");
    std::ifstream stat(e.path().string() + "/stat");
    std::string p, comm, state;
    stat >> p >> comm >> state;
    if (state != "Z" && cmdline.find(text) != std::string::npos) pids.push_back(pid);
  }
  return pids;
}

class WholeBundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = SimServer::Start();
    ASSERT_NE(sim_, nullptr);
  }

  RunOptions Options(const std::string& cwd) {
    RunOptions opts;
    opts.cwd = cwd;
    opts.env = MeshgatherTestEnv(sim_->kubeconfig(), home_.path());
    return opts;
  }

  // Starts meshgather with `args` in `work_`, waits until `ready` holds,
  // calls `act` with the run's pid, and returns what the run gave; `ended`,
  // when given, is set to when it ended.
  ProcessOutput During(const std::vector<std::string>& args, const std::function<bool()>& ready,
                       const std::function<void(pid_t)>& act, Clock::time_point* ended = nullptr) {
    std::vector<std::string> argv = {MeshgatherBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions opts = Options(work_.path());
    std::atomic<pid_t> pid{0};
    ProcessOutput out;
    std::thread run([&] {
      out = RunBinary(argv, opts, [&pid](pid_t p) { pid = p; });
      if (ended != nullptr) *ended = Clock::now();
    });
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while ((pid == 0 || !ready()) && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(ready()) << "the run never got there";
    act(pid);
    run.join();
    return out;
  }

  // During(), sending `signals` one right after the other; `took` is the
  // time from the first signal to the run's end.
  ProcessOutput Interrupt(const std::vector<std::string>& args, const std::function<bool()>& ready,
                          const std::vector<int>& signals, Clock::duration* took) {
    Clock::time_point sent, ended;
    ProcessOutput out = During(
        args, ready,
        [&](pid_t pid) {
          sent = Clock::now();
          for (int sig : signals) kill(pid, sig);
        },
        &ended);
    *took = ended - sent;
    return out;
  }

  bool Requested(const std::string& line) const {
    for (const std::string& r : sim_->Requests()) {
      if (r.rfind(line, 0) == 0) return true;
    }
    return false;
  }

  std::unique_ptr<SimServer> sim_;
  TempDir home_;
  TempDir work_;
};

constexpr char kIstiodLog[] =
    "GET "
    "/api/v1/namespaces/istio-system/pods/istiod-7d4f8b9c6d-x2k4m/"
    "log?container=discovery&follow=false 200";

// The first signal, while a log stream stalls or while istioctl hangs:
// the request or the child is stopped at once, the rest is skipped, the
// bundle is completed with what was gathered and the interruption in its
// log, no temporary file stays, and the status is 128 + the signal.
TEST_F(WholeBundleTest, FirstSignalCompletesTheBundleWithWhatWasGathered) {
  struct Case {
    const char* what;
    int sig;
    const char* faults;
    const char* script;
    std::vector<std::string> entries;  // but the resource lists
    size_t lists;                      // resource lists in the bundle
    const char* logged;                // in the `logs` entry
  };
  const std::vector<Case> cases = {
      {"SIGTERM, log stalled",
       SIGTERM,
       R"([{"path": "/pods/istiod-[^/]*/log$", "stall_after_bytes": 1000}])",
       "",
       {"istioctl/version.txt", "istioctl/proxy-status.txt"},
       22,
       "/log?container=discovery&follow=false\\\": interrupted\""},
      {"SIGINT, istioctl hangs",
       SIGINT,
       "[]",
       R"({"proxy-status": {"sleep_ms": 60000}})",
       {"istioctl/version.txt"},
       0,
       "msg=\"Error running istioctl commands\" err=\"istioctl could not run: interrupted\""},
      {"SIGHUP, list stalled",
       SIGHUP,
       R"([{"path": "^/api/v1/namespaces/istio-system/configmaps$", "stall_after_bytes": 10}])",
       "",
       {"istioctl/version.txt", "istioctl/proxy-status.txt"},
       1,
       "/namespaces/istio-system/configmaps\\\": interrupted\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& f : Files(work_.path())) fs::remove_all(work_.path() + "/" + f);
    sim_->SetFaults(c.faults);
    sim_->ClearRequests();
    FakeIstioctl istioctl(c.script);
    std::function<bool()> ready = [&] {
      if (c.sig == SIGINT) return istioctl.Calls().size() == 2;
      if (c.sig == SIGTERM) return Requested(kIstiodLog);
      return Requested("GET /api/v1/namespaces/istio-system/configmaps 200");
    };
    Clock::duration took;
    ProcessOutput r = Interrupt({"-skip-analyze"}, ready, {c.sig}, &took);
    EXPECT_EQ(r.status, 128 + c.sig) << r.err;
    EXPECT_LT(took, std::chrono::seconds(10)) << "waited on the stalled request or child";
    RecordProperty(
        std::string("ms_") + std::to_string(c.sig),
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_EQ(r.out, "Failed to collect support bundle: errors occurred\n") << r.err;

    std::vector<std::string> names = Files(work_.path());
    ASSERT_EQ(names.size(), 1u) << ::testing::PrintToString(names);  // no .partial, no podLogs-
    EXPECT_THAT(names[0], StartsWith("istio_bundle_"));
    EXPECT_EQ(RunBinary({"gzip", "-t", work_.path() + "/" + names[0]}).status, 0);
    auto read = ReadBundle(work_.path() + "/" + names[0]);
    ASSERT_TRUE(read.ok()) << read.error().message();
    std::vector<std::string> entries;
    size_t lists = 0;
    for (const BundleEntry& e : *read) {
      if (e.name.rfind("k8s_resources/", 0) == 0) {
        ++lists;
      } else {
        entries.push_back(e.name);
      }
    }
    EXPECT_EQ(lists, c.lists);
    std::vector<std::string> want = c.entries;
    want.push_back("logs");
    EXPECT_EQ(entries, want);
    const std::string& logs = read->back().data;
    EXPECT_THAT(logs, HasSubstr(c.logged));
    const std::string signal_name = c.sig == SIGTERM  ? "terminated"
                                    : c.sig == SIGINT ? "interrupt"
                                                      : "hangup";
    EXPECT_THAT(logs,
                HasSubstr("level=ERROR msg=\"Collection interrupted\" signal=" + signal_name));
    EXPECT_THAT(Lines(logs).back(), HasSubstr("Some errors occurred"));
    EXPECT_TRUE(ProcessesWith(istioctl.dir()).empty()) << "istioctl still runs";
  }
}

// A second signal right after the first: nothing is published and no
// temporary file stays.
TEST_F(WholeBundleTest, SecondSignalPublishesNothing) {
  FakeIstioctl istioctl;
  sim_->SetFaults(R"([{"path": "/pods/istiod-[^/]*/log$", "stall_after_bytes": 1000}])");
  Clock::duration took;
  ProcessOutput r = Interrupt(
      {"-skip-analyze"}, [&] { return Requested(kIstiodLog); }, {SIGINT, SIGTERM}, &took);
  // The lower signal is taken first.
  EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(Files(work_.path()).empty()) << ::testing::PrintToString(Files(work_.path()));
}

// A cleanup while a run writes into the same directory leaves that run's
// bundle to it, and the run completes it; the ".partial" of a run that was
// killed (SIGKILL: nothing of the run could clean up) is removed by the same
// cleanup.
TEST_F(WholeBundleTest, CleanupLeavesTheBundleOfARunningCollection) {
  {
    FakeIstioctl hangs(R"({"proxy-status": {"sleep_ms": 60000}})");
    During(
        {"-skip-analyze"}, [&] { return hangs.Calls().size() == 2; },
        [&](pid_t pid) {
          kill(pid, SIGKILL);
          // Its istioctl, which the killed run can no longer stop.
          for (const std::string& child : ProcessesWith(hangs.dir()))
            kill(std::stoi(child), SIGKILL);
        });
  }
  const std::vector<std::string> killed = Files(work_.path());
  ASSERT_EQ(killed.size(), 1u);
  EXPECT_THAT(killed[0], ::testing::EndsWith(".tar.gz.partial"));

  FakeIstioctl slow(R"({"proxy-status": {"sleep_ms": 1500}})");
  ProcessOutput cleanup;
  std::vector<std::string> during;
  ProcessOutput r = During(
      {"-skip-analyze"}, [&] { return slow.Calls().size() == 2; },
      [&](pid_t) {
        cleanup = RunBinary({MeshgatherBinary(), "-cleanup"}, Options(work_.path()));
        during = Files(work_.path());
      });
  EXPECT_EQ(cleanup.status, 0) << cleanup.err;
  EXPECT_EQ(cleanup.out, "Cleanup successful\n");
  ASSERT_EQ(during.size(), 1u) << ::testing::PrintToString(during);
  EXPECT_NE(during[0], killed[0]);
  EXPECT_THAT(during[0], ::testing::EndsWith(".tar.gz.partial"));

  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> after = Files(work_.path());
  ASSERT_EQ(after, std::vector<std::string>{during[0].substr(0, during[0].size() - 8)});
  EXPECT_EQ(r.out, "Support bundle collected in: " + after[0] + "\n");
  auto read = ReadBundle(work_.path() + "/" + after[0]);
  ASSERT_TRUE(read.ok()) << read.error().message();
  ASSERT_FALSE(read->empty());
  EXPECT_EQ(read->front().name, "istioctl/version.txt");
  EXPECT_EQ(read->back().name, "logs");
  EXPECT_THAT(read->back().data, HasSubstr("msg=\"Completed collection\""));
}

// Ten runs started in the same second into one directory: each takes a
// second of its own, prints the name it used, and ends with a complete
// bundle of its own.
TEST_F(WholeBundleTest, RunsStartedTogetherNeverShareAFile) {
  FakeIstioctl istioctl;
  TempDir out;
  constexpr int kRuns = 10;
  std::vector<ProcessOutput> results(kRuns);
  // Start right after a second begins, so that the runs name their bundles
  // within one second.
  auto now = std::chrono::system_clock::now().time_since_epoch();
  std::this_thread::sleep_for(std::chrono::seconds(1) -
                              (now - std::chrono::duration_cast<std::chrono::seconds>(now)));
  std::vector<std::thread> runs;
  for (int i = 0; i < kRuns; ++i) {
    runs.emplace_back([&, i] {
      // A namespace without pods keeps each run short.
      results[i] = RunBinary(
          {MeshgatherBinary(), "-skip-analyze", "-namespace", "quiet", "-dir", out.path()},
          Options(work_.path()));
    });
  }
  for (std::thread& t : runs) t.join();
  std::set<std::string> paths;
  for (const ProcessOutput& r : results) {
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_THAT(r.out, StartsWith("Support bundle collected in: "));
    std::string path = r.out.substr(std::string("Support bundle collected in: ").size());
    path.pop_back();
    paths.insert(path);
    EXPECT_THAT(r.err, HasSubstr("msg=\"Completed collection\" path=" + path + "\n"));
    auto read = ReadBundle(path);
    ASSERT_TRUE(read.ok()) << path << ": " << read.error().message();
    EXPECT_EQ(read->back().name, "logs");
    EXPECT_THAT(read->back().data, HasSubstr("msg=\"Starting collection\" path=" + path + "\n"));
  }
  EXPECT_EQ(paths.size(), static_cast<size_t>(kRuns));
  EXPECT_EQ(Files(out.path()).size(), static_cast<size_t>(kRuns));  // no .partial stays
}

// A response header over libcurl's limit, one line or the whole block of
// many: the failure says so and names the request.
TEST_F(WholeBundleTest, OversizedResponseHeaderReadsAsSuch) {
  FakeIstioctl istioctl;
  std::string one_line = R"({"X-Padding": ")" + std::string(100 * 1024, 'a') + "\"}";
  std::string many = "{";
  for (int i = 0; i < 60; ++i) {
    many += (i ? ", " : "") + std::string("\"X-Padding-") + std::to_string(i) + "\": \"" +
            std::string(2000, 'b') + "\"";
  }
  many += "}";
  for (const std::string& headers : {one_line, many}) {
    sim_->SetFaults(R"([{"path": "/pods/istiod-[^/]*/log$", "status": 200, "headers": )" + headers +
                    "}]");
    ProcessOutput r = RunBinary({MeshgatherBinary(), "-skip-analyze"}, Options(work_.path()));
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(
        r.err,
        HasSubstr(
            "msg=\"Error collecting Pod logs\" err=\"error getting logs for pod "
            "istiod-7d4f8b9c6d-x2k4m "
            "container discovery: Get \\\"" +
            sim_->url() +
            "/api/v1/namespaces/istio-system/pods/istiod-7d4f8b9c6d-x2k4m/log?container=discovery&"
            "follow=false\\\": response header too large (over 102400 bytes)\"\n"));
  }
}

}  // namespace
}  // namespace meshgather::testing
