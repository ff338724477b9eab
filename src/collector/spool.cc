#include "collector/spool.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace meshgather {
namespace {

// A spool file that moves into memory when the disk takes no more bytes
// (or when there is no file at all): what was written so far is read back
// and kept with the rest, as all of it was kept before spooling.
class Spool : public File {
 public:
  Spool(std::unique_ptr<File> disk, std::string name) : disk_(std::move(disk)), name_(std::move(name)) {}

  const std::string& Name() const override { return disk_ ? disk_->Name() : name_; }

  Error Write(std::string_view data) override {
    if (disk_) {
      Error err = disk_->Write(data);
      if (!err) {
        written_ += data.size();
        return err;
      }
      if (Error e = ToMemory()) return err;
    }
    memory_.append(data);
    return Error();
  }

  ReadResult Read(char* buf, size_t len) override {
    if (disk_) return disk_->Read(buf, len);
    ReadResult r;
    r.n = std::min(len, memory_.size() - pos_);
    if (r.n > 0) std::memcpy(buf, memory_.data() + pos_, r.n);
    pos_ += r.n;
    r.eof = pos_ == memory_.size();
    return r;
  }

  Error SeekStart() override {
    if (disk_) return disk_->SeekStart();
    pos_ = 0;
    return Error();
  }

  Error Close() override {
    std::string().swap(memory_);
    pos_ = 0;
    if (!disk_) return Error();
    Error err = disk_->Close();
    disk_.reset();
    return err;
  }

 private:
  // Reads back the bytes the disk took.
  Error ToMemory() {
    std::string kept(written_, '\0');
    Error err = disk_->SeekStart();
    size_t got = 0;
    while (!err && got < kept.size()) {
      ReadResult r = disk_->Read(kept.data() + got, kept.size() - got);
      got += r.n;
      err = r.err;
      if (!err && r.eof && got < kept.size()) err = Error::New("spool " + Name() + " ended early");
    }
    if (err) return err;
    name_ = disk_->Name();
    (void)disk_->Close();
    disk_.reset();
    memory_ = std::move(kept);
    return Error();
  }

  std::unique_ptr<File> disk_;  // null once in memory
  std::string name_;
  size_t written_ = 0;
  std::string memory_;
  size_t pos_ = 0;
};

}  // namespace

std::unique_ptr<File> NewSpool(FileSystem& fs, Logger& logger, const std::string& prefix) {
  Result<std::unique_ptr<File>> made = fs.CreateTemp(".", prefix);
  if (!made.ok()) return std::make_unique<Spool>(nullptr, prefix);
  std::unique_ptr<File> file = std::move(made).value();
  if (fs.Remove(file->Name())) logger.LogError("Failed to remove temporary file", {{"name", file->Name()}});
  return std::make_unique<Spool>(std::move(file), prefix);
}

Error WriteSpooled(TarWriter& archive, const std::string& name, std::unique_ptr<File> spool,
                   int64_t size) {
  if (Error e = spool->SeekStart()) return e;
  if (Error e = archive.WriteFromFile(name, std::move(spool), size)) return e;
  return archive.Flush();
}

}  // namespace meshgather
