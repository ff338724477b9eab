// End to end over HTTP/2: a whole collection through nghttpx (Debian's
// HTTP/2 reverse proxy) in front of the simulated server, with connections
// that the proxy ends with GOAWAY every few streams.
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testutil/bundle_reader.h"
#include "testutil/daemons.h"
#include "testutil/run_binary.h"
#include "testutil/sim_server.h"

namespace meshgather::testing {
namespace {

TEST(Http2CollectTest, WholeCollectionThroughAnHttp2Proxy) {
  TempDir tmp;
  // The small mesh, answers above 4 KiB compressed for clients that ask,
  // and one log of 4 MiB.
  std::string mesh = tmp.path() + "/mesh.json";
  WriteFileOrDie(
      mesh,
      R"({"base":"small","gzipThreshold":4096,"logs":{)"
      R"("istio-system/istiod-7d4f8b9c6d-x2k4m/discovery":{"generate":4194304,"style":"istiod"}}})");
  auto sim = SimServer::Start({mesh, {}});
  ASSERT_NE(sim, nullptr);
  std::string why;
  Http2ProxyOptions opts;
  opts.maxRequestsPerConnection = 5;
  auto proxy = StartHttp2Proxy(*sim, opts, &why);
  ASSERT_NE(proxy, nullptr) << why;

  std::string kubeconfig = tmp.path() + "/kubeconfig";
  WriteFileOrDie(kubeconfig,
                 "apiVersion: v1\nkind: Config\nclusters:\n- name: h2\n  cluster:\n    server: " +
                     proxy->url + "\n    certificate-authority: " + sim->ca_file() +
                     "\ncontexts:\n- name: h2\n  context: {cluster: h2, user: u}\n"
                     "current-context: h2\nusers:\n- name: u\n  user:\n    token: " +
                     sim->token() + "\n");
  FakeIstioctl istioctl;
  TempDir work, home;
  RunOptions run;
  run.cwd = work.path();
  run.env = MeshgatherTestEnv(kubeconfig, home.path());
  ProcessOutput r = RunBinary({MeshgatherBinary()}, run);
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  std::string bundle;
  for (const auto& e : std::filesystem::directory_iterator(work.path()))
    if (e.path().filename().string().rfind("istio_bundle_", 0) == 0) bundle = e.path();
  ASSERT_FALSE(bundle.empty());
  std::vector<std::string> entries = ListBundle(bundle);
  EXPECT_THAT(entries,
              ::testing::Contains("k8s_resources/networking.istio.io/v1/virtualservices.yaml"));
  for (const auto& [pod, container] : std::vector<std::pair<std::string, std::string>>{
           {"istiod-7d4f8b9c6d-x2k4m", "discovery"}, {"sleep-6c8f9d7b5-w4r9z", "app"}}) {
    EXPECT_TRUE(
        ReadBundleEntry(bundle, "pod_logs/istio-system/" + pod + "/" + container + ".log") ==
        sim->ContainerLog("istio-system", pod, container))
        << pod << "/" << container;
  }
  EXPECT_THAT(ReadBundleEntry(bundle, "logs"), ::testing::Not(::testing::HasSubstr("level=ERROR")));
  // Answers came compressed; the entries hold what they decode to.
  EXPECT_FALSE(sim->GzipAnswers().empty());

  // Every request went over HTTP/2, on more than one connection.
  std::ifstream access(proxy->dir + "/access.log");
  std::set<std::string> protocols, ports;
  size_t requests = 0;
  for (std::string line; std::getline(access, line);) {
    std::istringstream in(line);
    std::string alpn, port;
    in >> alpn >> port;
    protocols.insert(alpn);
    ports.insert(port);
    ++requests;
  }
  EXPECT_EQ(protocols, std::set<std::string>{"h2"});
  EXPECT_EQ(requests, sim->Requests().size());
  EXPECT_GT(ports.size(), requests / 5);
}

}  // namespace
}  // namespace meshgather::testing
