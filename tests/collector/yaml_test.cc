/*
 * Checks the conversion of JSON lists to YAML, both from a document held whole and from a list
 * converted while it is read. Fixed texts, golden files and seeded random documents go in; the
 * result is compared byte for byte, or read back by yamltest::Reader and compared as JSON.
 * StreamYAML and WholeYAML run the two ways on the same JSON text, so that one can serve as the
 * reference for the other. In the streamed way the converter must be there before the list is
 * read, and Finish follows with the filled spool. Number format, quoting and key order are also
 * tested on their own.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "cluster/client.h"
#include "collector/key_order.h"
#include "collector/list_yaml.h"
#include "collector/yaml_emitter.h"
#include "collector/yaml_readback.h"
#include "collector/yaml_scalar.h"
#include "testutil/memory_file.h"
#include "testutil/status.h"
#include "testutil/whole_list.h"

namespace meshgather {
namespace {

// Pairs of a list body (NAME.json) and the exact YAML dumped for it
// (NAME.yaml); see the README there.
const std::filesystem::path kGoldenDir =
    std::filesystem::path(MG_SOURCE_DIR) / "tests" / "collector" / "testdata" / "yaml";

// Full precision makes each number the double nearest to its text, which the digit-for-digit
// comparisons need. The iterative parser does not recurse, so the test with 100,000 levels of
// nesting gets through parsing without using up the stack.
constexpr unsigned kParseFlags =
    rapidjson::kParseFullPrecisionFlag | rapidjson::kParseIterativeFlag;

// A parse error is recorded with EXPECT, since gtest's ASSERT macros work only in functions that
// return nothing. The test then goes on with whatever document the parser left.
rapidjson::Document ParseJSON(const std::string& text) {
  rapidjson::Document d;
  d.Parse<kParseFlags>(text.data(), text.size());
  EXPECT_FALSE(d.HasParseError()) << rapidjson::GetParseError_En(d.GetParseError()) << " in "
                                  << text.substr(0, 200);
  return d;
}

// Binary mode keeps line ends as they are stored. A file that cannot be opened gives an empty
// string, which then fails the comparison in the caller.
std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A failed conversion is recorded and gives an empty string, so the caller's comparison with real
// text fails as well.
std::string ToYAML(const std::string& json) {
  rapidjson::Document d = ParseJSON(json);
  auto y = JSONToYAML(d);
  EXPECT_OK(y);
  return y.ok() ? y.value() : std::string();
}

// Checks the document properties and that the text reads back as `want`.
void ExpectRoundTrip(const rapidjson::Value& want, const std::string& yaml) {
  // Has to come first: back() on an empty string is undefined.
  ASSERT_FALSE(yaml.empty());
  EXPECT_EQ(yaml.back(), '\n');
  // Searching backwards from position 0 looks at the start of the text only. Neither a `---` line
  // at the start nor a `...` line at the end may be there.
  EXPECT_NE(yaml.rfind("---", 0), 0u) << yaml;
  EXPECT_FALSE(yaml.size() >= 4 && yaml.compare(yaml.size() - 4, 4, "...\n") == 0) << yaml;
  rapidjson::Document got;
  yamltest::Reader reader(yaml);
  // `got` is complete only when Read succeeds, so the comparison must not run after a failure. The
  // ASSERT leaves this function alone; the calling test goes on.
  ASSERT_TRUE(reader.Read(&got)) << reader.error() << "\n" << yaml;
  EXPECT_TRUE(yamltest::SameJSON(want, got)) << yaml;
}

// --- Golden files ---

TEST(JSONToYAML, GoldenFilesByteForByte) {
  const std::filesystem::path& dir = kGoldenDir;
  int seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".json") continue;
    SCOPED_TRACE(entry.path().filename().string());
    std::string json = ReadFile(entry.path());
    // replace_extension changes the path it is called on, so it works on a copy of the entry's
    // path.
    std::string want = ReadFile(std::filesystem::path(entry.path()).replace_extension(".yaml"));
    rapidjson::Document d = ParseJSON(json);
    auto got = JSONToYAML(d);
    ASSERT_OK(got);
    EXPECT_EQ(got.value(), want);
    ExpectRoundTrip(d, got.value());
    ++seen;
  }
  // Without the count, a directory with no JSON files in it would pass. It has to change, here and
  // in the streamed test below, whenever a pair is added or removed.
  EXPECT_EQ(seen, 10);
}

// A list's YAML text in a string, emptied when the text starts again.
struct StringOutput : YAMLOutput {
  // An empty Error means success. Pieces are joined in the order they come, so `text` is whole
  // only after Finish.
  Error Write(std::string_view data) override {
    text.append(data);
    return Error();
  }
  // Drops what was written so far, so that `text` ends up holding only the last version. The count
  // lets a test see that this happened, which the text alone would not show.
  Error Restart() override {
    text.clear();
    ++restarts;
    return Error();
  }
  std::string text;
  int restarts = 0;
};

// A list body through the list reader and the replaceable operation the
// resource dump calls, as the dump calls them: the text made while the list
// is read (made anew from the spool by the converter when the order of the
// list's members needs it). The text made from the spool alone must be the
// same.
Result<std::string> StreamYAML(const std::string& json, int* restarts = nullptr) {
  // The converter is handed to ReadList and works while the body goes into the spool; Finish then
  // completes the text or makes it anew from the spool.
  testing::MemoryFile spool;
  StringOutput out;
  std::unique_ptr<ListConverter> converter = marshalYAML(out);
  auto list = testing::ReadList(json, spool, converter.get());
  if (!list.ok()) return list.error();
  Error done = converter->Finish(**list, spool);
  // Set before the failure is looked at, so the caller gets the count even when Finish fails. If
  // the list cannot be read at all, it stays as the caller left it.
  if (restarts != nullptr) *restarts = out.restarts;
  // This second converter never saw the reading and has only the list and the spool to go by. Both
  // must therefore still be usable after the first Finish.
  StringOutput alone;
  Error fromSpool = marshalYAML(alone)->Finish(**list, spool);
  EXPECT_EQ(fromSpool.ok(), done.ok());
  // An Error is true when it holds a failure. Both ways must then fail with the same message, not
  // merely both fail.
  if (done) {
    if (fromSpool) {
      EXPECT_EQ(fromSpool.message(), done.message());
    }
    return done;
  }
  EXPECT_OK(fromSpool);
  // No text was begun before this Finish, so there was nothing to start again.
  EXPECT_EQ(alone.restarts, 0);
  EXPECT_EQ(alone.text, out.text);
  return out.text;
}

// The same list converted as one document held whole.
Result<std::string> WholeYAML(const std::string& json) {
  // No converter takes part in the reading here. The list is put together again from the spooled
  // bytes and converted in one go, which gives the streamed tests their reference.
  std::string spool;
  StringWriter w(&spool);
  auto list = testing::ReadList(json, w);
  if (!list.ok()) return list.error();
  auto whole = testing::WholeOf(**list, spool);
  if (!whole.ok()) return whole.error();
  return JSONToYAML((*whole)->doc());
}

// Members are written in the order the document holds them, which is what lets a reversed document
// become a reversed JSON text.
std::string Serialize(const rapidjson::Value& v) {
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  v.Accept(w);
  return std::string(buf.GetString(), buf.GetSize());
}

// The golden files streamed, also with the list's top-level members in the
// reverse order (items first or last).
TEST(MarshalYAML, GoldenFilesStreamedWhateverTheFieldOrder) {
  const std::filesystem::path& dir = kGoldenDir;
  int seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".json") continue;
    SCOPED_TRACE(entry.path().filename().string());
    const std::string json = ReadFile(entry.path());
    const std::string want =
        ReadFile(std::filesystem::path(entry.path()).replace_extension(".yaml"));
    auto got = StreamYAML(json);
    ASSERT_OK(got);
    EXPECT_EQ(got.value(), want);

    rapidjson::Document d = ParseJSON(json);
    // A document with an allocator of its own: names and values are copied into it, so nothing in
    // it points into `d`.
    rapidjson::Document reversed(rapidjson::kObjectType);
    // MemberEnd is one past the last member, so the iterator steps back before each use and the
    // loop ends after the first member is copied.
    for (auto it = d.MemberEnd(); it != d.MemberBegin();) {
      --it;
      reversed.AddMember(rapidjson::Value(it->name, reversed.GetAllocator()),
                         rapidjson::Value(it->value, reversed.GetAllocator()),
                         reversed.GetAllocator());
    }
    // The expected text stays the same, because the order of keys in the YAML comes from sorting
    // and not from the input.
    auto again = StreamYAML(Serialize(reversed));
    ASSERT_OK(again);
    EXPECT_EQ(again.value(), want);
    ++seen;
  }
  EXPECT_EQ(seen, 10);
}

// --- Shapes and failures ---

TEST(JSONToYAML, ListWithoutItemsGetsEmptyItems) {
  // A missing list is written as an empty one, in its sorted place between apiVersion and kind.
  // The next check shows the same for an `items` that is null.
  EXPECT_EQ(ToYAML(R"({"kind":"PodList","apiVersion":"v1","metadata":{}})"),
            "apiVersion: v1\nitems: []\nkind: PodList\nmetadata: {}\n");
  EXPECT_EQ(ToYAML(R"({"kind":"PodList","items":null})"), "items: []\nkind: PodList\n");
  // Only the list's own field is filled in, not those of nested objects.
  EXPECT_EQ(ToYAML(R"({"items":[{"a":null}]})"), "items:\n- a: null\n");
}

// The key comes out once, with 3 and not 1, in its sorted place.
TEST(JSONToYAML, RepeatedKeyKeepsTheLastValue) {
  EXPECT_EQ(ToYAML(R"({"items":[],"a":1,"b":2,"a":3})"), "a: 3\nb: 2\nitems: []\n");
}

// `<<` asks for a merge only where a key stands, so the value next to it needs no quotes.
TEST(JSONToYAML, MergeKeyIsQuotedOnlyAsKey) {
  EXPECT_EQ(ToYAML(R"({"items":[{"<<":"<<"}]})"), "items:\n- \"<<\": <<\n");
}

// A list of one item that holds `s` as its key (with the value "v") or as
// the value of "k".
rapidjson::Document OneItemList(const std::string& s, bool asKey) {
  // Gives {"items":[{s:"v"}]} or {"items":[{"k":s}]}. AddMember and PushBack move their arguments
  // and leave them null, so the list is built from the inside out and each value is used once.
  rapidjson::Document d(rapidjson::kObjectType);
  auto& a = d.GetAllocator();
  // The length is passed along, so a NUL byte inside `s` is kept.
  rapidjson::Value str(s.data(), static_cast<rapidjson::SizeType>(s.size()), a);
  rapidjson::Value item(rapidjson::kObjectType);
  if (asKey) {
    item.AddMember(str, rapidjson::Value("v"), a);
  } else {
    item.AddMember("k", str, a);
  }
  rapidjson::Value items(rapidjson::kArrayType);
  items.PushBack(item, a);
  d.AddMember("items", items, a);
  return d;
}

// The strings are malformed in different ways, such as a sequence cut short, an overlong form or a
// lone continuation byte. They are put into the document directly, so it is the converter that
// meets them and not a JSON parser. Keys and values must fail with the same message.
TEST(JSONToYAML, InvalidUTF8FailsCleanly) {
  const std::vector<std::string> bad = {
      "\xff", "a\xc3", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\x80"};
  for (const std::string& b : bad) {
    for (bool asKey : {false, true}) {
      auto y = JSONToYAML(OneItemList(b, asKey));
      ASSERT_FALSE(y.ok());
      EXPECT_EQ(y.error().message(), "error marshaling into JSON: invalid UTF-8 in string");
    }
  }
}

// JSON text cannot spell these values, so they are set in the document directly. Only the start of
// the message is fixed; what follows it differs from value to value.
TEST(JSONToYAML, NonFiniteNumbersFail) {
  for (double v : {std::nan(""), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    rapidjson::Document d(rapidjson::kObjectType);
    d.AddMember("x", rapidjson::Value(v), d.GetAllocator());
    auto y = JSONToYAML(d);
    ASSERT_FALSE(y.ok());
    EXPECT_EQ(y.error().message().rfind("error marshaling into JSON: unsupported value: ", 0), 0u);
  }
}

// Nested(2, "[", "]") gives [[1]]. With the object strings, each level is a member named `a`.
std::string Nested(int levels, const char* open, const char* close) {
  std::string s;
  for (int i = 0; i < levels; ++i) s += open;
  s += "1";
  for (int i = 0; i < levels; ++i) s += close;
  return s;
}

TEST(JSONToYAML, NestingIsBounded) {
  // The list object itself is level 1.
  for (auto [open, close] : {std::pair{"[", "]"}, std::pair{"{\"a\":", "}"}}) {
    // The list object and kMaxYAMLNesting - 1 levels below it make exactly the deepest nesting
    // allowed.
    std::string ok = "{\"items\":" + Nested(kMaxYAMLNesting - 1, open, close) + "}";
    rapidjson::Document d = ParseJSON(ok);
    auto y = JSONToYAML(d);
    ASSERT_OK(y);
    ExpectRoundTrip(d, y.value());

    // The first count is one level over the limit. The second is far over it, and there the
    // converter has to return the same error and not run out of stack.
    for (int levels : {kMaxYAMLNesting, 100000}) {
      rapidjson::Document deep = ParseJSON("{\"items\":" + Nested(levels, open, close) + "}");
      auto r = JSONToYAML(deep);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), "error marshaling into JSON: object nesting too deep");
    }
  }
}

// --- Scalars ---

TEST(FormatFloat, GoldenRules) {
  // The cases lie on both sides of each change of form. With a fraction, 123456.5 is written out
  // and 1234567.5 gets an exponent; among small numbers, 0.0001 is written out and 1e-6 is not.
  // Whole numbers are written out further: 1e15 has all its digits, 1e20 an exponent. At the edge
  // of int64 the signs differ, 9223372036854776000 against -9.223372036854776e+18. The sign of
  // -0.0 is dropped.
  const std::vector<std::pair<double, std::string>> cases = {
      {0.5, "0.5"},
      {-0.0, "0"},
      {1.0, "1"},
      {-2.25, "-2.25"},
      {1e21, "1e+21"},
      {1e20, "1e+20"},
      {1e-7, "1e-07"},
      {1e-6, "1e-06"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {123456789.123, "1.23456789123e+08"},
      {123456.5, "123456.5"},
      {1234567.5, "1.2345675e+06"},
      {9223372036854775808.0, "9223372036854776000"},
      {-9223372036854775808.0, "-9.223372036854776e+18"},
      {-9223372036854777856.0, "-9.223372036854778e+18"},
      {18446744073709551616.0, "1.8446744073709552e+19"},
      {1e300, "1e+300"},
      {1e-300, "1e-300"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {100000.0, "100000"},
      {1e15, "1000000000000000"},
      {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(FormatFloat(d), want) << d;
}

// Integers that fit in int64 keep each digit, as `b` and `c` show. `d` is one more than int64
// holds and goes through the double's shortest digits, which end in 6000 and not 5808. The 1e2 in
// the input comes out as the whole number 100.
TEST(JSONToYAML, LargeIntegersFollowTheDoubleRule) {
  EXPECT_EQ(ToYAML(R"({"items":[],"a":18446744073709551615,"b":9223372036854775807,)"
                   R"("c":-9223372036854775808,"d":9223372036854775808,"e":1e2,"f":-0})"),
            "a: 1.8446744073709552e+19\nb: 9223372036854775807\nc: -9223372036854775808\n"
            "d: 9223372036854776000\ne: 100\nf: 0\nitems: []\n");
}

TEST(ReadsAsNonString, LookAlikesBeyondTheGoldenFile) {
  // Some of these go beyond what yamltest::ResolvePlain knows: "0X1F" and "2001-1-2" are text to
  // it, yet have to be quoted here.
  const std::vector<std::string> quoted = {"0X1F",
                                           "0B11",
                                           "0O17",
                                           "-0x1",
                                           "+0b1",
                                           "1_0.5",
                                           "._5",
                                           "-.5",
                                           "+.5e-3",
                                           "1E+3",
                                           "2001-1-2",
                                           "2001-12-14 21:59:43.10 -5",
                                           "2001-12-14T21:59:43Z",
                                           "2001-12-14 1:02:03",
                                           "1:2:3.5",
                                           "190:20:30",
                                           "-1_000",
                                           "+.inf",
                                           "-.inf",
                                           "0_",
                                           "1__",
                                           "00",
                                           "+0",
                                           "12:30",
                                           "0x_",
                                           "._",
                                           "+_"};
  // Near misses that must stay without quotes: 60 is no base-60 digit in "1:60", "0x" has nothing
  // after its prefix, "nULL" mixes its cases. The function answers only whether a text reads as
  // another type, so "<<" gives false here although it is quoted as a key.
  const std::vector<std::string> plain = {
      ".",    "1.2.3", "v1", "10s", "1e", "0x", "0xg", "1:60", "2001-12", "-.NAN", "yes!", "Nul",
      "nULL", "tRUE",  "_1", "1-2", "e3", "<<", "=",   "-",    "+",       "..",    "1.5.", "0o8"};
  for (const auto& s : quoted) EXPECT_TRUE(ReadsAsNonString(s)) << s;
  for (const auto& s : plain) EXPECT_FALSE(ReadsAsNonString(s)) << s;
}

// Strings that no other style than double quotes keeps: each must come out
// double-quoted on its key's line and read back unchanged, on one line or
// many, as a value or as a key.
TEST(JSONToYAML, CharactersOnlyDoubleQuotesKeep) {
  // The explicit length keeps the NUL byte inside the first string. Many others are split before
  // the "b" because a hex escape takes each hex digit that follows, and b is one.
  const std::vector<std::string> specials = {
      std::string("a\0b", 3),
      "a\x7f"
      "b",
      "a\xc2\x80"
      "b",
      "a\xc2\x9b"
      "b",
      "a\xc2\x85"
      "b",
      "a\xe2\x80\xa8"
      "b",
      "a\xe2\x80\xa9"
      "b",
      "a\xef\xbf\xbe"
      "b",
      "a\xef\xbf\xbf"
      "b",
      "a\xef\xbb\xbf"
      "b",
      "a\xf0\x9f\x98\x80"
      "b",
      "a\tb",
      "a\rb",
      "a\x1b"
      "b",
  };
  for (const std::string& core : specials) {
    // The character stands alone, before a line break and after one, since text of several lines
    // could otherwise be given a style without quotes.
    for (const std::string& s : {core, core + "\nnext line\n", "line\n" + core}) {
      for (bool asKey : {false, true}) {
        rapidjson::Document d = OneItemList(s, asKey);
        auto y = JSONToYAML(d);
        ASSERT_OK(y);
        SCOPED_TRACE(y.value());
        // A key holding line breaks is written as a complex key ("? ").
        const std::string& out = y.value();
        // Only the start of the text is looked at: the opening quote has to follow the dash, the
        // `k: ` or the `? ` on the same line. The form with `? ` is accepted for keys only.
        bool quoted = out.rfind(asKey ? "items:\n- \"" : "items:\n- k: \"", 0) == 0 ||
                      (asKey && out.rfind("items:\n- ? \"", 0) == 0);
        EXPECT_TRUE(quoted);
        ExpectRoundTrip(d, y.value());
      }
    }
  }
}

// --- Key order ---

TEST(CompareKeys, NaturalOrder) {
  // Each string must sort before the ones after it. Runs of digits compare by value, so "a19"
  // comes before "a100". Runs of equal value are decided by their leading zeros before the rest is
  // looked at, which puts "a1b" before "a01". Digits come before letters, and capitals before
  // small letters.
  const std::vector<std::string> ordered = {
      "",          "-",     "_x",  "~k",   "0",   "00", "1",   "01",  "9",   "10",   "A",
      "Ab",        "B",     "a",   "a0",   "a00", "a1", "a1a", "a1b", "a01", "a001", "a9",
      "a10",       "a10b2", "a19", "a100", "aa",  "ab", "b",   "x-1", "x.1", "x_1",  "z",
      "z\xc3\xa9",  // é is a letter: after the digits
      "\xc3\xa9",   // é > z by code point
  };
  // Each pair is compared in both directions, and each string with itself, so the test also
  // catches a comparison that is right only one way round.
  for (size_t i = 0; i < ordered.size(); ++i) {
    for (size_t j = 0; j < ordered.size(); ++j) {
      int c = CompareKeys(ordered[i], ordered[j]);
      EXPECT_EQ(c < 0, i < j) << ordered[i] << " vs " << ordered[j];
      EXPECT_EQ(c == 0, i == j) << ordered[i] << " vs " << ordered[j];
    }
  }
  // Digit runs of any length compare without overflow.
  EXPECT_LT(CompareKeys("k99999999999999999999999999", "k100000000000000000000000000"), 0);
  // The values are 1 and 2; the many zeros must not make the first one larger.
  EXPECT_LT(CompareKeys("k0000000000000000000000000001", "k2"), 0);
  // A non-letter sorts before a letter even when its code point is higher.
  EXPECT_LT(CompareKeys("a~", "aa"), 0);
  EXPECT_LT(CompareKeys("a\xc2\xa0", "aa"), 0);  // no-break space is no letter
}

// Joins up to five pieces from a small set, so that keys often share beginnings, differ only in
// leading zeros or are equal. No pieces at all gives the empty key.
std::string RandomKey(std::mt19937_64& rng) {
  static const std::vector<std::string> atoms = {"0", "00", "1", "01", "9", "10",       "a", "b",
                                                 "A", "-",  "_", ".",  "~", "\xc3\xa9", "z"};
  std::string s;
  int n = static_cast<int>(rng() % 6);
  for (int i = 0; i < n; ++i) s += atoms[rng() % atoms.size()];
  return s;
}

TEST(CompareKeys, IsAStrictTotalOrder) {
  // The fixed seed makes each run check the same keys.
  std::mt19937_64 rng(42);
  std::vector<std::string> keys;
  for (int i = 0; i < 300; ++i) keys.push_back(RandomKey(rng));
  for (const auto& a : keys) {
    for (const auto& b : keys) {
      int ab = CompareKeys(a, b);
      // Asks for the exact negative and not just the other sign, so CompareKeys has to return
      // results of the same size both ways.
      EXPECT_EQ(ab, -CompareKeys(b, a)) << a << " " << b;
      // Two keys may count as equal only when they are the same bytes; "1" and "01" must still
      // have an order.
      EXPECT_EQ(ab == 0, a == b) << a << " " << b;
    }
  }
  // The 300 keys make 27 million triples, so a sample is drawn. Only triples that happen to be in
  // ascending order say something about transitivity.
  for (int i = 0; i < 20000; ++i) {
    const auto& a = keys[rng() % keys.size()];
    const auto& b = keys[rng() % keys.size()];
    const auto& c = keys[rng() % keys.size()];
    if (CompareKeys(a, b) < 0 && CompareKeys(b, c) < 0) {
      EXPECT_LT(CompareKeys(a, c), 0) << a << " " << b << " " << c;
    }
  }
  // Sorting with it is safe and gives an ordered sequence.
  auto less = [](const std::string& x, const std::string& y) { return CompareKeys(x, y) < 0; };
  std::sort(keys.begin(), keys.end(), less);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end(), less));
}

// --- Randomized round trip ---

class RandomJSON {
 public:
  // The standard fixes the numbers mt19937_64 gives for a seed, so the seed printed with a failure
  // is enough to make the same document again.
  explicit RandomJSON(uint64_t seed) : rng_(seed) {}

  std::string String() {
    // Whole strings on which a plain style would go wrong: they read as another type, start with a
    // character that YAML gives a meaning, or have spaces or line breaks at an end.
    static const std::vector<std::string> lookalikes = {"",
                                                        "~",
                                                        "null",
                                                        "Null",
                                                        "NULL",
                                                        "y",
                                                        "Y",
                                                        "yes",
                                                        "No",
                                                        "ON",
                                                        "off",
                                                        "true",
                                                        "False",
                                                        "123",
                                                        "-17",
                                                        "+12",
                                                        "0x1F",
                                                        "0o17",
                                                        "017",
                                                        "08",
                                                        "0b101",
                                                        "1_000",
                                                        "1:20",
                                                        "-1:20",
                                                        "1.5",
                                                        "-1.5e3",
                                                        "1e3",
                                                        ".5",
                                                        "0.",
                                                        ".",
                                                        ".inf",
                                                        "-.Inf",
                                                        ".NaN",
                                                        "2001-12-14",
                                                        "2001-12-14t21:59:43.10-05:00",
                                                        "2026-11-02T09:14:51Z",
                                                        "1.28.9",
                                                        "v1",
                                                        "10s",
                                                        "<<",
                                                        "=",
                                                        "0",
                                                        "-",
                                                        "?",
                                                        ":",
                                                        "#",
                                                        "@",
                                                        "`",
                                                        "|",
                                                        ">",
                                                        "'",
                                                        "\"",
                                                        "%",
                                                        "&",
                                                        "*",
                                                        "!",
                                                        "- x",
                                                        "? x",
                                                        ": x",
                                                        "x: y",
                                                        "a #b",
                                                        "[x",
                                                        "{x",
                                                        ",x",
                                                        " lead",
                                                        "trail ",
                                                        "---",
                                                        "...",
                                                        "--- x",
                                                        "... x",
                                                        "a\n",
                                                        "\n",
                                                        "\n\n",
                                                        " \n",
                                                        "\n ",
                                                        "x\n\n",
                                                        "  x\ny"};
    // Entries are whole characters, never parts of a UTF-8 sequence, so any mix of them is valid
    // text. The space and the line break are listed more than once to be drawn more often.
    static const std::vector<std::string> alphabet = {"a",
                                                      "b",
                                                      "Z",
                                                      "0",
                                                      "1",
                                                      "9",
                                                      " ",
                                                      " ",
                                                      " ",
                                                      ":",
                                                      "#",
                                                      "-",
                                                      "?",
                                                      ",",
                                                      "[",
                                                      "]",
                                                      "{",
                                                      "}",
                                                      "&",
                                                      "*",
                                                      "!",
                                                      "|",
                                                      ">",
                                                      "'",
                                                      "\"",
                                                      "%",
                                                      "@",
                                                      "`",
                                                      "\n",
                                                      "\n",
                                                      "\t",
                                                      "\r",
                                                      "\\",
                                                      ".",
                                                      "_",
                                                      "~",
                                                      "\xc3\xa9",
                                                      "\xe6\x9c\x8d",
                                                      "\xc2\xa0",
                                                      "\xe2\x80\xa8",
                                                      "\xe2\x80\xa9",
                                                      "\xc2\x85",
                                                      "\x7f",
                                                      "\xc2\x9b",
                                                      "\xef\xbb\xbf",
                                                      "\xf0\x9f\x98\x80",
                                                      "\xef\xbf\xbe",
                                                      "e",
                                                      "x",
                                                      "+",
                                                      "/",
                                                      "="};
    // The double space and the line break come between ordinary words, so long text also has runs
    // of spaces and lines that start or end with one.
    static const std::vector<std::string> words = {"the",  "quick", "brown", "fox", "jumps", "over",
                                                   "lazy", "dog",   "-",     "a:b", "#",     "x",
                                                   "yes",  "1.5",   "  ",    "\n"};
    // One string in five on average is a look-alike, two are a mix of characters, one is long text
    // and one is made of the characters of numbers and dates.
    switch (rng_() % 5) {
      case 0:
        return lookalikes[rng_() % lookalikes.size()];
      case 1:
      case 2: {
        std::string s;
        // Up to 11 pieces; with 0 the string is empty.
        int n = static_cast<int>(rng_() % 12);
        for (int i = 0; i < n; ++i) s += alphabet[rng_() % alphabet.size()];
        return s;
      }
      case 3: {  // long text for folding
        std::string s;
        int n = static_cast<int>(rng_() % 60);
        for (int i = 0; i < n; ++i) {
          // The separator also goes around a "\n" piece, which leaves spaces next to the line
          // break.
          if (i) s += " ";
          s += words[rng_() % words.size()];
        }
        return s;
      }
      default: {  // number-like text
        static const char chars[] = "0123456789+-._:eExXoObB tTZ";
        std::string s;
        int n = 1 + static_cast<int>(rng_() % 10);
        // The size of the array counts its closing NUL, which must not be drawn.
        for (int i = 0; i < n; ++i) s += chars[rng_() % (sizeof chars - 1)];
        return s;
      }
    }
  }

  // Fills `v` with a value of a random kind. Below depth 4 only the first six kinds are drawn,
  // which are null, boolean, number and string, so the recursion ends. Strings have three of these
  // kinds and objects two of the nine, which makes them more frequent.
  void Value(rapidjson::Value* v, rapidjson::Document::AllocatorType& a, int depth) {
    int kind = static_cast<int>(rng_() % (depth > 4 ? 6 : 9));
    switch (kind) {
      case 0:
        v->SetNull();
        return;
      case 1:
        v->SetBool(rng_() % 2);
        return;
      case 2:
        Number(v);
        return;
      case 3:
      case 4:
      case 5: {
        std::string s = String();
        v->SetString(s.data(), static_cast<rapidjson::SizeType>(s.size()), a);
        return;
      }
      case 6:
      case 7: {
        v->SetObject();
        int n = static_cast<int>(rng_() % 6);
        for (int i = 0; i < n; ++i) {
          std::string k = String();
          // A repeated name is passed over: the dump would keep only the last one, and the text
          // read back would have fewer members than the document. Keys with a NUL byte are left
          // out because a lookup by c_str() stops there. An object can thus end up smaller than
          // `n`.
          if (v->HasMember(k.c_str()) || k.find('\0') != std::string::npos) continue;
          rapidjson::Value child;
          Value(&child, a, depth + 1);
          // Copies the key into the allocator and moves the child, which is null afterwards.
          v->AddMember(rapidjson::Value(k.data(), static_cast<rapidjson::SizeType>(k.size()), a),
                       child, a);
        }
        return;
      }
      default: {
        v->SetArray();
        int n = static_cast<int>(rng_() % 5);
        for (int i = 0; i < n; ++i) {
          rapidjson::Value child;
          Value(&child, a, depth + 1);
          v->PushBack(child, a);
        }
        return;
      }
    }
  }

 private:
  void Number(rapidjson::Value* v) {
    switch (rng_() % 6) {
      case 0:
        // Takes the 64 bits as they are, so large numbers of both signs come up.
        v->SetInt64(static_cast<int64_t>(rng_()));
        return;
      case 1:
        v->SetInt64(static_cast<int64_t>(rng_() % 2000) - 1000);
        // Small numbers, from -1000 to 999.
        return;
      case 2:
        // The top bit is set, so the number is at least 2^63 and never fits in int64. It has to
        // follow the rule for doubles.
        v->SetUint64(rng_() | (uint64_t{1} << 63));
        return;
      case 3: {
        double d;
        // Random bits reach doubles of each size, also the very small ones. Infinities and NaN are
        // drawn again, since the conversion refuses them.
        do {
          uint64_t bits = rng_();
          std::memcpy(&d, &bits, sizeof d);
        } while (!std::isfinite(d));
        v->SetDouble(d);
        return;
      }
      case 4:
        // Eighths from 0 to 12499.875, which a double holds exactly.
        v->SetDouble(static_cast<double>(static_cast<int64_t>(rng_() % 100000)) / 8.0);
        return;
      default: {
        // Values where the written form changes or the range of an integer type ends.
        static const double specials[] = {
            0.0, -0.0, 1e21, 1e20, 1e-6, 1e-7, 0.5, 9223372036854775808.0, 18446744073709551616.0};
        v->SetDouble(specials[rng_() % (sizeof specials / sizeof specials[0])]);
        return;
      }
    }
  }

  // The one source for strings, numbers and shapes. A draw added or removed in any of them changes
  // what follows it for the same seed.
  std::mt19937_64 rng_;
};

TEST(JSONToYAML, RandomDocumentsReadBackUnchanged) {
  for (uint64_t seed = 1; seed <= 5000; ++seed) {
    RandomJSON gen(seed);
    rapidjson::Document d(rapidjson::kObjectType);
    rapidjson::Value items(rapidjson::kArrayType);
    for (int i = 0; i < 3; ++i) {
      rapidjson::Value item;
      // Starts at depth 1, and an item can be of any kind, also a bare scalar or null. The list
      // itself is always present, so the converter has no empty one to fill in and the text must
      // equal the document.
      gen.Value(&item, d.GetAllocator(), 1);
      items.PushBack(item, d.GetAllocator());
    }
    d.AddMember("items", items, d.GetAllocator());
    auto y = JSONToYAML(d);
    ASSERT_OK(y);
    SCOPED_TRACE("seed " + std::to_string(seed));
    ExpectRoundTrip(d, y.value());
    // Stops at the first seed that fails, so that one fault does not print thousands of documents.
    if (HasFatalFailure() || HasNonfatalFailure()) return;
  }
}

// Every plain scalar a YAML 1.1 reader takes for another type is quoted.
TEST(ReadsAsNonString, CoversWhatAReaderResolves) {
  RandomJSON gen(7);
  for (int i = 0; i < 50000; ++i) {
    std::string s = gen.String();
    // Checked one way only. ReadsAsNonString may quote more than this reader would need, as it
    // does for "0X1F".
    if (yamltest::ResolvePlain(s) != yamltest::PlainKind::kString) {
      EXPECT_TRUE(ReadsAsNonString(s)) << s;
    }
  }
}

// Streaming gives the bytes, and the failures, of converting the whole
// document.
TEST(MarshalYAML, StreamedEqualsWholeForShapesAndFailures) {
  const std::string deep_item = "{\"a\":" + std::string(1200, '[') + std::string(1200, ']') + "}";
  // No expected text is given, because WholeYAML supplies it. Some lists hold two faults, one in
  // an item and one in another member; they check that streaming reports the one the whole
  // conversion reports, although it meets them in another order.
  const std::vector<std::string> cases = {
      R"({"kind":"PodList","apiVersion":"v1","metadata":{}})",
      R"({"items":null,"kind":"PodList"})",
      R"({"items":[{"a":null}]})",
      R"({"items":[],"a":1,"b":2,"a":3})",
      R"({"metadata":{"x":"a\nb\n\n"},"items":[{"z":"keep\n\n"}]})",
      R"({"items":[{"z":"keep\n\n"}]})",
      R"({"apiVersion":"v1","items":[{"metadata":{"name":"a"}}],"kind":"ServiceList","zzz":[]})",
      "{\"items\":[{\"ok\":1},{\"k\":\"\xff\"}]}",
      "{\"items\":[{\"ok\":1},{\"\xc3\":1}]}",
      "{\"metadata\":{\"k\":\"\xff\"},\"items\":[" + deep_item + "]}",
      "{\"items\":[" + deep_item + "],\"metadata\":{\"k\":\"\xff\"}}",
      "{\"apiVersion\":{\"a\":" + std::string(1100, '[') + std::string(1100, ']') +
          "},\"items\":[{}]}",
      // Members before and after the items in every order that the text
      // made while reading must give way to (the list's type still to come,
      // a member after the items that sorts before them or repeats them).
      R"({"apiVersion":"g/v1","items":[{"kind":"A","n":1},{"n":2},{"n":3}],"kind":"AList"})",
      R"({"kind":"PodList","items":[{"n":1}],"apiVersion":"v1"})",
      R"({"kind":"PodList","apiVersion":"v1","items":[{"n":1}],"a":1})",
      R"({"kind":"PodList","apiVersion":"v1","items":[{"n":1}],"apiVersion":"v2"})",
      R"({"kind":"PodList","apiVersion":"v1","items":[{"n":1}],"items":null})",
      R"({"kind":"PodList","apiVersion":"v1","items":[{"n":1}],"zz":{"n":2},"kind":"X"})",
      // A failure while reading, then a key that is no UTF-8 after the items.
      "{\"kind\":\"L\",\"apiVersion\":\"v1\",\"items\":[" + deep_item + "],\"zz\xff\":1}",
      "{\"kind\":\"L\",\"apiVersion\":\"v1\",\"items\":[{\"k\":\"\xff\"}],\"a\":1}",
  };
  for (const std::string& json : cases) {
    SCOPED_TRACE(json.substr(0, 120));
    auto want = WholeYAML(json);
    auto got = StreamYAML(json);
    // When only one side failed, its message is printed; when both succeeded, neither error is
    // touched.
    ASSERT_EQ(got.ok(), want.ok()) << (got.ok() ? want.error() : got.error()).message();
    if (want.ok()) {
      EXPECT_EQ(got.value(), want.value());
    } else {
      EXPECT_EQ(got.error().message(), want.error().message());
    }
  }
  for (uint64_t seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    RandomJSON gen(seed);
    rapidjson::Document d(rapidjson::kObjectType);
    auto& a = d.GetAllocator();
    rapidjson::Value items(rapidjson::kArrayType);
    for (int i = 0; i < 3; ++i) {
      rapidjson::Value item(rapidjson::kObjectType);
      for (int k = 0; k < 3; ++k) {
        rapidjson::Value v;
        gen.Value(&v, a, 2);
        // The name is a temporary string, so it is copied into the allocator.
        item.AddMember(rapidjson::Value(("k" + std::to_string(k)).c_str(), a), v, a);
      }
      items.PushBack(item, a);
    }
    d.AddMember("items", items, a);
    // Added last, so the list's kind stands after its items in the JSON text.
    d.AddMember("kind", "ThingList", a);
    // Both ways start from this one text, so a difference in the results cannot come from how the
    // numbers were written into it.
    const std::string json = Serialize(d);
    auto want = WholeYAML(json);
    ASSERT_OK(want);
    auto got = StreamYAML(json);
    ASSERT_OK(got);
    EXPECT_EQ(got.value(), want.value());
    if (HasFailure()) return;
  }
}

// Of repeated items lists the last one is written, with its elements as
// they came, whether the first was taken while the list was read or not.
TEST(MarshalYAML, RepeatedItemsListsTheLastWins) {
  struct Case {
    std::string json;
    std::string want;
  };
  // In the first case an ordinary list comes first and its element must not remain in the text; in
  // the second, a null comes first and must not hide the list after it. The key is quoted because
  // a plain `n` reads as a boolean.
  const std::vector<Case> cases = {
      {R"({"kind":"PodList","apiVersion":"v1","items":[{"n":1}],"items":[{"n":2}]})",
       "apiVersion: v1\nitems:\n- \"n\": 2\nkind: PodList\n"},
      {R"({"kind":"PodList","apiVersion":"v1","items":null,"items":[{"n":1}]})",
       "apiVersion: v1\nitems:\n- \"n\": 1\nkind: PodList\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto got = StreamYAML(c.json);
    ASSERT_OK(got);
    EXPECT_EQ(got.value(), c.want);
  }
}

// A failure to write the text comes back as the conversion's failure.
TEST(MarshalYAML, WriteFailureIsTheConversionsFailure) {
  // Each write fails and each restart succeeds, so the error seen at the end can only come from
  // Write.
  struct Full : YAMLOutput {
    Error Write(std::string_view) override {
      return Error::New("write y: no space left on device");
    }
    Error Restart() override { return Error(); }
  } full;
  std::string json = R"({"items":[{"a":")" + std::string(200000, 'x') + R"("}]})";
  testing::MemoryFile spool;
  std::unique_ptr<ListConverter> converter = marshalYAML(full);
  auto list = testing::ReadList(json, spool, converter.get());
  // Reading succeeds even though the text cannot be written; the failure is reported by Finish and
  // not by ReadList.
  ASSERT_TRUE(list.ok());
  Error done = converter->Finish(**list, spool);
  ASSERT_TRUE(done);
  // The output's own message is kept whole behind the converter's words.
  EXPECT_EQ(done.message(), "error converting JSON to YAML: write y: no space left on device");
}

// The converter starts its text again, from the spooled body, exactly when
// a member after the items sorts before them or repeats them; the caller
// sees only the finished text.
TEST(MarshalYAML, TextBegunIsMadeAnewOnlyWhenTheOrderNeedsIt) {
  struct Case {
    std::string json;
    int restarts;
  };
  // `metadata` sorts after `items`, so the text can simply go on. `a` belongs above lines already
  // written, and the second apiVersion changes a value written before the items; each of these
  // costs one restart, not more.
  const std::vector<Case> cases = {
      {R"({"apiVersion":"v1","kind":"PodList","items":[{"n":1}],"metadata":{}})", 0},
      {R"({"kind":"PodList","apiVersion":"v1","items":[{"n":1}],"a":1})", 1},
      {R"({"kind":"PodList","apiVersion":"v1","items":[{"n":1}],"apiVersion":"v2"})", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // No real count is negative, so a count that was never set cannot pass as 0 restarts.
    int restarts = -1;
    auto got = StreamYAML(c.json, &restarts);
    ASSERT_OK(got);
    EXPECT_EQ(restarts, c.restarts);
    // A text made anew must also be right: nothing of the first attempt may be left in it.
    auto want = WholeYAML(c.json);
    ASSERT_OK(want);
    EXPECT_EQ(got.value(), want.value());
  }
}

}  // namespace
}  // namespace meshgather
