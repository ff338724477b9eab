// The operating system's process runner, over RunProcess: standard input
// from the null device, standard output and error into one pipe.

#include "collector/exec.h"

#include "base/process.h"

namespace meshgather {
namespace {

class OsProcessRunner : public ProcessRunner {
 public:
  Error Run(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
            Writer& output) override {
    ProcessSpec spec;
    spec.program = program;
    spec.args = args;
    // Killed with everything it started when the run is interrupted.
    spec.own_process_group = true;
    spec.output_to = &output;
    ProcessResult run = RunProcess(ctx, spec);
    // A program that is found but refused by the system reads the same as
    // one that is not found at all.
    if (run.err.kind() == ErrorKind::kStart) {
      return Error::New("executable file not found in $PATH", ErrorKind::kStart);
    }
    return run.err;
  }
};

}  // namespace

std::unique_ptr<ProcessRunner> NewOsProcessRunner() { return std::make_unique<OsProcessRunner>(); }

}  // namespace meshgather
