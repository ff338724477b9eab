// The collector's process-runner seam: starts a program with an argument
// list and no shell, waits for it, and returns its standard output and
// standard error together. The operating system's runner is RunProcess
// (base/process.h) with the null device as standard input.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace meshgather {

// The outcome of one command. `err` is empty on success; an exit error has
// kind ErrorKind::kExit ("exit status N" or "signal: killed"); a start
// failure has kind ErrorKind::kStart ("executable file not found in $PATH")
// and an empty output. An exit error's code() is the exit status, or -1 when
// a signal ended the child.
struct CommandResult {
  std::string output;
  Error err;
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Runs `program` (looked up on PATH when it has no slash) with `args`,
  // standard input from /dev/null, standard output and error into one pipe.
  virtual CommandResult Run(const Context& ctx, const std::string& program,
                            const std::vector<std::string>& args) = 0;
};

std::unique_ptr<ProcessRunner> NewOsProcessRunner();

}  // namespace meshgather
