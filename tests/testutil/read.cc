/*
 * Turns streams and gzip data back into plain strings that tests can compare. Inflate decodes in
 * process with zlib, while Gunzip writes a temporary file and goes through GunzipFile to the gzip
 * program. The gzip helpers record a failure without stopping the test, and return whatever was
 * decoded.
 */
#include "testutil/read.h"

#include <zlib.h>

#include <sstream>

#include <gtest/gtest.h>

#include "testutil/run_binary.h"

namespace meshgather::testing {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::pair<std::string, Error> Drain(ReadCloser& r) {
  std::string out;
  char buf[65536];
  while (true) {
    ReadResult rr = r.Read(buf, sizeof buf);
    // Appended before the error and end checks, because a read may deliver its last bytes together
    // with either.
    out.append(buf, rr.n);
    if (rr.err) return {out, rr.err};
    if (rr.eof) return {out, Error()};
  }
}

std::string Inflate(const std::string& gz) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib accept a gzip header and trailer only.
  EXPECT_EQ(inflateInit2(&zs, 16 + MAX_WBITS), Z_OK);
  std::string out;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  char buf[65536];
  int rc = Z_OK;
  // Truncated input ends the loop too: with nothing left to read, inflate returns an error code
  // instead of Z_OK, and the check below records it.
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END) << (zs.msg != nullptr ? zs.msg : "");
  EXPECT_EQ(zs.avail_in, 0u) << "bytes after the gzip member";
  inflateEnd(&zs);
  return out;
}

std::string GunzipFile(const std::string& path) {
  ProcessOutput r = RunBinary({"gzip", "-dc", path});
  EXPECT_EQ(r.status, 0) << "gzip -dc " << path << ": " << r.err;
  return r.out;
}

std::string Gunzip(const std::string& gz) {
  TempDir dir;
  const std::string path = dir.path() + "/data.gz";
  WriteFileOrDie(path, gz);
  return GunzipFile(path);
}

}  // namespace meshgather::testing
