// Exec credential plugins run as small shell scripts.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "cluster/auth/exec_plugin.h"
#include "testutil/run_binary.h"
#include "testutil/status.h"

namespace meshgather {
namespace {

using testing::ReadFileOrDie;
using testing::TempDir;
using testing::WriteFileOrDie;

constexpr char kV1[] = "client.authentication.k8s.io/v1";

class ExecPluginTest : public ::testing::Test {
 protected:
  // A plugin script in the temp dir printing `answer` after running `pre`.
  std::string Plugin(const std::string& answer, const std::string& pre = "") {
    std::string path = dir_.path() + "/plugin.sh";
    WriteFileOrDie(path, "#!/bin/sh\n" + pre + "\ncat <<'JSON'\n" + answer + "\nJSON\n");
    chmod(path.c_str(), 0755);
    return path;
  }

  RestConfig Config(const std::string& command) {
    RestConfig cfg;
    cfg.host = "https://10.1.2.3:6443";
    cfg.hasExec = true;
    cfg.exec.command = command;
    cfg.exec.apiVersion = kV1;
    cfg.exec.interactiveMode = "Never";
    return cfg;
  }

  TempDir dir_;
};

TEST_F(ExecPluginTest, TokenAnswerWithEnvironmentAndClusterInfo) {
  std::string info = dir_.path() + "/info.json";
  std::string args = dir_.path() + "/args";
  std::string cmd = Plugin(
      R"({"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential",
          "status":{"token":"exec-token","expirationTimestamp":"2099-01-02T03:04:05Z"}})",
      "printf '%s' \"$KUBERNETES_EXEC_INFO\" > " + info + "\necho \"$1 $2 $EXTRA\" > " + args +
          "\nread line && echo stdin-was-readable >&2");
  RestConfig cfg = Config(cmd);
  cfg.exec.args = {"get-token", "--fast"};
  cfg.exec.env = {{"EXTRA", "from-config"}};
  cfg.exec.provideClusterInfo = true;
  cfg.caData = "CA";
  cfg.exec.clusterExtensionJson = R"({"audience":"x"})";
  auto cred = RunExecPlugin(cfg);
  ASSERT_TRUE(cred.ok()) << cred.error().message();
  EXPECT_EQ(cred.value().token, "exec-token");
  EXPECT_TRUE(cred.value().expires);
  EXPECT_EQ(std::chrono::system_clock::to_time_t(cred.value().expiry), 4071006245);
  EXPECT_EQ(ReadFileOrDie(args), "get-token --fast from-config\n");
  rapidjson::Document doc;
  doc.Parse(ReadFileOrDie(info).c_str());
  ASSERT_TRUE(doc.IsObject());
  EXPECT_STREQ(doc["kind"].GetString(), "ExecCredential");
  EXPECT_STREQ(doc["apiVersion"].GetString(), kV1);
  EXPECT_FALSE(doc["spec"]["interactive"].GetBool());
  EXPECT_STREQ(doc["spec"]["cluster"]["server"].GetString(), "https://10.1.2.3:6443");
  EXPECT_STREQ(doc["spec"]["cluster"]["certificate-authority-data"].GetString(), "Q0E=");
  EXPECT_STREQ(doc["spec"]["cluster"]["config"]["audience"].GetString(), "x");
}

// Without the cluster's exec extension, "config" is null, and the request
// ends with a newline, as kubectl writes it.
TEST_F(ExecPluginTest, ClusterInfoWithoutExtension) {
  std::string info = dir_.path() + "/info.json";
  RestConfig cfg = Config(Plugin(R"({"apiVersion":"client.authentication.k8s.io/v1","status":{"token":"t"}})",
                                 "printf '%s' \"$KUBERNETES_EXEC_INFO\" > " + info));
  cfg.exec.provideClusterInfo = true;
  ASSERT_OK(RunExecPlugin(cfg));
  EXPECT_EQ(ReadFileOrDie(info),
            "{\"kind\":\"ExecCredential\",\"apiVersion\":\"client.authentication.k8s.io/v1\",\"spec\":{\"cluster\":"
            "{\"server\":\"https://10.1.2.3:6443\",\"config\":null},\"interactive\":false}}\n");
}

TEST_F(ExecPluginTest, CertificateAnswer) {
  RestConfig cfg = Config(Plugin(
      R"({"apiVersion":"client.authentication.k8s.io/v1","status":{"clientCertificateData":"CERT","clientKeyData":"KEY"}})"));
  auto cred = RunExecPlugin(cfg);
  ASSERT_TRUE(cred.ok()) << cred.error().message();
  EXPECT_EQ(cred.value().certData, "CERT");
  EXPECT_EQ(cred.value().keyData, "KEY");
  EXPECT_FALSE(cred.value().expires);
}

TEST_F(ExecPluginTest, FailureTexts) {
  const std::string hint_tail =
      "\n\nIt looks like you are trying to use a client-go credential plugin that is not "
      "installed.\n\nTo learn more about this feature, consult the documentation available at:\n"
      "      https://kubernetes.io/docs/reference/access-authn-authz/authentication/"
      "#client-go-credential-plugins";
  struct Case {
    const char* name;
    std::string answer;
    std::string pre;
    std::string want;
  };
  const Case cases[] = {
      {"exit code", "{}", "exit 3", "exec: executable PLUGIN failed with exit code 3"},
      {"not json", "not json at all secret-ish", "", "decoding stdout: "},
      {"version", R"({"apiVersion":"client.authentication.k8s.io/v1beta1","status":{"token":"t"}})", "",
       "exec plugin is configured to use API version client.authentication.k8s.io/v1, plugin "
       "returned version client.authentication.k8s.io/v1beta1"},
      {"no status", R"({"apiVersion":"client.authentication.k8s.io/v1"})", "",
       "exec plugin didn't return a status field"},
      {"empty status", R"({"apiVersion":"client.authentication.k8s.io/v1","status":{}})", "",
       "exec plugin didn't return a token or cert/key pair"},
      {"only cert",
       R"({"apiVersion":"client.authentication.k8s.io/v1","status":{"clientCertificateData":"C"}})", "",
       "exec plugin returned only certificate or key, not both"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string cmd = Plugin(c.answer, c.pre);
    auto r = RunExecPlugin(Config(cmd));
    ASSERT_FALSE(r.ok());
    std::string want = c.want;
    if (auto p = want.find("PLUGIN"); p != std::string::npos) want.replace(p, 6, cmd);
    EXPECT_EQ(r.error().message().rfind(want, 0), 0u) << r.error().message();
    EXPECT_EQ(r.error().message().find("secret-ish"), std::string::npos);
  }
  RestConfig missing = Config("no-such-plugin-anywhere");
  missing.exec.installHint = "install it with: apt install thing";
  auto r = RunExecPlugin(missing);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "exec: executable no-such-plugin-anywhere not found" + hint_tail +
                                     "\n\ninstall it with: apt install thing");
  RestConfig always = Config(Plugin("{}"));
  always.exec.interactiveMode = "Always";
  EXPECT_EQ(RunExecPlugin(always).error().message(),
            "exec plugin cannot support interactive mode: standard input is not a terminal");
}

// The plugin starts through the same runner as every child process: the
// lookup and the child's descriptors behave alike for both.
TEST_F(ExecPluginTest, EmptyPathRunsNothingFromTheWorkingDirectory) {
  std::string plug = Plugin(R"({"apiVersion":"client.authentication.k8s.io/v1","status":{"token":"t"}})");
  ASSERT_EQ(::rename(plug.c_str(), (dir_.path() + "/plug").c_str()), 0);
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
  const char* old_path = std::getenv("PATH");
  std::optional<std::string> saved = old_path ? std::optional<std::string>(old_path) : std::nullopt;
  ::setenv("PATH", "", 1);
  auto empty = RunExecPlugin(Config("plug"));
  ::setenv("PATH", (dir_.path() + ":/bin").c_str(), 1);
  auto found = RunExecPlugin(Config("plug"));
  if (saved) {
    ::setenv("PATH", saved->c_str(), 1);
  } else {
    ::unsetenv("PATH");
  }
  ASSERT_EQ(::chdir(cwd), 0);

  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message().rfind("exec: executable plug not found", 0), 0u)
      << empty.error().message();
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_EQ(found.value().token, "t");
}

TEST_F(ExecPluginTest, NoStrayDescriptorReachesThePlugin) {
  // A descriptor opened without close-on-exec, as a library might leave one.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  ASSERT_EQ(::dup2(leaky, 100), 100);
  ::close(leaky);
  RestConfig cfg = Config(Plugin(
      R"({"apiVersion":"client.authentication.k8s.io/v1","status":{"token":"t"}})",
      "if [ -e /proc/$$/fd/100 ]; then exit 9; fi"));
  auto cred = RunExecPlugin(cfg);
  ::close(100);
  ASSERT_TRUE(cred.ok()) << cred.error().message();
  EXPECT_EQ(cred.value().token, "t");
}

}  // namespace
}  // namespace meshgather
