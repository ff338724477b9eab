#include "cluster/transport/url.h"

namespace meshgather {

UrlParts SplitUrl(std::string_view url) {
  UrlParts p;
  size_t start = 0;
  if (size_t sep = url.find("://"); sep != std::string_view::npos) {
    p.scheme = url.substr(0, sep);
    start = sep + 3;
  }
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  p.authority = url.substr(start, end - start);
  p.rest = url.substr(end);
  p.hostport = p.authority;
  if (size_t at = p.authority.rfind('@'); at != std::string::npos) {
    p.userinfo = p.authority.substr(0, at);
    p.hostport = p.authority.substr(at + 1);
  }
  const std::string& a = p.hostport;
  if (!a.empty() && a[0] == '[') {
    size_t close = a.find(']');
    p.host = a.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    if (close != std::string::npos && close + 1 < a.size() && a[close + 1] == ':') p.port = a.substr(close + 2);
  } else {
    size_t colon = a.rfind(':');
    p.host = a.substr(0, colon);
    if (colon != std::string::npos) p.port = a.substr(colon + 1);
  }
  return p;
}

std::string RedactUrl(const std::string& url, std::string_view mask) {
  size_t sep = url.find("://");
  if (sep == std::string::npos) return url;
  size_t start = sep + 3;
  size_t end = url.find_first_of("/?#", start);
  size_t at = url.rfind('@', end == std::string::npos ? std::string::npos : end);
  if (at == std::string::npos || at < start) return url;
  size_t colon = url.find(':', start);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + std::string(mask) + url.substr(at);
}

}  // namespace meshgather
