// The YAML of one resource list, as the collector writes it, read back one
// item at a time as JSON.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include <rapidjson/document.h>

#include "base/error.h"
#include "base/io.h"

namespace meshgather {

// Bounds that keep a hostile list from taking unbounded memory or stack.
inline constexpr int kMaxYamlItemDepth = 1000;                 // nested mappings/sequences
inline constexpr size_t kMaxYamlItemBytes = size_t{16} << 20;  // YAML text of one item

// The list's own fields, known once the whole list has been read.
struct ListInfo {
  std::string apiVersion;
  std::string kind;
  size_t items = 0;
};

// Reads the YAML document of one list (a mapping with apiVersion, items,
// kind, metadata) from `yaml` and calls `each` with every element of
// "items", in order, as a JSON document. Scalars are typed as the collector
// writes them: quoted and block scalars are strings; plain ones are null
// (null, ~, empty), booleans (true/false in any case), integers, floats, or
// else strings. Anchors and aliases are refused (no alias bombs), as is
// nesting deeper than kMaxYamlItemDepth and an item (or anything before the
// items) of more than kMaxYamlItemBytes of text. A failure of `each` stops
// the reading and is returned as it is; a malformed text gives an error
// naming its line. `info`, when given, receives the list's own fields.
Error ForEachListItem(Reader& yaml, const std::function<Error(rapidjson::Document&)>& each,
                      ListInfo* info = nullptr);

}  // namespace meshgather
