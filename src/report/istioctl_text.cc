/*
 * Scans istioctl text line by line and fills fact structs for the report. Each parser splits its
 * input with LinesOf, whose views point into the caller's buffer, and copies what it keeps into
 * strings. The proxy and analysis parsers collect every entry first, count them, then sort by
 * importance and cut the list, so the counts also cover entries that are dropped. When nothing is
 * recognised, Head keeps a short excerpt instead.
 */
#include "report/istioctl_text.h"

#include <algorithm>
#include <cctype>
#include <regex>
#include <string>
#include <vector>

#include "base/strings.h"

namespace meshgather::report {
namespace {

// "a\r\n\nb\n" gives "a", "" and "b": blank lines are kept, but a final newline adds no empty
// entry.
std::vector<std::string_view> LinesOf(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // Must come before the remove_prefix: npos + 1 wraps to 0, which would remove nothing and loop
    // forever.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::string Head(std::string_view text, size_t lines) {
  std::string out;
  size_t n = 0;
  for (std::string_view l : LinesOf(text)) {
    // The marker appears only if a further line exists: with a limit of 3, a three-line text ends
    // without it and a fourth line triggers it.
    if (n++ == lines) {
      out += "...\n";
      break;
    }
    out.append(l.substr(0, kMaxLineShown));
    out += '\n';
  }
  return out;
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
}

constexpr size_t kMaxAnalysisErrors = 20;

// Lower ranks sort first; an unknown severity gets 3 and goes last.
int SeverityRank(const std::string& s) {
  std::string l = AsciiLower(s);
  if (l == "error") return 0;
  if (l == "warning" || l == "warn") return 1;
  if (l == "info") return 2;
  return 3;
}

}  // namespace

Versions ParseVersion(std::string_view text) {
  Versions v;
  static const std::regex proxies(R"(\((\d+) prox)");
  for (std::string_view line : LinesOf(text)) {
    std::string l = TrimSpace(line);
    // Yields nullopt when the prefix is absent, but an empty string when the prefix has nothing
    // after it.
    auto value = [&](std::string_view prefix) -> std::optional<std::string> {
      if (!StartsWithNoCase(l, prefix)) return std::nullopt;
      return TrimSpace(std::string_view(l).substr(prefix.size()));
    };
    if (auto c = value("client version:")) {
      v.client = *c;
    } else if (auto cp = value("control plane version:")) {
      v.controlPlane = *cp;
    } else if (auto dp = value("data plane version:")) {
      v.dataPlane = *dp;
      int64_t count = 0;
      bool any = false;
      // Sums the counts over all versions on the line: "1.20 (3 proxies), 1.19 (1 proxy)" gives 4.
      for (std::sregex_iterator it(dp->begin(), dp->end(), proxies), end; it != end; ++it) {
        // Fifteen digits always fit in 64 bits, so stoll cannot throw on an absurdly long number.
        count += std::stoll((*it)[1].str().substr(0, 15));
        any = true;
      }
      // Left unset when no count was printed, which keeps "unknown" apart from a printed 0.
      if (any) v.proxyCount = count;
    }
  }
  if (v.client.empty() && v.controlPlane.empty() && v.dataPlane.empty()) v.raw = Head(text, 5);
  return v;
}

ProxyFacts ParseProxyStatus(std::string_view text) {
  ProxyFacts f;
  f.present = true;
  std::vector<std::string_view> lines = LinesOf(text);
  // The header: the first line that starts with NAME.
  size_t h = 0;
  while (h < lines.size() && lines[h].substr(0, 4) != "NAME") ++h;
  // present stays true here; the note tells the reader that no table was found.
  if (h == lines.size()) {
    f.note = "not a proxy-status table";
    if (!text.empty()) f.note += ": " + Head(text, 3);
    return f;
  }
  struct Column {
    std::string name;
    size_t start;
  };
  std::vector<Column> cols;
  std::string_view header = lines[h];
  for (size_t i = 0; i < header.size();) {
    if (header[i] == ' ' || header[i] == '\t') {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < header.size() && header[j] != ' ' && header[j] != '\t') ++j;
    // The start offset is what cell() cuts by: "NAME   CDS" gives columns at 0 and 7.
    cols.push_back({std::string(header.substr(i, j - i)), i});
    i = j;
  }
  // tabwriter aligns every value with its header word.
  auto cell = [&](std::string_view line, size_t c) -> std::string {
    // A row shorter than the header yields empty values for its missing columns.
    if (cols[c].start >= line.size()) return "";
    size_t start = cols[c].start;
    size_t end = c + 1 < cols.size() ? std::min(line.size(), cols[c + 1].start) : line.size();
    if (end < start) return "";
    return TrimSpace(line.substr(start, std::min(end - start, kMaxLineShown)));
  };
  static const std::vector<std::string> kTypes = {"CDS", "LDS", "EDS", "RDS", "ECDS", "NDS"};
  std::vector<Proxy> all;
  for (size_t i = h + 1; i < lines.size(); ++i) {
    if (TrimSpace(lines[i]).empty()) continue;
    Proxy p;
    for (size_t c = 0; c < cols.size(); ++c) {
      std::string v = cell(lines[i], c);
      const std::string& n = cols[c].name;
      if (n == "NAME") {
        p.name = v;
      } else if (n == "CLUSTER") {
        p.cluster = v;
      } else if (n == "ISTIOD" || n == "PILOT") {
        p.istiod = v;
      } else if (n == "VERSION") {
        p.version = v;
      } else if (std::find(kTypes.begin(), kTypes.end(), n) != kTypes.end()) {
        // Prefix tests, because an age may follow the state, as in "STALE (5m)".
        if (v.rfind("STALE", 0) == 0 || v.rfind("NOT SENT", 0) == 0) p.problem = true;
        p.types.emplace_back(n, v);
      }
    }
    // Rows without a name are left out of the total and the groups too.
    if (p.name.empty()) continue;
    all.push_back(std::move(p));
  }
  f.total = static_cast<int64_t>(all.size());
  for (const Proxy& p : all) {
    auto g = std::find_if(f.groups.begin(), f.groups.end(), [&](const ProxyGroup& g) {
      return g.istiod == p.istiod && g.version == p.version;
    });
    if (g == f.groups.end()) {
      f.groups.push_back({p.istiod, p.version});
      // After push_back the old iterator does not refer to the new element, so g is taken again.
      g = f.groups.end() - 1;
    }
    ++g->total;
    // Flags rather than counters, so a proxy with both CDS and LDS stale adds 1 to its group, not
    // 2. One stale and one unsent type add 1 to each count but only 1 to problems.
    bool stale = false, notSent = false;
    for (auto& [t, v] : p.types) {
      stale |= v.rfind("STALE", 0) == 0;
      notSent |= v.rfind("NOT SENT", 0) == 0;
    }
    g->stale += stale;
    g->notSent += notSent;
    f.problems += p.problem;
  }
  // Problem proxies move to the front so the cut below drops healthy ones first; ties keep table
  // order.
  std::stable_sort(all.begin(), all.end(),
                   [](const Proxy& a, const Proxy& b) { return a.problem > b.problem; });
  if (all.size() > kTopProxies) {
    f.more = static_cast<int64_t>(all.size() - kTopProxies);
    all.resize(kTopProxies);
  }
  f.proxies = std::move(all);
  return f;
}

AnalyzeFacts ParseAnalyze(std::string_view text) {
  AnalyzeFacts f;
  f.present = true;
  static const std::regex finding(
      R"(^(Error|Warning|Warn|Info)\s+\[([A-Za-z]+[0-9]+)\]\s*(?:\(([^)]*)\))?\s*(.*)$)");
  std::vector<Finding> all;
  bool recognised = false;
  for (std::string_view line : LinesOf(text)) {
    std::string l = TrimSpace(line);
    if (l.empty()) continue;
    std::smatch m;
    // Bounds the regex work, since std::regex can recurse deeply on long input. The match refers
    // into this string, so it must stay alive while m is read.
    std::string bounded = l.substr(0, 4096);
    if (std::regex_match(bounded, m, finding)) {
      Finding x;
      // Both spellings share one bySeverity key.
      x.severity = m[1].str() == "Warn" ? "Warning" : m[1].str();
      x.code = m[2];
      x.resource = m[3].str().substr(0, kMaxLineShown);
      x.message = m[4].str().substr(0, kMaxLineShown);
      ++f.bySeverity[x.severity];
      all.push_back(std::move(x));
      recognised = true;
    } else if (l.find("No validation issues found") != std::string::npos) {
      f.clean = true;
      recognised = true;
    } else if (StartsWithNoCase(l, "Error:") &&
               l.find("Analyzers found issues") == std::string::npos &&
               f.analysisErrors.size() < kMaxAnalysisErrors) {
      // "Error:" lines fail the finding pattern, which needs whitespace right after the severity
      // word, so they arrive here.
      f.analysisErrors.push_back(l.substr(0, kMaxLineShown));
      recognised = true;
    } else if (l.find("Analyzers found issues") != std::string::npos ||
               l.rfind("See https://", 0) == 0) {
      // The closing summary and help link carry no finding, but they show that this is analyzer
      // output and so suppress rawHead.
      recognised = true;
    } else if (AsciiLower(l.substr(0, 200)).find("error") != std::string::npos &&
               f.analysisErrors.size() < kMaxAnalysisErrors) {
      // Catches other failures by the word "error", in any case, within the first 200 characters.
      f.analysisErrors.push_back(l.substr(0, kMaxLineShown));
      recognised = true;
    }
  }
  // Runs before the cut so that errors survive ahead of warnings and infos.
  std::stable_sort(all.begin(), all.end(), [](const Finding& a, const Finding& b) {
    return SeverityRank(a.severity) < SeverityRank(b.severity);
  });
  if (all.size() > kTopFindings) {
    f.more = static_cast<int64_t>(all.size() - kTopFindings);
    all.resize(kTopFindings);
  }
  f.findings = std::move(all);
  if (!recognised && !text.empty()) f.rawHead = Head(text, 10);
  return f;
}

}  // namespace meshgather::report
