// Descriptor reads and writes under the file system seam.
#include "base/fs.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/scoped.h"
#include "testutil/run_binary.h"
#include "testutil/status.h"

namespace meshgather {
namespace {

TEST(FdWriter, WritesWholeDataAndNamesTheDescriptorInFailures) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  UniqueFd read_end(fds[0]);
  FdWriter w(fds[1]);
  EXPECT_OK(w.Write("one line\n"));
  char buf[32] = {};
  ASSERT_EQ(read(fds[0], buf, sizeof buf), 9);
  EXPECT_STREQ(buf, "one line\n");
  close(fds[1]);
  Error e = FdWriter(fds[1]).Write("x");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "write fd " + std::to_string(fds[1]) + ": bad file descriptor");
}

// A pipe that holds `data` and whose writer is gone: its read end.
int PipeHolding(std::string_view data) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  UniqueFd write_end(fds[1]);
  if (WriteAll(fds[1], data, "pipe")) return -1;
  return fds[0];
}

// ReadAll reads on from where the descriptor stands, and a longer input
// fails as soon as it is over the limit, keeping nothing.
TEST(ReadAll, FromTheCurrentPositionWithinTheLimit) {
  UniqueFd in(PipeHolding("head:body"));
  ASSERT_GE(in.get(), 0);
  char head[5];
  ASSERT_EQ(read(in.get(), head, sizeof head), 5);
  std::string out = "stale";
  ASSERT_OK(ReadAll(in.get(), "pipe", &out));
  EXPECT_EQ(out, "body");

  in.Reset(PipeHolding("12345"));
  ASSERT_GE(in.get(), 0);
  Error e = ReadAll(in.get(), "pipe", &out, 4);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "read pipe: file too large (over 4 bytes)");
  EXPECT_EQ(out, "");
}

// The lock that keeps a cleanup off a running collection's bundle: one
// holder at a time, gone with its file; a file removed before its lock is
// lost to its holder; RemoveUnlessLocked removes only what nobody holds.
TEST(FileLock, OneHolderAndRemovalOnlyWhenFree) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/bundle.partial";
  auto os = NewOsFileSystem();
  auto first = os->OpenFile(path, O_RDWR | O_CREAT | O_EXCL, 0644);
  auto second = os->OpenFile(path, O_RDWR, 0);
  ASSERT_OK(first);
  ASSERT_OK(second);
  EXPECT_OK((*first)->TryLock());
  Error busy = (*second)->TryLock();
  EXPECT_TRUE(busy.Is(ErrorKind::kBusy)) << busy.message();
  Error kept = RemoveUnlessLocked(path);
  EXPECT_EQ(kept.message(), "remove " + path + ": resource temporarily unavailable");
  EXPECT_TRUE(kept.Is(ErrorKind::kBusy));
  EXPECT_EQ(::access(path.c_str(), F_OK), 0);

  ASSERT_OK((*first)->Close());
  EXPECT_OK(RemoveUnlessLocked(path));
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
  Error lost = (*second)->TryLock();
  EXPECT_EQ(lost.message(), "lock " + path + ": no such file or directory");
  EXPECT_TRUE(lost.Is(ErrorKind::kNotExist));
  EXPECT_EQ(RemoveUnlessLocked(path).message(), "remove " + path + ": no such file or directory");
}

}  // namespace
}  // namespace meshgather
