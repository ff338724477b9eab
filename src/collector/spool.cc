#include "collector/spool.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

namespace meshgather {
namespace {

// A spool file that moves into memory when the disk takes no more bytes
// (or when there is no file at all): what was written so far is read back
// and kept with the rest, as all of it was kept before spooling.
class Spool : public File {
 public:
  Spool(std::unique_ptr<File> disk, std::string name)
      : disk_(std::move(disk)), name_(std::move(name)) {}
  // Held in `front` up to its capacity; `make` gives the file (or null)
  // once more come.
  Spool(std::string* front, std::function<std::unique_ptr<File>()> make, std::string name)
      : name_(std::move(name)), front_(front), make_(std::move(make)) {
    front_->clear();
  }

  const std::string& Name() const override { return disk_ ? disk_->Name() : name_; }

  // The bytes written, while no file holds them.
  std::optional<std::string_view> Held() const {
    if (disk_) return std::nullopt;
    return std::string_view(front_ ? *front_ : memory_);
  }

  Error Write(std::string_view data) override {
    if (front_) {
      if (data.size() <= front_->capacity() - front_->size()) {
        front_->append(data);
        return Error();
      }
      FromFront();
    }
    if (disk_) {
      Error err = disk_->Write(data);
      if (!err) {
        written_ += data.size();
        return err;
      }
      if (Error e = ToMemory()) {
        IgnoreError(e, "the disk's failure to take the bytes is the one returned");
        return err;
      }
    }
    memory_.append(data);
    return Error();
  }

  ReadResult Read(char* buf, size_t len) override {
    if (disk_) return disk_->Read(buf, len);
    const std::string_view held = *Held();
    ReadResult r;
    r.n = std::min(len, held.size() - pos_);
    if (r.n > 0) std::memcpy(buf, held.data() + pos_, r.n);
    pos_ += r.n;
    r.eof = pos_ == held.size();
    return r;
  }

  Error SeekStart() override {
    if (disk_) return disk_->SeekStart();
    pos_ = 0;
    return Error();
  }

  Error Close() override {
    if (front_) front_->clear();
    front_ = nullptr;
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
    IgnoreError(disk_->Close(), "an unlinked file whose content is already read back");
    disk_.reset();
    memory_ = std::move(kept);
    return Error();
  }

  // Moves what `front_` holds to the file `make_` gives, or to memory_
  // where there is no file or the disk does not take it. The read
  // position goes back to the start.
  void FromFront() {
    std::unique_ptr<File> file = make_();
    make_ = nullptr;
    std::string_view held(*front_);
    if (file && !held.empty()) {
      if (Error e = file->Write(held)) {
        IgnoreError(file->Close(), "an unlinked spool file that took not all of its first bytes");
        file.reset();
      }
    }
    if (file) {
      written_ = held.size();
      disk_ = std::move(file);
    } else {
      memory_.assign(held);
    }
    front_->clear();
    front_ = nullptr;
    pos_ = 0;
  }

  std::unique_ptr<File> disk_;  // null while in memory
  std::string name_;
  std::string* front_ = nullptr;                 // the caller's memory, while the bytes fit in it
  std::function<std::unique_ptr<File>()> make_;  // the file, made once they do not
  size_t written_ = 0;
  std::string memory_;
  size_t pos_ = 0;
};

}  // namespace

namespace {

// The spool's file, unlinked at once; null where the directory takes none.
std::unique_ptr<File> MakeSpoolFile(FileSystem& fs, Logger& logger, const std::string& prefix) {
  Result<std::unique_ptr<File>> made = fs.CreateTemp(".", prefix);
  if (!made.ok()) {
    IgnoreError(made.error(), "the spool holds its bytes in memory instead");
    return nullptr;
  }
  std::unique_ptr<File> file = std::move(made).value();
  if (Error e = fs.Remove(file->Name())) {
    IgnoreError(e, "the log line names the file, which the user can remove");
    logger.LogError("Failed to remove temporary file", {{"name", file->Name()}});
  }
  return file;
}

}  // namespace

std::unique_ptr<File> NewSpool(FileSystem& fs, Logger& logger, const std::string& prefix) {
  return std::make_unique<Spool>(MakeSpoolFile(fs, logger, prefix), prefix);
}

std::unique_ptr<File> NewSpool(FileSystem& fs, Logger& logger, const std::string& prefix,
                               std::string* memory) {
  return std::make_unique<Spool>(
      memory, [&fs, &logger, prefix] { return MakeSpoolFile(fs, logger, prefix); }, prefix);
}

Error WriteSpooled(TarWriter& archive, const std::string& name, std::unique_ptr<File> spool,
                   int64_t size) {
  // Bytes that never reached a file go in from memory, on this thread:
  // the entry is complete when the call returns, and the compression of
  // its last blocks goes on beside the next request.
  if (auto* held = dynamic_cast<Spool*>(spool.get())) {
    std::optional<std::string_view> bytes = held->Held();
    if (bytes && static_cast<int64_t>(bytes->size()) >= size) {
      Error err = archive.WriteBytes(name, bytes->substr(0, static_cast<size_t>(size)));
      IgnoreError(spool->Close(), "held in memory");
      return err;
    }
  }
  if (Error e = spool->SeekStart()) return e;
  if (Error e = archive.WriteFromFile(name, std::move(spool), size)) return e;
  return archive.Flush();
}

}  // namespace meshgather
