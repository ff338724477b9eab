/*
 * Puts files, locks, temporary names and removal on top of the system calls, turning each failed
 * call into an Error that keeps its errno. OsFileSystem hands out OsFile objects, which own their
 * descriptors; the free functions work on bare descriptors or paths. Callers branch on the kinds
 * derived from errno: kExist drives the retry for temporary names, kNotExist means a free name,
 * and kBusy means another holder has the lock. That is why errno must be saved before a further
 * call can overwrite it.
 */
#include "base/fs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <random>

#include "base/path.h"
#include "base/scoped.h"

namespace meshgather {
namespace {

// flock(LOCK_EX | LOCK_NB) on `fd`, then a check that the file still has a
// name: one removed before the lock was taken is lost to its holder.
Error LockExclusive(int fd, const std::string& name) {
  // LOCK_NB makes a held lock fail at once with EWOULDBLOCK, which becomes kBusy; only a signal
  // causes a retry.
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Error::FromErrno("lock", name, errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) return Error::FromErrno("lock", name, errno);
  // An open descriptor outlives its name, so the lock can succeed on a file already unlinked;
  // ENOENT reports that as kNotExist.
  if (st.st_nlink == 0) return Error::FromErrno("lock", name, ENOENT);
  return Error();
}

// Owns `fd_`, where -1 means closed: reads, writes, seeks, locks and a second Close then fail with
// EBADF.
class OsFile : public File {
 public:
  OsFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~OsFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  const std::string& Name() const override { return name_; }

  ReadResult Read(char* buf, size_t len) override {
    ReadResult r;
    if (fd_ < 0) {
      r.err = Error::FromErrno("read", name_, EBADF);
      return r;
    }
    while (true) {
      ssize_t n = ::read(fd_, buf, len);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        r.err = Error::FromErrno("read", name_, errno);
      } else if (n == 0 && len > 0) {
        // Zero bytes mean the end only if some were asked for; a read with `len` 0 returns n = 0
        // without eof.
        r.eof = true;
      } else {
        r.n = static_cast<size_t>(n);
      }
      return r;
    }
  }

  Error Write(std::string_view data) override {
    if (fd_ < 0) return Error::FromErrno("write", name_, EBADF);
    return WriteAll(fd_, data, name_);
  }

  Error SeekStart() override {
    if (fd_ < 0) return Error::FromErrno("seek", name_, EBADF);
    if (::lseek(fd_, 0, SEEK_SET) < 0) return Error::FromErrno("seek", name_, errno);
    return Error();
  }

  Error TryLock() override {
    if (fd_ < 0) return Error::FromErrno("lock", name_, EBADF);
    return LockExclusive(fd_, name_);
  }

  Error Close() override {
    if (fd_ < 0) return Error::FromErrno("close", name_, EBADF);
    int fd = fd_;
    // Cleared before closing, so that the destructor cannot close the number again after it has
    // gone to another file. Linux releases the descriptor even on EINTR, hence no retry and no
    // error.
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) return Error::FromErrno("close", name_, errno);
    return Error();
  }

 private:
  int fd_;
  std::string name_;
};

Result<std::unique_ptr<File>> OpenOs(const std::string& path, int flags, mode_t perm) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, perm);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Error::FromErrno("open", path, errno);
  return std::unique_ptr<File>(new OsFile(fd, path));
}

std::string TempName(const std::string& dir, const std::string& prefix) {
  return JoinPath({dir, prefix + RandomDigits9()});
}

class OsFileSystem : public FileSystem {
 public:
  Result<std::unique_ptr<File>> OpenFile(const std::string& path, int flags, mode_t perm) override {
    return OpenOs(path, flags, perm);
  }

  Result<std::unique_ptr<File>> Create(const std::string& path) override {
    return OpenOs(path, O_RDWR | O_CREAT | O_TRUNC, 0666);
  }

  Result<std::unique_ptr<File>> CreateTemp(const std::string& dir,
                                           const std::string& prefix) override {
    // O_EXCL makes a taken name fail with kExist, which alone leads to another name; other
    // failures, or the 10000th attempt, are returned as they are.
    for (int attempt = 0;; ++attempt) {
      std::string name = TempName(dir, prefix);
      auto f = OpenOs(name, O_RDWR | O_CREAT | O_EXCL, 0600);
      if (f.ok() || !f.error().Is(ErrorKind::kExist) || attempt + 1 >= 10000) {
        return f;
      }
    }
  }

  Error Remove(const std::string& path) override { return RemovePath(path); }

  Error RenameNoReplace(const std::string& from, const std::string& to) override {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
      return Error();
    }
    int err = errno;
    if (err == EINVAL || err == ENOSYS) {
      // A file system without the no-replace rename: a second name that
      // cannot replace anything (link fails when `to` exists), then the
      // first one goes.
      if (::link(from.c_str(), to.c_str()) != 0) {
        return Error::FromErrno("rename", from + " " + to, errno);
      }
      // If this fails, the file is left under both names.
      if (::unlink(from.c_str()) != 0) return Error::FromErrno("remove", from, errno);
      return Error();
    }
    return Error::FromErrno("rename", from + " " + to, err);
  }

  Error RemoveAll(const std::string& path) override {
    std::error_code ec;
    // A path that does not exist is no error to remove_all, so this succeeds on it.
    std::filesystem::remove_all(path, ec);
    if (ec) return Error::FromErrno("unlinkat", path, ec.value());
    return Error();
  }
};

}  // namespace

Error NameFree(FileSystem& fs, const std::string& path) {
  // O_NOFOLLOW makes a symbolic link fail with ELOOP, so even a dangling one is not reported as
  // free. O_NONBLOCK keeps a FIFO without a writer from blocking the open.
  auto probe = fs.OpenFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0);
  if (probe.ok()) {
    IgnoreError((*probe)->Close(), "opened only to see that it exists");
    return Error::FromErrno("open", path, EEXIST);
  }
  if (probe.error().Is(ErrorKind::kNotExist)) return Error();
  return probe.error();
}

// Tries the path as a file, then as an empty directory. A directory with entries thus reports
// ENOTEMPTY from rmdir, while a plain file that cannot be unlinked keeps unlink's reason.
Error RemovePath(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return Error();
  int err = errno;
  if (::rmdir(path.c_str()) == 0) return Error();
  // Systems differ in what unlink says of a directory, but rmdir of a file
  // always says ENOTDIR: any other rmdir reason is the real one.
  if (errno != ENOTDIR) err = errno;
  return Error::FromErrno("remove", path, err);
}

// Refuses with kBusy when another holder has the lock or the name has passed to another file.
// Where the file cannot be opened or locked for other reasons, it falls back to a plain removal.
Error RemoveUnlessLocked(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return RemovePath(path);  // its own failure, if any, is the removal's
  if (Error locked = LockExclusive(fd.get(), path)) {
    if (locked.Is(ErrorKind::kBusy)) return Error::FromErrno("remove", path, EWOULDBLOCK);
    // A kNotExist result goes on to the check below: the name may be gone, or may already belong
    // to a new file.
    if (!locked.Is(ErrorKind::kNotExist)) return RemovePath(path);  // no locks here
  }
  // The name must still be the file locked: a file that took the name since
  // it was opened is someone else's, and was not asked about.
  struct stat held, named;
  if (::fstat(fd.get(), &held) != 0 || ::lstat(path.c_str(), &named) != 0) {
    return RemovePath(path);  // it says why
  }
  // Device and inode together identify a file, and the open descriptor keeps the inode number from
  // being reused during the comparison.
  if (held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
    return Error::FromErrno("remove", path, EWOULDBLOCK);
  }
  return RemovePath(path);  // while it is locked
}

Error WriteAll(int fd, std::string_view data, const std::string& name) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::FromErrno("write", name, errno);
    // write may take only part of the data; the loop goes on with the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

FdWriter::FdWriter(int fd) : fd_(fd) {
  if (fd == 1) {
    name_ = "/dev/stdout";
  } else if (fd == 2) {
    name_ = "/dev/stderr";
  } else {
    name_ = "fd " + std::to_string(fd);
  }
}

Error ReadAll(int fd, const std::string& name, std::string* out, size_t limit) {
  out->clear();
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::FromErrno("read", name, errno);
    if (n == 0) return Error();
    // Compared by subtraction, which cannot wrap because `out` never exceeds `limit`. With a limit
    // of 10 and 8 bytes held, 2 more fit and 3 fail.
    if (static_cast<size_t>(n) > limit - out->size()) {
      out->clear();
      return Error::New("read " + name + ": file too large (over " + std::to_string(limit) +
                        " bytes)");
    }
    out->append(buf, static_cast<size_t>(n));
  }
}

Error ReadWholeFile(const std::string& path, std::string* out, size_t limit) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Error::FromErrno("open", path, errno);
  UniqueFd owned(fd);
  return ReadAll(fd, path, out, limit);
}

std::unique_ptr<FileSystem> NewOsFileSystem() { return std::make_unique<OsFileSystem>(); }

std::string RandomDigits9() {
  static std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<unsigned> dist(0, 999999999);
  std::string s = std::to_string(dist(rng));
  // The largest draw has nine digits, so the pad length never goes below zero; 42 becomes
  // "000000042".
  return std::string(9 - s.size(), '0') + s;
}

Result<std::string> MakeTempDirOs(const std::string& dir, const std::string& prefix) {
  for (int attempt = 0;; ++attempt) {
    std::string name = TempName(dir, prefix);
    // mkdir fails on an existing name, so success means this call made the directory. Only EEXIST
    // is worth another name.
    if (::mkdir(name.c_str(), 0700) == 0) return name;
    int err = errno;
    if (err != EEXIST || attempt + 1 >= 10000) {
      return Error::FromErrno("mkdir", name, err);
    }
  }
}

}  // namespace meshgather
