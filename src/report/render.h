// Private to report/. The three renderings of the facts: the HTML page, the
// terminal text and the JSON document.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"
#include "report/facts.h"

namespace meshgather::report {

// Bundle text made safe for HTML text and quoted attribute values: markup
// characters as entities, control characters and the bytes of invalid
// UTF-8 as visible \xNN, and characters that reorder or hide text (bidi
// controls, line separators) as visible \uNNNN.
std::string EscapeHtml(std::string_view text);
// The same visible forms for a terminal, without entities; no escape
// sequence of the bundle reaches the terminal.
std::string VisibleText(std::string_view text);
// Valid UTF-8 for JSON: each invalid byte becomes U+FFFD.
std::string ValidUtf8(std::string_view text);

Error WriteHtml(const Facts& facts, Writer& out);
Error WriteText(const Facts& facts, bool color, Writer& out);
Error WriteJson(const Facts& facts, Writer& out);

}  // namespace meshgather::report
