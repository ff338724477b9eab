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

// `host` as a URL writes it: an IPv6 literal (it holds a ":") in brackets.
std::string BracketHost(const std::string& host);

// `s` with each "%XX" decoded (other "%" kept as written); with
// `plus_space`, as in a form, "+" is a space.
std::string PercentDecode(std::string_view s, bool plus_space);

// `s` with every byte percent-encoded ("%2F") except letters, digits,
// "-._~" and the bytes of `keep`; with `space_plus`, a space becomes "+".
std::string PercentEncode(std::string_view s, std::string_view keep, bool space_plus);

// Escaping for a URL path element and for a query value, as Go's
// url.PathEscape and url.QueryEscape.
std::string PathEscape(const std::string& s);
std::string QueryEscape(const std::string& s);

}  // namespace meshgather
