// The entry point: parse, pick the mode, print its outcome, exit.

#include <cstdlib>

#include "base/interrupt.h"
#include "cmd/cmd.h"

namespace meshgather {

std::function<void(int)> exitProcess = [](int status) { std::exit(status); };

int MeshgatherMain(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  const Switches switches = parseArgs(args);
  if (switches.exitStatus >= 0) return switches.exitStatus;
  // Cancelled by the first signal (HandleSignals).
  const Context ctx = ProcessContext();

  int status = 0;
  if (switches.version) {
    Print("meshgather " + buildVersion + "\n");
  } else if (switches.cleanup) {
    Error err = runCleanup(ctx);
    if (err) {
      Print("Error doing cleanup: " + err.message() + "\n");
      status = 1;
    } else {
      Print("Cleanup successful\n");
    }
  } else {
    Error err = run(ctx);
    if (err) {
      Print("Failed to collect support bundle: " + err.message() + "\n");
      // Cut short by a signal: the shell's convention, 128 + its number.
      status = ctx.Cancelled() ? 128 + ctx.Signal() : 1;
    }
  }
  exitProcess(status);
  return status;
}

}  // namespace meshgather
