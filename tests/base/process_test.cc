// The process runner: its options, the PATH lookup, exit texts and the
// descriptors a child gets. Its users (the collector's istioctl runner, exec
// credential plugins) test only that they go through it.
// ctest: slow RunProcess.LargeOutputOnBothCapturedStreams
#include "base/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

#include "testutil/env.h"
#include "testutil/run_binary.h"
#include "testutil/status.h"
#include "testutil/stray_fd.h"

namespace meshgather {
namespace {

// Sets only the program and its arguments. The tests below rely on the remaining fields keeping
// their defaults: standard error merged into the output, standard input from /dev/null, and no
// truncation.
ProcessSpec Shell(const std::string& script) {
  ProcessSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", script};
  return spec;
}

// One script writes alternately to both streams and runs under each of the three settings. Reusing
// the spec means that only stderr_to differs between runs.
TEST(RunProcess, StandardErrorCombinedCapturedOrInherited) {
  const char* script = "echo out1; echo err1 >&2; echo out2";
  ProcessSpec spec = Shell(script);

  ProcessResult combined = RunProcess(Context(), spec);
  ASSERT_TRUE(combined.err.ok()) << combined.err.message();
  // The order of the lines matters as well as their presence: it holds when both streams share one
  // pipe, while two pipes merged afterwards could put err1 in the wrong place.
  EXPECT_EQ(combined.output, "out1\nerr1\nout2\n");
  EXPECT_EQ(combined.error_output, "");

  spec.stderr_to = StderrTo::kCapture;
  ProcessResult separate = RunProcess(Context(), spec);
  ASSERT_TRUE(separate.err.ok()) << separate.err.message();
  EXPECT_EQ(separate.output, "out1\nout2\n");
  EXPECT_EQ(separate.error_output, "err1\n");

  spec.stderr_to = StderrTo::kInherit;
  ::testing::internal::CaptureStderr();
  ProcessResult inherited = RunProcess(Context(), spec);
  // Ends the capture, which had redirected this process's descriptor 2 so that an inheriting child
  // would write into it. It comes before the assertions, as a failing ASSERT returns early and
  // would leave the redirection in place.
  std::string ours = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(inherited.err.ok()) << inherited.err.message();
  EXPECT_EQ(inherited.output, "out1\nout2\n");
  EXPECT_EQ(ours, "err1\n");
}

TEST(RunProcess, LargeOutputOnBothCapturedStreams) {
  // Both pipes fill past their buffers: the runner must read them together.
  ProcessSpec spec = Shell("head -c 1048576 /dev/zero; head -c 2097152 /dev/zero >&2; echo end");
  spec.stderr_to = StderrTo::kCapture;
  ProcessResult r = RunProcess(Context(), spec);
  ASSERT_TRUE(r.err.ok()) << r.err.message();
  // The 4 extra bytes are "end\n", echoed after both large writes. They arrive only if the child
  // was never left blocked on a full pipe.
  EXPECT_EQ(r.output.size(), 1048576u + 4);
  EXPECT_EQ(r.error_output.size(), 2097152u);
}

TEST(RunProcess, EnvironmentEntriesOverrideAndAdd) {
  // The child inherits the process's own environment.
  testing::ScopedEnv env({{"MESHGATHER_RUNNER_A", "ours"}, {"MESHGATHER_RUNNER_B", "kept"}},
                         testing::ScopedEnv::kProcess);
  ProcessSpec spec =
      Shell("echo \"$MESHGATHER_RUNNER_A|$MESHGATHER_RUNNER_B|$MESHGATHER_RUNNER_C\"");
  // A is listed twice and also set in the parent. The last entry wins over both, B comes through
  // from the parent, and C is added, giving "last|kept|new".
  spec.env = {{"MESHGATHER_RUNNER_A", "first"},
              {"MESHGATHER_RUNNER_C", "new"},
              {"MESHGATHER_RUNNER_A", "last"}};
  ProcessResult r = RunProcess(Context(), spec);
  ASSERT_TRUE(r.err.ok()) << r.err.message();
  EXPECT_EQ(r.output, "last|kept|new\n");
}

TEST(RunProcess, StandardInputNullOrInherited) {
  // The link /proc/self/fd/0 names whatever the child has as standard input, so its target shows
  // directly what the runner connected.
  ProcessSpec spec = Shell("readlink /proc/self/fd/0");
  ProcessResult null_input = RunProcess(Context(), spec);
  ASSERT_TRUE(null_input.err.ok()) << null_input.err.message();
  EXPECT_EQ(null_input.output, "/dev/null\n");

  spec.stdin_from = StdinFrom::kInherit;
  ProcessResult inherited = RunProcess(Context(), spec);
  char ours[4096];
  ssize_t n = ::readlink("/proc/self/fd/0", ours, sizeof ours);
  ASSERT_GT(n, 0);
  ASSERT_TRUE(inherited.err.ok()) << inherited.err.message();
  // What counts as inherited depends on how the tests were started, so the expected text is read
  // from this process's own link. readlink writes no terminating null, hence the explicit length;
  // the newline is added by the command.
  EXPECT_EQ(inherited.output, std::string(ours, static_cast<size_t>(n)) + "\n");
}

// The child writes 300003 bytes, more than a default Linux pipe holds, while only 1000 are kept.
// Exit status 4 shows that the runner went on draining: otherwise the child would block, or be
// killed by SIGPIPE if the pipe were closed.
TEST(RunProcess, OutputLimitKeepsTheFirstBytesAndLetsTheChildFinish) {
  ProcessSpec spec = Shell("head -c 300000 /dev/zero; printf end; exit 4");
  spec.output_limit = 1000;
  ProcessResult r = RunProcess(Context(), spec);
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.output, std::string(1000, '\0'));
  EXPECT_EQ(r.err.message(), "exit status 4");

  spec = Shell("printf 12345");
  // Output of exactly the limit is complete, so truncated is set only when at least one byte was
  // dropped.
  spec.output_limit = 5;
  r = RunProcess(Context(), spec);
  EXPECT_FALSE(r.truncated);
  EXPECT_EQ(r.output, "12345");
}

TEST(RunProcess, StartFailuresTellNotFoundFromRefused) {
  ProcessSpec missing;
  missing.program = "/nonexistent/meshgather-tool";
  ProcessResult r = RunProcess(Context(), missing);
  EXPECT_EQ(r.err.kind(), ErrorKind::kStart);
  // A missing program gives code 0 and the lookup's message even for a path with a slash. Other
  // start failures carry the errno, as ENOEXEC does below.
  EXPECT_EQ(r.err.code(), 0);
  EXPECT_EQ(r.err.message(), "executable file not found in $PATH");

  // An executable file the system cannot run.
  ProcessSpec garbage;
  char tmpl[] = "/tmp/meshgather-garbageXXXXXX";
  int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  // The literal is split because "E" is a hex digit and would be absorbed into the \x7f escape.
  // One byte plus the six of "ELF no" make 7.
  ASSERT_EQ(::write(fd,
                    "\x7f"
                    "ELF no",
                    7),
            7);
  ::close(fd);
  ::chmod(tmpl, 0755);
  // By now the file is executable and its write descriptor closed. Linux refuses to run a file
  // that is open for writing, which would give a different errno from the one expected.
  garbage.program = tmpl;
  r = RunProcess(Context(), garbage);
  ::unlink(tmpl);
  EXPECT_EQ(r.err.kind(), ErrorKind::kStart);
  EXPECT_EQ(r.err.code(), ENOEXEC);
  EXPECT_EQ(r.err.message(), std::string("fork/exec ") + tmpl + ": exec format error");
}

// A name without a slash is looked up in PATH as Go's exec.LookPath does.
TEST(LookPath, SearchPathOrderAndRelativeEntries) {
  testing::TempDir dir;
  // The relative PATH entries and the empty ones below resolve against this directory. Destruction
  // runs in reverse order, so cwd goes before the directory it was given.
  testing::ScopedCwd cwd(dir.path());
  testing::ScopedEnv env;
  // An empty subdir puts the script straight into the working directory. The result of mkdir is
  // ignored, as the directory may already exist.
  auto script = [&](const std::string& subdir, const std::string& name, const std::string& body) {
    std::string d = subdir.empty() ? dir.path() : dir.path() + "/" + subdir;
    ::mkdir(d.c_str(), 0755);
    testing::WriteFileOrDie(d + "/" + name, "#!/bin/sh\n" + body + "\n");
    ::chmod((d + "/" + name).c_str(), 0755);
  };
  auto run = [](const std::string& program) {
    ProcessSpec spec;
    spec.program = program;
    return RunProcess(Context(), spec);
  };
  // Both scripts share a name but print different text, so the output tells which PATH entry was
  // chosen.
  script("a", "tool", "echo from-a");
  script("b", "tool", "echo from-b");
  ::mkdir((dir.path() + "/d").c_str(), 0755);
  ::mkdir((dir.path() + "/d/tool").c_str(), 0755);  // a directory is skipped

  struct Case {
    std::string path;
    std::string want;  // empty: not found
  };
  // In the first case d/tool is a directory and is passed over, then b comes before a, giving
  // "from-b". In the second, the missing directory is skipped and the relative "a" is found.
  const std::vector<Case> cases = {
      {dir.path() + "/d:" + dir.path() + "/b:" + dir.path() + "/a", "from-b\n"},
      {"/nonexistent:a:b", "from-a\n"},
      {"b", "from-b\n"},
      {"./a", "from-a\n"},
      {"", ""},
      {"/nonexistent", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE("PATH=" + tc.path);
    env.Set("PATH", tc.path);
    ProcessResult r = run("tool");
    if (tc.want.empty()) {
      EXPECT_EQ(r.err.kind(), ErrorKind::kStart);
      EXPECT_EQ(r.err.message(), "executable file not found in $PATH");
    } else {
      EXPECT_OK(r.err);
      EXPECT_EQ(r.output, tc.want);
    }
  }

  // An empty entry stands for the working directory.
  script("", "here", "echo from-cwd");
  // The empty entry comes last, first and in the middle, since a splitter can lose it in each
  // place separately.
  for (const std::string& path : {std::string("/nonexistent:"), std::string(":/nonexistent"),
                                  std::string("/nonexistent::/x")}) {
    SCOPED_TRACE("PATH=" + path);
    env.Set("PATH", path);
    ProcessResult r = run("here");
    EXPECT_OK(r.err);
    EXPECT_EQ(r.output, "from-cwd\n");
  }

  // An empty or unset PATH has no entries, so the working directory is not
  // searched either.
  for (const std::optional<std::string>& path :
       {std::optional<std::string>(""), std::optional<std::string>()}) {
    SCOPED_TRACE(path ? "PATH empty" : "PATH unset");
    // An empty optional stands for an unset variable. The script "here" still exists and was found
    // just above, so only PATH can cause the failure.
    env.Set("PATH", path);
    ProcessResult r = run("here");
    EXPECT_EQ(r.err.kind(), ErrorKind::kStart);
    EXPECT_EQ(r.output, "");
  }
}

TEST(RunProcess, NoDescriptorOfTheCallerReachesTheChild) {
  // Declared outside the block so that the result outlives the stray descriptor, which has to be
  // open only during the run.
  ProcessResult r;
  {
    testing::StrayFd stray;
    ASSERT_TRUE(stray.ok());
    // The shell replaces itself with ls, which sees only 0, 1, 2 and the
    // descriptor of the directory it reads.
    r = RunProcess(Context(), Shell("exec ls /proc/self/fd"));
  }
  ASSERT_OK(r.err);
  // Descriptors are given out lowest first, so with only 0 to 2 open the directory gets 3. A
  // leaked descriptor would add a line.
  EXPECT_EQ(r.output, "0\n1\n2\n3\n");
}

// Exit errors name signals as Go's os/exec does.
TEST(SignalName, ConventionalNames) {
  // A null name marks a signal without a conventional text, expected as "signal " and its number.
  // SIGRTMIN may be a runtime value, so that number is computed in the loop.
  const std::pair<int, const char*> cases[] = {
      {SIGHUP, "hangup"},
      {SIGINT, "interrupt"},
      {SIGKILL, "killed"},
      {SIGSEGV, "segmentation fault"},
      {SIGTERM, "terminated"},
      {SIGSTOP, "stopped (signal)"},
      {SIGTRAP, "trace/breakpoint trap"},
      {SIGXCPU, "CPU time limit exceeded"},
      {SIGIO, "I/O possible"},
      {SIGRTMIN + 2, nullptr},
  };
  for (const auto& [sig, name] : cases) {
    SCOPED_TRACE(sig);
    EXPECT_EQ(SignalName(sig), name ? std::string(name) : "signal " + std::to_string(sig));
  }
}

}  // namespace
}  // namespace meshgather
