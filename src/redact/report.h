// Private to redact/. What a run replaced: per entry and per rule the count
// and the line numbers, never the secret.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "redact/rules.h"

namespace meshgather::redact {

// At most this many line numbers are kept per entry and rule; the count
// goes on.
inline constexpr size_t kMaxLinesKept = 1000;

struct RuleHits {
  uint64_t count = 0;
  std::vector<uint64_t> lines;  // ascending, each once, at most kMaxLinesKept
  uint64_t lines_total = 0;     // distinct lines, kept or not
  uint64_t last_line = 0;
};

struct EntryReport {
  std::string name;
  std::array<RuleHits, kRuleCount> rules;
  void Hit(Rule rule, uint64_t line);
  uint64_t Total() const;
};

struct Report {
  std::string input;
  std::string output;
  uint64_t entries = 0;               // entries written
  std::vector<EntryReport> redacted;  // entries with at least one replacement
  uint64_t Total() const;
};

// The report as text lines, for standard output.
std::string ReportText(const Report& report);
// The report as one JSON document.
std::string ReportJson(const Report& report);

}  // namespace meshgather::redact
