// Reading a bundle as any outside reader would: the archive (one gzip member
// around a ustar archive with pax names), streamed entry by entry, and what
// an entry's name says about its content.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/result.h"

namespace meshgather {

// One regular file of the archive: its name as stored and its size in bytes.
struct BundleEntry {
  std::string name;
  uint64_t size = 0;
  int64_t mtime = 0;  // seconds since the epoch, as stored
};

// The entries of a bundle, one after the other, read once from the start.
// The stream is also a Reader over the bytes of the entry Next returned
// last (what is left unread of it is skipped by the next call to Next).
//
// Names are checked before an entry is handed out: an absolute name, one
// with an empty, "." or ".." part, a NUL or control character, or invalid
// UTF-8 is never handed out; nor is anything but a regular file (folders,
// links, devices). Such entries are skipped and each leaves one line in
// notes(). A truncated or corrupt archive gives an error from Next or Read
// after the entries that were whole.
class BundleStream : public Reader {
 public:
  static Result<std::unique_ptr<BundleStream>> Open(const std::string& path);
  ~BundleStream() override;

  // The next entry, or nullptr after the last one. The pointer stays valid
  // until the next call.
  Result<const BundleEntry*> Next();
  // The bytes of the current entry.
  ReadResult Read(char* buf, size_t len) override;
  // One line per skipped entry: its name (quoted) and why it was skipped.
  const std::vector<std::string>& notes() const { return notes_; }

 private:
  BundleStream() = default;
  struct Archive;
  std::unique_ptr<Archive> archive_;
  BundleEntry entry_;
  bool in_entry_ = false;
  bool done_ = false;
  std::vector<std::string> notes_;
  std::string path_;
};

// Why an entry name is refused ("absolute name", "\"..\" in the name", ...),
// or the empty text for a name that is safe to use below a folder of one's own.
std::string UnsafeEntryName(std::string_view name);

// What a bundle entry holds, by its name.
enum class EntryKind {
  kIstioctl,      // istioctl/<file>: version.txt, proxy-config/<name>.json, ...
  kResourceList,  // k8s_resources/<group>/<version>/[namespaces/<ns>/]<plural>.yaml
  kPodLog,        // pod_logs/<namespace>/<pod>/<container>.log
  kRunLog,        // logs: the run's own log
  kOther,
};

struct EntryPath {
  EntryKind kind = EntryKind::kOther;
  // kResourceList: the API group (empty for the core group, which the name
  // spells "core"), its version, the namespace (empty for a list of a
  // cluster-scoped type or of every namespace) and the plural.
  std::string group;
  std::string version;
  std::string plural;
  // kResourceList (see above) and kPodLog.
  std::string ns;
  // kPodLog.
  std::string pod;
  std::string container;
  // kIstioctl: the name below "istioctl/", such as "proxy-config/x.json".
  std::string file;
};

// Parses an entry name; names that fit none of the forms are kOther.
EntryPath ParseEntryPath(std::string_view name);

}  // namespace meshgather
