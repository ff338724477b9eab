#include "base/context.h"

#include <signal.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/interrupt.h"
#include "base/process.h"
#include "testutil/status.h"

namespace meshgather {
namespace {

using Clock = std::chrono::steady_clock;

TEST(Context, DefaultIsNeverCancelled) {
  Context never;
  EXPECT_FALSE(never.Cancelled());
  EXPECT_EQ(never.Signal(), 0);
  EXPECT_EQ(never.WakeFd(), -1);
  auto start = Clock::now();
  EXPECT_OK(never.Sleep(std::chrono::milliseconds(20)));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(20));
}

// A Canceller's context is cancelled by its owner alone, from another
// thread: the sleep under it wakes at once, every copy sees it, the first
// cause wins, and the process is not interrupted.
TEST(Context, CancellerCancelsItsOwnContextOnly) {
  Canceller canceller;
  const Context ctx = canceller.context();
  EXPECT_FALSE(ctx.Cancelled());
  std::thread later([&canceller] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    canceller.Cancel(SIGINT);
  });
  auto start = Clock::now();
  Error slept = ctx.Sleep(std::chrono::seconds(30));
  later.join();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  EXPECT_TRUE(slept.Is(ErrorKind::kInterrupted)) << slept.message();
  EXPECT_EQ(slept.message(), "interrupted");
  canceller.Cancel(SIGTERM);
  EXPECT_TRUE(canceller.context().Cancelled());
  EXPECT_EQ(ctx.Signal(), SIGINT);
  EXPECT_FALSE(Interrupted());
  EXPECT_FALSE(ProcessContext().Cancelled());

  canceller.Reset();
  EXPECT_FALSE(ctx.Cancelled());
  EXPECT_EQ(ctx.Signal(), 0);
  canceller.Cancel(0);  // no signal behind it
  EXPECT_TRUE(ctx.Cancelled());
  EXPECT_EQ(ctx.Signal(), 0);
}

// A child's wait under a cancelled context ends, the child is killed, and
// no child is started under a context that is cancelled already.
TEST(Context, CancellationEndsAChildProcess) {
  Canceller canceller;
  ProcessSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", "sleep 30"};
  spec.own_process_group = true;
  std::thread later([&canceller] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    canceller.Cancel(SIGTERM);
  });
  auto start = Clock::now();
  ProcessResult r = RunProcess(canceller.context(), spec);
  later.join();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(r.err.Is(ErrorKind::kInterrupted)) << r.err.message();
  EXPECT_FALSE(Interrupted());

  ProcessSpec never;
  never.program = "/bin/true";
  EXPECT_TRUE(RunProcess(canceller.context(), never).err.Is(ErrorKind::kInterrupted));
  EXPECT_OK(RunProcess(Context(), never).err);
}

}  // namespace
}  // namespace meshgather
