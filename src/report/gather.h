// Private to report/. Reading a bundle once, entry by entry, into the facts.
#pragma once

#include <string>

#include "base/result.h"
#include "report/facts.h"

namespace meshgather::report {

// Fails only when the file cannot be opened as a bundle at all; a damaged
// or hostile archive gives the facts of what was readable, with notes in
// Facts::unreadable for the rest.
Result<Facts> GatherFacts(const std::string& path);

}  // namespace meshgather::report
