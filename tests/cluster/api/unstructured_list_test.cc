// Reading list answers as they arrive: the checks, the spool, and the items
// read back one at a time.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "cluster/client.h"
#include "testutil/memory_file.h"
#include "testutil/status.h"
#include "testutil/whole_list.h"

namespace meshgather {
namespace {

using testing::ReadList;
using testing::WholeOf;

// A body delivered in small pieces (of `piece` bytes at most), failing or
// ending after `limit` bytes; counts what was asked of it.
class PieceReader : public Reader {
 public:
  PieceReader(std::string data, size_t limit, bool fail, size_t piece = 1000)
      : data_(std::move(data)), limit_(std::min(limit, data_.size())), fail_(fail), piece_(piece) {}
  ReadResult Read(char* buf, size_t len) override {
    ReadResult r;
    if (pos_ >= limit_) {
      if (fail_) {
        r.err = Error::New("stream error: connection reset");
      } else {
        r.eof = true;
      }
      return r;
    }
    r.n = std::min({len, limit_ - pos_, piece_});
    std::copy(data_.data() + pos_, data_.data() + pos_ + r.n, buf);
    pos_ += r.n;
    return r;
  }
  size_t read() const { return pos_; }

 private:
  std::string data_;
  size_t pos_ = 0;
  size_t limit_;
  bool fail_;
  size_t piece_;
};

// The list read whole: head and first items list together.
std::unique_ptr<testing::WholeList> Whole(const std::string& json) {
  std::string spool;
  StringWriter w(&spool);
  auto list = ReadList(json, w);
  EXPECT_OK(list);
  if (!list.ok()) return nullptr;
  EXPECT_EQ(spool, json);
  auto whole = WholeOf(**list, spool);
  EXPECT_OK(whole);
  return whole.ok() ? std::move(whole).value() : nullptr;
}

TEST(UnstructuredList, ItemsGetTheListsTypeWhateverTheFieldOrder) {
  const std::string items =
      R"("items":[{"metadata":{"name":"a"}},
                  {"apiVersion":"x/v1","kind":"Thing","metadata":{"name":"b"}},
                  {"kind":"OnlyKind"}])";
  for (const std::string& json :
       {R"({"kind":"PodList","apiVersion":"v1","metadata":{"resourceVersion":"7"},)" + items + "}",
        "{" + items +
            R"(,"metadata":{"resourceVersion":"7"},"apiVersion":"v1","kind":"PodList"})"}) {
    SCOPED_TRACE(json);
    auto list = Whole(json);
    ASSERT_NE(list, nullptr);
    const auto& got = list->doc()["items"];
    ASSERT_EQ(got.Size(), 3u);
    EXPECT_STREQ(got[0]["apiVersion"].GetString(), "v1");
    EXPECT_STREQ(got[0]["kind"].GetString(), "Pod");
    EXPECT_STREQ(got[0]["metadata"]["name"].GetString(), "a");
    EXPECT_STREQ(got[1]["kind"].GetString(), "Thing");
    EXPECT_FALSE(got[2].HasMember("apiVersion"));
    EXPECT_STREQ(list->doc()["metadata"]["resourceVersion"].GetString(), "7");
  }
}

TEST(UnstructuredList, HeadKeepsItemsListsEmptyAndCountsThem) {
  std::string spool;
  StringWriter w(&spool);
  auto list = ReadList(R"({"items":[{},{}],"kind":"List","items":null,"items":[{"a":1}]})", w);
  ASSERT_OK(list);
  const rapidjson::Document& head = (*list)->head();
  ASSERT_EQ(head.MemberCount(), 4u);
  EXPECT_TRUE(head["items"].IsArray() && head["items"].Empty());
  EXPECT_EQ((*list)->ItemCount(0), 2u);
  EXPECT_EQ((*list)->ItemCount(1), 0u);
  EXPECT_EQ((*list)->ItemCount(2), 1u);
  // The last list's elements, without the list's type (only the first
  // list's elements get it).
  std::vector<std::string> names;
  StringReader r(spool);
  ASSERT_OK((*list)->ForEachItem(r, 2, [&](rapidjson::Value& item) {
    names.push_back(std::to_string(item["a"].GetInt()) + " " + std::to_string(item.MemberCount()));
    return Error();
  }));
  EXPECT_EQ(names, std::vector<std::string>{"1 1"});
  // A failure of the callee stops the reading and comes back unchanged.
  StringReader again(spool);
  int calls = 0;
  Error stop = (*list)->ForEachItem(again, 0, [&](rapidjson::Value&) {
    ++calls;
    return Error::New("enough");
  });
  EXPECT_EQ(stop.message(), "enough");
  EXPECT_EQ(calls, 1);
}

TEST(UnstructuredList, NullItemsAndBadBodies) {
  auto list = Whole(R"({"kind":"ConfigMapList","apiVersion":"v1","items":null})");
  ASSERT_NE(list, nullptr);
  EXPECT_TRUE(list->doc()["items"].IsArray());
  EXPECT_EQ(list->doc()["items"].Size(), 0u);
  struct Case {
    std::string body;
    std::string want;  // empty: the DOM parser's message
  };
  const std::vector<Case> cases = {
      {"<html>oops</html>", ""},
      {"", ""},
      {R"({"items":[{"a":1},{"b":tru}]})", ""},
      {R"({"items":[{"a":"\x"}]})", ""},
      {R"({"items":[]} {})", ""},
      {"[1,2]", "not a JSON object"},
      {R"({"items":"x"})", "items is not a list"},
      {R"({"items":[1]})", "an item is not a JSON object"},
      {R"({"items":[{}, [] ]})", "an item is not a JSON object"},
      // Only the first items list is checked, as only it gets the list's type.
      {R"({"items":[{}],"items":{"not":"a list"}})", "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    std::string spool;
    StringWriter w(&spool);
    auto r = ReadList(c.body, w);
    if (c.want == "-") {
      EXPECT_OK(r);
      continue;
    }
    ASSERT_FALSE(r.ok());
    std::string want = c.want;
    if (want.empty()) {
      // Syntax faults read as the whole-document parser reports them.
      std::string copy = c.body;
      rapidjson::Document doc;
      doc.ParseInsitu<rapidjson::kParseIterativeFlag | rapidjson::kParseFullPrecisionFlag>(
          copy.data());
      ASSERT_TRUE(doc.HasParseError());
      want = std::string(rapidjson::GetParseError_En(doc.GetParseError())) + " (at offset " +
             std::to_string(doc.GetErrorOffset()) + ")";
    }
    EXPECT_EQ(r.error().message(), "error decoding the list response: " + want);
  }
}

TEST(UnstructuredList, ReadingStopsAtTheFirstFaultAndFailuresComeBackUnchanged) {
  // 8 MiB of NUL bytes (what a hostile gzip answer inflates to): refused at
  // once, read no further than the first piece.
  PieceReader zeros(std::string(8 << 20, '\0'), std::string::npos, false);
  std::string spool;
  StringWriter w(&spool);
  auto r = UnstructuredList::Read(zeros, w);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "error decoding the list response: The document is empty. (at offset 0)");
  EXPECT_LE(zeros.read(), 1000u);
  // A NUL byte after the text ends it, as it did for the whole-body reader;
  // the rest is still read, so that a transfer cut afterwards fails.
  std::string tail = R"({"kind":"List","items":[]})" + std::string(5000, '\0');
  PieceReader after(tail, std::string::npos, false);
  EXPECT_OK(UnstructuredList::Read(after, w));
  EXPECT_EQ(after.read(), tail.size());
  // Copied whole into the spool, what follows the NUL too.
  std::string copied;
  StringWriter copy(&copied);
  PieceReader again(tail, std::string::npos, false);
  EXPECT_OK(UnstructuredList::Read(again, copy));
  EXPECT_EQ(copied, tail);
  PieceReader cut_after(tail, tail.size() - 10, true);
  EXPECT_EQ(UnstructuredList::Read(cut_after, w).error().message(),
            "stream error: connection reset");

  // A connection cut mid-body: the read failure, not a parse fault.
  const std::string body = R"({"kind":"List","items":[)" + std::string(3000, ' ') + "{}]}";
  PieceReader cut(body, 2000, true);
  EXPECT_EQ(UnstructuredList::Read(cut, w).error().message(), "stream error: connection reset");
  // A spool that takes nothing.
  PieceReader whole(body, std::string::npos, false);
  testing::RecordingWriter full(0, "write spool: no space left on device");
  EXPECT_EQ(UnstructuredList::Read(whole, full).error().message(),
            "write spool: no space left on device");
}

// Records what it is handed; declines the items or fails on demand.
class Recorder : public ItemConsumer {
 public:
  bool Start(const rapidjson::Value& head) override {
    ++starts;
    for (const auto& m : head.GetObject()) before.push_back(m.name.GetString());
    return take;
  }
  Error Item(rapidjson::Value& item) override {
    std::string text = item.HasMember("kind") ? item["kind"].GetString() : "-";
    if (item.HasMember("n")) text += std::to_string(item["n"].GetInt());
    items.push_back(text);
    if (static_cast<int>(items.size()) == fail_at) return Error::New("enough");
    return Error();
  }
  bool take = true;
  int fail_at = 0;
  int starts = 0;
  std::vector<std::string> before;  // the members Start saw
  std::vector<std::string> items;   // kind and "n" of each element handed on
};

// Elements of the first items list go to the consumer as they arrive, with
// the list's type, as long as what they need came before them.
TEST(UnstructuredList, ConsumerGetsElementsAsTheyArrive) {
  struct Case {
    std::string body;
    std::vector<std::string> before;
    std::vector<std::string> items;
    int starts;       // calls of Start
    std::string err;  // the read's failure, if any
    bool take;        // Start's answer
    int fail_at;      // the element whose Item fails (from 1), if any
  };
  const std::vector<Case> cases = {
      {R"({"kind":"PodList","apiVersion":"v1","metadata":{},"items":[{"n":1},{"kind":"X","n":2}]})",
       {"kind", "apiVersion", "metadata"},
       {"Pod1", "X2"},
       1,
       "",
       true,
       0},
      // Custom resources: items before kind, each element typed itself;
      // the one that would need the list's kind stops the handing-on.
      {R"({"apiVersion":"g/v1","items":[{"kind":"A","n":1},{"n":2},{"kind":"A","n":3}],"kind":"AList"})",
       {"apiVersion"},
       {"A1"},
       1,
       "",
       true,
       0},
      {R"({"items":[{"apiVersion":"v1","n":1}],"kind":"List"})", {}, {"-1"}, 1, "", true, 0},
      // Declined, or failing in the consumer: the body is still read whole.
      {R"({"kind":"L","apiVersion":"v1","items":[{"n":1},{"n":2}]})",
       {"kind", "apiVersion"},
       {},
       1,
       "",
       false,
       0},
      {R"({"kind":"L","apiVersion":"v1","items":[{"n":1},{"n":2},{"n":3}]})",
       {"kind", "apiVersion"},
       {"L1", "L2"},
       1,
       "",
       true,
       2},
      // Only the first items member, and only a list.
      {R"({"kind":"L","apiVersion":"v1","items":null,"items":[{"n":1}]})", {}, {}, 0, "", true, 0},
      {R"({"kind":"L","apiVersion":"v1","items":[{"n":1}],"items":[{"n":2}]})",
       {"kind", "apiVersion"},
       {"L1"},
       1,
       "",
       true,
       0},
      // An element that is no object ends the handing-on and fails the read.
      {R"({"kind":"L","apiVersion":"v1","items":[{"n":1},2,{"n":3}]})",
       {"kind", "apiVersion"},
       {"L1"},
       1,
       "error decoding the list response: an item is not a JSON object",
       true,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Recorder got;
    got.take = c.take;
    got.fail_at = c.fail_at;
    std::string spool;
    StringWriter w(&spool);
    auto list = ReadList(c.body, w, &got);
    if (c.err.empty()) {
      ASSERT_OK(list);
      EXPECT_EQ(spool, c.body);
    } else {
      ASSERT_FALSE(list.ok());
      EXPECT_EQ(list.error().message(), c.err);
    }
    EXPECT_EQ(got.starts, c.starts);
    EXPECT_EQ(got.before, c.before);
    EXPECT_EQ(got.items, c.items);
  }
}

// The spool gives the elements from any one on, with the list's type.
TEST(UnstructuredList, ElementsFromTheSpoolFromAnyOne) {
  const std::string body =
      R"({"apiVersion":"g/v1","items":[{"n":0},{"n":1},{"kind":"K","n":2}],"kind":"AList"})";
  std::string spool;
  StringWriter w(&spool);
  auto list = ReadList(body, w);
  ASSERT_OK(list);
  for (size_t from = 0; from <= 4; ++from) {
    SCOPED_TRACE(from);
    std::vector<std::string> got;
    StringReader r(spool);
    ASSERT_OK((*list)->ForEachItem(
        r, 0,
        [&](rapidjson::Value& item) {
          got.push_back(std::string(item["kind"].GetString()) + std::to_string(item["n"].GetInt()));
          return Error();
        },
        from));
    const std::vector<std::string> all = {"A0", "A1", "K2"};
    EXPECT_EQ(got, std::vector<std::string>(all.begin() + std::min<size_t>(from, 3), all.end()));
  }
}

std::string JsonOf(const rapidjson::Value& v) {
  rapidjson::StringBuffer out;
  rapidjson::Writer<rapidjson::StringBuffer> w(out);
  v.Accept(w);
  return out.GetString();
}

// Keeps each element handed on as JSON text.
class TextRecorder : public ItemConsumer {
 public:
  bool Start(const rapidjson::Value&) override { return true; }
  Error Item(rapidjson::Value& item) override {
    items.push_back(JsonOf(item));
    return Error();
  }
  std::vector<std::string> items;
};

// Strings and keys read the same whatever pieces the body comes in: plain
// runs, escapes and multi-byte characters cut anywhere, a string longer
// than the reader's buffer; a raw control character fails at the offset
// the whole-document parser names.
TEST(UnstructuredList, StringsWhateverThePiecesTheBodyComesIn) {
  const std::string items =
      R"([{"apiVersion":"v1","kind":"K","a":"","b":"plain text, some of it","c\"q":"x\"y\\z\/",)"
      R"("d":"\n\t\r\b\f tabs","e":"caf\u00e9 \ud83d\ude00 \u0000 end","f":"日本語 ünïcödé",)"
      R"("g":")" +
      std::string(70000, 'L') +
      R"(\"","h":[" a ","\u20ac"]},{"apiVersion":"v1","kind":"K","i":"\\"}])";
  const std::string body =
      R"({"kind":"KList","apiVersion":"v1","metadata":{"resourceVersion":"7"},"items":)" + items +
      "}";
  rapidjson::Document whole;
  whole.Parse(items.c_str(), items.size());
  ASSERT_FALSE(whole.HasParseError());
  std::vector<std::string> want;
  for (const auto& item : whole.GetArray()) want.push_back(JsonOf(item));

  for (size_t piece : {size_t{1}, size_t{3}, size_t{7}, size_t{1000}, size_t{1} << 20}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    PieceReader in(body, std::string::npos, false, piece);
    std::string spool;
    StringWriter w(&spool);
    TextRecorder got;
    auto list = UnstructuredList::Read(in, w, &got);
    ASSERT_OK(list);
    EXPECT_EQ(spool, body);
    EXPECT_EQ(got.items, want);

    const std::string bad =
        R"({"items":[{"s":"abc)" + std::string(100, 'x') + "\x01" + R"(def"}]})";
    PieceReader bad_in(bad, std::string::npos, false, piece);
    std::string ignored;
    StringWriter bad_w(&ignored);
    auto failed = UnstructuredList::Read(bad_in, bad_w, nullptr);
    ASSERT_FALSE(failed.ok());
    rapidjson::Document doc;
    doc.Parse(bad.c_str(), bad.size());
    ASSERT_TRUE(doc.HasParseError());
    EXPECT_EQ(failed.error().message(),
              "error decoding the list response: " +
                  std::string(rapidjson::GetParseError_En(doc.GetParseError())) + " (at offset " +
                  std::to_string(doc.GetErrorOffset()) + ")");
    EXPECT_EQ(doc.GetErrorOffset(), 119u);
  }
}

TEST(UnstructuredList, DeepNestingAndExactDoubles) {
  // Nesting far deeper than any real object parses without exhausting the
  // stack (the YAML conversion refuses it later with an error).
  std::string deep = R"({"kind":"List","apiVersion":"v1","items":[{"a":)";
  deep += std::string(2000000, '[') + std::string(2000000, ']') + "}]}";
  std::string spool;
  StringWriter w(&spool);
  auto list = ReadList(deep, w);
  ASSERT_OK(list);
  StringReader r(spool);
  EXPECT_OK((*list)->ForEachItem(r, 0, [](rapidjson::Value&) { return Error(); }));
  // A double whose shortest form needs every digit reads back exactly.
  auto exact = Whole(
      R"({"kind":"List","apiVersion":"v1","items":[{"v":0.30000000000000004,"w":1.3927926388013963e-143}]})");
  ASSERT_NE(exact, nullptr);
  EXPECT_EQ(exact->doc()["items"][0]["v"].GetDouble(), 0.30000000000000004);
  EXPECT_EQ(exact->doc()["items"][0]["w"].GetDouble(), 1.3927926388013963e-143);
}

}  // namespace
}  // namespace meshgather
