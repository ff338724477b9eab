// The one fake file system of the tests: the operating system's files, with
// failures on demand and a record of what was asked. The files it makes
// must be dropped before it is.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/fs.h"

namespace meshgather::testing {

class FaultyFileSystem : public FileSystem {
 public:
  FaultyFileSystem();

  Result<std::unique_ptr<File>> OpenFile(const std::string& path, int flags, mode_t perm) override;
  Result<std::unique_ptr<File>> Create(const std::string& path) override;
  Result<std::unique_ptr<File>> CreateTemp(const std::string& dir,
                                           const std::string& prefix) override;
  Error Remove(const std::string& path) override;
  Error RemoveAll(const std::string& path) override;
  Error RenameNoReplace(const std::string& from, const std::string& to) override;

  // --- Failures on demand (read by each call, and by each write or close
  // of the files made) ---
  // Every operation fails as on a read-only file system ("open <path>:
  // read-only file system"), naming its path in `refused`.
  bool refuse_all = false;
  bool fail_create = false;       // Create: "open <path>: permission denied"
  bool fail_create_temp = false;  // CreateTemp but spools: the same
  // Writes to files but spools: "write <name>: no space left on device".
  bool fail_write = false;
  // Closes of files but spools, after a real close: "close <name>:
  // input/output error".
  bool fail_close = false;
  bool fail_remove = false;      // Remove but spools: "remove <path>: device or resource busy"
  bool fail_remove_all = false;  // RemoveAll: "unlinkat <path>: device or resource busy"
  // Bytes each file made from now on takes; a write that goes past them
  // writes what fits and fails ("write <name>: no space left on device").
  // Below 0: CreateTemp makes no file ("open <dir>/<prefix>: read-only file
  // system").
  int64_t room = INT64_MAX;

  // Temporary files whose prefix is one of these are spools: recorded
  // apart, in `spools`, and failing only with `fail_spools`.
  std::vector<std::string> spool_prefixes;
  bool fail_spools = false;

  // --- What was asked ---
  std::vector<std::string> spools;       // spool files made
  std::vector<std::string> created;      // Create and the other CreateTemp files
  std::vector<std::string> removed;      // Remove but spools
  std::vector<std::string> removed_all;  // RemoveAll
  std::vector<std::string> refused;      // paths refused with refuse_all
  // The last OpenFile: its flags and mode.
  int open_flags = 0;
  mode_t open_perm = 0;
  // Writes and closes asked of the files made by OpenFile; with
  // `keep_written`, the bytes those files took, in order.
  bool keep_written = false;
  int writes() const;
  int closes() const;
  std::string written() const;

 private:
  class FaultyFile;
  struct Counts {
    std::mutex mu;
    int writes = 0;
    int closes = 0;
    std::string data;
  };
  bool IsSpoolPrefix(const std::string& prefix) const;
  Result<std::unique_ptr<File>> Wrap(Result<std::unique_ptr<File>> f, bool counted);
  Error Refuse(const std::string& path);

  std::unique_ptr<FileSystem> os_;
  mutable Counts counts_;
};

}  // namespace meshgather::testing
