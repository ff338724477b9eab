/*
 * Turns a run log back into records: bytes into lines, lines into key=value fields.
 * ForEachRunLogRecord assembles lines across read chunks and hands them to ParseRunLogLine, which
 * calls Token for a key and a value in turn, moving one shared position along the line. The fields
 * time, level and msg must come first, in that order; the others become attributes. ParseRfc3339
 * stands apart and converts a time text when a caller asks for it.
 */
#include "reader/run_log.h"

#include <ctime>

#include "base/strings.h"

namespace meshgather {
namespace {

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads one token (a key ending at '=', or a value ending at ' ' or the end)
// starting at `*pos`, quoted or not.
bool Token(std::string_view line, size_t* pos, char stop, std::string* out) {
  // On success *pos ends on the stop character or at the end of the line. On failure it is left at
  // the start of the token, which the caller reports as the column.
  out->clear();
  size_t i = *pos;
  if (i < line.size() && line[i] == '"') {
    ++i;
    while (i < line.size() && line[i] != '"') {
      char c = line[i++];
      if (c != '\\') {
        out->push_back(c);
        continue;
      }
      if (i >= line.size()) return false;
      char e = line[i++];
      switch (e) {
        case '"':
          out->push_back('"');
          break;
        case '\\':
          out->push_back('\\');
          break;
        case 'a':
          out->push_back('\a');
          break;
        case 'b':
          out->push_back('\b');
          break;
        case 't':
          out->push_back('\t');
          break;
        case 'n':
          out->push_back('\n');
          break;
        case 'v':
          out->push_back('\v');
          break;
        case 'f':
          out->push_back('\f');
          break;
        case 'r':
          out->push_back('\r');
          break;
        case 'x':
        case 'u':
        case 'U': {
          // Eight digits are the longest form and just fill the 32 bits of v.
          size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
          if (i + digits > line.size()) return false;
          uint32_t v = 0;
          for (size_t k = 0; k < digits; ++k) {
            int h = Hex(line[i + k]);
            if (h < 0) return false;
            v = v * 16 + static_cast<uint32_t>(h);
          }
          i += digits;
          if (e == 'x') {
            out->push_back(static_cast<char>(v));
          } else {
            AppendRune(out, v);
          }
          break;
        }
        default:
          return false;
      }
    }
    if (i >= line.size()) return false;
    ++i;  // the closing quote
    // Text directly after the closing quote, as in "a"b, is refused.
    if (i < line.size() && line[i] != stop) return false;
  } else {
    // Only the stop character ends an unquoted token, so url=a=b gives the value a=b.
    size_t end = line.find(stop, i);
    if (end == std::string_view::npos) end = line.size();
    out->assign(line.substr(i, end - i));
    i = end;
  }
  *pos = i;
  return true;
}

}  // namespace

// The first match wins among duplicate keys. The pointer refers into attrs and lasts only as long
// as the record is alive and unchanged.
const std::string* RunLogRecord::Attr(std::string_view key) const {
  for (const auto& [k, v] : attrs) {
    if (k == key) return &v;
  }
  return nullptr;
}

Result<RunLogRecord> ParseRunLogLine(std::string_view line) {
  RunLogRecord rec;
  size_t pos = 0;
  int field = 0;
  std::string key, value;
  while (pos < line.size()) {
    // Without a "=" an unquoted key runs to the end of the line, which the check on pos catches.
    if (!Token(line, &pos, '=', &key) || pos >= line.size() || line[pos] != '=') {
      return Error::New("malformed log line: a field without \"=\" at column " +
                        std::to_string(pos + 1));
    }
    ++pos;
    if (!Token(line, &pos, ' ', &value)) {
      return Error::New("malformed log line: a bad quoted value at column " +
                        std::to_string(pos + 1));
    }
    static constexpr std::string_view kFirst[] = {"time", "level", "msg"};
    if (field < 3) {
      if (key != kFirst[field]) {
        return Error::New("malformed log line: field " + std::to_string(field + 1) + " is not " +
                          std::string(kFirst[field]));
      }
      (field == 0 ? rec.time : field == 1 ? rec.level : rec.msg) = value;
    } else {
      rec.attrs.emplace_back(key, value);
    }
    ++field;
    // Just one space is skipped; a second one would become part of the next key.
    if (pos < line.size()) ++pos;  // the space
  }
  if (field < 3) return Error::New("malformed log line: time, level and msg are not all there");
  return rec;
}

Error ForEachRunLogRecord(Reader& in, const std::function<Error(const RunLogRecord&)>& each,
                          bool skip_bad) {
  std::string line;
  bool too_long = false;
  size_t number = 0;
  char buf[64 * 1024];
  auto finish = [&]() -> Error {
    // Empty and skipped lines count too, so the number in a message matches the line in the log.
    ++number;
    if (too_long) {
      too_long = false;
      line.clear();
      if (skip_bad) return Error();
      return Error::New("log line " + std::to_string(number) + " is longer than " +
                        std::to_string(kMaxRunLogLine) + " bytes");
    }
    if (line.empty()) return Error();
    Result<RunLogRecord> rec = ParseRunLogLine(line);
    line.clear();
    if (!rec.ok()) {
      if (skip_bad) return Error();
      return Error::Wrap("log line " + std::to_string(number), rec.error());
    }
    // An error from the callback ends the run even with skip_bad. The record is gone after the
    // call, so the callback must copy what it keeps.
    return each(*rec);
  };
  for (;;) {
    ReadResult r = in.Read(buf, sizeof buf);
    std::string_view chunk(buf, r.n);
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view part = chunk.substr(0, nl);
      if (!too_long) {
        // A line of exactly kMaxRunLogLine bytes still fits. Beyond that the text is dropped and
        // the rest ignored up to the line feed, which bounds the memory used.
        if (line.size() + part.size() > kMaxRunLogLine) {
          too_long = true;
          line.clear();
        } else {
          line.append(part);
        }
      }
      if (nl == std::string_view::npos) break;
      if (Error e = finish()) return e;
      chunk.remove_prefix(nl + 1);
    }
    // Checked after the chunk is used up, so whole lines that arrive together with an error are
    // still delivered; an unfinished one is not.
    if (r.err) return r.err;
    if (r.eof) break;
  }
  // The last line may lack its line feed. An overlong one has left line empty, hence the second
  // test.
  if (!line.empty() || too_long) return finish();
  return Error();
}

std::optional<std::chrono::system_clock::time_point> ParseRfc3339(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|±hh:mm)
  auto num = [&](size_t at, size_t n, int* out) {
    if (at + n > s.size()) return false;
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    *out = v;
    return true;
  };
  int y, mo, d, h, mi, sec;
  // The size test comes before the direct indexing and keeps it in bounds: 19 characters up to the
  // seconds and at least one for the zone.
  if (!num(0, 4, &y) || s.size() < 20 || s[4] != '-' || !num(5, 2, &mo) || s[7] != '-' ||
      !num(8, 2, &d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !num(11, 2, &h) ||
      s[13] != ':' || !num(14, 2, &mi) || s[16] != ':' || !num(17, 2, &sec)) {
    return std::nullopt;
  }
  // Second 60 is let through for leap seconds and counts as the first second of the next minute.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  size_t i = 19;
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int64_t scale = 100000000;
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // ".25" adds 200000000 and 50000000. After nine digits scale is 0, so further digits are
      // accepted without effect.
      nanos += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return std::nullopt;
  }
  int offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!num(i + 1, 2, &oh) || i + 3 >= s.size() || s[i + 3] != ':' || !num(i + 4, 2, &om)) {
      return std::nullopt;
    }
    // Subtracted at the end: 12:00+02:00 has an offset of 7200 seconds and becomes 10:00 UTC.
    offset = (oh * 60 + om) * 60 * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  // Days from the civil date (H. Hinnant's algorithm), no time zone involved.
  int yy = y - (mo <= 2 ? 1 : 0);
  // Years are counted from March, which puts the leap day last, and grouped into eras of 400 years
  // or 146097 days. 1970-01-01 gives era 4, yoe 369, doy 306 and doe 135080, so days is 0.
  int era = (yy >= 0 ? yy : yy - 399) / 400;
  int yoe = yy - era * 400;
  int doy = (153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  int64_t days = static_cast<int64_t>(era) * 146097 + doe - 719468;
  int64_t secs = days * 86400 + h * 3600 + mi * 60 + sec - offset;
  // The cast cuts digits finer than the tick of the system clock.
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos)));
}

}  // namespace meshgather
