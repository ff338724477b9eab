// Reads bundles back in tests: one in-process reader (libarchive) for every
// test that looks inside a gzip-compressed tar file the tool wrote.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace meshgather::testing {

struct BundleEntry {
  std::string name;     // as stored (pax path when present), bytes unchanged
  std::string data;     // the whole content
  char type = '0';      // '0' regular file, '5' directory, '2' symlink, '?' other
  int mode = 0;         // permission bits
  long long mtime = 0;  // seconds since the epoch
};

// Every entry of the bundle at `path`, in archive order. Fails when the file
// cannot be opened or the gzip or tar stream is damaged or truncated; the
// message names the entry it stopped at.
Result<std::vector<BundleEntry>> ReadBundle(const std::string& path);

// The first entry of `entries` named `name`, or null.
const BundleEntry* FindEntry(const std::vector<BundleEntry>& entries, const std::string& name);

// Entry names of a bundle in archive order. Throws std::runtime_error when
// the bundle cannot be read.
std::vector<std::string> ListBundle(const std::string& bundle);
// The content of the entry named `entry`. Throws std::runtime_error when the
// bundle cannot be read or holds no such entry.
std::string ReadBundleEntry(const std::string& bundle, const std::string& entry);

}  // namespace meshgather::testing
