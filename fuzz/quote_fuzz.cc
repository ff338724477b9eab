// Log value quoting: any byte string gives one line (no raw line feed, no
// raw control byte) that starts and ends with a quote whenever quoting was
// needed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/quote.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::string out = meshgather::QuoteIfNeeded(text);
  bool quoted = meshgather::NeedsQuoting(text);
  if (quoted && (out.size() < 2 || out.front() != '"' || out.back() != '"')) abort();
  if (!quoted && out != text) abort();
  for (unsigned char c : out) {
    if (quoted && (c < 0x20 || c == 0x7f)) abort();
  }
  return 0;
}
