/*
 * Tallies replacements per rule within an entry and renders the tallies as plain text or as one
 * line of JSON. Hit feeds the counters; both renderers walk them in Rule order, skip rules with no
 * hits and take the grand total from Report::Total, which sums afresh on each call. Listed line
 * numbers stop at kMaxLinesKept per rule while the counts go on.
 */
#include "redact/report.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace meshgather::redact {

void EntryReport::Hit(Rule rule, uint64_t line) {
  RuleHits& h = rules[static_cast<int>(rule)];
  ++h.count;
  if (h.lines_total > 0 && h.last_line == line) return;
  ++h.lines_total;
  h.last_line = line;
  if (h.lines.size() < kMaxLinesKept) h.lines.push_back(line);
}

uint64_t EntryReport::Total() const {
  uint64_t n = 0;
  for (const RuleHits& h : rules) n += h.count;
  return n;
}

uint64_t Report::Total() const {
  uint64_t n = 0;
  for (const EntryReport& e : redacted) n += e.Total();
  return n;
}

namespace {

std::string LineList(const RuleHits& h) {
  std::string out = h.lines_total == 1 ? "line " : "lines ";
  for (size_t i = 0; i < h.lines.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(h.lines[i]);
  }
  // With 25 lines hit and 20 kept, this adds " and 5 more".
  if (h.lines_total > h.lines.size()) {
    out += " and " + std::to_string(h.lines_total - h.lines.size()) + " more";
  }
  return out;
}

}  // namespace

std::string ReportText(const Report& report) {
  std::string out;
  for (const EntryReport& e : report.redacted) {
    out += e.name + "\n";
    for (int r = 0; r < kRuleCount; ++r) {
      const RuleHits& h = e.rules[r];
      if (h.count == 0) continue;
      std::string name = RuleName(static_cast<Rule>(r));
      // Pads to column 18; a longer name gets one space, since the unsigned subtraction would
      // wrap.
      out += "  " + name + std::string(name.size() < 18 ? 18 - name.size() : 1, ' ') +
             std::to_string(h.count) + "  " + LineList(h) + "\n";
    }
  }
  uint64_t total = report.Total();
  out += "replaced " + std::to_string(total) + (total == 1 ? " secret in " : " secrets in ") +
         std::to_string(report.redacted.size()) + " of " + std::to_string(report.entries) +
         (report.entries == 1 ? " entry" : " entries") + "; wrote " + report.output + "\n";
  return out;
}

std::string ReportJson(const Report& report) {
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  w.StartObject();
  w.Key("input");
  w.String(report.input);
  w.Key("output");
  w.String(report.output);
  w.Key("entries");
  w.Uint64(report.entries);
  w.Key("replaced");
  w.Uint64(report.Total());
  w.Key("redacted");
  w.StartArray();
  for (const EntryReport& e : report.redacted) {
    w.StartObject();
    w.Key("entry");
    w.String(e.name);
    w.Key("rules");
    w.StartArray();
    for (int r = 0; r < kRuleCount; ++r) {
      const RuleHits& h = e.rules[r];
      if (h.count == 0) continue;
      w.StartObject();
      w.Key("rule");
      w.String(RuleName(static_cast<Rule>(r)));
      w.Key("count");
      w.Uint64(h.count);
      w.Key("lines");
      w.StartArray();
      // May hold fewer numbers than lines_total, which tells readers the list was cut.
      for (uint64_t l : h.lines) w.Uint64(l);
      w.EndArray();
      w.Key("lines_total");
      w.Uint64(h.lines_total);
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return std::string(buf.GetString(), buf.GetSize()) + "\n";
}

}  // namespace meshgather::redact
