// Files and writers in memory, for tests that hand the code under test a
// File or a Writer and read back what it wrote.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/fs.h"
#include "base/io.h"

namespace meshgather::testing {

// A File over a string: writes append, reads go from the read position,
// which SeekStart moves back to the start.
class MemoryFile : public File {
 public:
  explicit MemoryFile(std::string name = "memory") : name_(std::move(name)) {}
  const std::string& Name() const override { return name_; }
  Error Write(std::string_view data) override {
    data_.append(data);
    return Error();
  }
  ReadResult Read(char* buf, size_t len) override {
    ReadResult r;
    r.n = std::min(len, data_.size() - pos_);
    if (r.n > 0) std::memcpy(buf, data_.data() + pos_, r.n);
    pos_ += r.n;
    r.eof = pos_ == data_.size();
    return r;
  }
  Error SeekStart() override {
    pos_ = 0;
    return Error();
  }
  Error Close() override { return Error(); }
  const std::string& data() const { return data_; }

 private:
  std::string name_;
  std::string data_;
  size_t pos_ = 0;
};

// A Writer that keeps what it is given and counts the writes it is asked
// for. Once `room` bytes are in, every write that would go past them fails
// with `failure` and keeps nothing (room 0: every write fails). Safe to
// write from one thread while another reads.
class RecordingWriter : public Writer {
 public:
  explicit RecordingWriter(size_t room = SIZE_MAX,
                           std::string failure = "write mem: no space left on device")
      : room_(room), failure_(std::move(failure)) {}

  Error Write(std::string_view data) override {
    std::lock_guard<std::mutex> lock(mu_);
    ++writes_;
    if (data_.size() + data.size() > room_) return Error::New(failure_);
    data_.append(data);
    return Error();
  }

  std::string data() const {
    std::lock_guard<std::mutex> lock(mu_);
    return data_;
  }
  int writes() const {
    std::lock_guard<std::mutex> lock(mu_);
    return writes_;
  }
  // Changes the room from the next write on.
  void set_room(size_t room) {
    std::lock_guard<std::mutex> lock(mu_);
    room_ = room;
  }

 private:
  mutable std::mutex mu_;
  std::string data_;
  int writes_ = 0;
  size_t room_;
  std::string failure_;
};

}  // namespace meshgather::testing
