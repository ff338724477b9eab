#include "base/interrupt.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/process.h"
#include "testutil/run_binary.h"
#include "testutil/status.h"

namespace meshgather {
namespace {

using Clock = std::chrono::steady_clock;

// Every test leaves the process as it found it: not interrupted.
class InterruptTest : public ::testing::Test {
 protected:
  void TearDown() override { ClearInterrupt(); }

  // Interrupts the process `after` from now, from another thread.
  void InterruptLater(std::chrono::milliseconds after) {
    later_ = std::thread([after] {
      std::this_thread::sleep_for(after);
      Interrupt(SIGTERM);
    });
  }
  ~InterruptTest() override {
    if (later_.joinable()) later_.join();
  }

 private:
  std::thread later_;
};

// A child in its own process group that started a grandchild and waits:
// the interruption ends the wait at once and kills both; a child is never
// started once the process is interrupted.
TEST_F(InterruptTest, ChildProcessAndItsGroupAreKilled) {
  ProcessSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", "sleep 30 & echo $!; wait"};
  spec.own_process_group = true;
  InterruptLater(std::chrono::milliseconds(300));
  auto start = Clock::now();
  ProcessResult r = RunProcess(ProcessContext(), spec);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(r.err.message(), "interrupted");
  EXPECT_TRUE(r.err.Is(ErrorKind::kInterrupted));
  const std::string grandchild = std::string(r.output.substr(0, r.output.find('\n')));
  ASSERT_FALSE(grandchild.empty()) << r.output;
  // Gone, or a zombie waiting for its new parent.
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    std::ifstream stat("/proc/" + grandchild + "/stat");
    std::string pid, comm, state;
    gone = !(stat >> pid >> comm >> state) || state == "Z";
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone) << "the grandchild " << grandchild << " still runs";

  ProcessSpec never;
  never.program = "/bin/true";
  EXPECT_TRUE(RunProcess(ProcessContext(), never).err.Is(ErrorKind::kInterrupted));
  EXPECT_EQ(InterruptSignal(), SIGTERM);
}

TEST_F(InterruptTest, SleepEndsAndTheFirstSignalWins) {
  InterruptLater(std::chrono::milliseconds(100));
  auto start = Clock::now();
  EXPECT_TRUE(ProcessContext().Sleep(std::chrono::seconds(30)).Is(ErrorKind::kInterrupted));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  Interrupt(SIGINT);
  EXPECT_EQ(InterruptSignal(), SIGTERM);
  ClearInterrupt();
  EXPECT_FALSE(Interrupted());
  start = Clock::now();
  EXPECT_OK(ProcessContext().Sleep(std::chrono::milliseconds(50)));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(50));
}

// What a second signal removes: the registered files and directories,
// each registration once.
TEST_F(InterruptTest, AbortRemovesWhatIsRegistered) {
  testing::TempDir dir;
  const std::string file = dir.path() + "/b.tar.gz.partial";
  const std::string spool = dir.path() + "/podLogs-123456789";
  const std::string kept = dir.path() + "/kept";
  testing::WriteFileOrDie(file, "x");
  std::filesystem::create_directory(spool);
  testing::WriteFileOrDie(spool + "/pod", "log");
  testing::WriteFileOrDie(kept, "x");
  RemoveOnAbort(file);
  RemoveOnAbort(spool);
  RemoveOnAbort(kept);
  KeepOnAbort(kept);
  EXPECT_THAT(RemoveRegisteredPaths(), ::testing::ElementsAre(file, spool));
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(std::filesystem::exists(spool));
  EXPECT_TRUE(std::filesystem::exists(kept));
  EXPECT_TRUE(RemoveRegisteredPaths().empty());
}

}  // namespace
}  // namespace meshgather
