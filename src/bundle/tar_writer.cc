#include "bundle/tar_writer.h"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "bundle/block_gzip.h"
#include "bundle/cpus.h"
#include "bundle/tar_format.h"

namespace meshgather {

std::function<std::chrono::system_clock::time_point()> tarNow = [] {
  return std::chrono::system_clock::now();
};

std::function<int()> tarThreads = UsableCpus;

Error TarWriter::WriteFromFile(const std::string& name, std::unique_ptr<ReadCloser> file,
                               int64_t size) {
  Error err = WriteFromReader(name, *file, size);
  IgnoreError(file->Close(), "only read from");
  return err;
}

Error TarWriter::Flush() { return Error(); }

namespace {

constexpr size_t kCopyBufferSize = 4096;
// Entries handed over with WriteFromFile are read in larger pieces.
constexpr size_t kFileBufferSize = 64 * 1024;
// Entries handed over and not yet started; with the one being written and
// the one the caller prepares, at most three files are held at once.
constexpr size_t kMaxQueuedFiles = 1;

const char kZeroBlock[kTarBlockSize] = {};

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
    size_t n =
        static_cast<size_t>(std::min<int64_t>(remaining_, static_cast<int64_t>(data.size())));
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

  // The failure of the layer below, kept for every later call.
  const Error& Kept() const { return err_; }
  // Keeps a failure of the layer below that showed outside a write.
  void Keep(const Error& e) {
    if (!err_) err_ = e;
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

// Copies `reader` into the current entry through `buf` until the reader's
// end; stops early when `stop` is set.
Error CopyInto(TarStream& w, Reader& reader, char* buf, size_t len,
               const std::atomic<bool>* stop = nullptr) {
  while (stop == nullptr || !stop->load(std::memory_order_relaxed)) {
    ReadResult r = reader.Read(buf, len);
    if (r.n > 0) {
      if (Error e = w.Write(std::string_view(buf, r.n))) return e;
    }
    if (r.err) return r.err;
    if (r.eof) return Error();
  }
  return Error::New("tar: writer destroyed with an entry unfinished");
}

class GzipTarWriter : public TarWriter {
 public:
  GzipTarWriter(std::unique_ptr<TarStream> stream, std::vector<std::function<Error()>> close_steps,
                std::shared_ptr<BlockGzipWriter> compressor, FileSystem* fs, std::string partial)
      : stream_(std::move(stream)),
        close_steps_(std::move(close_steps)),
        compressor_(std::move(compressor)),
        fs_(fs),
        partial_(std::move(partial)) {}

  ~GzipTarWriter() override {
    std::deque<QueuedFile> dropped;
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
      stopping_ = true;
      dropped.swap(queue_);
    }
    cv_.notify_all();
    if (feeder_.joinable()) feeder_.join();
    for (QueuedFile& q : dropped)
      IgnoreError(q.file->Close(), "only read from, and the archive is dropped");
    Discard();
  }

  Error Close() override {
    Error e = WaitIdle();
    for (size_t i = 0; i < close_steps_.size() && !e; ++i) e = close_steps_[i]();
    if (e) {
      Discard();
    } else {
      partial_.clear();  // published
    }
    return e;
  }

  Error WriteBytes(const std::string& name, std::string_view data) override {
    int64_t mtime = EntryTime();
    if (Error e = WaitIdle()) return e;
    if (Error e =
            stream_->WriteHeader(SafeEntryName(name), static_cast<int64_t>(data.size()), mtime)) {
      return e;
    }
    return stream_->Write(data);
  }

  Error WriteFromReader(const std::string& name, Reader& reader, int64_t size) override {
    int64_t mtime = EntryTime();
    if (Error e = WaitIdle()) return e;
    if (Error e = stream_->WriteHeader(SafeEntryName(name), size, mtime)) return e;
    char buf[kCopyBufferSize];
    return CopyInto(*stream_, reader, buf, sizeof buf);
  }

  Error WriteFromFile(const std::string& name, std::unique_ptr<ReadCloser> file,
                      int64_t size) override {
    int64_t mtime = EntryTime();
    std::unique_lock<std::mutex> lock(mu_);
    if (async_err_) {
      Error e = TakeAsyncError();
      lock.unlock();
      IgnoreError(file->Close(), "only read from");
      return e;
    }
    // A failure of the archive is kept: while the stream is idle it is this
    // thread's to look at, else the feeder's last word on it counts.
    Error kept = queue_.empty() && !busy_ ? stream_->Kept() : kept_;
    if (kept) {
      lock.unlock();
      IgnoreError(file->Close(), "only read from");
      return kept;
    }
    cv_.wait(lock, [this] { return queue_.size() < kMaxQueuedFiles; });
    queue_.push_back(QueuedFile{name, std::move(file), size, mtime});
    if (!feeder_.joinable()) feeder_ = std::thread([this] { Feed(); });
    lock.unlock();
    cv_.notify_all();
    return Error();
  }

  Error Flush() override {
    if (Error e = WaitIdle()) return e;
    if (Error e = stream_->Kept()) return e;
    // What is compressed reaches the file now, so that a full disk shows
    // here rather than with a later entry.
    Error e = compressor_->Flush();
    if (e) stream_->Keep(e);
    return e;
  }

 private:
  struct QueuedFile {
    std::string name;
    std::unique_ptr<ReadCloser> file;
    int64_t size;
    int64_t mtime;
  };

  // Waits until the entries handed over are written; returns their failure
  // that no call has returned yet. Afterwards the stream is this thread's.
  Error WaitIdle() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return queue_.empty() && !busy_; });
    return TakeAsyncError();
  }

  Error TakeAsyncError() {
    Error e = std::move(async_err_);
    async_err_ = Error();
    return e;
  }

  // The background thread: writes the entries handed over, one after
  // another, and keeps the first failure for the caller's next call.
  void Feed() {
    std::unique_ptr<char[]> buf(new char[kFileBufferSize]);
    std::unique_lock<std::mutex> lock(mu_);
    while (true) {
      cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      QueuedFile q = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
      lock.unlock();
      cv_.notify_all();  // room in the queue
      Error err = stream_->WriteHeader(SafeEntryName(q.name), q.size, q.mtime);
      if (!err) err = CopyInto(*stream_, *q.file, buf.get(), kFileBufferSize, &stopping_);
      IgnoreError(q.file->Close(), "only read from");
      q.file.reset();
      lock.lock();
      if (err && !async_err_) async_err_ = err;
      kept_ = stream_->Kept();
      busy_ = false;
      cv_.notify_all();
    }
  }

  // Removes the unfinished archive: a bundle is published whole or not at
  // all. Its descriptor, if still open, goes with the writer.
  void Discard() {
    if (partial_.empty()) return;
    IgnoreError(fs_->Remove(partial_), "nothing more can be done about a file that stays");
    partial_.clear();
  }

  std::unique_ptr<TarStream> stream_;
  // Closes the tar stream, the compressor and the file, in this order, then
  // gives the file its final name.
  std::vector<std::function<Error()>> close_steps_;
  std::shared_ptr<BlockGzipWriter> compressor_;
  FileSystem* fs_;
  std::string partial_;  // the file being written; "" once published or removed

  // Entries handed over with WriteFromFile. While the feeder is busy or
  // the queue holds an entry, only the feeder touches `stream_`.
  std::mutex mu_;
  std::condition_variable cv_;  // any change of the fields below
  std::deque<QueuedFile> queue_;
  bool busy_ = false;
  bool stop_ = false;
  Error async_err_;
  Error kept_;  // the stream's kept failure after the feeder's last entry
  std::atomic<bool> stopping_{false};
  std::thread feeder_;
};

}  // namespace

Result<std::unique_ptr<TarWriter>> NewTarWriter(FileSystem& fs, const std::string& path) {
  // An older file of the bundle's name is never replaced, and nothing is
  // written through a symbolic link planted at the (predictable) path.
  if (Error taken = NameFree(fs, path)) return taken;
  // The archive grows under a temporary name beside the final one and gets
  // that name only when it is complete. Its failure to open names the
  // bundle: the directory is what the user can mend.
  const std::string partial = path + kPartialSuffix;
  auto opened = fs.OpenFile(partial, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
  if (!opened.ok()) {
    int code = opened.error().code();
    return code > 0 ? Error::FromErrno("open", path, code) : opened.error();
  }
  std::shared_ptr<File> file = std::move(opened).value();
  auto gz = BlockGzipWriter::New(file, tarThreads());
  if (!gz.ok()) {
    IgnoreError(fs.Remove(partial), "the archive was never started");
    return gz.error();
  }
  std::shared_ptr<BlockGzipWriter> compressor = std::move(gz).value();
  auto stream = std::make_unique<TarStream>(compressor);
  TarStream* tar = stream.get();
  FileSystem* files = &fs;
  std::vector<std::function<Error()>> close_steps = {
      [tar] { return tar->Close(); },
      [compressor] { return compressor->Close(); },
      [file] { return file->Close(); },
      [files, partial, path] { return files->RenameNoReplace(partial, path); },
  };
  return std::unique_ptr<TarWriter>(
      new GzipTarWriter(std::move(stream), std::move(close_steps), compressor, &fs, partial));
}

}  // namespace meshgather
