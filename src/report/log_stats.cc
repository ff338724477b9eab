/*
 * Turns the raw bytes of a container's log into counts, sample lines and grouped error messages.
 * Feed cuts the blocks into lines, and each line has its time stamp read first, because the search
 * for a level starts where the stamp ends. Error and warning lines with a stamp also go into a
 * per-minute table that several analyzers can share, from which Build and Window later make bar
 * charts. Error messages are folded into keys and counted per key. Finish must come last: it takes
 * in a final unterminated line, ranks the groups and moves the result out, which leaves the
 * analyzer spent.
 */
#include "report/log_stats.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace meshgather::report {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlnum(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Reads `n` digits at `s[i]`; -1 when they are not all digits.
int Digits(std::string_view s, size_t i, size_t n) {
  // The length check comes first, so callers may probe offsets past the end of a short line and
  // get -1.
  if (i + n > s.size()) return -1;
  int v = 0;
  for (size_t k = 0; k < n; ++k) {
    if (!IsDigit(s[i + k])) return -1;
    v = v * 10 + (s[i + k] - '0');
  }
  return v;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the end of the year; January and
  // February belong to the year before. The date is then split into 400-year eras of 146097 days.
  // For 1970-01-01: year 1969, era 4, year of era 369, day of year 306, day of era 135080; 584388
  // + 135080 - 719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The level named by a word, lower-cased; kOther when it names none.
LineLevel LevelWord(std::string_view w) {
  char buf[10];
  // The size test guards the fixed buffer as well as skipping words that cannot match, so a longer
  // level name added below needs a larger buf.
  if (w.size() < 3 || w.size() > sizeof buf) return LineLevel::kOther;
  for (size_t i = 0; i < w.size(); ++i) buf[i] = Lower(w[i]);
  std::string_view l(buf, w.size());
  if (l == "error" || l == "err" || l == "fatal" || l == "panic" || l == "critical" ||
      l == "crit" || l == "eror" || l == "emerg" || l == "alert") {
    return LineLevel::kError;
  }
  if (l == "warn" || l == "warning" || l == "wrn") return LineLevel::kWarning;
  return LineLevel::kOther;
}

// A level below warnings: info, debug, trace, notice.
bool QuietLevelWord(std::string_view w) {
  char buf[8];
  if (w.size() < 3 || w.size() > sizeof buf) return false;
  for (size_t i = 0; i < w.size(); ++i) buf[i] = Lower(w[i]);
  std::string_view l(buf, w.size());
  return l == "info" || l == "inf" || l == "debug" || l == "dbg" || l == "trace" || l == "notice";
}

// The run of letters, digits and underscores starting at i, empty when there is none. i must not
// exceed s.size(), or substr throws.
std::string_view WordAt(std::string_view s, size_t i) {
  size_t j = i;
  while (j < s.size() && IsAlnum(s[j])) ++j;
  return s.substr(i, j - i);
}

}  // namespace

std::optional<int64_t> LeadingMinute(std::string_view line, int year, std::string_view* rest) {
  size_t i = 0;
  // Offset i skips "time=" and one opening bracket or quote; the date checks below are relative to
  // it. The klog branch uses absolute offsets, since its letter must be the first character.
  if (line.substr(0, 5) == "time=") i = 5;
  if (i < line.size() && (line[i] == '[' || line[i] == '"')) ++i;
  int y = Digits(line, i, 4);
  int mo, d, h, mi;
  size_t end;
  // The separators are checked at fixed places: in 2024-12-15T05:00 the dashes sit at 4 and 7, the
  // T at 10 and the colon at 13, and end lands just after the minutes.
  if (y >= 0 && i + 16 <= line.size() && line[i + 4] == '-' && line[i + 7] == '-' &&
      (line[i + 10] == 'T' || line[i + 10] == ' ') && line[i + 13] == ':') {
    mo = Digits(line, i + 5, 2);
    d = Digits(line, i + 8, 2);
    h = Digits(line, i + 11, 2);
    mi = Digits(line, i + 14, 2);
    end = i + 16;
  } else if (line.size() >= 14 &&
             (line[0] == 'E' || line[0] == 'W' || line[0] == 'I' || line[0] == 'F') &&
             line[5] == ' ' && line[8] == ':') {
    // klog: Lmmdd hh:mm:ss.uuuuuu
    y = year;
    mo = Digits(line, 1, 2);
    d = Digits(line, 3, 2);
    h = Digits(line, 6, 2);
    mi = Digits(line, 9, 2);
    end = 11;
  } else {
    return std::nullopt;
  }
  // Digits gives -1 for a field that is not a number, and the lower bounds catch that here, before
  // month and day are cast to unsigned.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59) {
    return std::nullopt;
  }
  // Taken as UTC at first; an offset found below corrects it. A stamp without a zone stays as it
  // is.
  int64_t minute =
      (DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 24 + h) * 60 + mi;
  // Seconds and fraction, then a zone offset.
  if (end + 3 <= line.size() && line[end] == ':' && Digits(line, end + 1, 2) >= 0) end += 3;
  if (end < line.size() && (line[end] == '.' || line[end] == ',')) {
    ++end;
    while (end < line.size() && IsDigit(line[end])) ++end;
  }
  if (end < line.size() && line[end] == 'Z') {
    ++end;
  } else if (end + 6 <= line.size() && (line[end] == '+' || line[end] == '-') &&
             line[end + 3] == ':') {
    int oh = Digits(line, end + 1, 2), om = Digits(line, end + 4, 2);
    if (oh >= 0 && om >= 0) {
      int off = oh * 60 + om;
      // Local time ahead of UTC is moved back: 05:00+02:00 has an offset of 120 and becomes 03:00
      // UTC.
      minute += line[end] == '+' ? -off : off;
      end += 6;
    }
  }
  if (end < line.size() && (line[end] == ']' || line[end] == '"')) ++end;
  // rest is set only on success; after nullopt it keeps what the caller put there, which Line
  // relies on. Blanks are skipped so that it starts at the next word.
  if (rest) {
    while (end < line.size() && (line[end] == ' ' || line[end] == '\t')) ++end;
    *rest = line.substr(end);
  }
  return minute;
}

namespace {

// LevelOf, with the line's time stamp already read: `after_stamp` is what
// follows it in `line`, nullopt when the line has none.
LineLevel LevelAfterStamp(std::string_view line, std::optional<std::string_view> after_stamp) {
  // Only the first 200 bytes are searched for a level, so a level word deep in a long message does
  // not count.
  std::string_view head = line.substr(0, 200);
  // klog: E1215 05:00:01.123456
  if (head.size() > 6 && (head[0] == 'E' || head[0] == 'F' || head[0] == 'W') &&
      Digits(head, 1, 4) >= 0 && head[5] == ' ') {
    return head[0] == 'W' ? LineLevel::kWarning : LineLevel::kError;
  }
  // The first words after the time stamp: "\twarn\t", "[error]", " ERROR "
  // (the first word only where the line has no time stamp).
  std::string_view rest = head;
  size_t maxWords = 1;
  if (after_stamp) {
    // The offset comes from pointer arithmetic, so after_stamp must be a view into line itself,
    // not into a copy.
    const size_t at = static_cast<size_t>(after_stamp->data() - line.data());
    rest = at < head.size() ? head.substr(at) : std::string_view();
    maxWords = 3;
  }
  size_t words = 0;
  for (size_t i = 0; i < rest.size() && words < maxWords;) {
    if (!IsAlnum(rest[i])) {
      ++i;
      continue;
    }
    std::string_view w = WordAt(rest, i);
    // A quiet level ends the search at once. In "<stamp> info error budget reset" the next word
    // would otherwise make this an error line.
    if (QuietLevelWord(w)) return LineLevel::kOther;
    LineLevel l = LevelWord(w);
    if (l != LineLevel::kOther) {
      // A level word stands alone: bracketed, tab- or space-separated, or
      // before a colon ("ERROR: ...").
      char before = i > 0 ? rest[i - 1] : ' ';
      char after = i + w.size() < rest.size() ? rest[i + w.size()] : ' ';
      // Rejects words that are part of something longer: "error-rate" is followed by a dash, and
      // in "level=error" the word follows an equals sign and is left to the field search below.
      if ((before == ' ' || before == '\t' || before == '[') &&
          (after == ' ' || after == '\t' || after == ']' || after == ':')) {
        return l;
      }
    }
    i += w.size();
    ++words;
  }
  // Else explicit fields anywhere in the head: level=, lvl=, "level":", "severity":".
  for (char sep : {'=', ':'}) {
    for (size_t at = 0;;) {
      const char* p =
          static_cast<const char*>(std::memchr(head.data() + at, sep, head.size() - at));
      if (p == nullptr) break;
      size_t i = static_cast<size_t>(p - head.data());
      at = i + 1;
      std::string_view before = head.substr(0, i);
      bool quoted = sep == ':' && !before.empty() && before.back() == '"';
      if (quoted) before.remove_suffix(1);
      // A colon counts only right after a closing quote, as in JSON, so "level: high" in plain
      // prose is passed over.
      if (sep == ':' && !quoted) continue;
      auto endsWith = [&](std::string_view key) {
        if (before.size() < key.size()) return false;
        std::string_view tail = before.substr(before.size() - key.size());
        for (size_t k = 0; k < key.size(); ++k) {
          if (Lower(tail[k]) != key[k]) return false;
        }
        size_t start = before.size() - key.size();
        // The key must be a whole word: "loglevel=" and "log_level=" do not match, as the
        // character before "level" is a letter or underscore.
        return start == 0 || !IsAlnum(before[start - 1]);
      };
      if (endsWith("level") || endsWith("lvl") || endsWith("severity")) {
        size_t v = i + 1;
        while (v < head.size() && (head[v] == '"' || head[v] == ' ')) ++v;
        return LevelWord(WordAt(head, v));
      }
    }
  }
  return LineLevel::kOther;
}

}  // namespace

LineLevel LevelOf(std::string_view line) {
  std::string_view rest;
  // Only rest is used and the minute is dropped, so the year passed has no effect on the result.
  return LevelAfterStamp(line,
                         LeadingMinute(line, 2000, &rest) ? std::optional(rest) : std::nullopt);
}

std::string FoldMessage(std::string_view message) {
  std::string out;
  out.reserve(message.size());
  for (size_t i = 0; i < message.size();) {
    char c = message[i];
    if (!IsAlnum(c)) {
      out += c == '\t' ? ' ' : c;
      ++i;
      continue;
    }
    size_t j = i;
    bool digit = false, allDigits = true;
    while (j < message.size() && IsAlnum(message[j])) {
      bool d = IsDigit(message[j]);
      digit |= d;
      allDigits &= d;
      ++j;
    }
    if (!digit) {
      out.append(message.substr(i, j - i));
    } else {
      out += allDigits ? "#" : "<id>";
    }
    i = j;
  }
  return out;
}

void MinuteCounts::Add(int64_t minute, LineLevel level) {
  auto it = minutes_.find(minute);
  if (it == minutes_.end()) {
    // A full table refuses new minutes but goes on counting in those it has, which bounds memory
    // when time stamps are scattered.
    if (minutes_.size() >= kMaxTimelineMinutes) return;
    it = minutes_.emplace(minute, std::make_pair(0, 0)).first;
  }
  if (level == LineLevel::kError) {
    ++it->second.first;
  } else {
    ++it->second.second;
  }
}

Timeline MinuteCounts::Build(size_t maxBars) const {
  Timeline t;
  t.linesWithTime = linesWithTime;
  if (minutes_.empty() || maxBars == 0) return t;
  int64_t first = minutes_.begin()->first, last = minutes_.rbegin()->first;
  int64_t span = last - first + 1;
  int64_t bucket = 1;
  static const int64_t kSteps[] = {1, 2, 5, 10, 15, 30, 60, 120, 360, 720, 1440};
  // Takes the first step for which span / s is below maxBars. A span of 300 minutes with maxBars
  // 100 gives 300, 150, then 60, so the bucket is 5. Spans too long even for 1440 go on to the
  // doubling loop.
  for (int64_t s : kSteps) {
    bucket = s;
    if (span / s < static_cast<int64_t>(maxBars)) break;
  }
  while (span / bucket >= static_cast<int64_t>(maxBars)) bucket *= 2;
  // Rounds down to a multiple of the bucket, so bars start at round times: minute 67 with bucket
  // 15 gives 60. The added bucket keeps the remainder positive for minutes before 1970: -3 with
  // bucket 5 gives -5.
  t.firstMinute = first - ((first % bucket) + bucket) % bucket;
  t.bucketMinutes = bucket;
  size_t bars = static_cast<size_t>((last - t.firstMinute) / bucket + 1);
  t.errors.assign(bars, 0);
  t.warnings.assign(bars, 0);
  for (auto& [m, c] : minutes_) {
    size_t b = static_cast<size_t>((m - t.firstMinute) / bucket);
    t.errors[b] += c.first;
    t.warnings[b] += c.second;
  }
  return t;
}

Timeline MinuteCounts::Window(int64_t first, size_t bars) const {
  Timeline t;
  t.linesWithTime = linesWithTime;
  t.firstMinute = first;
  t.errors.assign(bars, 0);
  t.warnings.assign(bars, 0);
  // Covers first up to but not including first + bars. Minutes without an entry keep their 0, so
  // both arrays have exactly `bars` entries.
  for (auto it = minutes_.lower_bound(first);
       it != minutes_.end() && it->first < first + static_cast<int64_t>(bars); ++it) {
    t.errors[static_cast<size_t>(it->first - first)] += it->second.first;
    t.warnings[static_cast<size_t>(it->first - first)] += it->second.second;
  }
  return t;
}

LogAnalyzer::LogAnalyzer(std::string ns, std::string pod, std::string container, int year,
                         MinuteCounts* minutes)
    : year_(year), minutes_(minutes) {
  log_.ns = std::move(ns);
  log_.pod = std::move(pod);
  log_.container = std::move(container);
}

void LogAnalyzer::Feed(std::string_view bytes) {
  log_.bytes += bytes.size();
  while (!bytes.empty()) {
    const char* nl = static_cast<const char*>(std::memchr(bytes.data(), '\n', bytes.size()));
    if (nl == nullptr) {
      // Keeps only what still fits in kMaxLineAnalysed; the rest of the line is dropped up to its
      // line feed. With 16000 bytes carried and a block of 1000, 384 are added and 616 dropped.
      size_t room = kMaxLineAnalysed - std::min(kMaxLineAnalysed, carry_.size());
      carry_.append(bytes.substr(0, room));
      carry_cut_ |= bytes.size() > room;
      return;
    }
    size_t len = static_cast<size_t>(nl - bytes.data());
    // A line that lies wholly inside the block is read in place, without a copy.
    if (carry_.empty() && !carry_cut_) {
      Line(bytes.substr(0, std::min(len, kMaxLineAnalysed)));
    } else {
      size_t room = kMaxLineAnalysed - std::min(kMaxLineAnalysed, carry_.size());
      carry_.append(bytes.substr(0, std::min(len, room)));
      // Line gets a view of carry_, so the clearing has to come after it.
      Line(carry_);
      carry_.clear();
      carry_cut_ = false;
    }
    bytes.remove_prefix(len + 1);
  }
}

void LogAnalyzer::Line(std::string_view line) {
  ++log_.lines;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // Starts as the whole line, so a line without a stamp is grouped by its full text.
  std::string_view rest = line;
  std::optional<int64_t> minute = LeadingMinute(line, year_, &rest);
  LineLevel level = LevelAfterStamp(line, minute ? std::optional(rest) : std::nullopt);
  // Counts stamped lines of every level, so it stands before the return for kOther.
  if (minute) ++minutes_->linesWithTime;
  if (level == LineLevel::kOther) return;
  if (minute) minutes_->Add(*minute, level);
  if (level == LineLevel::kWarning) {
    ++log_.warnings;
    return;
  }
  ++log_.errors;
  std::string shown(line.substr(0, kMaxLineShown));
  if (log_.errors == 1) {
    log_.firstError = shown;
    log_.firstErrorLine = log_.lines;
    if (minute) log_.firstErrorTime = *minute * 60;
  }
  log_.lastError = shown;
  log_.lastErrorLine = log_.lines;
  // Assigned even when there is no stamp; otherwise lastErrorTime would keep the time of an
  // earlier error line.
  log_.lastErrorTime = minute ? std::optional<int64_t>(*minute * 60) : std::nullopt;
  // The message without its level word ("error\tworker\t..." groups as "worker\t...").
  size_t w = 0;
  while (w < rest.size() && (rest[w] == '[' || rest[w] == ' ')) ++w;
  std::string_view word = WordAt(rest, w);
  if (LevelWord(word) != LineLevel::kOther) {
    w += word.size();
    while (w < rest.size() &&
           (rest[w] == ']' || rest[w] == ':' || rest[w] == ' ' || rest[w] == '\t'))
      ++w;
    rest.remove_prefix(w);
  }
  // Differences after the first 300 bytes do not split a group, and the limit keeps the keys
  // small.
  std::string key = FoldMessage(rest.substr(0, 300));
  auto it = groups_.find(key);
  if (it == groups_.end()) {
    // Once the table is full, a new message is counted only in errors and ungroupedErrors, while
    // known groups go on growing.
    if (groups_.size() >= kMaxMessageGroups) {
      ++log_.ungroupedErrors;
      return;
    }
    it = groups_.emplace(std::move(key), Group{0, std::move(shown)}).first;
  }
  ++it->second.count;
}

ContainerLog LogAnalyzer::Finish() {
  // A log that ends in a line feed leaves nothing carried, so no extra empty line is counted.
  if (!carry_.empty() || carry_cut_) {
    Line(carry_);
    carry_.clear();
    carry_cut_ = false;
  }
  log_.distinctErrors = static_cast<int64_t>(groups_.size());
  std::vector<MessageCount> all;
  all.reserve(groups_.size());
  for (auto& [k, g] : groups_) all.push_back({k, g.example, g.count});
  size_t keep = std::min(all.size(), kTopMessages);
  // Most frequent first. Equal counts are ordered by message, because the hash map's own order is
  // unspecified and the output would otherwise vary.
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(keep), all.end(),
                    [](const MessageCount& a, const MessageCount& b) {
                      return a.count != b.count ? a.count > b.count : a.message < b.message;
                    });
  all.resize(keep);
  // Shortened only after sorting, so ties are settled on the full keys.
  for (auto& m : all) m.message.resize(std::min(m.message.size(), kMaxLineShown));
  log_.topErrors = std::move(all);
  groups_.clear();
  return std::move(log_);
}

}  // namespace meshgather::report
