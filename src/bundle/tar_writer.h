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
  // at the first failure.
  virtual Error Close() = 0;
  // Adds an entry holding `data`.
  virtual Error WriteBytes(const std::string& name, std::string_view data) = 0;
  // Adds an entry holding the next `size` bytes of `reader`; `size` must be
  // exactly what the reader delivers before its end.
  virtual Error WriteFromReader(const std::string& name, Reader& reader,
                                int64_t size) = 0;
};

// The clock that dates each entry (its mtime, rounded to the nearest second,
// is taken when the entry's write starts). Replaceable for tests.
extern std::function<std::chrono::system_clock::time_point()> tarNow;

// Opens `path` through `fs` (created 0644 if missing, emptied if present,
// never through a symbolic link) and returns the archive writing into it.
// On failure returns the open failure unchanged.
Result<std::unique_ptr<TarWriter>> NewTarWriter(FileSystem& fs,
                                                const std::string& path);

}  // namespace meshgather
