#include "collector/yaml_scalar.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/strings.h"

namespace meshgather {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// --- Plain scalars a YAML 1.1 reader takes for another type ---

bool AllOf(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsOct(char c) { return c >= '0' && c <= '7'; }
bool IsBin(char c) { return c == '0' || c == '1'; }

// Leading run of digits starting at `i`; returns its end.
size_t Digits(std::string_view s, size_t i) {
  while (i < s.size() && IsDigit(s[i])) ++i;
  return i;
}

bool IsDigitOrUnderscore(char c) { return IsDigit(c) || c == '_'; }
bool IsHexOrUnderscore(char c) { return IsHex(c) || c == '_'; }
bool IsOctOrUnderscore(char c) { return IsOct(c) || c == '_'; }
bool IsBinOrUnderscore(char c) { return IsBin(c) || c == '_'; }

// Leading run of digits and underscores starting at `i`; returns its end.
size_t DigitRun(std::string_view s, size_t i) {
  while (i < s.size() && IsDigitOrUnderscore(s[i])) ++i;
  return i;
}

// [-+]? then an integer in base 2, 8 or 16 (prefixes 0b, 0o, 0x in either
// case), or (\.D+|D+(\.D*)?)([eE][-+]?D+)? where D is a digit or an
// underscore: YAML 1.1 readers drop underscores between digits, and a leading
// 0 alone makes octal or, for some readers, decimal. Anything of this shape
// is quoted, whether or not a given reader takes it for a number.
bool IsNumber(std::string_view r) {
  if (!r.empty() && (r[0] == '+' || r[0] == '-')) r.remove_prefix(1);
  if (r.size() > 2 && r[0] == '0') {
    char p = static_cast<char>(r[1] | 0x20);
    if (p == 'x') return AllOf(r.substr(2), IsHexOrUnderscore);
    if (p == 'o') return AllOf(r.substr(2), IsOctOrUnderscore);
    if (p == 'b') return AllOf(r.substr(2), IsBinOrUnderscore);
  }
  size_t i = 0;
  if (!r.empty() && r[0] == '.') {
    i = DigitRun(r, 1);
    if (i == 1) return false;
  } else {
    i = DigitRun(r, 0);
    if (i == 0) return false;
    if (i < r.size() && r[i] == '.') i = DigitRun(r, i + 1);
  }
  if (i < r.size() && (r[i] == 'e' || r[i] == 'E')) {
    ++i;
    if (i < r.size() && (r[i] == '+' || r[i] == '-')) ++i;
    size_t e = DigitRun(r, i);
    if (e == i) return false;
    i = e;
  }
  return i == r.size();
}

// [-+]?[0-9][0-9_]*(:[0-5]?[0-9])+(\.[0-9_]*)?
bool IsBase60(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i >= s.size() || !IsDigit(s[i])) return false;
  while (i < s.size() && (IsDigit(s[i]) || s[i] == '_')) ++i;
  int groups = 0;
  while (i < s.size() && s[i] == ':') {
    size_t e = Digits(s, i + 1);
    size_t n = e - (i + 1);
    if (n == 0 || n > 2 || (n == 2 && s[i + 1] > '5')) return false;
    i = e;
    ++groups;
  }
  if (groups == 0) return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && (IsDigit(s[i]) || s[i] == '_')) ++i;
  }
  return i == s.size();
}

// Reads n digits, n in [lo, hi], at s[*i].
bool DigitsIn(std::string_view s, size_t* i, size_t lo, size_t hi) {
  size_t e = Digits(s, *i);
  size_t n = e - *i;
  if (n < lo || n > hi) return false;
  *i = e;
  return true;
}

// YYYY-M[M]-D[D], optionally followed by ([Tt]|[ \t]+)H[H]:MM:SS(.frac)?
// and a zone ([ \t]*Z or [ \t]*[-+]H[H](:?MM)?).
bool IsTimestamp(std::string_view s) {
  size_t i = 0;
  if (!DigitsIn(s, &i, 4, 4) || i >= s.size() || s[i++] != '-') return false;
  if (!DigitsIn(s, &i, 1, 2) || i >= s.size() || s[i++] != '-') return false;
  if (!DigitsIn(s, &i, 1, 2)) return false;
  if (i == s.size()) return true;
  if (s[i] == 'T' || s[i] == 't') {
    ++i;
  } else if (s[i] == ' ' || s[i] == '\t') {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  } else {
    return false;
  }
  if (!DigitsIn(s, &i, 1, 2) || i >= s.size() || s[i++] != ':') return false;
  if (!DigitsIn(s, &i, 2, 2) || i >= s.size() || s[i++] != ':') return false;
  if (!DigitsIn(s, &i, 2, 2)) return false;
  if (i < s.size() && s[i] == '.') i = Digits(s, i + 1);
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  if (i == s.size()) return true;
  if (s[i] == 'Z') return i + 1 == s.size();
  if (s[i] != '+' && s[i] != '-') return false;
  ++i;
  if (!DigitsIn(s, &i, 1, 2)) return false;
  if (i == s.size()) return true;
  if (s[i] == ':') ++i;
  return DigitsIn(s, &i, 2, 2) && i == s.size();
}

// --- Numbers ---

// "the text fits in int64 (negative) or uint64 (positive)", for decimal
// digit strings without leading zeros.
bool FitsInt(const std::string& digits, bool negative) {
  static const std::string kMinInt64 = "9223372036854775808";
  static const std::string kMaxUint64 = "18446744073709551615";
  const std::string& lim = negative ? kMinInt64 : kMaxUint64;
  return digits.size() < lim.size() || (digits.size() == lim.size() && digits <= lim);
}

}  // namespace

TextInfo AnalyzeText(std::string_view s) {
  TextInfo info;
  size_t i = 0;
  while (i < s.size()) {
    // Eight printable ASCII bytes at a time: none above 0x7E, none below 0x20.
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    constexpr uint64_t kHigh = 0x8080808080808080ULL;
    while (i + 8 <= s.size()) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, sizeof w);
      uint64_t below20 = (w - kOnes * 0x20) & ~w;
      uint64_t is7f = ((w ^ (kOnes * 0x7F)) - kOnes) & ~(w ^ (kOnes * 0x7F));
      if ((w | below20 | is7f) & kHigh) break;
      i += 8;
    }
    if (i >= s.size()) break;
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c == '\n') {
        info.lineFeed = true;
      } else if (c < 0x20 || c == 0x7F) {
        info.escapes = true;
      }
      ++i;
      continue;
    }
    size_t len = 0;
    int32_t rune = DecodeRune(s.substr(i), &len);
    if (rune < 0) {
      info.valid = false;
      return info;
    }
    auto cp = static_cast<uint32_t>(rune);
    if (cp < 0xA0 || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF || cp == 0xFFFE || cp == 0xFFFF ||
        cp >= 0x10000) {
      info.escapes = true;
    }
    i += len;
  }
  return info;
}

ScalarStyle StringStyle(std::string_view s, const TextInfo& info, bool key) {
  if (info.escapes) return ScalarStyle::kDoubleQuoted;
  if (info.lineFeed) return ScalarStyle::kLiteral;
  if (ReadsAsNonString(s) || (key && s == "<<")) return ScalarStyle::kDoubleQuoted;
  return ScalarStyle::kPlain;
}

bool ReadsAsNonString(std::string_view s) {
  if (s.empty()) return true;
  switch (s[0]) {
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
    case '+':
    case '-':
    case '.':
      break;
    case '~':
    case 'y':
    case 'Y':
    case 'n':
    case 'N':
    case 't':
    case 'T':
    case 'f':
    case 'F':
    case 'o':
    case 'O':
      return IsYamlSpecialWord(s);
    default:
      return false;
  }
  return IsYamlSpecialWord(s) || IsNumber(s) || IsBase60(s) || IsTimestamp(s);
}

std::string FormatFloat(double d) {
  if (d == 0) return "0";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  bool negative = sci[0] == '-';
  if (negative) sci.remove_prefix(1);
  size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = 0;
  std::string_view es = sci.substr(epos + 1);
  if (!es.empty() && es[0] == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);
  const int nd = static_cast<int>(digits.size());
  const std::string sign = negative ? "-" : "";

  // Integral values that a JSON writer prints without exponent and that fit
  // in 64 bits are integers once read back: keep them as such.
  double a = std::fabs(d);
  if (a < 1e21 && a >= 1e-6 && exp >= nd - 1) {
    std::string text = digits + std::string(static_cast<size_t>(exp - (nd - 1)), '0');
    if (FitsInt(text, negative)) return sign + text;
  }
  if (exp < -4 || exp >= 6) {
    std::string out = sign + digits.substr(0, 1);
    if (nd > 1) out.append(".").append(digits, 1);
    int ae = exp < 0 ? -exp : exp;
    out += exp < 0 ? "e-" : "e+";
    if (ae < 10) out += "0";
    out += std::to_string(ae);
    return out;
  }
  if (exp >= 0) {
    std::string ip = digits.substr(0, static_cast<size_t>(std::min(nd, exp + 1)));
    if (nd < exp + 1) ip += std::string(static_cast<size_t>(exp + 1 - nd), '0');
    std::string frac = nd > exp + 1 ? digits.substr(static_cast<size_t>(exp + 1)) : "";
    return sign + ip + (frac.empty() ? "" : "." + frac);
  }
  return sign + "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
}

}  // namespace meshgather
