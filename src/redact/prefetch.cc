#include "redact/prefetch.h"

#include <cstring>

namespace meshgather::redact {

PrefetchStream::PrefetchStream(std::unique_ptr<BundleStream> stream) : stream_(std::move(stream)) {
  thread_ = std::thread([this] { Produce(); });
}

PrefetchStream::~PrefetchStream() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    cancel_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

// What an item holds in memory, for the bound on what is read ahead: its
// bytes' buffer and the item itself (many small entries count too).
size_t PrefetchStream::Cost(const Item& item) {
  return item.data.capacity() + sizeof(Item) + item.entry.name.capacity();
}

bool PrefetchStream::Push(Item item) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return cancel_ || queued_bytes_ < kAhead; });
  if (cancel_) return false;
  queued_bytes_ += Cost(item);
  queue_.push_back(std::move(item));
  lock.unlock();
  cv_.notify_all();
  return true;
}

PrefetchStream::Item PrefetchStream::Pop() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return !queue_.empty(); });
  Item item = std::move(queue_.front());
  queue_.pop_front();
  queued_bytes_ -= Cost(item);
  lock.unlock();
  cv_.notify_all();
  return item;
}

void PrefetchStream::Produce() {
  while (true) {
    auto next = stream_->Next();
    if (!next.ok()) {
      Push(Item{Kind::kError, {}, {}, next.error()});
      return;
    }
    if (next.value() == nullptr) {
      Push(Item{Kind::kEnd, {}, {}, Error()});
      return;
    }
    if (!Push(Item{Kind::kEntry, *next.value(), {}, Error()})) return;
    while (true) {
      std::string chunk(kChunk, '\0');
      size_t filled = 0;
      ReadResult r;
      // fill the chunk, so that the queue holds few large pieces
      while (filled < kChunk) {
        r = stream_->Read(chunk.data() + filled, kChunk - filled);
        filled += r.n;
        if (r.eof || r.err) break;
      }
      chunk.resize(filled);
      // a small entry's bytes do not keep a whole chunk's memory
      if (filled < kChunk / 2) chunk.shrink_to_fit();
      if (!chunk.empty() && !Push(Item{Kind::kData, {}, std::move(chunk), Error()})) return;
      if (r.err) {
        Push(Item{Kind::kError, {}, {}, r.err});
        return;
      }
      if (r.eof) break;
    }
    if (!Push(Item{Kind::kEntryEnd, {}, {}, Error()})) return;
  }
}

Result<const BundleEntry*> PrefetchStream::Next() {
  if (finished_) {
    if (final_err_) return final_err_;
    return static_cast<const BundleEntry*>(nullptr);
  }
  while (true) {
    Item item = Pop();
    switch (item.kind) {
      case Kind::kData:
      case Kind::kEntryEnd:
        continue;  // the rest of an entry left unread
      case Kind::kEntry:
        entry_ = std::move(item.entry);
        in_entry_ = true;
        chunk_.clear();
        chunk_pos_ = 0;
        return static_cast<const BundleEntry*>(&entry_);
      case Kind::kEnd:
        finished_ = true;
        in_entry_ = false;
        // the reading thread no longer touches the stream once it said kEnd
        notes_ = stream_->notes();
        return static_cast<const BundleEntry*>(nullptr);
      case Kind::kError:
        finished_ = true;
        in_entry_ = false;
        final_err_ = item.err;
        return item.err;
    }
  }
}

ReadResult PrefetchStream::Read(char* buf, size_t len) {
  ReadResult r;
  if (!in_entry_) {
    r.eof = true;
    return r;
  }
  while (chunk_pos_ >= chunk_.size()) {
    Item item = Pop();
    if (item.kind == Kind::kData) {
      chunk_ = std::move(item.data);
      chunk_pos_ = 0;
      continue;
    }
    in_entry_ = false;
    if (item.kind == Kind::kError) {
      finished_ = true;
      final_err_ = item.err;
      r.err = item.err;
      return r;
    }
    // kEntryEnd (kEntry or kEnd cannot come before it)
    r.eof = true;
    return r;
  }
  r.n = std::min(len, chunk_.size() - chunk_pos_);
  std::memcpy(buf, chunk_.data() + chunk_pos_, r.n);
  chunk_pos_ += r.n;
  return r;
}

}  // namespace meshgather::redact
