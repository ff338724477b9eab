/*
 * Normalises slash-separated paths by their text alone, without asking the file system, so a
 * symbolic link before ".." is not followed.
 */
#include "base/path.h"

#include <vector>

namespace meshgather {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> out;
  size_t leading_dotdots = 0;  // ".." elements that cannot be removed
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // Only an ordinary element can be taken back. "../a/../.." drops "a", then has one element
      // left, the leading "..", and so keeps a second: "../..".
      if (out.size() > leading_dotdots) {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(elem);
        ++leading_dotdots;
      }
      continue;
    }
    out.push_back(elem);
  }
  std::string result = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k > 0) result += '/';
    result += out[k];
  }
  if (result.empty()) result = ".";
  return result;
}

std::string JoinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  bool any = false;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (any) joined += '/';
    joined += p;
    any = true;
  }
  // CleanPath would turn the empty text into ".".
  if (!any) return "";
  return CleanPath(joined);
}

}  // namespace meshgather
