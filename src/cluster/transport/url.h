// URLs of API servers, issuers and proxies, split the way the clients read
// them, and shown without their passwords. Private to cluster/.
#pragma once

#include <string>
#include <string_view>

namespace meshgather {

// "[scheme://][userinfo@]host[:port][/path][?query][#fragment]" in pieces,
// leniently: nothing is refused, and a piece that is not there is empty.
struct UrlParts {
  std::string scheme;     // as written
  std::string authority;  // as written, userinfo included, up to the first "/", "?" or "#"
  std::string userinfo;   // before the authority's last "@"
  std::string hostport;   // after it
  std::string host;       // without the brackets of an IPv6 literal
  std::string port;       // after the host's ":"
  std::string rest;       // from the first "/", "?" or "#" after the authority on
};
UrlParts SplitUrl(std::string_view url);

// `url` with the password of its user information replaced by `mask`
// ("http://alice:xxxxx@proxy:3128"); unchanged when it holds none.
std::string RedactUrl(const std::string& url, std::string_view mask = "xxxxx");

}  // namespace meshgather
