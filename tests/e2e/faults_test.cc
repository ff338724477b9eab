// End to end on a sick cluster: the real meshgather binary against the
// simulated API server with injected faults, a failing disk, a misbehaving
// istioctl, hostile names and known secrets. Whatever goes wrong, the bundle
// is completed and readable, each failure is logged and counted, the process
// never dies by a signal and no credential reaches any output.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testutil/bundle_reader.h"
#include "testutil/read.h"
#include "testutil/run_binary.h"
#include "testutil/sanitizers.h"
#include "testutil/sim_server.h"
#include "testutil/status.h"

namespace meshgather::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using Entry = BundleEntry;

// True when `name` stays inside the archive root.
bool Inside(const std::string& name) {
  if (name.empty() || name[0] == '/') return false;
  std::istringstream in(name);
  for (std::string part; std::getline(in, part, '/');) {
    if (part == "..") return false;
  }
  return true;
}

std::vector<std::string> Names(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const Entry& e : entries) out.push_back(e.name);
  return out;
}

// A tmpfs mounted for one test (root only); unmounted on destruction.
class Tmpfs {
 public:
  explicit Tmpfs(const std::string& options) {
    if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, options.c_str()) == 0) mounted_ = true;
  }
  ~Tmpfs() {
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& path() const { return dir_.path(); }
  // Fills the file system until only about `leave` bytes are free (none at
  // all for 0).
  void Fill(size_t leave) {
    int fd = ::open((path() + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return;
    std::string chunk(4096, 'x');
    while (fs::space(path()).available > leave) {
      if (::write(fd, chunk.data(), chunk.size()) <= 0) break;
    }
    if (leave == 0) {
      while (::write(fd, chunk.data(), chunk.size()) > 0) {
      }
      while (::write(fd, chunk.data(), 1) > 0) {
      }
    }
    ::close(fd);
  }
  void Remount(const std::string& options) {
    ::mount("tmpfs", path().c_str(), "tmpfs", MS_REMOUNT, options.c_str());
  }

 private:
  TempDir dir_;
  bool mounted_ = false;
};

class FaultsTest : public ::testing::Test {
 protected:
  void StartSim(const SimOptions& opts = {}) {
    sim_ = SimServer::Start(opts);
    ASSERT_NE(sim_, nullptr);
  }
  void SetUp() override { istioctl_ = std::make_unique<FakeIstioctl>(); }

  // Runs meshgather with a clean environment in `cwd` (default: a fresh
  // work directory of this run).
  ProcessOutput Run(std::vector<std::string> args,
                    std::map<std::string, std::optional<std::string>> env = {},
                    const std::string& cwd = "") {
    work_.push_back(std::make_unique<TempDir>());
    std::vector<std::string> argv = {MeshgatherBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions opts;
    opts.cwd = cwd.empty() ? work() : cwd;
    opts.env = MeshgatherTestEnv(sim_ ? sim_->kubeconfig() : "", home_.path());
    for (auto& [k, v] : env) opts.env[k] = v;
    ProcessOutput r = RunBinary(argv, opts);
    // Never a signal, never a crash; every log line one line.
    EXPECT_TRUE(r.status == 0 || r.status == 1) << "status " << r.status << "\n" << r.err;
    for (const std::string& line : Lines(r.err)) {
      EXPECT_THAT(line, StartsWith("time=")) << "a log line was split";
    }
    return r;
  }
  const std::string& work() const { return work_.back()->path(); }

  // The one bundle in `dir` (default: the last run's work directory).
  std::string Bundle(std::string dir = "") {
    if (dir.empty()) dir = work();
    std::vector<std::string> found;
    for (auto& e : fs::directory_iterator(dir)) {
      if (e.path().filename().string().rfind("istio_bundle_", 0) == 0) found.push_back(e.path());
    }
    EXPECT_EQ(found.size(), 1u) << dir;
    return found.empty() ? "" : found[0];
  }

  // Checks that the bundle is a complete, valid archive with `logs` last
  // and every name inside the root; returns its entries.
  std::vector<Entry> CompleteBundle(const std::string& bundle) {
    EXPECT_EQ(RunBinary({"gzip", "-t", bundle}).status, 0) << "gzip -t " << bundle;
    EXPECT_EQ(RunBinary({"tar", "-tzf", bundle}).status, 0) << "tar -tzf " << bundle;
    Result<std::vector<Entry>> read = ReadBundle(bundle);
    EXPECT_OK(read);
    std::vector<Entry> entries = read.ok() ? std::move(read).value() : std::vector<Entry>{};
    EXPECT_FALSE(entries.empty());
    if (!entries.empty()) {
      EXPECT_EQ(entries.back().name, "logs");
    }
    for (const Entry& e : entries) EXPECT_TRUE(Inside(e.name)) << e.name;
    return entries;
  }

  std::unique_ptr<SimServer> sim_;
  std::unique_ptr<FakeIstioctl> istioctl_;
  std::vector<std::unique_ptr<TempDir>> work_;
  TempDir home_;
};

const char kIstiodLog[] = "pod_logs/istio-system/istiod-7d4f8b9c6d-x2k4m/discovery.log";
const char kConfigMaps[] = "k8s_resources/core/v1/namespaces/istio-system/configmaps.yaml";
const char kServices[] = "k8s_resources/core/v1/namespaces/istio-system/services.yaml";

// Failure answers, cut connections and bodies that are not JSON, on lists,
// logs and discovery: each is logged and counted where it happened, the
// other steps run, the bundle is complete.
TEST_F(FaultsTest, ServerFaultsAreCountedAndTheRunGoesOn) {
  StartSim();
  struct Case {
    const char* what;
    const char* faults;
    bool succeeds;
    std::vector<std::string> logged;   // substrings of the `logs` entry
    std::vector<std::string> missing;  // entries that must be absent
    std::vector<std::string> present;  // entries that must be there
  };
  const std::vector<Case> cases = {
      {"list 500",
       R"([{"path": "^/api/v1/namespaces/istio-system/configmaps$", "status": 500}])",
       false,
       {"level=ERROR msg=\"Error getting resource list\" GVR=\"/v1, Resource=configmaps\" "
        "namespace=istio-system err=\"Internal error occurred: injected fault\""},
       {kConfigMaps},
       {kServices, kIstiodLog}},
      {"list 503 with Retry-After, once",
       R"([{"path": "^/api/v1/namespaces/istio-system/services$", "status": 503,
            "retry_after": 1, "times": 1}])",
       true,
       {},
       {},
       {kServices, kIstiodLog}},
      {"list 503 with Retry-After, always",
       R"([{"path": "^/api/v1/namespaces/istio-system/services$", "status": 503,
            "retry_after": 0}])",
       false,
       {"level=ERROR msg=\"Error getting resource list\" GVR=\"/v1, Resource=services\" "
        "namespace=istio-system err="},
       {kServices},
       {kConfigMaps, kIstiodLog}},
      {"log 503 without Retry-After",
       R"([{"path": "/log$", "status": 503}])",
       false,
       {"level=ERROR msg=\"Error collecting Pod logs\" err=\"error getting logs for pod "
        "istiod-7d4f8b9c6d-x2k4m container discovery: the server is currently unable to handle "
        "the request (get pods istiod-7d4f8b9c6d-x2k4m)\""},
       {kIstiodLog},
       {kServices}},
      {"log 500 with Retry-After, twice",
       R"([{"path": "/log$", "status": 500, "retry_after": 1, "times": 2}])",
       true,
       {},
       {},
       {kIstiodLog}},
      {"list cut mid-body",
       R"([{"path": "^/api/v1/namespaces/istio-system/configmaps$", "cut_after_bytes": 300}])",
       false,
       {"level=ERROR msg=\"Error getting resource list\" GVR=\"/v1, Resource=configmaps\""},
       {kConfigMaps},
       {kServices, kIstiodLog}},
      {"log cut mid-body",
       R"([{"path": "^/api/v1/namespaces/istio-system/pods/istiod-[^/]*/log$",
            "cut_after_bytes": 1000}])",
       false,
       {"level=ERROR msg=\"Error collecting Pod logs\" err="},
       {kIstiodLog},
       {kServices}},
      {"list not JSON",
       R"([{"path": "^/api/v1/namespaces/istio-system/services$", "not_json": true}])",
       false,
       {"level=ERROR msg=\"Error getting resource list\" GVR=\"/v1, Resource=services\" "
        "namespace=istio-system err=\"error decoding the list response: "},
       {kServices},
       {kConfigMaps, kIstiodLog}},
      {"discovery not JSON",
       R"([{"path": "^/apis$", "not_json": true}])",
       false,
       {"level=ERROR msg=\"Error collecting Kubernetes resources\" err=\"error when listing the "
        "API resources: error decoding the discovery response from /apis: "},
       {kServices, kConfigMaps},
       {kIstiodLog, "istioctl/version.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim_->SetFaults(c.faults);
    ProcessOutput r = Run({"-skip-analyze"});
    EXPECT_EQ(r.status, c.succeeds ? 0 : 1) << r.err;
    if (!c.succeeds) {
      EXPECT_EQ(r.out, "Failed to collect support bundle: errors occurred\n");
    }
    std::vector<Entry> entries = CompleteBundle(Bundle());
    ASSERT_FALSE(entries.empty());
    std::vector<std::string> names = Names(entries);
    for (const std::string& e : c.missing) EXPECT_THAT(names, Not(Contains(e)));
    for (const std::string& e : c.present) EXPECT_THAT(names, Contains(e));
    EXPECT_THAT(names, Contains("istioctl/version.txt"));
    const Entry* logs = FindEntry(entries, "logs");
    ASSERT_NE(logs, nullptr);
    for (const std::string& s : c.logged) EXPECT_THAT(logs->data, HasSubstr(s));
    if (!c.succeeds) {
      EXPECT_THAT(Lines(logs->data).back(),
                  HasSubstr("Some errors occurred and bundle may be incomplete as a result"));
    } else {
      EXPECT_THAT(logs->data, Not(HasSubstr("level=ERROR")));
    }
    // A successful retry brings the whole log.
    if (c.succeeds && FindEntry(entries, kIstiodLog)) {
      EXPECT_EQ(FindEntry(entries, kIstiodLog)->data,
                sim_->ContainerLog("istio-system", "istiod-7d4f8b9c6d-x2k4m", "discovery"));
    }
  }
  // Retry-After 0 forever: the first answer and ten retries, then the failure.
  sim_->SetFaults(R"([{"path": "^/api/v1/namespaces/istio-system/services$", "status": 503,
                       "retry_after": 0}])");
  sim_->ClearRequests();
  Run({"-skip-analyze"});
  auto reqs = sim_->Requests();
  EXPECT_EQ(std::count(reqs.begin(), reqs.end(),
                       "GET /api/v1/namespaces/istio-system/services 503 token"),
            11);
}

// Every list and log request loses its connection after discovery: each
// list is counted, the pod log step ends at the pod list, the istioctl
// outputs and the log are still in the bundle.
TEST_F(FaultsTest, ConnectionsDroppedAfterDiscovery) {
  StartSim();
  sim_->SetFaults(R"([{"path": "^/api/v1/.|^/apis/[^/]+/[^/]+/.", "drop": true}])");
  ProcessOutput r = Run({"-skip-analyze"});
  EXPECT_EQ(r.status, 1);
  std::vector<Entry> entries = CompleteBundle(Bundle());
  ASSERT_FALSE(entries.empty());
  EXPECT_THAT(Names(entries),
              ::testing::ElementsAre("istioctl/version.txt", "istioctl/proxy-status.txt", "logs"));
  const std::string& logs = entries.back().data;
  // 4 fixed lists and the 18 mesh types the small mesh serves.
  std::regex counted("msg=\"Error getting resource list\"");
  EXPECT_EQ(std::distance(std::sregex_iterator(logs.begin(), logs.end(), counted),
                          std::sregex_iterator()),
            22);
  EXPECT_THAT(logs, HasSubstr("level=ERROR msg=\"Error collecting Pod logs\" err=\"error getting "
                              "Pods: "));
}

// The server dies when the first list after discovery arrives: that list
// fails, everything after it finds nobody listening.
TEST_F(FaultsTest, ServerGoneAfterDiscovery) {
  StartSim();
  sim_->SetFaults(R"([{"path": "^/api/v1/namespaces/istio-system/pods$", "exit": true}])");
  ProcessOutput r = Run({"-skip-analyze"});
  EXPECT_EQ(r.status, 1);
  std::vector<std::string> requests = sim_->Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_THAT(requests.back(), StartsWith("GET /api/v1/namespaces/istio-system/pods exit "));
  std::vector<Entry> entries = CompleteBundle(Bundle());
  ASSERT_FALSE(entries.empty());
  EXPECT_THAT(Names(entries),
              ::testing::ElementsAre("istioctl/version.txt", "istioctl/proxy-status.txt", "logs"));
  const std::string& logs = entries.back().data;
  EXPECT_THAT(logs, HasSubstr("msg=\"Error getting resource list\" GVR=\"/v1, Resource=pods\""));
  EXPECT_THAT(logs, HasSubstr("msg=\"Error getting resource list\" GVR=\"/v1, "
                              "Resource=services\" namespace=istio-system err=\"Get "
                              "\\\"" +
                              sim_->url() +
                              "/api/v1/namespaces/istio-system/services\\\": "
                              "Failed to connect to 127.0.0.1 port "));
  EXPECT_THAT(logs, HasSubstr("Couldn't connect to server"));
  EXPECT_THAT(logs, HasSubstr("msg=\"Error collecting Pod logs\" err=\"error getting Pods: "));
}

// A slow server only makes the run slower: no time limit applies.
TEST_F(FaultsTest, SlowAnswersOnlyDelayTheRun) {
  StartSim();
  sim_->SetFaults(R"([{"path": "^/apis$", "delay_ms": 1500},
                      {"path": "^/api/v1/namespaces/istio-system/pods/istiod-[^/]*/log$",
                       "delay_ms": 1500}])");
  auto start = std::chrono::steady_clock::now();
  ProcessOutput r = Run({"-skip-analyze"});
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<Entry> entries = CompleteBundle(Bundle());
  ASSERT_FALSE(entries.empty());
  EXPECT_THAT(Names(entries), AllOf(Contains(kIstiodLog), Contains(kServices)));
}

// Trust failures (an expired server certificate; a kubeconfig trusting
// another CA) are not found before the first request, so the run goes on:
// discovery and the pod list fail and are counted, the istioctl outputs are
// in the bundle.
TEST_F(FaultsTest, TlsFailuresAreCountedPerStep) {
  for (bool expired : {true, false}) {
    SCOPED_TRACE(expired ? "expired server certificate" : "wrong CA");
    sim_.reset();
    StartSim(expired ? SimOptions{"small", {"--expired-cert"}} : SimOptions{});
    std::string kubeconfig = sim_->kubeconfig();
    if (!expired) {
      kubeconfig = home_.path() + "/wrong-ca.yaml";
      std::string text = ReadFileOrDie(sim_->kubeconfig());
      size_t at = text.find(sim_->ca_file());
      ASSERT_NE(at, std::string::npos);
      text.replace(at, sim_->ca_file().size(), sim_->wrong_ca_file());
      WriteFileOrDie(kubeconfig, text);
    }
    ProcessOutput r = Run({"-skip-analyze"}, {{"KUBECONFIG", kubeconfig}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Failed to collect support bundle: errors occurred\n");
    std::vector<Entry> entries = CompleteBundle(Bundle());
    ASSERT_FALSE(entries.empty());
    EXPECT_THAT(Names(entries), ::testing::ElementsAre("istioctl/version.txt",
                                                       "istioctl/proxy-status.txt", "logs"));
    const std::string& logs = entries.back().data;
    EXPECT_THAT(logs, HasSubstr("level=ERROR msg=\"Error collecting Kubernetes resources\" "
                                "err=\"error when listing the API resources: "));
    EXPECT_THAT(logs, HasSubstr("level=ERROR msg=\"Error collecting Pod logs\" err=\"error "
                                "getting Pods: "));
    EXPECT_THAT(logs, HasSubstr(expired ? "expired" : "certificate"));
  }
}

// One list of about 200 MiB goes through whole.
TEST_F(FaultsTest, HugeListIsWrittenWhole) {
  if (kSanitized) GTEST_SKIP() << "a 200 MiB list is too slow under the sanitizers";
  TempDir meshdir;
  {
    std::ofstream out(meshdir.path() + "/big.json", std::ios::binary);
    out << R"({"kind":"ConfigMapList","apiVersion":"v1","metadata":{"resourceVersion":"9"},"items":[)";
    std::string words;
    for (int i = 0; words.size() < (1u << 20); ++i) words += "word" + std::to_string(i % 977) + " ";
    for (int i = 0; i < 200; ++i) {
      out << (i ? "," : "") << R"({"metadata":{"name":"big-)" << i
          << R"(","namespace":"istio-system"},"data":{"blob":")" << words << R"("}})";
    }
    out << "]}";
  }
  WriteFileOrDie(
      meshdir.path() + "/mesh.json",
      R"({"base": "empty", "rawLists": {"core/v1/namespaces/istio-system/configmaps": "big.json"}})");
  StartSim({meshdir.path() + "/mesh.json", {}});
  ProcessOutput r = Run({"-skip-analyze"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::string bundle = Bundle();
  EXPECT_EQ(RunBinary({"gzip", "-t", bundle}).status, 0);
  ProcessOutput listing = RunBinary({"tar", "-tvzf", bundle});
  ASSERT_EQ(listing.status, 0);
  std::vector<std::string> lines = Lines(listing.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines.back(), ::testing::EndsWith(" logs"));
  auto it = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find(kConfigMaps) != std::string::npos;
  });
  ASSERT_NE(it, lines.end());
  std::istringstream fields(*it);
  std::string perms, owner;
  uint64_t size = 0;
  fields >> perms >> owner >> size;
  EXPECT_GT(size, 200u << 20);
}

// The bundle's file system fills up: every later write fails, the run is
// never reported as a success, whichever write hits the full disk first.
TEST_F(FaultsTest, FullDiskNeverReportsSuccess) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  StartSim();
  // The size of a normal bundle, to put the failure at different points.
  Run({"-skip-analyze"});
  uintmax_t full_size = fs::file_size(Bundle());
  for (size_t leave : {size_t{0}, size_t{8192}, static_cast<size_t>(full_size) - 1024}) {
    SCOPED_TRACE("free bytes " + std::to_string(leave));
    Tmpfs disk("size=4m");
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    disk.Fill(leave);
    ProcessOutput r = Run({"-skip-analyze", "-dir", disk.path()});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_THAT(r.out, StartsWith("Failed to collect support bundle: "));
    EXPECT_THAT(r.out, Not(HasSubstr("Support bundle collected in")));
    EXPECT_THAT(r.err, HasSubstr("no space left on device"));
    // No bundle at all rather than a broken one, and nothing temporary.
    EXPECT_THAT(r.out, StartsWith("Failed to collect support bundle: error closing tarball: "
                                  "write " +
                                  disk.path() + "/istio_bundle_"));
    EXPECT_THAT(r.out, HasSubstr(".tar.gz.partial: no space left on device\n"));
    for (auto& e : fs::directory_iterator(disk.path())) {
      EXPECT_EQ(e.path().filename(), "filler");
    }
    for (auto& e : fs::directory_iterator(work())) {
      EXPECT_THAT(e.path().filename().string(), Not(StartsWith("podLogs-")));
    }
  }
}

// The working directory is read-only, or full: the analysis copy and the
// pod log directory fail on their documented paths; the bundle, written
// elsewhere, is complete.
TEST_F(FaultsTest, UnwritableWorkingDirectory) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root (root ignores chmod)";
  StartSim();
  istioctl_->SetScript(
      R"({"analyze": {"stdout": "Error [IST0101] (VirtualService bookinfo) Referenced host not found\n", "exit": 79}})");
  for (bool read_only : {true, false}) {
    SCOPED_TRACE(read_only ? "read-only" : "full");
    Tmpfs cwd("size=1m");
    if (!cwd.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    if (read_only) {
      cwd.Remount("ro,size=1m");
    } else {
      cwd.Fill(0);
    }
    TempDir out;
    ProcessOutput r = Run({"-dir", out.path()}, {}, cwd.path());
    EXPECT_EQ(r.status, 1);
    std::vector<Entry> entries = CompleteBundle(Bundle(out.path()));
    ASSERT_FALSE(entries.empty());
    std::vector<std::string> names = Names(entries);
    EXPECT_THAT(names, AllOf(Contains("istioctl/analyze.txt"), Contains(kServices)));
    const std::string& logs = entries.back().data;
    EXPECT_THAT(logs, HasSubstr("level=ERROR msg=\"Failed to write istioctl analyze output to "
                                "temporary file\" err="));
    EXPECT_THAT(logs, HasSubstr("msg=\"Istioctl analyze returned error, you should check your "
                                "configuration first!\" details=\"\""));
    if (read_only) {
      EXPECT_THAT(logs, HasSubstr("read-only file system"));
      EXPECT_THAT(logs, HasSubstr("level=ERROR msg=\"Error collecting Pod logs\" err=\"failed to "
                                  "create temporary directory to hold Pod logs: "));
    } else {
      EXPECT_THAT(logs, HasSubstr("level=ERROR msg=\"Error collecting Pod logs\" err=\"write "
                                  "podLogs-"));
      EXPECT_THAT(logs, HasSubstr("no space left on device"));
    }
    EXPECT_THAT(names, Not(Contains(kIstiodLog)));
    // Nothing of the run is left in the working directory.
    for (auto& e : fs::directory_iterator(cwd.path())) {
      EXPECT_EQ(e.path().filename(), "filler");
    }
  }
}

// istioctl killed, flooding, missing, not executable.
TEST_F(FaultsTest, MisbehavingIstioctl) {
  StartSim();
  TempDir bin;
  WriteFileOrDie(bin.path() + "/istioctl", "#!/bin/sh\necho never\n");
  ::chmod((bin.path() + "/istioctl").c_str(), 0644);
  TempDir empty;
  std::string path_rest = ":/usr/bin:/bin";

  // Killed by a signal: an exit error, counted, its output kept.
  istioctl_->SetScript(R"({"version": {"stdout": "client version: 1.28.9\n", "signal": "KILL"}})");
  ProcessOutput r = Run({"-skip-analyze"});
  EXPECT_EQ(r.status, 1);
  std::vector<Entry> entries = CompleteBundle(Bundle());
  ASSERT_FALSE(entries.empty());
  ASSERT_NE(FindEntry(entries, "istioctl/version.txt"), nullptr);
  EXPECT_EQ(FindEntry(entries, "istioctl/version.txt")->data, "client version: 1.28.9\n");
  EXPECT_THAT(entries.back().data,
              HasSubstr("level=ERROR msg=\"Error executing istioctl\" command=[version] "
                        "err=\"signal: killed\" output=istioctl/version.txt"));
  EXPECT_THAT(Names(entries), Contains("istioctl/proxy-status.txt"));

  // 100 MiB of output: the entry holds all of it.
  istioctl_->SetScript(R"({"version": {"bytes": 104857600}})");
  r = Run({"-skip-analyze"});
  EXPECT_EQ(r.status, 0) << r.err;
  entries = CompleteBundle(Bundle());
  ASSERT_FALSE(entries.empty());
  ASSERT_NE(FindEntry(entries, "istioctl/version.txt"), nullptr);
  EXPECT_EQ(FindEntry(entries, "istioctl/version.txt")->data.size(), 104857600u);
  entries.clear();

  // Missing from PATH, or not executable: the step ends at the first
  // command, counted once; the other steps run.
  istioctl_->SetScript("");
  for (const std::string& dir : {empty.path(), bin.path()}) {
    SCOPED_TRACE(dir);
    r = Run({}, {{"PATH", dir + path_rest}});
    EXPECT_EQ(r.status, 1);
    entries = CompleteBundle(Bundle());
    ASSERT_FALSE(entries.empty());
    for (const Entry& e : entries) EXPECT_THAT(e.name, Not(StartsWith("istioctl/")));
    EXPECT_THAT(Names(entries), AllOf(Contains(kServices), Contains(kIstiodLog)));
    EXPECT_THAT(entries.back().data,
                HasSubstr("level=ERROR msg=\"Error running istioctl commands\" err=\"istioctl "
                          "could not run: executable file not found in $PATH\""));
  }
}

// Names from the server and the command line with "..", "/", spaces,
// quotes, control characters and non-ASCII: every entry stays inside the
// archive, extraction writes nothing outside its directory, every log line
// stays one line.
TEST_F(FaultsTest, HostileNamesStayInsideTheBundle) {
  TempDir meshdir;
  const std::vector<std::string> containers = {"with space",
                                               "quo\"te",
                                               "ctl\x01\x1b[31m\nnext\tline",
                                               "\xc3\xbcn\xc3\xaf"
                                               "c\xc3\xb8"
                                               "d\xc3\xa9-\xf0\x9f\x98\x80",
                                               "..",
                                               "."};
  std::string cjson;
  for (const std::string& c : containers) {
    std::string esc;
    for (unsigned char ch : c) {
      if (ch == '"' || ch == '\\') {
        esc += '\\';
        esc += static_cast<char>(ch);
      } else if (ch < 0x20) {
        char b[8];
        snprintf(b, sizeof b, "\\u%04x", ch);
        esc += b;
      } else {
        esc += static_cast<char>(ch);
      }
    }
    cjson += std::string(cjson.empty() ? "" : ",") + "{\"name\":\"" + esc + "\"}";
  }
  auto pod = [](const std::string& name, const std::string& containers_json) {
    return R"({"namespace": "istio-system", "resource": "pods", "object": {"metadata": {"name": ")" +
           name + R"(", "namespace": "istio-system"}, "spec": {"containers": [)" + containers_json +
           "]}}}";
  };
  WriteFileOrDie(meshdir.path() + "/mesh.json",
                 R"({"base": "empty", "defaultLogBytes": 64, "objects": [)" + pod("web 1", cjson) +
                     "," + pod("q\\\"\\u00fc \\u0007 \\n", R"({"name": "c"})") + "," +
                     pod("x", R"({"name": "../../../../../../../../tmp/mg-escape"})") + "]}");
  StartSim({meshdir.path() + "/mesh.json", {}});
  ProcessOutput r =
      Run({"-skip-analyze", "-proxy-config", "../../../../../../../../tmp/mg-escape-pc",
           "-proxy-config", "/abs/x.istio-system", "-proxy-config", "sp ace \"q\" \x01\n\xc3\xbc",
           "-proxy-config", ".."});
  EXPECT_EQ(r.status, 1);  // the last container's name is refused
  std::vector<Entry> entries = CompleteBundle(Bundle());
  ASSERT_FALSE(entries.empty());
  std::vector<std::string> names = Names(entries);
  EXPECT_THAT(names, Contains("pod_logs/istio-system/web 1/with space.log"));
  EXPECT_THAT(names, Contains("pod_logs/istio-system/web 1/...log"));
  EXPECT_THAT(names, Contains("pod_logs/istio-system/web 1/ctl\x01\x1b[31m\nnext\tline.log"));
  EXPECT_THAT(names, Contains("pod_logs/istio-system/q\"\xc3\xbc \x07 \n/c.log"));
  EXPECT_THAT(names, Contains("istioctl/proxy-config/tmp/mg-escape-pc.json"));
  EXPECT_THAT(names, Contains("istioctl/proxy-config/abs/x.istio-system.json"));
  EXPECT_THAT(names, Contains("istioctl/proxy-config.json"));
  EXPECT_THAT(entries.back().data,
              HasSubstr("msg=\"Error collecting Pod logs\" err=\"invalid container name "
                        "\\\"../../../../../../../../tmp/mg-escape\\\" in pod \\\"x\\\": "
                        "may not contain '/'\""));
  for (const std::string& n : names) {
    if (n.find("mg-escape") != std::string::npos) {
      EXPECT_EQ(n, "istioctl/proxy-config/tmp/mg-escape-pc.json");
    }
  }

  // Extraction stays inside its directory.
  TempDir outer;
  std::string inner = outer.path() + "/x";
  fs::create_directory(inner);
  ProcessOutput x = RunBinary({"bsdtar", "-x", "-f", Bundle(), "-C", inner});
  EXPECT_EQ(x.status, 0) << x.err;
  std::vector<std::string> top;
  for (auto& e : fs::directory_iterator(outer.path())) top.push_back(e.path().filename());
  EXPECT_THAT(top, ::testing::ElementsAre("x"));
  EXPECT_FALSE(fs::exists("/tmp/mg-escape.log"));
  EXPECT_FALSE(fs::exists("/tmp/mg-escape-pc.json"));
  EXPECT_TRUE(fs::exists(inner + "/istioctl/proxy-config/tmp/mg-escape-pc.json"));
}

// Known credentials of every kind, on successful and failing runs: none of
// them is in standard output, standard error, any bundle entry or any file
// left in the working directory.
TEST_F(FaultsTest, SecretsNeverLeak) {
  StartSim();
  istioctl_->SetScript(R"({"analyze": {"stdout": "Error [IST0101]\n", "exit": 1}})");
  const std::string password = "pw-3f9a1c7e5b-very-secret";
  sim_->SetBasicAuth("mg-user:" + password);
  std::string key_pem = ReadFileOrDie(sim_->client_key_file());
  std::string cert_pem = ReadFileOrDie(sim_->client_cert_file());
  std::string ca = sim_->ca_file();
  std::string url = sim_->url();
  auto b64 = [](const std::string& in) {
    ProcessOutput r = RunBinary({"sh", "-c", "base64 -w0 < \"$0\"", in});
    return r.out;
  };
  TempDir cfg;
  WriteFileOrDie(cfg.path() + "/key.pem", key_pem);
  WriteFileOrDie(cfg.path() + "/cert.pem", cert_pem);
  std::string key_b64 = b64(cfg.path() + "/key.pem");
  auto kubeconfig = [&](const std::string& name, const std::string& user) {
    std::string path = cfg.path() + "/" + name;
    WriteFileOrDie(path,
                   "apiVersion: v1\nkind: Config\nclusters:\n- name: sim\n  cluster:\n"
                   "    server: " +
                       url + "\n    certificate-authority: " + ca +
                       "\nusers:\n- name: u\n  user:\n" + user +
                       "contexts:\n- name: c\n  context:\n    cluster: sim\n    user: u\n"
                       "current-context: c\n");
    return path;
  };
  std::string token = sim_->token();
  std::string plugin = cfg.path() + "/plugin.sh";
  WriteFileOrDie(plugin,
                 "#!/bin/sh\nprintf '%s' '{\"apiVersion\":\"client.authentication.k8s.io/v1\","
                 "\"kind\":\"ExecCredential\",\"status\":{\"token\":\"" +
                     token + "\"}}'\n");
  ::chmod(plugin.c_str(), 0755);
  // The key's base64 body lines, the way a leak would show them.
  std::vector<std::string> secrets = {token, password, key_b64};
  for (const std::string& line : Lines(key_pem)) {
    if (line.rfind("-----", 0) != 0 && line.size() > 16) secrets.push_back(line);
  }
  struct Setup {
    const char* what;
    std::string kubeconfig;
  };
  std::vector<Setup> setups = {
      {"token", sim_->kubeconfig()},
      {"basic auth",
       kubeconfig("basic", "    username: mg-user\n    password: " + password + "\n")},
      {"client key data",
       kubeconfig("keydata", "    client-certificate-data: " + b64(cfg.path() + "/cert.pem") +
                                 "\n    client-key-data: " + key_b64 + "\n")},
      {"exec plugin", kubeconfig("exec",
                                 "    exec:\n      apiVersion: "
                                 "client.authentication.k8s.io/v1\n      command: " +
                                     plugin + "\n      interactiveMode: Never\n")},
  };
  auto check = [&](const ProcessOutput& r, const std::string& dir) {
    std::vector<std::pair<std::string, std::string>> outputs = {{"stdout", r.out},
                                                                {"stderr", r.err}};
    for (auto& e : fs::directory_iterator(dir)) {
      std::string name = e.path().filename();
      if (name.rfind("istio_bundle_", 0) == 0) {
        std::vector<Entry> entries = CompleteBundle(e.path());
        ASSERT_FALSE(entries.empty());
        for (Entry& en : entries) outputs.emplace_back(en.name, std::move(en.data));
      } else if (e.is_regular_file()) {
        outputs.emplace_back(name, ReadFileOrDie(e.path()));
      }
    }
    EXPECT_GT(outputs.size(), 3u);
    for (const auto& [where, text] : outputs) {
      for (const std::string& s : secrets) {
        EXPECT_THAT(text, Not(HasSubstr(s))) << where;
      }
    }
  };
  sim_->SetFaults(R"([{"path": "^/apis/networking.istio.io/v1/gateways$", "status": 403}])");
  for (const Setup& s : setups) {
    SCOPED_TRACE(s.what);
    ProcessOutput r = Run({"-kubeconfig", s.kubeconfig}, {{"KUBECONFIG", std::nullopt}});
    EXPECT_EQ(r.status, 1);  // the 403 is counted
    EXPECT_THAT(r.err, HasSubstr("Error getting resource list"));
    EXPECT_THAT(r.err, Not(HasSubstr("Unauthorized")));
    check(r, work());
  }
  // Credentials the server no longer accepts: every request is refused.
  sim_->SetToken("rotated-token-5d2e8b7a91c4");
  sim_->SetBasicAuth("");
  secrets.push_back("rotated-token-5d2e8b7a91c4");
  for (const Setup& s : setups) {
    SCOPED_TRACE(std::string("refused ") + s.what);
    if (std::string(s.what) == "client key data") continue;  // still valid
    ProcessOutput r = Run({"-kubeconfig", s.kubeconfig}, {{"KUBECONFIG", std::nullopt}});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("Unauthorized"));
    check(r, work());
  }
}

}  // namespace
}  // namespace meshgather::testing
