// The clients over HTTP/2: nghttpx (a real HTTP/2 reverse proxy from
// Debian) in front of the simulated server, which itself speaks HTTP/1.1.
// ctest: slow *
#include <signal.h>

#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "cluster/api/api_clients.h"
#include "cluster/client.h"
#include "cluster/transport/http_client.h"
#include "testutil/daemons.h"
#include "testutil/read.h"
#include "testutil/run_binary.h"
#include "testutil/sim_server.h"
#include "testutil/status.h"
#include "testutil/whole_list.h"

namespace meshgather {
namespace {

using testing::Drain;
using testing::Http2ProxyOptions;
using testing::Lines;
using testing::LoopbackServer;
using testing::ReadFileOrEmpty;
using testing::SimOptions;
using testing::SimServer;
using testing::TempDir;
using testing::WriteFileOrDie;

constexpr char kNs[] = "istio-system";
constexpr char kSleepPod[] = "sleep-6c8f9d7b5-w4r9z";
// 8,388,608 bytes. It sizes the log in the mesh file and is also the length the tests expect back,
// and it must stay above the 1,000,000-byte cut used below so that the cut lands inside the body.
constexpr size_t kBigLog = 8 << 20;

class Http2Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    mesh_dir_ = new TempDir();
    // The small mesh with one large log; answers above 1 KiB are
    // compressed for clients that ask.
    std::string mesh = mesh_dir_->path() + "/mesh.json";
    // The raw string is closed twice to splice in the pod name and the size, so the log entry
    // reads "istio-system/sleep-6c8f9d7b5-w4r9z/istio-proxy":{"generate":8388608,"style":"envoy"}.
    // The key has to match the namespace, pod and container that the tests stream.
    WriteFileOrDie(mesh, R"({"base":"small","gzipThreshold":1024,"logs":{"istio-system/)" +
                             std::string(kSleepPod) + R"(/istio-proxy":{"generate":)" +
                             std::to_string(kBigLog) + R"(,"style":"envoy"}}})");
    SimOptions opts;
    opts.mesh = mesh;
    // The suite owns the raw pointer from here until TearDownTestSuite deletes it. A failed start
    // leaves it null, which SetUp checks before each test.
    sim_ = SimServer::Start(opts).release();
  }
  static void TearDownTestSuite() {
    // The server goes first, because the directory holds the mesh file it was started with.
    delete sim_;
    sim_ = nullptr;
    delete mesh_dir_;
    mesh_dir_ = nullptr;
  }

  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so the tests use sim_ without
    // checking it. The server is shared by the suite, so leftover faults or recorded requests
    // would upset the next test's results and counts.
    ASSERT_NE(sim_, nullptr);
    sim_->SetFaults("[]");
    sim_->ClearRequests();
  }

  // nghttpx in front of the server; skips the test when it is missing.
  std::unique_ptr<LoopbackServer> Proxy(Http2ProxyOptions opts = {}) {
    std::string why;
    auto p = testing::StartHttp2Proxy(*sim_, opts, &why);
    // ASSERT macros need a void function, so this records a non-fatal failure and the caller must
    // still check for null.
    if (!p && !why.empty()) ADD_FAILURE() << why << " (scripts/install-deps.sh installs it)";
    return p;
  }

  RestConfig Config(const LoopbackServer& proxy) {
    RestConfig cfg;
    // The address is the proxy's, while the CA and the token belong to the simulated server behind
    // it.
    cfg.host = proxy.url;
    cfg.caFile = sim_->ca_file();
    cfg.bearerToken = sim_->token();
    return cfg;
  }

  std::unique_ptr<RestClient> LogClient(const RestConfig& cfg, std::shared_ptr<HttpClient> http) {
    // The API path and version go into a copy, so the caller's config stays usable for the other
    // clients.
    RestConfig copy = cfg;
    copy.apiPath = "/api";
    copy.groupVersionVersion = "v1";
    auto rest = newRESTClient(copy, http);
    EXPECT_OK(rest);
    return rest.ok() ? std::move(rest.value()) : nullptr;
  }

  // The protocols of the requests nghttpx saw, e.g. {"h2"}.
  std::set<std::string> Protocols(const LoopbackServer& proxy) {
    std::set<std::string> out;
    // The protocol is the text before the first space. An empty log gives an empty set, so
    // comparing with {"h2"} also shows that something was logged.
    for (const auto& l : Lines(ReadFileOrEmpty(proxy.dir + "/access.log")))
      out.insert(l.substr(0, l.find(' ')));
    return out;
  }

  // The client connections nghttpx served (by their source ports).
  size_t Connections(const LoopbackServer& proxy) {
    std::set<std::string> ports;
    // The port is the second field, and repeats collapse: lines with ports 40001, 40001 and 40002
    // count as two connections.
    for (const auto& l : Lines(ReadFileOrEmpty(proxy.dir + "/access.log"))) {
      std::istringstream in(l);
      std::string alpn, port;
      in >> alpn >> port;
      ports.insert(port);
    }
    return ports.size();
  }

  static SimServer* sim_;
  static TempDir* mesh_dir_;
};

SimServer* Http2Test::sim_ = nullptr;
TempDir* Http2Test::mesh_dir_ = nullptr;

TEST_F(Http2Test, DiscoveryListsAndALargeLog) {
  auto proxy = Proxy();
  ASSERT_NE(proxy, nullptr);
  RestConfig cfg = Config(*proxy);

  auto disco = newDiscoveryClient(cfg, nullptr);
  ASSERT_OK(disco);
  ServerResources r = disco.value()->ServerGroupsAndResources(Context());
  ASSERT_OK(r.err);
  std::set<std::string> all;
  for (const auto& l : r.lists)
    for (const auto& res : l.resources) all.insert(l.groupVersion + " " + res);
  EXPECT_TRUE(all.count("v1 pods/log"));
  EXPECT_TRUE(all.count("networking.istio.io/v1 virtualservices"));

  auto http = newHTTPClient(cfg);
  ASSERT_OK(http);
  auto dyn = newDynamicClient(cfg, http.value());
  ASSERT_OK(dyn);
  // An empty namespace lists the pods of all namespaces, 12 here against 5 in istio-system alone.
  auto pods = testing::ListWhole(*dyn.value(), {"", "v1", "pods"}, "");
  ASSERT_OK(pods);
  EXPECT_EQ(pods.value()->doc()["items"].Size(), 12u);
  EXPECT_STREQ(pods.value()->doc()["items"][0]["kind"].GetString(), "Pod");
  auto vs = testing::ListWhole(*dyn.value(), {"networking.istio.io", "v1", "virtualservices"},
                               "bookinfo");
  ASSERT_OK(vs);
  EXPECT_EQ(vs.value()->doc()["items"].Size(), 2u);
  // Lists above the server's threshold came gzip-compressed and were decoded.
  EXPECT_FALSE(sim_->GzipAnswers().empty());

  auto rest = LogClient(cfg, http.value());
  auto stream = rest->StreamPodLog(Context{}, kNs, kSleepPod, "istio-proxy");
  ASSERT_OK(stream);
  auto [body, err] = Drain(*stream.value());
  EXPECT_OK(err);
  // The length is checked first, and the contents are compared inside EXPECT_TRUE so that a
  // mismatch does not print megabytes of log.
  ASSERT_EQ(body.size(), kBigLog);
  EXPECT_TRUE(body == sim_->ContainerLog(kNs, kSleepPod, "istio-proxy"));

  // Every request went over HTTP/2 and reached the server.
  EXPECT_EQ(Protocols(*proxy), std::set<std::string>{"h2"});
  // Two lists and one log make three requests, which leaves two for discovery. A repeated request
  // would break the count.
  EXPECT_EQ(sim_->Requests().size(), 5u);
  // Connections are kept and reused (the discovery client has its own).
  EXPECT_LE(Connections(*proxy), 2u);
}

TEST_F(Http2Test, AStreamCutMidBodyIsAnError) {
  auto proxy = Proxy();
  ASSERT_NE(proxy, nullptr);
  RestConfig cfg = Config(*proxy);
  auto http = newHTTPClient(cfg);
  ASSERT_OK(http);

  // The server drops the connection part-way; nghttpx resets the stream.
  sim_->SetFaults(R"([{"path":"/log$","cut_after_bytes":1000000}])");
  auto rest = LogClient(cfg, http.value());
  auto stream = rest->StreamPodLog(Context{}, kNs, kSleepPod, "istio-proxy");
  // Opening the stream succeeds because the cut comes later, in the body, so the error can surface
  // only while draining.
  ASSERT_OK(stream);
  auto [body, err] = Drain(*stream.value());
  ASSERT_TRUE(err) << "got " << body.size() << " bytes and a clean end";
  EXPECT_LT(body.size(), kBigLog);

  sim_->SetFaults(R"([{"path":"/pods$","cut_after_bytes":2000}])");
  auto dyn = newDynamicClient(cfg, http.value());
  ASSERT_OK(dyn);
  auto pods = testing::ListWhole(*dyn.value(), {"", "v1", "pods"}, "");
  EXPECT_FALSE(pods.ok());

  // The same client goes on working afterwards.
  sim_->SetFaults("[]");
  // This path also ends in /pods, so it would match the fault above had that not been cleared
  // first.
  auto again = testing::ListWhole(*dyn.value(), {"", "v1", "pods"}, kNs);
  ASSERT_OK(again);
  EXPECT_EQ(again.value()->doc()["items"].Size(), 5u);
  EXPECT_EQ(Protocols(*proxy), std::set<std::string>{"h2"});
}

TEST_F(Http2Test, ConnectionsEndedWithGoawayAreReplaced) {
  // nghttpx ends each client connection with GOAWAY after two streams.
  Http2ProxyOptions opts;
  opts.maxRequestsPerConnection = 2;
  auto proxy = Proxy(opts);
  ASSERT_NE(proxy, nullptr);
  RestConfig cfg = Config(*proxy);
  auto http = newHTTPClient(cfg);
  ASSERT_OK(http);
  auto dyn = newDynamicClient(cfg, http.value());
  ASSERT_OK(dyn);
  auto rest = LogClient(cfg, http.value());
  // Each round sends three lists and one log, so the limit of two falls both between lists and
  // after a log stream.
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    for (const char* ns : {"istio-system", "bookinfo", "prod"}) {
      auto pods = testing::ListWhole(*dyn.value(), {"", "v1", "pods"}, ns);
      ASSERT_OK(pods);
      EXPECT_GT(pods.value()->doc()["items"].Size(), 0u);
    }
    auto stream = rest->StreamPodLog(Context{}, kNs, kSleepPod, "app");
    ASSERT_OK(stream);
    auto [body, err] = Drain(*stream.value());
    EXPECT_OK(err);
    EXPECT_EQ(body, sim_->ContainerLog(kNs, kSleepPod, "app"));
  }
  EXPECT_EQ(sim_->Requests().size(), 16u);
  EXPECT_EQ(Protocols(*proxy), std::set<std::string>{"h2"});
  // 16 requests at no more than two per connection need at least 8 connections.
  EXPECT_GE(Connections(*proxy), 8u);
}

}  // namespace
}  // namespace meshgather
