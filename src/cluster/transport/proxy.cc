#include "cluster/transport/proxy.h"

#include <arpa/inet.h>

#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/environment.h"
#include "base/quote.h"
#include "base/strings.h"
#include "cluster/transport/url.h"

namespace meshgather {
namespace {

std::string DefaultPort(const std::string& scheme) {
  if (scheme == "http") return "80";
  if (scheme == "https") return "443";
  if (scheme == "socks5" || scheme == "socks5h") return "1080";
  return "";
}

bool ValidScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return false;
  }
  return true;
}

// Percent escapes must be complete; control characters and spaces are not
// allowed (as Go's URL parser refuses them).
bool CleanUrlText(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c <= 0x20 || c == 0x7f) return false;
    if (c == '%') {
      if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
        return false;
      }
    }
  }
  return true;
}

// scheme://[userinfo@]host[:port][/...] with a valid scheme (lower-cased),
// clean text, a closed IPv6 literal and a numeric port; nullopt otherwise.
std::optional<UrlParts> Split(const std::string& raw) {
  size_t sep = raw.find("://");
  if (sep == std::string::npos || !ValidScheme(std::string_view(raw).substr(0, sep)))
    return std::nullopt;
  if (!CleanUrlText(raw)) return std::nullopt;
  UrlParts p = SplitUrl(raw);
  p.scheme = AsciiLower(p.scheme);
  if (!p.hostport.empty() && p.hostport[0] == '[') {
    size_t close = p.hostport.find(']');
    if (close == std::string::npos) return std::nullopt;
    if (close + 1 < p.hostport.size() && p.hostport[close + 1] != ':') return std::nullopt;
  }
  for (char c : p.port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return p;
}

ProxyAddress FromSplit(const UrlParts& s) {
  ProxyAddress a;
  a.scheme = s.scheme;
  a.userinfo = s.userinfo;
  a.host = s.host;
  a.port = s.port.empty() ? DefaultPort(s.scheme) : s.port;
  return a;
}

// An IP address: 4 bytes for IPv4, 16 for IPv6.
struct Ip {
  std::vector<unsigned char> b;
  bool ok() const { return !b.empty(); }
  // IPv4 in IPv6 form counts as IPv4 (as Go's To4).
  Ip To4() const {
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (b.size() == 16 && std::memcmp(b.data(), kMapped, 12) == 0)
      return Ip{{b.begin() + 12, b.end()}};
    return *this;
  }
};

Ip ParseIp(const std::string& s) {
  Ip ip;
  unsigned char buf[16];
  if (::inet_pton(AF_INET, s.c_str(), buf) == 1) {
    ip.b.assign(buf, buf + 4);
  } else if (s.find(':') != std::string::npos && ::inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    ip.b.assign(buf, buf + 16);
  }
  return ip;
}

// IPv4 with leading zeros allowed ("010.0.0.1" is 10.0.0.1), as the
// Kubernetes client parses NO_PROXY ranges; else as ParseIp.
Ip ParseIpSloppy(const std::string& s) {
  if (s.find(':') != std::string::npos) return ParseIp(s);
  Ip ip;
  size_t start = 0;
  for (int part = 0; part < 4; ++part) {
    size_t end = part < 3 ? s.find('.', start) : s.size();
    if (end == std::string::npos || end == start) return Ip{};
    int v = 0;
    for (size_t i = start; i < end; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(s[i]))) return Ip{};
      v = v * 10 + (s[i] - '0');
      if (v > 255) return Ip{};
    }
    ip.b.push_back(static_cast<unsigned char>(v));
    start = end + 1;
  }
  return ip;
}

bool IsLoopback(const Ip& ip) {
  Ip v4 = ip.To4();
  if (v4.b.size() == 4) return v4.b[0] == 127;
  static const unsigned char kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip.b.size() == 16 && std::memcmp(ip.b.data(), kOne, 16) == 0;
}

bool SameIp(const Ip& a, const Ip& b) {
  Ip x = a.To4(), y = b.To4();
  return x.b == y.b;
}

struct Cidr {
  Ip net;
  int bits = -1;
};

// "addr/bits"; bits < 0 when `s` is not a range.
Cidr ParseCidr(const std::string& s) {
  Cidr c;
  size_t slash = s.find('/');
  if (slash == std::string::npos) return c;
  Ip ip = ParseIpSloppy(s.substr(0, slash));
  std::string bits = s.substr(slash + 1);
  if (!ip.ok() || bits.empty() || bits.size() > 3) return c;
  for (char ch : bits) {
    if (!std::isdigit(static_cast<unsigned char>(ch))) return c;
  }
  int n = std::atoi(bits.c_str());
  if (n > static_cast<int>(ip.b.size()) * 8) return c;
  c.net = ip;
  c.bits = n;
  return c;
}

bool CidrContains(const Cidr& c, const Ip& ip) {
  Ip x = ip.To4();
  const Ip& net = c.net;
  if (x.b.size() != net.b.size()) return false;
  int bits = c.bits;
  for (size_t i = 0; i < x.b.size() && bits > 0; ++i, bits -= 8) {
    unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
    if ((x.b[i] & mask) != (net.b[i] & mask)) return false;
  }
  return true;
}

// host:port of a NO_PROXY entry, as Go's SplitHostPort; false without a port.
bool SplitHostPort(const std::string& s, std::string* host, std::string* port) {
  if (!s.empty() && s[0] == '[') {
    size_t close = s.find(']');
    if (close == std::string::npos || close + 1 >= s.size() || s[close + 1] != ':') return false;
    *host = s.substr(1, close - 1);
    *port = s.substr(close + 2);
    return true;
  }
  size_t colon = s.rfind(':');
  if (colon == std::string::npos || s.find(':') != colon) return false;
  *host = s.substr(0, colon);
  *port = s.substr(colon + 1);
  return true;
}

std::string GetAny(const char* upper, const char* lower) {
  std::string v = GetEnv(upper);
  return v.empty() ? GetEnv(lower) : v;
}

// An environment proxy value: one without a scheme (or that does not parse)
// is taken as http://value; a value that still does not parse is ignored.
std::optional<ProxyAddress> ParseEnvProxy(const std::string& raw) {
  if (raw.empty()) return std::nullopt;
  auto s = Split(raw);
  if (s && !s->host.empty()) return FromSplit(*s);
  auto h = Split("http://" + raw);
  if (h && !h->host.empty()) return FromSplit(*h);
  return std::nullopt;
}

}  // namespace

std::string ProxyAddress::CurlUrl() const {
  std::string s = scheme == "socks5" ? "socks5h" : scheme;
  return s + "://" + (userinfo.empty() ? "" : userinfo + "@") + BracketHost(host) + ":" + port;
}

std::string ProxyAddress::Shown() const { return scheme + "://" + BracketHost(host) + ":" + port; }

Result<ProxyAddress> ParseClusterProxyUrl(const std::string& raw) {
  auto s = Split(raw);
  if (!s) {
    // Go's parser takes "host:port" for a scheme and an opaque rest.
    size_t colon = raw.find(':');
    if (raw.find("://") == std::string::npos && colon != std::string::npos &&
        ValidScheme(std::string_view(raw).substr(0, colon)) && CleanUrlText(raw)) {
      return Error::New("unsupported scheme " + Quote(AsciiLower(raw.substr(0, colon))) +
                        ", must be http, https, or socks5");
    }
    return Error::New("could not parse: " + RedactUrl(raw));
  }
  if (s->scheme != "http" && s->scheme != "https" && s->scheme != "socks5") {
    return Error::New("unsupported scheme " + Quote(s->scheme) +
                      ", must be http, https, or socks5");
  }
  if (s->host.empty()) return Error::New("could not parse: " + RedactUrl(raw));
  return FromSplit(*s);
}

ProxyEnvironment ProxyEnvironment::Current() {
  ProxyEnvironment e;
  e.httpProxy = GetAny("HTTP_PROXY", "http_proxy");
  e.httpsProxy = GetAny("HTTPS_PROXY", "https_proxy");
  e.noProxy = GetAny("NO_PROXY", "no_proxy");
  e.cgi = environment->Lookup("REQUEST_METHOD").has_value();
  return e;
}

bool NoProxyMatches(const std::string& noProxy, const std::string& hostIn,
                    const std::string& port) {
  Ip ip = ParseIp(hostIn);
  std::string host = AsciiLower(TrimSpace(hostIn));
  for (std::string_view raw : Split(noProxy, ',')) {
    std::string p = AsciiLower(TrimSpace(raw));
    if (p.empty()) continue;
    if (p == "*") return true;
    Cidr cidr = ParseCidr(p);
    if (cidr.bits >= 0) {
      if (ip.ok() && CidrContains(cidr, ip)) return true;
      continue;
    }
    std::string phost, pport;
    if (SplitHostPort(p, &phost, &pport)) {
      if (phost.empty()) continue;
    } else {
      phost = p;
      pport.clear();
    }
    Ip pip = ParseIp(phost);
    if (pip.ok()) {
      if (ip.ok() && SameIp(pip, ip) && (pport.empty() || pport == port)) return true;
      continue;
    }
    if (ip.ok()) continue;  // IP hosts meet only IP and range entries
    if (phost.rfind("*.", 0) == 0) phost = phost.substr(1);
    bool match_host = false;
    if (phost[0] != '.') {
      match_host = true;
      phost = "." + phost;
    }
    bool suffix = host.size() >= phost.size() &&
                  host.compare(host.size() - phost.size(), phost.size(), phost) == 0;
    if ((suffix || (match_host && host == phost.substr(1))) && (pport.empty() || pport == port)) {
      return true;
    }
  }
  return false;
}

Result<std::optional<ProxyAddress>> ProxyFromEnvironment(const ProxyEnvironment& env,
                                                         const std::string& scheme,
                                                         const std::string& host,
                                                         const std::string& port) {
  std::optional<ProxyAddress> proxy;
  if (scheme == "https") {
    proxy = ParseEnvProxy(env.httpsProxy);
  } else if (scheme == "http") {
    proxy = ParseEnvProxy(env.httpProxy);
    if (proxy && env.cgi) {
      return Error::New(
          "refusing to use HTTP_PROXY value in CGI environment; see golang.org/s/cgihttpproxy");
    }
  }
  if (!proxy) return std::optional<ProxyAddress>();
  // localhost and loopback addresses are never proxied.
  if (host == "localhost") return std::optional<ProxyAddress>();
  Ip ip = ParseIp(host);
  if (ip.ok() && IsLoopback(ip)) return std::optional<ProxyAddress>();
  if (NoProxyMatches(env.noProxy, host, port.empty() ? DefaultPort(scheme) : port)) {
    return std::optional<ProxyAddress>();
  }
  if (proxy->scheme != "http" && proxy->scheme != "https" && proxy->scheme != "socks5" &&
      proxy->scheme != "socks5h") {
    return Error::New("proxyconnect: unsupported proxy scheme " + Quote(proxy->scheme));
  }
  return proxy;
}

}  // namespace meshgather
