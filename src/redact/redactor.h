// Private to redact/. Redacts one entry's bytes as a stream of lines, with
// memory bounded by the longest line piece (kMaxPiece) and, in resource
// lists, the longest value that must be seen whole (kMaxScalar).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"
#include "redact/report.h"
#include "redact/rules.h"
#include "redact/tagger.h"

namespace meshgather::redact {

// Longer lines are handed to the rules in pieces of at most this size, cut
// after white space or a separator where there is one near the end.
inline constexpr size_t kMaxPiece = 1 << 20;
// A value of a resource list that is replaced whole or read as JSON is held
// up to this size; a longer one is replaced whole from what was held, or
// (last-applied-configuration) redacted line by line.
inline constexpr size_t kMaxScalar = 4 << 20;

struct EntryContext {
  // A resource list written as YAML (k8s_resources/**.yaml): the values are
  // also judged by where they stand, and every replacement keeps the YAML
  // valid. Else the entry is text.
  bool yaml = false;
  // The list's resource ("configmaps", "secrets", ...), for the data rules.
  std::string plural;
};

// Copies `in` to `out` with every secret replaced by its marker, counting
// each replacement in `report`. Stops with an "interrupted" failure once
// the process is interrupted.
Error RedactEntry(Reader& in, Writer& out, const EntryContext& ctx, const Rules& rules,
                  const Tagger& tagger, EntryReport* report);

// Decodes a YAML scalar written in block style at a value position: `raw`
// holds the value's text from its first character (a quote, "|", or the
// plain text) through its last line, lines joined with "\n", indentation
// kept. `parent_col` is the column of the key (or the "- ") it belongs to.
// Returns false when the text is not a scalar this reads.
bool DecodeYamlScalar(std::string_view raw, int parent_col, std::string* out);

}  // namespace meshgather::redact
