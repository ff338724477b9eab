// Private to report/. Small text helpers the analyses and renderers share.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "report/facts.h"

namespace meshgather::report {

// An RFC 3339 time ("2026-12-15T05:00:01.123Z", "...+01:00") as seconds
// since the epoch; nullopt when it is not one.
Time ParseTime(std::string_view text);
// "2026-12-15 05:00:01 UTC".
std::string FormatTime(int64_t seconds);
// A duration the way kubectl shows ages: "45s", "12m", "3h4m", "5d2h".
std::string FormatAge(int64_t seconds);
// "512 B", "4.0 KiB", "1.2 GiB".
std::string FormatBytes(uint64_t bytes);
// Analysis findings' severities in the order they matter: Error, Warning,
// Info, then any other.
std::vector<std::pair<std::string, int64_t>> BySeverity(const std::map<std::string, int64_t>& m);
// "1,234,567".
std::string FormatCount(int64_t n);

}  // namespace meshgather::report
