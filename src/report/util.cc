/*
 * Converts between log text and the plain numbers the report works with, and formats those numbers
 * for reading. Times are whole seconds since 1970 in UTC, so the difference of two parsed times
 * can go straight to FormatAge. No state is kept between calls.
 */
#include "report/util.h"

#include <cstdio>

#include "report/log_stats.h"

namespace meshgather::report {

Time ParseTime(std::string_view text) {
  std::string_view rest;
  std::optional<int64_t> minute = LeadingMinute(text, 1970, &rest);
  // The length test comes before the index reads and also covers text[16] to text[18] below. In
  // "2024-05-01T10:20:30Z" those are ":30"; if they are not a colon and two digits, the seconds
  // count as 0.
  if (!minute || text.size() < 19 || text[4] != '-') return std::nullopt;
  int64_t seconds = 0;
  if (text[16] == ':' && text[17] >= '0' && text[17] <= '9' && text[18] >= '0' && text[18] <= '9') {
    seconds = (text[17] - '0') * 10 + (text[18] - '0');
  }
  return *minute * 60 + seconds;
}

std::string FormatTime(int64_t t) {
  // Rounds down for times before 1970 too: -1 gives day -1 and second 86399, that is 23:59:59 on
  // 1969-12-31.
  int64_t days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
  int64_t secs = t - days * 86400;
  // Civil date from days since 1970-01-01.
  int64_t z = days + 719468;
  // An era is 400 years, or 146097 days. Years are counted from March here, so the leap day comes
  // last.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  // mp 0 is March, so 10 and 11 are January and February of the next calendar year, which the line
  // below adds. Day 0 gives mp 10 and y 1969, hence 1970-01-01.
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
  char buf[128];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld UTC",
                static_cast<long long>(y), static_cast<long long>(m), static_cast<long long>(d),
                static_cast<long long>(secs / 3600), static_cast<long long>(secs / 60 % 60),
                static_cast<long long>(secs % 60));
  return buf;
}

// Units are cut, not rounded: 119 gives "119s", 120 "2m", 3700 "1h1m" and 90000 "1d1h".
std::string FormatAge(int64_t s) {
  if (s < 0) return "-" + FormatAge(-s);
  char buf[64];
  if (s < 120) {
    std::snprintf(buf, sizeof buf, "%llds", static_cast<long long>(s));
  } else if (s < 3600) {
    std::snprintf(buf, sizeof buf, "%lldm", static_cast<long long>(s / 60));
  } else if (s < 86400) {
    std::snprintf(buf, sizeof buf, "%lldh%lldm", static_cast<long long>(s / 3600),
                  static_cast<long long>(s / 60 % 60));
  } else {
    std::snprintf(buf, sizeof buf, "%lldd%lldh", static_cast<long long>(s / 86400),
                  static_cast<long long>(s / 3600 % 24));
  }
  return buf;
}

std::string FormatBytes(uint64_t b) {
  char buf[64];
  if (b < 1024) {
    std::snprintf(buf, sizeof buf, "%llu B", static_cast<unsigned long long>(b));
    return buf;
  }
  const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(b) / 1024;
  int u = 0;
  // Stops at TiB, the last unit, however large the value; 1536 bytes give "1.5 KiB".
  while (v >= 1024 && u < 3) {
    v /= 1024;
    ++u;
  }
  std::snprintf(buf, sizeof buf, "%.1f %s", v, units[u]);
  return buf;
}

// The three known severities come first in fixed order, then others in the map's order. A severity
// not in the map is left out, not shown as zero.
std::vector<std::pair<std::string, int64_t>> BySeverity(const std::map<std::string, int64_t>& m) {
  std::vector<std::pair<std::string, int64_t>> out;
  for (const char* s : {"Error", "Warning", "Info"}) {
    auto it = m.find(s);
    if (it != m.end()) out.emplace_back(*it);
  }
  for (const auto& [k, v] : m) {
    if (k != "Error" && k != "Warning" && k != "Info") out.emplace_back(k, v);
  }
  return out;
}

std::string FormatCount(int64_t n) {
  std::string digits = std::to_string(n < 0 ? -n : n);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where the digits left are a multiple of three: 1234567 gives "1,234,567".
    // The sign is added afterwards so that it does not shift the groups.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

}  // namespace meshgather::report
