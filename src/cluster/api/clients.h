// The clients the collection uses, as the tool's own narrow interfaces:
// listing any resource type, discovery and the container log stream.
// cluster/client.h makes them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "base/context.h"
#include "base/error.h"
#include "base/gvr.h"
#include "base/io.h"
#include "base/result.h"

namespace meshgather {

// A list answer as untyped JSON: the list's own apiVersion, kind, metadata
// and items. Items that came without apiVersion and kind carry the list's.
// Not movable: the document may point into `body`.
class UnstructuredList {
 public:
  // Parses a List body.
  static Result<std::unique_ptr<UnstructuredList>> Parse(std::string body);

  UnstructuredList(const UnstructuredList&) = delete;
  UnstructuredList& operator=(const UnstructuredList&) = delete;

  const rapidjson::Document& doc() const { return doc_; }
  rapidjson::Document& doc() { return doc_; }

 private:
  UnstructuredList() = default;
  std::string body_;
  rapidjson::Document doc_;
};

class DynamicClient {
 public:
  virtual ~DynamicClient() = default;
  // Lists `gvr` in `ns` (empty: all namespaces, or a cluster-scoped type).
  virtual Result<std::unique_ptr<UnstructuredList>> List(
      const Context& ctx, const GroupVersionResource& gvr,
      const std::string& ns) = 0;
};

struct APIResourceList {
  std::string groupVersion;            // "v1" or "group/version"
  std::vector<std::string> resources;  // "pods", "pods/log", ...
};

struct ServerResources {
  std::vector<std::string> groups;  // served group names (unused by the tool)
  std::vector<APIResourceList> lists;
  Error err;  // set also when only some group/versions failed
};

class discoveryClient {
 public:
  virtual ~discoveryClient() = default;
  virtual ServerResources ServerGroupsAndResources() = 0;
};

class RestClient {
 public:
  virtual ~RestClient() = default;
  // Opens the stream of GET /api/v1/namespaces/<ns>/pods/<pod>/log
  // ?container=<container>&follow=false. Path elements are checked first
  // ("resource name may not be empty", ...); a refused request is not sent.
  virtual Result<std::unique_ptr<ReadCloser>> StreamPodLog(
      const Context& ctx, const std::string& ns, const std::string& pod,
      const std::string& container) = 0;
};

}  // namespace meshgather
