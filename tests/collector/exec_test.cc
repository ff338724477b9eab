// ctest: slow ExecTest.LargeOutputOnBothStreamsIsCollectedWhole
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "collector/exec.h"
#include "collector/fakes.h"
#include "testutil/run_binary.h"

namespace meshgather::testing {
namespace {

// Runs programs from a fresh directory that is both the working directory
// and, by default, the first entry of PATH.
class ExecTest : public ::testing::Test {
 protected:
  ExecTest() : cwd_(dir_.path()) {
    // The old PATH is looked up before Set runs, so the new value extends it. If PATH is unset,
    // /usr/bin:/bin stands in.
    env_.Set("PATH", dir_.path() + ":" + environment->Lookup("PATH").value_or("/usr/bin:/bin"));
  }

  // Writes an executable shell script `name` into `subdir` of the directory.
  std::string Script(const std::string& name, const std::string& body,
                     const std::string& subdir = "", mode_t mode = 0755) {
    // With no subdir this is the fixture's own directory, where the mkdir below changes nothing
    // because it already exists.
    std::string dir = subdir.empty() ? dir_.path() : dir_.path() + "/" + subdir;
    ::mkdir(dir.c_str(), 0755);
    std::string path = dir + "/" + name;
    // The mode is set by a separate chmod, which the umask does not affect, so the file gets
    // exactly the requested bits.
    WriteFileOrDie(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), mode);
    return path;
  }
  CommandResult Run(const std::string& program, const std::vector<std::string>& args = {}) {
    CommandResult r;
    // Writes straight into r.output, so what a program printed before failing is kept beside its
    // error.
    StringWriter out(&r.output);
    r.err = runner_->Run(ctx_, program, args, out);
    return r;
  }

  // Members are built in this order and destroyed in reverse: cwd_ needs the path of dir_, and the
  // directory outlives the scopes that refer to it.
  TempDir dir_;
  ScopedCwd cwd_;
  ScopedEnv env_;
  std::unique_ptr<ProcessRunner> runner_ = NewOsProcessRunner();
  Context ctx_;
};

TEST_F(ExecTest, OutcomesByExitStatusAndSignal) {
  struct Case {
    std::string body;
    std::string output;
    std::string err;  // empty: success
    // The exit status, or -1 when a signal ended the program. Compared only if err is not empty.
    int code;
  };
  // Both output streams go to one writer, so the first case expects its four lines in the order
  // they were echoed.
  const std::vector<Case> cases = {
      {"echo one; echo two >&2; echo three; echo four >&2", "one\ntwo\nthree\nfour\n", "", 0},
      {"printf partial; exit 3", "partial", "exit status 3", 3},
      {"exit 200", "", "exit status 200", 200},
      {"echo before; kill -9 $$", "before\n", "signal: killed", -1},
      {"kill -TERM $$", "", "signal: terminated", -1},
      {"kill -SEGV $$", "", "signal: segmentation fault", -1},
      {"kill -ABRT $$", "", "signal: aborted", -1},
      {"kill -INT $$", "", "signal: interrupt", -1},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.body);
    Script("tool", tc.body);
    CommandResult r = Run("tool");
    EXPECT_EQ(r.output, tc.output);
    EXPECT_EQ(r.err.message(), tc.err);
    if (!tc.err.empty()) {
      EXPECT_EQ(r.err.kind(), ErrorKind::kExit);
      EXPECT_EQ(r.err.code(), tc.code);
    }
  }
}

TEST_F(ExecTest, ArgumentsReachTheChildUnchangedWithoutAShell) {
  // printf repeats its format for each argument, so the brackets show where every argument begins
  // and ends. $0 shows the full path that the bare name was resolved to.
  Script("tool", R"(printf '[%s]\n' "$0" "$@")");
  CommandResult r = Run("tool", {"--istioNamespace", "a b", "", "$HOME", "'q'", "x;rm -rf y", "*"});
  ASSERT_TRUE(r.err.ok()) << r.err.message();
  EXPECT_EQ(r.output,
            "[" + dir_.path() +
                "/tool]\n[--istioNamespace]\n[a b]\n[]\n[$HOME]\n['q']\n[x;rm -rf y]\n[*]\n");
}

TEST_F(ExecTest, ChildGetsNullInputAndInheritsEnvironmentAndDirectory) {
  ScopedEnv probe("MESHGATHER_PROBE", "probe value", ScopedEnv::kProcess);
  Script("tool",
         "if read line; then echo got input; else echo no input; fi; "
         "pwd; echo \"$MESHGATHER_PROBE\"; readlink /proc/self/fd/0");
  CommandResult r = Run("tool");
  ASSERT_TRUE(r.err.ok()) << r.err.message();
  char cwd[4096];
  // The expected directory is asked of the system, since dir_.path() could spell it differently
  // through a symbolic link.
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(r.output, std::string("no input\n") + cwd + "\nprobe value\n/dev/null\n");
}

TEST_F(ExecTest, LargeOutputOnBothStreamsIsCollectedWhole) {
  // Each stream carries 50 * 1024 * 1024 = 52428800 bytes, far more than a pipe holds, so the
  // child would block unless its output is drained while it runs. With "end\n" the total is
  // 104857604.
  Script("tool", "head -c 52428800 /dev/zero; head -c 52428800 /dev/zero >&2; echo end");
  CommandResult r = Run("tool");
  ASSERT_TRUE(r.err.ok()) << r.err.message();
  ASSERT_EQ(r.output.size(), 100u * 1024 * 1024 + 4);
  EXPECT_EQ(r.output.substr(r.output.size() - 4), "end\n");
  // The first byte that is not zero must be the "e" of "end", at 104857600, so nothing else was
  // mixed in.
  EXPECT_EQ(r.output.find_first_not_of('\0'), r.output.size() - 4);
}

TEST_F(ExecTest, StartFailures) {
  Script("plain", "echo should not run", "", 0644);
  // The literal is split after \x7f because a hex escape takes in all hex digits that follow, and
  // the E would count as one.
  WriteFileOrDie(dir_.path() + "/garbage",
                 "\x7f"
                 "ELF not really an executable\n");
  ::chmod((dir_.path() + "/garbage").c_str(), 0755);
  ::mkdir((dir_.path() + "/adir").c_str(), 0755);

  // The first four are searched for in PATH, while the two paths with a slash name a file
  // directly. "garbage" has the execute bit but no runnable format, and must fail to start rather
  // than be read as a shell script.
  for (const std::string& program :
       {std::string("meshgather-no-such-program"), std::string("plain"), std::string("garbage"),
        std::string("adir"), dir_.path() + "/plain", dir_.path() + "/missing"}) {
    SCOPED_TRACE(program);
    CommandResult r = Run(program, {"version"});
    EXPECT_EQ(r.err.kind(), ErrorKind::kStart);
    EXPECT_EQ(r.err.message(), "executable file not found in $PATH");
    EXPECT_EQ(r.output, "");
  }
}

}  // namespace
}  // namespace meshgather::testing
