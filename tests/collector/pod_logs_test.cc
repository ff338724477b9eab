// ctest: slow PodLogsSimTest
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/path.h"
#include "collector/fakes.h"
#include "testutil/bundle_reader.h"
#include "testutil/run_binary.h"
#include "testutil/seam.h"
#include "testutil/sim_server.h"
#include "testutil/status.h"

namespace meshgather::testing {
namespace {

using Strings = std::vector<std::string>;

// Collects pod logs in a fresh working directory with fake clients.
class PodLogsTest : public ::testing::Test {
 protected:
  // Replaces the two factory globals the step calls. rest_seam_ and temp_seam_ are members, so
  // they are initialized before this body runs and already hold the original functions when the
  // lambdas are assigned.
  PodLogsTest() : cwd_(dir_.path()) {
    newRESTClient = [this](
                        const RestConfig& cfg,
                        std::shared_ptr<HttpClient> http) -> Result<std::unique_ptr<RestClient>> {
      rest_configs_.push_back(cfg);
      rest_http_ = http;
      if (rest_error_) return rest_error_;
      // The step owns a thin forwarder while rest_ stays in the fixture, so its requests can still
      // be read after the step.
      auto client = std::make_unique<ForwardingRestClient>(&rest_);
      return std::unique_ptr<RestClient>(std::move(client));
    };
    makeTempDir = [this](const std::string& dir, const std::string& prefix) -> Result<std::string> {
      // Goes through the saved function. Calling makeTempDir here would call this same lambda
      // again without end.
      Result<std::string> made = temp_seam_.saved()(dir, prefix);
      if (made.ok()) temp_dirs_.push_back(*made);
      return made;
    };
    t_.c->config->host = "https://cluster.example:6443";
    t_.c->config->bearerToken = "secret";
  }
  // Puts items_json into the list unquoted, so it has to be JSON text itself. A second call
  // replaces the first answer.
  void Pods(const std::string& items_json) {
    t_.dynamic->lists["pods"] = {
        R"({"apiVersion":"v1","kind":"PodList","items":)" + items_json + "}", Error()};
  }
  Error Run() { return t_.c->collectPodLogs(ctx_, archive_); }

  // Nothing of the step is left in the working directory.
  void ExpectNothingLeft() {
    // The step makes its directory relative to the working directory, so this listing covers both
    // that directory and the spool files in it.
    EXPECT_TRUE(ListDir(".").empty()) << ListDir(".").size();
    // Counts streams opened and not yet closed, so an early return that keeps a log stream open is
    // caught as well.
    EXPECT_EQ(*rest_.open_streams, 0);
  }

  // Must stay ahead of cwd_, which is built from its path. Destruction runs the other way round,
  // so cwd_ goes while this object still exists.
  TempDir dir_;
  ScopedCwd cwd_;
  TestCollector t_;
  FakeTarWriter archive_;
  FakeRestClient rest_;
  Context ctx_;
  Error rest_error_;
  std::vector<RestConfig> rest_configs_;
  std::shared_ptr<HttpClient> rest_http_;
  std::vector<std::string> temp_dirs_;
  testing::ScopedSeam<decltype(newRESTClient)> rest_seam_{newRESTClient};
  testing::ScopedSeam<decltype(makeTempDir)> temp_seam_{makeTempDir};
};

// The spool file is named after the pod alone, so discovery and sidecar both use the path istiod-1
// in the temporary directory. That works because each file is removed before the next log stream
// opens, which the listings taken in on_open check.
TEST_F(PodLogsTest, ContainersOfOnePodShareTheSpoolPath) {
  Pods(
      R"([{"metadata":{"name":"istiod-1"},"spec":{"containers":[{"name":"discovery"},{"name":"sidecar"}]}},
           {"metadata":{"name":"gw"},"spec":{"containers":[{"name":"istio-proxy"}]}}])");
  // The fields are the text, the byte count after which the stream breaks, and the open error;
  // nullopt sends everything. A long text without a final newline shows that logs are copied whole
  // and no newline is added.
  rest_.logs["istiod-1/discovery"] = {std::string(100000, 'd') + "\nlast line", std::nullopt,
                                      Error()};
  rest_.logs["istiod-1/sidecar"] = {"", std::nullopt, Error()};
  rest_.logs["gw/istio-proxy"] = {"proxy log\n", std::nullopt, Error()};
  std::vector<Strings> dir_while_open;
  mode_t dir_mode = 0;
  // Runs in the middle of the step, as a stream is being opened. at(0) would throw if that
  // happened before the directory was made.
  rest_.on_open = [&](const std::string&, const std::string&) {
    dir_while_open.push_back(ListDir(temp_dirs_.at(0)));
    struct stat st;
    if (::stat(temp_dirs_.at(0).c_str(), &st) == 0) dir_mode = st.st_mode & 07777;
  };

  EXPECT_OK(Run());

  EXPECT_EQ(archive_.Names(), (Strings{"pod_logs/istio-system/istiod-1/discovery.log",
                                       "pod_logs/istio-system/istiod-1/sidecar.log",
                                       "pod_logs/istio-system/gw/istio-proxy.log"}));
  EXPECT_EQ(*archive_.Content("pod_logs/istio-system/istiod-1/discovery.log"),
            std::string(100000, 'd') + "\nlast line");
  EXPECT_EQ(*archive_.Content("pod_logs/istio-system/istiod-1/sidecar.log"), "");
  EXPECT_EQ(rest_.requests,
            (Strings{"istio-system/istiod-1/discovery", "istio-system/istiod-1/sidecar",
                     "istio-system/gw/istio-proxy"}));
  // Each spool file was gone before the next stream opened.
  for (const Strings& listing : dir_while_open) EXPECT_TRUE(listing.empty());
  // dir_mode starts at 0, so this also fails if no stream opened or stat failed. Other users get
  // no access to the logs while they are spooled.
  EXPECT_EQ(dir_mode, 0700u);
  EXPECT_EQ(t_.fs->created,
            (Strings{JoinPath({temp_dirs_[0], "istiod-1"}), JoinPath({temp_dirs_[0], "istiod-1"}),
                     JoinPath({temp_dirs_[0], "gw"})}));
  EXPECT_EQ(t_.fs->removed, t_.fs->created);
  EXPECT_EQ(t_.records->Messages(), (Strings{"Collecting logs", "Collecting logs"}));
  EXPECT_EQ(AttrTexts(t_.records->records[0]), Strings{"pod=istiod-1"});
  ExpectNothingLeft();
}

// The counts a terminal's status line shows: totals from the list (a pod
// without containers counts as a pod), then one more container and one more
// pod as each is done.
TEST_F(PodLogsTest, ReportsPodsAndContainersDoneOutOfTheTotals) {
  // Pods just stores its numbers and Containers adds a snapshot, so seen gets one entry for each
  // Containers call, such as "1/3 2/3" for one pod of three and two containers of three done.
  struct Recorder : Progress {
    Strings seen;
    int64_t pods_done = 0, pods_total = 0;
    void Step(const std::string&) override {}
    void Item(const std::string&, int64_t, int64_t) override {}
    void Pods(int64_t done, int64_t total) override { pods_done = done, pods_total = total; }
    void Containers(int64_t done, int64_t total) override {
      seen.push_back(std::to_string(pods_done) + "/" + std::to_string(pods_total) + " " +
                     std::to_string(done) + "/" + std::to_string(total));
    }
  };
  auto recorder = std::make_shared<Recorder>();
  t_.c->progress = recorder;
  Pods(R"([{"metadata":{"name":"a"},"spec":{"containers":[{"name":"x"},{"name":"y"}]}},
           {"metadata":{"name":"b"},"spec":{"containers":[]}},
           {"metadata":{"name":"c"},"spec":{"containers":[{"name":"z"}]}}])");
  for (const char* log : {"a/x", "a/y", "c/z"}) rest_.logs[log] = {"log\n", std::nullopt, Error()};
  EXPECT_OK(Run());
  // Containers x and y move the right side to 2/3, then pod a is done and the left side becomes
  // 1/3. Pod b has no containers and moves the left side alone, to 2/3. Container z gives 3/3 on
  // the right, and pod c ends with 3/3 on both.
  EXPECT_EQ(recorder->seen,
            (Strings{"0/3 0/3", "0/3 1/3", "0/3 2/3", "1/3 2/3", "2/3 2/3", "2/3 3/3", "3/3 3/3"}));
}

TEST_F(PodLogsTest, ListsPodsAndMakesTheLogClientFromACopyOfTheSettings) {
  Pods("[]");
  EXPECT_OK(Run());

  ASSERT_EQ(t_.dynamic->calls.size(), 1u);
  EXPECT_EQ(t_.dynamic->calls[0].first, (GroupVersionResource{"", "v1", "pods"}));
  EXPECT_EQ(t_.dynamic->calls[0].second, "istio-system");
  ASSERT_EQ(rest_configs_.size(), 1u);
  const RestConfig& cfg = rest_configs_[0];
  EXPECT_EQ(cfg.apiPath, "/api");
  EXPECT_EQ(cfg.groupVersionGroup, "");
  EXPECT_EQ(cfg.groupVersionVersion, "v1");
  EXPECT_EQ(cfg.host, "https://cluster.example:6443");
  EXPECT_EQ(cfg.bearerToken, "secret");
  // The collector's own settings stay as they were.
  EXPECT_EQ(t_.c->config->apiPath, "");

  ASSERT_EQ(temp_dirs_.size(), 1u);
  EXPECT_EQ(temp_dirs_[0].rfind("podLogs-", 0), 0u);
  EXPECT_EQ(temp_dirs_[0].size(), std::string("podLogs-").size() + 9);
  // The directory is made and removed even though there are no pods.
  EXPECT_EQ(t_.fs->removed_all, temp_dirs_);
  EXPECT_TRUE(archive_.entries.empty());
  ExpectNothingLeft();
}

// Fails the list, the client and the directory in turn. The empty recordings after each show the
// order: the client is made after the list has arrived, and the directory after the client.
TEST_F(PodLogsTest, FailuresBeforeTheDirectoryIsMade) {
  t_.dynamic->lists["pods"] = {"", Error::New("connection refused")};
  EXPECT_EQ(Run().message(), "error getting Pods: connection refused");
  EXPECT_TRUE(rest_configs_.empty());

  Pods("[]");
  rest_error_ = Error::New("bad TLS settings");
  EXPECT_EQ(Run().message(), "error when creating Kubernetes REST client: bad TLS settings");
  EXPECT_TRUE(temp_dirs_.empty());

  rest_error_ = Error();
  makeTempDir = [](const std::string&, const std::string&) -> Result<std::string> {
    return Error::New("mkdir podLogs-123456789: read-only file system");
  };
  EXPECT_EQ(Run().message(),
            "failed to create temporary directory to hold Pod logs: mkdir podLogs-123456789: "
            "read-only file system");
  EXPECT_TRUE(t_.fs->removed_all.empty());
  ExpectNothingLeft();
}

// The pod's name is logged before its containers are looked at, so each bad object still leaves
// its record. A missing or non-string pod name is read as empty, and the log request then fails on
// it.
TEST_F(PodLogsTest, MalformedObjectsEndTheStepWithoutCrashing) {
  struct Case {
    std::string items;
    std::string want;
    Strings pods_logged;
  };
  // In the first case pod b is fine but is not reached, since pod a ends the step. A null, missing
  // or non-array containers value is an error, whereas an empty array is a pod without containers.
  const std::vector<Case> cases = {
      {R"([{"metadata":{"name":"a"},"spec":{}}, {"metadata":{"name":"b"},"spec":{"containers":[]}}])",
       "unexpected Pod object",
       {"pod=a"}},
      {R"([{"metadata":{"name":"a"},"spec":{"containers":null}}])",
       "unexpected Pod object",
       {"pod=a"}},
      {R"([{"metadata":{"name":"a"},"spec":{"containers":{"name":"x"}}}])",
       "unexpected Pod object",
       {"pod=a"}},
      {R"([{"metadata":"a","spec":7}])", "unexpected Pod object", {"pod="}},
      {R"([{"metadata":{"name":5},"spec":{"containers":[{"name":"c"}]}}])",
       "error getting logs for pod  container c: resource name may not be empty",
       {"pod="}},
      {R"([{"spec":{"containers":[{"name":"c"}]}}])",
       "error getting logs for pod  container c: resource name may not be empty",
       {"pod="}},
      {R"([{"metadata":{"name":"a"},"spec":{"containers":[{"image":"x"}]}}])",
       "unexpected container object",
       {"pod=a"}},
      {R"([{"metadata":{"name":"a"},"spec":{"containers":[{"name":null}]}}])",
       "unexpected container object",
       {"pod=a"}},
      {R"([{"metadata":{"name":"a"},"spec":{"containers":["c"]}}])",
       "unexpected container object",
       {"pod=a"}},
      {R"([{"metadata":{"name":"a"},"spec":{"containers":[[{"name":"c"}]]}}])",
       "unexpected container object",
       {"pod=a"}},
      {R"([{"metadata":{"name":"a"},"spec":{"containers":[{"name":"../../../../x"}]}}])",
       "invalid container name \"../../../../x\" in pod \"a\": may not contain '/'",
       {"pod=a"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.items);
    // Records pile up over the cases and have to be cleared; requests are left to grow and are
    // compared with the count from before the run.
    t_.records->records.clear();
    Pods(tc.items);
    const size_t requests_before = rest_.requests.size();
    Error err = Run();
    EXPECT_EQ(err.message(), tc.want);
    // The step finds these itself before it asks for a log. With an empty pod name the failure
    // comes from the log request, so the count is not checked there. A slash in a container name
    // would change the path of the archive entry, which is built from it.
    if (tc.want.rfind("unexpected", 0) == 0 || tc.want.rfind("invalid", 0) == 0) {
      EXPECT_EQ(rest_.requests.size(), requests_before);
    }
    Strings logged;
    for (const LogRecord& r : t_.records->records) {
      ASSERT_EQ(r.message, "Collecting logs");
      logged.push_back(AttrText(r.attrs.at(0)));
    }
    EXPECT_EQ(logged, tc.pods_logged);
    EXPECT_TRUE(archive_.entries.empty());
    EXPECT_TRUE(t_.fs->created.empty());
    ExpectNothingLeft();
  }
}

// Decoding the list already refuses the item, so no pod is logged. A container that is a bare
// string, by contrast, gets through the decoding and is refused by the step.
TEST_F(PodLogsTest, ItemThatIsNoObjectIsRefusedWithTheList) {
  Pods("[17]");
  EXPECT_EQ(Run().message(),
            "error getting Pods: error decoding the list response: an item is not a JSON object");
  EXPECT_TRUE(t_.records->records.empty());
  ExpectNothingLeft();
}

// Null and absent items both count as an empty list.
TEST_F(PodLogsTest, ListWithoutItemsHasNoPods) {
  t_.dynamic->lists["pods"] = {R"({"kind":"PodList","items":null})", Error()};
  EXPECT_OK(Run());
  t_.dynamic->lists["pods"] = {R"({"kind":"PodList"})", Error()};
  EXPECT_OK(Run());
  EXPECT_TRUE(t_.records->records.empty());
  ExpectNothingLeft();
}

// A half-read log must not reach the archive: p1/a stays in it, p2/b is dropped, and p2/c and p3/d
// are not requested.
TEST_F(PodLogsTest, StreamThatFailsMidwayEndsTheStepAndCleansUp) {
  Pods(R"([{"metadata":{"name":"p1"},"spec":{"containers":[{"name":"a"}]}},
           {"metadata":{"name":"p2"},"spec":{"containers":[{"name":"b"},{"name":"c"}]}},
           {"metadata":{"name":"p3"},"spec":{"containers":[{"name":"d"}]}}])");
  rest_.logs["p1/a"] = {"first\n", std::nullopt, Error()};
  // 10 of the 23 bytes arrive, then reading fails.
  rest_.logs["p2/b"] = {"partial log that breaks", size_t{10}, Error()};
  rest_.logs["p2/c"] = {"never\n", std::nullopt, Error()};

  EXPECT_EQ(Run().message(), "unexpected EOF");

  EXPECT_EQ(archive_.Names(), Strings{"pod_logs/istio-system/p1/a.log"});
  EXPECT_EQ(rest_.requests, (Strings{"istio-system/p1/a", "istio-system/p2/b"}));
  EXPECT_EQ(t_.fs->removed.size(), 2u);
  ExpectNothingLeft();
}

// Wrapping the error with the pod and container must keep its kind, so that callers can still tell
// a server's status reply from other failures.
TEST_F(PodLogsTest, RefusedLogRequestNamesPodAndContainer) {
  Pods(R"([{"metadata":{"name":"p1"},"spec":{"containers":[{"name":"a"},{"name":"b"}]}}])");
  rest_.logs["p1/a"] = {"", std::nullopt,
                        Error::New("the server rejected our request for an unknown reason "
                                   "(get pods p1)",
                                   ErrorKind::kStatus, 400)};
  Error err = Run();
  EXPECT_EQ(err.message(),
            "error getting logs for pod p1 container a: the server rejected our request for an "
            "unknown reason (get pods p1)");
  EXPECT_TRUE(err.Is(ErrorKind::kStatus));
  // Nothing was created on disk for the refused container.
  EXPECT_TRUE(t_.fs->created.empty());
  ExpectNothingLeft();
}

// Each stage after the stream opens fails in turn: creating the spool file, writing it, and
// handing it to the archive. In all three the stream must still be closed and the directory
// removed.
TEST_F(PodLogsTest, SpoolAndArchiveFailures) {
  Pods(R"([{"metadata":{"name":"p1"},"spec":{"containers":[{"name":"a"}]}}])");
  rest_.logs["p1/a"] = {"log text\n", std::nullopt, Error()};

  t_.fs->fail_create = true;
  Error err = Run();
  EXPECT_EQ(
      err.message().rfind("failed to create temporary file to hold Pod logs: open podLogs-", 0), 0u)
      << err.message();
  ExpectNothingLeft();

  t_.fs->fail_create = false;
  t_.fs->fail_write = true;
  err = Run();
  EXPECT_NE(err.message().find("no space left on device"), std::string::npos);
  ExpectNothingLeft();

  t_.fs->fail_write = false;
  archive_.fail_all = true;
  EXPECT_EQ(Run().message(), "archive write failed: pod_logs/istio-system/p1/a.log");
  ExpectNothingLeft();
}

// Once the log is in the archive, a failed clean-up does not spoil the result: the step succeeds
// and errCnt stays 0. ExpectNothingLeft is absent because both removals are made to fail.
TEST_F(PodLogsTest, RemovalFailuresAreLoggedNotReturned) {
  Pods(R"([{"metadata":{"name":"p1"},"spec":{"containers":[{"name":"a"}]}}])");
  rest_.logs["p1/a"] = {"log text\n", std::nullopt, Error()};
  t_.fs->fail_remove = true;
  t_.fs->fail_remove_all = true;

  EXPECT_OK(Run());

  const std::string spool = JoinPath({temp_dirs_.at(0), "p1"});
  ASSERT_EQ(t_.records->records.size(), 3u);
  EXPECT_EQ(t_.records->records[1].message, "Failed to remove temporary file");
  EXPECT_EQ(AttrTexts(t_.records->records[1]), Strings{"name=" + spool});
  EXPECT_EQ(t_.records->records[2].message, "Failed to remove temporary directory");
  EXPECT_EQ(AttrTexts(t_.records->records[2]), Strings{"name=" + temp_dirs_[0]});
  EXPECT_EQ(t_.c->errCnt, 0);
  EXPECT_EQ(*archive_.Content("pod_logs/istio-system/p1/a.log"), "log text\n");
}

// With the real archive on two threads, a log is compressed from the
// archive's own descriptor while the next one downloads: each spool file is
// gone before the next stream opens, and every entry still arrives whole
// and in order.
TEST_F(PodLogsTest, RealArchiveReadsLogsAfterTheirSpoolFilesAreRemoved) {
  Pods(R"([{"metadata":{"name":"p1"},"spec":{"containers":[{"name":"a"},{"name":"b"}]}},
           {"metadata":{"name":"p2"},"spec":{"containers":[{"name":"c"}]}}])");
  std::map<std::string, std::string> texts;
  for (const char* key : {"p1/a", "p1/b", "p2/c"}) {
    std::string text;
    // Multiplying by 7919 modulo 100003 scatters the numbers: i = 0, 1, 13 give 0, 7919, 2944. No
    // number repeats within 100003 lines, and lines of at least 12 bytes keep the count under
    // 60000, so the lines of a text all differ.
    for (int i = 0; text.size() < 700000; ++i)
      text += std::string(key) + " line " + std::to_string(i * 7919 % 100003) + "\n";
    texts[key] = text;
    rest_.logs[key] = {text, std::nullopt, Error()};
  }
  std::vector<Strings> dir_while_open;
  rest_.on_open = [&](const std::string&, const std::string&) {
    dir_while_open.push_back(ListDir(temp_dirs_.at(0)));
  };
  ScopedSeam threads(tarThreads, [] { return 2; });
  // A separate directory, because ExpectNothingLeft would otherwise find the bundle.
  TempDir out;
  const std::string bundle = out.path() + "/b.tar.gz";
  auto os = NewOsFileSystem();
  auto archive = NewTarWriter(*os, bundle);
  ASSERT_OK(archive);

  EXPECT_OK(t_.c->collectPodLogs(ctx_, **archive));
  EXPECT_OK((*archive)->Close());

  EXPECT_EQ(ListBundle(bundle),
            (Strings{"pod_logs/istio-system/p1/a.log", "pod_logs/istio-system/p1/b.log",
                     "pod_logs/istio-system/p2/c.log"}));
  for (const auto& [key, text] : texts) {
    std::string pod = key.substr(0, 2), container = key.substr(3);
    // Comparing inside EXPECT_TRUE prints the key on a mismatch rather than two texts of 700000
    // bytes.
    EXPECT_TRUE(
        ReadBundleEntry(bundle, "pod_logs/istio-system/" + pod + "/" + container + ".log") == text)
        << key;
  }
  for (const Strings& listing : dir_while_open) EXPECT_TRUE(listing.empty());
  ExpectNothingLeft();
}

// An archive whose writes of handed-over logs can fail later, as the
// background compression does: Flush returns that failure.
class LaterFailingArchive : public FakeTarWriter {
 public:
  // The fake gets the log first, even if it is then refused, and the fake's own error wins over
  // refuse.
  Error WriteFromFile(const std::string& name, std::unique_ptr<ReadCloser> file,
                      int64_t size) override {
    Error e = FakeTarWriter::WriteFromFile(name, std::move(file), size);
    return e ? e : refuse;
  }
  Error Flush() override { return later; }
  Error refuse;  // returned when a log is handed over
  Error later;   // returned by Flush
};

// Which failure ends the step: one of a log still being written came
// before anything after its hand-over, unless the archive already said so.
TEST_F(PodLogsTest, ArchiveFailureOfAHandedOverLogComesFirst) {
  Pods(R"([{"metadata":{"name":"p1"},"spec":{"containers":[{"name":"a"},{"name":"b"}]}}])");
  const Error disk = Error::New("write b.tar.gz: no space left on device");
  struct Case {
    const char* what;
    bool b_fails;  // the second log cannot be fetched
    bool refuse;   // the archive refuses the first log at once
    bool a_fails;  // even the first log cannot be fetched
    bool later;    // a background write fails
    std::string want;
  } cases[] = {
      {"background failure, then a failed request", true, false, false, true, disk.message()},
      {"background failure of the last log", false, false, false, true, disk.message()},
      {"refused at hand-over", true, true, false, true, "refused"},
      {"nothing handed over", false, false, true, true,
       "error getting logs for pod p1 container a: a gone"},
      {"no failure", false, false, false, false, ""},
  };
  // In the first case a is handed over, b fails with "b gone", and the disk error from Flush wins
  // because a was still being written. A refusal at hand-over keeps its own message although Flush
  // would fail too. If a itself cannot be fetched, nothing is pending and "a gone" stands.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rest_.logs["p1/a"] = {"a\n", std::nullopt, c.a_fails ? Error::New("a gone") : Error()};
    rest_.logs["p1/b"] = {"b\n", std::nullopt, c.b_fails ? Error::New("b gone") : Error()};
    // A fresh archive for each case, so that no failure carries over. Run() cannot be used here,
    // since it passes archive_.
    LaterFailingArchive archive;
    if (c.refuse) archive.refuse = Error::New("refused");
    if (c.later) archive.later = disk;
    Error err = t_.c->collectPodLogs(ctx_, archive);
    EXPECT_EQ(err.message(), c.want);
    ExpectNothingLeft();
  }
}

// The real log client against the simulated API server.
class PodLogsSimTest : public ::testing::Test {
 protected:
  // Client code inside a pod finds its API server through the two KUBERNETES_SERVICE variables.
  // Clearing them keeps a run inside a cluster from picking that one over the simulated server.
  PodLogsSimTest() : cwd_(dir_.path()) {
    env_.Set("KUBERNETES_SERVICE_HOST", std::nullopt);
    env_.Set("KUBERNETES_SERVICE_PORT", std::nullopt);
    env_.Set("AMBIENT_ENABLED", "false");
    env_.Set("MULTIPLE_CLUSTERS_ENABLED", "false");
    env_.Set("CLUSTER_PROFILE", "primary");
  }

  // Connects to a started server; false (with a recorded failure) if that
  // cannot be done.
  bool Connect() {
    sim_ = SimServer::Start();
    if (!sim_) return false;
    Result<K8sClients> clients = k8sClients(sim_->kubeconfig());
    EXPECT_OK(clients);
    if (!clients.ok()) return false;
    c_ = NewMeshgatherCollector("", clients->config, clients->httpClient, clients->dynamicClient,
                                "istio-system", fs_, records_);
    return true;
  }
  Strings LogRequests() const {
    Strings out;
    for (const std::string& line : sim_->Requests()) {
      if (line.find("/log") != std::string::npos) out.push_back(line);
    }
    return out;
  }

  TempDir dir_;
  ScopedCwd cwd_;
  ScopedEnv env_;
  std::unique_ptr<SimServer> sim_;
  std::shared_ptr<FailingFileSystem> fs_ = std::make_shared<FailingFileSystem>();
  std::shared_ptr<RecordingHandler> records_ = std::make_shared<RecordingHandler>();
  std::unique_ptr<MeshgatherCollector> c_;
  FakeTarWriter archive_;
  Context ctx_;
};

TEST_F(PodLogsSimTest, EveryContainerLogArrivesWhole) {
  if (!Connect()) return;

  ASSERT_OK(c_->collectPodLogs(ctx_, archive_));

  // With no entries the comparisons below would run zero times and pass.
  ASSERT_FALSE(archive_.entries.empty());
  Strings names = archive_.Names();
  EXPECT_NE(
      std::find(names.begin(), names.end(), "pod_logs/istio-system/sleep-6c8f9d7b5-w4r9z/app.log"),
      names.end());
  // istio-init is an init container, and those are not collected.
  EXPECT_EQ(std::find(names.begin(), names.end(),
                      "pod_logs/istio-system/sleep-6c8f9d7b5-w4r9z/istio-init.log"),
            names.end());
  for (const auto& [name, data] : archive_.entries) {
    SCOPED_TRACE(name);
    // pod_logs/<ns>/<pod>/<container>.log
    size_t pod_start = std::string("pod_logs/istio-system/").size();
    size_t slash = name.find('/', pod_start);
    ASSERT_NE(slash, std::string::npos);
    std::string pod = name.substr(pod_start, slash - pod_start);
    // Takes off the slash and the four characters of ".log". For the app.log entry above, the name
    // has 51 characters and the slash is at 43, so 51 - 43 - 1 - 4 = 3 leaves "app".
    std::string container = name.substr(slash + 1, name.size() - slash - 1 - 4);
    EXPECT_EQ(data, sim_->ContainerLog("istio-system", pod, container));
  }
  Strings requests = LogRequests();
  ASSERT_EQ(requests.size(), archive_.entries.size());
  EXPECT_EQ(requests[0].rfind("GET /api/v1/namespaces/istio-system/pods/", 0), 0u) << requests[0];
  for (const std::string& r : requests) {
    EXPECT_NE(r.find("/log?container="), std::string::npos) << r;
    // follow=false makes the server end the stream at the current end of the log; with true it
    // would stay open and wait for more lines.
    EXPECT_NE(r.find("&follow=false 200 "), std::string::npos) << r;
  }
  EXPECT_TRUE(ListDir(".").empty());
}

// The same pod fails twice in different ways: first the server refuses its log with status 400,
// then it breaks the stream off after 10 bytes.
TEST_F(PodLogsSimTest, RefusedAndBrokenStreamsEndTheStepAndLeaveNothingBehind) {
  if (!Connect()) return;

  sim_->SetFaults(R"([{"path":"/pods/sleep-6c8f9d7b5-w4r9z/log$","status":400}])");
  Error err = c_->collectPodLogs(ctx_, archive_);
  EXPECT_EQ(err.message().rfind("error getting logs for pod sleep-6c8f9d7b5-w4r9z container ", 0),
            0u)
      << err.message();
  EXPECT_NE(err.message().find(": the server rejected our request for an unknown reason (get "
                               "pods sleep-6c8f9d7b5-w4r9z)"),
            std::string::npos)
      << err.message();
  for (const std::string& name : archive_.Names()) {
    EXPECT_EQ(name.find("sleep-6c8f9d7b5-w4r9z"), std::string::npos) << name;
  }
  EXPECT_TRUE(ListDir(".").empty());

  // The archive is used again, so the first run's entries have to go before the names are checked.
  archive_.entries.clear();
  sim_->SetFaults(R"([{"path":"/pods/sleep-6c8f9d7b5-w4r9z/log$","cut_after_bytes":10}])");
  err = c_->collectPodLogs(ctx_, archive_);
  EXPECT_TRUE(err) << "a cut stream must not pass as a whole log";
  for (const std::string& name : archive_.Names()) {
    EXPECT_EQ(name.find("sleep-6c8f9d7b5-w4r9z"), std::string::npos) << name;
  }
  EXPECT_TRUE(ListDir(".").empty());
}

}  // namespace
}  // namespace meshgather::testing
