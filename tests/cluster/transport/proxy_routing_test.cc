// Requests through real proxies from Debian on loopback (tinyproxy, stunnel
// in front of it, danted), compression both ways, and system roots from
// SSL_CERT_FILE / SSL_CERT_DIR.
// ctest: slow *
#include <stdlib.h>
#include <sys/stat.h>

#include <map>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cluster/client.h"
#include "cluster/transport/http_client.h"
#include "testutil/daemons.h"
#include "testutil/env.h"
#include "testutil/run_binary.h"
#include "testutil/sim_server.h"
#include "testutil/whole_list.h"

namespace meshgather {
namespace {

using ::testing::HasSubstr;
using testing::LoopbackServer;
using ::testing::Not;
using testing::RunCommand;
using testing::ScopedEnv;
using testing::SimServer;
using testing::TempDir;
using testing::WriteFileOrDie;

constexpr char kUser[] = "alice";
constexpr char kPassword[] = "pr0xy-Secret-77";
const GroupVersionResource kPods{"", "v1", "pods"};

// No proxy variables at all, whatever the test runner's environment holds.
std::map<std::string, std::optional<std::string>> Clean(
    std::map<std::string, std::optional<std::string>> extra = {}) {
  std::map<std::string, std::optional<std::string>> env;
  for (const char* k : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY",
                        "no_proxy", "ALL_PROXY", "all_proxy", "SSL_CERT_FILE", "SSL_CERT_DIR"}) {
    env[k] = std::nullopt;
  }
  for (auto& [k, v] : extra) env[k] = v;
  return env;
}

class ProxyRoutingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    std::string mesh = dir_->path() + "/mesh.json";
    // Answers above 1 KiB are compressed for clients that ask.
    WriteFileOrDie(mesh, R"({"base":"small","gzipThreshold":1024})");
    sim_ = SimServer::Start({mesh, {}}).release();
  }
  static void TearDownTestSuite() {
    delete sim_;
    delete dir_;
    sim_ = nullptr;
    dir_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(sim_, nullptr);
    sim_->ClearRequests();
  }

  std::string Port() const { return sim_->url().substr(sim_->url().rfind(':') + 1); }

  RestConfig Config(const std::string& proxy_url = "") {
    RestConfig cfg;
    cfg.host = sim_->url();
    cfg.caFile = sim_->ca_file();
    cfg.bearerToken = sim_->token();
    cfg.proxyUrl = proxy_url;
    return cfg;
  }

  // Lists the pods of istio-system; "" on success, else the error text.
  std::string ListPods(const RestConfig& cfg) {
    auto http = newHTTPClient(cfg);
    if (!http.ok()) return "client: " + http.error().message();
    auto dyn = newDynamicClient(cfg, http.value());
    if (!dyn.ok()) return "client: " + dyn.error().message();
    auto list = testing::ListWhole(*dyn.value(), kPods, "istio-system");
    if (!list.ok()) return list.error().message();
    if (list.value()->doc()["items"].Size() != 5u) return "wrong list";
    return "";
  }

  std::unique_ptr<LoopbackServer> HttpProxy(const std::string& auth) {
    std::string why;
    auto p = testing::StartHttpProxy(auth, &why);
    if (!p && !why.empty()) ADD_FAILURE() << why << " (scripts/install-deps.sh installs it)";
    return p;
  }

  // A proxy URL with the test's credentials.
  static std::string WithAuth(const std::string& url) {
    size_t sep = url.find("://") + 3;
    return url.substr(0, sep) + kUser + ":" + kPassword + "@" + url.substr(sep);
  }

  static int Tunnels(const LoopbackServer& proxy, const std::string& target) {
    std::string log = proxy.daemon->Log();
    int n = 0;
    for (size_t pos = 0; (pos = log.find("CONNECT " + target, pos)) != std::string::npos; ++pos)
      ++n;
    return n;
  }

  static SimServer* sim_;
  static TempDir* dir_;
};

SimServer* ProxyRoutingTest::sim_ = nullptr;
TempDir* ProxyRoutingTest::dir_ = nullptr;

TEST_F(ProxyRoutingTest, ClusterProxyCarriesEveryRequestWhateverNoProxySays) {
  auto proxy = HttpProxy(std::string(kUser) + ":" + kPassword);
  ASSERT_NE(proxy, nullptr);
  ScopedEnv env(Clean({{"NO_PROXY", "*"},
                       {"no_proxy", "127.0.0.1,localhost"},
                       {"HTTPS_PROXY", "http://127.0.0.1:1"}}));
  EXPECT_EQ(ListPods(Config(WithAuth(proxy->url))), "");
  EXPECT_EQ(Tunnels(*proxy, "127.0.0.1:" + Port()), 1);

  // A wrong password: the proxy refuses, and the text says so without it.
  std::string refused = ListPods(
      Config("http://" + std::string(kUser) + ":wrong-" + kPassword + "@" + proxy->url.substr(7)));
  EXPECT_THAT(refused, HasSubstr("proxyconnect " + proxy->url + ": "));
  EXPECT_THAT(refused, Not(HasSubstr(kPassword)));

  // Nothing listens: a connection failure with the proxy, named without
  // its credentials.
  int closed = testing::FreeLoopbackPort();
  std::string down = ListPods(Config("http://" + std::string(kUser) + ":" + kPassword +
                                     "@127.0.0.1:" + std::to_string(closed)));
  EXPECT_THAT(down, HasSubstr("proxyconnect http://127.0.0.1:" + std::to_string(closed) + ": "));
  EXPECT_THAT(down, Not(HasSubstr(kPassword)));
  EXPECT_THAT(down, Not(HasSubstr(kUser)));

  // A scheme kubectl does not take.
  std::string ftp =
      ListPods(Config(std::string("ftp://") + kUser + ":" + kPassword + "@127.0.0.1:1"));
  EXPECT_EQ(ftp,
            std::string("client: invalid 'proxy-url' \"ftp://") + kUser +
                ":xxxxx@127.0.0.1:1\": unsupported scheme \"ftp\", must be http, https, or socks5");
}

TEST_F(ProxyRoutingTest, EnvironmentProxyByGoRules) {
  auto proxy = HttpProxy("");
  ASSERT_NE(proxy, nullptr);
  // "LOCALHOST" is not exactly localhost, so it may go through a proxy
  // (the proxy resolves it to 127.0.0.1).
  RestConfig upper = Config();
  upper.host = "https://LOCALHOST:" + Port();
  {
    ScopedEnv env(Clean({{"HTTPS_PROXY", proxy->url}, {"ALL_PROXY", "http://127.0.0.1:1"}}));
    EXPECT_EQ(ListPods(upper), "");
    EXPECT_EQ(Tunnels(*proxy, "LOCALHOST:" + Port()), 1);
    // Loopback addresses and localhost go direct.
    EXPECT_EQ(ListPods(Config()), "");
    RestConfig local = Config();
    local.host = "https://localhost:" + Port();
    EXPECT_EQ(ListPods(local), "");
    EXPECT_EQ(Tunnels(*proxy, "127.0.0.1:"), 0);
    EXPECT_EQ(Tunnels(*proxy, "localhost:"), 0);
  }
  {
    // NO_PROXY wins over the environment's proxy; HTTP_PROXY is not for
    // https servers; ALL_PROXY is never read.
    ScopedEnv env(Clean(
        {{"https_proxy", "http://127.0.0.1:1"}, {"no_proxy", ".example.com,LocalHost:" + Port()}}));
    EXPECT_EQ(ListPods(upper), "");
    ScopedEnv env2(Clean({{"HTTP_PROXY", "http://127.0.0.1:1"},
                          {"ALL_PROXY", "http://127.0.0.1:1"},
                          {"all_proxy", "socks5://127.0.0.1:1"}}));
    EXPECT_EQ(ListPods(upper), "");
  }
  EXPECT_EQ(Tunnels(*proxy, "LOCALHOST:" + Port()), 1);
}

TEST_F(ProxyRoutingTest, HttpsProxyIsTrustedAsTheServerIs) {
  auto plain = HttpProxy("");
  ASSERT_NE(plain, nullptr);
  std::string why;
  // stunnel with the server's own certificate: the kubeconfig's CA trusts it.
  auto trusted = testing::StartTlsFront(*plain, sim_->dir() + "/server.crt",
                                        sim_->dir() + "/server.key", &why);
  ASSERT_NE(trusted, nullptr) << why;
  ScopedEnv env(Clean());
  EXPECT_EQ(ListPods(Config(WithAuth(trusted->url))), "");
  EXPECT_EQ(Tunnels(*plain, "127.0.0.1:" + Port()), 1);

  // A proxy certificate that no authority of the cluster signed.
  TempDir certs;
  RunCommand({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
              "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", certs.path() + "/k.pem", "-out",
              certs.path() + "/c.pem", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
              "subjectAltName=IP:127.0.0.1"});
  auto untrusted =
      testing::StartTlsFront(*plain, certs.path() + "/c.pem", certs.path() + "/k.pem", &why);
  ASSERT_NE(untrusted, nullptr) << why;
  std::string err = ListPods(Config(WithAuth(untrusted->url)));
  EXPECT_THAT(err, HasSubstr("proxyconnect " + untrusted->url + ": "));
  EXPECT_THAT(err, Not(HasSubstr(kPassword)));
  EXPECT_EQ(Tunnels(*plain, "127.0.0.1:" + Port()), 1);
  // insecure-skip-tls-verify covers the proxy as well.
  RestConfig insecure = Config(untrusted->url);
  insecure.caFile.clear();
  insecure.insecure = true;
  EXPECT_EQ(ListPods(insecure), "");
  EXPECT_EQ(Tunnels(*plain, "127.0.0.1:" + Port()), 2);
}

TEST_F(ProxyRoutingTest, Socks5Proxy) {
  std::string why;
  auto socks = testing::StartSocksProxy(&why);
  ASSERT_NE(socks, nullptr) << why;
  ScopedEnv env(Clean({{"NO_PROXY", "*"}}));
  EXPECT_EQ(ListPods(Config(socks->url)), "");
  EXPECT_THAT(socks->daemon->Log(), HasSubstr("127.0.0.1." + Port()));
}

TEST_F(ProxyRoutingTest, GzipUnlessTheClusterDisablesIt) {
  ScopedEnv env(Clean());
  EXPECT_EQ(ListPods(Config()), "");
  std::vector<std::string> gz = sim_->GzipAnswers();
  ASSERT_EQ(gz.size(), 1u);
  EXPECT_THAT(gz[0], ::testing::StartsWith("/api/v1/namespaces/istio-system/pods "));

  sim_->ClearRequests();
  RestConfig plain = Config();
  plain.disableCompression = true;
  EXPECT_EQ(ListPods(plain), "");
  EXPECT_TRUE(sim_->GzipAnswers().empty());
  EXPECT_EQ(sim_->Requests().size(), 1u);
}

TEST_F(ProxyRoutingTest, SystemRootsFromSslCertFileAndDir) {
  RestConfig cfg = Config();
  cfg.caFile.clear();  // no authority in the kubeconfig
  {
    ScopedEnv env(Clean());
    EXPECT_THAT(ListPods(cfg), HasSubstr("certificate"));  // the system's bundle does not know it
  }
  {
    ScopedEnv env(Clean({{"SSL_CERT_FILE", sim_->ca_file()}}));
    EXPECT_EQ(ListPods(cfg), "");
  }
  TempDir a, b;
  WriteFileOrDie(b.path() + "/private-ca", testing::ReadFileOrDie(sim_->ca_file()));
  {
    // Every directory of the list counts, whatever the file names.
    ScopedEnv env(Clean(
        {{"SSL_CERT_DIR", a.path() + ":" + b.path()}, {"SSL_CERT_FILE", a.path() + "/none"}}));
    EXPECT_EQ(ListPods(cfg), "");
  }
  {
    ScopedEnv env(Clean({{"SSL_CERT_DIR", a.path()}, {"SSL_CERT_FILE", a.path() + "/none"}}));
    EXPECT_THAT(ListPods(cfg),
                HasSubstr("x509: failed to load system roots and no roots provided"));
  }
}

}  // namespace
}  // namespace meshgather
