// Reading YAML (and therefore JSON) documents into a rapidjson tree.
#pragma once

#include <string_view>

#include <rapidjson/document.h>

#include "base/error.h"

namespace meshgather {

// Parses the first document of `text` into `doc`. Plain scalars are typed
// the YAML 1.1 way (null, booleans, integers, floats, else strings); quoted
// scalars stay strings; aliases are copied. An empty input gives null.
// Failures read "yaml: line N: <problem>".
Error YamlToJson(std::string_view text, rapidjson::Document* doc);

}  // namespace meshgather
