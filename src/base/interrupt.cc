/*
 * Turns termination signals into the cancellation of one process-wide context and, when the
 * process is already interrupted, into an abort that deletes registered paths. HandleSignals
 * blocks the signals and starts a detached thread that waits for them; that thread cancels through
 * the same functions other code can call. The list of paths is shared between threads under its
 * own mutex.
 */
#include "base/interrupt.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

namespace meshgather {
namespace {

// The cancellation of ProcessContext(), never destroyed: the signal thread
// outlives exit.
Canceller& Process() {
  static Canceller* process = new Canceller();
  return *process;
}

struct AbortPaths {
  std::mutex mu;
  std::vector<std::string> paths;
};

AbortPaths& Registered() {
  static AbortPaths* paths = new AbortPaths();
  return *paths;
}

void TakeSignals(sigset_t set) {
  while (true) {
    int sig = 0;
    if (::sigwait(&set, &sig) != 0) continue;
    // The state decides, not a count of signals: after ClearInterrupt the next signal cancels
    // again, and after a direct Interrupt() call the first real signal aborts.
    if (!Interrupted()) {
      Interrupt(sig);
      continue;
    }
    // The second signal: nothing is published, nothing temporary stays.
    RemoveRegisteredPaths();
    ::_exit(128 + sig);
  }
}

}  // namespace

void HandleSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  Process();
  if (::pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;
  try {
    std::thread(TakeSignals, set).detach();
  } catch (const std::system_error&) {
    // No thread: the signals keep their default action, which ends the
    // process as before.
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  }
}

Context ProcessContext() { return Process().context(); }

void Interrupt(int sig) { Process().Cancel(sig); }

bool Interrupted() { return ProcessContext().Cancelled(); }

int InterruptSignal() { return ProcessContext().Signal(); }

void ClearInterrupt() { Process().Reset(); }

void RemoveOnAbort(const std::string& path) {
  std::lock_guard<std::mutex> lock(Registered().mu);
  Registered().paths.push_back(path);
}

void KeepOnAbort(const std::string& path) {
  std::lock_guard<std::mutex> lock(Registered().mu);
  auto& paths = Registered().paths;
  // Compares the exact text, so a path must be spelled as it was registered.
  auto it = std::find(paths.begin(), paths.end(), path);
  if (it != paths.end()) paths.erase(it);
}

std::vector<std::string> RemoveRegisteredPaths() {
  std::lock_guard<std::mutex> lock(Registered().mu);
  std::vector<std::string> removed;
  removed.swap(Registered().paths);
  for (const std::string& path : removed) {
    // With an error code passed, a file-system failure does not throw and the loop goes on to the
    // next path.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  return removed;
}

}  // namespace meshgather
