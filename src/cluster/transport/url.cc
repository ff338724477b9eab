#include "cluster/transport/url.h"

#include <cctype>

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
    if (close != std::string::npos && close + 1 < a.size() && a[close + 1] == ':')
      p.port = a.substr(close + 2);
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

std::string BracketHost(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

std::string PercentDecode(std::string_view s, bool plus_space) {
  auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+' && plus_space) {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) && hex(s[i + 2])) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string PercentEncode(std::string_view s, std::string_view keep, bool space_plus) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' ||
        keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else if (c == ' ' && space_plus) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string PathEscape(const std::string& s) { return PercentEncode(s, "!$&'()*+,;=:@", false); }
std::string QueryEscape(const std::string& s) { return PercentEncode(s, "", true); }

}  // namespace meshgather
