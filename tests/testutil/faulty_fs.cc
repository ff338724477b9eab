/*
 * Hands each file operation to the operating system's file system unless a public switch makes it
 * fail first, and records paths for the test to read. Apart from spools with unlimited room,
 * opened files come back inside a FaultyFile, which looks at the write and close switches on each
 * call, so a test can flip them while a file is open. `refuse_all` is checked before anything else
 * in every operation. The counts and kept bytes sit behind a mutex; the switches and path lists do
 * not, so change and read those only while no other thread uses the file system.
 */
#include "testutil/faulty_fs.h"

#include <errno.h>

#include <algorithm>
#include <string_view>
#include <utility>

namespace meshgather::testing {

// One file of the fake: fails its writes past its room or on demand, its
// close on demand, and counts what is asked of it when `counted`.
class FaultyFileSystem::FaultyFile : public File {
 public:
  // `room` is copied here, so each file has its own allowance and a later change to `room` reaches
  // only files made after it. The pointer to the file system is kept for the switches and counts.
  FaultyFile(std::unique_ptr<File> f, const FaultyFileSystem* fs, bool faults, bool counted)
      : f_(std::move(f)), fs_(fs), room_(fs->room), faults_(faults), counted_(counted) {}
  const std::string& Name() const override { return f_->Name(); }
  Error SeekStart() override { return f_->SeekStart(); }
  ReadResult Read(char* buf, size_t len) override { return f_->Read(buf, len); }
  Error Close() override {
    if (counted_) {
      std::lock_guard<std::mutex> lock(fs_->counts_.mu);
      ++fs_->counts_.closes;
    }
    // The real close runs first, so the underlying file is closed even when the test asks for an
    // error. The demanded error then replaces whatever the real close returned.
    Error err = f_->Close();
    if (faults_ && fs_->fail_close) return Error::New("close " + Name() + ": input/output error");
    return err;
  }
  Error Write(std::string_view data) override {
    // Counted before any failure is decided, so writes() includes the writes that fail.
    if (counted_) {
      std::lock_guard<std::mutex> lock(fs_->counts_.mu);
      ++fs_->counts_.writes;
    }
    if (faults_ && fs_->fail_write) {
      return Error::New("write " + Name() + ": no space left on device");
    }
    const auto size = static_cast<int64_t>(data.size());
    // With room 10, a write of 4 bytes leaves 6; a following write of 8 puts 6 bytes in the file,
    // leaves 0 and returns the error below. The comparison is in int64_t because the default room
    // is INT64_MAX.
    const auto fits = static_cast<size_t>(std::min<int64_t>(room_, size));
    if (Error e = f_->Write(data.substr(0, fits))) return e;
    room_ -= static_cast<int64_t>(fits);
    if (counted_ && fs_->keep_written) {
      std::lock_guard<std::mutex> lock(fs_->counts_.mu);
      // Only the part that fitted is kept, so written() leaves out the bytes a short write
      // refused.
      fs_->counts_.data.append(data.substr(0, fits));
    }
    if (fits < data.size()) return Error::New("write " + Name() + ": no space left on device");
    return Error();
  }

 private:
  std::unique_ptr<File> f_;
  const FaultyFileSystem* fs_;
  int64_t room_;
  bool faults_;   // fail_write and fail_close apply
  bool counted_;  // a file made by OpenFile
};

FaultyFileSystem::FaultyFileSystem() : os_(NewOsFileSystem()) {}

Result<std::unique_ptr<File>> FaultyFileSystem::OpenFile(const std::string& path, int flags,
                                                         mode_t perm) {
  if (refuse_all) return Refuse(path);
  // Noted before the real open, so the flags and mode are there even if that open fails. A refused
  // open leaves the previous values in place.
  open_flags = flags;
  open_perm = perm;
  return Wrap(os_->OpenFile(path, flags, perm), true);
}

Result<std::unique_ptr<File>> FaultyFileSystem::Create(const std::string& path) {
  if (refuse_all) return Refuse(path);
  // Recorded before the outcome is known, so `created` also names attempts that failed. CreateTemp
  // differs: it can record a name only once the file exists.
  created.push_back(path);
  if (fail_create) return Error::New("open " + path + ": permission denied");
  return Wrap(os_->Create(path), false);
}

Result<std::unique_ptr<File>> FaultyFileSystem::CreateTemp(const std::string& dir,
                                                           const std::string& prefix) {
  if (refuse_all) return Refuse(dir);
  // Tested before the spool check, so a negative room stops spools too, whatever `fail_spools`
  // says.
  if (room < 0) return Error::New("open " + dir + "/" + prefix + ": read-only file system");
  if (IsSpoolPrefix(prefix)) {
    if (fail_spools) return Error::New("open " + dir + "/" + prefix + ": permission denied");
    auto f = os_->CreateTemp(dir, prefix);
    if (!f.ok()) return f;
    spools.push_back((*f)->Name());
    // With unlimited room a spool has nothing to fail and needs no wrapper. Otherwise the wrapper
    // gets `faults` false: the room limit holds, but `fail_write` and `fail_close` do not touch
    // it.
    if (room == INT64_MAX) return f;
    return std::unique_ptr<File>(new FaultyFile(std::move(*f), this, false, false));
  }
  if (fail_create_temp) return Error::New("open " + dir + "/" + prefix + ": permission denied");
  auto f = os_->CreateTemp(dir, prefix);
  if (!f.ok()) return f;
  created.push_back((*f)->Name());
  return Wrap(std::move(f), false);
}

Error FaultyFileSystem::Remove(const std::string& path) {
  if (refuse_all) return Refuse(path);
  // A spool is recognised by the exact path CreateTemp returned. Its removal is left out of
  // `removed`, so tests can compare that list without the spools in it.
  if (std::find(spools.begin(), spools.end(), path) != spools.end()) {
    if (fail_spools) return Error::New("remove " + path + ": device or resource busy");
    return os_->Remove(path);
  }
  removed.push_back(path);
  if (fail_remove) return Error::New("remove " + path + ": device or resource busy");
  return os_->Remove(path);
}

Error FaultyFileSystem::RemoveAll(const std::string& path) {
  if (refuse_all) return Refuse(path);
  removed_all.push_back(path);
  if (fail_remove_all) return Error::New("unlinkat " + path + ": device or resource busy");
  return os_->RemoveAll(path);
}

Error FaultyFileSystem::RenameNoReplace(const std::string& from, const std::string& to) {
  if (refuse_all) return Refuse(from);
  return os_->RenameNoReplace(from, to);
}

int FaultyFileSystem::writes() const {
  std::lock_guard<std::mutex> lock(counts_.mu);
  return counts_.writes;
}

int FaultyFileSystem::closes() const {
  std::lock_guard<std::mutex> lock(counts_.mu);
  return counts_.closes;
}

std::string FaultyFileSystem::written() const {
  std::lock_guard<std::mutex> lock(counts_.mu);
  return counts_.data;
}

bool FaultyFileSystem::IsSpoolPrefix(const std::string& prefix) const {
  // The whole prefix must be equal: a listed "ab" does not make "abc" a spool.
  return std::find(spool_prefixes.begin(), spool_prefixes.end(), prefix) != spool_prefixes.end();
}

Result<std::unique_ptr<File>> FaultyFileSystem::Wrap(Result<std::unique_ptr<File>> f,
                                                     bool counted) {
  // A failed open goes back unchanged, since there is no file to wrap.
  if (!f.ok()) return f;
  return std::unique_ptr<File>(new FaultyFile(std::move(*f), this, true, counted));
}

Error FaultyFileSystem::Refuse(const std::string& path) {
  // The error says "open" whichever operation was refused. CreateTemp passes its directory here
  // and RenameNoReplace its source path.
  refused.push_back(path);
  return Error::FromErrno("open", path, EROFS);
}

}  // namespace meshgather::testing
