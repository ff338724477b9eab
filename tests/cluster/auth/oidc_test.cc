// The oidc auth-provider against the simulated API server's OIDC issuer:
// token use, refresh, write-back into the kubeconfig and its failures.
// ctest: slow OidcTest OidcRefreshTest OidcFailureTest
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "base/base64.h"
#include "cluster/auth/oidc.h"
#include "cluster/client.h"
#include "cluster/kubeconfig/kubeconfig.h"
#include "cluster/kubeconfig/kubeconfig_update.h"
#include "cluster/kubeconfig/yaml_json.h"
#include "cluster/transport/http_client.h"
#include "testutil/env.h"
#include "testutil/run_binary.h"
#include "testutil/sim_server.h"
#include "testutil/status.h"

namespace meshgather {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::ReadFileOrDie;
using testing::ScopedEnv;
using testing::SimServer;
using testing::TempDir;
using testing::WriteFileOrDie;

using Config = std::map<std::string, std::string>;

// The auth-provider config of `user` in a kubeconfig text.
Config ProviderConfig(const std::string& yaml, const std::string& user = "oidc-user") {
  rapidjson::Document doc;
  Config out;
  if (YamlToJson(yaml, &doc) || !doc.IsObject() || !doc.HasMember("users")) return out;
  for (const auto& u : doc["users"].GetArray()) {
    if (u["name"].GetString() != user) continue;
    const auto& cfg = u["user"]["auth-provider"]["config"];
    for (const auto& m : cfg.GetObject()) {
      out[m.name.GetString()] = m.value.IsString() ? m.value.GetString() : "<not a string>";
    }
  }
  return out;
}

// A kubeconfig whose user section is written by the caller, with a
// comment and key order that a rewrite of the whole file would lose.
std::string Kubeconfig(const std::string& server, const std::string& ca, const Config& cfg,
                       bool with_user = true, bool with_cluster = true) {
  std::string y = "# written by hand\napiVersion: v1\nkind: Config\n";
  if (with_cluster) {
    y += "current-context: sim   # the simulated cluster\nclusters:\n- name: sim\n  cluster:\n"
         "    server: " +
         server + "\n    certificate-authority: " + ca +
         "\n"
         "contexts:\n- name: sim\n  context: {cluster: sim, user: oidc-user}\n";
  }
  if (with_user) {
    y += "users:\n- name: someone-else\n  user: {token: abc}\n- name: oidc-user\n  user:\n"
         "    auth-provider:\n      name: oidc\n      config:\n";
    for (const auto& [k, v] : cfg) y += "        " + k + ": \"" + v + "\"\n";
  }
  y += "preferences: {}\n";
  return y;
}

class OidcTest : public ::testing::Test {
 public:
  void SetUp() override {
    sim_ = SimServer::Start({"empty", {"--oidc"}});
    ASSERT_NE(sim_, nullptr);
    issuer_ = Trim(ReadFileOrDie(sim_->dir() + "/oidc/url"));
    rapidjson::Document doc;
    doc.Parse(ReadFileOrDie(ConfigFile()).c_str());
    secret_ = doc["client_secret"].GetString();
    refresh_ = doc["refresh_tokens"][0].GetString();
    kubeconfig_ = dir_.path() + "/config";
  }

  static std::string Trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
  }

  std::string ConfigFile() const { return sim_->dir() + "/oidc/config.json"; }
  std::string IdpCa() const { return sim_->dir() + "/oidc/ca.crt"; }

  // Changes the issuer's behaviour (keys of tests/sim/oidc.py's config.json).
  void SetIssuer(const std::string& extra_json_members) {
    WriteFileOrDie(ConfigFile() + ".tmp", "{\"client_id\": \"meshgather\", \"client_secret\": \"" +
                                              secret_ + "\", \"refresh_tokens\": [\"" + refresh_ +
                                              "\"]" + extra_json_members + "}");
    ASSERT_EQ(::rename((ConfigFile() + ".tmp").c_str(), ConfigFile().c_str()), 0);
  }

  // An id-token of the issuer that expires in `ttl` seconds.
  std::string Mint(int ttl) {
    auto r =
        testing::RunCommand({"/usr/bin/python3", std::string(MG_SOURCE_DIR) + "/tests/sim/oidc.py",
                             "mint", "--state-dir", sim_->dir(), "--ttl", std::to_string(ttl)});
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    return Trim(r.out);
  }

  Config BaseConfig() const {
    return {{"idp-issuer-url", issuer_ + "/"},
            {"client-id", "meshgather"},
            {"client-secret", secret_},
            {"refresh-token", refresh_},
            {"idp-certificate-authority", IdpCa()},
            {"extra-scopes", "groups,email"}};
  }

  // Connects with the kubeconfig at `path` (or the KUBECONFIG list when
  // empty) and asks for /version; returns the status or the error text.
  std::string Version(const std::string& path) {
    ClientConfigLoadingRules rules;
    rules.ExplicitPath = path;
    auto cfg = LoadKubeconfigSettings(rules);
    if (!cfg.ok()) return cfg.error().message();
    auto http = newHTTPClient(*cfg.value());
    if (!http.ok()) return http.error().message();
    auto resp = http.value()->Get(Context(), "/version", "application/json");
    if (!resp.ok()) return resp.error().message();
    return std::to_string(resp.value()->status());
  }

  std::vector<std::string> IssuerRequests() const {
    std::vector<std::string> lines;
    std::istringstream in(ReadFileOrDie(sim_->dir() + "/oidc/requests.log"));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

  // No token or secret of the issuer in `text`.
  void ExpectNoSecrets(const std::string& text, const std::vector<std::string>& tokens = {}) {
    EXPECT_THAT(text, Not(HasSubstr(secret_)));
    EXPECT_THAT(text, Not(HasSubstr(refresh_)));
    for (const auto& t : tokens) {
      if (!t.empty()) {
        EXPECT_THAT(text, Not(HasSubstr(t)));
      }
    }
  }

  std::unique_ptr<SimServer> sim_;
  TempDir dir_;
  std::string issuer_, secret_, refresh_, kubeconfig_;
};

TEST_F(OidcTest, ValidIdTokenIsSentAndNothingIsRefreshed) {
  Config cfg = BaseConfig();
  cfg["id-token"] = Mint(3600);
  std::string text = Kubeconfig(sim_->url(), sim_->ca_file(), cfg);
  WriteFileOrDie(kubeconfig_, text);
  EXPECT_EQ(Version(kubeconfig_), "200");
  EXPECT_THAT(sim_->Requests(), ::testing::ElementsAre("GET /version 200 oidc"));
  EXPECT_TRUE(IssuerRequests().empty());
  EXPECT_EQ(ReadFileOrDie(kubeconfig_), text);
}

struct RefreshCase {
  const char* name;
  int idTokenTtl;          // 0: no id-token in the config
  bool rotate;             // the issuer hands out a new refresh token
  bool caData;             // idp-certificate-authority-data instead of the file
  const char* clientAuth;  // what the issuer accepts: "basic" or "post"
};
void PrintTo(const RefreshCase& c, std::ostream* os) { *os << c.name; }

class OidcRefreshTest : public OidcTest, public ::testing::WithParamInterface<RefreshCase> {};

TEST_P(OidcRefreshTest, RefreshesAndWritesTheTokensBack) {
  const RefreshCase& c = GetParam();
  SetIssuer(std::string(", \"rotate\": ") + (c.rotate ? "true" : "false") +
            ", \"client_auth\": \"" + c.clientAuth + "\"");
  Config cfg = BaseConfig();
  std::string old_token;
  if (c.idTokenTtl != 0) cfg["id-token"] = old_token = Mint(c.idTokenTtl);
  if (c.caData) {
    cfg.erase("idp-certificate-authority");
    cfg["idp-certificate-authority-data"] = EncodeBase64(ReadFileOrDie(IdpCa()));
  }
  std::string before = Kubeconfig(sim_->url(), sim_->ca_file(), cfg);
  WriteFileOrDie(kubeconfig_, before);
  ASSERT_EQ(::chmod(kubeconfig_.c_str(), 0640), 0);

  EXPECT_EQ(Version(kubeconfig_), "200");
  EXPECT_THAT(sim_->Requests(), ::testing::ElementsAre("GET /version 200 oidc"));

  // Basic first; the form body only after the issuer refused that. No scope
  // is sent (extra-scopes is not used on a refresh).
  std::vector<std::string> want = {"GET /dex/.well-known/openid-configuration 200"};
  if (std::string(c.clientAuth) == "post") {
    want.push_back("POST /dex/token 401 basic grant_type,refresh_token");
    want.push_back("POST /dex/token 200 post client_id,client_secret,grant_type,refresh_token");
  } else {
    want.push_back("POST /dex/token 200 basic grant_type,refresh_token");
  }
  EXPECT_EQ(IssuerRequests(), want);

  // The file: the same text around the config map, which now holds the new
  // id-token (and the new refresh token when there is one).
  std::string after = ReadFileOrDie(kubeconfig_);
  Config written = ProviderConfig(after);
  ASSERT_EQ(written.size(), cfg.size() + (c.idTokenTtl == 0 ? 1 : 0)) << after;
  EXPECT_NE(written["id-token"], old_token);
  EXPECT_EQ(IdTokenValid(written["id-token"]).value(), true);
  if (c.rotate) {
    EXPECT_NE(written["refresh-token"], refresh_);
    EXPECT_FALSE(written["refresh-token"].empty());
  } else {
    EXPECT_EQ(written["refresh-token"], refresh_);
  }
  for (const auto& [k, v] : cfg) {
    if (k != "id-token" && k != "refresh-token") {
      EXPECT_EQ(written[k], v) << k;
    }
  }
  size_t cut = before.find("      config:\n") + 14;
  EXPECT_EQ(after.substr(0, cut), before.substr(0, cut));
  EXPECT_EQ(after.substr(after.size() - 16), "preferences: {}\n");
  struct stat st;
  ASSERT_EQ(::stat(kubeconfig_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_NE(::access((kubeconfig_ + ".lock").c_str(), F_OK), 0);

  // The written token works for the next run without a refresh.
  sim_->ClearRequests();
  Config next = ProviderConfig(after);
  EXPECT_TRUE(IdTokenValid(next["id-token"]).value());
}

INSTANTIATE_TEST_SUITE_P(Cases, OidcRefreshTest,
                         ::testing::Values(RefreshCase{"Expired", -5, false, false, "basic"},
                                           RefreshCase{"ExpiresWithinTheMargin", 5, true, true,
                                                       "basic"},
                                           RefreshCase{"Missing", 0, true, false, "basic"},
                                           RefreshCase{"ClientInBody", -5, false, true, "post"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(OidcTest, WritesThroughASymbolicLinkToTheFileThatDefinedTheUser) {
  // KUBECONFIG names two files; the user comes from the second, which is a
  // link to the real file.
  Config cfg = BaseConfig();
  cfg["id-token"] = Mint(-30);
  std::string first = dir_.path() + "/first";
  std::string target = dir_.path() + "/real-second";
  std::string link = dir_.path() + "/second";
  std::string first_text = Kubeconfig(sim_->url(), sim_->ca_file(), {}, false, true);
  std::string second_text = Kubeconfig(sim_->url(), sim_->ca_file(), cfg, true, false);
  WriteFileOrDie(first, first_text);
  WriteFileOrDie(target, second_text);
  ASSERT_EQ(::symlink("real-second", link.c_str()), 0);
  struct stat before;
  ASSERT_EQ(::stat(target.c_str(), &before), 0);

  {
    ScopedEnv kc("KUBECONFIG", first + ":" + link);
    EXPECT_EQ(Version(""), "200");
  }
  EXPECT_EQ(ReadFileOrDie(first), first_text);
  struct stat lst, after;
  ASSERT_EQ(::lstat(link.c_str(), &lst), 0);
  EXPECT_TRUE(S_ISLNK(lst.st_mode));
  ASSERT_EQ(::stat(target.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_uid, before.st_uid);
  Config written = ProviderConfig(ReadFileOrDie(target));
  EXPECT_NE(written["id-token"], cfg["id-token"]);
  EXPECT_TRUE(IdTokenValid(written["id-token"]).value());
  EXPECT_NE(::access((link + ".lock").c_str(), F_OK), 0);
  EXPECT_NE(::access((first + ".lock").c_str(), F_OK), 0);
}

struct FailureCase {
  const char* name;
  std::function<void(OidcTest&, Config&)> setup;
  const char* want;  // part of the error text
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class OidcFailureTest : public OidcTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(OidcFailureTest, FailsWithTheCauseAndNoSecret) {
  const FailureCase& c = GetParam();
  Config cfg = BaseConfig();
  std::string expired = Mint(-5);
  cfg["id-token"] = expired;
  c.setup(*this, cfg);
  std::string text = Kubeconfig(sim_->url(), sim_->ca_file(), cfg);
  WriteFileOrDie(kubeconfig_, text);
  std::string got = Version(kubeconfig_);
  EXPECT_THAT(got, HasSubstr(c.want));
  EXPECT_THAT(got, HasSubstr("Get \"" + sim_->url() + "/version\": "));
  ExpectNoSecrets(got, {expired, cfg["id-token"]});
  EXPECT_EQ(ReadFileOrDie(kubeconfig_), text);
  EXPECT_TRUE(sim_->Requests().empty());
  // Asked once: a later request of the run gets the same failure without
  // another word to the issuer.
  const size_t asked = IssuerRequests().size();
  EXPECT_EQ(Version(kubeconfig_), got);
  EXPECT_EQ(IssuerRequests().size(), asked);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OidcFailureTest,
    ::testing::Values(
        FailureCase{"NoRefreshToken", [](OidcTest&, Config& c) { c.erase("refresh-token"); },
                    "No valid id-token, and cannot refresh without refresh-token"},
        FailureCase{
            "RefusedRefresh",
            [](OidcTest&, Config& c) { c["refresh-token"] = "not-a-live-refresh-token"; },
            "failed to refresh token: oauth2: \"invalid_grant\" \"Refresh token is invalid or "
            "has already been claimed by another client.\""},
        FailureCase{
            "WrongClientSecret", [](OidcTest&, Config& c) { c["client-secret"] = "wrong"; },
            "failed to refresh token: oauth2: \"invalid_client\" \"Invalid client credentials.\""},
        FailureCase{
            "IssuerSignedByAnotherCa",
            [](OidcTest& t, Config& c) { c["idp-certificate-authority"] = t.sim_->ca_file(); },
            "/dex/.well-known/openid-configuration\": SSL certificate problem"},
        FailureCase{"IssuerUrlWithAPassword",
                    [](OidcTest& t, Config& c) {
                      c["idp-issuer-url"] = "https://dex:pass-word@" + t.issuer_.substr(8);
                      c["idp-certificate-authority"] = t.sim_->ca_file();
                    },
                    "Get \"https://dex:***@127.0.0.1:"},
        FailureCase{"IssuerNotInTheSystemRoots",
                    [](OidcTest&, Config& c) { c.erase("idp-certificate-authority"); },
                    "SSL certificate problem"},
        FailureCase{
            "NoDiscovery", [](OidcTest& t, Config&) { t.SetIssuer(", \"discovery_status\": 404"); },
            "oidc: failed to query metadata endpoint 404 Not Found: \"<html><body>discovery is "
            "switched off on this issuer</body></html>\""},
        FailureCase{"NoIdTokenInTheAnswer",
                    [](OidcTest& t, Config&) { t.SetIssuer(", \"omit_id_token\": true"); },
                    "token response did not contain an id_token"},
        FailureCase{"NotAJwt", [](OidcTest&, Config& c) { c["id-token"] = "opaque-token"; },
                    "ID Token is not a valid JWT"},
        FailureCase{"StaleLock",
                    [](OidcTest& t, Config&) { WriteFileOrDie(t.kubeconfig_ + ".lock", ""); },
                    "could not persist new tokens: open "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OidcTest, ProviderSettingsAreCheckedWhenTheClientIsMade) {
  for (const auto& [drop, want] : std::vector<std::pair<std::string, std::string>>{
           {"idp-issuer-url", "Must provide idp-issuer-url"},
           {"client-id", "Must provide client-id"}}) {
    Config cfg = BaseConfig();
    cfg.erase(drop);
    WriteFileOrDie(kubeconfig_, Kubeconfig(sim_->url(), sim_->ca_file(), cfg));
    EXPECT_EQ(Version(kubeconfig_), want);
  }
  Config cfg = BaseConfig();
  cfg["idp-certificate-authority-data"] = EncodeBase64("not a certificate");
  WriteFileOrDie(kubeconfig_, Kubeconfig(sim_->url(), sim_->ca_file(), cfg));
  EXPECT_EQ(Version(kubeconfig_),
            "unable to load root certificates: unable to parse bytes as PEM block");
}

// Without an idp CA the issuer is trusted through the system roots, which
// SSL_CERT_FILE names; the environment's proxy never carries a request to a
// loopback issuer.
TEST_F(OidcTest, SystemRootsAndProxyEnvironmentAsForTheServer) {
  Config cfg = BaseConfig();
  cfg.erase("idp-certificate-authority");
  cfg["id-token"] = Mint(-5);
  WriteFileOrDie(kubeconfig_, Kubeconfig(sim_->url(), sim_->ca_file(), cfg));
  ScopedEnv roots("SSL_CERT_FILE", IdpCa());
  ScopedEnv dir("SSL_CERT_DIR", dir_.path());
  ScopedEnv proxy("HTTPS_PROXY", "http://127.0.0.1:9");
  ScopedEnv all("ALL_PROXY", "http://127.0.0.1:9");
  EXPECT_EQ(Version(kubeconfig_), "200");
  EXPECT_EQ(IssuerRequests().size(), 2u);
}

// kubectl refreshes the same kubeconfig to the same settings (it rewrites
// the whole file in its own layout; we change only the config map).
TEST_F(OidcTest, KubectlRefreshesToTheSameSettings) {
  if (::access("/usr/bin/kubectl", X_OK) != 0) GTEST_SKIP() << "no kubectl";
  Config cfg = BaseConfig();
  cfg["id-token"] = Mint(-5);
  std::string text = Kubeconfig(sim_->url(), sim_->ca_file(), cfg);
  std::string theirs = dir_.path() + "/kubectl-config";
  WriteFileOrDie(kubeconfig_, text);
  WriteFileOrDie(theirs, text);
  auto r =
      testing::RunCommand({"/usr/bin/kubectl", "--kubeconfig", theirs, "get", "--raw", "/version"});
  ASSERT_EQ(r.exit_code(), 0) << r.err;
  ASSERT_EQ(Version(kubeconfig_), "200");
  Config mine = ProviderConfig(ReadFileOrDie(kubeconfig_));
  Config kubectl = ProviderConfig(ReadFileOrDie(theirs));
  EXPECT_NE(mine["id-token"], kubectl["id-token"]);  // each got its own
  mine.erase("id-token");
  kubectl.erase("id-token");
  EXPECT_EQ(mine, kubectl);

  // And both fail alike without a refresh token.
  cfg.erase("refresh-token");
  WriteFileOrDie(theirs, Kubeconfig(sim_->url(), sim_->ca_file(), cfg));
  r = testing::RunCommand({"/usr/bin/kubectl", "--kubeconfig", theirs, "get", "--raw", "/version"});
  EXPECT_THAT(r.err, HasSubstr("No valid id-token, and cannot refresh without refresh-token"));
}

// istioctl, which a run starts before its own requests, refreshes the same
// kubeconfig; with an issuer that rotates refresh tokens the one read at
// start is refused afterwards, so the stored tokens are used. kubectl stands
// in for istioctl here.
TEST_F(OidcTest, TokensRefreshedByAnotherProgramMeanwhileAreUsed) {
  if (::access("/usr/bin/kubectl", X_OK) != 0) GTEST_SKIP() << "no kubectl";
  SetIssuer(", \"rotate\": true");
  Config cfg = BaseConfig();
  cfg["id-token"] = Mint(-5);
  WriteFileOrDie(kubeconfig_, Kubeconfig(sim_->url(), sim_->ca_file(), cfg));
  ClientConfigLoadingRules rules;
  rules.ExplicitPath = kubeconfig_;
  auto settings = LoadKubeconfigSettings(rules);
  ASSERT_OK(settings);
  auto http = newHTTPClient(*settings.value());
  ASSERT_OK(http);

  auto r = testing::RunCommand(
      {"/usr/bin/kubectl", "--kubeconfig", kubeconfig_, "get", "--raw", "/version"});
  ASSERT_EQ(r.exit_code(), 0) << r.err;
  Config theirs = ProviderConfig(ReadFileOrDie(kubeconfig_));
  ASSERT_NE(theirs["refresh-token"], refresh_);

  auto resp = http.value()->Get(Context(), "/version", "application/json");
  ASSERT_OK(resp);
  EXPECT_EQ(resp.value()->status(), 200);
  EXPECT_EQ(ProviderConfig(ReadFileOrDie(kubeconfig_)), theirs);
  int token_requests = 0;
  for (const auto& l : IssuerRequests()) token_requests += l.rfind("POST /dex/token 200", 0) == 0;
  EXPECT_EQ(token_requests, 1);  // kubectl's only
}

// Clients made to write nothing (the command-line completion's) refresh an
// expired token as a run does, but keep it in memory: the kubeconfig stays
// byte for byte as it was.
TEST_F(OidcTest, ClientsThatWriteNothingKeepRefreshedTokensInMemory) {
  Config cfg = BaseConfig();
  cfg["id-token"] = Mint(-5);
  const std::string before = Kubeconfig(sim_->url(), sim_->ca_file(), cfg);
  WriteFileOrDie(kubeconfig_, before);
  auto clients = k8sClients(kubeconfig_, FileWrites::kNone);
  ASSERT_OK(clients);
  EXPECT_FALSE(clients->config->persistAuthProvider);
  auto resp = clients->httpClient->Get(Context(), "/version", "application/json");
  ASSERT_OK(resp);
  EXPECT_EQ(resp.value()->status(), 200);
  EXPECT_THAT(IssuerRequests(), ::testing::Contains(::testing::StartsWith("POST /dex/token 200")));
  EXPECT_EQ(ReadFileOrDie(kubeconfig_), before);
}

TEST(IdTokenValidTest, ExpiryClaim) {
  auto jwt = [](const std::string& claims) {
    std::string p = EncodeBase64(claims);
    for (auto& ch : p) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
    while (!p.empty() && p.back() == '=') p.pop_back();
    return "eyJhbGciOiJub25lIn0." + p + ".c2ln";
  };
  long now = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
  EXPECT_TRUE(IdTokenValid(jwt("{\"exp\":" + std::to_string(now + 60) + "}")).value());
  EXPECT_TRUE(IdTokenValid(jwt("{\"exp\":" + std::to_string(now + 60) + ".5}")).value());
  EXPECT_FALSE(IdTokenValid(jwt("{\"exp\":" + std::to_string(now + 9) + "}")).value());
  EXPECT_FALSE(IdTokenValid(jwt("{\"exp\":" + std::to_string(now - 1) + "}")).value());
  EXPECT_FALSE(IdTokenValid(jwt("{\"sub\":\"no expiry\"}")).value());
  EXPECT_EQ(IdTokenValid("a.b").error().message(), "ID Token is not a valid JWT");
  EXPECT_EQ(IdTokenValid("a.b.c.d").error().message(), "ID Token is not a valid JWT");
  EXPECT_THAT(IdTokenValid("a.e30=.c").error().message(), HasSubstr("illegal base64 data"));
  EXPECT_THAT(IdTokenValid(jwt("not json")).error().message(), HasSubstr("parsing claims: "));
}

TEST(ReplaceAuthProviderConfigTest, ChangesOnlyTheConfigMap) {
  const Config cfg{
      {"client-id", "x"}, {"id-token", "eyJ.new"}, {"refresh-token", "0123 needs: quotes"}};
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"block, with a comment and non-ASCII text before it",
       "# Grüße\nusers:\n- name: u\n  user:\n    auth-provider:\n      config:\n        id-token: "
       "old\n"
       "        client-id: x  # old one\n      name: oidc\n    as: admin\n",
       "# Grüße\nusers:\n- name: u\n  user:\n    auth-provider:\n      config:\n        client-id: "
       "x\n"
       "        id-token: eyJ.new\n        refresh-token: \"0123 needs: quotes\"  # old one\n      "
       "name: oidc\n"
       "    as: admin\n"},
      {"flow map in a block file",
       "users:\n- user:\n    auth-provider: {name: oidc, config: {client-id: x, id-token: old}}\n  "
       "name: u\n",
       "users:\n- user:\n    auth-provider: {name: oidc, config: {\"client-id\": \"x\", "
       "\"id-token\": \"eyJ.new\", "
       "\"refresh-token\": \"0123 needs: quotes\"}}\n  name: u\n"},
      {"JSON file stays JSON",
       "{\"users\": [{\"name\": \"u\", \"user\": {\"auth-provider\": {\"config\": {\"client-id\": "
       "\"x\"}, \"name\": "
       "\"oidc\"}}}]}\n",
       "{\"users\": [{\"name\": \"u\", \"user\": {\"auth-provider\": {\"config\": {\"client-id\": "
       "\"x\", \"id-token\": "
       "\"eyJ.new\", \"refresh-token\": \"0123 needs: quotes\"}, \"name\": \"oidc\"}}}]}\n"},
      {"CRLF line ends",
       "users:\r\n- name: u\r\n  user:\r\n    auth-provider:\r\n      config:\r\n        id-token: "
       "old\r\n"
       "      name: oidc\r\n",
       "users:\r\n- name: u\r\n  user:\r\n    auth-provider:\r\n      config:\r\n        "
       "client-id: x\r\n"
       "        id-token: eyJ.new\r\n        refresh-token: \"0123 needs: quotes\"\r\n      name: "
       "oidc\r\n"},
      {"last value a block scalar",
       "users:\n- name: u\n  user:\n    auth-provider:\n      config:\n        id-token: |\n       "
       "   old\n"
       "      name: oidc\n",
       "users:\n- name: u\n  user:\n    auth-provider:\n      config:\n        client-id: x\n      "
       "  id-token: eyJ.new\n"
       "        refresh-token: \"0123 needs: quotes\"\n      name: oidc\n"},
  };
  for (const auto& c : cases) {
    std::string out;
    bool changed = false;
    Error e = ReplaceAuthProviderConfig(c.in, "u", cfg, &out, &changed);
    EXPECT_OK(e) << c.name;
    EXPECT_TRUE(changed) << c.name;
    EXPECT_EQ(out, c.want) << c.name;
  }
  // A file without that user, or without its auth-provider, is left alone.
  for (const char* in : {"users:\n- name: other\n  user: {token: t}\n",
                         "users:\n- name: u\n  user: {token: t}\n", "kind: Config\n", ""}) {
    std::string out;
    bool changed = true;
    EXPECT_OK(ReplaceAuthProviderConfig(in, "u", cfg, &out, &changed)) << in;
    EXPECT_FALSE(changed) << in;
  }
}

// A file the write-back cannot read is refused with the reader's words.
TEST(ReplaceAuthProviderConfigTest, RefusesWhatItCannotRead) {
  struct Case {
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {"users:\n- name: u\n  user: {auth-provider: {config: [\n",
       "yaml: line 3: did not find expected node content"},
      {"users:\n- name: \xc0\xaf\n", "the file is not UTF-8 text"},
      {"users:\n- name: u\n  user: {auth-provider: {config: []}}\n",
       "users[u].user.auth-provider.config is not a map"},
  };
  for (const Case& c : cases) {
    std::string out;
    bool changed = true;
    EXPECT_EQ(
        ReplaceAuthProviderConfig(c.in, "u", Config{{"id-token", "t"}}, &out, &changed).message(),
        c.want)
        << c.in;
    EXPECT_FALSE(changed) << c.in;
  }
}

}  // namespace
}  // namespace meshgather
