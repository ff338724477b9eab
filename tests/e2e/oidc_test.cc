// End to end with an oidc kubeconfig user: one refresh per run, the tokens
// written back, and no token or secret in any output or bundle byte.
#include <filesystem>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "testutil/read.h"
#include "testutil/run_binary.h"
#include "testutil/sim_server.h"

namespace meshgather::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Cuts newlines and spaces from the end alone; a string of nothing else comes back empty. The
// minted token is later searched for in the run's output, where a newline kept at its end would
// hide a match in the middle of a line.
std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// SetUp only chooses the kubeconfig's path, so a test calls WriteKubeconfig before it runs a
// binary.
class OidcRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = SimServer::Start({"small", {"--oidc"}});
    // Fatal, because the lines below dereference sim_; gtest then skips the test body as well.
    ASSERT_NE(sim_, nullptr);
    istioctl_ = std::make_unique<FakeIstioctl>();
    issuer_ = Trim(ReadFileOrDie(sim_->dir() + "/oidc/url"));
    rapidjson::Document doc;
    doc.Parse(ReadFileOrDie(sim_->dir() + "/oidc/config.json").c_str());
    // The secret and the refresh token come from the issuer's own config, so the rewritten config
    // below and the kubeconfig agree with it.
    secret_ = doc["client_secret"].GetString();
    refresh_ = doc["refresh_tokens"][0].GetString();
    // The issuer hands out a new refresh token with each refresh.
    WriteFileOrDie(sim_->dir() + "/oidc/config.json",
                   "{\"client_id\": \"meshgather\", \"client_secret\": \"" + secret_ +
                       "\", \"refresh_tokens\": [\"" + refresh_ + "\"], \"rotate\": true}");
    // The negative ttl yields an id-token that has already expired, which forces a refresh.
    RunResult m = RunCommand({"/usr/bin/python3", std::string(MG_SOURCE_DIR) + "/tests/sim/oidc.py",
                              "mint", "--state-dir", sim_->dir(), "--ttl", "-60"});
    ASSERT_EQ(m.exit_code(), 0) << m.err;
    expired_ = Trim(m.out);
    kubeconfig_ = home_.path() + "/oidc-config";
  }

  // The refresh token is a parameter so that a test can present one the issuer does not accept.
  // The id-token is the expired one in either case.
  void WriteKubeconfig(const std::string& refresh_token) {
    WriteFileOrDie(
        kubeconfig_,
        "apiVersion: v1\nkind: Config\ncurrent-context: sim\nclusters:\n- name: sim\n  cluster:\n"
        "    server: " +
            sim_->url() + "\n    certificate-authority: " + sim_->ca_file() +
            "\ncontexts:\n- name: sim\n  context:\n    cluster: sim\n    user: dex\nusers:\n- "
            "name: dex\n"
            "  user:\n    auth-provider:\n      name: oidc\n      config:\n        "
            "idp-issuer-url: " +
            issuer_ + "\n        client-id: meshgather\n        client-secret: " + secret_ +
            "\n        refresh-token: " + refresh_token + "\n        id-token: " + expired_ +
            "\n        idp-certificate-authority-data: " +
            Base64File(sim_->dir() + "/oidc/ca.crt") + "\n");
  }

  // The file is read in place: tests run side by side, each with its own
  // issuer and certificate authority.
  static std::string Base64File(const std::string& path) {
    // -w0 keeps the output on one line and without a final newline; wrapped base64 would break the
    // YAML value it is put into.
    ProcessOutput o = RunBinary({"base64", "-w0", path});
    EXPECT_EQ(o.status, 0) << o.err;
    return o.out;
  }

  // The working directory is work_, the place where BundleBytes looks for the bundle.
  ProcessOutput Run() {
    RunOptions opts;
    opts.cwd = work_.path();
    opts.env = MeshgatherTestEnv(kubeconfig_, home_.path());
    return RunBinary({MeshgatherBinary()}, opts);
  }

  // Every byte of the bundle, decompressed.
  std::string BundleBytes() {
    for (auto& e : std::filesystem::directory_iterator(work_.path())) {
      std::string name = e.path().filename();
      if (name.rfind("istio_bundle_", 0) == 0) return GunzipFile(e.path());
    }
    // The empty string returned here contains no secret, so a caller has to check for it before
    // searching.
    ADD_FAILURE() << "no bundle";
    return "";
  }

  int TokenRequests() {
    std::istringstream in(ReadFileOrDie(sim_->dir() + "/oidc/requests.log"));
    int n = 0;
    // Adds 1 for a line that starts with the token request and 0 for the issuer's other requests.
    for (std::string l; std::getline(in, l);) n += l.rfind("POST /dex/token", 0) == 0;
    return n;
  }

  std::unique_ptr<SimServer> sim_;
  std::unique_ptr<FakeIstioctl> istioctl_;
  TempDir work_, home_;
  std::string issuer_, secret_, refresh_, expired_, kubeconfig_;
};

// Completion refreshes an expired id-token as a run does, but keeps the new
// tokens in memory: the kubeconfig stays as it was.
TEST_F(OidcRunTest, CompletionRefreshesWithoutWritingBack) {
  WriteKubeconfig(refresh_);
  const std::string before = ReadFileOrDie(kubeconfig_);
  ProcessOutput r =
      RunBinary({std::string(MG_BINARY_DIR) + "/kubectl_complete-meshgather", "-namespace", "i"},
                {.cwd = work_.path(), .env = MeshgatherTestEnv(kubeconfig_, home_.path())});
  EXPECT_EQ(r.status, 0);
  // The one namespace starting with "i", then Cobra's directive line, where 4 means no file
  // completion.
  EXPECT_EQ(r.out, "istio-system\n:4\n");
  EXPECT_EQ(TokenRequests(), 1);
  EXPECT_EQ(ReadFileOrDie(kubeconfig_), before);
  // Kubernetes clients guard a kubeconfig write with a lock file of this name; none may be left
  // behind.
  EXPECT_FALSE(std::filesystem::exists(kubeconfig_ + ".lock"));
}

TEST_F(OidcRunTest, RefreshesOnceAndKeepsEveryTokenOutOfTheOutput) {
  WriteKubeconfig(refresh_);
  ProcessOutput r = Run();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(TokenRequests(), 1);
  for (const auto& line : sim_->Requests()) EXPECT_THAT(line, ::testing::EndsWith(" oidc"));

  std::string written = ReadFileOrDie(kubeconfig_);
  // Fatal, because with the old token still in the file the loop below would collect that one
  // again and miss the new one.
  ASSERT_THAT(written, Not(HasSubstr(refresh_)));  // the issuer handed out a new one
  std::string bundle = BundleBytes();
  ASSERT_FALSE(bundle.empty());
  std::vector<std::string> secrets = {secret_, refresh_, expired_};
  for (const char* key : {"refresh-token: ", "id-token: "}) {
    size_t at = written.find(key);
    ASSERT_NE(at, std::string::npos) << key;
    at += std::string(key).size();
    // The value runs from behind the key to the end of its line: with "id-token: " (10 characters)
    // found at 40 and the newline at 75, it is the 25 characters from 50.
    secrets.push_back(written.substr(at, written.find('\n', at) - at));
  }
  for (const auto& s : secrets) {
    // An empty string is found in any text and a very short one may match by chance, so the
    // searches need real values.
    ASSERT_GT(s.size(), 10u);
    EXPECT_THAT(r.out, Not(HasSubstr(s)));
    EXPECT_THAT(r.err, Not(HasSubstr(s)));
    // Comparing the position keeps a failure from printing the whole bundle.
    EXPECT_EQ(bundle.find(s), std::string::npos);
  }
}

TEST_F(OidcRunTest, RefusedRefreshFailsTheRunWithTheIssuersReason) {
  WriteKubeconfig("revoked-refresh-token-0123456789");
  ProcessOutput r = Run();
  EXPECT_EQ(r.status, 1);
  std::string all = r.out + r.err;
  // The literal stands for a backslash before each quote, as the message appears inside a quoted
  // log value.
  EXPECT_THAT(all, HasSubstr("failed to refresh token: oauth2: \\\"invalid_grant\\\""));
  for (const auto& s : {secret_, expired_, std::string("revoked-refresh-token-0123456789")}) {
    EXPECT_THAT(all, Not(HasSubstr(s)));
  }
  // The run must stop at the failed refresh and not try the API server with the expired id-token.
  EXPECT_TRUE(sim_->Requests().empty());
}

}  // namespace
}  // namespace meshgather::testing
