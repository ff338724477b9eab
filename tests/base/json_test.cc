// The shared readers of JSON documents and the texts of their failures.
#include "base/json.h"

#include <gtest/gtest.h>

#include "testutil/status.h"

namespace meshgather {
namespace {

TEST(JsonString, OnlyAStringMemberOfAnObject) {
  rapidjson::Document doc;
  doc.Parse(R"({"s":"a\u0000b","n":1,"z":null,"o":{"s":"inner"}})");
  ASSERT_FALSE(doc.HasParseError());
  bool is_string = false;
  // The expected length is given explicitly, because building the string from the literal alone
  // would stop at the embedded NUL and hide a truncated result.
  EXPECT_EQ(JsonString(doc, "s", &is_string), std::string("a\0b", 3));
  EXPECT_TRUE(is_string);
  for (const char* key : {"n", "z", "o", "missing"}) {
    // Set to true first, so that the check below proves JsonString clears the flag rather than
    // leaving it alone.
    is_string = true;
    EXPECT_EQ(JsonString(doc, key, &is_string), "") << key;
    EXPECT_FALSE(is_string) << key;
  }
  EXPECT_EQ(JsonString(doc["n"], "s"), "");  // not an object
  EXPECT_EQ(JsonText(JsonMember(JsonMember(&doc, "o"), "s")), "inner");
  // A missing member gives nullptr, which JsonMember accepts in turn, so lookups can be chained
  // without a test between them.
  EXPECT_EQ(JsonMember(JsonMember(&doc, "missing"), "s"), nullptr);
}

TEST(ParseJsonObject, FailureTexts) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {R"({"a":1})", ""},
      {"", "decoding: The document is empty."},
      {"{\"a\":}", "decoding: Invalid value."},
      {"[1]", "decoding: not a JSON object"},
      {"\"s\"", "decoding: not a JSON object"},
  };
  for (const Case& c : cases) {
    rapidjson::Document doc;
    Error e = ParseJsonObject(c.text, &doc, "decoding");
    EXPECT_EQ(e.message(), c.want) << c.text;
  }
  rapidjson::Document doc;
  // "7" is well-formed JSON, so this reaches the object check, where the last argument replaces
  // the default wording.
  EXPECT_EQ(ParseJsonObject("7", &doc, "oauth2: cannot parse json", "not an object").message(),
            "oauth2: cannot parse json: not an object");
  doc.Parse("{\"a\":}");
  EXPECT_EQ(JsonParseProblem(doc), "Invalid value.");
  // The offset counts bytes from zero: in {"a":} the closing brace, found where a value should be,
  // is at 5.
  EXPECT_EQ(JsonParseProblem(doc, "offset"), "Invalid value. (offset 5)");
  EXPECT_EQ(JsonParseProblem(doc, "at offset"), "Invalid value. (at offset 5)");
}

}  // namespace
}  // namespace meshgather
