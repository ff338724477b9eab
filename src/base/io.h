// Byte sources and sinks.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.h"

namespace meshgather {

// What one Read delivered: `n` bytes, and possibly the end of the input or a
// failure in the same call. Bytes delivered together with `eof` or `err`
// count as read.
struct ReadResult {
  size_t n = 0;
  bool eof = false;
  Error err;
};

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to `len` bytes into `buf`.
  virtual ReadResult Read(char* buf, size_t len) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of `data`, or fails.
  virtual Error Write(std::string_view data) = 0;
};

class ReadCloser : public Reader {
 public:
  virtual Error Close() = 0;
};

}  // namespace meshgather
