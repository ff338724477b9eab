// The API clients over the shared HTTP client: listing, discovery and the
// container log stream. Private to cluster/.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "cluster/api/api_errors.h"
#include "cluster/api/clients.h"
#include "cluster/rest_config.h"
#include "cluster/transport/http_client.h"

namespace meshgather {

// A token bucket: `qps` requests per second on average, up to `burst` at
// once. The clock and the sleep are replaceable for tests; the real sleep
// is the Context's, which a cancellation cuts short.
class TokenBucket {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Sleep = std::function<void(const Context&, std::chrono::nanoseconds)>;
  TokenBucket(double qps, int burst, Clock clock = nullptr, Sleep sleep = nullptr);
  // Waits until a request may go, or until `ctx` is cancelled (the request
  // then fails at once).
  void Take(const Context& ctx);

 private:
  double qps_;
  double burst_;
  double tokens_;
  Clock clock_;
  Sleep sleep_;
  std::chrono::steady_clock::time_point last_;
};

// Why a path element may not be used: "may not be '.'", "may not contain
// '/'", ... (empty when it may).
std::vector<std::string> PathSegmentProblems(const std::string& name);

// True when `content_type` announces an aggregated discovery document
// (apidiscovery.k8s.io v2 or v2beta1), whatever the order of parameters.
bool IsAggregatedDiscovery(const std::string& content_type);

// The Accept header of discovery requests.
extern const char kAggregatedDiscoveryAccept[];

// Reading discovery documents: pure functions over a response body. A body
// that is not a JSON object fails with "error decoding the discovery response
// from <path>: <why>"; a field of an unexpected type counts as missing.
//
// An aggregated document (apidiscovery.k8s.io APIGroupDiscoveryList, for
// /api or /apis): each served group/version is added to out->lists, with its
// resources and their subresources
// ("pods/log"); a stale group/version goes into `failed` (group/version ->
// reason) instead.
Error ParseAggregatedDiscovery(std::string_view body, const std::string& path, ServerResources* out,
                               std::map<std::string, std::string>* failed);
// The legacy index documents: the versions of /api (APIVersions), and the
// group/versions of /apis (APIGroupList).
struct LegacyDiscoveryIndex {
  std::vector<std::string> groupVersions;  // "v1" or "group/version"
};
Result<LegacyDiscoveryIndex> ParseLegacyAPIVersions(std::string_view body, const std::string& path);
Result<LegacyDiscoveryIndex> ParseLegacyAPIGroupList(std::string_view body,
                                                     const std::string& path);
// A legacy group/version document (APIResourceList): its resource names.
Result<APIResourceList> ParseLegacyResourceList(std::string_view body, const std::string& path,
                                                const std::string& groupVersion);

// Sleeps between retries of an answer with Retry-After, or until `ctx` is
// cancelled; replaceable so tests need not wait.
extern std::function<void(const Context&, std::chrono::seconds)> retrySleep;

std::shared_ptr<DynamicClient> MakeDynamicClient(std::shared_ptr<HttpClient> http);
std::unique_ptr<discoveryClient> MakeDiscoveryClient(std::shared_ptr<HttpClient> http);
std::unique_ptr<RestClient> MakeRestClient(const RestConfig& cfg, std::shared_ptr<HttpClient> http);

}  // namespace meshgather
