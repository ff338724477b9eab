#include "cluster/transport/system_roots.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "base/environment.h"
#include "base/fs.h"
#include "base/strings.h"

namespace meshgather {
namespace {

constexpr char kBegin[] = "-----BEGIN CERTIFICATE-----";
constexpr char kEnd[] = "-----END CERTIFICATE-----";

// Appends the CERTIFICATE blocks of `pem` that `seen` does not hold yet to
// `out`, each on lines of its own.
void AppendCertificates(const std::string& pem, std::set<std::string>* seen, std::string* out) {
  size_t pos = 0;
  while ((pos = pem.find(kBegin, pos)) != std::string::npos) {
    size_t end = pem.find(kEnd, pos);
    if (end == std::string::npos) return;
    end += sizeof kEnd - 1;
    std::string block = pem.substr(pos, end - pos);
    pos = end;
    if (!seen->insert(block).second) continue;
    out->append(block);
    out->push_back('\n');
  }
}

std::vector<std::string> SplitColons(const std::string& s) {
  std::vector<std::string> out;
  for (std::string_view piece : Split(s, ':')) out.emplace_back(piece);
  return out;
}

}  // namespace

bool HasPemCertificate(std::string_view pem) { return pem.find(kBegin) != std::string_view::npos; }

std::string ReadRootCertificates(const std::vector<std::string>& files,
                                 const std::vector<std::string>& dirs) {
  std::string out;
  std::set<std::string> seen;
  for (const auto& f : files) {
    std::string pem;
    if (!ReadWholeFile(f, &pem)) {
      AppendCertificates(pem, &seen, &out);
      break;
    }
  }
  for (const auto& d : dirs) {
    DIR* dir = ::opendir(d.c_str());
    if (dir == nullptr) continue;
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(dir)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      std::string path = d + "/" + name;
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0) continue;
      if (S_ISLNK(st.st_mode)) {
        // Hash links (a target within the same directory) repeat a file.
        char target[4096];
        ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
        if (n < 0 || std::string(target, static_cast<size_t>(n)).find('/') == std::string::npos)
          continue;
      }
      if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      std::string pem;
      if (!ReadWholeFile(path, &pem)) AppendCertificates(pem, &seen, &out);
    }
  }
  return out;
}

Result<std::string> SystemRootsPem() {
  static std::mutex mu;
  static std::map<std::pair<std::string, std::string>, std::string> cache;
  const std::string file = GetEnv("SSL_CERT_FILE");
  const std::string dir = GetEnv("SSL_CERT_DIR");
  std::lock_guard<std::mutex> lock(mu);
  auto key = std::make_pair(file, dir);
  auto it = cache.find(key);
  if (it == cache.end()) {
    std::vector<std::string> files = {
        "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Gentoo
        "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL 6
        "/etc/ssl/ca-bundle.pem",                             // OpenSUSE
        "/etc/pki/tls/cacert.pem",                            // OpenELEC
        "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // CentOS, RHEL 7
        "/etc/ssl/cert.pem",                                  // Alpine
    };
    std::vector<std::string> dirs = {"/etc/ssl/certs", "/etc/pki/tls/certs"};
    if (!file.empty()) files = {file};
    if (!dir.empty()) dirs = SplitColons(dir);
    it = cache.emplace(key, ReadRootCertificates(files, dirs)).first;
  }
  if (it->second.empty()) {
    return Error::New("x509: failed to load system roots and no roots provided");
  }
  return it->second;
}

}  // namespace meshgather
