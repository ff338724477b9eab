// Runs a program as a child process for end-to-end tests and captures what
// it wrote.
#pragma once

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

// Runs `argv` (argv[0] is the program path) to its end.
ProcessOutput RunBinary(const std::vector<std::string>& argv, const RunOptions& opts = {});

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

// Entry names of a bundle in archive order, read with the system's tar.
std::vector<std::string> ListBundle(const std::string& bundle);
// The content of one entry, read with the system's tar.
std::string ReadBundleEntry(const std::string& bundle, const std::string& entry);

std::string ReadFileOrDie(const std::string& path);
void WriteFileOrDie(const std::string& path, const std::string& content);

}  // namespace meshgather::testing
