// A descriptor left open without close-on-exec, as a library might leave
// one, for the length of a scope: tests of the programs we start check that
// it never reaches them.
//
//   testing::StrayFd stray;            // descriptor 100, on /dev/null
//   ASSERT_TRUE(stray.ok());
#pragma once

#include <fcntl.h>
#include <unistd.h>

namespace meshgather::testing {

class StrayFd {
 public:
  static constexpr int kNumber = 100;

  StrayFd() {
    int fd = ::open("/dev/null", O_RDONLY);
    if (fd < 0) return;
    ok_ = ::dup2(fd, kNumber) == kNumber;
    ::close(fd);
  }
  ~StrayFd() {
    if (ok_) ::close(kNumber);
  }
  StrayFd(const StrayFd&) = delete;
  StrayFd& operator=(const StrayFd&) = delete;

  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

}  // namespace meshgather::testing
