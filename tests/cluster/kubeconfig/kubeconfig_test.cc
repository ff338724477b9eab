// Kubeconfig loading rules: which files are read, merging, relative paths,
// the home-directory migration and the error texts.
// ctest: slow KubectlComparisonTest
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "base/base64.h"
#include "cluster/client.h"
#include "cluster/kubeconfig/kubeconfig.h"
#include "testutil/env.h"
#include "testutil/run_binary.h"
#include "testutil/status.h"

namespace meshgather {
namespace {

using testing::ReadFileOrDie;
using testing::RunBinary;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WriteFileOrDie;

std::string Kubeconfig(const std::string& cluster, const std::string& server,
                       const std::string& user, const std::string& token,
                       const std::string& current = "") {
  std::string s = "apiVersion: v1\nkind: Config\nclusters:\n- name: " + cluster +
                  "\n  cluster:\n    server: " + server + "\nusers:\n- name: " + user +
                  "\n  user:\n    token: " + token + "\ncontexts:\n- name: ctx-" + cluster +
                  "\n  context:\n    cluster: " + cluster + "\n    user: " + user + "\n";
  if (!current.empty()) s += "current-context: " + current + "\n";
  return s;
}

class KubeconfigTest : public ::testing::Test {
 protected:
  KubeconfigTest() : home_env_("HOME", home_.path()), kubeconfig_env_("KUBECONFIG", std::nullopt) {
    mkdir((home_.path() + "/.kube").c_str(), 0700);
  }

  std::string Path(const std::string& name) { return dir_.path() + "/" + name; }
  std::string Write(const std::string& name, const std::string& content) {
    WriteFileOrDie(Path(name), content);
    return Path(name);
  }

  Result<std::shared_ptr<RestConfig>> Load(const std::string& explicit_path = "") {
    ClientConfigLoadingRules rules;
    rules.ExplicitPath = explicit_path;
    return newDeferredLoadingClientConfig(rules, ConfigOverrides{})->RestConfigOrError();
  }

  std::string ErrorOf(const std::string& explicit_path = "") {
    auto r = Load(explicit_path);
    return r.ok() ? "<no error, server " + r.value()->host + ">" : r.error().message();
  }

  TempDir home_;
  TempDir dir_;
  ScopedEnv home_env_;
  ScopedEnv kubeconfig_env_;
};

constexpr char kNoConfig[] =
    "invalid configuration: no configuration has been provided, try setting KUBERNETES_MASTER "
    "environment variable";

TEST_F(KubeconfigTest, WhichFilesAreRead) {
  std::string a = Write("a", Kubeconfig("ca", "https://a:1", "ua", "tok-a", "ctx-ca"));
  std::string b = Write("b", Kubeconfig("cb", "https://b:2", "ub", "tok-b", "ctx-cb"));
  WriteFileOrDie(home_.path() + "/.kube/config",
                 Kubeconfig("ch", "https://home:3", "uh", "tok-h", "ctx-ch"));
  struct Case {
    const char* name;
    std::optional<std::string> kubeconfig_env;
    std::string explicit_path;
    std::string want_host;  // empty: want_error
    std::string want_error;
  };
  const Case cases[] = {
      {"explicit path only", a + ":" + b, b, "https://b:2", ""},
      {"explicit path missing beats a working list", a, Path("none"), "",
       "stat " + Path("none") + ": no such file or directory"},
      {"first listed file wins", b + ":" + a, "", "https://b:2", ""},
      {"missing and empty entries skipped", Path("none") + "::" + a, "", "https://a:1", ""},
      {"only missing files", Path("none") + ":" + Path("none2"), "", "", kNoConfig},
      {"home config without KUBECONFIG", std::nullopt, "", "https://home:3", ""},
      {"empty KUBECONFIG means home config", "", "", "https://home:3", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env("KUBECONFIG", c.kubeconfig_env);
    auto r = Load(c.explicit_path);
    if (c.want_host.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.want_error);
    } else {
      ASSERT_OK(r);
      EXPECT_EQ(r.value()->host, c.want_host);
    }
  }
}

TEST_F(KubeconfigTest, NoConfigAtAll) {
  EXPECT_EQ(ErrorOf(), kNoConfig);
  ScopedEnv env("HOME", std::nullopt);
  EXPECT_EQ(ErrorOf(), kNoConfig);
}

TEST_F(KubeconfigTest, BrokenFilesAreReportedTogetherAndOnce) {
  std::string bad = Write("bad", "a: [\n b: c");
  std::string dir = Path("adir");
  mkdir(dir.c_str(), 0700);
  std::string good = Write("good", Kubeconfig("c", "https://g:1", "u", "t", "ctx-c"));
  {
    ScopedEnv env("KUBECONFIG", bad + ":" + good + ":" + bad);
    EXPECT_EQ(ErrorOf(), "error loading config file \"" + bad +
                             "\": yaml: line 2: did not find expected ',' or ']'");
  }
  {
    ScopedEnv env("KUBECONFIG", dir + ":" + bad);
    EXPECT_EQ(ErrorOf(), "[error loading config file \"" + dir + "\": read " + dir +
                             ": is a directory, error loading config file \"" + bad +
                             "\": yaml: line 2: did not find expected ',' or ']']");
  }
  Write("wrongtype", "clusters: foo\n");
  EXPECT_NE(
      ErrorOf(Path("wrongtype")).find("error loading config file \"" + Path("wrongtype") + "\": "),
      std::string::npos);
}

TEST_F(KubeconfigTest, MergeKeepsTheFirstEntryOfEachName) {
  // b repeats a's cluster name with another server and sets its own current
  // context; a leaves current-context unset.
  std::string a = Write("a", Kubeconfig("shared", "https://first:1", "u", "tok-first"));
  std::string b =
      Write("b", Kubeconfig("shared", "https://second:2", "u", "tok-second", "ctx-shared") +
                     "preferences: {}\n");
  ScopedEnv env("KUBECONFIG", a + ":" + b);
  auto r = Load();
  ASSERT_OK(r);
  EXPECT_EQ(r.value()->host, "https://first:1");
  EXPECT_EQ(r.value()->bearerToken, "tok-first");
}

TEST_F(KubeconfigTest, RelativePathsResolveAgainstTheirFile) {
  mkdir(Path("sub").c_str(), 0700);
  WriteFileOrDie(Path("sub/ca.crt"), "CA");
  WriteFileOrDie(Path("sub/tok"), "T");
  std::string file = Write("sub/k",
                           "clusters:\n- name: c\n  cluster:\n    server: https://x:1\n"
                           "    certificate-authority: ca.crt\n"
                           "users:\n- name: u\n  user:\n    tokenFile: tok\n"
                           "    exec:\n      command: ./bin/plugin\n      apiVersion: "
                           "client.authentication.k8s.io/v1beta1\n"
                           "contexts:\n- name: x\n  context: {cluster: c, user: u}\n"
                           "current-context: x\n");
  auto r = Load(file);
  ASSERT_OK(r);
  EXPECT_EQ(r.value()->caFile, Path("sub/ca.crt"));
  EXPECT_EQ(r.value()->bearerTokenFile, Path("sub/tok"));
  EXPECT_EQ(r.value()->exec.command, Path("sub/bin/plugin"));
}

TEST_F(KubeconfigTest, CredentialsAndTrustFromJson) {
  // JSON is YAML too; -data fields are base64.
  std::string file = Write("k.json",
                           R"({"apiVersion":"v1","kind":"Config","current-context":"x",
          "clusters":[{"name":"c","cluster":{"server":"https://[fd00::1]:6443",
            "certificate-authority-data":"Q0EtUEVN","tls-server-name":"api.local",
            "proxy-url":"http://proxy:3128"}}],
          "users":[{"name":"u","user":{"client-certificate-data":"Q0VSVA==",
            "client-key-data":"S0VZ","as":"alice","as-groups":["g1","g2"],
            "as-uid":"42","as-user-extra":{"scopes":["a","b"]}}}],
          "contexts":[{"name":"x","context":{"cluster":"c","user":"u"}}]})");
  auto r = Load(file);
  ASSERT_OK(r);
  const RestConfig& c = *r.value();
  EXPECT_EQ(c.host, "https://[fd00::1]:6443");
  EXPECT_EQ(c.caData, "CA-PEM");
  EXPECT_EQ(c.tlsServerName, "api.local");
  EXPECT_EQ(c.proxyUrl, "http://proxy:3128");
  EXPECT_EQ(c.certData, "CERT");
  EXPECT_EQ(c.keyData, "KEY");
  EXPECT_EQ(c.impersonateUser, "alice");
  EXPECT_EQ(c.impersonateUid, "42");
  EXPECT_EQ(c.impersonateGroups, (std::vector<std::string>{"g1", "g2"}));
  EXPECT_EQ(c.impersonateExtra.at("scopes"), (std::vector<std::string>{"a", "b"}));
}

// kubectl hands a user's credentials only to a server it reaches over TLS.
TEST_F(KubeconfigTest, PlainHttpServerGetsNoCredentials) {
  const std::string users =
      "users:\n- name: u\n  user:\n    token: tok\n    as: admin\n    client-certificate-data: "
      "Q0VSVA==\n"
      "    client-key-data: S0VZ\n- name: x\n  user:\n    exec: {apiVersion: "
      "client.authentication.k8s.io/v1, "
      "command: helper, interactiveMode: Never}\n- name: o\n  user:\n    auth-provider: {name: "
      "oidc, config: "
      "{idp-issuer-url: https://idp, client-id: c, id-token: t}}\n";
  for (const std::string user : {"u", "x", "o"}) {
    for (const std::string server :
         {"http://127.0.0.1:8080", "HTTPS://127.0.0.1:6443", "127.0.0.1:6443"}) {
      SCOPED_TRACE(user + " " + server);
      std::string file =
          Write("config", "clusters:\n- name: c\n  cluster:\n    server: " + server + "\n" + users +
                              "contexts:\n- name: ctx\n  context: {cluster: c, user: " + user +
                              "}\ncurrent-context: ctx\n");
      auto rc = Load(file);
      ASSERT_OK(rc);
      const RestConfig& c = *rc.value();
      bool any = !c.bearerToken.empty() || !c.certData.empty() || !c.impersonateUser.empty() ||
                 c.hasExec || !c.authProviderName.empty();
      EXPECT_EQ(any, server.rfind("http://", 0) != 0);
    }
  }
}

TEST_F(KubeconfigTest, ValidationTexts) {
  struct Case {
    const char* name;
    std::string content;
    std::string want;
  };
  const std::string clusters = "clusters:\n- name: c\n  cluster:\n    server: https://x:1\n";
  const Case cases[] = {
      {"missing current context", clusters + "current-context: nope\n",
       "invalid configuration: [context was not found for specified context: nope, cluster has "
       "no server defined]"},
      {"context naming a missing cluster",
       clusters + "contexts:\n- name: x\n  context: {cluster: other}\ncurrent-context: x\n",
       kNoConfig},
      {"cluster without server",
       "clusters:\n- name: c\n  cluster:\n    insecure-skip-tls-verify: true\n"
       "contexts:\n- name: x\n  context: {cluster: c}\ncurrent-context: x\n",
       "invalid configuration: no server found for cluster \"c\""},
      {"token and basic auth",
       clusters + "users:\n- name: u\n  user: {token: t, username: a, password: b}\n"
                  "contexts:\n- name: x\n  context: {cluster: c, user: u}\ncurrent-context: x\n",
       "invalid configuration: more than one authentication method found for u; found [token "
       "basicAuth], only one is allowed"},
      {"exec v1 without interactiveMode",
       clusters + "users:\n- name: u\n  user:\n    exec:\n      command: p\n      apiVersion: "
                  "client.authentication.k8s.io/v1\n"
                  "contexts:\n- name: x\n  context: {cluster: c, user: u}\ncurrent-context: x\n",
       "invalid configuration: interactiveMode must be specified for u to use exec "
       "authentication plugin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorOf(Write("k", c.content)), c.want);
  }
}

TEST_F(KubeconfigTest, MigrationCopiesTheOldFilePrivately) {
  std::string old_file = home_.path() + "/.kube/.kubeconfig";
  std::string new_file = home_.path() + "/.kube/config";
  WriteFileOrDie(old_file, Kubeconfig("c", "https://old:1", "u", "t", "ctx-c"));
  chmod(old_file.c_str(), 0644);
  auto r = Load();
  ASSERT_OK(r);
  EXPECT_EQ(r.value()->host, "https://old:1");
  struct stat st;
  ASSERT_EQ(stat(new_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadFileOrDie(new_file), ReadFileOrDie(old_file));
  // The migration also runs before an explicit file is read, and leaves an
  // existing config alone.
  WriteFileOrDie(old_file, "changed");
  ASSERT_OK(Load(Write("k", Kubeconfig("c", "https://x:1", "u", "t", "ctx-c"))));
  EXPECT_NE(ReadFileOrDie(new_file), "changed");
}

TEST_F(KubeconfigTest, MigrationNeverWritesThroughALink) {
  std::string old_file = home_.path() + "/.kube/.kubeconfig";
  std::string new_file = home_.path() + "/.kube/config";
  std::string victim = Path("victim");
  WriteFileOrDie(old_file, Kubeconfig("c", "https://old:1", "u", "t", "ctx-c"));
  ASSERT_EQ(symlink(victim.c_str(), new_file.c_str()), 0);  // dangling link
  // The link counts as an existing config: nothing is copied through it.
  auto r = Load(Write("k", Kubeconfig("c", "https://x:1", "u", "t", "ctx-c")));
  ASSERT_OK(r);
  EXPECT_NE(access(victim.c_str(), F_OK), 0);
  EXPECT_EQ(ErrorOf(), kNoConfig);
  EXPECT_NE(access(victim.c_str(), F_OK), 0);
}

TEST(KubeconfigMigration, CopyIsPrivateWhateverTheUmask) {
  TempDir dir;
  std::string old_file = dir.path() + "/old";
  std::string new_file = dir.path() + "/new";
  WriteFileOrDie(old_file, "secret");
  chmod(old_file.c_str(), 0666);
  mode_t saved = umask(0);
  Error err = MigrateKubeconfig(old_file, new_file);
  umask(saved);
  ASSERT_OK(err);
  struct stat st;
  ASSERT_EQ(stat(new_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadFileOrDie(new_file), "secret");
}

TEST_F(KubeconfigTest, MigrationOfADirectoryFails) {
  std::string old_file = home_.path() + "/.kube/.kubeconfig";
  mkdir(old_file.c_str(), 0700);
  EXPECT_EQ(ErrorOf(), "cannot migrate " + old_file + " to " + home_.path() +
                           "/.kube/config because it is a directory");
}

// The same files resolved by kubectl, used as a black-box reference.
class KubectlComparisonTest : public KubeconfigTest {
 protected:
  void SetUp() override {
    if (system("kubectl version --client >/dev/null 2>&1") != 0) GTEST_SKIP() << "no kubectl";
  }

  // kubectl's flattened, minified view of the current settings.
  rapidjson::Document KubectlView(const std::string& kubeconfig_env) {
    testing::RunOptions opts;
    opts.env["KUBECONFIG"] = kubeconfig_env;
    opts.env["HOME"] = home_.path();
    auto out = RunBinary(
        {"/usr/bin/kubectl", "config", "view", "--minify", "--raw", "--flatten", "-o", "json"},
        opts);
    rapidjson::Document doc;
    doc.Parse(out.out.c_str());
    EXPECT_FALSE(doc.HasParseError()) << out.out << out.err;
    return doc;
  }

  std::string KubectlError(const std::string& explicit_path) {
    testing::RunOptions opts;
    opts.env["HOME"] = home_.path();
    auto out =
        RunBinary({"/usr/bin/kubectl", "config", "view", "--kubeconfig", explicit_path}, opts);
    return out.err;
  }
};

TEST_F(KubectlComparisonTest, SameSettingsAsKubectl) {
  mkdir(Path("sub").c_str(), 0700);
  WriteFileOrDie(Path("sub/ca.crt"),
                 "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
  std::string a = Write("sub/a",
                        "clusters:\n- name: c\n  cluster:\n    server: https://a:1\n"
                        "    certificate-authority: ca.crt\n"
                        "users:\n- name: u\n  user:\n    token: tok-a\n"
                        "contexts:\n- name: x\n  context: {cluster: c, user: u}\n");
  std::string b = Write("b", Kubeconfig("c", "https://b:2", "u", "tok-b", "x"));
  std::string list = Path("none") + ":" + a + ":" + b + ":" + a;
  ScopedEnv env("KUBECONFIG", list);
  auto mine = Load();
  ASSERT_OK(mine);
  rapidjson::Document theirs = KubectlView(list);
  ASSERT_TRUE(theirs.IsObject());
  const auto& cluster = theirs["clusters"][0]["cluster"];
  EXPECT_EQ(mine.value()->host, cluster["server"].GetString());
  std::string ca;
  ASSERT_TRUE(DecodeBase64(cluster["certificate-authority-data"].GetString(), &ca));
  EXPECT_EQ(ReadFileOrDie(mine.value()->caFile), ca);
  EXPECT_EQ(mine.value()->bearerToken, theirs["users"][0]["user"]["token"].GetString());
}

TEST_F(KubectlComparisonTest, SameParseErrorsAsKubectl) {
  const char* inputs[] = {"a: [\n b: c", "a: b\n  c: d\n", "a:\n\t- b\n", "a: \"unterminated\n"};
  for (const char* input : inputs) {
    std::string file = Write("broken", input);
    std::string theirs = KubectlError(file);
    std::string mine = ErrorOf(file);
    SCOPED_TRACE(input);
    EXPECT_NE(theirs.find(mine), std::string::npos) << "kubectl: " << theirs << "\nmine: " << mine;
  }
}

// Nested aliases, each level a list of nine aliases of the level before:
// refused where kubectl refuses them (the share of aliased nodes), with
// its text, before the expansion fills the memory (nine levels expand to
// 387 million nodes).
TEST_F(KubectlComparisonTest, AliasExpansionIsBoundedAsKubectlBoundsIt) {
  for (int levels : {3, 4, 9}) {
    std::string text = "a: &a [lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
    for (int i = 1; i < levels; ++i) {
      std::string name(1, static_cast<char>('a' + i)), prev(1, static_cast<char>('a' + i - 1));
      text += name + ": &" + name + " [";
      for (int j = 0; j < 9; ++j) text += (j ? ", *" : "*") + prev;
      text += "]\n";
    }
    std::string file = Write("aliases" + std::to_string(levels), text);
    std::string theirs = KubectlError(file);
    std::string mine = ErrorOf(file);
    SCOPED_TRACE(std::to_string(levels) + " levels\nkubectl: " + theirs + "\nmine: " + mine);
    const bool refused = theirs.find("document contains excessive aliasing") != std::string::npos;
    EXPECT_EQ(refused, levels > 3);
    if (refused) {
      EXPECT_EQ(mine, "error loading config file \"" + file +
                          "\": yaml: document contains excessive aliasing");
      EXPECT_NE(theirs.find(mine), std::string::npos);
    } else {
      EXPECT_EQ(mine, kNoConfig);  // read whole; it names no cluster
    }
  }
}

// A file larger than any kubeconfig (/dev/zero never ends) is refused
// naming it; a pipe is read as a file is.
TEST_F(KubeconfigTest, EndlessFilesAreRefusedAndPipesRead) {
  EXPECT_EQ(ErrorOf("/dev/zero"),
            "error loading config file \"/dev/zero\": read /dev/zero: file "
            "too large (over 67108864 bytes)");
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string text = Kubeconfig("c", "https://piped:1", "u", "t", "ctx-c");
  ASSERT_EQ(write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fds[1]);
  auto r = Load("/proc/self/fd/" + std::to_string(fds[0]));
  close(fds[0]);
  ASSERT_OK(r);
  EXPECT_EQ(r.value()->host, "https://piped:1");
}

}  // namespace
}  // namespace meshgather
