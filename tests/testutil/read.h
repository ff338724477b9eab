// Reading back what the code under test produced: text as lines, a stream
// to its end, a gzip member through zlib.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/io.h"

namespace meshgather::testing {

// The lines of `text`, without their line feeds; a last line without one
// counts too.
std::vector<std::string> Lines(const std::string& text);

// Reads `r` to its end; returns the bytes and the error that ended it.
std::pair<std::string, Error> Drain(ReadCloser& r);

// The bytes of one gzip member through zlib's own gzip decoding; records a
// test failure when the member is damaged, truncated or followed by more
// bytes.
std::string Inflate(const std::string& gz);

}  // namespace meshgather::testing
