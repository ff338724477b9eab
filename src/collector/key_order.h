// The order of mapping keys in the resource dump's YAML. Private to
// collector/.
#pragma once

#include <string_view>

namespace meshgather {

// Natural order of mapping keys: keys are sequences of chunks (a maximal run
// of ASCII digits, or one other character); at the first chunk that differs,
// characters that are neither letters nor digits come first (by code point),
// then digit runs (by numeric value, then the shorter run first), then
// letters (by code point). A key that is a prefix of another comes first.
// Returns <0, 0 or >0. Both keys must be valid UTF-8.
int CompareKeys(std::string_view a, std::string_view b);

}  // namespace meshgather
