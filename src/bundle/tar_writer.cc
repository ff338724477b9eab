#include "bundle/tar_writer.h"

#include <fcntl.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "bundle/tar_format.h"

namespace meshgather {

std::function<std::chrono::system_clock::time_point()> tarNow = [] {
  return std::chrono::system_clock::now();
};

namespace {

constexpr size_t kCopyBufferSize = 4096;
// Compressed output collects here before it goes to the file.
constexpr size_t kGzipOutSize = 32 * 1024;
constexpr int kGzipLevel = 6;

const char kZeroBlock[kTarBlockSize] = {};

// One gzip member around a raw deflate stream: a fixed 10-byte header (no
// name, no time, OS unknown), the compressed data, then CRC-32 and the
// length modulo 2^32. A failure of the file or of deflate is kept and
// returned by every later call.
class GzipWriter : public Writer {
 public:
  static Result<std::shared_ptr<GzipWriter>> New(std::shared_ptr<File> file) {
    std::shared_ptr<GzipWriter> gz(new GzipWriter(std::move(file)));
    int rc = deflateInit2(&gz->zs_, kGzipLevel, Z_DEFLATED, -MAX_WBITS, 8,
                          Z_DEFAULT_STRATEGY);
    if (rc != Z_OK) return Error::New(std::string("gzip: cannot start deflate: ") + zError(rc));
    gz->initialized_ = true;
    static const unsigned char kHeader[10] = {0x1f, 0x8b, 0x08, 0, 0, 0, 0, 0, 0, 0xff};
    std::memcpy(gz->out_.get(), kHeader, sizeof kHeader);
    gz->out_len_ = sizeof kHeader;
    return gz;
  }

  ~GzipWriter() override {
    if (initialized_) deflateEnd(&zs_);
  }

  Error Write(std::string_view data) override {
    if (err_) return err_;
    if (closed_) return Error::New("gzip: write after close");
    while (!data.empty()) {
      uInt chunk = static_cast<uInt>(std::min<size_t>(data.size(), 1u << 30));
      crc_ = crc32(crc_, reinterpret_cast<const Bytef*>(data.data()), chunk);
      isize_ += chunk;  // modulo 2^32 by design
      zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
      zs_.avail_in = chunk;
      while (zs_.avail_in > 0) {
        if (Error e = Deflate(Z_NO_FLUSH)) return e;
      }
      data.remove_prefix(chunk);
    }
    return Error();
  }

  // Finishes the member and writes its trailer; does not close the file.
  Error Close() {
    if (err_) return err_;
    if (closed_) return Error();
    zs_.next_in = nullptr;
    zs_.avail_in = 0;
    while (!finished_) {
      if (Error e = Deflate(Z_FINISH)) return e;
    }
    if (out_len_ + 8 > kGzipOutSize) {
      if (Error e = FlushOut()) return e;
    }
    unsigned char* t = out_.get() + out_len_;
    for (int i = 0; i < 4; ++i) t[i] = static_cast<unsigned char>(crc_ >> (8 * i));
    for (int i = 0; i < 4; ++i) t[4 + i] = static_cast<unsigned char>(isize_ >> (8 * i));
    out_len_ += 8;
    Error e = FlushOut();
    closed_ = true;
    return e;
  }

 private:
  explicit GzipWriter(std::shared_ptr<File> file)
      : file_(std::move(file)), out_(new unsigned char[kGzipOutSize]) {}

  // One deflate call into the free part of the output buffer, writing the
  // buffer to the file when it is full.
  Error Deflate(int flush) {
    zs_.next_out = out_.get() + out_len_;
    zs_.avail_out = static_cast<uInt>(kGzipOutSize - out_len_);
    int rc = deflate(&zs_, flush);
    out_len_ = kGzipOutSize - zs_.avail_out;
    if (rc == Z_STREAM_END) {
      finished_ = true;
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      err_ = Error::New(std::string("gzip: deflate failed: ") + zError(rc));
      return err_;
    }
    if (out_len_ == kGzipOutSize) return FlushOut();
    return Error();
  }

  Error FlushOut() {
    if (out_len_ == 0) return Error();
    Error e = file_->Write(std::string_view(reinterpret_cast<char*>(out_.get()), out_len_));
    out_len_ = 0;
    if (e) err_ = e;
    return e;
  }

  std::shared_ptr<File> file_;
  z_stream zs_{};
  bool initialized_ = false;
  bool finished_ = false;
  bool closed_ = false;
  std::unique_ptr<unsigned char[]> out_;
  size_t out_len_ = 0;
  uLong crc_ = crc32(0L, Z_NULL, 0);
  uint32_t isize_ = 0;
  Error err_;
};

// The tar stream: headers and content, zero padding, the end-of-archive
// blocks. A failure of the layer below is kept and returned by every later
// call; an incomplete entry fails every later header and the close.
class TarStream {
 public:
  explicit TarStream(std::shared_ptr<Writer> out) : out_(std::move(out)) {}

  Error WriteHeader(std::string_view name, int64_t size, int64_t mtime) {
    if (Error e = Usable()) return e;
    if (size < 0) return Error::New("tar: invalid entry size " + std::to_string(size));
    if (Error e = FinishEntry()) return e;
    if (Error e = Emit(BuildEntryHeader(name, size, mtime))) return e;
    remaining_ = size;
    pad_ = static_cast<int64_t>((kTarBlockSize - size % kTarBlockSize) % kTarBlockSize);
    return Error();
  }

  // Writes content of the current entry. Bytes beyond the declared size are
  // not written; the call then fails, and the entry is complete.
  Error Write(std::string_view data) {
    if (Error e = Usable()) return e;
    size_t n = static_cast<size_t>(std::min<int64_t>(remaining_, static_cast<int64_t>(data.size())));
    if (n > 0) {
      if (Error e = Emit(data.substr(0, n))) return e;
      remaining_ -= static_cast<int64_t>(n);
    }
    if (n < data.size()) {
      return Error::New("tar: write too long: " + std::to_string(data.size() - n) +
                        " bytes beyond the entry's size");
    }
    return Error();
  }

  Error Close() {
    if (err_) return err_;
    if (closed_) return Error();
    Error e = FinishEntry();
    for (int i = 0; i < 2 && !e; ++i) e = Emit(std::string_view(kZeroBlock, kTarBlockSize));
    closed_ = true;
    return e;
  }

 private:
  Error Usable() const {
    if (err_) return err_;
    if (closed_) return Error::New("tar: write after close");
    return Error();
  }

  // Completes the current entry with its zero padding.
  Error FinishEntry() {
    if (remaining_ > 0) {
      return Error::New("tar: missed writing " + std::to_string(remaining_) + " bytes");
    }
    if (pad_ > 0) {
      if (Error e = Emit(std::string_view(kZeroBlock, static_cast<size_t>(pad_)))) return e;
      pad_ = 0;
    }
    return Error();
  }

  Error Emit(std::string_view data) {
    Error e = out_->Write(data);
    if (e) err_ = e;
    return e;
  }

  std::shared_ptr<Writer> out_;
  int64_t remaining_ = 0;  // content bytes still owed to the current entry
  int64_t pad_ = 0;        // zero bytes that complete the current entry
  Error err_;
  bool closed_ = false;
};

// The entry's mtime: the clock rounded to the nearest second, half up.
int64_t EntryTime() {
  using namespace std::chrono;
  auto t = floor<seconds>(tarNow() + milliseconds(500));
  return t.time_since_epoch().count();
}

class tarWriter : public TarWriter {  // NOLINT(readability-identifier-naming)
 public:
  tarWriter(std::unique_ptr<TarStream> w, std::vector<std::function<Error()>> closeFns)
      : w(std::move(w)), closeFns(std::move(closeFns)) {}

  Error Close() override {
    for (auto& fn : closeFns) {
      if (Error e = fn()) return e;
    }
    return Error();
  }

  Error WriteBytes(const std::string& name, std::string_view data) override {
    int64_t mtime = EntryTime();
    if (Error e = w->WriteHeader(SafeEntryName(name), static_cast<int64_t>(data.size()), mtime)) {
      return e;
    }
    return w->Write(data);
  }

  Error WriteFromReader(const std::string& name, Reader& reader, int64_t size) override {
    int64_t mtime = EntryTime();
    if (Error e = w->WriteHeader(SafeEntryName(name), size, mtime)) return e;
    std::array<char, kCopyBufferSize> buf;
    while (true) {
      ReadResult r = reader.Read(buf.data(), buf.size());
      if (r.n > 0) {
        if (Error e = w->Write(std::string_view(buf.data(), r.n))) return e;
      }
      if (r.err) return r.err;
      if (r.eof) return Error();
    }
  }

 private:
  std::unique_ptr<TarStream> w;
  // Closes the tar stream, the compressor and the file, in this order.
  std::vector<std::function<Error()>> closeFns;
};

}  // namespace

Result<std::unique_ptr<TarWriter>> NewTarWriter(FileSystem& fs, const std::string& path) {
  // Empty an older file of the same name, and never write through a
  // symbolic link planted at the bundle's (predictable) path.
  auto opened = fs.OpenFile(path, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
  if (!opened.ok()) return opened.error();
  std::shared_ptr<File> file = std::move(opened).value();
  auto gz = GzipWriter::New(file);
  if (!gz.ok()) return gz.error();
  std::shared_ptr<GzipWriter> compressor = gz.value();
  auto stream = std::make_unique<TarStream>(compressor);
  TarStream* tar = stream.get();
  std::vector<std::function<Error()>> closeFns = {
      [tar] { return tar->Close(); },
      [compressor] { return compressor->Close(); },
      [file] { return file->Close(); },
  };
  return std::unique_ptr<TarWriter>(new tarWriter(std::move(stream), std::move(closeFns)));
}

}  // namespace meshgather
