// meshgather-view's overview of a bundle: `report` writes one self-contained
// HTML page, `summary` prints the same facts for a terminal or, with --json,
// as one JSON document. Both read the bundle once, as it streams.
#pragma once

#include <string>

#include "base/io.h"

namespace meshgather {

struct ReportOptions {
  std::string bundle;
  // The page's path; empty: beside the bundle, named after it with .html.
  // "-" writes the page to standard output.
  std::string output;
};

struct SummaryOptions {
  std::string bundle;
  bool json = false;
};

// The path `report` writes to when no output is given:
// "dir/istio_bundle_X.tar.gz" gives "dir/istio_bundle_X.html".
std::string DefaultReportPath(const std::string& bundle);

// Each returns the process's exit status: 0, or 1 when the bundle cannot be
// read at all or the page cannot be written (the reason on `err`). `report`
// writes the page to <output>.partial and renames it when it is complete,
// and says where it is on `out`. `summary` uses colour only when
// `terminal` is set and NO_COLOR is unset or empty (and TERM is not dumb).
int ReportMain(const ReportOptions& opts, Writer& out, Writer& err);
int SummaryMain(const SummaryOptions& opts, Writer& out, Writer& err, bool terminal);

}  // namespace meshgather
