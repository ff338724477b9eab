#include "logging/log.h"

#include <cstdio>
#include <ctime>

#include "base/quote.h"
#include "base/strings.h"
#include "logging/log_format.h"

namespace meshgather {

std::function<std::chrono::system_clock::time_point()> logNow = [] {
  return std::chrono::system_clock::now();
};

std::string FormatLogTime(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  int64_t ms = floor<milliseconds>(time.time_since_epoch()).count();
  int64_t secs = ms / 1000;
  int64_t frac = ms % 1000;
  if (frac < 0) {
    frac += 1000;
    --secs;
  }
  static const bool zone_loaded = (tzset(), true);
  (void)zone_loaded;
  time_t t = static_cast<time_t>(secs);
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                        static_cast<int>(frac));
  std::string out(buf, static_cast<size_t>(n));
  long offset = tm.tm_gmtoff;
  if (offset == 0) {
    out += 'Z';
  } else {
    char sign = offset < 0 ? '-' : '+';
    if (offset < 0) offset = -offset;
    n = std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, offset / 3600, (offset % 3600) / 60);
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string LevelName(int level) {
  auto name = [](const char* base, int diff) {
    std::string s = base;
    if (diff > 0) s += "+" + std::to_string(diff);
    if (diff < 0) s += std::to_string(diff);
    return s;
  };
  if (level < kLevelInfo) return name("DEBUG", level - kLevelDebug);
  if (level < kLevelWarn) return name("INFO", level - kLevelInfo);
  if (level < kLevelError) return name("WARN", level - kLevelWarn);
  return name("ERROR", level - kLevelError);
}

std::string FormatLogValue(const LogValue& value) {
  struct Visitor {
    std::string operator()(const std::string& s) const { return QuoteIfNeeded(s); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(const Error& e) const {
      return e ? QuoteIfNeeded(e.message()) : "<nil>";
    }
    std::string operator()(const std::vector<std::string>& list) const {
      return QuoteIfNeeded(BracketedList(list));
    }
    std::string operator()(const GroupVersionResource& gvr) const {
      return QuoteIfNeeded(gvr.String());
    }
  };
  return std::visit(Visitor{}, value.get());
}

namespace {

void AppendAttr(std::string_view prefix, const LogAttr& attr, std::string* out) {
  *out += ' ';
  *out += QuoteIfNeeded(std::string(prefix) + attr.key);
  *out += '=';
  *out += FormatLogValue(attr.value);
}

// A line: the built-in fields, then `derived` (fields of attributes given
// beforehand, each with its leading space), then the record's attributes
// with their keys behind `prefix`.
std::string FormatLine(const LogRecord& record, std::string_view derived, std::string_view prefix) {
  std::string line = "time=";
  line += FormatLogTime(record.time);
  line += " level=";
  line += LevelName(record.level);
  line += " msg=";
  line += QuoteIfNeeded(record.message);
  line += derived;
  for (const LogAttr& attr : record.attrs) AppendAttr(prefix, attr, &line);
  line += '\n';
  return line;
}

// Writes one line per record to a destination, each line in one write under
// a lock shared with every handler derived from it. Attributes given with
// WithAttrs come after the built-in fields; a group prefixes later keys with
// "<group>.".
class TextHandler : public LogHandlerInterface {
 public:
  explicit TextHandler(Writer* dest) : shared_(std::make_shared<Shared>()) { shared_->dest = dest; }

  bool Enabled(const Context&, int level) const override { return level >= kLevelInfo; }

  Error Handle(const Context&, const LogRecord& record) override {
    std::string line = FormatLine(record, derived_, prefix_);
    std::lock_guard<std::mutex> lock(shared_->mu);
    return shared_->dest->Write(line);
  }

  std::shared_ptr<LogHandlerInterface> WithAttrs(const LogAttrs& attrs) const override {
    auto h = std::make_shared<TextHandler>(*this);
    for (const LogAttr& attr : attrs) AppendAttr(prefix_, attr, &h->derived_);
    return h;
  }

  std::shared_ptr<LogHandlerInterface> WithGroup(const std::string& name) const override {
    auto h = std::make_shared<TextHandler>(*this);
    if (!name.empty()) h->prefix_ += name + ".";
    return h;
  }

 private:
  struct Shared {
    std::mutex mu;
    Writer* dest = nullptr;
  };
  std::shared_ptr<Shared> shared_;
  std::string derived_;
  std::string prefix_;
};

}  // namespace

std::string FormatLogLine(const LogRecord& record) { return FormatLine(record, "", ""); }

std::shared_ptr<LogHandlerInterface> NewTextHandler(Writer* dest) {
  return std::make_shared<TextHandler>(dest);
}

LogHandler& LogHandler::Add(const std::string& name, std::shared_ptr<LogHandlerInterface> handler) {
  handlers_[name] = std::move(handler);
  return *this;
}

bool LogHandler::Enabled(const Context& ctx, int level) const {
  for (const auto& [name, h] : handlers_) {
    if (h && h->Enabled(ctx, level)) return true;
  }
  return false;
}

Error LogHandler::Handle(const Context& ctx, const LogRecord& record) {
  std::vector<Error> errs;
  for (const auto& [name, h] : handlers_) {
    if (!h) continue;
    if (Error e = h->Handle(ctx, record)) {
      errs.push_back(Error::WithCause(
          "sub-handler " + Quote(name) + " failed to handle record: " + e.message(), e));
    }
  }
  if (errs.empty()) return Error();
  if (errs.size() == 1) return errs[0];
  return Error::WithCause(JoinedMessages(errs), errs[0]);
}

std::shared_ptr<LogHandlerInterface> LogHandler::WithAttrs(const LogAttrs& attrs) const {
  auto derived = std::make_shared<LogHandler>();
  for (const auto& [name, h] : handlers_) {
    if (h) derived->handlers_[name] = h->WithAttrs(attrs);
  }
  return derived;
}

std::shared_ptr<LogHandlerInterface> LogHandler::WithGroup(const std::string& name) const {
  auto derived = std::make_shared<LogHandler>();
  for (const auto& [sub, h] : handlers_) {
    if (h) derived->handlers_[sub] = h->WithGroup(name);
  }
  return derived;
}

void Logger::Log(int level, std::string message, LogAttrs attrs) {
  if (!handler_) return;
  Context ctx;
  if (!handler_->Enabled(ctx, level)) return;
  LogRecord record;
  record.time = logNow();
  record.level = level;
  record.message = std::move(message);
  record.attrs = std::move(attrs);
  IgnoreError(handler_->Handle(ctx, record), "a lost log line never reaches the caller");
}

}  // namespace meshgather
