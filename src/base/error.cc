/*
 * Builds failures as shared records linked by their causes, and reads them back. The factories all
 * end in New, which fills one record; WithCause then attaches the next link. The accessors treat a
 * null record as no failure and answer with defaults, so they can be called on an empty Error.
 */
#include "base/error.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace meshgather {

// Copies of an Error share one of these, so it must not change once its factory has returned.
struct Error::Rep {
  std::string message;
  ErrorKind kind = ErrorKind::kGeneric;
  int code = 0;
  Error cause;
};

Error Error::New(std::string message, ErrorKind kind, int code) {
  Error e;
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  rep->kind = kind;
  rep->code = code;
  e.rep_ = std::move(rep);
  return e;
}

Error Error::Wrap(std::string_view context, const Error& cause) {
  std::string text(context);
  text += ": ";
  text += cause.message();
  return WithCause(std::move(text), cause);
}

Error Error::WithCause(std::string message, const Error& cause, ErrorKind kind, int code) {
  Error e = New(std::move(message), kind, code);
  // Legal because New made the record non-const, and `e` is still its sole holder.
  const_cast<Rep*>(e.rep_.get())->cause = cause;
  return e;
}

static ErrorKind KindOfErrno(int errnum) {
  switch (errnum) {
    case ENOENT:
      return ErrorKind::kNotExist;
    case EEXIST:
      return ErrorKind::kExist;
    case EACCES:
    case EPERM:
      return ErrorKind::kPermission;
    case EWOULDBLOCK:
      return ErrorKind::kBusy;
    default:
      return ErrorKind::kGeneric;
  }
}

std::string ErrnoText(int errnum) {
  std::string text = strerror(errnum);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error Error::FromErrno(std::string_view op, std::string_view path, int errnum) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += ErrnoText(errnum);
  // The raw errno stays in code(), so reasons that map to kGeneric can still be told apart.
  return New(std::move(text), KindOfErrno(errnum), errnum);
}

const std::string& Error::message() const {
  static const std::string kEmpty;
  return rep_ ? rep_->message : kEmpty;
}

ErrorKind Error::kind() const { return rep_ ? rep_->kind : ErrorKind::kGeneric; }

int Error::code() const { return rep_ ? rep_->code : 0; }

Error Error::cause() const { return rep_ ? rep_->cause : Error(); }

bool Error::Is(ErrorKind kind) const { return static_cast<bool>(Find(kind)); }

Error Error::Find(ErrorKind kind) const {
  // Walks by pointer without copying; an Error with no record ends the chain.
  for (const Error* e = this; e->rep_; e = &e->rep_->cause) {
    if (e->rep_->kind == kind) return *e;
  }
  return Error();
}

// The views point into the messages held by `errs`, which outlives them. "a", "b", "a" gives "[a,
// b]"; "a", "a" gives "a"; an empty list gives "".
std::string JoinedMessages(const std::vector<Error>& errs) {
  if (errs.size() == 1) return errs[0].message();
  std::vector<std::string_view> texts;
  for (const Error& e : errs) {
    bool seen = false;
    for (std::string_view t : texts) seen = seen || t == e.message();
    if (!seen) texts.push_back(e.message());
  }
  std::string text;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) text += ", ";
    text += texts[i];
  }
  return texts.size() > 1 ? "[" + text + "]" : text;
}

}  // namespace meshgather
