/*
 * Turns raw text into the quoted forms used in logs, error texts and shell command lines. Quote
 * and NeedsQuoting walk the text alike: a byte below 0x80 is judged by itself, anything else goes
 * through DecodeRune, whose size moves the index on. QuoteIfNeeded runs the check first and copies
 * the text unchanged when it passes. ShellQuote stands apart and looks at single bytes only,
 * without decoding.
 */
#include "base/quote.h"

#include <utf8proc.h>

#include "base/strings.h"

namespace meshgather {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Printable: a letter, mark, number, punctuation or symbol.
bool IsPrintRune(int32_t r) {
  utf8proc_category_t c = utf8proc_category(r);
  // Relies on utf8proc numbering its categories in a row from LU to SO. Unassigned code points
  // sort below that range; separators, controls and format characters sort above it.
  return c >= UTF8PROC_CATEGORY_LU && c <= UTF8PROC_CATEGORY_SO;
}

// The Unicode white space characters outside ASCII.
bool IsSpaceRune(int32_t r) {
  switch (r) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      break;
  }
  if (r >= 0x2000 && r <= 0x200A) return true;
  utf8proc_category_t c = utf8proc_category(r);
  return c == UTF8PROC_CATEGORY_ZS || c == UTF8PROC_CATEGORY_ZL || c == UTF8PROC_CATEGORY_ZP;
}

void AppendHexByte(unsigned char b, std::string* out) {
  out->append("\\x");
  out->push_back(kHex[b >> 4]);
  out->push_back(kHex[b & 0xF]);
}

void AppendUnicodeEscape(int32_t r, std::string* out) {
  int digits = r < 0x10000 ? 4 : 8;
  out->append(digits == 4 ? "\\u" : "\\U");
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out->push_back(kHex[(r >> shift) & 0xF]);
  }
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      ++i;
      switch (b) {
        case '"':
          out.append("\\\"");
          continue;
        case '\\':
          out.append("\\\\");
          continue;
        case '\a':
          out.append("\\a");
          continue;
        case '\b':
          out.append("\\b");
          continue;
        case '\t':
          out.append("\\t");
          continue;
        case '\n':
          out.append("\\n");
          continue;
        case '\v':
          out.append("\\v");
          continue;
        case '\f':
          out.append("\\f");
          continue;
        case '\r':
          out.append("\\r");
          continue;
        default:
          break;
      }
      if (b < 0x20 || b == 0x7F) {
        AppendHexByte(b, &out);
      } else {
        out.push_back(static_cast<char>(b));
      }
      continue;
    }
    size_t size;
    int32_t r = DecodeRune(text.substr(i), &size);
    if (r < 0) {
      // The size is 1 here, so one bad byte is escaped and decoding resumes at the next: a cut-off
      // E2 82 becomes \xe2\x82.
      AppendHexByte(b, &out);
    } else if (IsPrintRune(r)) {
      out.append(text.substr(i, size));
    } else {
      AppendUnicodeEscape(r, &out);
    }
    i += size;
  }
  out.push_back('"');
  return out;
}

bool NeedsQuoting(std::string_view text) {
  if (text.empty()) return true;
  size_t i = 0;
  while (i < text.size()) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      if (b < 0x20 || b == ' ' || b == '=' || b == '"') return true;
      ++i;
      continue;
    }
    size_t size;
    int32_t r = DecodeRune(text.substr(i), &size);
    // The test for -1 comes first, so the category lookups only see real code points.
    if (r < 0 || IsSpaceRune(r) || !IsPrintRune(r)) return true;
    i += size;
  }
  return false;
}

std::string QuoteIfNeeded(std::string_view text) {
  if (NeedsQuoting(text)) return Quote(text);
  return std::string(text);
}

std::string ShellQuote(std::string_view text) {
  auto plain = [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
           std::string_view("@%+=:,./_-").find(ch) != std::string_view::npos;
  };
  // An empty word must be quoted, or the shell would drop the argument altogether.
  bool quote = text.empty();
  for (char ch : text) quote = quote || !plain(ch);
  if (!quote) return std::string(text);
  std::string out = "'";
  for (char ch : text) {
    if (ch == '\'') {
      // No escape works inside single quotes, so this closes the string, adds an escaped quote and
      // opens a new string: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += ch;
    }
  }
  out += '\'';
  return out;
}

}  // namespace meshgather
