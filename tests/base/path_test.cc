/*
 * Checks lexical path cleaning and joining, then the texts and kinds of errors built from errno
 * values. Each check stands alone, comparing a returned value with a literal.
 */
#include "base/path.h"

#include <gtest/gtest.h>

#include "base/error.h"

namespace meshgather {
namespace {

// Relative paths keep the ".." parts nothing can cancel: in "a/../../x" the first removes "a", the
// second stays. Rooted paths drop them.
TEST(CleanPath, Cases) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"./istio_bundle_x.tar.gz", "istio_bundle_x.tar.gz"},
      {"a/../b/x", "b/x"},
      {"/tmp//out/", "/tmp/out"},
      {"/../x", "/x"},
      {"../../x", "../../x"},
      {"a/../../x", "../x"},
      {"a/./b/.", "a/b"},
      {"//", "/"},
      {"a/b/../../..", ".."},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(JoinPath, SkipsEmptyPartsAndCleans) {
  EXPECT_EQ(JoinPath({"", "istio_bundle_1.tar.gz"}), "istio_bundle_1.tar.gz");
  EXPECT_EQ(JoinPath({".", "istio_bundle_1.tar.gz"}), "istio_bundle_1.tar.gz");
  EXPECT_EQ(JoinPath({"istioctl", "proxy-config", ""}), "istioctl/proxy-config");
  EXPECT_EQ(JoinPath({"istioctl", "proxy-config", "../../x"}), "x");
  // With no non-empty part the result stays empty, unlike CleanPath(""), which gives ".".
  EXPECT_EQ(JoinPath({"", ""}), "");
}

TEST(Error, WrapKeepsCauseAndKind) {
  Error base = Error::FromErrno("open", "/nope", ENOENT);
  EXPECT_EQ(base.message(), "open /nope: no such file or directory");
  EXPECT_TRUE(base.Is(ErrorKind::kNotExist));
  Error wrapped = Error::Wrap("failed to read directory", base);
  EXPECT_EQ(wrapped.message(), "failed to read directory: open /nope: no such file or directory");
  // The kind must survive wrapping, so callers can test it without unwrapping.
  EXPECT_TRUE(wrapped.Is(ErrorKind::kNotExist));
  EXPECT_EQ(wrapped.cause().message(), base.message());
  EXPECT_FALSE(Error());
  EXPECT_EQ(Error::FromErrno("remove", "a/b", EACCES).message(), "remove a/b: permission denied");
}

}  // namespace
}  // namespace meshgather
