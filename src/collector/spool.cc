#include "collector/spool.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace meshgather {
namespace {

// A spool held in memory.
class MemoryFile : public File {
 public:
  explicit MemoryFile(std::string name) : name_(std::move(name)) {}
  const std::string& Name() const override { return name_; }
  ReadResult Read(char* buf, size_t len) override {
    ReadResult r;
    r.n = std::min(len, data_.size() - pos_);
    if (r.n > 0) std::memcpy(buf, data_.data() + pos_, r.n);
    pos_ += r.n;
    r.eof = pos_ == data_.size();
    return r;
  }
  Error Write(std::string_view data) override {
    data_.append(data);
    return Error();
  }
  Error SeekStart() override {
    pos_ = 0;
    return Error();
  }
  Error Close() override {
    std::string().swap(data_);
    pos_ = 0;
    return Error();
  }

 private:
  std::string name_;
  std::string data_;
  size_t pos_ = 0;
};

}  // namespace

std::unique_ptr<File> NewSpool(FileSystem& fs, Logger& logger, const std::string& prefix) {
  Result<std::unique_ptr<File>> made = fs.CreateTemp(".", prefix);
  if (!made.ok()) return std::make_unique<MemoryFile>(prefix);
  std::unique_ptr<File> file = std::move(made).value();
  if (fs.Remove(file->Name())) logger.LogError("Failed to remove temporary file", {{"name", file->Name()}});
  return file;
}

Error WriteSpooled(TarWriter& archive, const std::string& name, std::unique_ptr<File> spool,
                   int64_t size) {
  if (Error e = spool->SeekStart()) return e;
  if (Error e = archive.WriteFromFile(name, std::move(spool), size)) return e;
  return archive.Flush();
}

}  // namespace meshgather
