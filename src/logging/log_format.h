// The text handler's line format, in parts. Private to logging/ and its
// tests; everything else writes lines through NewTextHandler.
#pragma once

#include <chrono>
#include <string>

#include "logging/log.h"

namespace meshgather {

// One log line for `record`, line feed included.
std::string FormatLogLine(const LogRecord& record);

// The parts of a log line: the time in the local zone with milliseconds,
// the level's name, and an attribute value.
std::string FormatLogTime(std::chrono::system_clock::time_point time);
std::string LevelName(int level);
std::string FormatLogValue(const LogValue& value);

}  // namespace meshgather
