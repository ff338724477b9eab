// The run's own log (the bundle entry "logs"): text lines
//   time=2025-03-07T14:05:09.042+01:00 level=INFO msg="Starting collection" path=x
// read back into records.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/result.h"

namespace meshgather {

struct RunLogRecord {
  std::string time;   // as written, e.g. 2025-03-07T14:05:09.042+01:00
  std::string level;  // INFO, ERROR, ...
  std::string msg;
  std::vector<std::pair<std::string, std::string>> attrs;  // in order, unquoted

  // The value of the first attribute named `key`, or nullptr.
  const std::string* Attr(std::string_view key) const;
};

// Longest line ForEachRunLogRecord accepts.
inline constexpr size_t kMaxRunLogLine = size_t{1} << 20;

// Parses one line (without its line feed). Keys and values may be quoted
// (double quotes with Go's escapes: \" \\ \a \b \t \n \v \f \r \xHH \uHHHH
// \UHHHHHHHH); the first three fields must be time, level and msg.
Result<RunLogRecord> ParseRunLogLine(std::string_view line);

// Reads lines from `in` and calls `each` with every record. A line that does
// not parse, or is longer than kMaxRunLogLine, is an error naming its number
// unless `skip_bad` is set, in which case it is passed over.
Error ForEachRunLogRecord(Reader& in, const std::function<Error(const RunLogRecord&)>& each,
                          bool skip_bad = false);

// The time of a record's time field (RFC 3339 with an optional fraction and
// a zone "Z" or ±hh:mm), or nothing when it does not parse.
std::optional<std::chrono::system_clock::time_point> ParseRfc3339(std::string_view text);

}  // namespace meshgather
