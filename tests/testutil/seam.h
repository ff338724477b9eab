// Replacing a program-wide seam (a replaceable operation such as
// `newHTTPClient`, or a value such as `stdoutWriter`) for the length of a
// scope, so a test sets one in a single line and can never leak it into the
// next test:
//
//   testing::ScopedSeam clock(tarNow, [] { return kNoon; });
//
// A fixture that lets its tests assign seams freely keeps them all instead:
//
//   testing::ScopedSeam<decltype(newFileSystem)> fileSystem_{newFileSystem};
#pragma once

#include <utility>

namespace meshgather::testing {

// Saves the current value of `target` and puts it back on destruction.
// `target` must outlive this object. Not thread-safe, like the seams.
template <typename T>
class ScopedSeam {
 public:
  // Keeps the current value; the test may assign `target` meanwhile.
  explicit ScopedSeam(T& target) : target_(target), saved_(target) {}
  // Keeps the current value and sets `target` to `replacement`.
  template <typename V>
  ScopedSeam(T& target, V&& replacement) : target_(target), saved_(target) {
    target_ = std::forward<V>(replacement);
  }
  ~ScopedSeam() { target_ = std::move(saved_); }

  ScopedSeam(const ScopedSeam&) = delete;
  ScopedSeam& operator=(const ScopedSeam&) = delete;

  // The value `target` had before; it will have it again.
  const T& saved() const { return saved_; }

 private:
  T& target_;
  T saved_;
};

}  // namespace meshgather::testing
