// The command line of meshgather-view: verbs over a received bundle.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/io.h"

namespace meshgather {

// Parses `argv` and runs the verb it names. Help goes to `out` (exit 0); a
// malformed line is reported on `err` with exit status 2. Returns the exit
// status.
int ViewMain(int argc, const char* const* argv, Writer& out, Writer& err);

// What the parser made of one verb's arguments.
struct ViewArgs {
  std::map<std::string, std::string> values;  // long option name -> value ("" for switches)
  std::vector<std::string> operands;

  bool Has(const std::string& name) const { return values.count(name) != 0; }
  std::string Get(const std::string& name, const std::string& fallback = "") const {
    auto it = values.find(name);
    return it == values.end() ? fallback : it->second;
  }
};

}  // namespace meshgather
