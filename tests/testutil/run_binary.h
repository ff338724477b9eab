// Runs a program as a child process for end-to-end tests and captures what
// it wrote.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace meshgather::testing {

struct ProcessOutput {
  int status = -1;  // exit status, or 128 + signal
  std::string out;  // standard output
  std::string err;  // standard error
};

struct RunOptions {
  std::string cwd;                                        // empty: inherit
  std::map<std::string, std::optional<std::string>> env;  // nullopt unsets
};

// The environment for running meshgather in a test: the given kubeconfig
// and home directory, and none of the variables that would change what a
// collection does (in-pod values, in-cluster service, mesh settings).
std::map<std::string, std::optional<std::string>> MeshgatherTestEnv(const std::string& kubeconfig,
                                                                    const std::string& home);

// Runs `argv` (argv[0] is the program path) to its end; `started`, when
// given, is told the child's pid as soon as it runs (to signal it).
ProcessOutput RunBinary(const std::vector<std::string>& argv, const RunOptions& opts = {},
                        const std::function<void(pid_t)>& started = nullptr);

// In a forked child: moves to `opts.cwd`, applies `opts.env` and runs `argv`
// (looked up on PATH); exits 126 when the directory can't be entered, 127
// when the program can't be run.
[[noreturn]] void ExecInChild(const std::vector<std::string>& argv, const RunOptions& opts);

// Path of the built meshgather executable.
std::string MeshgatherBinary();

// A fresh temporary directory, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string ReadFileOrDie(const std::string& path);
// The content of `path`, or "" when it cannot be read (a log not written yet).
std::string ReadFileOrEmpty(const std::string& path);
// A new directory "<TMPDIR, else /tmp>/<prefix>XXXXXX" that the caller
// removes; "" when it cannot be made.
std::string NewTempDir(const std::string& prefix);
void WriteFileOrDie(const std::string& path, const std::string& content);

}  // namespace meshgather::testing
