// The YAML reader of kubeconfig files: the first document as a tree of
// nodes that keep where they stand in the text. Private to
// cluster/kubeconfig/.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace meshgather {

struct YamlNode {
  enum class Kind { kScalar, kAlias, kSequence, kMapping };
  Kind kind = Kind::kScalar;
  std::string value;     // a scalar's text; the anchor an alias names
  std::string anchor;    // the anchor this node defines, or ""
  bool plain = false;    // a scalar written without quotes or block style
  bool str_tag = false;  // a scalar tagged !!str
  bool flow = false;     // a collection written in flow style
  // Character positions, as the parser counts them: where the node starts
  // and ends, and the column it starts in.
  size_t start = 0;
  size_t end = 0;
  size_t column = 0;
  // Sequences: the items; mappings: key, value, key, value...
  std::vector<std::unique_ptr<YamlNode>> children;

  bool IsScalar() const { return kind == Kind::kScalar; }
  bool IsSequence() const { return kind == Kind::kSequence; }
  bool IsMapping() const { return kind == Kind::kMapping; }

  // The value of the scalar key `key` (its last occurrence, as a loader
  // reads it), or null.
  const YamlNode* Find(std::string_view key) const;

  // Where the node's own text ends: for block collections the end of their
  // last leaf (their end mark lies at the next token).
  size_t ContentEnd() const;
};

// Reads the first document of `text`; an empty stream gives a null root.
// An alias must name an anchor completed before it. Failures read
// "yaml: line N: <problem>" (the line when the parser gives one) or
// "yaml: unknown anchor '<name>' referenced".
Error ReadYamlTree(std::string_view text, std::unique_ptr<YamlNode>* root);

}  // namespace meshgather
