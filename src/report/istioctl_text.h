// Private to report/. Reading what istioctl printed into the bundle: the
// version lines, the proxy-status table and the analysis findings. The texts
// are another program's output and may be anything; nothing here fails, it
// takes what it recognises and says what it did not.
#pragma once

#include <string_view>

#include "report/facts.h"

namespace meshgather::report {

Versions ParseVersion(std::string_view text);

// The table `istioctl proxy-status` prints: columns found by the header
// line's words, so values with spaces ("SYNCED (3m)", "NOT SENT") stay whole.
ProxyFacts ParseProxyStatus(std::string_view text);

// `istioctl analyze` output: "Error [IST0101] (Kind ns/name) message" lines,
// the "No validation issues found" line, and the analysis' own errors.
AnalyzeFacts ParseAnalyze(std::string_view text);

}  // namespace meshgather::report
