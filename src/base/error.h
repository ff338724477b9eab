// Errors as values. An Error is either empty (no failure) or carries a
// message, a kind and an optional cause. Callers add context by wrapping:
// Error::Wrap("error getting Pods", cause) reads "error getting Pods: <cause>"
// and keeps `cause` reachable through cause(), so kinds can be tested along
// the whole chain with Is().
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace meshgather {

// What a failure is, for callers that must tell failures apart without
// looking at their text.
enum class ErrorKind {
  kGeneric,
  kNotExist,      // a path that does not exist (ENOENT)
  kExist,         // a path that exists already (EEXIST)
  kPermission,    // EACCES / EPERM
  kExit,          // a child process ran and ended unsuccessfully
  kStart,         // a child process could not be started
  kNotInCluster,  // the in-cluster service variables are not set
  kStatus,        // an HTTP answer outside 200..299; code() is the status
  kInterrupted,   // stopped by the cancellation of its Context (base/context.h)
  kBusy,          // a file another holder keeps locked (EWOULDBLOCK; File::TryLock)
};

class [[nodiscard]] Error {
 public:
  // The empty error: no failure.
  Error() = default;

  // A new failure with `message` and no cause.
  static Error New(std::string message, ErrorKind kind = ErrorKind::kGeneric, int code = 0);
  // "`context`: <cause text>", with `cause` attached.
  static Error Wrap(std::string_view context, const Error& cause);
  // A failure whose whole text is `message` and whose cause is `cause`
  // (for formats that place the cause's text inside the message).
  static Error WithCause(std::string message, const Error& cause,
                         ErrorKind kind = ErrorKind::kGeneric, int code = 0);
  // A platform failure in the form "<op> <path>: <reason>", the reason being
  // the lower-case text of `errnum` ("open /nope: no such file or directory").
  static Error FromErrno(std::string_view op, std::string_view path, int errnum);

  // True when this is a failure.
  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }

  // The full text; empty for no failure.
  const std::string& message() const;
  ErrorKind kind() const;
  // errno for platform failures, the exit status for kExit, the HTTP status
  // for kStatus; 0 otherwise.
  int code() const;
  // The attached cause, or the empty error.
  Error cause() const;
  // True when this failure or any of its causes has `kind`.
  bool Is(ErrorKind kind) const;
  // The first failure along the chain with `kind`, or the empty error.
  Error Find(ErrorKind kind) const;

 private:
  struct Rep;
  std::shared_ptr<const Rep> rep_;
};

// Marks a failure that the caller deliberately lets go; `why` tells the
// reader why nothing is lost (it is not used at run time). Every ignored
// Error goes through here, so each one is visible at its call.
inline void IgnoreError(const Error& /*err*/, const char* /*why*/) {}

// The text of several failures together, as Go prints an aggregate of
// errors: a single failure's text as it is; else each distinct text once, in
// order, joined with ", " and put in brackets unless only one is left.
std::string JoinedMessages(const std::vector<Error>& errs);

// The lower-case platform text for `errnum`, as "no such file or directory".
std::string ErrnoText(int errnum);

}  // namespace meshgather
