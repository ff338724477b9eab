// The context handed down with every call that may wait: it carries the
// call's cancellation. Every wait of the tool (an HTTP transfer, a child
// process, a retry or pacing sleep) takes the Context of its call, watches it
// and stops at once when it is cancelled, failing with InterruptedError(). A
// wait that takes no Context cannot be interrupted: give it one.
//
// A default Context is never cancelled. The run's context is
// ProcessContext() (base/interrupt.h), which the first signal cancels; a
// Canceller makes a context of its own that only its owner cancels, so a
// test can cancel one call and leave the process alone.
#pragma once

#include <chrono>
#include <memory>

#include "base/error.h"

namespace meshgather {

// The failure of an operation stopped by a cancellation: "interrupted",
// kind ErrorKind::kInterrupted.
Error InterruptedError();

class Context {
 public:
  // A context that is never cancelled.
  Context() = default;

  // Whether the context has been cancelled.
  bool Cancelled() const;
  // The signal that cancelled it; 0 when it is not cancelled or was
  // cancelled without one.
  int Signal() const;
  // A descriptor that turns readable once the context is cancelled, for
  // poll(2) beside the descriptors a wait is for; -1 when it never turns
  // readable (a context that is never cancelled). A wait checks Cancelled()
  // before it polls.
  int WakeFd() const;
  // Sleeps for `d`, or less when the context is cancelled meanwhile; then
  // returns InterruptedError().
  Error Sleep(std::chrono::nanoseconds d) const;

 private:
  friend class Canceller;
  struct State;
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;  // null: never cancelled
};

// The owner of a context's cancellation. Cancel may be called from any
// thread; the contexts handed out stay valid after the Canceller is gone.
class Canceller {
 public:
  Canceller();
  // The context this cancels; every copy sees the same cancellation.
  Context context() const { return Context(state_); }
  // Cancels the context, naming `sig` (0 for none) as its cause. The first
  // call wins.
  void Cancel(int sig);
  // Takes the cancellation back (a process that runs several collections,
  // as tests do). Not while a wait watches the context.
  void Reset();

 private:
  std::shared_ptr<Context::State> state_;
};

}  // namespace meshgather
