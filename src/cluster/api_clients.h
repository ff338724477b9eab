// The API clients over the shared HTTP client: listing, discovery and the
// container log stream. Private to cluster/.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cluster/client.h"
#include "cluster/http_client.h"

namespace meshgather {

// A token bucket: `qps` requests per second on average, up to `burst` at
// once. The clock and the sleep are replaceable for tests.
class TokenBucket {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Sleep = std::function<void(std::chrono::nanoseconds)>;
  TokenBucket(double qps, int burst, Clock clock = nullptr, Sleep sleep = nullptr);
  // Waits until a request may go.
  void Take();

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

// Escaping for a URL path element and for a query value.
std::string PathEscape(const std::string& s);
std::string QueryEscape(const std::string& s);

// True when `content_type` announces an aggregated discovery document
// (apidiscovery.k8s.io v2 or v2beta1), whatever the order of parameters.
bool IsAggregatedDiscovery(const std::string& content_type);

// The Accept header of discovery requests.
extern const char kAggregatedDiscoveryAccept[];

std::shared_ptr<DynamicClient> MakeDynamicClient(std::shared_ptr<HttpClient> http);
std::unique_ptr<discoveryClient> MakeDiscoveryClient(std::shared_ptr<HttpClient> http);
std::unique_ptr<RestClient> MakeRestClient(const RestConfig& cfg, std::shared_ptr<HttpClient> http);

}  // namespace meshgather
