// The replaceable factories and the connection resolution built on them.
#include "cluster/api/api_clients.h"
#include "cluster/auth/authenticator_for.h"
#include "cluster/client.h"
#include "cluster/kubeconfig/in_cluster.h"
#include "cluster/kubeconfig/kubeconfig.h"
#include "cluster/kubeconfig/kubeconfig_update.h"
#include "cluster/transport/http_client.h"

namespace meshgather {

namespace {

// Holds the rules alone: no file is read until RestConfigOrError runs, and each call loads afresh,
// so a kubeconfig edited between two calls is seen by the second.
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

// k8sRestConfig calls this before it looks at a kubeconfig. A replacement has to report "not in a
// pod" with ErrorKind::kNotInCluster, since another kind of error ends the lookup there.
std::function<Result<std::shared_ptr<RestConfig>>()> loadInClusterConfig = [] {
  return InClusterConfigFrom(kServiceAccountDir);
};

std::function<std::unique_ptr<ClientConfig>(const ClientConfigLoadingRules&,
                                            const ConfigOverrides&)>
    newDeferredLoadingClientConfig = [](const ClientConfigLoadingRules& rules,
                                        const ConfigOverrides&) -> std::unique_ptr<ClientConfig> {
  // The rules are copied into the object, so the caller's may go out of scope before the settings
  // are loaded.
  return std::make_unique<DeferredLoadingClientConfig>(rules);
};

std::function<Result<std::shared_ptr<HttpClient>>(const RestConfig&)> newHTTPClient =
    [](const RestConfig& cfg) -> Result<std::shared_ptr<HttpClient>> {
  // An OIDC provider keeps refreshed tokens in the kubeconfig file that
  // defined the user, unless the settings say to write nothing.
  AuthProviderPersister persist;
  // Both callbacks stay empty when the settings name no kubeconfig file, as with in-cluster
  // settings.
  AuthProviderLoader load;
  if (!cfg.authProviderFile.empty()) {
    // The callbacks capture copies of the two strings, because they can be called after the
    // reference to cfg has ended.
    std::string file = cfg.authProviderFile;
    std::string user = cfg.authInfoName;
    if (cfg.persistAuthProvider) {
      persist = [file, user](const AuthProviderConfig& updated) {
        return UpdateAuthProviderConfig(file, user, updated);
      };
    }
    // Reading back is set up even when persisting is off: the no-write setting bars changes to the
    // file, not reads of it.
    load = [file, user](AuthProviderConfig* out) {
      return ReadAuthProviderConfig(file, user, out);
    };
  }
  // Credentials are resolved before the client exists, so a bad authentication setting fails here
  // and no HttpClient is made.
  auto auth = AuthenticatorFor(cfg, std::move(persist), std::move(load));
  if (!auth.ok()) return auth.error();
  return HttpClient::Create(cfg, auth.value());
};

namespace {

// `http`, or a new client through newHTTPClient when none is given (a
// client made outside a run: tests, the completion program).
Result<std::shared_ptr<HttpClient>> ClientOrNew(const RestConfig& cfg,
                                                std::shared_ptr<HttpClient> http) {
  // A given client is returned as it is and cfg is not consulted, so it should have been made from
  // the same settings.
  if (http) return http;
  return newHTTPClient(cfg);
}

}  // namespace

std::function<Result<std::shared_ptr<DynamicClient>>(const RestConfig&,
                                                     std::shared_ptr<HttpClient>)>
    newDynamicClient =
        [](const RestConfig& cfg,
           std::shared_ptr<HttpClient> http) -> Result<std::shared_ptr<DynamicClient>> {
  auto client = ClientOrNew(cfg, std::move(http));
  if (!client.ok()) return client.error();
  return MakeDynamicClient(client.value());
};

std::function<Result<std::unique_ptr<discoveryClient>>(const RestConfig&,
                                                       std::shared_ptr<HttpClient>)>
    newDiscoveryClient =
        [](const RestConfig& cfg,
           std::shared_ptr<HttpClient> http) -> Result<std::unique_ptr<discoveryClient>> {
  auto client = ClientOrNew(cfg, std::move(http));
  if (!client.ok()) return client.error();
  return MakeDiscoveryClient(client.value());
};

std::function<Result<std::unique_ptr<RestClient>>(const RestConfig&, std::shared_ptr<HttpClient>)>
    newRESTClient = [](const RestConfig& cfg,
                       std::shared_ptr<HttpClient> http) -> Result<std::unique_ptr<RestClient>> {
  auto client = ClientOrNew(cfg, std::move(http));
  if (!client.ok()) return client.error();
  return MakeRestClient(cfg, client.value());
};

// In-cluster settings come first: when they load, the kubeconfig argument is not used, even if it
// names a file.
Result<std::shared_ptr<RestConfig>> k8sRestConfig(const std::string& kubeconfig,
                                                  FileWrites writes) {
  // Running the lookup in a lambda gives its several returns one exit, so the write policy below
  // applies to settings from either source.
  auto loaded = [&]() -> Result<std::shared_ptr<RestConfig>> {
    auto in_cluster = loadInClusterConfig();
    if (in_cluster.ok()) return in_cluster;
    // With both service variables set but an unreadable token, this returns the token error
    // instead of quietly connecting to whatever cluster a kubeconfig names.
    if (!in_cluster.error().Is(ErrorKind::kNotInCluster)) return in_cluster.error();
    ClientConfigLoadingRules rules;
    rules.ExplicitPath = kubeconfig;
    rules.NoMigration = writes == FileWrites::kNone;
    ConfigOverrides overrides;
    auto client_config = newDeferredLoadingClientConfig(rules, overrides);
    return client_config->RestConfigOrError();
  }();
  if (!loaded.ok() || writes == FileWrites::kAllowed) return loaded;
  // The flag is cleared on a copy, so another holder of the loaded settings does not see it
  // change.
  auto settings = std::make_shared<RestConfig>(*loaded.value());
  settings->persistAuthProvider = false;
  return settings;
}

Result<K8sClients> k8sClients(const std::string& kubeconfig, FileWrites writes) {
  auto config = k8sRestConfig(kubeconfig, writes);
  if (!config.ok()) return Error::Wrap("error resolving kubeconfig", config.error());
  auto http = newHTTPClient(*config.value());
  if (!http.ok()) return Error::Wrap("error creating Kubernetes HTTP client", http.error());
  // Passing the HTTP client on makes ClientOrNew reuse it, so the dynamic client and the caller
  // share one client and its connections.
  auto dynamic = newDynamicClient(*config.value(), http.value());
  if (!dynamic.ok())
    return Error::Wrap("error creating Kubernetes dynamic client", dynamic.error());
  K8sClients out;
  out.config = config.value();
  out.httpClient = http.value();
  out.dynamicClient = dynamic.value();
  return out;
}

}  // namespace meshgather
