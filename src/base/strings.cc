/*
 * Text helpers that work on bytes and keep no state between calls. Trimming, lowering and
 * case-blind comparison know ASCII only, so bytes of multi-byte characters pass through them
 * untouched. DecodeRune and AppendRune wrap utf8proc for code that needs whole characters. The
 * YAML functions cover both directions: YamlDoubleQuoted writes escapes, while AppendYamlEscape
 * reads a wider set of them and uses AppendRune for code points.
 */
#include "base/strings.h"

#include <utf8proc.h>

#include <array>

namespace meshgather {
namespace {

bool IsAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string BracketedList(const std::vector<std::string>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ' ';
    // Items go in as they are, so one that holds a space looks like two in the result.
    out += list[i];
  }
  return out + "]";
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    size_t end = s.find(sep);
    // When no separator is left, end is npos and substr takes the whole rest. The push comes
    // before the exit test, so the result has at least one piece and "a:" gives "a" and "".
    out.push_back(s.substr(0, end));
    if (end == std::string_view::npos) return out;
    s.remove_prefix(end + 1);
  }
}

std::string TrimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && IsAsciiSpace(s[b])) ++b;
  while (e > b && IsAsciiSpace(s[e - 1])) --e;
  // For a text of white space only, b has reached e and the result is empty.
  return std::string(s.substr(b, e - b));
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Lowering ASCII letters never changes the length, so texts of different sizes cannot match.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

std::optional<bool> ParseBool(std::string_view text) {
  static constexpr std::array<std::string_view, 6> kTrue = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> kFalse = {"0",     "f",     "F",
                                                             "FALSE", "false", "False"};
  for (std::string_view form : kTrue) {
    if (text == form) return true;
  }
  for (std::string_view form : kFalse) {
    if (text == form) return false;
  }
  return std::nullopt;
}

int32_t DecodeRune(std::string_view s, size_t* size) {
  utf8proc_int32_t r;
  utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                                        static_cast<utf8proc_ssize_t>(s.size()), &r);
  // utf8proc returns 0 for empty input and a negative code for a bad sequence. The size of 1 lets
  // a caller's loop step on, which is why `s` must not be empty: there would be no byte to step
  // over.
  if (n <= 0) {
    *size = 1;
    return -1;
  }
  *size = static_cast<size_t>(n);
  return r;
}

void AppendRune(std::string* out, uint32_t cp) {
  // Replaced before encoding, so what reaches utf8proc has a valid UTF-8 form of at most four
  // bytes, the size of buf.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  utf8proc_uint8_t buf[4];
  utf8proc_ssize_t n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
  out->append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

bool IsYamlSpecialWord(std::string_view s) {
  static constexpr std::string_view kWords[] = {
      "~",    "null", "Null",  "NULL",  "y",     "Y",     "yes",   "Yes",   "YES",   "n",
      "N",    "no",   "No",    "NO",    "true",  "True",  "TRUE",  "false", "False", "FALSE",
      "on",   "On",   "ON",    "off",   "Off",   "OFF",   ".nan",  ".NaN",  ".NAN",  ".inf",
      ".Inf", ".INF", "+.inf", "+.Inf", "+.INF", "-.inf", "-.Inf", "-.INF"};
  // The longest words in the list, such as "false" and "+.inf", have five characters. Adding a
  // longer word means raising this limit too, or it would never match.
  if (s.size() > 5) return false;
  for (std::string_view w : kWords) {
    if (s == w) return true;
  }
  return false;
}

std::string YamlDoubleQuoted(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  // The unsigned type matters: as negative chars, bytes from 0x80 up would pass the c < 0x20 test
  // and be escaped instead of copied.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

bool AppendYamlEscape(std::string_view s, size_t* i, std::string* out) {
  // The caller must make sure that *i is inside `s`; a backslash at the very end has no letter to
  // read.
  const char e = s[*i];
  switch (e) {
    case '0':
      out->push_back('\0');
      return true;
    case 'a':
      out->push_back('\a');
      return true;
    case 'b':
      out->push_back('\b');
      return true;
    case 't':
    case '\t':
      out->push_back('\t');
      return true;
    case 'n':
      out->push_back('\n');
      return true;
    case 'v':
      out->push_back('\v');
      return true;
    case 'f':
      out->push_back('\f');
      return true;
    case 'r':
      out->push_back('\r');
      return true;
    case 'e':
      out->push_back('\x1b');
      return true;
    case ' ':
    case '"':
    case '/':
    case '\\':
      out->push_back(e);
      return true;
    case 'N':
      AppendRune(out, 0x85);
      return true;
    case '_':
      AppendRune(out, 0xA0);
      return true;
    case 'L':
      AppendRune(out, 0x2028);
      return true;
    case 'P':
      AppendRune(out, 0x2029);
      return true;
    case 'x':
    case 'u':
    case 'U': {
      const size_t len = e == 'x' ? 2 : e == 'u' ? 4 : 8;
      // The count s.size() - *i includes the letter itself, so it must exceed len. For x41 with *i
      // on the x, 3 is more than 2 and the escape is complete.
      if (s.size() - *i <= len) return false;
      uint32_t cp = 0;
      for (size_t k = 1; k <= len; ++k) {
        const char h = s[*i + k];
        const int v = (h >= '0' && h <= '9')   ? h - '0'
                      : (h >= 'a' && h <= 'f') ? h - 'a' + 10
                      : (h >= 'A' && h <= 'F') ? h - 'A' + 10
                                               : -1;
        // Leaves before *i or `out` has changed, so a failed escape has no effect.
        if (v < 0) return false;
        // For x41 this gives 4, then 4 * 16 + 1 = 65, the letter A. Eight digits fill the 32 bits
        // exactly, so nothing overflows.
        cp = cp * 16 + static_cast<uint32_t>(v);
      }
      *i += len;
      // The digits of \x name a code point, not a raw byte: \xE9 appends the two UTF-8 bytes of
      // U+00E9.
      AppendRune(out, cp);
      return true;
    }
    default:
      return false;
  }
}

}  // namespace meshgather
