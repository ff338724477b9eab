// Completion as operators meet it: the real kubectl completing the plugin's
// arguments, and the real bash completing `meshgather` through the
// installed completion file, both against the simulated API server.
#include <chrono>
#include <filesystem>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/process.h"
#include "testutil/pty.h"
#include "testutil/run_binary.h"
#include "testutil/sim_server.h"

namespace meshgather::testing {
namespace {

namespace fs = std::filesystem;

const char kProxies[] =
    "details-v1-4178ae560-ecf0a.bookinfo\n"
    "istio-ingressgateway-5f9d8c7b6-q8w2n.istio-system\n"
    "productpage-v1-c7a9aaa34-abc15.bookinfo\n"
    "ratings-v1-11d684909-009f2.bookinfo\n"
    "reviews-v1-5245d35a7-99d38.bookinfo\n"
    "reviews-v2-a443dfc12-cb07b.bookinfo\n"
    "sleep-6c8f9d7b5-w4r9z.istio-system\n";

class CompletionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = SimServer::Start({});
    ASSERT_NE(sim_, nullptr);
    // PATH as after an install: the tool, its plugin link and the
    // completion program side by side.
    fs::create_directories(bin_.path());
    fs::create_symlink(MeshgatherBinary(), bin_.path() + "/kubectl-meshgather");
    fs::create_symlink(std::string(MG_BINARY_DIR) + "/kubectl_complete-meshgather",
                       bin_.path() + "/kubectl_complete-meshgather");
    env_ = MeshgatherTestEnv(sim_->kubeconfig(), home_.path());
    const char* path = getenv("PATH");
    env_["PATH"] = bin_.path() + ":" + (path ? path : "");
  }

  ProcessOutput Kubectl(std::vector<std::string> words) {
    std::vector<std::string> argv = {LookPath("kubectl"), "__complete", "meshgather"};
    argv.insert(argv.end(), words.begin(), words.end());
    return RunBinary(argv, {.cwd = home_.path(), .env = env_});
  }

  std::unique_ptr<SimServer> sim_;
  TempDir bin_;
  TempDir home_;
  std::map<std::string, std::optional<std::string>> env_;
};

TEST_F(CompletionTest, KubectlCompletesThePluginFromTheCluster) {
  if (LookPath("kubectl").empty()) GTEST_SKIP() << "kubectl is not on PATH";
  struct Case {
    std::vector<std::string> words;
    std::string out;
  };
  const Case cases[] = {
      {{"-namespace", ""}, "bookinfo\ndefault\nistio-system\nprod\n:4\n"},
      {{"-proxy-config", "x.y", "--proxy-config", ""}, std::string(kProxies) + ":4\n"},
      {{"-kubeconfig", sim_->kubeconfig_cert(), "-ztunnel-config", ""},
       "ztunnel-4xk9p.istio-system\nztunnel-m7t2v.istio-system\n:4\n"},
      {{"-dir", ""}, ":16\n"},
  };
  for (const Case& c : cases) {
    ProcessOutput r = Kubectl(c.words);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out) << ::testing::PrintToString(c.words) << "\n" << r.err;
  }
  for (const std::string& request : sim_->Requests()) {
    EXPECT_THAT(request, ::testing::StartsWith("GET ")) << request;
  }
  // Two dashes typed so far: every option, written with two.
  ProcessOutput dashes = Kubectl({"-skip-analyze", "--"});
  std::vector<std::string> names;
  std::istringstream lines(dashes.out);
  for (std::string line; std::getline(lines, line);)
    names.push_back(line.substr(0, line.find('\t')));
  EXPECT_EQ(names, (std::vector<std::string>{"--cleanup", "--dir", "--kubeconfig", "--namespace",
                                             "--proxy-config", "--skip-analyze", "--v",
                                             "--ztunnel-config", "--help", ":4"}))
      << dashes.err;
}

// Completion reads the cluster and writes nothing: an old-style kubeconfig
// that a run would copy to .kube/config stays where it is, a kubeconfig that
// does not exist gives silently nothing, and the working directory stays
// empty.
TEST_F(CompletionTest, WritesNoFileAndFailsSilently) {
  fs::create_directories(home_.path() + "/.kube");
  fs::copy_file(sim_->kubeconfig(), home_.path() + "/.kube/.kubeconfig");
  TempDir work;
  const std::string program = bin_.path() + "/kubectl_complete-meshgather";
  auto env = env_;
  env["KUBECONFIG"] = std::nullopt;
  for (const auto& words : std::vector<std::vector<std::string>>{
           {"-namespace", ""}, {"-kubeconfig", "/nonexistent", "-proxy-config", ""}}) {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), words.begin(), words.end());
    ProcessOutput r = RunBinary(argv, {.cwd = work.path(), .env = env});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, ":4\n");
    EXPECT_EQ(r.err, "");
  }
  EXPECT_FALSE(fs::exists(home_.path() + "/.kube/config"));
  EXPECT_TRUE(fs::is_empty(work.path()));
}

TEST_F(CompletionTest, ASlowClusterGivesNothingAfterTheTimeout) {
  sim_->SetFaults(R"([{"path": "^/api/v1/namespaces$", "delay_ms": 60000}])");
  const auto start = std::chrono::steady_clock::now();
  ProcessOutput r = RunBinary({bin_.path() + "/kubectl_complete-meshgather", "-namespace", ""},
                              {.cwd = home_.path(), .env = env_});
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, ":4\n");
  EXPECT_EQ(r.err, "");
  EXPECT_GE(seconds, 4.5);
  EXPECT_LT(seconds, 10);
}

// An interactive bash on a terminal with the packaged completion file: Tab
// completes options, cluster names and directories in the line.
TEST_F(CompletionTest, BashCompletesTheLine) {
  fs::create_directories(home_.path() + "/bundles");
  auto env = env_;
  env["TERM"] = "dumb";
  env["PS1"] = "$ ";
  env["INPUTRC"] = "/dev/null";
  auto bash =
      PtyProcess::Start({"bash", "--norc", "--noprofile", "-i"}, {.cwd = home_.path(), .env = env});
  // Keys typed before readline holds the terminal would be echoed by the
  // terminal itself: type only once the prompt after the marker is drawn.
  bash->Send("source " + std::string(MG_SOURCE_DIR) +
             "/packaging/completions/meshgather.bash; echo RE''ADY\n");
  ASSERT_TRUE(bash->WaitFor("READY\r\n$ ", 10)) << bash->output();
  struct Case {
    std::string typed;
    std::string line;  // the line after one Tab
  };
  const Case cases[] = {
      {"meshgather -names", "meshgather -namespace "},
      {"meshgather --proxy-config sl",
       "meshgather --proxy-config sleep-6c8f9d7b5-w4r9z.istio-system "},
      {"meshgather -namespace=ist", "meshgather -namespace=istio-system "},
      {"meshgather -ztunnel-config ztunnel-4",
       "meshgather -ztunnel-config ztunnel-4xk9p.istio-system "},
      {"meshgather -dir bu", "meshgather -dir bundles/"},
      {"meshgather -dir=bu", "meshgather -dir=bundles/"},
  };
  for (const Case& c : cases) {
    bash->Send(c.typed + "\t");
    bool drawn = bash->WaitFor(c.line.substr(c.typed.size()), 10);
    EXPECT_TRUE(drawn) << c.typed;
    // A dumb terminal blanks an erased line with spaces (the wait above saw
    // whether a space followed).
    auto trimmed = [](std::string s) { return s.erase(s.find_last_not_of(' ') + 1); };
    EXPECT_EQ(trimmed(Screen(bash->output()).back()), trimmed("$ " + c.line)) << c.typed;
    bash->Send("\x15");  // Ctrl-U: empty the line
  }
  bash->Send(
      "\x15"
      "exit\n");
  EXPECT_EQ(bash->Wait(10), 0);
}

// An interactive zsh with the packaged file on its fpath and its completion
// system loaded, as Debian's zsh loads vendor completions.
TEST_F(CompletionTest, ZshCompletesTheLine) {
  if (LookPath("zsh").empty()) GTEST_SKIP() << "zsh is not installed";
  fs::create_directories(home_.path() + "/bundles");
  auto env = env_;
  env["TERM"] = "dumb";
  auto zsh = PtyProcess::Start({"zsh", "-f", "-i"}, {.cwd = home_.path(), .env = env});
  zsh->Send(
      "PS1='$ '; fpath=(" + std::string(MG_SOURCE_DIR) +
      "/packaging/completions $fpath); autoload -Uz compinit; compinit -u -D; echo RE''ADY\n");
  ASSERT_TRUE(zsh->WaitFor("READY", 10)) << zsh->output();
  struct Case {
    std::string typed;
    std::string added;  // what one Tab adds to the line
  };
  const Case cases[] = {
      {"meshgather -names", "pace "},
      {"meshgather --proxy-config sl", "eep-6c8f9d7b5-w4r9z.istio-system "},
      {"meshgather -ztunnel-config ztunnel-m", "7t2v.istio-system "},
      {"meshgather -dir bu", "ndles/"},
  };
  for (const Case& c : cases) {
    zsh->Send(c.typed + "\t");
    EXPECT_TRUE(zsh->WaitFor(c.typed + c.added, 10)) << c.typed << "\n" << zsh->output();
    zsh->Send("\x15");
  }
  zsh->Send(
      "\x15"
      "exit\n");
  EXPECT_EQ(zsh->Wait(10), 0);
}

// fish's own completion engine (complete -C) with the packaged file.
TEST_F(CompletionTest, FishCompletesTheLine) {
  if (LookPath("fish").empty()) GTEST_SKIP() << "fish is not installed";
  fs::create_directories(home_.path() + "/bundles");
  const std::string script = "source " + std::string(MG_SOURCE_DIR) +
                             "/packaging/completions/meshgather.fish; "
                             "complete -C 'meshgather -namespace i'; "
                             "complete -C 'meshgather --kubec'; "
                             "complete -C 'meshgather -proxy-config a.b -ztunnel-config '; "
                             "complete -C 'meshgather -dir bu'";
  auto env = env_;
  env["XDG_CONFIG_HOME"] = home_.path();
  ProcessOutput r =
      RunBinary({"fish", "--no-config", "-c", script}, {.cwd = home_.path(), .env = env});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "istio-system\n"
            "--kubeconfig\tPath to the kubeconfig file\n"
            "ztunnel-4xk9p.istio-system\nztunnel-m7t2v.istio-system\n"
            "bundles/\n");
}

}  // namespace
}  // namespace meshgather::testing
