// The clients the collection uses, as the tool's own narrow interfaces:
// listing any resource type, discovery and the container log stream.
// cluster/client.h makes them.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <rapidjson/document.h>

#include "base/context.h"
#include "base/error.h"
#include "base/gvr.h"
#include "base/io.h"
#include "base/result.h"

namespace meshgather {

// Takes the elements of a list's first items list while the list is read
// (UnstructuredList::Read), so that they need not be read back from the
// spool.
class ItemConsumer {
 public:
  virtual ~ItemConsumer() = default;
  // The first "items" member begins and is a list. `head` holds the list's
  // members that came before it. Returning false declines its elements.
  virtual bool Start(const rapidjson::Value& head) = 0;
  // The next element, with the list's type filled in as ForEachItem does.
  // Elements are handed on in order until one fails here, one is no
  // object, or one needs the list's apiVersion or kind before that member
  // came; the body is read and checked to its end all the same.
  virtual Error Item(rapidjson::Value& item) = 0;
};

// A list answer, read as it arrives. The body is copied into a spool (a
// file the caller made) while it is checked, and only the list's own fields
// stay in memory; the items go to an ItemConsumer as they arrive or are read
// back from the spool one at a time (ForEachItem), so memory follows the
// largest item, not the list.
class UnstructuredList {
 public:
  // Reads a List body from `body` to its end, copying every byte into
  // `spool` (a NUL byte ends the JSON text: what follows it is read and
  // copied, but not parsed), and handing elements of the first items list to
  // `consumer` when one is given. Fails with "error decoding the list
  // response: ..." when the text is not JSON, not an object, its first
  // "items" is neither a list nor null, or an element of that list is not
  // an object; a failure to read `body` or to write `spool` is returned
  // unchanged. A body that is not JSON is not read further than the first
  // fault.
  static Result<std::unique_ptr<UnstructuredList>> Read(Reader& body, Writer& spool,
                                                        ItemConsumer* consumer = nullptr);

  // The type the list gives its items: its first apiVersion member and its
  // first kind member less a trailing "List" (each "" when it is no
  // string). Noted once, as the list's members arrive; both the elements
  // handed on while the list is read and those read back get it from here.
  struct ItemType {
    bool haveApiVersion = false;  // the list's first apiVersion member came
    bool haveKind = false;
    std::string apiVersion;
    std::string kind;

    // Notes the list's member `key` with `value`.
    void Note(std::string_view key, const rapidjson::Value& value);
    // Both members have come.
    bool known() const { return haveApiVersion && haveKind; }
    // True for an object that carries neither apiVersion nor kind.
    static bool Lacks(const rapidjson::Value& item);
    // Gives `item` the type where it Lacks one.
    void GiveTo(rapidjson::Document& item) const;
  };

  // The type the list gives its items.
  const ItemType& item_type() const { return item_type_; }

  // The list's own members in the order they came (repeated names kept).
  // Each "items" member that is a list stands as an empty list: its
  // elements stay in the spool.
  const rapidjson::Document& head() const { return head_; }

  // The number of elements of the `n`-th "items" list (0 when that member
  // is not a list).
  size_t ItemCount(size_t n) const { return n < counts_.size() ? counts_[n] : 0; }

  // Reads `spool` (the body again, from its start) and hands each element
  // of the `n`-th "items" member from the `from`-th on to `each`, in order.
  // Elements of the first "items" that carry neither apiVersion nor kind
  // get the list's type (item_type()). Stops at
  // the first failure of `each` and returns it; a failure to read `spool`
  // is returned unchanged.
  Error ForEachItem(Reader& spool, size_t n,
                    const std::function<Error(rapidjson::Value& item)>& each,
                    size_t from = 0) const;

 private:
  UnstructuredList() = default;
  rapidjson::Document head_;
  std::vector<size_t> counts_;  // elements of each "items" list, in order
  ItemType item_type_;
};

class DynamicClient {
 public:
  virtual ~DynamicClient() = default;
  // Lists `gvr` in `ns` (empty: all namespaces, or a cluster-scoped type),
  // copying the answer's body into `spool` as it arrives and handing its
  // items to `consumer` where it can (UnstructuredList::Read).
  virtual Result<std::unique_ptr<UnstructuredList>> List(const Context& ctx,
                                                         const GroupVersionResource& gvr,
                                                         const std::string& ns, Writer& spool,
                                                         ItemConsumer* consumer = nullptr) = 0;
};

struct APIResourceList {
  std::string groupVersion;            // "v1" or "group/version"
  std::vector<std::string> resources;  // "pods", "pods/log", ...
};

struct ServerResources {
  std::vector<APIResourceList> lists;
  Error err;  // set also when only some group/versions failed
};

class discoveryClient {
 public:
  virtual ~discoveryClient() = default;
  // The served group/versions with their resources; its requests are made
  // under `ctx`.
  virtual ServerResources ServerGroupsAndResources(const Context& ctx) = 0;
};

class RestClient {
 public:
  virtual ~RestClient() = default;
  // Opens the stream of GET /api/v1/namespaces/<ns>/pods/<pod>/log
  // ?container=<container>&follow=false. Path elements are checked first
  // ("resource name may not be empty", ...); a refused request is not sent.
  virtual Result<std::unique_ptr<ReadCloser>> StreamPodLog(const Context& ctx,
                                                           const std::string& ns,
                                                           const std::string& pod,
                                                           const std::string& container) = 0;
};

}  // namespace meshgather
