// JSON to YAML conversion for the resource dump.
//
// The YAML text is what `kubectl get -o yaml` writes: one block-style
// document without markers, keys in natural order, strings that a YAML 1.1
// reader would take for another type in double quotes, multi-line strings as
// literal blocks and lines folded at 80 columns. Reading the text back with
// a YAML 1.1 reader gives the JSON value that came in.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <rapidjson/document.h>

#include "base/io.h"
#include "base/result.h"
#include "cluster/client.h"
#include "collector/collector.h"

namespace meshgather {

// Mappings and sequences nested deeper than this fail the conversion.
inline constexpr int kMaxYAMLNesting = 1000;

// Converts `value` (normally the list object) into YAML text. A top-level
// object without "items" (or with a null one) is written with "items: []".
// Of keys repeated in one object, the last value is written (once). A key
// "<<" is double-quoted, since YAML 1.1 readers take it for a merge.
// Fails with "error marshaling into JSON: ..." for data that has no JSON
// form (text that is not UTF-8, NaN or infinite numbers, nesting deeper than
// kMaxYAMLNesting) and "error converting JSON to YAML: ..." when the YAML
// writer fails.
Result<std::string> JSONToYAML(const rapidjson::Value& value);

// The same conversion for a list read with UnstructuredList::Read, made
// while the list is read (collector.h, ListConverter), into `out`. A
// failure to read the list's spool or to write `out` reads "error
// converting JSON to YAML: " and its text.
std::unique_ptr<ListConverter> NewListConverter(Writer& out);

// Natural order of mapping keys: keys are sequences of chunks (a maximal run
// of ASCII digits, or one other character); at the first chunk that differs,
// characters that are neither letters nor digits come first (by code point),
// then digit runs (by numeric value, then the shorter run first), then
// letters (by code point). A key that is a prefix of another comes first.
// Returns <0, 0 or >0. Both keys must be valid UTF-8.
int CompareKeys(std::string_view a, std::string_view b);

// True when a YAML 1.1 reader could take the plain scalar `s` for something
// other than a string: null, a boolean, an integer or float in any of the
// YAML 1.1 spellings (and the common extensions such as 0o17 or 1e3),
// base-60 numbers and timestamps.
bool ReadsAsNonString(std::string_view s);

// The text of a JSON number as the dump writes it: integers that fit in 64
// bits as decimals, other values in the shortest round-trip form, with an
// exponent when the decimal exponent is below -4 or at least 6. `d` must be
// finite.
std::string FormatFloat(double d);

}  // namespace meshgather
