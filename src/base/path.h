// Lexical path handling with "/" as separator.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace meshgather {

// Cleans `path` lexically: runs of slashes become one, "." elements are
// dropped, ".." removes itself and the element before it, ".." right after
// the root is dropped, and leading ".." of a relative path stays. The empty
// path cleans to ".".
std::string CleanPath(std::string_view path);

// Joins the non-empty `parts` with "/" and cleans the result; all parts empty
// gives "".
std::string JoinPath(std::initializer_list<std::string_view> parts);

}  // namespace meshgather
