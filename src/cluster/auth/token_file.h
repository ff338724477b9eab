// The bearer token of a token file (a kubeconfig user's tokenFile, the
// pod's service-account token), re-read when the file changes.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <string>

#include "cluster/transport/authenticator.h"

namespace meshgather {

// Sends "Bearer <token>" with the file's token, re-read when the file
// changes or after 50 seconds; the last good value is kept over a
// failed read. `initial` stands in until the first good read.
class TokenFileAuthenticator : public Authenticator {
 public:
  TokenFileAuthenticator(std::string path, std::string initial)
      : path_(std::move(path)), last_(std::move(initial)) {}

  // Failures read "getting token: <why>".
  Result<Credentials> Current(const Context& ctx) override;
  void Unauthorized(const Credentials&) override {}

 private:
  Result<std::string> Token();

  std::string path_;
  std::string last_;
  bool read_once_ = false;
  std::chrono::steady_clock::time_point read_at_;
  ino_t ino_ = 0;
  off_t size_ = -1;
  struct timespec mtime_ {};
};

}  // namespace meshgather
