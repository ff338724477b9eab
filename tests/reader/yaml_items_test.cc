#include "reader/yaml_items.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "testutil/status.h"

namespace meshgather {
namespace {

std::string Json(const rapidjson::Value& v) {
  rapidjson::StringBuffer b;
  rapidjson::Writer<rapidjson::StringBuffer> w(b);
  v.Accept(w);
  return b.GetString();
}

Error ItemsOf(std::string_view yaml, std::vector<std::string>* out, ListInfo* info = nullptr) {
  StringReader r(yaml);
  return ForEachListItem(
      r,
      [&](rapidjson::Document& d) {
        out->push_back(Json(d));
        return Error();
      },
      info);
}

TEST(ForEachListItemTest, TypesScalarsAsTheCollectorWritesThem) {
  std::vector<std::string> items;
  ListInfo info;
  ASSERT_OK(ItemsOf(R"(apiVersion: v1
items:
- apiVersion: v1
  data:
    big: 18446744073709551615
    bool: true
    empty: ""
    float: 1.5
    int: -3
    "no": "no"
    nul: null
    quoted: "123"
    text: |
      two
      lines
    tilde: ~
    exp: 1e+06
  kind: ConfigMap
  metadata:
    labels: {}
    name: a
- kind: Pod
  spec:
    containers: []
kind: List
metadata:
  resourceVersion: ""
)",
                    &items, &info));
  EXPECT_THAT(
      items,
      ::testing::ElementsAre(
          R"({"apiVersion":"v1","data":{"big":18446744073709551615,"bool":true,"empty":"",)"
          R"("float":1.5,"int":-3,"no":"no","nul":null,"quoted":"123","text":"two\nlines\n",)"
          R"("tilde":null,"exp":1000000.0},"kind":"ConfigMap","metadata":{"labels":{},"name":"a"}})",
          R"({"kind":"Pod","spec":{"containers":[]}})"));
  EXPECT_EQ(info.apiVersion, "v1");
  EXPECT_EQ(info.kind, "List");
  EXPECT_EQ(info.items, 2u);
}

TEST(ForEachListItemTest, EmptyListsAndCallbackErrors) {
  std::vector<std::string> items;
  EXPECT_OK(ItemsOf("apiVersion: v1\nitems: []\nkind: List\n", &items));
  EXPECT_OK(ItemsOf("apiVersion: v1\nitems:\nkind: List\n", &items));
  EXPECT_TRUE(items.empty());
  StringReader r("items:\n- a: 1\n- a: 2\n");
  int seen = 0;
  Error e = ForEachListItem(r, [&](rapidjson::Document&) {
    ++seen;
    return Error::New("stop here");
  });
  EXPECT_EQ(e.message(), "stop here");
  EXPECT_EQ(seen, 1);
}

TEST(ForEachListItemTest, RefusesHostileAndMalformedText) {
  std::string deep = "items:\n- ";
  for (int i = 0; i < kMaxYamlItemDepth + 5; ++i) deep += "[";
  struct Case {
    const char* name;
    std::string yaml;
    const char* error;
  } cases[] = {
      {"alias bomb", "items:\n- a: &a [x, x]\n  b: [*a, *a]\n",
       "anchors and aliases are not allowed"},
      {"alias only", "items:\n- b: *a\n", "anchors and aliases are not allowed"},
      {"anchored item", "items:\n- &x {a: 1}\n", "anchors and aliases are not allowed"},
      {"too deep", deep, "nests deeper than"},
      {"not a mapping", "- a\n- b\n", "not a mapping"},
      {"items not a list", "items: 3\n", "not a sequence"},
      {"invalid UTF-8", "items:\n- a: \"\xff\xfe\"\n", "malformed YAML"},
      {"broken", "items:\n- a: [1, 2\n", "malformed YAML"},
      {"empty", "", "empty"},
      {"complex key", "items:\n- ? [a]\n  : 1\n", "not a scalar"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> items;
    Error e = ItemsOf(c.yaml, &items);
    EXPECT_THAT(e.message(), ::testing::HasSubstr(c.error)) << c.name;
  }
}

// A reader that gives one endless line of `x` after a short start, counting
// what it handed out.
class EndlessLine : public Reader {
 public:
  ReadResult Read(char* buf, size_t len) override {
    ReadResult r;
    std::string_view head = "items:\n- a: ";
    size_t n = 0;
    while (n < len && given_ < head.size()) buf[n++] = head[given_++];
    for (; n < len; ++n, ++given_) buf[n] = 'x';
    r.n = n;
    return r;
  }
  size_t given_ = 0;
};

TEST(ForEachListItemTest, AnEndlessLineStopsAtTheItemBound) {
  EndlessLine in;
  Error e = ForEachListItem(in, [](rapidjson::Document&) { return Error(); });
  EXPECT_THAT(e.message(), ::testing::HasSubstr("larger than 16 MiB"));
  EXPECT_LT(in.given_, kMaxYamlItemBytes + (size_t{1} << 20));
}

}  // namespace
}  // namespace meshgather
