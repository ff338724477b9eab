// Spool files: scratch files for data whose size the cluster decides
// (resource lists, their YAML text, the pod list, istioctl output).
#pragma once

#include <memory>
#include <string>

#include "base/fs.h"
#include "bundle/tar_writer.h"
#include "logging/log.h"

namespace meshgather {

// A new spool file, open for reading and writing: made in the working
// directory through `fs` (`prefix` and nine digits, mode 0600) and removed
// from the directory at once, so that no way out of the process, a signal
// included, leaves it behind; its space is freed when the last holder
// closes it. A failed removal is logged ("Failed to remove temporary file",
// `name`). When the directory takes no new file, or the disk no more
// bytes, the spool is held in memory instead, as the data was before
// spooling. Never fails.
std::unique_ptr<File> NewSpool(FileSystem& fs, Logger& logger, const std::string& prefix);

// The same, holding its first bytes in `memory` (as many as its capacity
// takes) and making its file only when more come. The caller keeps
// `memory` and its capacity for the next spool: one spool at a time uses
// it, until that spool is closed or dropped.
std::unique_ptr<File> NewSpool(FileSystem& fs, Logger& logger, const std::string& prefix,
                               std::string* memory);

// Adds the first `size` bytes of `spool` (from its start) to `archive` as
// the entry `name` and closes the spool; the entry is complete before the
// next request or command. Bytes still held in memory are written from
// there on this thread; a file's are handed to the archive, and the call
// waits until they are written. Returns the failure of the seek or the
// archive's failure unchanged.
Error WriteSpooled(TarWriter& archive, const std::string& name, std::unique_ptr<File> spool,
                   int64_t size);

}  // namespace meshgather
