/*
 * Exercises the text helpers, mostly through tables of inputs and expected results: parsing
 * booleans, trimming, converting between UTF-8 and code points, quoting and unescaping YAML, and
 * splitting. The tests share no state and can run in any order. Malformed input is treated
 * differently by each direction of the UTF-8 conversion: decoding reports -1, while encoding
 * writes U+FFFD, a rule the YAML escapes follow too.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace meshgather {
namespace {

// The one table of boolean spellings; the option parser and the environment
// settings both read booleans through ParseBool.
TEST(ParseBool, AcceptsExactlyTheTwelveSpellings) {
  for (const char* on : {"1", "t", "T", "true", "TRUE", "True"}) {
    EXPECT_EQ(ParseBool(on), std::optional<bool>(true)) << on;
  }
  for (const char* off : {"0", "f", "F", "false", "FALSE", "False"}) {
    EXPECT_EQ(ParseBool(off), std::optional<bool>(false)) << off;
  }
  // Mixed case is refused apart from a leading capital, and surrounding white space is not
  // trimmed, so a caller that wants to allow it must trim first.
  for (const char* bad : {"", "yes", "no", "on", "off", "tRue", "tRUE", "fALSE", "2", "01", " true",
                          "true ", "true\n"}) {
    EXPECT_EQ(ParseBool(bad), std::nullopt) << '"' << bad << '"';
  }
}

TEST(TrimSpace, AsciiWhiteSpaceOnBothEnds) {
  EXPECT_EQ(TrimSpace(" \t\r\n\v\fa b\t\n"), "a b");
  EXPECT_EQ(TrimSpace(" \n "), "");
  EXPECT_EQ(TrimSpace("\xc2\xa0x\xc2\xa0"), "\xc2\xa0x\xc2\xa0");  // no-break space stays
}

// On failure the size is 1 whatever the sequence's intended length, so a caller can step over one
// byte and try again. The value -1 cannot be confused with a code point.
TEST(DecodeRune, ValidAndInvalidSequences) {
  struct Case {
    std::string bytes;
    int32_t rune;
    size_t size;
  };
  // For "\xc3\xa9" the payload bits are 3 and 0x29, and 3 * 64 + 0x29 = 0xE9. The "x" after it
  // must not be counted in the size.
  const Case cases[] = {
      {"a", 'a', 1},
      {"\xc3\xa9x", 0xE9, 2},
      {"\xe2\x82\xac", 0x20AC, 3},
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\xc0\xaf", -1, 1},          // overlong
      {"\xe0\x80\xaf", -1, 1},      // overlong
      {"\xed\xa0\x80", -1, 1},      // surrogate
      {"\xf4\x90\x80\x80", -1, 1},  // above U+10FFFF
      {"\xe2\x82", -1, 1},          // truncated
      {"\x80", -1, 1},              // stray continuation byte
  };
  for (const Case& c : cases) {
    size_t size = 0;
    EXPECT_EQ(DecodeRune(c.bytes, &size), c.rune) << testing::PrintToString(c.bytes);
    EXPECT_EQ(size, c.size) << testing::PrintToString(c.bytes);
  }
}

TEST(AppendRune, EachLengthAndTheReplacementForWhatHasNoForm) {
  const std::pair<uint32_t, std::string> cases[] = {
      {'a', "a"},
      {0x0, std::string(1, '\0')},
      {0xE9, "\xc3\xa9"},
      {0x20AC, "\xe2\x82\xac"},
      {0x1F600, "\xf0\x9f\x98\x80"},
      {0x10FFFF, "\xf4\x8f\xbf\xbf"},
      {0xD800, "\xef\xbf\xbd"},    // surrogate
      {0x110000, "\xef\xbf\xbd"},  // above U+10FFFF
      {0xFFFFFFFF, "\xef\xbf\xbd"},
  };
  for (const auto& [cp, bytes] : cases) {
    // Starting with "x" shows that the function appends and leaves earlier content alone.
    std::string out = "x";
    AppendRune(&out, cp);
    EXPECT_EQ(out, "x" + bytes) << std::hex << cp;
  }
}

TEST(YamlDoubleQuoted, EscapesWhatYamlWouldReadOtherwise) {
  // The control-character input needs its explicit length of 13 because it contains a null byte.
  // Its literal is split since "d" and "e" would extend the \x07 escape. Valid UTF-8 beyond ASCII
  // passes through unescaped.
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"plain: text # not a comment", R"("plain: text # not a comment")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {std::string("nul\0bell\x07"
                   "del\x7f",
                   13),
       R"("nul\u0000bell\u0007del\u007f")"},
      {"\xc3\xa9t\xc3\xa9", "\"\xc3\xa9t\xc3\xa9\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(YamlDoubleQuoted(in), out) << in;
}

TEST(AppendYamlEscape, EachEscapeAndWhatIsNotOne) {
  struct Case {
    std::string text;  // from the escape's letter on
    bool ok;
    std::string out;
    // This is the index of the escape's last character, not one past it: "xe9!" gives 2. A
    // caller's loop can then advance by one as usual.
    size_t last;  // where the escape ends
  };
  // "UD800DC00" is one eight-digit number, far above U+10FFFF, and not a surrogate pair, so it
  // succeeds with U+FFFD. Failed escapes leave both the output and the index untouched.
  const Case cases[] = {
      {"n rest", true, "\n", 0},
      {"0", true, std::string(1, '\0'), 0},
      {"\t", true, "\t", 0},
      {"\\", true, "\\", 0},
      {"\"", true, "\"", 0},
      {"e", true, "\x1b", 0},
      {"N", true, "\xc2\x85", 0},
      {"xe9!", true, "\xc3\xa9", 2},  // a code point, not a byte
      {"u20ACz", true, "\xe2\x82\xac", 4},
      {"U0001F600", true, "\xf0\x9f\x98\x80", 8},
      {"UD800DC00", true, "\xef\xbf\xbd", 8},
      {"u20A", false, "", 0},  // cut short
      {"xg0", false, "", 0},
      {"q", false, "", 0},
  };
  for (const Case& c : cases) {
    std::string out;
    size_t i = 0;
    EXPECT_EQ(AppendYamlEscape(c.text, &i, &out), c.ok) << c.text;
    EXPECT_EQ(out, c.out) << c.text;
    EXPECT_EQ(i, c.last) << c.text;
  }
}

TEST(Split, KeepsEmptyPiecesAsGoDoes) {
  using V = std::vector<std::string_view>;
  // The number of pieces is one more than the number of separators, so even empty input yields one
  // empty piece, and ":a:" yields three.
  EXPECT_EQ(Split("", ':'), V({""}));
  EXPECT_EQ(Split("a", ':'), V({"a"}));
  EXPECT_EQ(Split("a::b", ':'), V({"a", "", "b"}));
  EXPECT_EQ(Split(":a:", ':'), V({"", "a", ""}));
}

}  // namespace
}  // namespace meshgather
