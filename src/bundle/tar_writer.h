// The bundle archive: one gzip member around a POSIX ustar archive.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fs.h"
#include "base/io.h"
#include "base/result.h"

namespace meshgather {

// Writes named entries into the bundle, one after another.
class TarWriter {
 public:
  virtual ~TarWriter() = default;
  // Completes the archive and closes its layers (tar, gzip, file), stopping
  // at the first failure, then publishes it (see NewTarWriter).
  virtual Error Close() = 0;
  // Adds an entry holding `data`.
  virtual Error WriteBytes(const std::string& name, std::string_view data) = 0;
  // Adds an entry holding the next `size` bytes of `reader`; `size` must be
  // exactly what the reader delivers before its end.
  virtual Error WriteFromReader(const std::string& name, Reader& reader, int64_t size) = 0;
  // Adds an entry holding the next `size` bytes of `file` and takes the
  // file over. The entry may be written in the background, so the caller
  // can go on (fetch the next log) meanwhile; it keeps its place among the
  // entries, and `file` is closed once it has been read, on every way out.
  // Returns at once, with a failure kept from before if there is one; a
  // failure of this entry (the archive's or a read of `file`) is returned by
  // the next call of any operation, Close included. The file stays readable
  // while the writer holds it, even after its path is removed. This version
  // writes the entry at once through WriteFromReader.
  virtual Error WriteFromFile(const std::string& name, std::unique_ptr<ReadCloser> file,
                              int64_t size);
  // Waits until every entry handed over is written; returns the failure of
  // one of them that no call has returned yet, else the failure that the
  // archive keeps, if any.
  virtual Error Flush();
};

// The clock that dates each entry (its mtime, rounded to the nearest second,
// is taken when the entry's write starts). Replaceable for tests.
extern std::function<std::chrono::system_clock::time_point()> tarNow;

// The number of threads that compress the bundle, read once by
// NewTarWriter: the CPUs the process may use (UsableCpus). The compressed
// bytes are the same whatever the number. Replaceable for tests.
extern std::function<int()> tarThreads;

// The suffix of the name the archive has until it is complete.
inline constexpr char kPartialSuffix[] = ".partial";

// Returns the archive for the bundle `path`, written through `fs` into
// `path` + kPartialSuffix (created 0644 if missing, emptied if present,
// never through a symbolic link). A successful Close gives that file the
// name `path` without replacing anything; a failed Close, or dropping the
// writer without one, removes it. Fails when something has the name `path`
// already (NameFree's failure) or the file cannot be opened: that open
// failure, told of `path`.
Result<std::unique_ptr<TarWriter>> NewTarWriter(FileSystem& fs, const std::string& path);

}  // namespace meshgather
