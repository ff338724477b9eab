// The replaceable factories and the connection resolution built on them.
#include <cstdio>
#include <cstdlib>

#include "base/fs.h"
#include "base/path.h"
#include "base/strings.h"
#include "cluster/api/api_clients.h"
#include "cluster/client.h"
#include "cluster/transport/http_client.h"
#include "cluster/kubeconfig/kubeconfig.h"

namespace meshgather {

namespace {

// Where a pod finds its service-account token and the cluster's CA.
constexpr char kServiceAccountDir[] = "/var/run/secrets/kubernetes.io/serviceaccount";

class DeferredLoadingClientConfig : public ClientConfig {
 public:
  explicit DeferredLoadingClientConfig(ClientConfigLoadingRules rules) : rules_(std::move(rules)) {}
  Result<std::shared_ptr<RestConfig>> RestConfigOrError() override {
    return LoadKubeconfigSettings(rules_);
  }

 private:
  ClientConfigLoadingRules rules_;
};

}  // namespace

Result<std::shared_ptr<RestConfig>> InClusterConfigFrom(const std::string& dir) {
  const char* host_env = std::getenv("KUBERNETES_SERVICE_HOST");
  const char* port_env = std::getenv("KUBERNETES_SERVICE_PORT");
  std::string host = host_env ? host_env : "";
  std::string port = port_env ? port_env : "";
  if (host.empty() || port.empty()) {
    return Error::New(
        "unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and "
        "KUBERNETES_SERVICE_PORT must be defined",
        ErrorKind::kNotInCluster);
  }
  const std::string token_path = JoinPath({dir, "token"});
  std::string token;
  if (Error e = ReadWholeFile(token_path, &token)) return e;
  auto rc = std::make_shared<RestConfig>();
  rc->host = "https://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
  rc->bearerToken = TrimSpace(token);
  rc->bearerTokenFile = token_path;
  const std::string ca_path = JoinPath({dir, "ca.crt"});
  std::string ca;
  Error ca_err = ReadWholeFile(ca_path, &ca);
  if (!ca_err && ca.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    ca_err = Error::New("data does not contain any valid RSA or ECDSA certificates");
  }
  if (ca_err) {
    std::fprintf(stderr, "Expected to load root CA config from %s, but got err: %s\n",
                 ca_path.c_str(), ca_err.message().c_str());
  } else {
    rc->caFile = ca_path;
  }
  return rc;
}

std::function<Result<std::shared_ptr<RestConfig>>()> loadInClusterConfig = [] {
  return InClusterConfigFrom(kServiceAccountDir);
};

std::function<std::unique_ptr<ClientConfig>(const ClientConfigLoadingRules&, const ConfigOverrides&)>
    newDeferredLoadingClientConfig = [](const ClientConfigLoadingRules& rules,
                                        const ConfigOverrides&) -> std::unique_ptr<ClientConfig> {
  return std::make_unique<DeferredLoadingClientConfig>(rules);
};

std::function<Result<std::shared_ptr<HttpClient>>(const RestConfig&)> newHTTPClient =
    [](const RestConfig& cfg) { return HttpClient::Create(cfg); };

std::function<Result<std::shared_ptr<DynamicClient>>(const RestConfig&, std::shared_ptr<HttpClient>)>
    newDynamicClient = [](const RestConfig& cfg, std::shared_ptr<HttpClient> http)
    -> Result<std::shared_ptr<DynamicClient>> {
  if (!http) {
    auto made = HttpClient::Create(cfg);
    if (!made.ok()) return made.error();
    http = made.value();
  }
  return MakeDynamicClient(std::move(http));
};

std::function<Result<std::unique_ptr<discoveryClient>>(const RestConfig&)> newDiscoveryClient =
    [](const RestConfig& cfg) -> Result<std::unique_ptr<discoveryClient>> {
  auto http = HttpClient::Create(cfg);
  if (!http.ok()) return http.error();
  return MakeDiscoveryClient(http.value());
};

std::function<Result<std::unique_ptr<RestClient>>(const RestConfig&, std::shared_ptr<HttpClient>)>
    newRESTClient = [](const RestConfig& cfg, std::shared_ptr<HttpClient> http)
    -> Result<std::unique_ptr<RestClient>> {
  if (!http) {
    auto made = HttpClient::Create(cfg);
    if (!made.ok()) return made.error();
    http = made.value();
  }
  return MakeRestClient(cfg, std::move(http));
};

Result<std::shared_ptr<RestConfig>> k8sRestConfig(const std::string& kubeconfig) {
  auto in_cluster = loadInClusterConfig();
  if (in_cluster.ok()) return in_cluster;
  if (!in_cluster.error().Is(ErrorKind::kNotInCluster)) return in_cluster.error();
  ClientConfigLoadingRules rules;
  rules.ExplicitPath = kubeconfig;
  ConfigOverrides overrides;
  auto client_config = newDeferredLoadingClientConfig(rules, overrides);
  return client_config->RestConfigOrError();
}

Result<K8sClients> k8sClients(const std::string& kubeconfig) {
  auto config = k8sRestConfig(kubeconfig);
  if (!config.ok()) return Error::Wrap("error resolving kubeconfig", config.error());
  auto http = newHTTPClient(*config.value());
  if (!http.ok()) return Error::Wrap("error creating Kubernetes HTTP client", http.error());
  auto dynamic = newDynamicClient(*config.value(), http.value());
  if (!dynamic.ok()) return Error::Wrap("error creating Kubernetes dynamic client", dynamic.error());
  K8sClients out;
  out.config = config.value();
  out.httpClient = http.value();
  out.dynamicClient = dynamic.value();
  return out;
}

}  // namespace meshgather
