/*
 * Walks a gzip-compressed tar bundle once from front to back through libarchive, and classifies
 * entries by name. Next advances to a regular file with an acceptable name, then Read streams that
 * entry's bytes. Both work on one archive handle, so a call to Next ends reading of the entry
 * before; in_entry_ and done_ record whether bytes or headers are still to come. ParseEntryPath
 * applies the same name check before it takes a name apart.
 */
#include "reader/bundle.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include "base/quote.h"
#include "base/strings.h"

namespace meshgather {

struct BundleStream::Archive {
  struct archive* a = nullptr;
  ~Archive() {
    if (a != nullptr) archive_read_free(a);
  }
};

namespace {

constexpr size_t kBlockSize = 128 * 1024;

Error ArchiveError(struct archive* a, std::string_view what) {
  // The text belongs to the archive handle and is null when no error was recorded. Copying it into
  // the Error lets it outlive the handle, which Open frees on failure.
  const char* text = archive_error_string(a);
  return Error::New(std::string(what) + ": " + (text != nullptr ? text : "unknown archive error"));
}

}  // namespace

std::string UnsafeEntryName(std::string_view name) {
  if (name.empty()) return "empty name";
  if (name.front() == '/') return "absolute name";
  // The unsigned type matters: as negative chars, the bytes of non-ASCII UTF-8 would fall below
  // 0x20 and be refused.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return "control character in the name";
  }
  for (size_t i = 0; i < name.size();) {
    size_t size = 0;
    if (DecodeRune(name.substr(i), &size) < 0 || size == 0) return "name is not valid UTF-8";
    i += size;
  }
  for (std::string_view part : Split(name, '/')) {
    if (part.empty()) return "empty part in the name";
    // Whole parts are compared, so "a/../b" is refused while "a/..b" passes.
    if (part == "." || part == "..") return "\"" + std::string(part) + "\" in the name";
  }
  return "";
}

Result<std::unique_ptr<BundleStream>> BundleStream::Open(const std::string& path) {
  std::unique_ptr<BundleStream> s(new BundleStream());
  s->path_ = path;
  s->archive_ = std::make_unique<Archive>();
  struct archive* a = archive_read_new();
  if (a == nullptr) return Error::New("cannot make an archive reader");
  // Stored before anything else can fail, so that each later return frees the handle.
  s->archive_->a = a;
  // A bundle is a gzip-compressed tar archive; nothing else is read, so a
  // hostile file cannot pick a format or filter of its own.
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  if (archive_read_open_filename(a, path.c_str(), kBlockSize) != ARCHIVE_OK) {
    return ArchiveError(a, "error opening bundle " + Quote(path));
  }
  return s;
}

BundleStream::~BundleStream() = default;

Result<const BundleEntry*> BundleStream::Next() {
  while (!done_) {
    struct archive_entry* e = nullptr;
    int r = archive_read_next_header(archive_->a, &e);
    // Cleared before the result is looked at, so Read reports the end of data after a failed or
    // final header.
    in_entry_ = false;
    if (r == ARCHIVE_EOF) {
      done_ = true;
      break;
    }
    // Warnings still come with a usable header and go on. After a worse result done_ stays set, so
    // the error is returned once and later calls give nullptr.
    if (r < ARCHIVE_WARN) {
      done_ = true;
      return ArchiveError(archive_->a, "error reading bundle " + Quote(path_));
    }
    const char* raw = archive_entry_pathname_utf8(e);
    // If the name cannot be converted to UTF-8, the raw bytes are taken and left for
    // UnsafeEntryName to judge. With no name at all the entry is refused as empty.
    if (raw == nullptr) raw = archive_entry_pathname(e);
    std::string name = raw != nullptr ? raw : "";
    if (archive_entry_filetype(e) != AE_IFREG) {
      // Folders are passed over without a note.
      if (archive_entry_filetype(e) != AE_IFDIR) {
        notes_.push_back("skipped entry " + Quote(name) + ": not a regular file");
      }
      continue;
    }
    if (std::string why = UnsafeEntryName(name); !why.empty()) {
      notes_.push_back("skipped entry " + Quote(name) + ": " + why);
      continue;
    }
    entry_.name = std::move(name);
    entry_.mtime = archive_entry_mtime_is_set(e) ? static_cast<int64_t>(archive_entry_mtime(e)) : 0;
    entry_.size = archive_entry_size_is_set(e) ? static_cast<uint64_t>(archive_entry_size(e)) : 0;
    in_entry_ = true;
    return static_cast<const BundleEntry*>(&entry_);
  }
  return static_cast<const BundleEntry*>(nullptr);
}

ReadResult BundleStream::Read(char* buf, size_t len) {
  ReadResult r;
  if (!in_entry_) {
    r.eof = true;
    return r;
  }
  la_ssize_t n = archive_read_data(archive_->a, buf, len);
  if (n < 0) {
    in_entry_ = false;
    done_ = true;
    r.err = ArchiveError(archive_->a, "error reading entry " + Quote(entry_.name));
    return r;
  }
  r.n = static_cast<size_t>(n);
  // A zero-length request also yields 0 bytes, but must not end the entry.
  if (n == 0 && len > 0) {
    r.eof = true;
    in_entry_ = false;
  }
  return r;
}

EntryPath ParseEntryPath(std::string_view name) {
  EntryPath p;
  if (!UnsafeEntryName(name).empty()) return p;
  if (name == "logs") {
    p.kind = EntryKind::kRunLog;
    return p;
  }
  std::vector<std::string_view> parts = Split(name, '/');
  if (parts[0] == "istioctl" && parts.size() >= 2) {
    p.kind = EntryKind::kIstioctl;
    p.file = std::string(name.substr(parts[0].size() + 1));
    return p;
  }
  auto strip = [](std::string_view s, std::string_view suffix, std::string* out) {
    // A bare suffix such as ".log" is refused, so the container or plural is not empty on success.
    // On failure the caller returns with the kind still kOther.
    if (s.size() <= suffix.size() || s.substr(s.size() - suffix.size()) != suffix) return false;
    *out = std::string(s.substr(0, s.size() - suffix.size()));
    return true;
  };
  if (parts[0] == "pod_logs" && parts.size() == 4) {
    if (!strip(parts[3], ".log", &p.container)) return p;
    p.kind = EntryKind::kPodLog;
    p.ns = std::string(parts[1]);
    p.pod = std::string(parts[2]);
    return p;
  }
  // "k8s_resources/core/v1/nodes.yaml" has 4 parts and gives an empty group and plural "nodes".
  // "k8s_resources/apps/v1/namespaces/shop/deployments.yaml" has 6 and also sets the namespace
  // "shop".
  if (parts[0] == "k8s_resources" &&
      (parts.size() == 4 || (parts.size() == 6 && parts[3] == "namespaces"))) {
    if (!strip(parts.back(), ".yaml", &p.plural)) return p;
    p.kind = EntryKind::kResourceList;
    p.group = parts[1] == "core" ? "" : std::string(parts[1]);
    p.version = std::string(parts[2]);
    if (parts.size() == 6) p.ns = std::string(parts[4]);
    return p;
  }
  return p;
}

}  // namespace meshgather
