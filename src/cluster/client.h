// Cluster access: the clients the collection uses, as the tool's own narrow
// interfaces, and the replaceable factories that make them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "base/context.h"
#include "base/error.h"
#include "base/gvr.h"
#include "base/io.h"
#include "base/result.h"
#include "cluster/rest_config.h"

namespace meshgather {

// The one HTTP client of a run, carrying the settings' trust and
// credentials; shared by the dynamic and REST clients. Opaque outside
// cluster/.
class HttpClient;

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

// Kubeconfig loading rules: the explicit path (may be empty); the other
// files come from KUBECONFIG and HOME. With `NoMigration` the old
// $HOME/.kube/.kubeconfig is never copied into place, so loading writes no
// file (shell completion reads the cluster and must leave no trace).
struct ClientConfigLoadingRules {
  std::string ExplicitPath;
  bool NoMigration = false;
};
struct ConfigOverrides {};

class ClientConfig {
 public:
  virtual ~ClientConfig() = default;
  virtual Result<std::shared_ptr<RestConfig>> RestConfigOrError() = 0;
};

// The replaceable factories. Each is set at start to the real operation and
// always called through the object.
extern std::function<Result<std::shared_ptr<RestConfig>>()> loadInClusterConfig;
extern std::function<std::unique_ptr<ClientConfig>(const ClientConfigLoadingRules&,
                                                   const ConfigOverrides&)>
    newDeferredLoadingClientConfig;
extern std::function<Result<std::shared_ptr<HttpClient>>(const RestConfig&)> newHTTPClient;
extern std::function<Result<std::shared_ptr<DynamicClient>>(
    const RestConfig&, std::shared_ptr<HttpClient>)>
    newDynamicClient;
extern std::function<Result<std::unique_ptr<discoveryClient>>(const RestConfig&)>
    newDiscoveryClient;
extern std::function<Result<std::unique_ptr<RestClient>>(
    const RestConfig&, std::shared_ptr<HttpClient>)>
    newRESTClient;

// Body bytes (decoded) that every HTTP client of the process has received
// so far; for the progress shown on a terminal.
uint64_t HttpBytesReceived();

// The in-cluster settings that loadInClusterConfig reads from the pod's
// service-account directory, here read from `dir`, with the service address
// from KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT.
Result<std::shared_ptr<RestConfig>> InClusterConfigFrom(const std::string& dir);

// Connection settings: in-cluster first, else the kubeconfig files.
Result<std::shared_ptr<RestConfig>> k8sRestConfig(const std::string& kubeconfig);

struct K8sClients {
  std::shared_ptr<RestConfig> config;
  std::shared_ptr<HttpClient> httpClient;
  std::shared_ptr<DynamicClient> dynamicClient;
};

// The settings, the HTTP client and the dynamic client. A failure wraps its
// cause (Error::Wrap) with "error resolving kubeconfig", "error creating
// Kubernetes HTTP client" or "error creating Kubernetes dynamic client".
Result<K8sClients> k8sClients(const std::string& kubeconfig);

}  // namespace meshgather
