// The run's interruption. The first SIGINT, SIGTERM or SIGHUP marks the
// process as interrupted: every wait of the tool (an HTTP transfer, a child
// process) watches the mark and stops at once, and the collection skips what
// is left, completes the bundle with what it has and ends with 128 + the
// signal's number. A second signal aborts: the files registered with
// RemoveOnAbort are removed and the process exits at once, publishing
// nothing.
//
// The signals are taken on a thread of their own (sigwait), so nothing here
// runs in a signal handler. Interrupt() sets the same mark without a signal,
// for tests.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"

namespace meshgather {

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread (and so in every
// thread it starts afterwards) and starts the thread that takes them. Call
// once, from the main thread, before any other thread exists. Children
// started through RunProcess get an empty signal mask.
void HandleSignals();

// Marks the process as interrupted by `sig` (the first call wins).
void Interrupt(int sig);
// Whether the process has been interrupted.
bool Interrupted();
// The signal that interrupted the process, 0 when none did.
int InterruptSignal();
// A descriptor that turns readable once the process is interrupted, for
// poll(2) next to the descriptors a wait is for.
int InterruptFd();
// The failure of an operation stopped by the interruption: "interrupted",
// kind ErrorKind::kInterrupted.
Error InterruptedError();
// Sleeps for `d`, or less when the process is interrupted meanwhile.
void SleepUnlessInterrupted(std::chrono::milliseconds d);
// Forgets the mark (a process that runs several collections, as tests do).
void ClearInterrupt();

// Registers `path` (a file, or a directory with its content) for removal
// when a second signal aborts the process; KeepOnAbort drops one
// registration of the same path.
void RemoveOnAbort(const std::string& path);
void KeepOnAbort(const std::string& path);
// What the abort does: removes the registered paths. Returns them.
std::vector<std::string> RemoveRegisteredPaths();

}  // namespace meshgather
