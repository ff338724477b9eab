// The bundle's gzip layer: one gzip member whose deflate stream is made of
// independently compressed blocks, so that several threads can compress at
// once while the output stays the same whatever their number. Private to
// bundle/ and its tests and benchmarks.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "base/io.h"
#include "base/result.h"

namespace meshgather {

// The uncompressed stream is cut into blocks of this size; each is deflated
// with the previous block's last kGzipDictSize bytes as preset dictionary
// and ends on a byte boundary, the last one ends the deflate stream.
inline constexpr size_t kGzipBlockSize = 128 * 1024;
inline constexpr size_t kGzipDictSize = 32 * 1024;
inline constexpr int kGzipLevel = 6;

// One gzip member around a raw deflate stream: a fixed 10-byte header (no
// name, no time, OS unknown), the compressed blocks in order, then CRC-32
// and the length modulo 2^32. The compressed bytes depend only on the
// uncompressed stream. With one thread every block is compressed by the
// calling thread; with more, that many worker threads compress while the
// caller goes on filling the next blocks, and at most two blocks per worker
// are in flight. The file is written by the calling thread only.
//
// A failure of the file or of deflate is kept and returned by every later
// call; since blocks are compressed and written a little behind the data,
// it may be returned by a call after the one whose data caused it, at the
// latest by Close. Not for concurrent use (one caller at a time).
class BlockGzipWriter : public Writer {
 public:
  static Result<std::unique_ptr<BlockGzipWriter>> New(std::shared_ptr<Writer> out, int threads);
  ~BlockGzipWriter() override;
  BlockGzipWriter(const BlockGzipWriter&) = delete;
  BlockGzipWriter& operator=(const BlockGzipWriter&) = delete;

  Error Write(std::string_view data) override;
  // Waits for the blocks being compressed and writes them; the block still
  // being filled stays. Returns the kept failure, if any.
  Error Flush();
  // Compresses what is left, waits for every block, writes the trailer.
  // Does not close the file.
  Error Close();

 private:
  struct Impl;
  explicit BlockGzipWriter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace meshgather
