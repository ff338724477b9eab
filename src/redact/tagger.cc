/*
 * Builds and recognises the marker that stands in for a secret. KeyOfFile reads the whole input
 * once to derive the key, a Tagger holds that key, and Marker turns each secret into a replacement
 * of fixed size that MarkerAt can find again. Marker and MarkerAt must agree on the layout and on
 * lowercase hex.
 */
#include "redact/tagger.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/interrupt.h"
#include "base/scoped.h"

namespace meshgather::redact {

bool MarkerAt(std::string_view text, size_t pos) {
  // The first test keeps the unsigned subtraction from wrapping: pos 10 in a text of 5 bytes would
  // otherwise leave a huge remainder.
  if (pos > text.size() || text.size() - pos < kMarkerSize) return false;
  std::string_view m = text.substr(pos, kMarkerSize);
  if (m.substr(0, kMarkerHead.size()) != kMarkerHead) return false;
  for (size_t i = kMarkerHead.size(); i < kMarkerHead.size() + 6; ++i) {
    char c = m[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return m.substr(kMarkerHead.size() + 6) == kMarkerTail;
}

std::string Tagger::Marker(std::string_view secret) const {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
       reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), mac, &len);
  static const char kHex[] = "0123456789abcdef";
  std::string out(kMarkerHead);
  // Three bytes give the six digits that MarkerAt expects: 0x0a, 0xf3, 0x07 become 0af307.
  for (int i = 0; i < 3; ++i) {
    out.push_back(kHex[mac[i] >> 4]);
    out.push_back(kHex[mac[i] & 15]);
  }
  out.append(kMarkerTail);
  return out;
}

Result<Tagger::Key> KeyOfFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Error::FromErrno("open", path, errno);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return Error::New("sha256: cannot start a digest");
  }
  std::unique_ptr<char[]> buf(new char[1 << 20]);
  while (true) {
    if (Interrupted()) return InterruptedError();
    ssize_t n = ::read(fd.get(), buf.get(), 1 << 20);
    // A read broken off by a signal is tried again, after the interrupt check at the top of the
    // loop.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::FromErrno("read", path, errno);
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.get(), static_cast<size_t>(n));
  }
  unsigned char file_sum[SHA256_DIGEST_LENGTH];
  EVP_DigestFinal_ex(ctx.get(), file_sum, nullptr);
  static const char kLabel[] = "meshgather-view redact key v1";
  Tagger::Key key;
  // sizeof takes in the closing NUL of the label, which keeps it apart from the sum that follows.
  std::string material(kLabel, sizeof kLabel);
  material.append(reinterpret_cast<const char*>(file_sum), sizeof file_sum);
  SHA256(reinterpret_cast<const unsigned char*>(material.data()), material.size(), key.data());
  return key;
}

}  // namespace meshgather::redact
