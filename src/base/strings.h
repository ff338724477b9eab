// Small text helpers shared by every module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace meshgather {

// The pieces of `s` between each `sep`, empty ones included, as Go's
// strings.Split: "a::b" gives {"a", "", "b"}, "" gives {""}. The pieces
// point into `s`, which must outlive them.
std::vector<std::string_view> Split(std::string_view s, char sep);

// The list as Go prints a slice of strings: "[a b c]".
std::string BracketedList(const std::vector<std::string>& list);

// `s` without leading and trailing ASCII white space (space, \t, \n, \v,
// \f, \r).
std::string TrimSpace(std::string_view s);

// `s` with ASCII upper-case letters lowered.
std::string AsciiLower(std::string_view s);

// True when `a` and `b` are equal ignoring ASCII case.
bool EqualFold(std::string_view a, std::string_view b);

// The boolean that `text` spells: "1", "t", "T", "TRUE", "true", "True" or
// "0", "f", "F", "FALSE", "false", "False"; nullopt for anything else.
std::optional<bool> ParseBool(std::string_view text);

// Decodes the UTF-8 character at the start of the non-empty `s`. Returns its
// code point and sets `*size` to its length; an invalid or truncated
// sequence (overlong forms, surrogates and values above U+10FFFF included)
// gives -1 with a size of 1.
int32_t DecodeRune(std::string_view s, size_t* size);

// Appends the UTF-8 form of the code point `cp` to `out`; a surrogate or a
// value above U+10FFFF, which has none, appends U+FFFD instead.
void AppendRune(std::string* out, uint32_t cp);

// True for the plain words a YAML 1.1 reader takes for null, a boolean or a
// special float ("~", "null", "yes", "Off", ".nan", "-.Inf", ...): written
// as strings, they must be quoted.
bool IsYamlSpecialWord(std::string_view s);

// `s` as a double-quoted YAML scalar: quotes, backslashes and control
// characters escaped (\n, \r, \t, else \u00XX; JSON's escapes, which YAML
// reads too), every other byte as it is.
std::string YamlDoubleQuoted(std::string_view s);

// Reads the escape of a double-quoted YAML scalar whose letter is s[*i]
// (the character after the backslash) and appends what it stands for:
// \0 \a \b \t \n \v \f \r \e, an escaped space, tab, quote, slash or
// backslash, \N \_ \L \P, and the code points of \xNN, \uNNNN and
// \UNNNNNNNN. `*i` is left on the escape's last character. False, with
// nothing appended, for an escape YAML does not have or one cut short; an
// escaped line break, which folds, is the caller's.
bool AppendYamlEscape(std::string_view s, size_t* i, std::string* out);

}  // namespace meshgather
