// The scalar rules of the resource dump's YAML: the style each string is
// written in, and the text of each number. Private to collector/.
//
// Plain where a YAML 1.1 reader takes the text back as the same string;
// double-quoted where it would take it for another type or where only
// double quotes keep a character; a literal block for multi-line text.
#pragma once

#include <string>
#include <string_view>

namespace meshgather {

// What the style choice needs to know about a text.
struct TextInfo {
  bool valid = true;      // well-formed UTF-8
  bool lineFeed = false;  // holds "\n"
  bool escapes = false;   // holds a character that only double quotes keep
};

// Characters that only survive in double quotes: those libyaml does not
// write as printable (C0 and C1 controls but line feed, DEL, the byte order
// mark, U+FFFE, U+FFFF and everything outside the BMP) and the Unicode line
// and paragraph separators, which a reader takes for line breaks in plain,
// single-quoted and block text.
TextInfo AnalyzeText(std::string_view s);

enum class ScalarStyle { kPlain, kDoubleQuoted, kLiteral };

// The style of the string `s` (a mapping key when `key`), whose analysis
// `info` says it is valid UTF-8: double-quoted when it holds a character
// only double quotes keep, a literal block when it holds a line feed,
// double-quoted when ReadsAsNonString or when it is the key "<<" (a merge
// for YAML 1.1 readers), plain otherwise. The emitter itself falls back
// from plain to single quotes where plain text would break the syntax, and
// from literal to double quotes where a block cannot hold the text.
ScalarStyle StringStyle(std::string_view s, const TextInfo& info, bool key);

// True when a YAML 1.1 reader could take the plain scalar `s` for something
// other than a string: null, a boolean, an integer or float in any of the
// YAML 1.1 spellings (and the common extensions such as 0o17 or 1e3),
// base-60 numbers and timestamps.
bool ReadsAsNonString(std::string_view s);

// The text of a JSON number as the dump writes it: integers that fit in 64
// bits as decimals, other values in the shortest round-trip form, with an
// exponent when the decimal exponent is below -4 or at least 6. `d` must be
// finite.
std::string FormatFloat(double d);

}  // namespace meshgather
