// Private to report/. Reading one container's log line by line as it
// streams: counts, error and warning lines, the first and last error, the
// most repeated error messages (numbers and ids folded so that repeats
// group) and, where lines start with a time stamp, errors and warnings per
// minute. Memory is bounded whatever the log holds: a line is looked at up
// to kMaxLineAnalysed bytes and at most kMaxMessageGroups distinct messages
// are kept per container.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "report/facts.h"

namespace meshgather::report {

inline constexpr size_t kMaxLineAnalysed = 16 * 1024;
inline constexpr size_t kMaxMessageGroups = 500;
inline constexpr size_t kMaxTimelineMinutes = 200000;

enum class LineLevel { kOther, kWarning, kError };

// The level a log line states: Istio's and ztunnel's tab-separated level,
// klog's E/W/F prefix, logfmt's level=, JSON's "level":, bracketed [error]
// or a bare ERROR/WARN word just after the time stamp.
LineLevel LevelOf(std::string_view line);

// The time stamp a line starts with (RFC 3339, also in brackets or after
// "time=", or klog's "E1215 05:00:01" with `year`), as minutes since the
// epoch; nullopt when the line carries none. `rest` gets the line after it.
std::optional<int64_t> LeadingMinute(std::string_view line, int year, std::string_view* rest);

// A message with numbers, addresses, hashes and ids folded, so that lines
// that differ only in those group together; tabs become spaces.
std::string FoldMessage(std::string_view message);

// Errors and warnings per minute, shared by every container's analyzer.
class MinuteCounts {
 public:
  void Add(int64_t minute, LineLevel level);
  Timeline Build(size_t maxBars) const;
  // One bar per minute for `bars` minutes from `first`.
  Timeline Window(int64_t first, size_t bars) const;
  int64_t linesWithTime = 0;

 private:
  std::map<int64_t, std::pair<int64_t, int64_t>> minutes_;  // errors, warnings
};

class LogAnalyzer {
 public:
  LogAnalyzer(std::string ns, std::string pod, std::string container, int year,
              MinuteCounts* minutes);
  void Feed(std::string_view bytes);
  // Ends the log (a last line without a line feed counts) and gives the facts.
  ContainerLog Finish();

 private:
  void Line(std::string_view line);

  ContainerLog log_;
  int year_;
  MinuteCounts* minutes_;
  std::string carry_;       // the start of a line that continues in the next block
  bool carry_cut_ = false;  // the carried line was longer than kMaxLineAnalysed
  struct Group {
    int64_t count = 0;
    std::string example;
  };
  std::unordered_map<std::string, Group> groups_;
};

}  // namespace meshgather::report
