// The test assertions on errors say what failed.
#include "testutil/status.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <string>

namespace meshgather {
namespace {

TEST(ExpectOk, FailureShowsTheWholeMessage) {
  Error err = Error::Wrap("error getting Pods", Error::New("connection refused"));
  // Passes only if the inner assertion fails once, non-fatally, with this text in its message. The
  // expected failure is intercepted and does not fail this test.
  EXPECT_NONFATAL_FAILURE(EXPECT_OK(err), "error getting Pods: connection refused");
  Result<int> failed = Error::New("no such file");
  EXPECT_NONFATAL_FAILURE(EXPECT_OK(failed), "no such file");
  EXPECT_OK(Error());
  // A successful result passes whatever value it holds.
  EXPECT_OK(Result<int>(7));
}

TEST(ExpectOk, PrintsErrorsInOtherAssertions) {
  // GoogleTest prints compared values this way, so failed comparisons show the error's text.
  EXPECT_EQ(::testing::PrintToString(Error::New("boom")), "error \"boom\"");
  EXPECT_EQ(::testing::PrintToString(Error()), "no error");
  EXPECT_EQ(::testing::PrintToString(Result<int>(Error::New("boom"))), "error \"boom\"");
}

}  // namespace
}  // namespace meshgather
