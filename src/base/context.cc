#include "base/context.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>

namespace meshgather {

// A cancellation: the mark, and a pipe that one byte makes readable when the
// mark is set. The byte stays unread until Reset.
struct Context::State {
  // 0 while not cancelled, else the cause's signal + 1.
  std::atomic<int> cause{0};
  int read_end = -1;
  int write_end = -1;

  State() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      read_end = fds[0];
      write_end = fds[1];
    }
  }
  ~State() {
    if (read_end >= 0) ::close(read_end);
    if (write_end >= 0) ::close(write_end);
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;
};

Error InterruptedError() { return Error::New("interrupted", ErrorKind::kInterrupted); }

bool Context::Cancelled() const { return state_ && state_->cause.load() != 0; }

int Context::Signal() const {
  int cause = state_ ? state_->cause.load() : 0;
  return cause == 0 ? 0 : cause - 1;
}

int Context::WakeFd() const { return state_ ? state_->read_end : -1; }

Error Context::Sleep(std::chrono::nanoseconds d) const {
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + d;
  while (!Cancelled()) {
    auto left = end - Clock::now();
    if (left <= Clock::duration::zero()) return Error();
    // At most a second at a time: a context whose pipe could not be made
    // is still seen within a second.
    auto wait = std::min<std::chrono::nanoseconds>(left, std::chrono::seconds(1));
    timespec ts{static_cast<time_t>(wait.count() / 1000000000),
                static_cast<long>(wait.count() % 1000000000)};
    pollfd wake{WakeFd(), POLLIN, 0};
    ::ppoll(&wake, wake.fd >= 0 ? 1 : 0, &ts, nullptr);
  }
  return InterruptedError();
}

Canceller::Canceller() : state_(std::make_shared<Context::State>()) {}

void Canceller::Cancel(int sig) {
  int none = 0;
  if (!state_->cause.compare_exchange_strong(none, sig + 1)) return;
  const char byte = 1;
  // A failed write leaves only the mark, which every wait checks before it
  // polls.
  if (state_->write_end >= 0) (void)!::write(state_->write_end, &byte, 1);
}

void Canceller::Reset() {
  char buf[16];
  if (state_->read_end >= 0) {
    while (::read(state_->read_end, buf, sizeof buf) > 0) {
    }
  }
  state_->cause.store(0);
}

}  // namespace meshgather
