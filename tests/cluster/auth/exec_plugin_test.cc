// Exec credential plugins run as small shell scripts.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "cluster/auth/exec_credentials.h"
#include "cluster/auth/exec_plugin.h"
#include "cluster/client.h"
#include "cluster/transport/http_client.h"
#include "testutil/pty.h"
#include "testutil/run_binary.h"
#include "testutil/status.h"
#include "testutil/stray_fd.h"

namespace meshgather {
namespace {

using testing::ReadFileOrDie;
using testing::TempDir;
using testing::WriteFileOrDie;

// Runs real shell scripts as credential plugins and checks what they were given and what became of
// their answers. A test writes a script with `Plugin`, points a `RestConfig` at it with `Config`,
// adjusts the fields it is about, and then starts it directly, through an `ExecAuthenticator` or
// through an HTTP client. Standard output carries the answer, so scripts that report what they saw
// write it to files in the temp dir, which the test reads afterwards. The script has one fixed
// path per test, so a later `Plugin` call replaces the script that earlier configs name.
constexpr char kV1[] = "client.authentication.k8s.io/v1";

class ExecPluginTest : public ::testing::Test {
 protected:
  // A plugin script in the temp dir printing `answer` after running `pre`.
  std::string Plugin(const std::string& answer, const std::string& pre = "") {
    std::string path = dir_.path() + "/plugin.sh";
    // The quoted 'JSON' delimiter keeps the shell from expanding `$` or backquotes in the answer.
    // `pre` runs first, so an `exit` in it ends the script before any answer is printed.
    WriteFileOrDie(path, "#!/bin/sh\n" + pre + "\ncat <<'JSON'\n" + answer + "\nJSON\n");
    // The script is started by its path, which needs the execute bit.
    chmod(path.c_str(), 0755);
    return path;
  }

  // The baseline is v1 and never interactive, so a result does not depend on the terminal the
  // tests run from unless a test changes the mode.
  RestConfig Config(const std::string& command) {
    RestConfig cfg;
    cfg.host = "https://10.1.2.3:6443";
    cfg.hasExec = true;
    cfg.exec.command = command;
    cfg.exec.apiVersion = kV1;
    cfg.exec.interactiveMode = "Never";
    return cfg;
  }

  // googletest builds a new fixture object for each test, so scripts and report files are not
  // shared between tests.
  TempDir dir_;
};

TEST_F(ExecPluginTest, TokenAnswerWithEnvironmentAndClusterInfo) {
  // These paths go unquoted into the script, so they must hold no blanks or shell characters.
  std::string info = dir_.path() + "/info.json";
  std::string args = dir_.path() + "/args";
  // `printf '%s'` writes the variable byte for byte, where `echo` could alter backslashes and
  // would add a newline. The closing `read` would wait if standard input were an idle terminal,
  // and its message goes to stderr to keep the JSON on stdout intact.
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
  // The extension is JSON text here but must arrive as a nested object: the plugin finds "x" under
  // spec.cluster.config.audience, not a quoted string.
  cfg.exec.clusterExtensionJson = R"({"audience":"x"})";
  auto cred = RunExecPlugin(Context(), cfg);
  ASSERT_OK(cred);
  EXPECT_EQ(cred.value().token, "exec-token");
  EXPECT_TRUE(cred.value().expires);
  // 2099-01-02 is 47118 days after the epoch: 47118 * 86400 + 11045 seconds for 03:04:05 gives
  // 4071006245.
  EXPECT_EQ(std::chrono::system_clock::to_time_t(cred.value().expiry), 4071006245);
  EXPECT_EQ(ReadFileOrDie(args), "get-token --fast from-config\n");
  rapidjson::Document doc;
  doc.Parse(ReadFileOrDie(info).c_str());
  ASSERT_TRUE(doc.IsObject());
  EXPECT_STREQ(doc["kind"].GetString(), "ExecCredential");
  EXPECT_STREQ(doc["apiVersion"].GetString(), kV1);
  EXPECT_FALSE(doc["spec"]["interactive"].GetBool());
  EXPECT_STREQ(doc["spec"]["cluster"]["server"].GetString(), "https://10.1.2.3:6443");
  // The CA bytes travel in base64: the two bytes "CA" become "Q0E=".
  EXPECT_STREQ(doc["spec"]["cluster"]["certificate-authority-data"].GetString(), "Q0E=");
  EXPECT_STREQ(doc["spec"]["cluster"]["config"]["audience"].GetString(), "x");
}

// Without the cluster's exec extension, "config" is null, and the request
// ends with a newline, as kubectl writes it.
TEST_F(ExecPluginTest, ClusterInfoWithoutExtension) {
  std::string info = dir_.path() + "/info.json";
  RestConfig cfg =
      Config(Plugin(R"({"apiVersion":"client.authentication.k8s.io/v1","status":{"token":"t"}})",
                    "printf '%s' \"$KUBERNETES_EXEC_INFO\" > " + info));
  cfg.exec.provideClusterInfo = true;
  ASSERT_OK(RunExecPlugin(Context(), cfg));
  // Comparing the raw text also pins the order of the keys, and shows that without `caData` there
  // is no certificate-authority-data member. The script's `printf` adds nothing, so the final
  // newline comes from the variable itself.
  EXPECT_EQ(ReadFileOrDie(info),
            "{\"kind\":\"ExecCredential\",\"apiVersion\":\"client.authentication.k8s.io/"
            "v1\",\"spec\":{\"cluster\":"
            "{\"server\":\"https://10.1.2.3:6443\",\"config\":null},\"interactive\":false}}\n");
}

TEST_F(ExecPluginTest, CertificateAnswer) {
  RestConfig cfg = Config(Plugin(
      R"({"apiVersion":"client.authentication.k8s.io/v1","status":{"clientCertificateData":"CERT","clientKeyData":"KEY"}})"));
  auto cred = RunExecPlugin(Context(), cfg);
  ASSERT_OK(cred);
  EXPECT_EQ(cred.value().certData, "CERT");
  EXPECT_EQ(cred.value().keyData, "KEY");
  // The answer has no expirationTimestamp, which reads as a credential that does not expire rather
  // than as an error.
  EXPECT_FALSE(cred.value().expires);
}

TEST_F(ExecPluginTest, FailureTexts) {
  const std::string hint_tail =
      "\n\nIt looks like you are trying to use a client-go credential plugin that is not "
      "installed.\n\nTo learn more about this feature, consult the documentation available at:\n"
      "      https://kubernetes.io/docs/reference/access-authn-authz/authentication/"
      "#client-go-credential-plugins";
  // `want` is the start of the expected message, not all of it, so "decoding stdout: " leaves the
  // parser's own wording open. PLUGIN in it stands for the script's path, known only once the
  // script is written.
  struct Case {
    const char* name;
    std::string answer;
    std::string pre;
    std::string want;
  };
  const Case cases[] = {
      {"exit code", "{}", "exit 3", "exec: executable PLUGIN failed with exit code 3"},
      {"not json", "not json at all secret-ish", "", "decoding stdout: "},
      {"version", R"({"apiVersion":"client.authentication.k8s.io/v1beta1","status":{"token":"t"}})",
       "",
       "exec plugin is configured to use API version client.authentication.k8s.io/v1, plugin "
       "returned version client.authentication.k8s.io/v1beta1"},
      {"no status", R"({"apiVersion":"client.authentication.k8s.io/v1"})", "",
       "exec plugin didn't return a status field"},
      {"empty status", R"({"apiVersion":"client.authentication.k8s.io/v1","status":{}})", "",
       "exec plugin didn't return a token or cert/key pair"},
      {"another kind",
       R"({"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredentialList","status":{"token":"t"}})",
       "",
       "decoding stdout: no kind \"ExecCredentialList\" is registered for version "
       "\"client.authentication.k8s.io/v1\" in scheme \"pkg/client/auth/exec/exec.go:62\""},
      {"only cert",
       R"({"apiVersion":"client.authentication.k8s.io/v1","status":{"clientCertificateData":"C"}})",
       "", "exec plugin returned only certificate or key, not both"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string cmd = Plugin(c.answer, c.pre);
    auto r = RunExecPlugin(Context(), Config(cmd));
    ASSERT_FALSE(r.ok());
    std::string want = c.want;
    if (auto p = want.find("PLUGIN"); p != std::string::npos) want.replace(p, 6, cmd);
    // `rfind` with position 0 can match only at the very start, so this is a prefix test.
    EXPECT_EQ(r.error().message().rfind(want, 0), 0u) << r.error().message();
    // What a plugin prints may hold credentials, so its output must not be quoted in the error.
    // The "not json" case plants this marker in its answer.
    EXPECT_EQ(r.error().message().find("secret-ish"), std::string::npos);
  }
  // The failure for a command that is not found carries the general hint first and the config's
  // own `installHint` after a blank line.
  RestConfig missing = Config("no-such-plugin-anywhere");
  missing.exec.installHint = "install it with: apt install thing";
  auto r = RunExecPlugin(Context(), missing);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "exec: executable no-such-plugin-anywhere not found" + hint_tail +
                                     "\n\ninstall it with: apt install thing");
  // The mode is checked against the test process's own standard input, so this expects the tests
  // to run without a terminal there.
  RestConfig always = Config(Plugin("{}"));
  always.exec.interactiveMode = "Always";
  EXPECT_EQ(RunExecPlugin(Context(), always).error().message(),
            "exec plugin cannot support interactive mode: standard input is not a terminal");
}

// Our standard input replaced for the length of a scope: by a
// pseudo-terminal, or by the null device.
class ScopedStdin {
 public:
  // If no descriptor could be opened, standard input is left alone and `saved_` stays -1, which
  // `ok` reports and the destructor takes as nothing to restore.
  explicit ScopedStdin(bool terminal) {
    int fd = -1;
    if (terminal) {
      pty_.emplace(80);
      fd = pty_->terminal();
    } else {
      // Close-on-exec keeps this extra descriptor out of the plugin. The copy `dup2` makes on
      // standard input does not inherit the flag, so that one stays open across exec.
      null_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      fd = null_;
    }
    if (fd < 0) return;
    saved_ = ::dup(STDIN_FILENO);
    ::dup2(fd, STDIN_FILENO);
  }
  // The old standard input is put back first. `pty_` is destroyed after this body, so the terminal
  // is no longer our standard input when it goes away.
  ~ScopedStdin() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDIN_FILENO);
      ::close(saved_);
    }
    if (null_ >= 0) ::close(null_);
  }
  // A copy would restore standard input and close the same descriptors a second time.
  ScopedStdin(const ScopedStdin&) = delete;
  ScopedStdin& operator=(const ScopedStdin&) = delete;
  bool ok() const { return saved_ >= 0; }

 private:
  // Optional, so that a pseudo-terminal is opened only when one is asked for; it keeps ownership
  // of the descriptor that `terminal` returns.
  std::optional<testing::PseudoTerminal> pty_;
  int null_ = -1;
  int saved_ = -1;
};

// Interactive as kubectl decides it: the mode allows it and standard input
// is a terminal. The plugin then reads our terminal and is told so.
TEST_F(ExecPluginTest, InteractiveWhenTheModeAllowsAndStandardInputIsATerminal) {
  const std::string seen = dir_.path() + "/seen";
  // The script writes one word for what descriptor 0 really is, a space, and then the request it
  // was given. The word holds no space, so the first space splits the two.
  const std::string cmd = Plugin(
      R"({"apiVersion":"client.authentication.k8s.io/v1beta1","kind":"ExecCredential","status":{"token":"t"}})",
      "if [ -t 0 ]; then t=terminal; else t=no-terminal; fi\n"
      "printf '%s %s' \"$t\" \"$KUBERNETES_EXEC_INFO\" > " +
          seen);
  struct Case {
    const char* mode;  // "" is v1beta1's default
    bool terminal;
    const char* want;  // what the plugin saw, or the failure
  };
  // "Never" with a terminal present shows that the mode wins: the plugin must not get the
  // terminal. "IfAvailable" without one goes on non-interactively, where "Always" fails.
  const Case cases[] = {
      {"Never", true, "no-terminal false"},
      {"IfAvailable", true, "terminal true"},
      {"", true, "terminal true"},
      {"Always", true, "terminal true"},
      {"Never", false, "no-terminal false"},
      {"IfAvailable", false, "no-terminal false"},
      {"Always", false,
       "exec plugin cannot support interactive mode: standard input is not a terminal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + (c.terminal ? " with a terminal" : " without"));
    // Lives for one pass of the loop, so each case starts from the real standard input. The report
    // file is removed as well, or a plugin that did not run could pass on the previous case's
    // report.
    ScopedStdin stdin_replaced(c.terminal);
    ASSERT_TRUE(stdin_replaced.ok());
    ::unlink(seen.c_str());
    RestConfig cfg = Config(cmd);
    cfg.exec.apiVersion = "client.authentication.k8s.io/v1beta1";
    cfg.exec.interactiveMode = c.mode;
    auto cred = RunExecPlugin(Context(), cfg);
    // A case meant to succeed is caught here too, as its `want` is no failure text.
    if (!cred.ok()) {
      EXPECT_EQ(cred.error().message(), c.want);
      continue;
    }
    std::string got = ReadFileOrDie(seen);
    rapidjson::Document info;
    info.Parse(got.substr(got.find(' ') + 1).c_str());
    ASSERT_TRUE(info.IsObject()) << got;
    // Joins what the script found with what it was told, so "terminal true" needs both to agree; a
    // plugin given the terminal but told otherwise would yield "terminal false".
    EXPECT_EQ(
        got.substr(0, got.find(' ')) + (info["spec"]["interactive"].GetBool() ? " true" : " false"),
        c.want);
  }
}

// A plugin that failed is not started again: every later request of the
// run, from any of its clients, gets its failure at once.
TEST_F(ExecPluginTest, AFailedPluginRunsOncePerRun) {
  const std::string runs = dir_.path() + "/runs";
  // Each start appends a line, so the file counts the runs.
  RestConfig cfg = Config(Plugin("{}", "echo run >> " + runs + "\nexit 3"));
  cfg.host = "https://127.0.0.1:1";  // never reached
  const std::string want =
      "Get \"https://127.0.0.1:1/version\": getting credentials: exec: executable " +
      cfg.exec.command + " failed with exit code 3";
  // Two clients with two requests each make four failures from one run. The second client is built
  // after the first is gone, so the remembered failure cannot live in a client. Building a client
  // succeeds all the same; the plugin's failure shows in the requests.
  for (int client = 0; client < 2; ++client) {
    auto http = newHTTPClient(cfg);
    ASSERT_OK(http);
    for (int request = 0; request < 2; ++request) {
      auto resp = http.value()->Get(Context(), "/version", "application/json");
      ASSERT_FALSE(resp.ok());
      EXPECT_EQ(resp.error().message(), want);
    }
  }
  EXPECT_EQ(ReadFileOrDie(runs), "run\n");
}

// A call cancelled before its plugin ran is no failure of the plugin: the
// next call runs it.
TEST_F(ExecPluginTest, ACancelledCallLeavesNoFailureBehind) {
  auto auth = ExecAuthenticator::For(
      Config(Plugin(R"({"apiVersion":"client.authentication.k8s.io/v1","status":{"token":"t"}})")));
  Canceller cancelled;
  // Cancelled before the first call, so the outcome does not depend on timing.
  cancelled.Cancel(SIGTERM);
  auto first = auth->Current(cancelled.context());
  ASSERT_FALSE(first.ok());
  EXPECT_TRUE(first.error().Is(ErrorKind::kInterrupted)) << first.error().message();
  // The same authenticator is asked again with a fresh context. Had it kept the interruption as it
  // keeps a plugin's failure, this call would fail too.
  auto second = auth->Current(Context());
  ASSERT_OK(second);
  EXPECT_EQ(second.value().authorization, "Bearer t");
}

// The plugin starts through the process runner (tests/base/process_test.cc
// holds its lookup and descriptor rules): no stray descriptor reaches it.
TEST_F(ExecPluginTest, NoStrayDescriptorReachesThePlugin) {
  // `$$` is the script's own process id, so the test looks in its own descriptor table. Exit code
  // 9 comes before the answer is printed and turns a leaked descriptor into a failed run.
  RestConfig cfg = Config(Plugin(
      R"({"apiVersion":"client.authentication.k8s.io/v1","status":{"token":"t"}})",
      "if [ -e /proc/$$/fd/" + std::to_string(testing::StrayFd::kNumber) + " ]; then exit 9; fi"));
  testing::StrayFd stray;
  // Without the descriptor open in this process, the script would find nothing and the test would
  // pass without proving anything.
  ASSERT_TRUE(stray.ok());
  auto cred = RunExecPlugin(Context(), cfg);
  ASSERT_OK(cred);
  EXPECT_EQ(cred.value().token, "t");
}

}  // namespace
}  // namespace meshgather
