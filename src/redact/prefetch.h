// Private to redact/. The bundle read ahead on a thread of its own, so that
// decompressing the input overlaps redacting what was read before.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/result.h"
#include "reader/bundle.h"

namespace meshgather::redact {

// BundleStream's entries and bytes, read up to kAhead bytes ahead.
class PrefetchStream : public Reader {
 public:
  static constexpr size_t kChunk = 256 * 1024;
  static constexpr size_t kAhead = 4 << 20;

  explicit PrefetchStream(std::unique_ptr<BundleStream> stream);
  // Stops the reading thread and waits for it.
  ~PrefetchStream() override;

  // As BundleStream::Next: the next entry (what is left of the current one
  // is skipped), nullptr after the last one, or the stream's failure.
  Result<const BundleEntry*> Next();
  // The bytes of the current entry.
  ReadResult Read(char* buf, size_t len) override;
  // The stream's notes on skipped entries, once Next returned nullptr.
  const std::vector<std::string>& notes() const { return notes_; }

 private:
  enum class Kind { kEntry, kData, kEntryEnd, kEnd, kError };
  struct Item {
    Kind kind;
    BundleEntry entry;
    std::string data;
    Error err;
  };

  static size_t Cost(const Item& item);
  void Produce();
  bool Push(Item item);
  Item Pop();

  std::unique_ptr<BundleStream> stream_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> queue_;
  size_t queued_bytes_ = 0;
  bool cancel_ = false;
  std::thread thread_;

  // the consumer's side
  BundleEntry entry_;
  bool in_entry_ = false;
  bool finished_ = false;
  Error final_err_;
  std::string chunk_;
  size_t chunk_pos_ = 0;
  std::vector<std::string> notes_;
};

}  // namespace meshgather::redact
