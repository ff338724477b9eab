/*
 * Unpacks a whole tar archive into memory and offers lookups over the result. ReadBundle does the
 * libarchive work and reports failure through Result. ListBundle and ReadBundleEntry call it
 * afresh each time and turn its error into an exception, while FindEntry searches a vector the
 * caller already holds. A test that checks several entries can therefore read once and use
 * FindEntry.
 */
#include "testutil/bundle_reader.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <memory>
#include <stdexcept>

namespace meshgather::testing {
namespace {

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};

// Maps libarchive's file type to the tar type digit, so a FIFO or device gives '?'. The const_cast
// is there because the libarchive getter takes a non-const pointer.
char TypeOf(const archive_entry* entry) {
  switch (archive_entry_filetype(const_cast<archive_entry*>(entry))) {
    case AE_IFREG:
      return '0';
    case AE_IFDIR:
      return '5';
    case AE_IFLNK:
      return '2';
    default:
      return '?';
  }
}

// The name as written: the UTF-8 form when libarchive has one (pax paths),
// the raw header bytes otherwise.
std::string NameOf(archive_entry* entry) {
  if (const char* utf8 = archive_entry_pathname_utf8(entry)) return utf8;
  if (const char* raw = archive_entry_pathname(entry)) return raw;
  return "";
}

}  // namespace

Result<std::vector<BundleEntry>> ReadBundle(const std::string& path) {
  std::unique_ptr<archive, ArchiveCloser> a(archive_read_new());
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_filename(a.get(), path.c_str(), 1 << 16) != ARCHIVE_OK) {
    return Error::New("open " + path + ": " + archive_error_string(a.get()));
  }
  std::vector<BundleEntry> entries;
  // The archive owns this header and reuses it for the next entry, so the loop copies each field
  // out before moving on.
  archive_entry* header = nullptr;
  while (true) {
    int r = archive_read_next_header(a.get(), &header);
    if (r == ARCHIVE_EOF) break;
    std::string where = entries.empty() ? "the first entry" : "after " + entries.back().name;
    // A warning only says that a UTF-8 name has no form in the current
    // locale; NameOf takes the UTF-8 form itself.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      return Error::New(path + ": reading " + where + ": " + archive_error_string(a.get()));
    }
    BundleEntry entry;
    entry.name = NameOf(header);
    entry.type = TypeOf(header);
    // Permission bits without the file type: a stored 0100644 gives 0644.
    entry.mode = static_cast<int>(archive_entry_perm(header));
    entry.mtime = static_cast<long long>(archive_entry_mtime(header));
    char buf[1 << 16];
    la_ssize_t n;
    while ((n = archive_read_data(a.get(), buf, sizeof buf)) > 0) {
      entry.data.append(buf, static_cast<size_t>(n));
    }
    // The read loop ends on zero (end of this entry) and on negative codes alike. Here even a
    // warning is a failure, unlike in the header check above.
    if (n < 0) {
      return Error::New(path + ": reading " + entry.name + ": " + archive_error_string(a.get()));
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

const BundleEntry* FindEntry(const std::vector<BundleEntry>& entries, const std::string& name) {
  for (const BundleEntry& e : entries) {
    // Points into the caller's vector, so it is valid only until that vector changes or goes away.
    if (e.name == name) return &e;
  }
  return nullptr;
}

std::vector<std::string> ListBundle(const std::string& bundle) {
  Result<std::vector<BundleEntry>> entries = ReadBundle(bundle);
  if (!entries.ok()) throw std::runtime_error(entries.error().message());
  std::vector<std::string> names;
  for (const BundleEntry& e : entries.value()) names.push_back(e.name);
  return names;
}

std::string ReadBundleEntry(const std::string& bundle, const std::string& entry) {
  Result<std::vector<BundleEntry>> entries = ReadBundle(bundle);
  if (!entries.ok()) throw std::runtime_error(entries.error().message());
  for (BundleEntry& e : entries.value()) {
    if (e.name == entry) return std::move(e.data);
  }
  throw std::runtime_error(bundle + " holds no entry " + entry);
}

}  // namespace meshgather::testing
