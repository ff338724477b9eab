#include "base/interrupt.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

namespace meshgather {
namespace {

std::atomic<int> interrupted_by{0};

// The pipe behind InterruptFd: one byte is written when the process is
// interrupted and stays unread until ClearInterrupt.
struct WakePipe {
  int read_end = -1;
  int write_end = -1;
  WakePipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      read_end = fds[0];
      write_end = fds[1];
    }
  }
};

WakePipe& Wake() {
  static WakePipe* pipe = new WakePipe();  // never destroyed: the signal thread outlives exit
  return *pipe;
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
  Wake();
  if (::pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;
  try {
    std::thread(TakeSignals, set).detach();
  } catch (const std::system_error&) {
    // No thread: the signals keep their default action, which ends the
    // process as before.
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  }
}

void Interrupt(int sig) {
  int none = 0;
  if (!interrupted_by.compare_exchange_strong(none, sig)) return;
  const char byte = 1;
  // One byte, never read: the pipe stays readable. A failed write leaves
  // only the mark, which every wait checks before it polls.
  if (Wake().write_end >= 0) (void)!::write(Wake().write_end, &byte, 1);
}

bool Interrupted() { return interrupted_by.load() != 0; }

int InterruptSignal() { return interrupted_by.load(); }

int InterruptFd() { return Wake().read_end; }

Error InterruptedError() { return Error::New("interrupted", ErrorKind::kInterrupted); }

void SleepUnlessInterrupted(std::chrono::milliseconds d) {
  auto end = std::chrono::steady_clock::now() + d;
  while (!Interrupted()) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd wake{InterruptFd(), POLLIN, 0};
    ::poll(&wake, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
  }
}

void ClearInterrupt() {
  char buf[16];
  if (Wake().read_end >= 0) {
    while (::read(Wake().read_end, buf, sizeof buf) > 0) {
    }
  }
  interrupted_by.store(0);
}

void RemoveOnAbort(const std::string& path) {
  std::lock_guard<std::mutex> lock(Registered().mu);
  Registered().paths.push_back(path);
}

void KeepOnAbort(const std::string& path) {
  std::lock_guard<std::mutex> lock(Registered().mu);
  auto& paths = Registered().paths;
  auto it = std::find(paths.begin(), paths.end(), path);
  if (it != paths.end()) paths.erase(it);
}

std::vector<std::string> RemoveRegisteredPaths() {
  std::lock_guard<std::mutex> lock(Registered().mu);
  std::vector<std::string> removed;
  removed.swap(Registered().paths);
  for (const std::string& path : removed) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  return removed;
}

}  // namespace meshgather
