// End to end through a cluster's proxy-url with credentials (tinyproxy on
// loopback): the run works, and the proxy's password is in no output, no
// error text and no byte of the bundle, also when the proxy is unreachable.
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testutil/bundle_reader.h"
#include "testutil/daemons.h"
#include "testutil/run_binary.h"
#include "testutil/sim_server.h"

namespace meshgather::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// One constant for the proxy's setup, the kubeconfig and the searches, so the text searched for is
// the one in use.
constexpr char kPassword[] = "Prx-pass-5150";

// The certificate authority is the simulated server's, because TLS runs through the proxy's tunnel
// to that server.
std::string Kubeconfig(const SimServer& sim, const std::string& proxy_url) {
  return "apiVersion: v1\nkind: Config\nclusters:\n- name: c\n  cluster:\n    server: " +
         sim.url() + "\n    certificate-authority: " + sim.ca_file() +
         "\n    proxy-url: " + proxy_url +
         "\ncontexts:\n- name: c\n  context: {cluster: c, user: u}\ncurrent-context: c\n"
         "users:\n- name: u\n  user:\n    token: " +
         sim.token() + "\n";
}

TEST(ProxyCollectTest, PasswordOfTheProxyIsNeverShown) {
  auto sim = SimServer::Start();
  ASSERT_NE(sim, nullptr);
  std::string why;
  auto proxy = StartHttpProxy(std::string("alice:") + kPassword, &why);
  ASSERT_NE(proxy, nullptr) << why;
  FakeIstioctl istioctl;
  TempDir tmp, home;
  std::string hostport = proxy->url.substr(7);
  int closed = FreeLoopbackPort();
  // The first pass uses the running proxy, the second a port where nothing listens.
  for (const std::string& target : {hostport, "127.0.0.1:" + std::to_string(closed)}) {
    SCOPED_TRACE(target);
    // A fresh directory for each pass, so the bundle found below belongs to this run.
    TempDir work;
    std::string kubeconfig = tmp.path() + "/kubeconfig";
    WriteFileOrDie(kubeconfig,
                   Kubeconfig(*sim, std::string("http://alice:") + kPassword + "@" + target));
    RunOptions run;
    run.cwd = work.path();
    run.env = MeshgatherTestEnv(kubeconfig, home.path());
    run.env["NO_PROXY"] = "*";  // the cluster's proxy is used all the same
    ProcessOutput r = RunBinary({MeshgatherBinary()}, run);
    bool up = target == hostport;
    EXPECT_EQ(r.status, up ? 0 : 1) << r.err;
    EXPECT_THAT(r.out + r.err, Not(HasSubstr(kPassword)));
    if (!up) {
      // The error names the proxy by scheme, host and port, without the user and password from the
      // kubeconfig.
      EXPECT_THAT(r.err, HasSubstr("proxyconnect http://" + target + ": "));
    }
    std::string bundle;
    for (const auto& e : std::filesystem::directory_iterator(work.path()))
      if (e.path().filename().string().rfind("istio_bundle_", 0) == 0) bundle = e.path();
    // A bundle is expected from the failed run too, as its log could also carry the password.
    ASSERT_FALSE(bundle.empty());
    // Searched in decompressed form, because compression would hide the password.
    RunResult raw = RunCommand({"gzip", "-dc", bundle});
    ASSERT_EQ(raw.exit_code(), 0);
    // Guards the search below, which would pass on empty output.
    EXPECT_GT(raw.out.size(), 1000u);
    EXPECT_THAT(raw.out, Not(HasSubstr(kPassword)));
    if (!up) {
      EXPECT_THAT(raw.out, HasSubstr("proxyconnect http://" + target + ": "));
    }
  }
  // Shows that the successful pass really collected from the server.
  EXPECT_GT(sim->Requests().size(), 10u);
}

}  // namespace
}  // namespace meshgather::testing
