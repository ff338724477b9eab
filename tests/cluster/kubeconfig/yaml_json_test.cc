// YAML documents read into JSON trees, as kubeconfig files need them.
#include "cluster/kubeconfig/yaml_json.h"
#include "testutil/status.h"

#include <gtest/gtest.h>

namespace meshgather {
namespace {

// One flow sequence holds the plain, quoted and null forms side by side, so each index checks one
// rule of scalar typing: quotes or a !!str tag keep text as a string.
TEST(YamlToJson, ScalarsAliasesAndEmptyInput) {
  rapidjson::Document doc;
  ASSERT_OK(YamlToJson(R"(
a: &anchor {x: 1, y: [true, "true", no, ~, 1.5, "007", 007, 99999999999999999999]}
b: *anchor
c: 'quoted: yes'
d: !!str 12
)",
                       &doc));
  const auto& a = doc["a"];
  EXPECT_EQ(a["x"].GetInt64(), 1);
  const auto& y = a["y"];
  EXPECT_TRUE(y[0].IsBool() && y[0].GetBool());
  EXPECT_STREQ(y[1].GetString(), "true");
  EXPECT_TRUE(y[2].IsBool() && !y[2].GetBool());
  EXPECT_TRUE(y[3].IsNull());
  EXPECT_DOUBLE_EQ(y[4].GetDouble(), 1.5);
  EXPECT_STREQ(y[5].GetString(), "007");
  // Unquoted 007 becomes the integer 7, while the quoted one before it keeps its zeros.
  EXPECT_EQ(y[6].GetInt64(), 7);
  // The value is beyond 64 bits (the largest uint64 is 18446744073709551615), so it stays text and
  // no digit is lost to rounding.
  EXPECT_STREQ(y[7].GetString(), "99999999999999999999");
  EXPECT_EQ(doc["b"], a);
  EXPECT_STREQ(doc["c"].GetString(), "quoted: yes");
  EXPECT_STREQ(doc["d"].GetString(), "12");

  // The same document is parsed into again, so it must lose the old mapping to be null. The
  // references a and y are not valid past this point.
  for (const char* empty : {"", "\n# only a comment\n", "---\n"}) {
    ASSERT_OK(YamlToJson(empty, &doc)) << empty;
    EXPECT_TRUE(doc.IsNull()) << empty;
  }
  Error e = YamlToJson("a: *nowhere\n", &doc);
  ASSERT_TRUE(e);
  // With start position 0, rfind returns 0 only for a message that begins with the prefix.
  EXPECT_EQ(e.message().rfind("yaml: ", 0), 0u) << e.message();
}

// The failures the kubeconfig loader shows: the parser's with its line
// where it gives one, then those of reading the tree.
TEST(YamlToJson, FailureTexts) {
  struct Case {
    const char* yaml;
    const char* want;
  };
  // Messages are compared whole. In the case of *x inside &x, the anchor is not known until its
  // own node is complete.
  const Case cases[] = {
      {"a: 1\nb: [1, 2\n", "yaml: line 2: did not find expected ',' or ']'"},
      {"a: b: c\n", "yaml: mapping values are not allowed in this context"},
      {"a: *nowhere\n", "yaml: unknown anchor 'nowhere' referenced"},
      {"a: &x [*x]\n", "yaml: unknown anchor 'x' referenced"},
      {"{[1]: a}\n", "yaml: invalid map key"},
      {"1.5: x\n", "yaml: invalid map key"},
  };
  for (const Case& c : cases) {
    rapidjson::Document doc;
    EXPECT_EQ(YamlToJson(c.yaml, &doc).message(), c.want) << c.yaml;
  }
}

}  // namespace
}  // namespace meshgather
