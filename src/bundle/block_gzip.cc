#include "bundle/block_gzip.h"

#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace meshgather {

namespace {

const unsigned char kHeader[10] = {0x1f, 0x8b, 0x08, 0, 0, 0, 0, 0, 0, 0xff};
constexpr size_t kTrailerSize = 8;

// One block of the uncompressed stream with the dictionary in front of it,
// and its compressed form once a thread has made it.
struct Block {
  Block()
      : buf(new unsigned char[kGzipDictSize + kGzipBlockSize]),
        // Enough for incompressible input: stored blocks, the flush markers
        // and the trailer; Grow covers anything beyond.
        out_cap(kGzipBlockSize + kGzipBlockSize / 16 + 256),
        out(new unsigned char[out_cap]) {}

  unsigned char* in() { return buf.get() + kGzipDictSize; }

  std::unique_ptr<unsigned char[]> buf;
  size_t dict_len = 0;  // dictionary bytes just before in()
  size_t in_len = 0;
  bool last = false;
  size_t out_cap;
  std::unique_ptr<unsigned char[]> out;
  size_t out_len = 0;
  uLong crc = 0;
  Error err;
  bool done = false;  // set by the compressing thread under the lock
};

void Grow(Block& b, size_t room) {
  if (b.out_cap - b.out_len >= room) return;
  size_t cap = std::max(b.out_cap * 2, b.out_len + room);
  std::unique_ptr<unsigned char[]> bigger(new unsigned char[cap]);
  std::memcpy(bigger.get(), b.out.get(), b.out_len);
  b.out = std::move(bigger);
  b.out_cap = cap;
}

Error DeflateFailed(int rc) {
  return Error::New(std::string("gzip: deflate failed: ") + zError(rc));
}

// Runs deflate with `flush` until it has taken all input and, for Z_FINISH,
// ended the stream.
Error Run(z_stream& zs, Block& b, int flush) {
  while (true) {
    Grow(b, 64);
    zs.next_out = b.out.get() + b.out_len;
    zs.avail_out = static_cast<uInt>(b.out_cap - b.out_len);
    int rc = deflate(&zs, flush);
    b.out_len = b.out_cap - zs.avail_out;
    if (flush == Z_FINISH) {
      if (rc == Z_STREAM_END) return Error();
      if (rc != Z_OK) return DeflateFailed(rc);
    } else {
      if (rc != Z_OK && rc != Z_BUF_ERROR) return DeflateFailed(rc);
      if (zs.avail_in == 0 && zs.avail_out != 0) return Error();
    }
  }
}

// Compresses one block. A block that is not the last ends on a byte
// boundary without ending the stream: a Z_BLOCK flush, then either an empty
// stored block (odd bits pending) or empty fixed-code blocks until the bits
// come out even, as pigz does. The result depends only on the block, its
// dictionary and whether it is last.
Error Compress(z_stream& zs, Block& b) {
  b.out_len = 0;
  b.crc = crc32_z(crc32(0L, Z_NULL, 0), b.in(), b.in_len);
  int rc = deflateReset(&zs);
  if (rc != Z_OK) return DeflateFailed(rc);
  if (b.dict_len > 0) {
    rc = deflateSetDictionary(&zs, b.in() - b.dict_len, static_cast<uInt>(b.dict_len));
    if (rc != Z_OK) return DeflateFailed(rc);
  }
  zs.next_in = b.in();
  zs.avail_in = static_cast<uInt>(b.in_len);
  if (b.last) return Run(zs, b, Z_FINISH);
  if (Error e = Run(zs, b, Z_BLOCK)) return e;
  int bits = 0;
  deflatePending(&zs, nullptr, &bits);
  if (bits & 1) return Run(zs, b, Z_SYNC_FLUSH);
  if (bits & 7) {
    do {
      rc = deflatePrime(&zs, 10, 2);
      if (rc != Z_OK) return DeflateFailed(rc);
      deflatePending(&zs, nullptr, &bits);
    } while (bits & 7);
    return Run(zs, b, Z_BLOCK);
  }
  return Error();
}

}  // namespace

struct BlockGzipWriter::Impl {
  ~Impl() {
    {
      std::lock_guard<std::mutex> lock(mu);
      stop = true;
    }
    work_cv.notify_all();
    for (std::thread& t : workers) t.join();
    for (int i = 0; i < initialized; ++i) deflateEnd(&streams[i]);
  }

  Error Write(std::string_view data) {
    if (err) return err;
    if (closed) return Error::New("gzip: write after close");
    isize = static_cast<uint32_t>(isize + data.size());  // modulo 2^32 by design
    while (!data.empty()) {
      if (cur->in_len == kGzipBlockSize) {
        NextBlock();
        if (err) return err;
      }
      size_t n = std::min(kGzipBlockSize - cur->in_len, data.size());
      std::memcpy(cur->in() + cur->in_len, data.data(), n);
      cur->in_len += n;
      data.remove_prefix(n);
    }
    return Error();
  }

  Error Flush() {
    Drain(0);
    return err;
  }

  Error Close() {
    if (err) return err;
    if (closed) return Error();
    Submit(std::move(cur), true);
    Drain(0);
    closed = true;
    return err;
  }

  // Hands the full current block on and starts the next one with the
  // current block's tail as its dictionary.
  void NextBlock() {
    std::unique_ptr<Block> next = TakeSpare();
    next->dict_len = std::min(kGzipDictSize, cur->in_len);
    std::memcpy(next->in() - next->dict_len, cur->in() + cur->in_len - next->dict_len,
                next->dict_len);
    next->in_len = 0;
    Submit(std::move(cur), false);
    cur = std::move(next);
  }

  std::unique_ptr<Block> TakeSpare() {
    if (spare.empty()) return std::make_unique<Block>();
    std::unique_ptr<Block> b = std::move(spare.back());
    spare.pop_back();
    return b;
  }

  void Submit(std::unique_ptr<Block> b, bool last) {
    b->last = last;
    b->done = false;
    // One thread, or a stream that fits one block: compress right here.
    if (threads == 1 || (last && in_flight.empty())) {
      b->err = Compress(streams[0], *b);
      Emit(*b);
      spare.push_back(std::move(b));
      return;
    }
    StartWorkers();
    Block* raw = b.get();
    in_flight.push_back(std::move(b));
    {
      std::lock_guard<std::mutex> lock(mu);
      todo.push_back(raw);
    }
    work_cv.notify_one();
    Drain(2 * static_cast<size_t>(threads));
  }

  void StartWorkers() {
    if (!workers.empty()) return;
    for (int i = 0; i < threads; ++i) {
      z_stream* zs = &streams[i];
      workers.emplace_back([this, zs] { Work(*zs); });
    }
  }

  void Work(z_stream& zs) {
    std::unique_lock<std::mutex> lock(mu);
    while (true) {
      work_cv.wait(lock, [this] { return stop || !todo.empty(); });
      if (stop) return;
      Block* b = todo.front();
      todo.pop_front();
      lock.unlock();
      Error e = Compress(zs, *b);
      lock.lock();
      b->err = std::move(e);
      b->done = true;
      done_cv.notify_all();
    }
  }

  // Writes the finished blocks at the head of the line in order, waiting
  // for the head while more than `keep` blocks are in flight.
  void Drain(size_t keep) {
    while (!in_flight.empty()) {
      Block* head = in_flight.front().get();
      {
        std::unique_lock<std::mutex> lock(mu);
        if (in_flight.size() > keep) {
          done_cv.wait(lock, [head] { return head->done; });
        } else if (!head->done) {
          return;
        }
      }
      Emit(*head);
      spare.push_back(std::move(in_flight.front()));
      in_flight.pop_front();
    }
  }

  // Writes one compressed block (after the header when it is the first,
  // with the trailer when it is the last). After a failure nothing more is
  // written.
  void Emit(Block& b) {
    if (err) return;
    if (b.err) {
      err = b.err;
      return;
    }
    crc = crc32_combine(crc, b.crc, static_cast<z_off_t>(b.in_len));
    if (b.last) {
      Grow(b, kTrailerSize);
      unsigned char* t = b.out.get() + b.out_len;
      for (int i = 0; i < 4; ++i) t[i] = static_cast<unsigned char>(crc >> (8 * i));
      for (int i = 0; i < 4; ++i) t[4 + i] = static_cast<unsigned char>(isize >> (8 * i));
      b.out_len += kTrailerSize;
    }
    if (!header_written) {
      header_written = true;
      err = out->Write(std::string_view(reinterpret_cast<const char*>(kHeader), sizeof kHeader));
      if (err) return;
    }
    err = out->Write(std::string_view(reinterpret_cast<const char*>(b.out.get()), b.out_len));
  }

  std::shared_ptr<Writer> out;
  int threads = 1;
  std::unique_ptr<z_stream[]> streams;  // one per thread; never moved
  int initialized = 0;
  std::unique_ptr<Block> cur;
  std::deque<std::unique_ptr<Block>> in_flight;  // handed to the workers, in stream order
  std::vector<std::unique_ptr<Block>> spare;
  bool header_written = false;
  uLong crc = crc32(0L, Z_NULL, 0);
  uint32_t isize = 0;
  Error err;
  bool closed = false;

  // Shared with the workers.
  std::mutex mu;
  std::condition_variable work_cv;  // todo has a block, or stop
  std::condition_variable done_cv;  // a block is done
  std::deque<Block*> todo;
  bool stop = false;
  std::vector<std::thread> workers;
};

Result<std::unique_ptr<BlockGzipWriter>> BlockGzipWriter::New(std::shared_ptr<Writer> out,
                                                              int threads) {
  auto impl = std::make_unique<Impl>();
  impl->out = std::move(out);
  impl->threads = std::max(1, threads);
  impl->streams.reset(new z_stream[impl->threads]());
  for (int i = 0; i < impl->threads; ++i) {
    int rc =
        deflateInit2(&impl->streams[i], kGzipLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    if (rc != Z_OK) return Error::New(std::string("gzip: cannot start deflate: ") + zError(rc));
    impl->initialized = i + 1;
  }
  impl->cur = std::make_unique<Block>();
  return std::unique_ptr<BlockGzipWriter>(new BlockGzipWriter(std::move(impl)));
}

BlockGzipWriter::BlockGzipWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
BlockGzipWriter::~BlockGzipWriter() = default;

Error BlockGzipWriter::Write(std::string_view data) { return impl_->Write(data); }
Error BlockGzipWriter::Flush() { return impl_->Flush(); }
Error BlockGzipWriter::Close() { return impl_->Close(); }

}  // namespace meshgather
