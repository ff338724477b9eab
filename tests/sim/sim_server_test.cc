// Checks that the simulated API server is credible, by driving it with the
// real kubectl, and that the istioctl stand-in records and obeys its script.
#include "testutil/sim_server.h"

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testutil/run_binary.h"

namespace meshgather::testing {
namespace {

// SetUp tests this same path that Kubectl runs, so the skip and the run can't disagree about which
// binary is meant.
constexpr char kKubectl[] = "/usr/bin/kubectl";

// The pods that the default mesh has in istio-system. Other tests repeat some of these names as
// literals, so a change to the mesh has to be followed there as well.
const std::vector<std::string> kIstioSystemPods = {
    "istiod-7d4f8b9c6d-x2k4m", "istio-ingressgateway-5f9d8c7b6-q8w2n", "ztunnel-4xk9p",
    "ztunnel-m7t2v", "sleep-6c8f9d7b5-w4r9z"};

bool Contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// Searching backwards from position 0 can match only at the start of the line. A prefix that ends
// within a path or query also counts longer lines: ".../pods" matches ".../pods?limit=500 200
// token".
int CountPrefix(const std::vector<std::string>& lines, const std::string& prefix) {
  int n = 0;
  for (const auto& l : lines)
    if (l.rfind(prefix, 0) == 0) ++n;
  return n;
}

// Each test starts its own simulated server and drives it with kubectl, then looks at kubectl's
// output and at the server's request log.
class SimKubectlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so a machine without kubectl reports
    // skipped tests and not failures.
    if (::access(kKubectl, X_OK) != 0) GTEST_SKIP() << "kubectl is not installed";
  }

  // Runs kubectl against `sim` with the given kubeconfig and its own
  // discovery cache inside the state directory.
  RunResult Kubectl(const SimServer& sim, std::vector<std::string> args,
                    const std::string& kubeconfig = "") {
    // The discovery cache lies in the server's own directory. A shared one could answer from what
    // an earlier server offered, and tests that count discovery requests or change the served
    // versions would then see the wrong thing.
    std::vector<std::string> argv = {kKubectl, "--kubeconfig",
                                     kubeconfig.empty() ? sim.kubeconfig() : kubeconfig,
                                     "--cache-dir", sim.dir() + "/kubectl-cache"};
    argv.insert(argv.end(), args.begin(), args.end());
    // HOME points at the state directory too, so that kubectl doesn't pick up per-user files of
    // whoever runs the tests.
    return RunCommand(argv, {"HOME=" + sim.dir()});
  }
};

TEST_F(SimKubectlTest, ListsPodsOfOneNamespaceAndOfAll) {
  auto sim = SimServer::Start();
  ASSERT_NE(sim, nullptr);

  RunResult ns = Kubectl(*sim, {"get", "pods", "-n", "istio-system"});
  ASSERT_EQ(ns.exit_code(), 0) << ns.err;
  for (const auto& pod : kIstioSystemPods) EXPECT_TRUE(Contains(ns.out, pod)) << ns.out;
  EXPECT_TRUE(Contains(ns.out, "2/2")) << ns.out;  // the two-container pod
  // A pod of another namespace; its absence shows that the list is really filtered.
  EXPECT_FALSE(Contains(ns.out, "productpage")) << ns.out;

  RunResult all = Kubectl(*sim, {"get", "pods", "-A", "-o", "yaml"});
  ASSERT_EQ(all.exit_code(), 0) << all.err;
  // The line break in the text matters: without it "kind: PodList" would match as well.
  EXPECT_TRUE(Contains(all.out, "kind: Pod\n")) << all.out.substr(0, 2000);
  EXPECT_TRUE(Contains(all.out, "name: ztunnel-m7t2v\n"));
  EXPECT_TRUE(Contains(all.out, "namespace: bookinfo\n"));
  EXPECT_TRUE(Contains(all.out, "name: istio-init\n"));  // init container of the sleep pod

  RunResult vs = Kubectl(*sim, {"get", "virtualservices.networking.istio.io", "-A", "-o", "yaml"});
  ASSERT_EQ(vs.exit_code(), 0) << vs.err;
  EXPECT_TRUE(Contains(vs.out, "apiVersion: networking.istio.io/v1\n  kind: VirtualService\n"))
      << vs.out.substr(0, 2000);
  EXPECT_TRUE(Contains(vs.out, "subset: v3\n"));

  // The dump makes kubectl fetch lists and then each pod's log, so a readable logs.txt shows that
  // the two work together.
  RunResult dump = Kubectl(*sim, {"cluster-info", "dump", "--namespaces", "istio-system",
                                  "--output-directory", sim->dir() + "/dump"});
  ASSERT_EQ(dump.exit_code(), 0) << dump.err;
  EXPECT_EQ(
      ::access((sim->dir() + "/dump/istio-system/sleep-6c8f9d7b5-w4r9z/logs.txt").c_str(), R_OK),
      0);

  // Every request was authenticated by the token, which never reaches the log.
  std::vector<std::string> reqs = sim->Requests();
  // Without this an empty log would let the loop below pass without checking anything.
  ASSERT_FALSE(reqs.empty());
  for (const auto& r : reqs) {
    // A log line ends with the way its request was authenticated: token, cert or none. The size
    // test comes first because substr throws when its start lies beyond the end, which a shorter
    // line would cause through unsigned wrap.
    EXPECT_TRUE(r.size() > 6 && r.substr(r.size() - 6) == " token") << r;
    EXPECT_FALSE(Contains(r, sim->token())) << r;
  }
  // The query and status are part of the prefix, so the list over all namespaces, which has
  // another path, isn't counted.
  EXPECT_EQ(CountPrefix(reqs, "GET /api/v1/namespaces/istio-system/pods?limit=500 200 token"), 1);
  EXPECT_EQ(
      CountPrefix(
          reqs, "GET /api/v1/namespaces/istio-system/pods/sleep-6c8f9d7b5-w4r9z/log?container=app"),
      1);
}

TEST_F(SimKubectlTest, LogsMatchTheMeshByteForByte) {
  auto sim = SimServer::Start();
  ASSERT_NE(sim, nullptr);
  struct Case {
    std::string pod, container;
  } cases[] = {{"sleep-6c8f9d7b5-w4r9z", "app"},          // literal, with UTF-8 and a tab
               {"sleep-6c8f9d7b5-w4r9z", "istio-proxy"},  // generated envoy log
               {"istiod-7d4f8b9c6d-x2k4m", "discovery"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pod + "/" + c.container);
    // The expected text comes from the simulator's own view of the mesh, so the comparison covers
    // the way through the server and kubectl, not the content of the log.
    std::string want = sim->ContainerLog("istio-system", c.pod, c.container);
    // Guards against two empty texts comparing equal.
    ASSERT_GT(want.size(), 100u);
    RunResult r = Kubectl(*sim, {"logs", c.pod, "-c", c.container, "-n", "istio-system"});
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_EQ(r.out, want);
  }
  RunResult bad =
      Kubectl(*sim, {"logs", "sleep-6c8f9d7b5-w4r9z", "-c", "nope", "-n", "istio-system"});
  EXPECT_NE(bad.exit_code(), 0);
  EXPECT_TRUE(Contains(bad.err, "container nope is not valid for pod sleep-6c8f9d7b5-w4r9z"))
      << bad.err;
  // The refused container has another query and isn't counted, so exactly one request shows that
  // kubectl got the log at the first attempt.
  EXPECT_EQ(CountPrefix(
                sim->Requests(),
                "GET /api/v1/namespaces/istio-system/pods/sleep-6c8f9d7b5-w4r9z/log?container=app"),
            1);
}

// The same resource table must come out of aggregated and of legacy discovery.
TEST_F(SimKubectlTest, ApiResourcesThroughBothDiscoveryFormats) {
  // Index 0 holds the table from aggregated discovery, index 1 the one from legacy discovery. They
  // are compared once both servers have run.
  std::string outputs[2];
  for (int legacy = 0; legacy < 2; ++legacy) {
    SCOPED_TRACE(legacy ? "legacy" : "aggregated");
    // Made anew on each turn, so that the flag for legacy discovery can't carry over to another
    // server.
    SimOptions opts;
    if (legacy) opts.extraArgs = {"--no-aggregated-discovery"};
    auto sim = SimServer::Start(opts);
    ASSERT_NE(sim, nullptr);
    RunResult r = Kubectl(*sim, {"api-resources"});
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    // The space ends the version: without it "v1" would also match "v1beta1" or "v1alpha3".
    EXPECT_TRUE(Contains(r.out, "networking.istio.io/v1 ")) << r.out;
    EXPECT_TRUE(Contains(r.out, "gateway.networking.k8s.io/v1alpha2")) << r.out;
    EXPECT_FALSE(Contains(r.out, "inference")) << r.out;
    outputs[legacy] = r.out;
    // Only the legacy client walks every group-version.
    EXPECT_EQ(CountPrefix(sim->Requests(), "GET /apis/networking.istio.io/v1?"), legacy ? 1 : 0);
  }
  EXPECT_EQ(outputs[0], outputs[1]);
}

// kubectl drops a stale group-version and falls back to the next version.
TEST_F(SimKubectlTest, StaleGroupVersionIsDroppedByTheClient) {
  auto sim = SimServer::Start();
  ASSERT_NE(sim, nullptr);
  // The fault marks a single version of the group as stale. The other versions stay as they are,
  // which gives the client something to fall back to.
  sim->SetFaults(R"([{"stale": "security.istio.io/v1"}])");
  RunResult r = Kubectl(*sim, {"api-resources"});
  ASSERT_EQ(r.exit_code(), 0) << r.err;
  EXPECT_TRUE(Contains(r.out, "security.istio.io/v1beta1")) << r.out;
  // The trailing space is needed, since the v1beta1 lines that the check above requires also begin
  // with "security.istio.io/v1".
  EXPECT_FALSE(Contains(r.out, "security.istio.io/v1 ")) << r.out;
}

TEST_F(SimKubectlTest, AuthenticationFailuresAndAlternatives) {
  auto sim = SimServer::Start();
  ASSERT_NE(sim, nullptr);

  // This kubeconfig authenticates by client certificate, so the last request must be logged as
  // "cert" and not "token".
  RunResult cert = Kubectl(*sim, {"get", "pods", "-n", "istio-system"}, sim->kubeconfig_cert());
  ASSERT_EQ(cert.exit_code(), 0) << cert.err;
  EXPECT_TRUE(Contains(cert.out, "ztunnel-4xk9p"));
  EXPECT_EQ(CountPrefix(sim->Requests(), "GET /api/v1/namespaces/istio-system/pods"), 1);
  EXPECT_TRUE(Contains(sim->Requests().back(), " 200 cert")) << sim->Requests().back();

  // Rotating the token locks out the kubeconfig that still holds the old one.
  sim->SetToken("rotated-token-value");
  RunResult denied = Kubectl(*sim, {"get", "pods", "-n", "istio-system"});
  EXPECT_EQ(denied.exit_code(), 1);
  EXPECT_TRUE(Contains(denied.err, "You must be logged in to the server")) << denied.err;
  // A request with a wrong token is logged as "none", the same as one without credentials.
  EXPECT_TRUE(Contains(sim->Requests().back(), " 401 none")) << sim->Requests().back();

  std::string kc = sim->dir() + "/kubeconfig-rotated";
  {
    std::ifstream in(sim->kubeconfig());
    // The extra parentheses around the first iterator keep the compiler from reading this line as
    // a function declaration.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t at = text.find("token: ");
    ASSERT_NE(at, std::string::npos);
    // Everything from the first "token: " to the end of the file is replaced, so this relies on
    // the token being the last entry of the kubeconfig. An entry after it would be lost.
    text = text.substr(0, at) + "token: rotated-token-value\n";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // kubectl reads it.
    std::ofstream(kc) << text;
  }
  RunResult again = Kubectl(*sim, {"get", "ns"}, kc);
  ASSERT_EQ(again.exit_code(), 0) << again.err;
  EXPECT_TRUE(Contains(again.out, "bookinfo"));
}

// The refusal comes from kubectl while it checks the server's certificate, so the message is a TLS
// error and not an answer of the API.
TEST_F(SimKubectlTest, ExpiredServerCertificateIsRejected) {
  auto sim = SimServer::Start({"small", {"--expired-cert"}});
  ASSERT_NE(sim, nullptr);
  RunResult r = Kubectl(*sim, {"get", "ns"});
  EXPECT_NE(r.exit_code(), 0);
  EXPECT_TRUE(Contains(r.err, "certificate has expired")) << r.err;
}

TEST_F(SimKubectlTest, FaultsFailThenPassThrough) {
  auto sim = SimServer::Start();
  ASSERT_NE(sim, nullptr);
  // The path is a regular expression. This one ends in "$" and still hits kubectl's request with
  // "?limit=500", so the query is not part of what is matched.
  sim->SetFaults(
      R"([{"method": "GET", "path": "^/api/v1/namespaces/istio-system/pods$", "status": 500}])");
  RunResult failed = Kubectl(*sim, {"get", "pods", "-n", "istio-system"});
  EXPECT_EQ(failed.exit_code(), 1);
  EXPECT_TRUE(Contains(
      failed.err, "Error from server (InternalError): Internal error occurred: injected fault"))
      << failed.err;

  // A 429 with Retry-After, once: kubectl waits, retries and succeeds.
  sim->ClearRequests();
  // The new list replaces the old one: the rule that answered 500 for this path is gone, or the
  // second attempt could not succeed. With "times" at 1 the fault is used up by the first request.
  sim->SetFaults(R"([{"path": "/pods$", "status": 429, "retry_after": 1, "times": 1}])");
  RunResult retried = Kubectl(*sim, {"get", "pods", "-n", "istio-system"});
  ASSERT_EQ(retried.exit_code(), 0) << retried.err;
  EXPECT_TRUE(Contains(retried.out, "istiod-7d4f8b9c6d-x2k4m"));
  std::vector<std::string> reqs = sim->Requests();
  EXPECT_EQ(CountPrefix(reqs, "GET /api/v1/namespaces/istio-system/pods?limit=500 429"), 1);
  EXPECT_EQ(CountPrefix(reqs, "GET /api/v1/namespaces/istio-system/pods?limit=500 200"), 1);
  // The two counts above make sure that both lines exist. Without them a missing 429 would leave
  // first at 0, and the difference would pass whatever the client did.
  double first = 0, second = 0;
  for (const auto& [t, line] : sim->TimedRequests()) {
    if (line.rfind("GET /api/v1/namespaces/istio-system/pods?limit=500 429", 0) == 0) first = t;
    if (line.rfind("GET /api/v1/namespaces/istio-system/pods?limit=500 200", 0) == 0) second = t;
  }
  // The bound is a little under one second to allow for the moments at which the server stamps the
  // two requests.
  EXPECT_GE(second - first, 0.9);  // the client honoured Retry-After: 1

  // A body cut in the middle is an error for the client.
  sim->SetFaults(R"([{"path": "/log$", "cut_after_bytes": 100}])");
  RunResult cut = Kubectl(*sim, {"logs", "istiod-7d4f8b9c6d-x2k4m", "-n", "istio-system"});
  // What arrived before the cut is still printed, exactly the 100 bytes let through, and the exit
  // code is what tells the caller that the log is incomplete.
  EXPECT_EQ(cut.out.size(), 100u);
  EXPECT_NE(cut.exit_code(), 0) << cut.out;
}

TEST_F(SimKubectlTest, MeshFromFileServesObjectsAsGiven) {
  // The leading "::" selects GoogleTest's TempDir function. Inside this namespace a plain
  // testing::TempDir would name the project's own class.
  std::string file = std::string(::testing::TempDir()) + "/sim-mesh-test.json";
  std::string golden =
      std::string(MG_SOURCE_DIR) + "/tests/collector/testdata/yaml/empty-list.json";
  // Objects come in two forms: complete ones, and ones wrapped with namespace and resource whose
  // inner object is served without additions. A log is a text, an error or a bare status. The
  // golden file's path is pasted into the JSON as it is, so it must hold no quotes or backslashes.
  std::ofstream(file) << R"({
    "base": "empty",
    "crds": ["networking.istio.io/v1beta1/virtualservices"],
    "namespaces": ["mesh"],
    "objects": [
      {"apiVersion": "v1", "kind": "Pod", "metadata": {"name": "a", "namespace": "mesh"},
       "spec": {"containers": [{"name": "c1"}, {"name": "c2"}, {"name": "c3"}]}},
      {"namespace": "mesh", "resource": "pods", "object": {"spec": {"containers": [{"name": "x"}]}}},
      {"apiVersion": "networking.istio.io/v1", "kind": "VirtualService",
       "metadata": {"name": "vs", "namespace": "mesh"}, "spec": {"hosts": ["h"]}}
    ],
    "rawLists": {"core/v1/namespaces/other/pods": ")" +
                             golden + R"("},
    "logs": {"mesh/a/c1": "one line\n",
             "mesh/a/c2": {"error": {"code": 400, "message": "container \"c2\" in pod \"a\" is waiting to start: ContainerCreating"}},
             "mesh/a/c3": {"status": 204}}
  })";
  // The first option takes the path of a mesh file as well as the name of a built-in mesh such as
  // "small".
  auto sim = SimServer::Start({file, {}});
  ASSERT_NE(sim, nullptr);

  RunResult pods = Kubectl(*sim, {"get", "--raw", "/api/v1/namespaces/mesh/pods"});
  ASSERT_EQ(pods.exit_code(), 0) << pods.err;
  // Position 1 is right behind the opening brace, so this also checks that the list begins with
  // its kind.
  EXPECT_EQ(pods.out.find(R"("kind":"PodList","apiVersion":"v1","metadata":{"resourceVersion":")"),
            1u);
  // The file gives this pod an apiVersion and a kind, but its item starts with the metadata: items
  // of a built-in list don't repeat the type.
  EXPECT_TRUE(Contains(pods.out, R"("items":[{"metadata":{"name":"a","namespace":"mesh"},)"))
      << pods.out;
  // The wrapped object has no metadata and gets none. The closing brackets show that it is the
  // last item, in the order of the file.
  EXPECT_TRUE(Contains(pods.out, R"(},{"spec":{"containers":[{"name":"x"}]}}]})")) << pods.out;

  RunResult raw = Kubectl(*sim, {"get", "--raw", "/api/v1/namespaces/other/pods"});
  ASSERT_EQ(raw.exit_code(), 0) << raw.err;
  std::ifstream in(golden);
  // A raw list is sent byte for byte from its file, so the whole answer is compared and not just
  // parts of it.
  EXPECT_EQ(raw.out,
            std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));

  // Only the version named in "crds" is served; objects come in that version.
  RunResult vs =
      Kubectl(*sim, {"get", "--raw", "/apis/networking.istio.io/v1beta1/virtualservices"});
  ASSERT_EQ(vs.exit_code(), 0) << vs.err;
  EXPECT_TRUE(Contains(
      vs.out, R"("items":[{"apiVersion":"networking.istio.io/v1beta1","kind":"VirtualService")"))
      << vs.out;
  RunResult v1 = Kubectl(*sim, {"get", "--raw", "/apis/networking.istio.io/v1/virtualservices"});
  EXPECT_NE(v1.exit_code(), 0);
  EXPECT_TRUE(Contains(v1.err, "the server could not find the requested resource")) << v1.err;

  RunResult c1 = Kubectl(*sim, {"logs", "a", "-c", "c1", "-n", "mesh"});
  EXPECT_EQ(c1.out, "one line\n");
  // Code 400 in the mesh file reaches the user as kubectl's "BadRequest", together with the
  // message given there.
  RunResult c2 = Kubectl(*sim, {"logs", "a", "-c", "c2", "-n", "mesh"});
  EXPECT_TRUE(Contains(
      c2.err, R"(Error from server (BadRequest): container "c2" in pod "a" is waiting to start)"))
      << c2.err;
  // A 204 has no body, which kubectl takes as a log that is empty, not as an error.
  RunResult c3 = Kubectl(*sim, {"logs", "a", "-c", "c3", "-n", "mesh"});
  EXPECT_EQ(c3.exit_code(), 0) << c3.err;
  EXPECT_EQ(c3.out, "");
  // The raw path names no container and bypasses what kubectl logs does to pick one, so the server
  // itself has to refuse and list the choices.
  RunResult many = Kubectl(*sim, {"get", "--raw", "/api/v1/namespaces/mesh/pods/a/log"});
  EXPECT_TRUE(
      Contains(many.err, "a container name must be specified for pod a, choose one of: [c1 c2 c3]"))
      << many.err;
}

TEST_F(SimKubectlTest, GeneratedMeshHasTheRequestedSize) {
  // The mesh is described by its sizes alone. The checks below work out from these numbers which
  // names and lengths must appear.
  auto sim = SimServer::Start(
      {"gen",
       {"--pods", "3", "--containers", "2", "--log-bytes", "300000", "--mesh-objects", "44",
        "--object-namespaces", "2", "--object-bytes", "200000"}});
  ASSERT_NE(sim, nullptr);
  RunResult pods = Kubectl(*sim, {"get", "pods", "-n", "istio-system", "-o", "name"});
  ASSERT_EQ(pods.exit_code(), 0) << pods.err;
  // Numbers start at 0 and are padded to five digits. The whole output is compared, so a fourth
  // pod would fail too.
  EXPECT_EQ(pods.out, "pod/pod-00000\npod/pod-00001\npod/pod-00002\n");
  // The last container of the last pod, 2 of 0 to 2 and 1 of 0 to 1, so that an error of one in
  // the numbering shows.
  RunResult log = Kubectl(*sim, {"logs", "pod-00002", "-c", "app-1", "-n", "istio-system"});
  ASSERT_EQ(log.exit_code(), 0) << log.err;
  EXPECT_EQ(log.out.size(), 300000u);
  EXPECT_EQ(log.out, sim->ContainerLog("istio-system", "pod-00002", "app-1"));
  // 44 objects over the 22 collected types: two each, one per namespace.
  RunResult pools =
      Kubectl(*sim, {"get", "inferencepools.inference.networking.x-k8s.io", "-A", "-o", "name"});
  ASSERT_EQ(pools.exit_code(), 0) << pools.err;
  EXPECT_EQ(pools.out,
            "inferencepool.inference.networking.x-k8s.io/inferencepool-00000\n"
            "inferencepool.inference.networking.x-k8s.io/inferencepool-00001\n");
  // A list this large is streamed gzip-compressed; the client sees it whole.
  RunResult big = Kubectl(*sim, {"get", "--raw", "/apis/networking.istio.io/v1/virtualservices"});
  ASSERT_EQ(big.exit_code(), 0) << big.err;
  // Two objects of this type at 200000 bytes each, plus the list around them.
  EXPECT_GT(big.out.size(), 400000u);
  EXPECT_TRUE(
      Contains(big.out, "}}],\"kind\":\"VirtualServiceList\",\"metadata\":{\"continue\":\"\","))
      << big.out.substr(big.out.size() - 200);
  // A line holds the path, the size before compression and a space. It has to equal what kubectl
  // printed after unpacking. The space ends the number, so that a longer one with the same first
  // digits can't match.
  EXPECT_EQ(CountPrefix(sim->GzipAnswers(), "/apis/networking.istio.io/v1/virtualservices " +
                                                std::to_string(big.out.size()) + " "),
            1);
}

// Where a real server's answers look a certain way, the simulated one's do too.
TEST_F(SimKubectlTest, ListsLookAsARealServerWritesThem) {
  auto sim = SimServer::Start();
  ASSERT_NE(sim, nullptr);
  // Custom resources are unstructured maps: keys sorted, with "continue".
  RunResult vs = Kubectl(
      *sim, {"get", "--raw", "/apis/networking.istio.io/v1/namespaces/prod/virtualservices"});
  ASSERT_EQ(vs.exit_code(), 0) << vs.err;
  // A search from 0 that returns 0 means that the answer starts with this text, so the order of
  // the first keys is fixed, not just their presence.
  EXPECT_EQ(
      vs.out.rfind(
          R"({"apiVersion":"networking.istio.io/v1","items":[{"apiVersion":"networking.istio.io/v1","kind":"VirtualService","metadata":{"creationTimestamp":)",
          0),
      0u)
      << vs.out.substr(0, 300);
  EXPECT_TRUE(Contains(
      vs.out, R"(}],"kind":"VirtualServiceList","metadata":{"continue":"","resourceVersion":")"))
      << vs.out;
  // Built-in lists keep their typed order.
  RunResult pods = Kubectl(*sim, {"get", "--raw", "/api/v1/namespaces/prod/pods"});
  ASSERT_EQ(pods.exit_code(), 0) << pods.err;
  // The kind comes ahead of the apiVersion here, the reverse of the sorted order in the custom
  // resource list.
  EXPECT_EQ(
      pods.out.rfind(R"({"kind":"PodList","apiVersion":"v1","metadata":{"resourceVersion":")", 0),
      0u);
  // Nothing changes between requests, so neither does the resourceVersion.
  EXPECT_EQ(Kubectl(*sim, {"get", "--raw",
                           "/apis/networking.istio.io/v1/namespaces/prod/virtualservices"})
                .out,
            vs.out);
  EXPECT_EQ(Kubectl(*sim, {"get", "--raw", "/api/v1/namespaces/prod/pods"}).out, pods.out);
  // Small answers are never compressed.
  EXPECT_TRUE(sim->GzipAnswers().empty());
}

TEST_F(SimKubectlTest, GzipThresholdAndTwoObjectsOfOneName) {
  TempDir tmp;
  std::string file = tmp.path() + "/mesh.json";
  // The file takes the small mesh and lowers the size from which answers are compressed, so that
  // an ordinary pod list is enough to reach it.
  WriteFileOrDie(file, R"({"base": "small", "gzipThreshold": 2000})");
  auto sim = SimServer::Start({file, {}});
  ASSERT_NE(sim, nullptr);
  RunResult pods = Kubectl(*sim, {"get", "--raw", "/api/v1/namespaces/prod/pods"});
  ASSERT_EQ(pods.exit_code(), 0) << pods.err;
  EXPECT_EQ(pods.out.rfind(R"({"kind":"PodList",)", 0), 0u);
  std::vector<std::string> gz = sim->GzipAnswers();
  // A raw request needs no discovery, so the pod list is the one answer compressed so far. This is
  // asserted because the next check reads gz[0].
  ASSERT_EQ(gz.size(), 1u);
  EXPECT_EQ(gz[0].rfind("/api/v1/namespaces/prod/pods " + std::to_string(pods.out.size()) + " ", 0),
            0u)
      << gz[0];
  // Logs are never compressed, however large.
  RunResult log = Kubectl(*sim, {"logs", "istiod-7d4f8b9c6d-x2k4m", "-n", "istio-system"});
  ASSERT_EQ(log.exit_code(), 0) << log.err;
  // The log is over the threshold of 2000 as well, so its size can't be the reason that it was
  // sent uncompressed.
  EXPECT_GT(log.out.size(), 2000u);
  for (const auto& line : sim->GzipAnswers()) EXPECT_FALSE(Contains(line, "/log")) << line;

  // A real server holds one object per namespace and name: a mesh with two
  // does not start.
  WriteFileOrDie(file, R"({"base": "small", "objects": [
      {"apiVersion": "v1", "kind": "ConfigMap", "metadata": {"name": "istio", "namespace": "istio-system"}}]})");
  // The script is run directly because its exit code and error text are what matters here. The
  // container asked for doesn't exist in the mesh; the duplicate has to be reported before it is
  // looked up.
  RunResult dup = RunCommand({"/usr/bin/python3", SimServer::ScriptPath(), "--mesh", file,
                              "--print-log", "istio-system/x/y"});
  EXPECT_NE(dup.exit_code(), 0);
  EXPECT_TRUE(Contains(dup.err, "configmaps: two objects named istio-system/istio")) << dup.err;
  // The same name in namespaces a and b is allowed. The clash comes from the wrapped object, whose
  // namespace and resource stand outside the object while its name stands inside, so both forms
  // have to end up under one key.
  WriteFileOrDie(file,
                 R"({"base": "empty", "crds": ["networking.istio.io/v1/gateways"], "objects": [
      {"apiVersion": "networking.istio.io/v1", "kind": "Gateway", "metadata": {"name": "g", "namespace": "a"}},
      {"apiVersion": "networking.istio.io/v1", "kind": "Gateway", "metadata": {"name": "g", "namespace": "b"}},
      {"namespace": "a", "resource": "gateways", "group": "networking.istio.io", "object": {"metadata": {"name": "g"}}}]})");
  dup = RunCommand(
      {"/usr/bin/python3", SimServer::ScriptPath(), "--mesh", file, "--print-log", "a/x/y"});
  EXPECT_NE(dup.exit_code(), 0);
  // The message names a/g and not b/g. Resources outside the core group are shown with their
  // group, unlike the configmaps above.
  EXPECT_TRUE(Contains(dup.err, "gateways.networking.istio.io: two objects named a/g")) << dup.err;
}

// ---------------------------------------------------------------------------

TEST(FakeIstioctl, RecordsCallsAndPrintsDefaults) {
  FakeIstioctl fake;
  RunResult v = RunCommand({"istioctl", "--istioNamespace", "istio-system", "version"});
  ASSERT_EQ(v.exit_code(), 0) << v.err;
  EXPECT_TRUE(Contains(v.out, "control plane version: ")) << v.out;
  // The space in the kubeconfig path shows that an argument is recorded whole and not split into
  // words.
  RunResult ps = RunCommand(
      {"istioctl", "--istioNamespace", "istio-system", "--kubeconfig", "/k c", "proxy-status"});
  ASSERT_EQ(ps.exit_code(), 0);
  EXPECT_TRUE(Contains(ps.out, "sleep-6c8f9d7b5-w4r9z.istio-system")) << ps.out;
  RunResult an =
      RunCommand({"istioctl", "--istioNamespace", "mesh", "analyze", "--all-namespaces"});
  EXPECT_EQ(an.exit_code(), 0);
  // The whole text is compared, on stderr, and its namespace is the one given with
  // --istioNamespace, not a fixed name.
  EXPECT_EQ(an.err, "\u2714 No validation issues found when analyzing namespace: mesh.\n");

  auto calls = fake.Calls();
  ASSERT_EQ(calls.size(), 3u);
  // The recorded arguments leave out the program's name, and calls are kept in the order they were
  // made.
  EXPECT_EQ(calls[1], (std::vector<std::string>{"--istioNamespace", "istio-system", "--kubeconfig",
                                                "/k c", "proxy-status"}));
  EXPECT_EQ(calls[2].back(), "--all-namespaces");
}

// The script is keyed by subcommand, which is found behind the global flags. Each entry sets what
// that call prints, how it ends, or both.
TEST(FakeIstioctl, FollowsItsScript) {
  FakeIstioctl fake(R"({
    "version": {"stdout": "out\n", "stderr": "err\n", "exit": 3},
    "proxy-status": {"stderr": "Error: no proxies found (checked 1 istiod)\n", "exit": 1},
    "analyze": {"sequence": [{"stdout": "a"}, {"stderr": "b"}, {"stdout": "c"}], "signal": "KILL"},
    "proxy-config": {"bytes": 1000000}
  })");
  RunResult v = RunCommand({"istioctl", "--istioNamespace", "x", "version"});
  EXPECT_EQ(v.exit_code(), 3);
  EXPECT_EQ(v.out, "out\n");
  EXPECT_EQ(v.err, "err\n");
  RunResult ps = RunCommand({"istioctl", "--istioNamespace", "x", "proxy-status"});
  EXPECT_EQ(ps.exit_code(), 1);
  EXPECT_TRUE(Contains(ps.err, "no proxies found (checked "));
  RunResult an = RunCommand({"istioctl", "--istioNamespace", "x", "analyze", "--all-namespaces"});
  // The signal comes after the sequence is written, so the output must survive the kill. The run
  // then counts as ended by a signal, not by an exit code.
  EXPECT_EQ(an.term_signal(), SIGKILL);
  // The sequence switches between the streams. Each one must keep its own parts in order: "a" and
  // "c" on stdout, "b" on stderr.
  EXPECT_EQ(an.out, "ac");
  EXPECT_EQ(an.err, "b");
  RunResult pc = RunCommand(
      {"istioctl", "--istioNamespace", "x", "proxy-config", "all", "-o", "json", "p.ns"});
  EXPECT_EQ(pc.exit_code(), 0);
  // More than a pipe usually holds, so this passes only if the output is read while the command is
  // still running.
  EXPECT_EQ(pc.out.size(), 1000000u);
  // Without a matching key the defaults apply.
  fake.SetScript(R"({"version": {"exit": 9}})");
  RunResult zc = RunCommand(
      {"istioctl", "--istioNamespace", "x", "ztunnel-config", "all", "-o", "json", "z.ns"});
  EXPECT_EQ(zc.exit_code(), 0);
  EXPECT_TRUE(Contains(zc.out, "\"workloads\"")) << zc.out;
  // Four calls before the script was changed and one after it: a new script doesn't clear the
  // record, and the killed call counts too.
  EXPECT_EQ(fake.Calls().size(), 5u);
}

}  // namespace
}  // namespace meshgather::testing
