// Cluster access: the clients the collection uses, as the tool's own narrow
// interfaces (cluster/api/clients.h), and the replaceable factories that
// make them. The one header of cluster/ that other modules include.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "cluster/api/clients.h"
#include "cluster/kubeconfig/loading_rules.h"
#include "cluster/rest_config.h"

namespace meshgather {

// The one HTTP client of a run, carrying the settings' trust and
// credentials: k8sClients makes it, and the dynamic, discovery and REST
// clients of the run are all made over it (the collector hands its
// `httpClient` to newDiscoveryClient and newRESTClient). Opaque outside
// cluster/.
class HttpClient;

struct ConfigOverrides {};

class ClientConfig {
 public:
  virtual ~ClientConfig() = default;
  virtual Result<std::shared_ptr<RestConfig>> RestConfigOrError() = 0;
};

// The replaceable factories. Each is set at start to the real operation and
// always called through the object. The client factories take the HTTP
// client to make their requests over; given none, they make one through
// newHTTPClient (outside a run: tests, the completion program).
extern std::function<Result<std::shared_ptr<RestConfig>>()> loadInClusterConfig;
extern std::function<std::unique_ptr<ClientConfig>(const ClientConfigLoadingRules&,
                                                   const ConfigOverrides&)>
    newDeferredLoadingClientConfig;
extern std::function<Result<std::shared_ptr<HttpClient>>(const RestConfig&)> newHTTPClient;
extern std::function<Result<std::shared_ptr<DynamicClient>>(const RestConfig&,
                                                            std::shared_ptr<HttpClient>)>
    newDynamicClient;
extern std::function<Result<std::unique_ptr<discoveryClient>>(const RestConfig&,
                                                              std::shared_ptr<HttpClient>)>
    newDiscoveryClient;
extern std::function<Result<std::unique_ptr<RestClient>>(const RestConfig&,
                                                         std::shared_ptr<HttpClient>)>
    newRESTClient;

// Body bytes (decoded) that every HTTP client of the process has received
// so far; for the progress shown on a terminal.
uint64_t HttpBytesReceived();

// Whether making and using the clients may write files: the copy of an old
// $HOME/.kube/.kubeconfig to $HOME/.kube/config (the loading rules'
// migration) and the write-back of refreshed OIDC tokens into the
// kubeconfig that defined the user. A run allows both; the command-line
// completion, which must change nothing, allows neither.
enum class FileWrites { kAllowed, kNone };

// Connection settings: in-cluster first, else the kubeconfig files.
Result<std::shared_ptr<RestConfig>> k8sRestConfig(const std::string& kubeconfig,
                                                  FileWrites writes = FileWrites::kAllowed);

struct K8sClients {
  std::shared_ptr<RestConfig> config;
  std::shared_ptr<HttpClient> httpClient;
  std::shared_ptr<DynamicClient> dynamicClient;
};

// The settings, the HTTP client and the dynamic client, made through the
// factories above. A failure wraps its cause (Error::Wrap) with "error
// resolving kubeconfig", "error creating Kubernetes HTTP client" or "error
// creating Kubernetes dynamic client".
Result<K8sClients> k8sClients(const std::string& kubeconfig,
                              FileWrites writes = FileWrites::kAllowed);

}  // namespace meshgather
