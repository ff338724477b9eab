// The in-cluster deployment: the manifests are accepted by the real kubectl,
// the role grants exactly the requests a collection makes, the Job hands
// the pod's SIGTERM to the tool, and the image takes the istioctl of the
// architecture it is built for.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cluster/kubeconfig/yaml_json.h"
#include "testutil/run_binary.h"
#include "testutil/sim_server.h"
#include "testutil/status.h"

namespace meshgather::testing {
namespace {

// Checks the files under deploy/ by running them or comparing them with real behaviour.
// ReadClusterRole expands the role into sets of single grants and URLs, and Needed translates each
// request recorded by the simulated server into the same terms, so the role test can compare the
// two sets in both directions. The other tests run kubectl, the Job's command and the fetch script
// as child processes, then judge exit status, output and the files left behind. Each test builds
// its own temporary directories and, where it needs one, its own server, so no state passes
// between tests.
struct Grant {
  std::string group, resource, verb;
  friend bool operator<(const Grant& a, const Grant& b) {
    return std::tie(a.group, a.resource, a.verb) < std::tie(b.group, b.resource, b.verb);
  }
};

struct Role {
  std::set<Grant> grants;
  std::set<std::string> urls;  // nonResourceURLs with verb get
};

// Returns the union of the rules of all ClusterRole documents in a multi-document YAML file. A
// document that fails to parse is recorded as a test failure and skipped, so the others are still
// read.
Role ReadClusterRole(const std::string& path) {
  Role role;
  std::string text = ReadFileOrDie(path);
  size_t pos = 0;
  // The separator is five characters long: in "a\n---\nb" it is found at 1 and the next document
  // starts at 6. After the last document pos becomes size + 1, which ends the loop; pos equal to
  // size still reads one final, empty document.
  while (pos <= text.size()) {
    size_t end = text.find("\n---\n", pos);
    std::string doc_text =
        text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    pos = end == std::string::npos ? text.size() + 1 : end + 5;
    rapidjson::Document doc;
    Error err = YamlToJson(doc_text, &doc);
    EXPECT_OK(err);
    // EXPECT_OK does not leave the function, so the error is tested again before doc is used. Each
    // document that is an object must have a string "kind", since rapidjson does not allow reading
    // an absent member this way.
    if (err || !doc.IsObject() || std::string(doc["kind"].GetString()) != "ClusterRole") continue;
    for (const auto& rule : doc["rules"].GetArray()) {
      std::vector<std::string> verbs;
      for (const auto& v : rule["verbs"].GetArray()) verbs.push_back(v.GetString());
      // A rule covers either URLs or resources, so the continue keeps the code below from reading
      // apiGroups and resources, which a URL rule lacks.
      if (rule.HasMember("nonResourceURLs")) {
        EXPECT_THAT(verbs, ::testing::ElementsAre("get"));
        for (const auto& u : rule["nonResourceURLs"].GetArray()) role.urls.insert(u.GetString());
        continue;
      }
      // A rule grants every combination of its lists: one group, two resources and two verbs give
      // four grants. Each one must later prove to be used, so a verb needed by only one resource
      // of a rule fails the test.
      for (const auto& g : rule["apiGroups"].GetArray())
        for (const auto& r : rule["resources"].GetArray())
          for (const auto& v : verbs) role.grants.insert({g.GetString(), r.GetString(), v});
    }
  }
  return role;
}

// What a request of the collection needs: a resource grant, or a
// non-resource URL pattern.
std::variant<Grant, std::string> Needed(const std::string& method, const std::string& path) {
  EXPECT_EQ(method, "GET") << path;
  // No capture or wildcard crosses a slash, so each pattern fits paths of one fixed depth. The
  // path /api/v1/namespaces/a/pods gives the grant {"", "pods", "list"}, where the empty string is
  // RBAC's name for the core group, and /apis/apps/v1/namespaces/a/deployments gives {"apps",
  // "deployments", "list"}.
  static const std::regex core_ns(R"(^/api/v1/namespaces/[^/]+/([^/]+)$)");
  static const std::regex core_log(R"(^/api/v1/namespaces/[^/]+/pods/[^/]+/log$)");
  static const std::regex core_all(R"(^/api/v1/([^/]+)$)");
  static const std::regex group_ns(R"(^/apis/([^/]+)/[^/]+/namespaces/[^/]+/([^/]+)$)");
  static const std::regex group_all(R"(^/apis/([^/]+)/[^/]+/([^/]+)$)");
  std::smatch m;
  if (path == "/api" || path == "/apis") return path;
  if (std::regex_match(path, core_log)) return Grant{"", "pods/log", "get"};
  if (std::regex_match(path, m, core_ns)) return Grant{"", m[1], "list"};
  if (std::regex_match(path, m, group_ns)) return Grant{m[1], m[2], "list"};
  if (std::regex_match(path, m, group_all)) return Grant{m[1], m[2], "list"};
  if (std::regex_match(path, m, core_all) && m[1] != "v1") return Grant{"", m[1], "list"};
  // Discovery of one group/version: /api/v1 or /apis/<group>/<version>.
  return path.rfind("/apis/", 0) == 0 ? std::string("/apis/*") : std::string("/api/*");
}

TEST(Deploy, ManifestsPassKubectlDryRun) {
  if (!std::filesystem::exists("/usr/bin/kubectl")) GTEST_SKIP() << "kubectl is not installed";
  auto sim = SimServer::Start({});
  ASSERT_NE(sim, nullptr);
  std::string deploy = std::string(MG_SOURCE_DIR) + "/deploy/";
  // The client dry run creates nothing. The output is compared as a whole, so the order of the -f
  // options and of the documents inside each file matters.
  ProcessOutput r = RunBinary({"/usr/bin/kubectl", "apply", "--dry-run=client", "--validate=false",
                               "-f", deploy + "rbac.yaml", "-f", deploy + "job.yaml"},
                              {.cwd = "", .env = {{"KUBECONFIG", sim->kubeconfig()}}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "serviceaccount/meshgather created (dry run)\n"
            "clusterrole.rbac.authorization.k8s.io/meshgather created (dry run)\n"
            "clusterrolebinding.rbac.authorization.k8s.io/meshgather created (dry run)\n"
            "job.batch/meshgather created (dry run)\n");
}

TEST(Deploy, RoleGrantsEveryRequestOfACollectionAndNothingMore) {
  Role role = ReadClusterRole(std::string(MG_SOURCE_DIR) + "/deploy/rbac.yaml");
  // A mesh that serves every resource type the tool dumps.
  auto sim = SimServer::Start({.mesh = "gen",
                               .extraArgs = {"--pods", "3", "--containers", "2", "--log-bytes",
                                             "1000", "--mesh-objects", "44"}});
  ASSERT_NE(sim, nullptr);
  FakeIstioctl istioctl;
  TempDir work;
  ProcessOutput run =
      RunBinary({MeshgatherBinary()}, {.cwd = work.path(),
                                       .env = {{"KUBECONFIG", sim->kubeconfig()},
                                               {"HOME", work.path()},
                                               {"KUBERNETES_SERVICE_HOST", std::nullopt}}});
  // Stops here on failure, because a collection that broke off would make good grants look unused
  // below.
  ASSERT_EQ(run.status, 0) << run.err;

  std::set<Grant> used;
  std::set<std::string> used_urls;
  for (const std::string& line : sim->Requests()) {
    std::istringstream in(line);
    std::string method, target, status;
    in >> method >> target >> status;
    // RBAC does not look at the query. Without a '?' find returns npos and substr keeps the whole
    // target.
    std::string path = target.substr(0, target.find('?'));
    auto need = Needed(method, path);
    if (auto* g = std::get_if<Grant>(&need)) {
      EXPECT_TRUE(role.grants.count(*g)) << "not granted: " << line;
      used.insert(*g);
    } else {
      std::string url = std::get<std::string>(need);
      EXPECT_TRUE(role.urls.count(url)) << "not granted: " << line;
      used_urls.insert(url);
    }
  }
  for (const Grant& g : role.grants) {
    EXPECT_TRUE(used.count(g)) << "granted but never needed: " << g.group << "/" << g.resource
                               << " " << g.verb;
  }
  for (const std::string& u : role.urls) {
    // "/api/*" and "/apis/*" are needed only by servers without aggregated
    // discovery; the grant keeps the tool working there.
    if (u.back() == '*') continue;
    EXPECT_TRUE(used_urls.count(u)) << "granted but never needed: " << u;
  }
}

// The Job's command under a shell that gets SIGTERM, as process 1 of the
// pod does when the Job is deleted: the shell hands the signal to the tool
// and waits for it, so the bundle is completed with what was gathered; after
// a finished collection the bundle stays while the shell sleeps, and
// SIGTERM ends the sleep.
TEST(Deploy, JobHandsSigtermToTheToolAndKeepsTheBundle) {
  std::string job = ReadFileOrDie(std::string(MG_SOURCE_DIR) + "/deploy/job.yaml");
  rapidjson::Document doc;
  ASSERT_OK(YamlToJson(job, &doc));
  const auto& command = doc["spec"]["template"]["spec"]["containers"][0]["command"];
  // The elements are used by index below: the shell, its option and the script text.
  ASSERT_EQ(command.Size(), 3u);
  auto sim = SimServer::Start({});
  ASSERT_NE(sim, nullptr);
  FakeIstioctl istioctl;
  TempDir bin, home;
  std::filesystem::create_symlink(MeshgatherBinary(), bin.path() + "/meshgather");
  for (bool stalled : {true, false}) {
    SCOPED_TRACE(stalled ? "SIGTERM while a log stalls" : "SIGTERM while the pod sleeps");
    TempDir bundles;
    std::string script = command[2].GetString();
    // Each search starts again at the beginning, so the loop ends only because the temporary path
    // does not itself contain "/bundles". The 8 is the length of that string.
    for (size_t at; (at = script.find("/bundles")) != std::string::npos;) {
      script.replace(at, 8, bundles.path());
    }
    // The server is shared by both passes, so the second must set an empty list to remove the
    // stall.
    sim->SetFaults(stalled ? R"([{"path": "/log$", "stall_after_bytes": 100}])" : "[]");
    sim->ClearRequests();
    RunOptions opts{.cwd = bundles.path(),
                    .env = {{"KUBECONFIG", sim->kubeconfig()},
                            {"HOME", home.path()},
                            {"PATH", bin.path() + ":" + getenv("PATH")},
                            {"KUBERNETES_SERVICE_HOST", std::nullopt}}};
    // Written by the runner thread and polled by this one, hence atomic. Zero means not started
    // yet; kill with 0 would signal the test's own process group.
    std::atomic<pid_t> pid{0};
    ProcessOutput out;
    // RunBinary blocks until the command ends, so it gets a thread of its own. That thread fills
    // out, which may be read only after the join.
    std::thread run([&] {
      out = RunBinary({command[0].GetString(), command[1].GetString(), script}, opts,
                      [&pid](pid_t p) { pid = p; });
    });
    // Tells when the signal is due: once a log has been requested in the stalled pass, otherwise
    // once a finished .gz file exists.
    auto ready = [&] {
      if (stalled) {
        for (const std::string& r : sim->Requests()) {
          if (r.find("/log?") != std::string::npos) return true;
        }
        return false;
      }
      for (auto& e : std::filesystem::directory_iterator(bundles.path())) {
        if (e.path().extension() == ".gz") return true;
      }
      return false;
    };
    // Waits at most 3000 times 20 ms, about a minute.
    for (int i = 0; i < 3000 && (pid == 0 || !ready()); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(ready());
    // Only the one process is signalled, so the tool learns of it only if the script passes it on.
    kill(pid, SIGTERM);
    run.join();
    // 143 is 128 + 15, the shell's status for an end by SIGTERM.
    EXPECT_EQ(out.status, 143) << out.err;
    std::vector<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(bundles.path())) {
      names.push_back(e.path().filename());
    }
    // A single entry also shows that no working directory or partial file stays beside the bundle.
    ASSERT_EQ(names.size(), 1u) << ::testing::PrintToString(names);
    EXPECT_EQ(RunBinary({"gzip", "-t", bundles.path() + "/" + names[0]}).status, 0);
    EXPECT_EQ(out.out.find("Support bundle collected in: ") == 0, !stalled) << out.out;
    EXPECT_EQ(out.err.find("msg=\"Collection interrupted\" signal=terminated") != std::string::npos,
              stalled);
  }
}

// What the image's istioctl stage runs: the archive of the architecture the
// image is built for, checked against that architecture's checksum; any
// missing or wrong value stops the build with nothing unpacked and no
// temporary file left. A stand-in curl serves local archives.
TEST(Deploy, FetchIstioctlTakesTheTargetArchitecturesArchiveAndChecksum) {
  TempDir work;
  const std::string& w = work.path();
  std::filesystem::create_directories(w + "/releases");
  std::filesystem::create_directories(w + "/bin");
  std::map<std::string, std::string> sha;  // architecture -> archive checksum
  // The two archives hold different text, so the unpacked file shows which one was taken.
  for (const std::string arch : {"amd64", "arm64"}) {
    std::filesystem::create_directories(w + "/" + arch);
    WriteFileOrDie(w + "/" + arch + "/istioctl", "istioctl for " + arch + "\n");
    std::string archive = w + "/releases/istioctl-1.28.0-linux-" + arch + ".tar.gz";
    ASSERT_EQ(RunBinary({"tar", "-czf", archive, "-C", w + "/" + arch, "istioctl"}).status, 0);
    // sha256sum prints 64 hex digits before the file name.
    sha[arch] = RunBinary({"sha256sum", archive}).out.substr(0, 64);
  }
  // Relies on the script passing an option, the output path and the URL, in that order. It logs
  // the URL and copies the local archive named by the URL's last segment.
  WriteFileOrDie(w + "/bin/curl",
                 "#!/bin/sh\n"
                 "echo \"$3\" >>\"$RELEASES/requests\"\n"
                 "cp \"$RELEASES/${3##*/}\" \"$2\"\n");
  std::filesystem::permissions(w + "/bin/curl", std::filesystem::perms::owner_all);

  struct Case {
    std::string arch, version, amd64_sha, arm64_sha;
    std::string istioctl;  // what lands in the directory; "" for a refusal
    std::string message;   // on standard error
  };
  // The second case shows that the other architecture's checksum may be absent; the third gives
  // arm64 the amd64 checksum, which must be refused.
  const std::vector<Case> cases = {
      {"arm64", "1.28.0", sha["amd64"], sha["arm64"], "istioctl for arm64\n", ""},
      {"amd64", "1.28.0", sha["amd64"], "", "istioctl for amd64\n", ""},
      {"arm64", "1.28.0", sha["amd64"], sha["amd64"], "",
       "istioctl-1.28.0-linux-arm64.tar.gz does not match ISTIO_SHA256_ARM64"},
      {"arm64", "1.28.0", sha["amd64"], "", "",
       "ISTIO_SHA256_ARM64 is not set (the image is for arm64)"},
      {"arm64", "", sha["amd64"], sha["arm64"], "", "ISTIO_VERSION is not set"},
      {"s390x", "1.28.0", sha["amd64"], sha["arm64"], "",
       "no istioctl for the architecture \"s390x\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arch + " " + c.version + " " + c.amd64_sha + " " + c.arm64_sha);
    TempDir out, tmp;
    std::filesystem::remove(w + "/releases/requests");
    auto opt = [](const std::string& v) {
      return v.empty() ? std::nullopt : std::optional<std::string>(v);
    };
    ProcessOutput r =
        RunBinary({std::string(MG_SOURCE_DIR) + "/deploy/fetch-istioctl.sh", out.path()},
                  {.cwd = "",
                   .env = {{"PATH", w + "/bin:/usr/bin:/bin"},
                           {"RELEASES", w + "/releases"},
                           {"TMPDIR", tmp.path()},
                           {"TARGETARCH", c.arch},
                           {"ISTIO_VERSION", opt(c.version)},
                           {"ISTIO_SHA256_AMD64", opt(c.amd64_sha)},
                           {"ISTIO_SHA256_ARM64", opt(c.arm64_sha)}}});
    EXPECT_EQ(ReadFileOrEmpty(out.path() + "/istioctl"), c.istioctl);
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path())) << "a temporary archive is left";
    if (c.istioctl.empty()) {
      EXPECT_NE(r.status, 0);
      EXPECT_THAT(r.err, ::testing::HasSubstr("fetch-istioctl: " + c.message));
      continue;
    }
    EXPECT_EQ(r.status, 0) << r.err;
    // The exact match also proves that there was just one download.
    EXPECT_EQ(ReadFileOrEmpty(w + "/releases/requests"),
              "https://github.com/istio/istio/releases/download/1.28.0/istioctl-1.28.0-linux-" +
                  c.arch + ".tar.gz\n");
  }
}

}  // namespace
}  // namespace meshgather::testing
