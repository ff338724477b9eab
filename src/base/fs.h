// The file-system seam. Every file that a collection creates, the bundle
// included, is made through a FileSystem, so tests can substitute one that
// records calls or fails on demand.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/io.h"
#include "base/result.h"

namespace meshgather {

class File : public ReadCloser, public Writer {
 public:
  // The path the file was opened with.
  virtual const std::string& Name() const = 0;
  // Moves the position back to the start of the file.
  virtual Error SeekStart() = 0;
  // Takes an exclusive advisory lock (flock(2)) on the file without
  // waiting; it is held until the file is closed. Each open of a file is a
  // holder of its own, in this process or another. Fails with kind kBusy
  // when another holder has the lock, and with kind kNotExist ("lock
  // <name>: no such file or directory") when the file was removed before
  // the lock was taken. A file that no other process can see has nothing
  // to lock: the default succeeds.
  virtual Error TryLock() { return Error(); }
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // open(2): `flags` are O_* flags, `perm` the mode bits before the umask.
  // Failures read "open <path>: <reason>".
  virtual Result<std::unique_ptr<File>> OpenFile(const std::string& path, int flags,
                                                 mode_t perm) = 0;
  // Creates or empties `path` for reading and writing, mode 0666 before the
  // umask.
  virtual Result<std::unique_ptr<File>> Create(const std::string& path) = 0;
  // Creates a new file in `dir` named `prefix` and nine random digits,
  // exclusively, for reading and writing, mode 0600; draws another name on a
  // clash, up to 10,000 attempts.
  virtual Result<std::unique_ptr<File>> CreateTemp(const std::string& dir,
                                                   const std::string& prefix) = 0;
  // Removes one file or empty directory. Failures read "remove <path>: ...".
  virtual Error Remove(const std::string& path) = 0;
  // Removes `path` and everything below it; a missing path is no failure.
  virtual Error RemoveAll(const std::string& path) = 0;
  // Gives the file `from` the name `to` in one step, unless something has
  // that name already: then it fails with kind kExist and changes nothing.
  // Failures read "rename <from> <to>: <reason>".
  virtual Error RenameNoReplace(const std::string& from, const std::string& to) = 0;
};

// Whether the name `path` is free: the empty error when nothing has it,
// else "open <path>: file exists" (kind kExist) or the failure that looking
// at it gave ("open <path>: too many levels of symbolic links" for a
// link). Looks through `fs` without following a link or blocking on a
// named pipe.
Error NameFree(FileSystem& fs, const std::string& path);

// The operating system's file system.
std::unique_ptr<FileSystem> NewOsFileSystem();

// Removes one file or empty directory, as FileSystem::Remove does on the
// operating system. Failures read "remove <path>: <reason>".
Error RemovePath(const std::string& path);

// RemovePath, unless another holder has the file locked (File::TryLock):
// then it fails with kind kBusy ("remove <path>: resource temporarily
// unavailable") and removes nothing. The lock is taken for the removal, so
// a holder that locks the file meanwhile finds it gone (kNotExist). A file
// that cannot be opened or locked at all (no read permission, a file system
// without locks) is removed as RemovePath does.
Error RemoveUnlessLocked(const std::string& path);

// Writes all of `data` to `fd`, retrying short writes and interruptions.
// Failures read "write <name>: <reason>".
Error WriteAll(int fd, std::string_view data, const std::string& name);

// A Writer onto a descriptor it does not own. Its failures name the
// descriptor "/dev/stdout", "/dev/stderr" or "fd N"; a failed write may
// leave part of the data written.
class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd);
  Error Write(std::string_view data) override { return WriteAll(fd_, data, name_); }

 private:
  int fd_;
  std::string name_;
};

// Reads `fd` from where it stands to its end into `*out`, keeping at most
// `limit` bytes. Failures read "read <name>: <reason>"; a longer input fails
// as soon as it is seen to be, with "read <name>: file too large (over N
// bytes)".
Error ReadAll(int fd, const std::string& name, std::string* out, size_t limit = SIZE_MAX);

// Reads the whole file at `path` into `*out`, as a stream (a pipe or a
// device works as a file does), as ReadAll does. Failures read "open <path>:
// <reason>" or those of ReadAll.
Error ReadWholeFile(const std::string& path, std::string* out, size_t limit = SIZE_MAX);

// Nine pseudo-random decimal digits, leading zeros kept.
std::string RandomDigits9();

// Makes a new directory in `dir` named `prefix` and nine random digits, mode
// 0700; draws another name on a clash, up to 10,000 attempts. Returns the
// directory's path (`dir` joined with the name and cleaned).
Result<std::string> MakeTempDirOs(const std::string& dir, const std::string& prefix);

}  // namespace meshgather
