// `meshgather-view redact BUNDLE`: a copy of a bundle with its secrets
// replaced, for sending it outside, and a report of what was replaced.
#pragma once

#include <string>
#include <vector>

#include "base/io.h"

namespace meshgather {

struct RedactOptions {
  std::string bundle;
  // The redacted bundle; DefaultRedactedPath(bundle) when empty.
  std::string output;
  // Where the report is also written as JSON; none when empty.
  std::string report;
  // Rules on request: IP addresses, e-mail addresses, the user's own
  // patterns (PCRE2 syntax; a pattern with a group replaces its first group).
  bool ip = false;
  bool email = false;
  std::vector<std::string> patterns;
};

// Writes the redacted copy (as OUT.partial, renamed into place when
// complete; never over an existing file or the input) and prints the report
// on `out`; problems go to `err`. Returns the exit status: 0 when written,
// 1 when it failed (nothing under OUT then), 2 for an unusable pattern,
// 128 + the signal when interrupted (nothing written).
int RedactMain(const RedactOptions& options, Writer& out, Writer& err);

// BUNDLE's name with ".tar.gz" (or ".tgz") replaced by
// ".redacted.tar.gz", in the same folder.
std::string DefaultRedactedPath(const std::string& bundle);

}  // namespace meshgather
