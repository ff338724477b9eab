// The run's interruption. The first SIGINT, SIGTERM or SIGHUP cancels
// ProcessContext(), the context the entry point hands to the run: every wait
// given that context (base/context.h) stops at once, and the collection
// skips what is left, completes the bundle with what it has and ends with
// 128 + the signal's number. A wait watches only the context it is given,
// never a process-wide mark. A second signal aborts: the files registered
// with RemoveOnAbort are removed and the process exits at once, publishing
// nothing.
//
// The signals are taken on a thread of their own (sigwait), so nothing here
// runs in a signal handler. Interrupt() does what the first signal does
// without one being sent, for tests.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"

namespace meshgather {

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread (and so in every
// thread it starts afterwards) and starts the thread that takes them. Call
// once, from the main thread, before any other thread exists. Children
// started through RunProcess get an empty signal mask.
void HandleSignals();

// The context of the process's run: cancelled by the first signal, naming
// it (Context::Signal()).
Context ProcessContext();
// Cancels ProcessContext() as the signal `sig` does (the first call wins).
void Interrupt(int sig);
// Whether the process has been interrupted.
bool Interrupted();
// The signal that interrupted the process, 0 when none did.
int InterruptSignal();
// Takes the interruption back (a process that runs several collections, as
// tests do).
void ClearInterrupt();

// Registers `path` (a file, or a directory with its content) for removal
// when a second signal aborts the process; KeepOnAbort drops one
// registration of the same path.
void RemoveOnAbort(const std::string& path);
void KeepOnAbort(const std::string& path);
// What the abort does: removes the registered paths. Returns them.
std::vector<std::string> RemoveRegisteredPaths();

}  // namespace meshgather
