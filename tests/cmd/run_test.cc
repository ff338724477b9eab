/*
 * Runs run() from a parsed command line to the printed report, with the cluster clients, the file
 * system and the collector swapped through global function seams, and checks how bundles are named
 * and reserved. The fixture installs fakes that answer with an empty cluster; a test then replaces
 * further seams, parses its flags and calls run(), whose output lands in a buffer. Flags and seams
 * are process-wide, so they must be set before run() and put back after the test. Two tests let
 * the real collector write a real archive into a temporary directory.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "cluster/client.h"
#include "cmd/cmd.h"
#include "collector/collector.h"
#include "logging/log.h"
#include "testutil/env.h"
#include "testutil/faulty_fs.h"
#include "testutil/run_binary.h"
#include "testutil/seam.h"
#include "testutil/status.h"
#include "testutil/whole_list.h"

namespace meshgather {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// Gives an empty list for every request.
class EmptyDynamicClient : public DynamicClient {
 public:
  Result<std::unique_ptr<UnstructuredList>> List(const Context&, const GroupVersionResource& gvr,
                                                 const std::string&, Writer& spool,
                                                 ItemConsumer* consumer) override {
    // A group with an empty name has no slash: "" and "v1" give "v1", while "apps" and "v1" give
    // "apps/v1".
    std::string apiVersion = gvr.group.empty() ? gvr.version : gvr.group + "/" + gvr.version;
    return testing::ReadList(
        R"({"apiVersion":")" + apiVersion + R"(","kind":"List","metadata":{},"items":[]})", spool,
        consumer);
  }
};

// Answers every command with success.
class QuietRunner : public ProcessRunner {
 public:
  Error Run(const Context&, const std::string&, const Strings&, Writer& output) override {
    // The result of the write is the result of the command, so an output that cannot be written
    // shows up as a failed command.
    return output.Write("ok\n");
  }
};

class RunTest : public ::testing::Test {
 protected:
  // The Kept members below have saved the old seams by now, since members are initialised before
  // SetUp runs. What is assigned here is therefore undone when the fixture goes away.
  void SetUp() override {
    dir_ = tmp_.path();
    ParseCommandLine({"meshgather"});
    stdoutWriter = &out_;
    config_ = std::make_shared<RestConfig>();
    config_->host = "https://cluster.test:6443";
    loadInClusterConfig = [this]() -> Result<std::shared_ptr<RestConfig>> { return config_; };
    newHTTPClient = [](const RestConfig&) -> Result<std::shared_ptr<HttpClient>> {
      // A null client is enough, because the fakes below ignore it.
      // HandsTheInputsToTheCollectorAndNamesTheBundle relies on it being null.
      return std::shared_ptr<HttpClient>();
    };
    dynamic_ = std::make_shared<EmptyDynamicClient>();
    // Returns the fixture's own pointer, so a test can compare it with the one the collector was
    // given.
    newDynamicClient = [this](const RestConfig&, std::shared_ptr<HttpClient>)
        -> Result<std::shared_ptr<DynamicClient>> { return dynamic_; };
    listInstalledResources = [](const Context&, const RestConfig&,
                                std::shared_ptr<HttpClient>) -> Result<InstalledResources> {
      return InstalledResources{};
    };
  }
  // Parses a bare command line again, so that the flags of this test do not reach the next one in
  // the same process.
  void TearDown() override { ParseCommandLine({"meshgather"}); }

  // Every seam a test here may set; each gets its old value back.
  template <typename T>
  using Kept = testing::ScopedSeam<T>;
  // A test that sets another seam needs a Kept member here or a local ScopedSeam, as bundleTime
  // has further down; otherwise its fake, with captures of a dead test, stays in place for later
  // tests.
  Kept<decltype(loadInClusterConfig)> in_cluster_{loadInClusterConfig};
  Kept<decltype(newDeferredLoadingClientConfig)> client_config_{newDeferredLoadingClientConfig};
  Kept<decltype(newHTTPClient)> http_{newHTTPClient};
  Kept<decltype(newDynamicClient)> dynamic_client_{newDynamicClient};
  Kept<decltype(newRESTClient)> rest_{newRESTClient};
  Kept<decltype(listInstalledResources)> installed_{listInstalledResources};
  Kept<decltype(newFileSystem)> file_system_{newFileSystem};
  Kept<decltype(newCollector)> collector_{newCollector};
  Kept<Writer*> stdout_{stdoutWriter};
  Kept<std::string> pod_name_{podName};
  Kept<std::string> pod_namespace_{podNamespace};

  testing::TempDir tmp_;
  std::string dir_;
  Buffer out_;
  std::shared_ptr<RestConfig> config_;
  std::shared_ptr<DynamicClient> dynamic_;
};

// Both ways to a cluster configuration fail here. The run must then return that failure as it is,
// and neither of the two factories counted below may have been called.
TEST_F(RunTest, ClusterFailureEndsTheRunBeforeAnythingElse) {
  loadInClusterConfig = []() -> Result<std::shared_ptr<RestConfig>> {
    return Error::New("not in a cluster", ErrorKind::kNotInCluster);
  };
  std::string askedPath = "(not asked)";
  newDeferredLoadingClientConfig = [&](const ClientConfigLoadingRules& rules,
                                       const ConfigOverrides&) {
    askedPath = rules.ExplicitPath;
    class Failing : public ClientConfig {
     public:
      Result<std::shared_ptr<RestConfig>> RestConfigOrError() override {
        return Error::New("invalid configuration: no configuration has been provided");
      }
    };
    return std::unique_ptr<ClientConfig>(new Failing);
  };
  // Counts the calls of both factories together; a single one means that the run went past the
  // configuration error.
  int made = 0;
  newFileSystem = [&] {
    ++made;
    return std::shared_ptr<FileSystem>(NewOsFileSystem());
  };
  newCollector = [&](auto&&...) {
    ++made;
    return std::unique_ptr<MeshgatherCollector>();
  };
  ParseCommandLine({"meshgather", "-kubeconfig", dir_ + "/kc", "-dir", dir_});

  Error err = run(Context());
  ASSERT_TRUE(err);
  // Asking k8sClients for the same path gives the expected text, so this shows that run() adds no
  // words of its own to the error.
  EXPECT_EQ(err.message(), k8sClients(dir_ + "/kc").error().message());
  EXPECT_TRUE(err.message().ends_with("no configuration has been provided")) << err.message();
  EXPECT_EQ(askedPath, dir_ + "/kc");
  EXPECT_EQ(made, 0);
  EXPECT_EQ(out_.data(), "");
  EXPECT_TRUE(fs::is_empty(dir_));
}

// The collector gets the seven inputs in order; the bundle path is the
// output directory and the local-time name, cleaned; a failed collection is
// returned unchanged with nothing printed.
TEST_F(RunTest, HandsTheInputsToTheCollectorAndNamesTheBundle) {
  // wantPrefix is what stands before the bundle's name once directory and name are joined and
  // cleaned: "a/../b" gives "b/", while ".", "./" and "" leave the bare name.
  struct Case {
    std::string dir;
    std::string wantPrefix;
  };
  const std::vector<Case> cases = {
      {".", ""},           {"", ""}, {"./", ""}, {"/tmp//out/", "/tmp/out/"}, {"a/../b", "b/"},
      {"../x/.", "../x/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    auto fileSystem = std::make_shared<testing::FaultyFileSystem>();
    // With every request refused, the collection ends at its first file and the path it asked for
    // is on record, so directories such as "../x" need not exist.
    fileSystem->refuse_all = true;
    newFileSystem = [&] { return fileSystem; };
    std::vector<std::string> seen;
    newCollector = [&](const std::string& kubeconfig, std::shared_ptr<RestConfig> config,
                       std::shared_ptr<HttpClient> http, std::shared_ptr<DynamicClient> dynamic,
                       const std::string& ns, std::shared_ptr<FileSystem> fsys,
                       std::shared_ptr<LogHandlerInterface> handler) {
      EXPECT_EQ(kubeconfig, "/k/config");
      EXPECT_EQ(config, config_);
      EXPECT_EQ(http, nullptr);
      EXPECT_EQ(dynamic, dynamic_);
      EXPECT_EQ(ns, "mesh-ns");
      EXPECT_EQ(fsys, fileSystem);
      EXPECT_NE(handler, nullptr);
      // After the checks the real collector is built from the same inputs, so that the path chosen
      // by run() gets as far as the file system and is recorded there.
      return NewMeshgatherCollector(kubeconfig, config, http, dynamic, ns, fsys, handler);
    };
    ParseCommandLine(
        {"meshgather", "-kubeconfig", "/k/config", "-namespace", "mesh-ns", "-dir", c.dir});

    // The name has a resolution of one second and the clock may tick during the run, so the names
    // for the times before and after it are both accepted.
    time_t before = time(nullptr);
    Error err = run(Context());
    time_t after = time(nullptr);

    ASSERT_TRUE(err);
    EXPECT_EQ(out_.data(), "");
    ASSERT_FALSE(fileSystem->refused.empty());
    const std::string& path = fileSystem->refused.front();
    EXPECT_TRUE(err.message().find(path) != std::string::npos) << err.message();
    EXPECT_TRUE(path == c.wantPrefix + BundleName(before) ||
                path == c.wantPrefix + BundleName(after))
        << path;
  }
}

TEST(BundleName, UsesTheLocalTimeZeroPadded) {
  {
    // The C library reads the zone from the process's own environment.
    testing::ScopedEnv tz("TZ", "UTC", testing::ScopedEnv::kProcess);
    // The C library takes over a changed TZ in tzset(); not every conversion function has to read
    // the variable again by itself.
    tzset();
    EXPECT_EQ(BundleName(0), "istio_bundle_1970-01-01T00-00-00.tar.gz");
    // Every field after the year has a single digit (month 3, day 1, 06:02:05), so missing zeros
    // would show.
    EXPECT_EQ(BundleName(1709272925), "istio_bundle_2024-03-01T06-02-05.tar.gz");
    // A zone written out as five hours west of UTC, with no summer time, so no zone database is
    // needed: 06:02:05 becomes 01:02:05.
    tz.Set("TZ", "EST5");
    tzset();
    EXPECT_EQ(BundleName(1709272925), "istio_bundle_2024-03-01T01-02-05.tar.gz");
  }
  // TZ has its old value again after the block; without this call the library would go on using
  // EST5 in later tests.
  tzset();
}

// A full collection against an empty cluster with every command answering
// quietly: the bundle is written into the output directory and the report
// names it; inside a pod it adds the kubectl instructions.
TEST_F(RunTest, PrintsTheReportAfterASuccessfulCollection) {
  // Keeps the real collector and swaps only its process runner, so no istioctl has to be
  // installed.
  newCollector = [](auto&&... inputs) {
    auto collector = NewMeshgatherCollector(inputs...);
    collector->exec = std::make_shared<QuietRunner>();
    return collector;
  };
  // The pod's name decides whether instructions follow. The first case has a namespace but no name
  // and expects none; the third has a name but no namespace and expects them with the namespace
  // left blank.
  struct Case {
    std::string podName;
    std::string podNamespace;
    std::string sub;              // the output directory below the test's own
    std::string reportAfterPath;  // with %p for the bundle path, %d for the directory
  };
  const std::string stars(30, '*');
  // Inside a pod the cleanup line names the output directory (it is never
  // the default here; tests/e2e/collect_test.cc runs with the default),
  // cleaned and quoted for the shell.
  const std::vector<Case> cases = {
      {"", "ns", "", ""},
      {"pod-1", "tools", "",
       stars +
           "\nDownload the bundle with: kubectl cp tools/pod-1:%p %p\n"
           "Delete the bundle from the container with: kubectl -n tools exec pod-1 -- rm %p\n"
           "Delete all bundles from the output dir with: kubectl -n tools exec pod-1 -- "
           "meshgather -cleanup -dir %d\n" +
           stars + "\n"},
      {"pod-1", "", "",
       stars +
           "\nDownload the bundle with: kubectl cp /pod-1:%p %p\n"
           "Delete the bundle from the container with: kubectl -n  exec pod-1 -- rm %p\n"
           "Delete all bundles from the output dir with: kubectl -n  exec pod-1 -- "
           "meshgather -cleanup -dir %d\n" +
           stars + "\n"},
      {"pod-1", "tools", "it's $HOME",
       stars +
           "\nDownload the bundle with: kubectl cp tools/pod-1:%p %p\n"
           "Delete the bundle from the container with: kubectl -n tools exec pod-1 -- rm %p\n"
           "Delete all bundles from the output dir with: kubectl -n tools exec pod-1 -- "
           "meshgather -cleanup -dir '%d/it'\\''s $HOME'\n" +
           stars + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.podName + "/" + c.podNamespace + "/" + c.sub);
    // Clears away the bundle of the case before, or the count of one file below would fail.
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    const std::string out_dir = c.sub.empty() ? dir_ : dir_ + "/" + c.sub;
    fs::create_directories(out_dir);
    podName = c.podName;
    podNamespace = c.podNamespace;
    out_.Reset();
    // The "//." at the end must not show in the report, whose paths are expected in cleaned form.
    ParseCommandLine({"meshgather", "-skip-analyze", "-dir", out_dir + "//."});

    Error err = run(Context());
    ASSERT_OK(err);

    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(out_dir)) files.push_back(e.path().string());
    // Exactly one file also means that no ".partial" is left after a successful run.
    ASSERT_EQ(files.size(), 1u);
    const std::string& path = files[0];
    EXPECT_TRUE(
        std::regex_match(path.substr(out_dir.size()),
                         std::regex(R"(/istio_bundle_\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.tar\.gz)")))
        << path;
    std::string want = "Support bundle collected in: " + path + "\n" + c.reportAfterPath;
    // Replaces the first match until none is left, which ends only because the inserted path has
    // no "%p" of its own.
    for (size_t at; (at = want.find("%p")) != std::string::npos;) want.replace(at, 2, path);
    // "%d" stands for dir_ and not for out_dir. The last case spells its subdirectory out, because
    // there the quoting changes it: inside single quotes the apostrophe in "it's" becomes '\''.
    for (size_t at; (at = want.find("%d")) != std::string::npos;) want.replace(at, 2, dir_);
    EXPECT_EQ(out_.data(), want);
  }
}

// The second's name is taken by a bundle, by a killed run's ".partial" or
// by a link: the run takes the next free second, and the report, the log
// and the file agree on it. Nothing that was there changes.
TEST_F(RunTest, TakesTheNextFreeSecond) {
  newCollector = [](auto&&... inputs) {
    auto collector = NewMeshgatherCollector(inputs...);
    collector->exec = std::make_shared<QuietRunner>();
    return collector;
  };
  const time_t t = 1709272925;
  // Pins the clock, so the run starts its search at t and the names it has to step over can be
  // laid out in advance.
  testing::ScopedSeam<std::function<time_t()>> clock(bundleTime, [t] { return t; });
  const std::string taken = dir_ + "/" + BundleName(t);
  const std::string killed = dir_ + "/" + BundleName(t + 1) + ".partial";
  const std::string link = dir_ + "/" + BundleName(t + 2);
  testing::WriteFileOrDie(taken, "older");
  testing::WriteFileOrDie(killed, "killed");
  // The link points at nothing. A check that follows links would take this name for a free one,
  // yet the run has to step over it.
  fs::create_symlink("nowhere", link);
  ParseCommandLine({"meshgather", "-skip-analyze", "-dir", dir_});

  ASSERT_OK(run(Context()));
  // t is taken by the bundle, t+1 by the ".partial" and t+2 by the link, which leaves t+3.
  const std::string path = dir_ + "/" + BundleName(t + 3);
  EXPECT_EQ(out_.data(), "Support bundle collected in: " + path + "\n");
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(dir_)) files.push_back(e.path().string());
  // A directory is listed in no fixed order. The names are zero padded, so sorting them as text
  // sorts them by time.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{taken, killed, link, path}));
  EXPECT_EQ(testing::ReadFileOrDie(taken), "older");
  EXPECT_EQ(testing::ReadFileOrDie(killed), "killed");
  // A gzip stream opens with these two bytes, so the file holds a compressed archive and is not
  // just a reserved name.
  EXPECT_THAT(testing::ReadFileOrDie(path).substr(0, 2), ::testing::StrEq("\x1f\x8b"));

  // Reserving alone: the ".partial" is made, empty, and is what the next
  // reservation of the same second steps over.
  auto os = NewOsFileSystem();
  // Ten seconds on is clear of the four names used above.
  auto first = ReserveBundlePath(*os, dir_, t + 10);
  auto second = ReserveBundlePath(*os, dir_, t + 10);
  ASSERT_OK(first);
  ASSERT_OK(second);
  EXPECT_EQ(first->path, dir_ + "/" + BundleName(t + 10));
  EXPECT_EQ(second->path, dir_ + "/" + BundleName(t + 11));
  EXPECT_EQ(fs::file_size(first->path + ".partial"), 0u);
  // Each ".partial" is held locked: a cleanup leaves it until the hold goes.
  EXPECT_TRUE(RemoveUnlessLocked(first->path + ".partial").Is(ErrorKind::kBusy));
  // Only the hold changes between the two removals, so it is the lock, and not the file itself,
  // that made the first one report busy.
  first->hold.reset();
  EXPECT_OK(RemoveUnlessLocked(first->path + ".partial"));
}

}  // namespace
}  // namespace meshgather
