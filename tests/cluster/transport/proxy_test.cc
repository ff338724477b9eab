// Proxy choice by Go's rules: NO_PROXY matching, the environment's
// variables, and kubeconfig proxy-url parsing.
#include "cluster/transport/proxy.h"
#include "cluster/transport/url.h"
#include "testutil/env.h"
#include "testutil/status.h"

#include <map>

#include <gtest/gtest.h>

namespace meshgather {
namespace {

TEST(NoProxy, MatchesAsGoDoes) {
  struct Case {
    const char* no_proxy;
    const char* host;
    const char* port;
    bool direct;
  };
  const Case cases[] = {
      {"*", "api.example.com", "443", true},
      {"", "api.example.com", "443", false},
      {"example.com", "example.com", "443", true},
      {"example.com", "api.example.com", "443", true},
      {"example.com", "notexample.com", "443", false},
      {".example.com", "example.com", "443", false},
      {".example.com", "api.example.com", "443", true},
      {"*.example.com", "example.com", "443", false},
      {"*.example.com", "a.b.example.com", "443", true},
      {"example.com:8443", "api.example.com", "8443", true},
      {"example.com:8443", "api.example.com", "443", false},
      {" Example.COM , other", "API.example.com", "443", true},
      {"10.0.0.0/8", "10.1.2.3", "6443", true},
      {"10.0.0.0/8", "11.1.2.3", "6443", false},
      {"010.0.0.0/8", "10.1.2.3", "6443",
       true},  // leading zeros, as the Kubernetes client reads ranges
      {"10.0.0.0/8", "ten.example", "6443", false},
      {"fd00::/8", "fd00::5", "443", true},
      {"fd00::/8", "fe00::5", "443", false},
      {"1.2.3.4", "1.2.3.4", "1", true},
      {"1.2.3.4:8443", "1.2.3.4", "8443", true},
      {"1.2.3.4:8443", "1.2.3.4", "443", false},
      {"2001:db8::2", "2001:db8::2", "443", true},
      {"[2001:db8::3]:443", "2001:db8::3", "443", true},
      {"[2001:db8::3]:443", "2001:db8::3", "6443", false},
      {"[2001:db8::1]", "2001:db8::1", "443", false},  // brackets without a port match nothing
      {"1.2.3.4", "1.2.3.4.example.com", "443", false},
      {"example.com", "1.2.3.4", "443", false},  // IP hosts meet only IP and range entries
      {":443", "example.com", "443", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NoProxyMatches(c.no_proxy, c.host, c.port), c.direct)
        << "NO_PROXY=" << c.no_proxy << " host " << c.host << ":" << c.port;
  }
}

// The proxy settings of an environment that holds `vars` and no other
// variable the choice reads.
ProxyEnvironment Env(const std::map<std::string, std::string>& vars) {
  testing::ScopedEnv env;
  for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY",
                           "no_proxy", "REQUEST_METHOD"}) {
    env.Set(name, std::nullopt);
  }
  for (const auto& [name, value] : vars) env.Set(name, value);
  return ProxyEnvironment::Current();
}

// The chosen proxy's address without credentials, "direct", or "error: ...".
std::string Choose(const ProxyEnvironment& env, const std::string& scheme, const std::string& host,
                   const std::string& port = "") {
  auto p = ProxyFromEnvironment(env, scheme, host, port);
  if (!p.ok()) return "error: " + p.error().message();
  return p.value() ? p.value()->Shown() : "direct";
}

TEST(ProxyFromEnvironment, GoRules) {
  ProxyEnvironment env = Env({{"HTTPS_PROXY", "http://secure:3128"},
                              {"https_proxy", "http://lower:1"},
                              {"HTTP_PROXY", "plain:8080"},
                              {"ALL_PROXY", "socks5://all:1080"},
                              {"all_proxy", "socks5://all:1080"},
                              {"NO_PROXY", ".internal"}});
  EXPECT_EQ(Choose(env, "https", "api.example.com"), "http://secure:3128");
  EXPECT_EQ(Choose(env, "http", "api.example.com"), "http://plain:8080");  // no scheme: http
  EXPECT_EQ(Choose(env, "https", "k8s.internal"), "direct");
  // Loopback and exactly "localhost" never go through a proxy.
  for (const char* host : {"127.0.0.1", "127.9.9.9", "::1", "localhost"}) {
    EXPECT_EQ(Choose(env, "https", host, "6443"), "direct") << host;
  }
  EXPECT_EQ(Choose(env, "https", "LOCALHOST"), "http://secure:3128");

  // The lower-case name counts when the upper-case one is empty; ALL_PROXY
  // alone does nothing; HTTPS_PROXY does not fall back to HTTP_PROXY.
  EXPECT_EQ(Choose(Env({{"HTTPS_PROXY", ""}, {"https_proxy", "https://lower:8443"}}), "https",
                   "a.example"),
            "https://lower:8443");
  EXPECT_EQ(Choose(Env({{"ALL_PROXY", "http://all:1"}, {"all_proxy", "http://all:1"}}), "https",
                   "a.example"),
            "direct");
  EXPECT_EQ(Choose(Env({{"HTTP_PROXY", "http://plain:1"}}), "https", "a.example"), "direct");
  EXPECT_EQ(Choose(Env({{"HTTPS_PROXY", "socks5://s"}}), "https", "a.example"), "socks5://s:1080");
  EXPECT_EQ(Choose(Env({{"HTTPS_PROXY", "10.0.0.9:3128"}, {"no_proxy", "a.example:443"}}), "https",
                   "a.example"),
            "direct");
  EXPECT_EQ(
      Choose(Env({{"HTTP_PROXY", "http://p:1"}, {"REQUEST_METHOD", "GET"}}), "http", "a.example"),
      "error: refusing to use HTTP_PROXY value in CGI environment; see golang.org/s/cgihttpproxy");
}

TEST(ClusterProxyUrl, SchemesAndAddresses) {
  auto http = ParseClusterProxyUrl("http://alice:p%40ss@proxy.example:3128");
  ASSERT_OK(http);
  EXPECT_EQ(http.value().Shown(), "http://proxy.example:3128");
  EXPECT_EQ(http.value().CurlUrl(), "http://alice:p%40ss@proxy.example:3128");
  auto socks = ParseClusterProxyUrl("socks5://[::1]");
  ASSERT_OK(socks);
  EXPECT_EQ(socks.value().CurlUrl(), "socks5h://[::1]:1080");  // names resolved at the proxy
  EXPECT_EQ(ParseClusterProxyUrl("https://p").value().port, "443");

  struct Bad {
    const char* url;
    const char* error;
  };
  for (const Bad& b :
       {Bad{"ftp://bob:pw@127.0.0.1:1",
            R"(unsupported scheme "ftp", must be http, https, or socks5)"},
        Bad{"proxy:3128", R"(unsupported scheme "proxy", must be http, https, or socks5)"},
        Bad{"%zz", "could not parse: %zz"},
        Bad{"http://bob:pw@host:port", "could not parse: http://bob:xxxxx@host:port"}}) {
    auto p = ParseClusterProxyUrl(b.url);
    ASSERT_FALSE(p.ok()) << b.url;
    EXPECT_EQ(p.error().message(), b.error);
  }
  EXPECT_EQ(RedactUrl("http://alice:secret@p:1/x@y"), "http://alice:xxxxx@p:1/x@y");
  EXPECT_EQ(RedactUrl("http://alice@p:1"), "http://alice@p:1");
  EXPECT_EQ(RedactUrl("https://c:s3cret@issuer/x", "***"), "https://c:***@issuer/x");
}

// Server, issuer and proxy addresses split alike: userinfo off the host,
// IPv6 brackets off, the path, query or fragment left in `rest`.
TEST(SplitUrl, Pieces) {
  struct Case {
    std::string url, scheme, userinfo, host, port, rest;
  };
  for (const Case& c :
       {Case{"https://10.0.0.1:6443/prefix/", "https", "", "10.0.0.1", "6443", "/prefix/"},
        Case{"HTTP://u:p@[fe80::1]:80?q#f", "HTTP", "u:p", "fe80::1", "80", "?q#f"},
        Case{"[::1]", "", "", "::1", "", ""}, Case{"host:8443", "", "", "host", "8443", ""},
        Case{"https://a@b@host", "https", "a@b", "host", "", ""}, Case{"", "", "", "", "", ""}}) {
    UrlParts p = SplitUrl(c.url);
    EXPECT_EQ(p.scheme, c.scheme) << c.url;
    EXPECT_EQ(p.userinfo, c.userinfo) << c.url;
    EXPECT_EQ(p.host, c.host) << c.url;
    EXPECT_EQ(p.port, c.port) << c.url;
    EXPECT_EQ(p.rest, c.rest) << c.url;
  }
}

}  // namespace
}  // namespace meshgather
