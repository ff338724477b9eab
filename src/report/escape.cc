/*
 * Turns arbitrary bytes into text that the report's outputs can carry. EscapeHtml and VisibleText
 * share one walk, Visible, which spells out control bytes, invalid UTF-8 and disruptive
 * characters; ValidUtf8 only swaps undecodable bytes for the replacement character. Both walks
 * rely on DecodeRune giving a negative value for a bad byte and otherwise the length to step over.
 */
#include <cstdio>

#include "base/strings.h"
#include "report/render.h"

namespace meshgather::report {
namespace {

// fmt must take one unsigned and yield at most 15 characters, or the result is cut.
void Hex(std::string* out, const char* fmt, unsigned v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, fmt, v);
  *out += buf;
}

// Characters that would reorder, hide or break the text around them.
bool Disruptive(int32_t cp) {
  return (cp >= 0x80 && cp < 0xA0) || cp == 0x2028 || cp == 0x2029 ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0x200E ||
         cp == 0x200F || cp == 0x061C || cp == 0xFEFF;
}

std::string Visible(std::string_view s, bool html) {
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // Newline and tab stay as layout; an escape byte 0x1b comes out as the four characters \x1b.
      if (c == '\n' || c == '\t') {
        out += static_cast<char>(c);
      } else if (c < 0x20 || c == 0x7F) {
        Hex(&out, "\\x%02x", c);
      } else if (html && c == '&') {
        out += "&amp;";
      } else if (html && c == '<') {
        out += "&lt;";
      } else if (html && c == '>') {
        out += "&gt;";
      } else if (html && c == '"') {
        out += "&quot;";
      } else if (html && c == '\'') {
        out += "&#39;";
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    size_t n = 1;
    int32_t cp = DecodeRune(s.substr(i), &n);
    if (cp < 0) {
      Hex(&out, "\\x%02x", c);
      // Steps over one byte only, so a valid character right after a bad byte is still decoded.
      i += 1;
    } else if (Disruptive(cp)) {
      Hex(&out, "\\u%04x", static_cast<unsigned>(cp));
      i += n;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace

std::string EscapeHtml(std::string_view text) { return Visible(text, true); }
std::string VisibleText(std::string_view text) { return Visible(text, false); }

std::string ValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out += s[i++];
      continue;
    }
    size_t n = 1;
    if (DecodeRune(s.substr(i), &n) < 0) {
      out += "\xEF\xBF\xBD";
      i += 1;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace meshgather::report
