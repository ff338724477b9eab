// The clients against the simulated API server: credentials, trust,
// discovery, list failures and the log stream.
// ctest: slow *
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/interrupt.h"
#include "cluster/api/api_clients.h"
#include "cluster/client.h"
#include "cluster/kubeconfig/in_cluster.h"
#include "cluster/kubeconfig/kubeconfig.h"
#include "cluster/transport/http_client.h"
#include "testutil/env.h"
#include "testutil/read.h"
#include "testutil/run_binary.h"
#include "testutil/sanitizers.h"
#include "testutil/seam.h"
#include "testutil/sim_server.h"
#include "testutil/status.h"
#include "testutil/whole_list.h"

namespace meshgather {
namespace {

using testing::Drain;
using testing::ReadFileOrDie;
using testing::SimOptions;
using testing::SimServer;
using testing::TempDir;
using testing::WriteFileOrDie;

constexpr char kNs[] = "istio-system";
constexpr char kSleepPod[] = "sleep-6c8f9d7b5-w4r9z";
// The empty group is the Kubernetes core group, whose paths begin with /api/v1 where other groups
// use /apis/GROUP/VERSION.
const GroupVersionResource kPods{"", "v1", "pods"};

bool Contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

// Quotes a string for the JSON that the fake plugins print. It escapes newline, quote and
// backslash, which covers tokens and PEM text; a line end in a certificate becomes the two
// characters \n. Other control characters pass through unchanged, so input must not hold them.
std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// One simulated server serves the whole suite, and each test starts with no faults and an empty
// request log. The token and the basic credentials are not reset by SetUp, so a test that changes
// them must put them back before it ends. Retry waits are recorded in sleeps_ and take no real
// time.
class SimClientTest : public ::testing::Test {
 protected:
  // release() passes ownership to the static pointer, which TearDownTestSuite deletes. A failed
  // start leaves it null, and SetUp reports that.
  static void SetUpTestSuite() { sim_ = SimServer::Start().release(); }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }
  void SetUp() override {
    // A fatal failure in SetUp keeps gtest from running the test body, so the bodies can use sim_
    // without checking it.
    ASSERT_NE(sim_, nullptr);
    sim_->SetFaults("[]");
    sim_->ClearRequests();
  }

  // The working base that the tests vary. A test of another credential clears bearerToken first;
  // otherwise the token could be what the server accepted.
  RestConfig TokenConfig() {
    RestConfig cfg;
    cfg.host = sim_->url();
    cfg.caFile = sim_->ca_file();
    cfg.bearerToken = sim_->token();
    return cfg;
  }

  // The simulated server with credentials from the exec plugin `command`
  // (client.authentication.k8s.io/v1) only.
  RestConfig ExecConfig(const std::string& command, const std::string& interactiveMode = "") {
    RestConfig cfg = TokenConfig();
    cfg.bearerToken.clear();
    cfg.hasExec = true;
    cfg.exec.apiVersion = "client.authentication.k8s.io/v1";
    cfg.exec.interactiveMode = interactiveMode;
    cfg.exec.command = command;
    return cfg;
  }

  // Builds new clients for every call. An error from building them comes back in the same way as
  // one from the list itself, so a test of a failure has to look at the code or the text to know
  // which step failed.
  Result<std::unique_ptr<testing::WholeList>> ListPods(const RestConfig& cfg) {
    auto http = newHTTPClient(cfg);
    if (!http.ok()) return http.error();
    auto dyn = newDynamicClient(cfg, http.value());
    if (!dyn.ok()) return dyn.error();
    return testing::ListWhole(*dyn.value(), kPods, kNs);
  }

  std::unique_ptr<RestClient> LogClient(const RestConfig& cfg) {
    auto http = newHTTPClient(cfg);
    EXPECT_OK(http);
    // Pods live in the core group, so the client is pointed at /api and v1. The change is made on
    // a copy because cfg belongs to the caller.
    RestConfig copy = cfg;
    copy.apiPath = "/api";
    copy.groupVersionVersion = "v1";
    auto rest = newRESTClient(copy, http.value());
    EXPECT_OK(rest);
    return std::move(rest.value());
  }

  // An entry reads as method, path with query, status and the kind of credential the server
  // accepted, for example "GET /apis 200 token". With no requests the result is empty, so a
  // comparison fails cleanly and back() is not called on an empty vector.
  std::string LastRequest() {
    auto reqs = sim_->Requests();
    return reqs.empty() ? "" : reqs.back();
  }

  // Matching only the start of an entry leaves out query, status and credential kind, so refused
  // tries and the one that succeeded count alike.
  int CountRequests(const std::string& prefix) {
    int n = 0;
    for (const auto& r : sim_->Requests()) n += r.rfind(prefix, 0) == 0;
    return n;
  }

  static SimServer* sim_;
  // Seconds of each retry wait, in order. It is declared before sleep_ so that it is destroyed
  // after it, since the replacement function writes here.
  std::vector<int> sleeps_;
  testing::ScopedSeam<decltype(retrySleep)> sleep_{retrySleep,
                                                   [this](const Context&, std::chrono::seconds s) {
                                                     sleeps_.push_back(static_cast<int>(s.count()));
                                                   }};
  TempDir tmp_;
};

SimServer* SimClientTest::sim_ = nullptr;

// A list that succeeds does not tell which credential was used, so each case also compares the
// kind the server logged. Token, token file and exec token must all arrive as "token", the
// certificate forms as "cert".
TEST_F(SimClientTest, EveryCredentialKind) {
  const std::string script_dir = tmp_.path();
  // Writes a plugin that prints a prepared ExecCredential and returns its path. The JSON sits in a
  // file of its own and is printed with cat, so it needs no shell quoting. Its apiVersion is the
  // same v1beta1 that the exec cases below set in their config.
  auto exec_script = [&](const std::string& name, const std::string& status_json) {
    std::string answer = script_dir + "/" + name + ".json";
    WriteFileOrDie(
        answer,
        R"({"apiVersion":"client.authentication.k8s.io/v1beta1","kind":"ExecCredential","status":)" +
            status_json + "}");
    std::string path = script_dir + "/" + name;
    WriteFileOrDie(path, "#!/bin/sh\ncat " + answer + "\n");
    // The plugin is started as a program of its own, so it needs the execute permission.
    chmod(path.c_str(), 0755);
    return path;
  };
  const std::string cert = ReadFileOrDie(sim_->client_cert_file());
  const std::string key = ReadFileOrDie(sim_->client_key_file());
  // The file ends in a newline that is not part of the token; the list only succeeds if the client
  // strips it.
  WriteFileOrDie(script_dir + "/tokenfile", sim_->token() + "\n");
  // This is state of the shared server, so it is taken back at the end of the test.
  sim_->SetBasicAuth("admin:s3cret");

  struct Case {
    const char* name;
    std::function<void(RestConfig&)> set;
    std::string auth_kind;
  };
  // Each setter changes a fresh TokenConfig. All but the first clear the bearer token, so the new
  // credential is the only one left. The exec scripts are written when their setter runs, not when
  // this table is built.
  const Case cases[] = {
      {"token", [](RestConfig&) {}, "token"},
      {"token file",
       [&](RestConfig& c) {
         c.bearerToken.clear();
         c.bearerTokenFile = script_dir + "/tokenfile";
       },
       "token"},
      {"client certificate files",
       [&](RestConfig& c) {
         c.bearerToken.clear();
         c.certFile = sim_->client_cert_file();
         c.keyFile = sim_->client_key_file();
       },
       "cert"},
      {"client certificate data",
       [&](RestConfig& c) {
         c.bearerToken.clear();
         c.certData = cert;
         c.keyData = key;
       },
       "cert"},
      {"basic",
       [](RestConfig& c) {
         c.bearerToken.clear();
         c.username = "admin";
         c.password = "s3cret";
       },
       "basic"},
      {"exec token",
       [&](RestConfig& c) {
         c.bearerToken.clear();
         c.hasExec = true;
         c.exec.apiVersion = "client.authentication.k8s.io/v1beta1";
         c.exec.command =
             exec_script("exec-token", "{\"token\":" + JsonString(sim_->token()) + "}");
       },
       "token"},
      {"exec certificate",
       [&](RestConfig& c) {
         c.bearerToken.clear();
         c.hasExec = true;
         c.exec.apiVersion = "client.authentication.k8s.io/v1beta1";
         // PEM data spans several lines, and a JSON string cannot hold a raw newline, so
         // certificate and key both go through JsonString.
         c.exec.command =
             exec_script("exec-cert", "{\"clientCertificateData\":" + JsonString(cert) +
                                          ",\"clientKeyData\":" + JsonString(key) + "}");
       },
       "cert"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RestConfig cfg = TokenConfig();
    c.set(cfg);
    auto list = ListPods(cfg);
    ASSERT_OK(list);
    EXPECT_EQ(LastRequest(), "GET /api/v1/namespaces/istio-system/pods 200 " + c.auth_kind);
    const auto& items = list.value()->doc()["items"];
    // Fatal because items[0] must not be read from an empty array.
    ASSERT_GT(items.Size(), 0u);
    EXPECT_STREQ(items[0]["kind"].GetString(), "Pod");
  }

  // Kubeconfig files written by the server resolve to working settings.
  for (const auto& [file, kind] :
       {std::pair{sim_->kubeconfig(), "token"}, std::pair{sim_->kubeconfig_cert(), "cert"}}) {
    ClientConfigLoadingRules rules;
    rules.ExplicitPath = file;
    auto cfg = LoadKubeconfigSettings(rules);
    ASSERT_OK(cfg);
    auto list = ListPods(*cfg.value());
    ASSERT_OK(list);
    EXPECT_EQ(LastRequest(), std::string("GET /api/v1/namespaces/istio-system/pods 200 ") + kind);
  }
  sim_->SetBasicAuth("");
}

// The searched text is the tail of the refused token, so a message that quoted only the end of the
// token would be caught as well. Both error paths are covered: the list, and the log stream with
// its own wording.
TEST_F(SimClientTest, RejectedCredentialsNeverShowTheSecret) {
  RestConfig cfg = TokenConfig();
  cfg.bearerToken = "not-the-token-9f8e7d";
  auto list = ListPods(cfg);
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().code(), 401);
  EXPECT_FALSE(Contains(list.error().message(), "9f8e7d")) << list.error().message();
  auto log = LogClient(cfg)->StreamPodLog(Context{}, kNs, kSleepPod, "app");
  ASSERT_FALSE(log.ok());
  EXPECT_EQ(log.error().message(),
            std::string("the server has asked for the client to provide credentials (get pods ") +
                kSleepPod + ")");
}

TEST_F(SimClientTest, TokenFileRotation) {
  // The server moves to a new token and the file follows; the client picks
  // up the new content without being rebuilt.
  std::string file = tmp_.path() + "/token";
  WriteFileOrDie(file, sim_->token() + "\n");
  RestConfig cfg = TokenConfig();
  cfg.bearerToken.clear();
  cfg.bearerTokenFile = file;
  auto http = newHTTPClient(cfg);
  ASSERT_OK(http);
  // This one client is kept through the rotation and the removal of the file, which is what shows
  // that new content is picked up without a rebuild.
  auto dyn = newDynamicClient(cfg, http.value()).value();
  ASSERT_OK(testing::ListWhole(*dyn, kPods, kNs));
  const std::string old_token = sim_->token();
  sim_->SetToken("rotated-token-1");
  // The server has moved on but the file still holds the old token, so the request is refused with
  // 401.
  EXPECT_EQ(testing::ListWhole(*dyn, kPods, kNs).error().code(), 401);
  WriteFileOrDie(file + ".new", "rotated-token-1\n");
  // The new content is written beside the file and renamed over it. A rename replaces the name in
  // one step, so a reader finds either the whole old token or the whole new one, never a
  // half-written file.
  ASSERT_EQ(rename((file + ".new").c_str(), file.c_str()), 0);
  auto after = testing::ListWhole(*dyn, kPods, kNs);
  EXPECT_OK(after);
  // A file that goes away leaves the last good token in use.
  unlink(file.c_str());
  EXPECT_OK(testing::ListWhole(*dyn, kPods, kNs));
  // The server is shared, so later tests need the token they would have found before this one.
  sim_->SetToken(old_token);

  // An empty file and no earlier token: the request is not sent.
  WriteFileOrDie(file, "\n");
  // A new HTTP client has no earlier good token to fall back on, unlike the one above that
  // survived the loss of its file. The empty file is therefore an error here.
  auto empty_http = newHTTPClient(cfg);
  ASSERT_OK(empty_http);
  sim_->ClearRequests();
  auto empty = testing::ListWhole(*newDynamicClient(cfg, empty_http.value()).value(), kPods, kNs);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(),
            "Get \"" + sim_->url() +
                "/api/v1/namespaces/istio-system/pods\": getting token: read "
                "empty token from file \"" +
                file + "\"");
  // The failure arises before anything is sent, so the server has logged nothing since the clear.
  EXPECT_TRUE(sim_->Requests().empty());
}

// The directory stands in for a pod's service account mount with its token and ca.crt, while host
// and port come from the two environment variables. All four have to be combined for the list to
// succeed.
TEST_F(SimClientTest, InClusterSettingsReachTheServer) {
  TempDir sa;
  WriteFileOrDie(sa.path() + "/token", sim_->token() + "\n");
  WriteFileOrDie(sa.path() + "/ca.crt", ReadFileOrDie(sim_->ca_file()));
  std::string url = sim_->url();  // https://127.0.0.1:PORT
  std::string port = url.substr(url.rfind(':') + 1);
  testing::ScopedEnv env(
      {{"KUBERNETES_SERVICE_HOST", "127.0.0.1"}, {"KUBERNETES_SERVICE_PORT", port}});
  auto cfg = InClusterConfigFrom(sa.path());
  ASSERT_OK(cfg);
  auto list = ListPods(*cfg.value());
  ASSERT_OK(list);
  EXPECT_EQ(LastRequest(), "GET /api/v1/namespaces/istio-system/pods 200 token");
}

TEST_F(SimClientTest, K8sClientsFromAKubeconfig) {
  // Outside a pod the kubeconfig decides; one HTTP client serves the lists.
  testing::ScopedEnv env(
      {{"KUBERNETES_SERVICE_HOST", std::nullopt}, {"KUBERNETES_SERVICE_PORT", std::nullopt}});
  auto clients = k8sClients(sim_->kubeconfig());
  ASSERT_OK(clients);
  EXPECT_EQ(clients.value().config->host, sim_->url());
  auto list = testing::ListWhole(*clients.value().dynamicClient, kPods, kNs);
  ASSERT_OK(list);
  // A path given explicitly must exist: the error names it, and no other source of settings is
  // tried in its place.
  auto missing = k8sClients(tmp_.path() + "/nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "error resolving kubeconfig: stat " + tmp_.path() + "/nope: no such file or directory");
}

// The plugins append a line to the runs file each time they start, so the number of newlines in it
// is the number of runs.
TEST_F(SimClientTest, ExecCredentialIsCachedUntilItExpires) {
  std::string runs = tmp_.path() + "/runs";
  // One plugin per expiry: the credential is cached per plugin configuration.
  auto plugin = [&](const std::string& expiry) {
    std::string answer = tmp_.path() + "/answer-" + expiry + ".json";
    WriteFileOrDie(answer, R"({"apiVersion":"client.authentication.k8s.io/v1","status":{"token":)" +
                               JsonString(sim_->token()) + ",\"expirationTimestamp\":\"" + expiry +
                               "\"}}");
    std::string path = tmp_.path() + "/plugin-" + expiry;
    WriteFileOrDie(path, "#!/bin/sh\necho run >> " + runs + "\ncat " + answer + "\n");
    chmod(path.c_str(), 0755);
    return path;
  };
  // Three lists go through one client. A credential good until 2999 is fetched once and reused, so
  // 1 run; one that expired in 2000 is never fresh, so each list starts the plugin again, 3 runs.
  for (const auto& [expiry, want_runs] :
       {std::pair{"2999-01-01T00:00:00Z", 1}, std::pair{"2000-01-01T00:00:00Z", 3}}) {
    SCOPED_TRACE(expiry);
    // Starts the count at zero, as the plugin creates the file again when it appends. On the first
    // pass there is nothing to remove and the failed unlink does not matter.
    unlink(runs.c_str());
    RestConfig cfg = ExecConfig(plugin(expiry), "IfAvailable");
    auto http = newHTTPClient(cfg);
    ASSERT_OK(http);
    auto dyn = newDynamicClient(cfg, http.value()).value();
    for (int i = 0; i < 3; ++i) ASSERT_OK(testing::ListWhole(*dyn, kPods, kNs));
    std::string log = ReadFileOrDie(runs);
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), want_runs);
  }
  // After a 401 the plugin runs again for the next request; the 401 itself
  // is still the answer of the request that got it.
  {
    // Here the file is more than a counter: its absence tells the plugin that this is its first
    // run, so it must be gone before the first list.
    unlink(runs.c_str());
    std::string good = tmp_.path() + "/good.json";
    std::string bad = tmp_.path() + "/bad.json";
    // No expirationTimestamp is given, so only a refusal by the server makes the client ask the
    // plugin again.
    WriteFileOrDie(good, R"({"apiVersion":"client.authentication.k8s.io/v1","status":{"token":)" +
                             JsonString(sim_->token()) + "}}");
    WriteFileOrDie(
        bad, R"({"apiVersion":"client.authentication.k8s.io/v1","status":{"token":"stale"}})");
    std::string path = tmp_.path() + "/refreshing";
    // The script looks for the runs file before it appends to it. Run 1 finds none, prints the
    // stale token and then creates the file; run 2 finds it and prints the good token. Appending
    // first would make even run 1 print the good one.
    WriteFileOrDie(path, "#!/bin/sh\nif [ -e " + runs + " ]; then cat " + good + "; else cat " +
                             bad + "; fi\necho run >> " + runs + "\n");
    chmod(path.c_str(), 0755);
    RestConfig cfg = ExecConfig(path, "Never");
    auto http = newHTTPClient(cfg);
    ASSERT_OK(http);
    auto dyn = newDynamicClient(cfg, http.value()).value();
    EXPECT_EQ(testing::ListWhole(*dyn, kPods, kNs).error().code(), 401);
    EXPECT_OK(testing::ListWhole(*dyn, kPods, kNs));
    EXPECT_OK(testing::ListWhole(*dyn, kPods, kNs));
    std::string log = ReadFileOrDie(runs);
    // Two runs for three lists: the stale token, the good one after the 401, and no run for the
    // third list, which reuses the good token.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);
  }

  RestConfig missing = ExecConfig("no-such-credential-helper");
  // The hint from the config follows the error after a blank line, which is what the last check of
  // this test looks for.
  missing.exec.installHint = "brew install helper";
  auto list = ListPods(missing);
  ASSERT_FALSE(list.ok());
  EXPECT_TRUE(
      Contains(list.error().message(),
               "\": getting credentials: exec: executable no-such-credential-helper not found"))
      << list.error().message();
  EXPECT_TRUE(Contains(list.error().message(), "\n\nbrew install helper"));
}

// Every client of a run shares the plugin's credential: the plugin runs once,
// and once more after the server refused the credential.
TEST_F(SimClientTest, ExecPluginRunsOnceForAllClients) {
  const std::string runs = tmp_.path() + "/runs";
  const std::string path = tmp_.path() + "/shared-plugin";
  // The plugin reads the server's token file each time it runs, so after SetToken the same script
  // prints the new token. It has to stay unchanged, as the credential is cached per plugin
  // configuration. The inner cat also drops the file's final newline, as shell command
  // substitution does.
  WriteFileOrDie(
      path,
      "#!/bin/sh\necho run >> " + runs +
          "\nprintf "
          "'{\"apiVersion\":\"client.authentication.k8s.io/v1\",\"status\":{\"token\":\"%s\"}}' "
          "\"$(cat " +
          sim_->dir() + "/token)\"\n");
  chmod(path.c_str(), 0755);
  // Reads the runs file, so it may be called only after the plugin has run at least once.
  auto count = [&] {
    std::string log = ReadFileOrDie(runs);
    return std::count(log.begin(), log.end(), '\n');
  };
  RestConfig cfg = ExecConfig(path, "Never");
  auto http = newHTTPClient(cfg);
  ASSERT_OK(http);
  auto dyn = newDynamicClient(cfg, http.value()).value();
  auto disco = newDiscoveryClient(cfg, nullptr);  // a client of its own
  ASSERT_OK(disco);
  auto rest = newRESTClient(cfg, nullptr).value();  // a client of its own
  ASSERT_OK(testing::ListWhole(*dyn, kPods, kNs));
  ServerResources res = disco.value()->ServerGroupsAndResources(Context());
  EXPECT_OK(res.err);
  auto log = rest->StreamPodLog(Context{}, kNs, kSleepPod, "app");
  ASSERT_OK(log);
  EXPECT_OK(log.value()->Close());
  // A list, a discovery and a log stream through three separate clients have needed one run
  // between them.
  EXPECT_EQ(count(), 1);

  // A refused credential is replaced once, whichever client asks next.
  const std::string old_token = sim_->token();
  sim_->SetToken("rotated-" + old_token);
  // Only the dynamic client sees the refusal. The discovery client's next request then runs the
  // plugin, and the dynamic client's second list uses that result without another run, so the
  // count goes from 1 to 2.
  EXPECT_EQ(testing::ListWhole(*dyn, kPods, kNs).error().code(), 401);
  EXPECT_OK(disco.value()->ServerGroupsAndResources(Context()).err);
  EXPECT_OK(testing::ListWhole(*dyn, kPods, kNs));
  EXPECT_EQ(count(), 2);
  sim_->SetToken(old_token);
}

// Failures of trust are transport errors: no HTTP answer exists, so the message begins with the
// request's method and URL and goes on with the cause.
TEST_F(SimClientTest, ServerTrust) {
  struct Case {
    const char* name;
    std::function<void(RestConfig&)> set;
    std::string want_error;  // empty: success
  };
  const Case cases[] = {
      {"right CA", [](RestConfig&) {}, ""},
      {"wrong CA", [](RestConfig& c) { c.caFile = sim_->wrong_ca_file(); },
       "SSL certificate problem"},
      {"system CAs only", [](RestConfig& c) { c.caFile.clear(); }, "SSL certificate problem"},
      {"insecure",
       [](RestConfig& c) {
         c.caFile.clear();
         c.insecure = true;
       },
       ""},
      {"CA from data",
       [](RestConfig& c) {
         // The file has to be read before the next line clears its path.
         c.caData = ReadFileOrDie(c.caFile);
         c.caFile.clear();
       },
       ""},
      {"tls-server-name the certificate names",
       [](RestConfig& c) { c.tlsServerName = "localhost"; }, ""},
      {"tls-server-name the certificate lacks",
       [](RestConfig& c) { c.tlsServerName = "api.example.test"; }, "api.example.test"},
      {"client certificate of another CA",
       [](RestConfig& c) {
         c.bearerToken.clear();
         c.certFile = sim_->wrong_client_cert_file();
         c.keyFile = sim_->wrong_client_key_file();
       },
       "Get \""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RestConfig cfg = TokenConfig();
    c.set(cfg);
    auto list = ListPods(cfg);
    if (c.want_error.empty()) {
      EXPECT_OK(list);
    } else {
      ASSERT_FALSE(list.ok());
      EXPECT_TRUE(Contains(list.error().message(), c.want_error)) << list.error().message();
      EXPECT_EQ(list.error().message().rfind(
                    "Get \"" + sim_->url() + "/api/v1/namespaces/istio-system/pods\": ", 0),
                0u)
          << list.error().message();
      // The bearer token must not show up in a transport error either.
      EXPECT_FALSE(Contains(list.error().message(), sim_->token()));
    }
  }
}

// The message of a Status body is passed on as it is. For other bodies the text follows from the
// HTTP code, and the 500 case quotes the body with its outer white space removed.
TEST_F(SimClientTest, ListFailures) {
  struct Case {
    const char* name;
    std::string faults;
    std::string want;
    int code;
  };
  // Each fault's path is a pattern, and "/pods$" matches the list but not paths that go on after
  // pods, such as a pod's log. The binary 502 body cannot be quoted and becomes "unknown"; the 404
  // and 409 texts leave the body out.
  const Case cases[] = {
      {"Status body gives its message",
       R"([{"path":"/pods$","status":403,"message":"pods is forbidden: User \"x\" cannot list resource \"pods\" in API group \"\" in the namespace \"istio-system\""}])",
       "pods is forbidden: User \"x\" cannot list resource \"pods\" in API group \"\" in the "
       "namespace \"istio-system\"",
       403},
      {"plain text 500",
       R"([{"path":"/pods$","status":500,"body":"  backend exploded\n","content_type":"text/plain"}])",
       "an error on the server (\"backend exploded\") has prevented the request from succeeding",
       500},
      {"binary 502",
       R"([{"path":"/pods$","status":502,"body":"\u0001\u0002","content_type":"application/octet-stream"}])",
       "an error on the server (\"unknown\") has prevented the request from succeeding", 502},
      {"JSON that is no Status", R"([{"path":"/pods$","status":404,"body":"{\"kind\":\"Nope\"}"}])",
       "the server could not find the requested resource", 404},
      {"plain 409", R"([{"path":"/pods$","status":409,"body":"x","content_type":"text/plain"}])",
       "the server reported a conflict", 409},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim_->SetFaults(c.faults);
    auto list = ListPods(TokenConfig());
    ASSERT_FALSE(list.ok());
    EXPECT_EQ(list.error().message(), c.want);
    // The kind marks an answer given by the server, with the HTTP status as its code, as opposed
    // to a failure to reach it.
    EXPECT_EQ(list.error().kind(), ErrorKind::kStatus);
    EXPECT_EQ(list.error().code(), c.code);
  }
  // A body that cannot be parsed is reported as a decoding error. Only the start of the message is
  // fixed here, as what follows depends on the parser.
  sim_->SetFaults(R"([{"path":"/pods$","not_json":true}])");
  auto list = ListPods(TokenConfig());
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().message().rfind("error decoding the list response: ", 0), 0u)
      << list.error().message();
  // Faults stay in force until replaced, and the lists below need normal answers.
  sim_->SetFaults("[]");
  // Cluster-scoped and all-namespace lists.
  auto http = newHTTPClient(TokenConfig()).value();
  auto dyn = newDynamicClient(TokenConfig(), http).value();
  // An empty namespace leaves the namespaces/NAME part out of the path. That suits cluster-scoped
  // resources, and for namespaced ones such as virtualservices it lists all namespaces, as the
  // last request of this test shows.
  auto namespaces = testing::ListWhole(*dyn, {"", "v1", "namespaces"}, "");
  ASSERT_OK(namespaces);
  EXPECT_STREQ(namespaces.value()->doc()["items"][0]["kind"].GetString(), "Namespace");
  auto vs = testing::ListWhole(*dyn, {"networking.istio.io", "v1", "virtualservices"}, "");
  ASSERT_OK(vs);
  EXPECT_STREQ(vs.value()->doc()["items"][0]["apiVersion"].GetString(), "networking.istio.io/v1");
  EXPECT_EQ(sim_->Requests().back(), "GET /apis/networking.istio.io/v1/virtualservices 200 token");
}

TEST_F(SimClientTest, LogStreamMatchesTheServer) {
  auto rest = LogClient(TokenConfig());
  for (const char* container : {"app", "istio-proxy"}) {
    SCOPED_TRACE(container);
    auto stream = rest->StreamPodLog(Context{}, kNs, kSleepPod, container);
    ASSERT_OK(stream);
    auto [body, err] = Drain(*stream.value());
    EXPECT_OK(err);
    // The body is compared with the server's own copy of the log, so lost, repeated or changed
    // bytes would show.
    EXPECT_EQ(body, sim_->ContainerLog(kNs, kSleepPod, container));
    EXPECT_OK(stream.value()->Close());
    EXPECT_EQ(LastRequest(), std::string("GET /api/v1/namespaces/istio-system/pods/") + kSleepPod +
                                 "/log?container=" + container + "&follow=false 200 token");
  }
}

TEST_F(SimClientTest, LogFailureTexts) {
  auto rest = LogClient(TokenConfig());
  // Log errors end with the verb, the resource and the pod's name, which the list errors above do
  // not have.
  const std::string suffix = std::string(" (get pods ") + kSleepPod + ")";
  struct Case {
    int status;
    std::string content_type;  // empty: the server's Status JSON
    std::string want;
  };
  // Plain text is used for 403, 406, 415 and 500, trimmed, and a charset parameter does not
  // prevent that. The message in a Status body is not used here, unlike for lists: 403 with Status
  // gives just "unknown". A code without a text of its own, such as 410, gets the general sentence
  // with its number.
  const Case cases[] = {
      {400, "", "the server rejected our request for an unknown reason"},
      {401, "", "the server has asked for the client to provide credentials"},
      {403, "text/plain", "server says no"},
      {403, "", "unknown"},
      {404, "", "the server could not find the requested resource"},
      {405, "", "the server does not allow this method on the requested resource"},
      {406, "", "the server was unable to respond with a content type that the client supports"},
      {406, "text/plain", "server says no"},
      {409, "", "the server reported a conflict"},
      {415, "text/plain; charset=utf-8", "server says no"},
      {422, "", "the server rejected our request due to an error in our request"},
      {429, "", "the server has received too many requests and has asked us to try again later"},
      {500, "text/plain",
       "an error on the server (\"server says no\") has prevented the request from succeeding"},
      {500, "", "an error on the server (\"unknown\") has prevented the request from succeeding"},
      {503, "", "the server is currently unable to handle the request"},
      {504, "",
       "the server was unable to return a response in the time allotted, but may still be "
       "processing the request"},
      {410, "",
       "the server responded with the status code 410 but did not return more information"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.content_type);
    std::string rule = R"({"path":"/log$","status":)" + std::to_string(c.status);
    // Without a content type the rule has no body, and the server answers with its Status JSON. In
    // the raw string \n stays a JSON escape, so the server sends a real newline, which the client
    // has to trim along with the leading spaces.
    if (!c.content_type.empty())
      rule += R"(,"body":"  server says no\n","content_type":")" + c.content_type + "\"";
    sim_->SetFaults("[" + rule + "}]");
    auto stream = rest->StreamPodLog(Context{}, kNs, kSleepPod, "app");
    ASSERT_FALSE(stream.ok());
    EXPECT_EQ(stream.error().message(), c.want + suffix);
    EXPECT_EQ(stream.error().code(), c.status);
  }
  sim_->SetFaults("[]");
  auto missing = rest->StreamPodLog(Context{}, kNs, "no-such-pod", "app");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "the server could not find the requested resource (get pods no-such-pod)");
  // The 429, 503 and 504 cases carried no wait time, so none of them led to a retry.
  EXPECT_TRUE(sleeps_.empty());
}

TEST_F(SimClientTest, RetryAfterIsHonouredTenTimes) {
  auto rest = LogClient(TokenConfig());
  const std::string log_path =
      std::string("GET /api/v1/namespaces/istio-system/pods/") + kSleepPod + "/log";
  // The fault applies to two requests and then ends. The client gets 503, waits 2 seconds, gets
  // 503, waits 2 seconds and is served: 3 requests and the waits {2, 2}.
  sim_->SetFaults(R"([{"path":"/log$","status":503,"retry_after":2,"times":2}])");
  auto stream = rest->StreamPodLog(Context{}, kNs, kSleepPod, "app");
  ASSERT_OK(stream);
  EXPECT_EQ(Drain(*stream.value()).first, sim_->ContainerLog(kNs, kSleepPod, "app"));
  EXPECT_EQ(sleeps_, (std::vector<int>{2, 2}));
  EXPECT_EQ(CountRequests(log_path), 3);

  sim_->ClearRequests();
  // Both records must be cleared by hand here, since SetUp runs once per test and not between its
  // parts.
  sleeps_.clear();
  // Without "times" the fault never ends, so this reaches the limit: one first try and 10 retries
  // make 11 requests and 10 waits. A wait of 0 seconds still counts as a Retry-After and allows
  // the retry.
  sim_->SetFaults(R"([{"path":"/log$","status":429,"retry_after":0}])");
  auto failed = rest->StreamPodLog(Context{}, kNs, kSleepPod, "app");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), std::string("the server has received too many requests and "
                                                  "has asked us to try again later (get pods ") +
                                          kSleepPod + ")");
  EXPECT_EQ(CountRequests(log_path), 11);
  EXPECT_EQ(sleeps_.size(), 10u);

  // No Retry-After, or a status outside 429 and 5xx: no retry.
  for (const char* rule : {R"([{"path":"/log$","status":503}])",
                           R"([{"path":"/log$","status":404,"retry_after":1}])"}) {
    sim_->ClearRequests();
    sim_->SetFaults(rule);
    EXPECT_FALSE(rest->StreamPodLog(Context{}, kNs, kSleepPod, "app").ok());
    // The 503 lacks a Retry-After and the 404 has one, so this shows that status and header are
    // both needed for a retry.
    EXPECT_EQ(CountRequests(log_path), 1) << rule;
  }
}

TEST_F(SimClientTest, BrokenConnections) {
  auto rest = LogClient(TokenConfig());
  // A cut in the middle of the body is a read error, not the end.
  sim_->SetFaults(R"([{"path":"/log$","cut_after_bytes":100}])");
  auto stream = rest->StreamPodLog(Context{}, kNs, kSleepPod, "istio-proxy");
  // Opening the stream succeeds because the response headers arrived before the cut; the error can
  // only appear while reading.
  ASSERT_OK(stream);
  auto [body, err] = Drain(*stream.value());
  ASSERT_TRUE(err) << "got " << body.size() << " bytes and a clean end";
  EXPECT_LT(body.size(), sim_->ContainerLog(kNs, kSleepPod, "istio-proxy").size());

  // A dropped connection is reported as the transport saw it, once.
  sim_->ClearRequests();
  sim_->SetFaults(R"([{"path":"/log$","drop":true}])");
  // Here the connection ends before any response, so the call itself fails and there is no stream
  // to read.
  auto dropped = rest->StreamPodLog(Context{}, kNs, kSleepPod, "app");
  ASSERT_FALSE(dropped.ok());
  EXPECT_EQ(dropped.error().message().rfind("Get \"" + sim_->url() +
                                                "/api/v1/namespaces/istio-system/pods/" +
                                                kSleepPod + "/log?container=app&follow=false\": ",
                                            0),
            0u)
      << dropped.error().message();
  // One logged request and no waits: a dropped connection is not retried.
  EXPECT_EQ(sim_->Requests().size(), 1u);
  EXPECT_TRUE(sleeps_.empty());
}

// Cancelling one call's context ends its stalled body at once, with the
// request named; the process is not interrupted and the client serves the
// next call.
TEST_F(SimClientTest, CancelledContextEndsAStalledStream) {
  auto rest = LogClient(TokenConfig());
  // The server sends 10 bytes and then goes quiet. "times" limits this to one request, so the
  // second stream below is served normally.
  sim_->SetFaults(R"([{"path":"/log$","stall_after_bytes":10,"times":1}])");
  Canceller canceller;
  auto stream = rest->StreamPodLog(canceller.context(), kNs, kSleepPod, "app");
  ASSERT_OK(stream);
  // Drain blocks this thread once the body stalls, so the cancellation has to come from another.
  // The 200 ms let the read get that far first. The thread is joined before any check that could
  // leave the test, as destroying a joinable std::thread ends the process.
  std::thread later([&canceller] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    canceller.Cancel(SIGTERM);
  });
  auto start = std::chrono::steady_clock::now();
  auto [body, err] = Drain(*stream.value());
  later.join();
  // Far above the 200 ms delay, yet short enough to show that the cancellation ended the read.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // The bytes received before the stall are still handed to the caller, ahead of the error.
  EXPECT_EQ(body.size(), 10u);
  EXPECT_TRUE(err.Is(ErrorKind::kInterrupted)) << err.message();
  EXPECT_EQ(err.message(), "Get \"" + sim_->url() + "/api/v1/namespaces/istio-system/pods/" +
                               kSleepPod + "/log?container=app&follow=false\": interrupted");
  // SIGTERM was only passed to this Canceller as its reason; the state of the whole process must
  // not change.
  EXPECT_FALSE(Interrupted());
  auto next = rest->StreamPodLog(Context{}, kNs, kSleepPod, "app");
  ASSERT_OK(next);
  EXPECT_OK(Drain(*next.value()).second);
}

// Turns discovery results into strings such as "v1 pods/log". Being a set, it drops order and
// repeats, so results gathered in different ways can be compared directly.
std::set<std::string> Flatten(const ServerResources& r) {
  std::set<std::string> out;
  for (const auto& l : r.lists) {
    for (const auto& res : l.resources) out.insert(l.groupVersion + " " + res);
  }
  return out;
}

TEST_F(SimClientTest, DiscoveryAggregatedInTwoRequests) {
  auto disco = newDiscoveryClient(TokenConfig(), nullptr);
  ASSERT_OK(disco);
  ServerResources r = disco.value()->ServerGroupsAndResources(Context());
  ASSERT_OK(r.err);
  auto all = Flatten(r);
  EXPECT_TRUE(all.count("v1 pods"));
  EXPECT_TRUE(all.count("v1 pods/log"));
  EXPECT_TRUE(all.count("networking.istio.io/v1 virtualservices"));
  EXPECT_TRUE(all.count("gateway.networking.k8s.io/v1 httproutes"));
  // Exact and in order: one request for the core group at /api and one for all named groups at
  // /apis, with none per group/version.
  EXPECT_EQ(sim_->Requests(),
            (std::vector<std::string>{"GET /api 200 token", "GET /apis 200 token"}));

  // A stale group/version becomes an error, but the other lists are still returned with it. The
  // message names the versions in sorted order, networking before security, although the fault
  // lists them the other way round.
  sim_->SetFaults(R"([{"stale":["security.istio.io/v1","networking.istio.io/v1alpha3"]}])");
  ServerResources stale = disco.value()->ServerGroupsAndResources(Context());
  ASSERT_TRUE(stale.err);
  EXPECT_EQ(
      stale.err.message(),
      "unable to retrieve the complete list of server APIs: networking.istio.io/v1alpha3: stale "
      "GroupVersion discovery: networking.istio.io/v1alpha3, security.istio.io/v1: stale "
      "GroupVersion discovery: security.istio.io/v1");
  auto rest = Flatten(stale);
  // Only the stale version is missing: v1beta1 of the same group is still there.
  EXPECT_TRUE(rest.count("security.istio.io/v1beta1 authorizationpolicies"));
  EXPECT_FALSE(rest.count("security.istio.io/v1 authorizationpolicies"));
}

// Compares the two ways of discovery on two servers of its own, since aggregated discovery is
// turned off by an argument at start. The fixture's shared server could not be switched over.
TEST(SimDiscoveryTest, LegacyGivesTheSameResourcesAndNamesFailedGroupVersions) {
  auto aggregated_sim = SimServer::Start();
  SimOptions legacy_opts;
  legacy_opts.extraArgs = {"--no-aggregated-discovery"};
  auto legacy_sim = SimServer::Start(legacy_opts);
  ASSERT_TRUE(aggregated_sim && legacy_sim);
  auto config = [](const SimServer& s) {
    RestConfig cfg;
    cfg.host = s.url();
    cfg.caFile = s.ca_file();
    cfg.bearerToken = s.token();
    return cfg;
  };
  auto discover = [&config](const SimServer& s) {
    return newDiscoveryClient(config(s), nullptr).value()->ServerGroupsAndResources(Context());
  };
  ServerResources agg = discover(*aggregated_sim);
  ServerResources legacy = discover(*legacy_sim);
  ASSERT_OK(agg.err);
  ASSERT_OK(legacy.err);
  EXPECT_EQ(Flatten(agg), Flatten(legacy));
  int per_group_requests = 0;
  // The slash after /apis leaves out the request for the group list itself, "GET /apis 200 ...",
  // and counts only those for single groups or versions.
  for (const auto& r : legacy_sim->Requests()) per_group_requests += r.rfind("GET /apis/", 0) == 0;
  EXPECT_GT(per_group_requests, 5);

  // The anchored patterns fail exactly two group/versions. In the combined error the 503 gets its
  // standard text, while the 500 shows the message from its Status body.
  legacy_sim->SetFaults(
      R"([{"path":"^/apis/networking.istio.io/v1$","status":503},{"path":"^/api/v1$","status":500,"message":"etcd is down"}])");
  ServerResources partial = discover(*legacy_sim);
  ASSERT_TRUE(partial.err);
  EXPECT_EQ(
      partial.err.message(),
      "unable to retrieve the complete list of server APIs: networking.istio.io/v1: the server is "
      "currently unable to handle the request, v1: etcd is down");
  auto left = Flatten(partial);
  // The neighbouring version v1beta1 is still delivered, while everything from the failed core v1
  // is missing.
  EXPECT_TRUE(left.count("networking.istio.io/v1beta1 virtualservices"));
  EXPECT_FALSE(left.count("v1 pods"));

  // A group/version that fails once is asked for again.
  legacy_sim->SetFaults(R"([{"path":"^/apis/networking.istio.io/v1$","status":503,"times":1}])");
  // The fault is used up by the first request, so a complete result without error means the client
  // asked that group/version again.
  ServerResources second = discover(*legacy_sim);
  EXPECT_OK(second.err);
  EXPECT_EQ(Flatten(second), Flatten(agg));

  // Failing /apis entirely is no partial answer.
  legacy_sim->SetFaults(R"([{"path":"^/apis$","status":503}])");
  ServerResources none = discover(*legacy_sim);
  ASSERT_TRUE(none.err);
  // The bare server error, without the "unable to retrieve the complete list" wording used when
  // some group/versions did answer.
  EXPECT_EQ(none.err.message(), "the server is currently unable to handle the request");
}

// Peak resident memory of this process, which Linux reports in KiB. The peak never falls, so the
// difference of two calls shows how far it was pushed up in between, even if the memory has been
// freed again.
long MaxRssKiB() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

TEST(SimLargeLogTest, OneGibibyteStreamsWithFlatMemory) {
  // The sanitizers keep freed buffers in quarantine, so the resident set
  // says nothing about what the client holds.
  if (testing::kSanitized) GTEST_SKIP() << "memory is not measurable under the sanitizers";
  // 1073741824 bytes, written as long long so that it also fits the total counted below.
  constexpr long long kSize = 1LL << 30;
  SimOptions opts;
  opts.mesh = "gen";
  opts.extraArgs = {"--pods", "1", "--containers", "1", "--log-bytes", std::to_string(kSize)};
  auto sim = SimServer::Start(opts);
  ASSERT_NE(sim, nullptr);
  RestConfig cfg;
  cfg.host = sim->url();
  cfg.caFile = sim->ca_file();
  cfg.bearerToken = sim->token();
  auto http = newHTTPClient(cfg).value();
  auto rest = newRESTClient(cfg, http).value();
  // Taken after the clients are built, so that only the streaming adds to the difference.
  long before = MaxRssKiB();
  auto stream = rest->StreamPodLog(Context{}, "istio-system", "pod-00000", "istio-proxy");
  ASSERT_OK(stream);
  // One 64 KiB buffer is reused for every read. Drain would not do here, as it returns the whole
  // body and would itself hold the gibibyte.
  std::vector<char> buf(1 << 16);
  long long total = 0;
  while (true) {
    ReadResult r = stream.value()->Read(buf.data(), buf.size());
    // Bytes are added before error and end are looked at, because a read may return its last bytes
    // together with the end.
    total += static_cast<long long>(r.n);
    ASSERT_OK(r.err);
    if (r.eof) break;
  }
  EXPECT_OK(stream.value()->Close());
  EXPECT_EQ(total, kSize);
  long growth_kib = MaxRssKiB() - before;
  // The limit is 32 MiB, one thirty-second of the log, so a client that kept the body would go far
  // past it.
  EXPECT_LT(growth_kib, 32 * 1024) << "peak memory grew by " << growth_kib << " KiB";
}

}  // namespace
}  // namespace meshgather
