// The cleanup mode: removes the bundles left in the output directory.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fs.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/scoped.h"
#include "cmd/cmd.h"

namespace meshgather {

namespace {

constexpr std::string_view kBundlePrefix = "istio_bundle_";

FileType TypeFromMode(mode_t mode) {
  if (S_ISREG(mode)) return FileType::kRegular;
  if (S_ISDIR(mode)) return FileType::kDirectory;
  if (S_ISLNK(mode)) return FileType::kSymlink;
  if (S_ISFIFO(mode)) return FileType::kNamedPipe;
  if (S_ISSOCK(mode)) return FileType::kSocket;
  if (S_ISBLK(mode)) return FileType::kDevice;
  if (S_ISCHR(mode)) return FileType::kCharDevice;
  return FileType::kIrregular;
}

// Sets `type` from readdir's answer; false when the file itself must be
// asked.
bool TypeFromDirent(unsigned char d_type, FileType* type) {
  switch (d_type) {
    case DT_REG:
      *type = FileType::kRegular;
      return true;
    case DT_DIR:
      *type = FileType::kDirectory;
      return true;
    case DT_LNK:
      *type = FileType::kSymlink;
      return true;
    case DT_FIFO:
      *type = FileType::kNamedPipe;
      return true;
    case DT_SOCK:
      *type = FileType::kSocket;
      return true;
    case DT_BLK:
      *type = FileType::kDevice;
      return true;
    case DT_CHR:
      *type = FileType::kCharDevice;
      return true;
    case DT_UNKNOWN:
      return false;
    default:
      *type = FileType::kIrregular;
      return true;
  }
}

}  // namespace

std::shared_ptr<OSInterface> osInterface = std::make_shared<osWrapper>();

Result<std::vector<DirEntry>> osWrapper::ReadDir(const std::string& dir) {
  DIR* handle = opendir(dir.c_str());
  if (handle == nullptr) return Error::FromErrno("open", dir, errno);
  ScopeExit close_dir([handle] { closedir(handle); });
  const int fd = dirfd(handle);

  std::vector<DirEntry> entries;
  for (;;) {
    errno = 0;
    struct dirent* ent = readdir(handle);
    if (ent == nullptr) {
      if (errno != 0) return Error::FromErrno("readdirent", dir, errno);
      break;
    }
    std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    DirEntry entry{name, FileType::kIrregular};
    if (!TypeFromDirent(ent->d_type, &entry.type)) {
      struct stat st;
      if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // gone since it was listed
        return Error::FromErrno("lstat", dir + "/" + name, errno);
      }
      entry.type = TypeFromMode(st.st_mode);
    }
    entries.push_back(std::move(entry));
  }
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

Error osWrapper::Remove(const std::string& path) { return RemoveUnlessLocked(path); }

Error runCleanup(const Context& /*ctx*/) {
  Result<std::vector<DirEntry>> entries = osInterface->ReadDir(dirFlag);
  if (!entries.ok()) return Error::Wrap("failed to read directory", entries.error());

  for (const DirEntry& entry : entries.value()) {
    if (entry.type != FileType::kRegular) continue;
    if (!entry.name.starts_with(kBundlePrefix)) continue;
    const std::string path = JoinPath({dirFlag, entry.name});
    Error err = osInterface->Remove(path);
    // A running collection holds its bundle locked from its reservation to
    // its end: that bundle is left to it.
    if (err.Is(ErrorKind::kBusy)) continue;
    if (err) {
      return Error::WithCause("failed to delete file " + Quote(path) + ": " + err.message(), err);
    }
  }
  return Error();
}

}  // namespace meshgather
