// Child processes: starts a program with an argument list and no shell,
// waits for it, and returns what it wrote. Every program the tool starts
// (istioctl, exec credential plugins) goes through RunProcess, so that the
// lookup, the child's descriptors and the exit texts are the same for all.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"

namespace meshgather {

// Where the child's standard error goes.
enum class StderrTo {
  kOutput,   // the same pipe as standard output: `output` interleaves both
  kCapture,  // its own pipe: `error_output`
  kInherit,  // our own standard error
};

// Where the child's standard input comes from.
enum class StdinFrom {
  kNull,     // the null device
  kInherit,  // our own standard input
};

struct ProcessSpec {
  // Looked up with LookPath when it holds no slash; also the child's argv[0].
  std::string program;
  // The child's argv[1..].
  std::vector<std::string> args;
  // Variables set over our own environment, in order; a later entry of the
  // same name wins. The child inherits everything else.
  std::vector<std::pair<std::string, std::string>> env;
  StdinFrom stdin_from = StdinFrom::kNull;
  StderrTo stderr_to = StderrTo::kOutput;
  // At most this many bytes are kept of `output` (and of `error_output`);
  // the rest is read and dropped so the child can finish. 0: no limit.
  size_t output_limit = 0;
  // The child leads a process group of its own, so that a cancellation
  // ends it together with everything it started. Only for children that
  // never read the terminal.
  bool own_process_group = false;
  // When set, standard output (with standard error under kOutput) goes to
  // this writer as it comes instead of into `output`; `output_limit` does
  // not apply. When a write fails, the rest is read and dropped so the
  // child can finish, and the run fails with that write's failure.
  Writer* output_to = nullptr;
};

// The outcome of one run.
//   - success: `err` is empty.
//   - exit error: `err` has kind ErrorKind::kExit, text "exit status N"
//     (code() N) or "signal: <name>" (code() -1). The output is kept.
//   - start failure: `err` has kind ErrorKind::kStart and the output is
//     empty; its text is "executable file not found in $PATH" (code() 0) when
//     the lookup found nothing, or "fork/exec <path>: <reason>" (code() the
//     errno) when the system refused to run what it found.
//   - cancelled (the call's Context): `err` is InterruptedError(); the child
//     (with its process group when it has one) was killed and reaped, or
//     never started.
//   - any other failure (no pipe, a read error) is kGeneric.
struct ProcessResult {
  std::string output;
  std::string error_output;  // only with StderrTo::kCapture
  bool truncated = false;    // output_limit dropped bytes
  Error err;
};

// Runs `spec` to its end. The child gets descriptors 0, 1 and 2 only (no
// other descriptor of ours reaches it, close-on-exec or not), the default
// disposition of SIGPIPE and an empty signal mask. The wait ends at once
// when `ctx` is cancelled.
ProcessResult RunProcess(const Context& ctx, const ProcessSpec& spec);

// The path to start for `program`, or "" when there is none. A name with a
// slash is taken as it is. Otherwise each entry of PATH is tried in order:
// an empty entry stands for the working directory and relative entries stay
// relative, but an empty or unset PATH finds nothing. A match is a regular
// file with an execute bit.
std::string LookPath(const std::string& program);

// The name of signal `sig` as exit errors give it: strsignal's text with a
// lower-case first letter ("killed", "segmentation fault", "CPU time limit
// exceeded"), or "signal N" for signals without a conventional name.
std::string SignalName(int sig);

}  // namespace meshgather
