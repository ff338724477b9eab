// Byte sources and sinks.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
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

// Reads a text held elsewhere, which must outlive the reader.
class StringReader : public Reader {
 public:
  explicit StringReader(std::string_view data) : data_(data) {}
  ReadResult Read(char* buf, size_t len) override {
    ReadResult r;
    r.n = std::min(len, data_.size());
    if (r.n > 0) std::memcpy(buf, data_.data(), r.n);
    data_.remove_prefix(r.n);
    r.eof = data_.empty();
    return r;
  }

 private:
  std::string_view data_;
};

// Passes writes on to another writer and counts the bytes written.
class CountingWriter : public Writer {
 public:
  explicit CountingWriter(Writer& to) : to_(to) {}
  Error Write(std::string_view data) override {
    if (Error e = to_.Write(data)) return e;
    count_ += static_cast<int64_t>(data.size());
    return Error();
  }
  int64_t count() const { return count_; }

 private:
  Writer& to_;
  int64_t count_ = 0;
};

// Appends what it is given to a string.
class StringWriter : public Writer {
 public:
  explicit StringWriter(std::string* out) : out_(out) {}
  Error Write(std::string_view data) override {
    out_->append(data);
    return Error();
  }

 private:
  std::string* out_;
};

}  // namespace meshgather
