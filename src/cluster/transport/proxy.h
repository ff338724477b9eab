// Which proxy carries a request to the API server, decided as kubectl
// decides it: a cluster's proxy-url carries every request to that cluster;
// without one, HTTPS_PROXY / HTTP_PROXY and NO_PROXY by Go's rules (never
// ALL_PROXY, never for localhost or loopback addresses).
#pragma once

#include <optional>
#include <string>

#include "base/result.h"

namespace meshgather {

// A proxy address, split up.
struct ProxyAddress {
  std::string scheme;    // "http", "https", "socks5" or "socks5h"
  std::string userinfo;  // "user[:password]" as written (percent-encoded), may be empty
  std::string host;      // without brackets
  std::string port;      // the scheme's default when the address names none

  // The address for libcurl, credentials included; socks5 resolves names at
  // the proxy as Go's socks5 does.
  std::string CurlUrl() const;
  // The address without credentials, for messages.
  std::string Shown() const;
};

// Parses a kubeconfig cluster's proxy-url. Failures read as kubectl's:
// `unsupported scheme "x", must be http, https, or socks5` or
// `could not parse: <url>` (with any password replaced by "xxxxx").
Result<ProxyAddress> ParseClusterProxyUrl(const std::string& raw);

// The proxy settings of the environment as Go reads them: the upper-case
// name wins, the lower-case one counts when that is unset or empty.
struct ProxyEnvironment {
  std::string httpProxy;   // HTTP_PROXY, else http_proxy
  std::string httpsProxy;  // HTTPS_PROXY, else https_proxy
  std::string noProxy;     // NO_PROXY, else no_proxy
  bool cgi = false;        // REQUEST_METHOD is set

  // As the tool's environment (base/environment.h) holds them now.
  static ProxyEnvironment Current();
};

// True when NO_PROXY-style `noProxy` sends a request for `host` (without
// brackets) on `port` direct: `*`, IP addresses and CIDR ranges (IP hosts
// only), names with their subdomains, `.name` / `*.name` for subdomains
// only, each optionally with `:port`.
bool NoProxyMatches(const std::string& noProxy, const std::string& host, const std::string& port);

// The proxy for a request to `scheme`://`host`:`port` (`port` empty: the
// scheme's default) when the cluster names none; nullopt: direct.
Result<std::optional<ProxyAddress>> ProxyFromEnvironment(const ProxyEnvironment& env,
                                                         const std::string& scheme,
                                                         const std::string& host,
                                                         const std::string& port);

}  // namespace meshgather
