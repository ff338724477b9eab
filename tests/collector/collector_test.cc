// ctest: slow CollectSimTest
#include <signal.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/interrupt.h"
#include "collector/fakes.h"
#include "testutil/bundle_reader.h"
#include "testutil/run_binary.h"
#include "testutil/seam.h"
#include "testutil/sim_server.h"
#include "testutil/status.h"

namespace meshgather::testing {
namespace {

using Strings = std::vector<std::string>;

// Messages of the resource dump step, which has tests of its own.
bool FromResourceStep(const std::string& message) {
  // Compares whole messages. A new message in the resource step has to be added here, or the exact
  // message lists in the tests below stop matching.
  return message == "Collecting resource list" ||
         message == "Resource is not installed in the cluster";
}

// The last line of `text`, line feed included.
std::string LastLine(const std::string& text) {
  // The search starts just before the final line feed, at size - 2, which would wrap around for a
  // shorter text; such a text is its own last line. For "a\nb\n" it starts at index 2, finds the
  // line feed at 1 and returns "b\n".
  if (text.size() < 2) return text;
  size_t start = text.rfind('\n', text.size() - 2);
  return start == std::string::npos ? text : text.substr(start + 1);
}

// A whole run in a fresh working directory: fake cluster clients and
// istioctl, the real archive, and a root destination that both records and
// writes text lines.
class CollectTest : public ::testing::Test {
 protected:
  // All members, the two seams declared last included, are initialised before this body runs, so
  // the seams save the real functions and not the fakes assigned here.
  CollectTest() : cwd_(dir_.path()) {
    newRESTClient = [this](const RestConfig&,
                           std::shared_ptr<HttpClient>) -> Result<std::unique_ptr<RestClient>> {
      // The caller owns and destroys the client it gets, so it is given a forwarder, while rest_
      // stays with the fixture and must outlive it.
      return std::unique_ptr<RestClient>(new ForwardingRestClient(&rest_));
    };
    listInstalledResources = [](const Context&, const RestConfig&,
                                std::shared_ptr<HttpClient>) -> Result<InstalledResources> {
      return InstalledResources{};
    };
    dynamic_->lists["pods"] = {
        R"({"kind":"PodList","items":[{"metadata":{"name":"istiod-1"},"spec":{"containers":[{"name":"discovery"}]}}]})",
        Error()};
    // The key is pod and container as named in the list above. The two must agree, or the log of
    // istiod-1 is not found and its bundle entry does not have this text.
    rest_.logs["istiod-1/discovery"] = {"discovery log\n", std::nullopt, Error()};
    // Unset, so that values from the developer's shell cannot switch a mode on; a test that wants
    // one sets it itself.
    env_.Set("AMBIENT_ENABLED", std::nullopt);
    env_.Set("MULTIPLE_CLUSTERS_ENABLED", std::nullopt);
    env_.Set("CLUSTER_PROFILE", std::nullopt);
  }
  // Constructing the collector already reads the environment and logs about it, so a test sets its
  // variables first and calls this afterwards. Tests that change none can leave the call to
  // Collect.
  void Make() {
    auto root = std::make_shared<LogHandler>();
    // One root feeds both destinations: records_ serves exact checks of messages and attributes,
    // root_text_ holds the text that is compared with the bundle's own "logs" entry.
    root->Add("records", records_).Add("text", NewTextHandler(&root_text_));
    c_ = NewMeshgatherCollector("", std::make_shared<RestConfig>(), nullptr, dynamic_,
                                "istio-system", fs_, root);
    // The runner is handed over here, so a test that replaces runner_ must do so before this
    // point; changing the script of the same runner works at any time.
    c_->exec = runner_;
  }

  // Runs Collect and returns the messages it logged, without those of the
  // resource dump; `logs_span` gets what the root destination received.
  Error Collect(const std::string& bundle, const Strings& proxies, const Strings& ztunnels,
                bool skipAnalyze = false) {
    // An existing collector is used again, which is how a test makes two runs with one collector.
    if (!c_) Make();
    records_->records.clear();
    // The text is not cleared like the records, and may already hold the constructor's lines. Its
    // length marks the start of the run: with 300 bytes there, span_ is what follows from offset
    // 300.
    size_t text_start = root_text_.data().size();
    Error err = c_->Collect(ctx_, bundle, proxies, skipAnalyze, ztunnels);
    span_ = root_text_.data().substr(text_start);
    messages_.clear();
    for (const LogRecord& r : records_->records) {
      if (!FromResourceStep(r.message)) messages_.push_back(r.message);
    }
    return err;
  }

  // The attributes of the first record with `message`.
  Strings AttrsOf(const std::string& message) const {
    const LogRecord* r = records_->Find(message);
    // A message that was not logged gives a readable mismatch in the comparison instead of a null
    // access.
    return r ? AttrTexts(*r) : Strings{"<not logged>"};
  }

  // Declared before cwd_, so it exists when cwd_ enters it, and cwd_ is destroyed first, which
  // leaves the directory before it is removed.
  TempDir dir_;
  ScopedCwd cwd_;
  ScopedEnv env_;
  std::shared_ptr<RecordingHandler> records_ = std::make_shared<RecordingHandler>();
  Buffer root_text_;
  std::shared_ptr<ScriptedRunner> runner_ = std::make_shared<ScriptedRunner>();
  std::shared_ptr<FakeDynamicClient> dynamic_ = std::make_shared<FakeDynamicClient>();
  // Writes real files unless a test sets a failure such as fail_close, so the bundles can be read
  // back from disk.
  std::shared_ptr<FailingFileSystem> fs_ = std::make_shared<FailingFileSystem>();
  FakeRestClient rest_;
  std::unique_ptr<MeshgatherCollector> c_;
  Context ctx_;
  std::string span_;
  Strings messages_;
  testing::ScopedSeam<decltype(newRESTClient)> rest_seam_{newRESTClient};
  testing::ScopedSeam<decltype(listInstalledResources)> installed_seam_{listInstalledResources};
};

TEST_F(CollectTest, SuccessfulRunWritesTheStepsInOrderAndItsOwnLogLast) {
  env_.Set("AMBIENT_ENABLED", "1");
  Make();
  const size_t constructor_text = root_text_.data().size();
  // If the constructor had logged nothing, finding none of its text in the bundle would prove
  // nothing.
  ASSERT_GT(constructor_text, 0u);

  EXPECT_OK(Collect("bundle.tar.gz", {"productpage.default"}, {"ztunnel-1.istio-system"}));

  // The three istioctl runs before the logs are version, proxy-status and analyze; the two after
  // them are the proxy and ztunnel dumps, one for each name given.
  EXPECT_EQ(messages_,
            (Strings{"The multi-cluster configuration", "Starting collection", "Running istioctl",
                     "Running istioctl", "Running istioctl", "Collecting logs", "Running istioctl",
                     "Running istioctl", "Completed collection"}));
  // Collect cleared the records, so index 0 is the first message of the run and not one from the
  // constructor.
  EXPECT_EQ(AttrTexts(records_->records[0]),
            (Strings{"multi-cluster enabled=false", "cluster profile=primary"}));
  EXPECT_EQ(AttrTexts(records_->records[1]), Strings{"path=bundle.tar.gz"});
  EXPECT_EQ(AttrTexts(records_->records.back()), Strings{"path=bundle.tar.gz"});
  EXPECT_EQ(c_->errCnt, 0);

  Strings names = ListBundle("bundle.tar.gz");
  Strings without_resources;
  for (const std::string& n : names) {
    // Searching backwards from position 0 can match only at 0, so this reads as "does not start
    // with".
    if (n.rfind("k8s_resources/", 0) != 0) without_resources.push_back(n);
  }
  // Entries are listed in the order of the archive. "logs" has to be the last one, since it also
  // holds the lines of the steps before it and "Completed collection".
  EXPECT_EQ(without_resources,
            (Strings{"istioctl/version.txt", "istioctl/proxy-status.txt", "istioctl/analyze.txt",
                     "pod_logs/istio-system/istiod-1/discovery.log",
                     "istioctl/proxy-config/productpage.default.json",
                     "istioctl/ztunnel-config/ztunnel-1.istio-system.json", "logs"}));
  EXPECT_EQ(ReadBundleEntry("bundle.tar.gz", "pod_logs/istio-system/istiod-1/discovery.log"),
            "discovery log\n");
  // Nothing was scripted for version, so this is the runner's default answer.
  EXPECT_EQ(ReadBundleEntry("bundle.tar.gz", "istioctl/version.txt"), "output of version");

  // The entry holds exactly what the root destination got during the run,
  // and nothing of what the constructor logged.
  std::string logs = ReadBundleEntry("bundle.tar.gz", "logs");
  EXPECT_EQ(logs, span_);
  EXPECT_EQ(logs.find("AMBIENT_ENABLED"), std::string::npos);
  // The text format puts quotes around keys and messages with spaces, but not around plain words
  // such as primary.
  EXPECT_NE(logs.find("msg=\"The multi-cluster configuration\" \"multi-cluster enabled\"=false "
                      "\"cluster profile\"=primary\n"),
            std::string::npos);
  EXPECT_TRUE(
      LastLine(logs).ends_with(" level=INFO msg=\"Completed collection\" path=bundle.tar.gz\n"))
      << LastLine(logs);
  // No spool directory is left behind; the bundle is all there is.
  EXPECT_EQ(ListDir("."), Strings{"bundle.tar.gz"});
}

TEST_F(CollectTest, FailingStepsAreCountedAndTheRunGoesOn) {
  // The command runs but exits with 1. That is logged and counted, and the other commands of the
  // same step still follow.
  runner_->script["version"] = ScriptedRunner::Exit(1, "version failed\n");
  dynamic_->lists["pods"] = {"", Error::New("pods are forbidden")};

  Error err = Collect("bundle.tar.gz", {"p.default"}, {"z.istio-system"});

  EXPECT_EQ(err.message(), "errors occurred");
  // The final error is a bare summary; what went wrong is found in the log, not in a cause.
  EXPECT_FALSE(err.cause());
  // One for the version command and one for the Pod list. The ztunnel dump is skipped because
  // ambient mode is off, and a skip is not counted.
  EXPECT_EQ(c_->errCnt, 2);
  EXPECT_EQ(messages_,
            (Strings{"The multi-cluster configuration", "Starting collection", "Running istioctl",
                     "Error executing istioctl", "Running istioctl", "Running istioctl",
                     "Error collecting Pod logs", "Running istioctl",
                     "The ambient mode is not enabled, skip collecting the ztunnel configs",
                     "Completed collection",
                     "Some errors occurred and bundle may be incomplete as a result"}));
  const LogRecord* pods = records_->Find("Error collecting Pod logs");
  ASSERT_NE(pods, nullptr);
  EXPECT_EQ(pods->level, kLevelError);
  EXPECT_EQ(AttrTexts(*pods), Strings{"err=error getting Pods: pods are forbidden"});
  const LogRecord& last = records_->records.back();
  EXPECT_EQ(last.level, kLevelError);
  EXPECT_TRUE(last.attrs.empty());

  Strings names = ListBundle("bundle.tar.gz");
  EXPECT_EQ(names.back(), "logs");
  // A command that ran and failed still has its output stored in the bundle.
  EXPECT_NE(std::find(names.begin(), names.end(), "istioctl/version.txt"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "istioctl/proxy-config/p.default.json"),
            names.end());
  std::string logs = ReadBundleEntry("bundle.tar.gz", "logs");
  EXPECT_EQ(logs, span_);
  EXPECT_TRUE(LastLine(logs).ends_with(
      " level=ERROR msg=\"Some errors occurred and bundle may be incomplete as a result\"\n"))
      << LastLine(logs);
}

TEST_F(CollectTest, EveryStepFailureHasItsMessage) {
  // A program that cannot be started is a different case from a non-zero exit: it comes back as
  // the error of the whole step, with a message for each step.
  runner_->script["version"] = ScriptedRunner::NotFound();
  listInstalledResources = [](const Context&, const RestConfig&,
                              std::shared_ptr<HttpClient>) -> Result<InstalledResources> {
    return Error::New("error when listing the API resources: unavailable");
  };
  // The script is looked up by the subcommand and its arguments, joined with spaces.
  runner_->script["proxy-config all -o json p"] = ScriptedRunner::NotFound();
  runner_->script["ztunnel-config all -o json z"] = ScriptedRunner::NotFound();
  env_.Set("AMBIENT_ENABLED", "true");
  Make();

  EXPECT_EQ(Collect("bundle.tar.gz", {"p"}, {"z"}).message(), "errors occurred");

  const std::string not_run = "err=istioctl could not run: executable file not found in $PATH";
  EXPECT_EQ(AttrsOf("Error running istioctl commands"), Strings{not_run});
  EXPECT_EQ(AttrsOf("Error collecting proxy configs"), Strings{not_run});
  EXPECT_EQ(AttrsOf("Error collecting ztunnel configs"), Strings{not_run});
  // The resource step fails only where it is implemented; it is counted
  // either way at most once.
  EXPECT_EQ(c_->errCnt, 3 + records_->Count("Error collecting Kubernetes resources"));
}

TEST_F(CollectTest, MissingDirectoryEndsTheRunBeforeAnyStep) {
  Error err = Collect("no/such/dir/bundle.tar.gz", {"p"}, {"z"});

  EXPECT_EQ(err.message().rfind("error creating tarball: ", 0), 0u) << err.message();
  ASSERT_TRUE(err.cause());
  // The message is the prefix followed by the cause's own text, with nothing lost in between.
  EXPECT_EQ(err.message(), "error creating tarball: " + err.cause().message());
  // The kind has to survive the wrapping, so that a caller can still tell a missing directory from
  // other failures.
  EXPECT_TRUE(err.Is(ErrorKind::kNotExist));
  EXPECT_EQ(messages_, (Strings{"The multi-cluster configuration", "Starting collection"}));
  EXPECT_TRUE(runner_->calls.empty());
  EXPECT_TRUE(dynamic_->calls.empty());
  // The counter is for failed steps. This failure is returned directly and ends the run before
  // there are any.
  EXPECT_EQ(c_->errCnt, 0);
}

// A failed close leaves an incomplete bundle: logged, not counted, and the
// run fails with it rather than reporting success.
TEST_F(CollectTest, CloseFailureIsLoggedAndFailsTheRun) {
  // Fails only the close, so the steps themselves succeed and the error can come from nowhere
  // else.
  fs_->fail_close = true;

  Error err = Collect("bundle.tar.gz", {}, {});
  EXPECT_EQ(err.message().rfind("error closing tarball: ", 0), 0u) << err.message();
  EXPECT_NE(err.message().find("input/output error"), std::string::npos);

  const LogRecord& last = records_->records.back();
  EXPECT_EQ(last.message, "Error when closing tarball");
  EXPECT_EQ(last.level, kLevelError);
  ASSERT_EQ(last.attrs.size(), 1u);
  EXPECT_EQ(last.attrs[0].key, "err");
  EXPECT_NE(AttrText(last.attrs[0]).find("input/output error"), std::string::npos);
  EXPECT_EQ(c_->errCnt, 0);
  // This line is logged once the bundle can take no more, so the root destination is where it has
  // to be found.
  EXPECT_NE(span_.find("Error when closing tarball"), std::string::npos);
  // A bundle that could not be closed is not published, and its
  // unfinished file is gone.
  EXPECT_FALSE(std::filesystem::exists("bundle.tar.gz"));
  EXPECT_FALSE(std::filesystem::exists("bundle.tar.gz.partial"));
}

// The collection's context is cancelled (as the first signal cancels the
// run's) while istioctl runs: the step ends, the steps after it are
// skipped, the interruption is counted, and the bundle is completed and
// published with what was gathered. The process itself is not interrupted.
TEST_F(CollectTest, InterruptionSkipsTheRestAndCompletesTheBundle) {
  class InterruptedRunner : public ScriptedRunner {
   public:
    explicit InterruptedRunner(Canceller* canceller) : canceller_(canceller) {}
    Error Run(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
              Writer& output) override {
      // Only proxy-status is interrupted; other commands get the scripted answer, which is why
      // version still ends up in the bundle.
      if (Join(SubcommandWords(args)) != "proxy-status") {
        return ScriptedRunner::Run(ctx, program, args, output);
      }
      // The context is cancelled before the error goes back, so the collector finds it cancelled
      // as soon as the step has ended.
      canceller_->Cancel(SIGTERM);
      return InterruptedError();
    }

   private:
    // Not owned: the test's local canceller has to live until Collect has returned.
    Canceller* canceller_;
  };
  Canceller canceller;
  ctx_ = canceller.context();
  // Replaced before the first Collect, because that call builds the collector and hands it the
  // runner.
  runner_ = std::make_shared<InterruptedRunner>(&canceller);

  Error err = Collect("bundle.tar.gz", {"productpage.default"}, {});
  EXPECT_EQ(err.message(), "errors occurred");
  EXPECT_EQ(messages_,
            (Strings{"The multi-cluster configuration", "Starting collection", "Running istioctl",
                     "Running istioctl", "Error running istioctl commands",
                     "Collection interrupted", "Completed collection",
                     "Some errors occurred and bundle may be incomplete as a result"}));
  EXPECT_EQ(AttrsOf("Error running istioctl commands"),
            Strings{"err=istioctl could not run: interrupted"});
  EXPECT_EQ(AttrsOf("Collection interrupted"), Strings{"signal=terminated"});
  // One for the istioctl step that ended early and one for the interruption itself.
  EXPECT_EQ(c_->errCnt, 2);
  // The interrupted proxy-status leaves no entry, and neither the analysis nor the proxy dump
  // asked for was started.
  EXPECT_EQ(ListBundle("bundle.tar.gz"), (Strings{"istioctl/version.txt", "logs"}));
  EXPECT_NE(ReadBundleEntry("bundle.tar.gz", "logs")
                .find("level=ERROR msg=\"Collection interrupted\" signal=terminated\n"),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists("bundle.tar.gz.partial"));
  EXPECT_FALSE(Interrupted());
}

TEST_F(CollectTest, WithoutNamesNeitherDumpStepRuns) {
  EXPECT_OK(Collect("bundle.tar.gz", {}, {}, /*skipAnalyze=*/true));
  // With the analysis skipped and no names given, these two commands are all that remains.
  EXPECT_EQ(runner_->CalledCommands(), (Strings{"version", "proxy-status"}));
  // Ambient mode is off here, yet nothing is said about it: without ztunnel names there is nothing
  // to skip.
  EXPECT_EQ(records_->Find("The ambient mode is not enabled, skip collecting the ztunnel configs"),
            nullptr);
}

TEST_F(CollectTest, SecondRunHasOnlyItsOwnLinesAndAFreshCounter) {
  runner_->script["version"] = ScriptedRunner::Exit(2, "");
  EXPECT_EQ(Collect("first.tar.gz", {}, {}).message(), "errors occurred");
  // The collector shares this runner, so version succeeds from here on without a new collector.
  // Any trace of the failure in the second run would have to come from state kept by the first.
  runner_->script.clear();

  EXPECT_OK(Collect("second.tar.gz", {}, {}));

  EXPECT_EQ(c_->errCnt, 0);
  std::string logs = ReadBundleEntry("second.tar.gz", "logs");
  EXPECT_EQ(logs, span_);
  EXPECT_EQ(logs.find("first.tar.gz"), std::string::npos);
  EXPECT_EQ(logs.find("Error executing istioctl"), std::string::npos);
  // "msg=" has four characters and the opening quote one more, so this says that the first message
  // in the log is the first one of this run.
  EXPECT_EQ(logs.find("The multi-cluster configuration"), logs.find("msg=") + 5);
  EXPECT_NE(ReadBundleEntry("first.tar.gz", "logs").find("Error executing istioctl"),
            std::string::npos);
}

TEST_F(CollectTest, UnacceptedBooleanIsNotCountedAndShowsAsFalse) {
  env_.Set("MULTIPLE_CLUSTERS_ENABLED", "yes");
  Make();
  // Has to be checked before Collect, which clears the records the constructor made.
  EXPECT_EQ(records_->Count("Failed to parse environment variable, use the default value"), 1);

  // The value was rejected while the collector was built; that is not a failed step, so the run
  // still ends without an error.
  EXPECT_OK(Collect("bundle.tar.gz", {}, {}, true));

  EXPECT_EQ(AttrTexts(records_->records[0]),
            (Strings{"multi-cluster enabled=false", "cluster profile=primary"}));
}

// A whole run with the real clients, the real process runner and the
// operating system's file system, against the simulated API server and the
// istioctl stand-in.
TEST(CollectSimTest, WholeRunAgainstTheSimulatedMesh) {
  TempDir dir;
  ScopedCwd cwd(dir.path());
  ScopedEnv env;
  // A process in a pod finds its API server through these two variables. Without them the test
  // uses the simulated server's kubeconfig wherever it runs.
  env.Set("KUBERNETES_SERVICE_HOST", std::nullopt);
  env.Set("KUBERNETES_SERVICE_PORT", std::nullopt);
  env.Set("AMBIENT_ENABLED", "true");
  env.Set("MULTIPLE_CLUSTERS_ENABLED", "true");
  env.Set("CLUSTER_PROFILE", "primary");
  auto sim = SimServer::Start();
  if (!sim) return;
  // Both commands exit with a non-zero code, but neither outcome is a failure of the collection: a
  // mesh without proxies is skipped over, and findings are what an analysis is for. The run below
  // must therefore end without an error.
  FakeIstioctl istioctl(R"({
    "proxy-status": {"stderr": "Error: no proxies found (checked 1 istiod instances)\n", "exit": 1},
    "analyze": {"stdout": "Error [IST0101] (VirtualService bookinfo/reviews) Referenced host not found\n",
                "stderr": "Error: Analyzers found issues when analyzing all namespaces.\n", "exit": 79}
  })");
  Result<K8sClients> clients = k8sClients(sim->kubeconfig());
  ASSERT_OK(clients);
  Buffer root_text;
  std::shared_ptr<FileSystem> fs = NewOsFileSystem();
  auto c = NewMeshgatherCollector(sim->kubeconfig(), clients->config, clients->httpClient,
                                  clients->dynamicClient, "istio-system", fs,
                                  NewTextHandler(&root_text));
  // Taken after construction, so that the constructor's lines are left out of the comparison with
  // the bundle's log.
  size_t start = root_text.data().size();

  Error err = c->Collect(Context{}, "bundle.tar.gz", {"productpage-v1-c7a9aaa34-abc15.bookinfo"},
                         false, {"ztunnel-4xk9p.istio-system"});

  EXPECT_TRUE(err.ok()) << err.message() << "\n" << root_text.data().substr(start);
  Strings names = ListBundle("bundle.tar.gz");
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), "istioctl/version.txt");
  EXPECT_EQ(names.back(), "logs");
  // remote-clusters.txt is expected because multi-cluster mode was switched on above; the
  // fixture's runs, with it off, have no such entry.
  for (const char* want : {"istioctl/remote-clusters.txt", "istioctl/analyze.txt",
                           "pod_logs/istio-system/sleep-6c8f9d7b5-w4r9z/app.log",
                           "istioctl/proxy-config/productpage-v1-c7a9aaa34-abc15.bookinfo.json",
                           "istioctl/ztunnel-config/ztunnel-4xk9p.istio-system.json"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
  }
  // A skipped command leaves no entry at all, not an empty one.
  EXPECT_EQ(std::find(names.begin(), names.end(), "istioctl/proxy-status.txt"), names.end());
  EXPECT_EQ(ReadBundleEntry("bundle.tar.gz", "istioctl/version.txt").rfind("client version: ", 0),
            0u);
  EXPECT_EQ(ReadBundleEntry("bundle.tar.gz", "pod_logs/istio-system/sleep-6c8f9d7b5-w4r9z/app.log"),
            sim->ContainerLog("istio-system", "sleep-6c8f9d7b5-w4r9z", "app"));

  // The failed analysis: stored, and copied beside the bundle.
  std::string analysis = ReadBundleEntry("bundle.tar.gz", "istioctl/analyze.txt");
  // The first text was written to stdout and the second to stderr, so the entry has to hold both
  // streams.
  EXPECT_NE(analysis.find("Referenced host not found"), std::string::npos);
  EXPECT_NE(analysis.find("Analyzers found issues"), std::string::npos);
  Strings left = ListDir(".");
  // The bundle and the copy of the analysis; no unfinished file or spool directory may be left
  // beside them.
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0], "bundle.tar.gz");
  EXPECT_EQ(left[1].rfind("istioctl-analyze", 0), 0u);
  EXPECT_EQ(ReadFileOrDie(left[1]), analysis);

  std::string logs = ReadBundleEntry("bundle.tar.gz", "logs");
  EXPECT_EQ(logs, root_text.data().substr(start));
  EXPECT_NE(
      logs.find("msg=\"No proxies found in the mesh, skipping command 'istioctl proxy-status'\""),
      std::string::npos);
  // The log gives the name of the copy, so a reader can find it next to the bundle.
  EXPECT_NE(logs.find("details=" + left[1] + "\n"), std::string::npos);

  std::vector<Strings> calls = istioctl.Calls();
  // version, remote-clusters, proxy-status, analyze and one dump each for the proxy and the
  // ztunnel.
  ASSERT_EQ(calls.size(), 6u);
  // The global flags come before the subcommand. They are checked in full once; the last call is
  // compared without them.
  EXPECT_EQ(calls[0], (Strings{"--istioNamespace", "istio-system", "--kubeconfig",
                               sim->kubeconfig(), "version"}));
  EXPECT_EQ(ScriptedRunner::SubcommandWords(calls[5]),
            (Strings{"ztunnel-config", "all", "-o", "json", "ztunnel-4xk9p.istio-system"}));
}

}  // namespace
}  // namespace meshgather::testing
