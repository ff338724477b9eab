// Reading back what the code under test produced: text as lines, a stream
// to its end, gzip data through zlib or through gzip(1).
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

// The uncompressed bytes of the gzip file at `path`, through gzip(1) (the
// reference the bundle must satisfy); records a test failure when gzip
// does not succeed.
std::string GunzipFile(const std::string& path);

// The same for gzip data held in memory.
std::string Gunzip(const std::string& gz);

}  // namespace meshgather::testing
