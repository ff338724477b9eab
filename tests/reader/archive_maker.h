// Makes small gzip-compressed tar archives for the reader's tests, hostile
// ones included (any name, any type, cut short).
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <string>
#include <vector>

namespace meshgather::testing {

struct TestEntry {
  std::string name;
  std::string content;
  unsigned type = AE_IFREG;
};

// Writes `entries` into `path` as one gzip member around a pax archive.
// Returns false on failure.
inline bool MakeArchive(const std::string& path, const std::vector<TestEntry>& entries) {
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) {
    archive_write_free(a);
    return false;
  }
  bool ok = true;
  for (const TestEntry& t : entries) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_copy_pathname(e, t.name.c_str());
    archive_entry_set_filetype(e, t.type);
    archive_entry_set_perm(e, 0644);
    if (t.type == AE_IFLNK) archive_entry_copy_symlink(e, t.content.c_str());
    archive_entry_set_size(e, t.type == AE_IFREG ? static_cast<la_int64_t>(t.content.size()) : 0);
    ok = ok && archive_write_header(a, e) >= ARCHIVE_WARN;
    if (t.type == AE_IFREG && !t.content.empty()) {
      ok = ok && archive_write_data(a, t.content.data(), t.content.size()) ==
                     static_cast<la_ssize_t>(t.content.size());
    }
    archive_entry_free(e);
  }
  ok = archive_write_close(a) == ARCHIVE_OK && ok;
  archive_write_free(a);
  return ok;
}

}  // namespace meshgather::testing
