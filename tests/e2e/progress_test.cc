// Progress of a run on the operator's terminal: a status line under the log
// lines that leaves them as they are, and nothing of it anywhere else.
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testutil/bundle_reader.h"
#include "testutil/pty.h"
#include "testutil/read.h"
#include "testutil/run_binary.h"
#include "testutil/sim_server.h"

namespace meshgather::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class ProgressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = SimServer::Start({});
    ASSERT_NE(sim_, nullptr);
    istioctl_ = std::make_unique<FakeIstioctl>();
    env_ = MeshgatherTestEnv(sim_->kubeconfig(), home_.path());
  }

  std::string OnlyBundle() {
    std::vector<std::string> found;
    for (auto& e : std::filesystem::directory_iterator(work_.path())) {
      if (e.path().filename().string().rfind("istio_bundle_", 0) == 0) found.push_back(e.path());
    }
    EXPECT_EQ(found.size(), 1u);
    return found.empty() ? "" : found[0];
  }

  std::unique_ptr<SimServer> sim_;
  std::unique_ptr<FakeIstioctl> istioctl_;
  TempDir work_;
  TempDir home_;
  std::map<std::string, std::optional<std::string>> env_;
};

TEST_F(ProgressTest, StatusLineUnderTheLogLinesOnATerminal) {
  // The analysis, one resource list and each log take a while, so the
  // status is drawn during each of them.
  sim_->SetFaults(R"([{"path": "/log$", "delay_ms": 300},
                      {"path": "/virtualservices$", "delay_ms": 2000}])");
  istioctl_->SetScript(
      R"({"analyze": {"sleep_ms": 2000, "stdout": "No validation issues found.\n"}})");
  env_["TERM"] = "xterm";
  auto run = PtyProcess::Start({MeshgatherBinary()}, {.cwd = work_.path(), .env = env_});
  ASSERT_EQ(run->Wait(60), 0) << run->output();
  const std::string& out = run->output();

  // Drawn with the step and the part of it that runs, its number out of the
  // total and the time it has taken so far, the counts, the bytes and the
  // rate: a part that stalls shows as its time grows.
  EXPECT_THAT(out, HasSubstr("\ristioctl analyze (3/3) for 1s | "));
  EXPECT_THAT(out,
              HasSubstr("\rresources networking.istio.io/v1 virtualservices (12/26) for 1s | "));
  EXPECT_THAT(
      out, ::testing::ContainsRegex("\rpod logs for [0-9]+s \\| pods 1/5 \\| containers 1/6 \\| "));
  EXPECT_THAT(out, HasSubstr(" received | "));
  EXPECT_THAT(out, HasSubstr("B/s\x1b[K"));

  // The terminal shows the log lines as the bundle holds them (after the
  // three lines from before the run), then the report, and the status is
  // gone.
  std::vector<std::string> screen = Screen(out);
  ASSERT_EQ(screen.back(), "") << "the status line is cleared at the end";
  screen.pop_back();
  std::string bundle = OnlyBundle();
  std::vector<std::string> logs = Lines(ReadBundleEntry(bundle, "logs"));
  ASSERT_EQ(screen.size(), 3 + logs.size() + 1) << out;
  EXPECT_EQ(std::vector<std::string>(screen.begin() + 3, screen.end() - 1), logs);
  EXPECT_EQ(screen.back(),
            "Support bundle collected in: " + std::filesystem::path(bundle).filename().string());
  for (const std::string& line : logs) EXPECT_THAT(line, Not(HasSubstr(" received"))) << line;
}

// Standard error that is no terminal (a pipe, a Job's log), or a terminal
// that cannot erase a line, gets the log lines alone, byte for byte as the
// bundle holds them.
TEST_F(ProgressTest, NoStatusWithoutATerminalThatCanEraseALine) {
  env_["TERM"] = "xterm";
  ProcessOutput piped = RunBinary({MeshgatherBinary()}, {.cwd = work_.path(), .env = env_});
  ASSERT_EQ(piped.status, 0) << piped.err;
  std::string logs = ReadBundleEntry(OnlyBundle(), "logs");
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(piped.err.substr(piped.err.size() - std::min(piped.err.size(), logs.size())), logs);
  EXPECT_EQ(Lines(piped.err).size(), 3 + Lines(logs).size());
  EXPECT_EQ(piped.err.find_first_of("\r\x1b"), std::string::npos);

  env_["TERM"] = "dumb";
  TempDir other;
  auto run = PtyProcess::Start({MeshgatherBinary(), "-dir", other.path()},
                               {.cwd = work_.path(), .env = env_});
  ASSERT_EQ(run->Wait(60), 0) << run->output();
  EXPECT_EQ(run->output().find('\x1b'), std::string::npos);
  EXPECT_THAT(run->output(), Not(HasSubstr(" received")));
}

}  // namespace
}  // namespace meshgather::testing
