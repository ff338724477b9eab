// End to end: a bundle collected by the built meshgather from the simulated
// API server ("status" mesh), served by the built meshgather-view, asked by
// the real kubectl and compared with the same kubectl asking the simulated
// server. One bundle and one server for the whole file.
// ctest: slow *
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "reader/bundle.h"
#include "reader/run_log.h"
#include "serve/tables.h"
#include "testutil/run_binary.h"
#include "testutil/sim_server.h"

namespace meshgather::testing {
namespace {

using ::testing::HasSubstr;

// The fixture checks that this path is executable; if it is not, the tests are skipped.
constexpr char kKubectl[] = "/usr/bin/kubectl";
constexpr char kMesh[] = "istio-system";

// MG_BINARY_DIR is set by the build, so the test runs the binary from the build tree and not one
// found on the PATH.
std::string ViewBinary() { return std::string(MG_BINARY_DIR) + "/meshgather-view"; }

// A running `meshgather-view serve`.
struct ServeProcess {
  // -1 means no child is running. Stop relies on it, and puts it back once the child has been
  // reaped.
  pid_t pid = -1;
  std::string out_file, err_file;
  std::string kubeconfig;  // from the printed export line
  std::string folder;      // the private folder

  // Starts it and waits (up to 30 s) for its export line.
  bool Start(const std::string& bundle, const std::string& logs_dir) {
    // Output goes to files, not pipes: the parent can read them again from the start at each poll,
    // and the child never blocks on a full pipe.
    out_file = logs_dir + "/serve.out";
    err_file = logs_dir + "/serve.err";
    pid = ::fork();
    // Only the child runs this block. Descriptors 1 and 2 are replaced before the exec, so the
    // server inherits them as its stdout and stderr.
    if (pid == 0) {
      int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out, 1);
      ::dup2(err, 2);
      ExecInChild({ViewBinary(), "serve", bundle}, {});
    }
    static const std::regex re("export KUBECONFIG=(\\S+)");
    // 300 rounds of 100 ms make up the 30 seconds. The whole file is searched each time, since the
    // child may not even have opened it in the first rounds.
    for (int i = 0; i < 300; ++i) {
      std::smatch m;
      std::string text = ReadFileOrEmpty(out_file);
      if (std::regex_search(text, m, re)) {
        kubeconfig = m[1];
        // Everything before the last slash: `/a/b/config` gives `/a/b`.
        folder = kubeconfig.substr(0, kubeconfig.rfind('/'));
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // `pid` stays set after a timeout, so Stop can still end the child.
    return false;
  }
  // Sends `sig` and returns the exit status.
  int Stop(int sig) {
    // Keeps kill() from getting -1, which would signal every process the user may signal.
    if (pid <= 0) return -1;
    ::kill(pid, sig);
    // waitpid blocks until the child is gone, so whatever it removes on exit has been removed when
    // Stop returns.
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    // Follows the shell's convention: a child killed by SIGTERM (15) gives 143, which cannot be
    // mistaken for an orderly exit with 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
};

// Collecting and serving are slow, so all tests share one simulated server, one bundle and one
// running view server. Tests that need to stop a server start their own.
class ServeKubectlTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A suite cannot be skipped from here. The pointers stay null and SetUp skips each test.
    if (::access(kKubectl, X_OK) != 0) return;
    work_ = new TempDir();
    sim_ = SimServer::Start({"status", {}}).release();
    ASSERT_NE(sim_, nullptr);
    {
      // The fake istioctl is needed only while the collection runs; the block ends its life before
      // anything is served.
      FakeIstioctl istioctl;
      RunOptions opts;
      opts.cwd = work_->path();
      opts.env = MeshgatherTestEnv(sim_->kubeconfig(), work_->path());
      ProcessOutput run = RunBinary({MeshgatherBinary(), "-dir", work_->path()}, opts);
      // The refused log of st-logfail-0 makes the run fail; the bundle is whole.
      ASSERT_THAT(run.err, HasSubstr("st-logfail-0"));
    }
    // The bundle's file name is not known in advance, so it is found by its prefix; `rfind(..., 0)
    // == 0` is a starts-with test.
    for (auto& e : std::filesystem::directory_iterator(work_->path())) {
      if (e.path().filename().string().rfind("istio_bundle_", 0) == 0) bundle_ = e.path();
    }
    ASSERT_FALSE(bundle_.empty());
    // Stored before Start is called, so that TearDownTestSuite stops the child even when the start
    // fails.
    served_ = new ServeProcess();
    ASSERT_TRUE(served_->Start(bundle_, work_->path()))
        << ReadFileOrEmpty(work_->path() + "/serve.err");
  }
  static void TearDownTestSuite() {
    // The server is stopped first and the work folder deleted last, because the bundle and the
    // server's output files lie in that folder.
    if (served_ != nullptr) served_->Stop(SIGTERM);
    delete served_;
    delete sim_;
    delete work_;
    served_ = nullptr;
    sim_ = nullptr;
    work_ = nullptr;
  }
  void SetUp() override {
    if (::access(kKubectl, X_OK) != 0) GTEST_SKIP() << "kubectl is not installed";
    // Reached when kubectl exists but the suite's setup gave up early; the test then fails here
    // instead of using a null pointer.
    ASSERT_NE(served_, nullptr);
  }

  // Runs kubectl against one of the two servers. Each has its own cache folder, so discovery
  // learned from one never answers for the other, and HOME points into the work folder to keep the
  // user's own kubectl settings out.
  static RunResult Kubectl(bool served, std::vector<std::string> args) {
    std::vector<std::string> argv = {
        kKubectl, "--kubeconfig", served ? served_->kubeconfig : sim_->kubeconfig(), "--cache-dir",
        work_->path() + (served ? "/cache-served" : "/cache-sim")};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunCommand(argv, {"HOME=" + work_->path()});
  }
  static RunResult Served(std::vector<std::string> args) { return Kubectl(true, std::move(args)); }
  static RunResult Sim(std::vector<std::string> args) { return Kubectl(false, std::move(args)); }

  // A printed table as rows of cells, the header first.
  static std::vector<std::vector<std::string>> Table(const std::string& text) {
    std::vector<std::vector<std::string>> rows;
    // Columns are split at two or more blanks. A single blank stays inside a cell, which keeps
    // `NOMINATED NODE` or `3 (5m ago)` in one piece.
    static const std::regex gap("\\s{2,}");
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      // Index -1 makes the iterator return the text between the matches instead of the gaps.
      std::vector<std::string> cells(std::sregex_token_iterator(line.begin(), line.end(), gap, -1),
                                     {});
      rows.push_back(cells);
    }
    return rows;
  }
  // The cells of `columns` per row, keyed by the NAME cell.
  static std::map<std::string, std::vector<std::string>> Columns(
      const std::string& text, const std::vector<std::string>& columns) {
    // Columns are looked up by header text, not position, so tables with different sets of columns
    // can be compared. A name that occurs in two namespaces collects the cells of both rows in one
    // entry.
    auto rows = Table(text);
    std::map<std::string, std::vector<std::string>> out;
    if (rows.empty()) return out;
    std::vector<size_t> at;
    size_t name_at =
        static_cast<size_t>(std::find(rows[0].begin(), rows[0].end(), "NAME") - rows[0].begin());
    for (const std::string& c : columns) {
      auto it = std::find(rows[0].begin(), rows[0].end(), c);
      // A column absent from the header gets SIZE_MAX, which is beyond any row, so its cells read
      // `?` below. That is what NAMESPACE gives on both sides when kubectl is called without -A.
      at.push_back(it == rows[0].end() ? SIZE_MAX : static_cast<size_t>(it - rows[0].begin()));
    }
    for (size_t r = 1; r < rows.size(); ++r) {
      // Skips rows too short to have a NAME cell, such as an empty line.
      if (name_at >= rows[r].size()) continue;
      std::vector<std::string>& cells = out[rows[r][name_at]];
      for (size_t i : at) cells.push_back(i < rows[r].size() ? rows[r][i] : "?");
    }
    return out;
  }

  static TempDir* work_;
  static SimServer* sim_;
  static std::string bundle_;
  static ServeProcess* served_;
};
// Static pointers start as null, which SetUp and TearDownTestSuite rely on when the setup returned
// early.
TempDir* ServeKubectlTest::work_;
SimServer* ServeKubectlTest::sim_;
std::string ServeKubectlTest::bundle_;
ServeProcess* ServeKubectlTest::served_;

TEST_F(ServeKubectlTest, YamlJsonAndDescribeAreWhatTheClusterSaid) {
  // The short names (cm, ns, dr) work only if discovery lists them. `describe` sends further
  // requests, among them one for the pod's events, so it covers more than the pod itself.
  const std::vector<std::vector<std::string>> commands = {
      {"get", "pods", "-n", kMesh, "-o", "yaml"},
      {"get", "pods", "-n", kMesh, "-o", "json"},
      {"get", "pod", "ztunnel-4xk9p", "-n", kMesh, "-o", "yaml"},
      {"get", "services", "-n", kMesh, "-o", "yaml"},
      {"get", "cm", "-n", kMesh, "-o", "json"},
      {"get", "ns", "-o", "yaml"},
      {"get", "virtualservices", "-A", "-o", "yaml"},
      {"get", "gateways.gateway.networking.k8s.io", "-A", "-o", "json"},
      {"get", "dr", "-n", "bookinfo", "-o", "yaml"},
      {"describe", "pod", "sleep-6c8f9d7b5-w4r9z", "-n", kMesh},
      {"describe", "pod", "st-crashloop-0", "-n", kMesh},
  };
  for (const auto& args : commands) {
    RunResult served = Served(args);
    RunResult sim = Sim(args);
    std::string line;
    for (const auto& a : args) line += a + " ";
    // Stops at a failed command. If both servers refused it, two empty outputs would compare as
    // equal.
    ASSERT_EQ(served.exit_code(), 0) << line << served.err;
    EXPECT_EQ(served.out, sim.out) << line;
  }
}

TEST_F(ServeKubectlTest, TablesMatchTheClusterAndThePodStates) {
  // Columns the simulated server fills as a real one does (it applies no
  // selectors: its rows are cut to the names served).
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"get", "pods", "-n", kMesh, "-o", "wide"},
        {"get", "pods", "-A", "-o", "wide", "-l", "app=ztunnel"}}) {
    RunResult served = Served(args);
    RunResult sim = Sim(args);
    ASSERT_EQ(served.exit_code(), 0) << served.err;
    auto got = Columns(served.out, {"NAMESPACE", "READY", "IP", "NODE"});
    auto want = Columns(sim.out, {"NAMESPACE", "READY", "IP", "NODE"});
    // `want[name]` creates an empty entry for a pod the simulated server does not list, so an
    // extra pod shows up as a mismatch.
    for (const auto& [name, cells] : got) EXPECT_EQ(cells, want[name]) << name;
    // In the -A run the selector leaves two ztunnel pods, while the simulated server returns all
    // its pods; only the first run can compare the totals.
    EXPECT_EQ(got.size(), args[2] == "-A" ? 2u : want.size()) << served.out;
  }
  // No namespace is given here or in many calls below: the served kubeconfig makes istio-system
  // the default.
  RunResult one =
      Served({"get", "pods", "--field-selector", "metadata.name=st-gates-0", "--no-headers"});
  EXPECT_THAT(one.out, ::testing::StartsWith("st-gates-0 "));
  // With the header off, one line feed means exactly one row.
  EXPECT_EQ(std::count(one.out.begin(), one.out.end(), '\n'), 1);

  // The pod states, as a Kubernetes API server prints them.
  RunResult wide = Served({"get", "pods", "-o", "wide"});
  ASSERT_EQ(wide.exit_code(), 0) << wide.err;
  auto got =
      Columns(wide.out, {"READY", "STATUS", "RESTARTS", "NOMINATED NODE", "READINESS GATES"});
  // `cells` follows the order of the columns asked for above. `(*)` at the end of a cell stands
  // for an age that the test does not fix.
  struct Want {
    const char* pod;
    std::vector<std::string> cells;
  } wants[] = {
      {"st-restarted-0", {"1/1", "Running", "3 (*)", "<none>", "<none>"}},
      {"st-crashloop-0", {"0/1", "CrashLoopBackOff", "12 (*)", "<none>", "<none>"}},
      {"st-pending-0", {"0/1", "Pending", "0", "<none>", "<none>"}},
      {"st-init-0", {"0/1", "Init:0/1", "0", "<none>", "<none>"}},
      {"st-terminating-0", {"1/1", "Terminating", "0", "<none>", "<none>"}},
      {"st-notready-0", {"0/1", "Running", "0", "<none>", "<none>"}},
      {"st-completed-0", {"0/1", "Completed", "0", "<none>", "<none>"}},
      {"st-gates-0", {"1/1", "Running", "0", "kind-worker3", "1/2"}},
      {"sleep-6c8f9d7b5-w4r9z", {"2/2", "Running", "2", "<none>", "<none>"}},
  };
  for (const Want& w : wants) {
    // Checked before the lookup, because `got[...]` would quietly add an empty entry for a missing
    // pod.
    ASSERT_EQ(got.count(w.pod), 1u) << w.pod << "\n" << wide.out;
    std::vector<std::string> cells = got[w.pod];
    ASSERT_EQ(cells.size(), w.cells.size());
    for (size_t i = 0; i < cells.size(); ++i) {
      // Drops the three characters `(*)` and puts a pattern in their place: `12 (*)` becomes `12
      // \([0-9dhms]+ ago\)`, which matches `12 (5m ago)` but not another count.
      if (w.cells[i].ends_with("(*)")) {
        EXPECT_THAT(cells[i], ::testing::MatchesRegex(w.cells[i].substr(0, w.cells[i].size() - 3) +
                                                      "\\([0-9dhms]+ ago\\)"))
            << w.pod;
      } else {
        EXPECT_EQ(cells[i], w.cells[i]) << w.pod << " column " << i;
      }
    }
  }
  // Services, config maps and namespaces with their columns.
  RunResult svc = Served({"get", "svc", "-n", kMesh, "-o", "wide"});
  auto services = Columns(svc.out, {"TYPE", "CLUSTER-IP", "EXTERNAL-IP", "PORT(S)", "SELECTOR"});
  EXPECT_EQ(services["istio-ingressgateway"],
            (std::vector<std::string>{"LoadBalancer", "10.96.200.17", "172.18.255.200",
                                      "15021:30021/TCP,80:30180/TCP,443:30243/TCP",
                                      "app=istio-ingressgateway,istio=ingressgateway"}))
      << svc.out;
  // Index 2 is EXTERNAL-IP in the column list above.
  EXPECT_EQ(services["istiod"][2], "<none>");
  auto cms = Columns(Served({"get", "cm", "-n", kMesh}).out, {"DATA"});
  EXPECT_EQ(cms["istio"], std::vector<std::string>{"2"});
  auto nss = Columns(Served({"get", "ns"}).out, {"STATUS"});
  EXPECT_EQ(nss["prod"], std::vector<std::string>{"Active"});
  auto vs = Table(Served({"get", "vs", "-A"}).out);
  ASSERT_FALSE(vs.empty());
  // NAMESPACE comes from -A; the virtual service itself has only a name and an age.
  EXPECT_EQ(vs[0], (std::vector<std::string>{"NAMESPACE", "NAME", "AGE"}));
}

TEST_F(ServeKubectlTest, AgesCountFromTheCollection) {
  // The collection ended at the run log's last line.
  std::string last_time;
  auto stream = BundleStream::Open(bundle_);
  ASSERT_TRUE(stream.ok());
  // Next returns null at the end of the archive. Only the entry called `logs` is read as a run
  // log.
  for (;;) {
    auto e = (*stream)->Next();
    ASSERT_TRUE(e.ok());
    if (*e == nullptr) break;
    if ((*e)->name != "logs") continue;
    // The callback overwrites the time at each record, so the last one stays. Returning an empty
    // Error lets the reading go on.
    ASSERT_FALSE(ForEachRunLogRecord(**stream, [&](const RunLogRecord& r) {
      last_time = r.time;
      return Error();
    }));
  }
  auto collected = ParseRfc3339(last_time);
  ASSERT_TRUE(collected.has_value()) << last_time;
  RunResult created =
      Served({"get", "pod", "st-gates-0", "-o", "jsonpath={.metadata.creationTimestamp}"});
  auto ages = Columns(Served({"get", "pod", "st-gates-0"}).out, {"AGE"});
  // The expected age runs from the pod's creation to the collection, not to the present, so the
  // result does not change with the day the test runs.
  EXPECT_EQ(ages["st-gates-0"], std::vector<std::string>{AgeAt(created.out, *collected)});
}

TEST_F(ServeKubectlTest, LogsAsCollected) {
  const std::string pod = "sleep-6c8f9d7b5-w4r9z";
  std::string whole = sim_->ContainerLog(kMesh, pod, "app");
  ASSERT_FALSE(whole.empty());
  RunResult all = Served({"logs", pod, "-c", "app"});
  EXPECT_EQ(all.out, whole);
  EXPECT_EQ(Served({"logs", pod, "-c", "app", "--limit-bytes=30"}).out, whole.substr(0, 30));
  // Finds where the last two lines begin. The search starts at `size - 2` to pass over the final
  // line feed. For `a\nb\nc\n` it finds position 3, then 1, and `cut + 1` gives `b\nc\n`.
  size_t cut = whole.rfind('\n', whole.rfind('\n', whole.size() - 2) - 1);
  EXPECT_EQ(Served({"logs", pod, "-c", "app", "--tail=2"}).out, whole.substr(cut + 1));
  // The log's lines are stamped 2026-12-15T05:00:0x; the collection is later.
  RunResult since = Served({"logs", pod, "-c", "app", "--since-time=2026-12-15T05:00:02Z"});
  EXPECT_EQ(since.out, whole.substr(whole.find("2026-12-15T05:00:02")));
  // `--since` also counts back from the collection. No line falls in its last second, while 87600
  // hours, about ten years, cover the whole log.
  EXPECT_EQ(Served({"logs", pod, "-c", "app", "--since=1s"}).out, "");
  EXPECT_EQ(Served({"logs", pod, "-c", "app", "--since=87600h"}).out, whole);
  std::string ingress = "istio-ingressgateway-5f9d8c7b6-q8w2n";
  // No container is named, and the answer must be the log of istio-proxy.
  EXPECT_EQ(Served({"logs", ingress, "-n", kMesh}).out,
            sim_->ContainerLog(kMesh, ingress, "istio-proxy"));

  // `text` needs to be only part of stderr. The st-logfail-0 case shows that the reason noted in
  // the run log reaches the user through the 404.
  struct Refusal {
    std::vector<std::string> args;
    const char* text;
  } refusals[] = {
      {{"logs", pod, "-c", "app", "--previous"},
       "Error from server (BadRequest): previous terminated container \"app\" in pod "
       "\"sleep-6c8f9d7b5-w4r9z\" is "
       "not in this bundle"},
      {{"logs", "st-logfail-0"},
       "Error from server (NotFound): the log of container \"main\" in pod \"st-logfail-0\" was "
       "not collected (the "
       "run log says: Error collecting Pod logs: error getting logs for pod st-logfail-0 container "
       "main:"},
      {{"logs", pod, "-c", "istio-init"}, "not of its init or ephemeral containers"},
      {{"logs", "-n", "bookinfo", "productpage-v1-x"}, "pods \"productpage-v1-x\" not found"},
  };
  for (const Refusal& r : refusals) {
    RunResult got = Served(r.args);
    EXPECT_NE(got.exit_code(), 0) << r.args[1];
    EXPECT_THAT(got.err, HasSubstr(r.text)) << r.args[1];
  }
}

TEST_F(ServeKubectlTest, DiscoveryVersionAndRefusals) {
  // api-resources: exactly the bundle's types, each as the cluster lists it.
  RunResult served = Served({"api-resources", "--no-headers"});
  ASSERT_EQ(served.exit_code(), 0) << served.err;
  RunResult sim = Sim({"api-resources", "--no-headers"});
  // Lines are compared with their blanks squeezed to one: kubectl pads columns to the longest
  // entry, and the simulated server lists more types, so the widths can differ.
  std::set<std::string> sim_lines;
  std::istringstream sin(sim.out);
  for (std::string l; std::getline(sin, l);)
    sim_lines.insert(std::regex_replace(l, std::regex("\\s+"), " "));
  std::istringstream in(served.out);
  int lines = 0;
  for (std::string l; std::getline(in, l); ++lines) {
    EXPECT_EQ(sim_lines.count(std::regex_replace(l, std::regex("\\s+"), " ")), 1u) << l;
  }
  // Pods, services, config maps, namespaces, 14 Istio and 4 Gateway API types.
  EXPECT_EQ(lines, 22);
  EXPECT_THAT(served.out, Not(HasSubstr("secrets")));
  // `istio-io` is a category, not a type. kubectl expands it from discovery, so the categories
  // have to be served as well.
  EXPECT_THAT(Served({"get", "istio-io", "-n", "bookinfo"}).out,
              HasSubstr("virtualservice.networking.istio.io/bookinfo"));

  RunResult version = Served({"version"});
  EXPECT_THAT(version.out,
              HasSubstr("Server Version: v1.32.0+bundle.cluster.version.not.recorded"));

  std::string cm = work_->path() + "/cm.yaml";
  WriteFileOrDie(
      cm, "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: x\n  namespace: istio-system\n");
  struct Refusal {
    std::vector<std::string> args;
    const char* text;
  } refusals[] = {
      {{"get", "secrets"}, "the server doesn't have a resource type \"secrets\""},
      {{"get", "pods", "-n", "default"},
       "pods of namespace \"default\" are not in this bundle: it holds the pods of namespace "
       "istio-system only"},
      {{"get", "pod", "nosuch"}, "Error from server (NotFound): pods \"nosuch\" not found"},
      {{"delete", "pod", "ztunnel-4xk9p"},
       "Error from server (MethodNotAllowed): delete is not supported on resources of kind "
       "\"pods\": this bundle "
       "is read-only"},
      {{"label", "pod", "ztunnel-4xk9p", "x=y"}, "(MethodNotAllowed): patch is not supported"},
      {{"create", "-f", cm, "--validate=false"}, "(MethodNotAllowed)"},
      {{"apply", "-f", cm, "--validate=false"}, "(MethodNotAllowed)"},
      {{"exec", "ztunnel-4xk9p", "--", "ls"}, "exec is not supported"},
      {{"port-forward", "ztunnel-4xk9p", "15020:15020"}, "portforward is not supported"},
      {{"get", "pods", "--watch", "--request-timeout=10s"}, "watch is not supported"},
  };
  for (const Refusal& r : refusals) {
    RunResult got = Served(r.args);
    EXPECT_NE(got.exit_code(), 0) << r.args[0] << " " << r.args[1];
    EXPECT_THAT(got.err, HasSubstr(r.text)) << r.args[0] << " " << r.args[1];
  }
  // Without the token: refused.
  std::string wrong = work_->path() + "/wrong-kubeconfig";
  std::string text = ReadFileOrDie(served_->kubeconfig);
  // Only the token changes; the address and certificate data stay, so the refusal must come from
  // the token check.
  text = std::regex_replace(text, std::regex("token: [0-9a-f]+"), "token: not-the-token");
  WriteFileOrDie(wrong, text);
  // A separate cache folder again, so that nothing fetched earlier with the right token can stand
  // in for an answer.
  RunResult anon = RunCommand({kKubectl, "--kubeconfig", wrong, "--cache-dir",
                               work_->path() + "/cache-wrong", "get", "pods"},
                              {"HOME=" + work_->path()});
  EXPECT_THAT(anon.err, HasSubstr("You must be logged in to the server"));
}

// Starts a server of its own for each signal, because the shared one has to survive for the other
// tests.
TEST_F(ServeKubectlTest, PrivateFilesAndCleanUpOnSignals) {
  for (int sig : {SIGINT, SIGTERM}) {
    TempDir logs;
    ServeProcess other;
    ASSERT_TRUE(other.Start(bundle_, logs.path())) << ReadFileOrEmpty(logs.path() + "/serve.err");
    struct stat st;
    ASSERT_EQ(::stat(other.folder.c_str(), &st), 0);
    // The mask leaves just the permission bits. The kubeconfig holds the token, so neither the
    // folder nor the file may be open to other users.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(other.kubeconfig.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string kubeconfig = ReadFileOrDie(other.kubeconfig);
    EXPECT_THAT(kubeconfig, HasSubstr("server: https://127.0.0.1:"));
    EXPECT_THAT(kubeconfig, HasSubstr("namespace: istio-system"));
    // 0 means that the server handled the signal and exited by itself; dying from it would give
    // 130 or 143.
    EXPECT_EQ(other.Stop(sig), 0);
    // stat must fail now: the folder, and the token in it, are gone along with the process.
    EXPECT_NE(::stat(other.folder.c_str(), &st), 0) << other.folder << " is left";
  }
}

}  // namespace
}  // namespace meshgather::testing
