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
#include "base/io.h"

namespace meshgather {

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Runs `program` (looked up on PATH when it has no slash) with `args`,
  // standard input from /dev/null, standard output and error into one pipe
  // whose bytes go to `output` as they come. Returns the empty error on
  // success; an exit error has kind ErrorKind::kExit ("exit status N" or
  // "signal: killed", code() the exit status or -1 for a signal) and
  // everything written up to the end is in `output`; a start failure has
  // kind ErrorKind::kStart ("executable file not found in $PATH") and
  // nothing is written; a failure to write `output` is returned as it came
  // (the child is still waited for).
  virtual Error Run(const Context& ctx, const std::string& program,
                    const std::vector<std::string>& args, Writer& output) = 0;
};

std::unique_ptr<ProcessRunner> NewOsProcessRunner();

}  // namespace meshgather
