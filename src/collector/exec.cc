// The operating system's process runner, over RunProcess: standard input
// from the null device, standard output and error into one pipe.

#include "collector/exec.h"

#include "base/process.h"

namespace meshgather {
namespace {

class OsProcessRunner : public ProcessRunner {
 public:
  CommandResult Run(const Context&, const std::string& program,
                    const std::vector<std::string>& args) override {
    ProcessSpec spec;
    spec.program = program;
    spec.args = args;
    // Killed with everything it started when the run is interrupted.
    spec.own_process_group = true;
    ProcessResult run = RunProcess(spec);
    CommandResult result{std::move(run.output), std::move(run.err)};
    // A program that is found but refused by the system reads the same as
    // one that is not found at all.
    if (result.err.kind() == ErrorKind::kStart) {
      result.output.clear();
      result.err = Error::New("executable file not found in $PATH", ErrorKind::kStart);
    }
    return result;
  }
};

}  // namespace

std::unique_ptr<ProcessRunner> NewOsProcessRunner() {
  return std::make_unique<OsProcessRunner>();
}

}  // namespace meshgather
