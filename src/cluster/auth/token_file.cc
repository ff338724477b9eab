/*
 * Serves a file's token as an Authorization header, caching it until the file's metadata changes
 * or the cache ages out.
 */
#include "cluster/auth/token_file.h"

#include "base/fs.h"
#include "base/strings.h"

namespace meshgather {
namespace {

// Bounds how long a change that stat does not show can go unnoticed.
constexpr auto kTokenFileMaxAge = std::chrono::seconds(50);

}  // namespace

Result<Credentials> TokenFileAuthenticator::Current(const Context&) {
  auto token = Token();
  if (!token.ok()) return Error::Wrap("getting token", token.error());
  Credentials c;
  c.authorization = "Bearer " + token.value();
  return c;
}

Result<std::string> TokenFileAuthenticator::Token() {
  auto now = std::chrono::steady_clock::now();
  struct stat st;
  bool have_stat = ::stat(path_.c_str(), &st) == 0;
  bool changed =
      have_stat && (st.st_ino != ino_ || st.st_size != size_ ||
                    st.st_mtim.tv_sec != mtime_.tv_sec || st.st_mtim.tv_nsec != mtime_.tv_nsec);
  // If stat fails, changed is false and the cached token serves until its age runs out.
  if (read_once_ && !changed && now < read_at_ + kTokenFileMaxAge) return last_;
  std::string text;
  Error err = ReadWholeFile(path_, &text);
  std::string token = TrimSpace(text);
  if (!err && token.empty()) err = Error::New("read empty token from file \"" + path_ + "\"");
  if (err) {
    // read_at_ is left alone, so the next call tries again.
    if (!last_.empty()) return last_;
    return err;
  }
  last_ = std::move(token);
  read_once_ = true;
  read_at_ = now;
  // Taken before the read: a write in between makes the next stat differ.
  if (have_stat) {
    ino_ = st.st_ino;
    size_ = st.st_size;
    mtime_ = st.st_mtim;
  }
  return last_;
}

}  // namespace meshgather
