// End to end: the real meshgather binary against the simulated API server,
// with the stand-in istioctl first on PATH.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testutil/bundle_reader.h"
#include "testutil/read.h"
#include "testutil/run_binary.h"
#include "testutil/sim_server.h"

namespace meshgather::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The message of a log line ("msg=..." field), unquoted where it was quoted.
std::string Msg(const std::string& line) {
  // The space before msg= stops the match from starting inside a longer key. The quoted form is
  // tried first and steps over backslash escapes, so msg="a \"b\" c" path=x captures up to the
  // quote after c. A bare value ends at the next whitespace.
  static const std::regex re(R"re( msg=("(?:[^"\\]|\\.)*"|\S+))re");
  std::smatch m;
  if (!std::regex_search(line, m, re)) return "";
  std::string v = m[1];
  // The outer quotes go but escapes inside stay as logged, so "a \"b\"" becomes a \"b\". The size
  // test leaves a lone quote character alone.
  if (v.size() >= 2 && v.front() == '"') v = v.substr(1, v.size() - 2);
  return v;
}

// GoogleTest builds a new fixture for each test, so the server, the recorded istioctl calls and
// both directories start afresh. OnlyBundle relies on this when it expects exactly one bundle in
// the work directory.
class CollectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = SimServer::Start({});
    // A fatal failure in SetUp skips the test body, which is why Run and the tests can use sim_
    // without checking it.
    ASSERT_NE(sim_, nullptr);
    istioctl_ = std::make_unique<FakeIstioctl>();
  }

  // Runs meshgather in the work directory with a clean environment.
  ProcessOutput Run(std::vector<std::string> args,
                    std::map<std::string, std::optional<std::string>> env = {}) {
    std::vector<std::string> argv = {MeshgatherBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions opts;
    // Relative -dir values, and the default output place, resolve against the work directory,
    // which is where OnlyBundle looks.
    opts.cwd = work_.path();
    opts.env = MeshgatherTestEnv(sim_->kubeconfig(), home_.path());
    // Applied after the base environment, so a test's entry replaces the base value for the same
    // key, as the KUBECONFIG override below needs.
    for (auto& [k, v] : env) opts.env[k] = v;
    return RunBinary(argv, opts);
  }

  // Returns the path of the bundle at the top level of the work directory; subdirectories are not
  // searched. A wrong count is a non-fatal failure, because ASSERT macros cannot be used in a
  // function that returns a value. With no bundle the result is an empty string.
  std::string OnlyBundle() {
    std::vector<std::string> found;
    for (auto& e : std::filesystem::directory_iterator(work_.path())) {
      std::string name = e.path().filename();
      if (name.rfind("istio_bundle_", 0) == 0) found.push_back(e.path());
    }
    EXPECT_EQ(found.size(), 1u);
    return found.empty() ? "" : found[0];
  }

  std::unique_ptr<SimServer> sim_;
  std::unique_ptr<FakeIstioctl> istioctl_;
  TempDir work_;
  TempDir home_;
};

TEST_F(CollectTest, WritesACompleteBundleAndReportsIt) {
  ProcessOutput r = Run({});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::string bundle = OnlyBundle();
  std::string name = std::filesystem::path(bundle).filename();
  EXPECT_TRUE(std::regex_match(
      name, std::regex(R"(istio_bundle_\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.tar\.gz)")));
  EXPECT_EQ(r.out, "Support bundle collected in: " + name + "\n");

  std::vector<std::string> entries = ListBundle(bundle);
  // Seven entries at the front are checked in order and `logs` closes the archive, hence eight.
  // Fatal, because begin() + 7 below needs that many entries.
  ASSERT_GE(entries.size(), 8u);
  EXPECT_THAT(
      std::vector<std::string>(entries.begin(), entries.begin() + 7),
      ElementsAre("istioctl/version.txt", "istioctl/proxy-status.txt", "istioctl/analyze.txt",
                  "k8s_resources/core/v1/namespaces/istio-system/pods.yaml",
                  "k8s_resources/core/v1/namespaces/istio-system/configmaps.yaml",
                  "k8s_resources/core/v1/namespaces/istio-system/services.yaml",
                  "k8s_resources/core/v1/namespaces.yaml"));
  EXPECT_EQ(entries.back(), "logs");
  // Resource lists come before pod logs, pod logs before the log.
  auto first_log = std::find_if(entries.begin(), entries.end(),
                                [](const std::string& e) { return e.rfind("pod_logs/", 0) == 0; });
  // The loop below stops one short of the end to leave out `logs`. Starting it from end() would
  // run past the vector, so a missing pod log has to end the test here.
  ASSERT_NE(first_log, entries.end());
  for (auto it = first_log; it != entries.end() - 1; ++it)
    EXPECT_THAT(*it, StartsWith("pod_logs/"));
  EXPECT_THAT(entries,
              ::testing::Contains("k8s_resources/networking.istio.io/v1/virtualservices.yaml"));
  EXPECT_THAT(entries, ::testing::Contains("pod_logs/istio-system/sleep-6c8f9d7b5-w4r9z/app.log"));

  // Container logs byte for byte.
  for (const auto& [pod, container] :
       std::vector<std::pair<std::string, std::string>>{{"istiod-7d4f8b9c6d-x2k4m", "discovery"},
                                                        {"sleep-6c8f9d7b5-w4r9z", "istio-proxy"},
                                                        {"sleep-6c8f9d7b5-w4r9z", "app"}}) {
    std::string want = sim_->ContainerLog("istio-system", pod, container);
    // Two empty strings would compare equal and prove nothing about the copy.
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(ReadBundleEntry(bundle, "pod_logs/istio-system/" + pod + "/" + container + ".log"),
              want)
        << pod << "/" << container;
  }

  // `logs` is the span of standard error from the first message of the run,
  // byte for byte; the three environment lines before it are not in it.
  std::string logs = ReadBundleEntry(bundle, "logs");
  size_t start = r.err.find(" msg=\"The multi-cluster configuration\"");
  ASSERT_NE(start, std::string::npos);
  // The search landed in the middle of a line, after its leading fields. Step back to the
  // preceding newline and start one past it, or at 0 when the message is on the first line.
  start = r.err.rfind('\n', start);
  start = start == std::string::npos ? 0 : start + 1;
  // The comparison runs to the end of standard error, so a line written there after the bundle's
  // copy of the log was taken would fail it.
  EXPECT_EQ(logs, r.err.substr(start));
  std::vector<std::string> before = Lines(r.err.substr(0, start));
  ASSERT_EQ(before.size(), 3u);
  EXPECT_THAT(before[0], HasSubstr("envKey=AMBIENT_ENABLED defaultValue=false"));
  EXPECT_THAT(before[1], HasSubstr("envKey=MULTIPLE_CLUSTERS_ENABLED defaultValue=false"));
  EXPECT_THAT(before[2], HasSubstr("envKey=CLUSTER_PROFILE defaultValue=primary"));
  std::vector<std::string> lines = Lines(logs);
  EXPECT_THAT(
      lines.front(),
      HasSubstr(
          "level=INFO msg=\"The multi-cluster configuration\" \"multi-cluster enabled\"=false "
          "\"cluster profile\"=primary"));
  EXPECT_THAT(lines[1], HasSubstr("msg=\"Starting collection\" path=" + name));
  EXPECT_THAT(lines.back(), HasSubstr("msg=\"Completed collection\" path=" + name));
  EXPECT_THAT(logs, Not(HasSubstr("level=ERROR")));
  // The core API group has an empty name, so its group and version print as "/v1". Namespaces are
  // cluster-scoped, hence the empty namespace field.
  EXPECT_THAT(
      logs,
      HasSubstr(
          "msg=\"Collecting resource list\" GVR=\"/v1, Resource=namespaces\" namespace=\"\""));
  EXPECT_THAT(
      logs,
      HasSubstr("msg=\"Running istioctl\" command=\"[--istioNamespace istio-system version]\""));

  // Nothing temporary is left behind.
  for (auto& e : std::filesystem::directory_iterator(work_.path())) {
    EXPECT_THAT(e.path().filename().string(), Not(StartsWith("podLogs-")));
  }
  // The stand-in saw the three diagnostics in order.
  auto calls = istioctl_->Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_THAT(calls[0], ElementsAre("--istioNamespace", "istio-system", "version"));
  EXPECT_THAT(calls[2],
              ElementsAre("--istioNamespace", "istio-system", "analyze", "--all-namespaces"));
}

TEST_F(CollectTest, InPodReportCarriesTheKubectlInstructions) {
  // "out" does not exist in the work directory, yet the path reduces to "." when cleaned as text.
  // The bundle therefore lands in the work directory and the cleanup command needs no -dir.
  ProcessOutput r = Run({"-dir", "out/../."}, {{"POD_NAME", "mg-abc"}});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string name = std::filesystem::path(OnlyBundle()).filename();
  std::string stars(30, '*');
  // POD_NAME alone switches on the instructions. With no POD_NAMESPACE given the namespace is
  // empty, which leaves "/mg-abc:" and two spaces after -n in the expected text.
  EXPECT_EQ(r.out, "Support bundle collected in: " + name + "\n" + stars + "\n" +
                       "Download the bundle with: kubectl cp /mg-abc:" + name + " " + name + "\n" +
                       "Delete the bundle from the container with: kubectl -n  exec mg-abc -- rm " +
                       name + "\n" +
                       "Delete all bundles from the output dir with: kubectl -n  exec mg-abc -- "
                       "meshgather -cleanup\n" +
                       stars + "\n");

  // Another directory goes with the cleanup command, quoted so that the
  // line works as pasted into a shell.
  std::filesystem::create_directory(work_.path() + "/it's out");
  // The directory had to be created first, since a run into a missing one fails. The trailing
  // slash is gone from the command expected below.
  r = Run({"-dir", "it's out/"}, {{"POD_NAME", "mg-abc"}, {"POD_NAMESPACE", "tools"}});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string prefix =
      "Delete all bundles from the output dir with: kubectl -n tools exec mg-abc -- ";
  std::string command;
  for (const std::string& line : Lines(r.out)) {
    if (line.rfind(prefix, 0) == 0) command = line.substr(prefix.size());
  }
  // Inside single quotes a shell has no escape, so the quoting closes, adds \' and reopens:
  // 'it'\''s out' reads back as it's out.
  EXPECT_EQ(command, "meshgather -cleanup -dir 'it'\\''s out'");
  // The command starts with the bare program name and is run below with the binary's directory in
  // front, so the two must agree for the same binary to run.
  ASSERT_EQ(std::filesystem::path(MeshgatherBinary()).filename(), "meshgather");
  // A real shell undoes the quoting. The working directory matches the earlier runs because the
  // -dir value is relative.
  ProcessOutput cleaned =
      RunBinary({"/bin/sh", "-c",
                 std::filesystem::path(MeshgatherBinary()).parent_path().string() + "/" + command},
                {.cwd = work_.path(), .env = MeshgatherTestEnv(sim_->kubeconfig(), home_.path())});
  EXPECT_EQ(cleaned.out, "Cleanup successful\n") << cleaned.err;
  EXPECT_TRUE(std::filesystem::is_empty(work_.path() + "/it's out"));
  EXPECT_EQ(OnlyBundle(), work_.path() + "/" + name) << "the other directory's bundle stays";
}

TEST_F(CollectTest, CountedFailuresFailTheRunButKeepTheBundle) {
  // Output together with a non-zero exit: the text must still be stored in the bundle while the
  // run counts an error.
  istioctl_->SetScript(R"({"version": {"stdout": "client version: 1.28.9\n", "exit": 1}})");
  // The pattern matches request paths ending in /log, the pod log endpoint, so resource lists are
  // still served.
  sim_->SetFaults(R"([{"method": "GET", "path": "/log$", "status": 500,
                        "body": "kubelet is down", "content_type": "text/plain"}])");
  ProcessOutput r = Run({"-proxy-config", "istiod-7d4f8b9c6d-x2k4m.istio-system"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Failed to collect support bundle: errors occurred\n");
  std::string bundle = OnlyBundle();
  std::vector<std::string> entries = ListBundle(bundle);
  EXPECT_EQ(entries.front(), "istioctl/version.txt");
  EXPECT_EQ(ReadBundleEntry(bundle, "istioctl/version.txt"), "client version: 1.28.9\n");
  EXPECT_THAT(entries, ::testing::Contains(
                           "istioctl/proxy-config/istiod-7d4f8b9c6d-x2k4m.istio-system.json"));
  EXPECT_EQ(entries.back(), "logs");
  std::string logs = ReadBundleEntry(bundle, "logs");
  // This error names just the subcommand, unlike the "Running istioctl" line, which carries the
  // --istioNamespace arguments too.
  EXPECT_THAT(logs, HasSubstr("level=ERROR msg=\"Error executing istioctl\" command=[version] "
                              "err=\"exit status 1\" output=istioctl/version.txt"));
  // The server's reply is quoted inside an err value that is itself quoted, so the log holds \"
  // around it, written \\\" in this literal.
  EXPECT_THAT(
      logs,
      HasSubstr(
          "level=ERROR msg=\"Error collecting Pod logs\" err=\"error getting logs for pod "
          "istiod-7d4f8b9c6d-x2k4m container discovery: an error on the server (\\\"kubelet is "
          "down\\\") has prevented the request from succeeding (get pods "
          "istiod-7d4f8b9c6d-x2k4m)\""));
  std::vector<std::string> lines = Lines(logs);
  EXPECT_EQ(Msg(lines.back()), "Some errors occurred and bundle may be incomplete as a result");
}

TEST_F(CollectTest, EnvironmentSettingsChooseTheDiagnostics) {
  ProcessOutput r = Run({"-skip-analyze", "-ztunnel-config", "ztunnel-4xk9p.istio-system"},
                        {{"MULTIPLE_CLUSTERS_ENABLED", "True"},
                         {"CLUSTER_PROFILE", "Primary"},
                         {"AMBIENT_ENABLED", "yes"}});
  // The unparsable AMBIENT_ENABLED is logged at error level but falls back to false and does not
  // count as a failure, so the status stays 0.
  ASSERT_EQ(r.status, 0) << r.err;
  auto calls = istioctl_->Calls();
  // A default run makes three calls. Here analyze is skipped by flag, the ztunnel request is
  // dropped because ambient mode is off, and proxy-status is not run under these cluster settings.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_THAT(calls[0], ElementsAre("--istioNamespace", "istio-system", "version"));
  EXPECT_THAT(r.err, HasSubstr("level=ERROR msg=\"Failed to parse environment variable, use the "
                               "default value\" envKey=AMBIENT_ENABLED envValue=yes"));
  EXPECT_THAT(r.err, HasSubstr("msg=\"The ambient mode is not enabled, skip collecting the "
                               "ztunnel configs\""));
  EXPECT_THAT(r.err, HasSubstr("\"multi-cluster enabled\"=true \"cluster profile\"=Primary"));
}

TEST_F(CollectTest, MissingBundleDirectoryEndsBeforeAnyStep) {
  ProcessOutput r = Run({"-dir", "no/such/dir"});
  EXPECT_EQ(r.status, 1);
  // The file name contains a timestamp, so the text before and after it is matched separately.
  EXPECT_THAT(r.out, StartsWith("Failed to collect support bundle: error creating tarball: open "
                                "no/such/dir/istio_bundle_"));
  EXPECT_THAT(r.out, HasSubstr(".tar.gz: no such file or directory\n"));
  EXPECT_TRUE(istioctl_->Calls().empty());
  EXPECT_THAT(r.err, Not(HasSubstr("Running istioctl")));
}

TEST_F(CollectTest, NoClusterConnectionWritesNothing) {
  ProcessOutput r = Run({}, {{"KUBECONFIG", work_.path() + "/missing"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "Failed to collect support bundle: error resolving kubeconfig: invalid configuration: "
            "no configuration has been provided, try setting KUBERNETES_MASTER environment "
            "variable\n");
  // Not even the three environment lines appear, so the cluster connection must be resolved before
  // they are logged.
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(std::filesystem::is_empty(work_.path()));
}

TEST_F(CollectTest, SecretsNeverReachAnyOutput) {
  // A run that fails in several places still never shows the token.
  sim_->SetFaults(
      R"([{"method": "GET", "path": "/apis/networking.istio.io/v1/gateways", "status": 403,
                        "body": "{\"kind\":\"Status\",\"apiVersion\":\"v1\",\"status\":\"Failure\",\"message\":\"gateways is forbidden\",\"code\":403}",
                        "content_type": "application/json"}])");
  ProcessOutput r = Run({});
  std::string token = sim_->token();
  // An empty string is a substring of everything, so the checks below would fail misleadingly
  // without a real token.
  ASSERT_FALSE(token.empty());
  EXPECT_THAT(r.out, Not(HasSubstr(token)));
  EXPECT_THAT(r.err, Not(HasSubstr(token)));
  std::string bundle = OnlyBundle();
  for (const std::string& entry : ListBundle(bundle)) {
    EXPECT_THAT(ReadBundleEntry(bundle, entry), Not(HasSubstr(token))) << entry;
  }
}

}  // namespace
}  // namespace meshgather::testing
