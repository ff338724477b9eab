// How texts appear in log lines and "%q" error texts.
#include "base/quote.h"

#include <gtest/gtest.h>

#include "logging/log.h"
#include "logging/log_format.h"

namespace meshgather {
namespace {

struct QuoteCase {
  std::string in;
  std::string logged;  // QuoteIfNeeded
};

TEST(QuoteTest, LogValueQuotingRule) {
  const QuoteCase cases[] = {
      {"", R"("")"},
      {"plain", "plain"},
      {"istio-system", "istio-system"},
      {"a b", R"("a b")"},
      {"k=v", R"("k=v")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(a"b)", R"("a\"b")"},
      // A backslash or DEL alone does not cause quoting and stays as it is.
      {R"(C:\dir\file)", R"(C:\dir\file)"},
      {"del\x7f", "del\x7f"},
      // ...but is escaped once something else causes quoting.
      {"a\\ b\x7f", R"("a\\ b\x7f")"},
      {"line1\nline2", R"("line1\nline2")"},
      {"\a\b\t\n\v\f\r", R"("\a\b\t\n\v\f\r")"},
      {std::string("nul\0esc\x1b", 8), R"("nul\x00esc\x1b")"},
      // Invalid UTF-8: every byte of the bad sequence as \xNN.
      {"bad\xff", R"("bad\xff")"},
      {"cut\xe2\x82", R"("cut\xe2\x82")"},
      {"sur\xed\xa0\x80", R"("sur\xed\xa0\x80")"},
      {"over\xc0\xaf", R"("over\xc0\xaf")"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      // Printable characters outside ASCII stay unquoted.
      {"h\xc3\xa9llo", "h\xc3\xa9llo"},
      {"\xe2\x82\xac", "\xe2\x82\xac"},          // U+20AC euro sign
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},  // U+1F600 emoji
      {"\xef\xbf\xbd", "\xef\xbf\xbd"},          // U+FFFD itself is valid
      {"e\xcc\x81", "e\xcc\x81"},                // combining mark
      // Unicode spaces and other characters that are not printable.
      {"a\xc2\xa0"
       "b",
       R"("a\u00a0b")"},  // U+00A0
      {"a\xe2\x80\xa8"
       "b",
       R"("a\u2028b")"},  // U+2028 line separator
      {"a\xe2\x80\xa9"
       "b",
       R"("a\u2029b")"},                // U+2029
      {"\xe3\x80\x80", R"("\u3000")"},  // ideographic space
      {"\xc2\x85", R"("\u0085")"},      // next line
      {"zw\xe2\x80\x8b"
       "j",
       R"("zw\u200bj")"},                       // U+200B format char
      {"\xcd\xb8", R"("\u0378")"},              // unassigned
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // tag, above U+FFFF
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},  // private use
  };
  for (const QuoteCase& c : cases) {
    EXPECT_EQ(QuoteIfNeeded(c.in), c.logged) << c.in;
    EXPECT_EQ(NeedsQuoting(c.in), c.logged != c.in) << c.in;
  }
}

TEST(QuoteTest, QuoteAlwaysQuotes) {
  EXPECT_EQ(Quote("root"), R"("root")");
  EXPECT_EQ(Quote("a b"), R"("a b")");
  EXPECT_EQ(Quote("tRUE"), R"("tRUE")");
  EXPECT_EQ(Quote("\\"), R"("\\")");
  EXPECT_EQ(Quote("\x7f"), R"("\x7f")");
  EXPECT_EQ(Quote(" yes"), R"(" yes")");
  EXPECT_EQ(Quote("/tmp/x y/\xc3\xa9"), "\"/tmp/x y/\xc3\xa9\"");
}

TEST(QuoteTest, ValueKinds) {
  struct Case {
    LogValue value;
    std::string want;
  } cases[] = {
      {LogValue("primary"), "primary"},
      {LogValue(std::string()), R"("")"},
      {LogValue(true), "true"},
      {LogValue(false), "false"},
      {LogValue(Error()), "<nil>"},
      {LogValue(Error::New("boom")), "boom"},
      {LogValue(Error::New("exit status 1: \"x\"\nmore")), R"("exit status 1: \"x\"\nmore")"},
      {LogValue(std::vector<std::string>{}), "[]"},
      {LogValue(std::vector<std::string>{"one"}), "[one]"},
      {LogValue(std::vector<std::string>{"--istioNamespace", "istio-system", "version"}),
       R"("[--istioNamespace istio-system version]")"},
      {LogValue(std::vector<std::string>{"a\"b"}), R"("[a\"b]")"},
      {LogValue(GroupVersionResource{"", "v1", "namespaces"}), R"("/v1, Resource=namespaces")"},
      {LogValue(GroupVersionResource{"networking.istio.io", "v1", "gateways"}),
       R"("networking.istio.io/v1, Resource=gateways")"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatLogValue(c.value), c.want) << c.want;
}

// One word for a POSIX shell: plain words as they are, anything else in
// single quotes that a quote inside closes and opens again.
TEST(ShellQuote, OneWordForAShell) {
  const std::pair<std::string, std::string> cases[] = {
      {"out", "out"},
      {"/tmp/b-1_x.y/@%+=:,", "/tmp/b-1_x.y/@%+=:,"},
      {"", "''"},
      {"my dir", "'my dir'"},
      {"it's", "'it'\\''s'"},
      {"$HOME", "'$HOME'"},
      {"~/b", "'~/b'"},
      {"a;rm -rf x", "'a;rm -rf x'"},
      {"\xc3\xa9", "'\xc3\xa9'"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ShellQuote(text), want) << text;
}

}  // namespace
}  // namespace meshgather
