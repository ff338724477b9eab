// The collection log: records, handlers and the logger. A record goes to a
// handler; `LogHandler` fans it out to named sub-handlers; the text handler
// writes the one-line "time=... level=... msg=..." format.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/gvr.h"
#include "base/io.h"

namespace meshgather {

enum LogLevel : int { kLevelDebug = -4, kLevelInfo = 0, kLevelWarn = 4, kLevelError = 8 };

// An attribute value: text, boolean, error, list of texts or resource type.
class LogValue {
 public:
  LogValue(const char* s) : v_(std::string(s)) {}             // NOLINT: implicit by design
  LogValue(std::string s) : v_(std::move(s)) {}               // NOLINT
  LogValue(bool b) : v_(b) {}                                 // NOLINT
  LogValue(Error e) : v_(std::move(e)) {}                     // NOLINT
  LogValue(std::vector<std::string> l) : v_(std::move(l)) {}  // NOLINT
  LogValue(GroupVersionResource g) : v_(std::move(g)) {}      // NOLINT

  using Variant =
      std::variant<std::string, bool, Error, std::vector<std::string>, GroupVersionResource>;
  const Variant& get() const { return v_; }

 private:
  Variant v_;
};

struct LogAttr {
  std::string key;
  LogValue value;
};
using LogAttrs = std::vector<LogAttr>;

struct LogRecord {
  std::chrono::system_clock::time_point time;
  int level = kLevelInfo;
  std::string message;
  LogAttrs attrs;
};

class LogHandlerInterface {
 public:
  virtual ~LogHandlerInterface() = default;
  virtual bool Enabled(const Context& ctx, int level) const = 0;
  virtual Error Handle(const Context& ctx, const LogRecord& record) = 0;
  virtual std::shared_ptr<LogHandlerInterface> WithAttrs(const LogAttrs& attrs) const = 0;
  virtual std::shared_ptr<LogHandlerInterface> WithGroup(const std::string& name) const = 0;
};

// The fan-out handler: every record goes to every sub-handler.
class LogHandler : public LogHandlerInterface, public std::enable_shared_from_this<LogHandler> {
 public:
  // Stores `handler` under `name`, replacing an earlier one; returns this
  // handler for chaining.
  LogHandler& Add(const std::string& name, std::shared_ptr<LogHandlerInterface> handler);

  bool Enabled(const Context& ctx, int level) const override;
  // Gives `record` to every sub-handler; failures are wrapped as
  // as "sub-handler " + Quote(name) + " failed to handle record: " + the
  // failure's text, keeping it as cause, and joined.
  Error Handle(const Context& ctx, const LogRecord& record) override;
  std::shared_ptr<LogHandlerInterface> WithAttrs(const LogAttrs& attrs) const override;
  std::shared_ptr<LogHandlerInterface> WithGroup(const std::string& name) const override;

 private:
  std::map<std::string, std::shared_ptr<LogHandlerInterface>> handlers_;
};

// A text handler writing one line per record to `dest`, minimum level INFO.
// `dest` must outlive the handler.
std::shared_ptr<LogHandlerInterface> NewTextHandler(Writer* dest);

// A growable in-memory byte buffer usable as a log destination.
class Buffer : public Writer {
 public:
  Error Write(std::string_view data) override {
    data_.append(data);
    return Error();
  }
  const std::string& data() const { return data_; }
  void Reset() { data_.clear(); }

 private:
  std::string data_;
};

// The clock that dates log records. Replaceable for tests.
extern std::function<std::chrono::system_clock::time_point()> logNow;

// The logger: asks Enabled, builds the record with the current time, calls
// Handle and discards its result.
class Logger {
 public:
  explicit Logger(std::shared_ptr<LogHandlerInterface> handler) : handler_(std::move(handler)) {}
  void Log(int level, std::string message, LogAttrs attrs = {});
  // Log at INFO and at ERROR.
  void LogInfo(std::string message, LogAttrs attrs = {}) {
    Log(kLevelInfo, std::move(message), std::move(attrs));
  }
  void LogError(std::string message, LogAttrs attrs = {}) {
    Log(kLevelError, std::move(message), std::move(attrs));
  }

 private:
  std::shared_ptr<LogHandlerInterface> handler_;
};

}  // namespace meshgather
