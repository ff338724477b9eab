// Several failures read as one.
#include "base/error.h"

#include <gtest/gtest.h>

#include <vector>

namespace meshgather {
namespace {

TEST(JoinedMessages, AsGoPrintsAnAggregate) {
  const Error a = Error::New("a failed");
  const Error b = Error::New("b failed");
  struct Case {
    std::vector<Error> errs;
    const char* want;
  };
  // Repeats go by text: b, a, b keeps two messages in first-seen order, and two separately made
  // errors reading "a failed" collapse to one, printed without brackets.
  const Case cases[] = {
      {{a}, "a failed"},
      {{a, b}, "[a failed, b failed]"},
      {{b, a, b}, "[b failed, a failed]"},
      {{a, Error::New("a failed")}, "a failed"},
  };
  for (const Case& c : cases) EXPECT_EQ(JoinedMessages(c.errs), c.want);
}

}  // namespace
}  // namespace meshgather
