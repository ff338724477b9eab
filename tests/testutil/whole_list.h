// Lists read whole for checks: what DynamicClient::List read, with the
// elements of its first items list put back into one document.
#pragma once

#include <memory>
#include <string>

#include <rapidjson/document.h>

#include "base/context.h"
#include "base/io.h"
#include "base/result.h"
#include "cluster/client.h"

namespace meshgather::testing {

struct WholeList {
  rapidjson::Document d;
  const rapidjson::Document& doc() const { return d; }
};

// The list's own members with the first items list (null or missing: an
// empty one) holding its elements as ForEachItem gives them.
inline Result<std::unique_ptr<WholeList>> WholeOf(const UnstructuredList& list,
                                                  const std::string& body) {
  auto w = std::make_unique<WholeList>();
  auto& alloc = w->d.GetAllocator();
  w->d.CopyFrom(list.head(), alloc);
  rapidjson::Value items(rapidjson::kArrayType);
  StringReader r(body);
  Error err = list.ForEachItem(r, 0, [&](rapidjson::Value& item) {
    items.PushBack(rapidjson::Value(item, alloc), alloc);
    return Error();
  });
  if (err) return err;
  auto it = w->d.FindMember("items");
  if (it == w->d.MemberEnd()) {
    w->d.AddMember("items", items, alloc);
  } else if (it->value.IsArray() || it->value.IsNull()) {
    it->value = items;
  }
  return w;
}

// Lists through `dyn` into a string and reads the result whole.
inline Result<std::unique_ptr<WholeList>> ListWhole(DynamicClient& dyn,
                                                    const GroupVersionResource& gvr,
                                                    const std::string& ns) {
  std::string body;
  StringWriter spool(&body);
  auto list = dyn.List(Context{}, gvr, ns, spool);
  if (!list.ok()) return list.error();
  return WholeOf(**list, body);
}

// Reads a list body given as text.
inline Result<std::unique_ptr<UnstructuredList>> ReadList(const std::string& json, Writer& spool,
                                                          ItemConsumer* consumer = nullptr) {
  StringReader r(json);
  return UnstructuredList::Read(r, spool, consumer);
}

}  // namespace meshgather::testing
