// Assertions on errors that print the whole failure when they fail:
//
//   EXPECT_OK(w->Close());        // an Error that must be empty
//   ASSERT_OK(result);            // a Result<T> that must hold a value
//
// and a PrintTo for Error and Result<T>, so any other assertion that shows
// one (EXPECT_EQ, a matcher) prints its message too.
#pragma once

#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/result.h"

namespace meshgather {

inline void PrintTo(const Error& err, std::ostream* os) {
  if (err) {
    *os << "error \"" << err.message() << "\"";
  } else {
    *os << "no error";
  }
}

template <typename T>
void PrintTo(const Result<T>& result, std::ostream* os) {
  if (result.ok()) {
    *os << "a value";
  } else {
    PrintTo(result.error(), os);
  }
}

namespace testing {

inline const Error& ErrorOf(const Error& err) { return err; }
template <typename T>
const Error& ErrorOf(const Result<T>& result) {
  return result.error();
}

// For EXPECT_PRED_FORMAT1: success when `value` holds no error.
template <typename T>
::testing::AssertionResult IsOk(const char* expr, const T& value) {
  const Error& err = ErrorOf(value);
  if (!err) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << expr << " failed: " << err.message();
}

}  // namespace testing
}  // namespace meshgather

// Variadic so that an argument holding a braced list with commas needs no
// extra parentheses.
#define EXPECT_OK(...) EXPECT_PRED_FORMAT1(::meshgather::testing::IsOk, (__VA_ARGS__))
#define ASSERT_OK(...) ASSERT_PRED_FORMAT1(::meshgather::testing::IsOk, (__VA_ARGS__))
