/*
 * Checks the command line of meshgather-view within the test process, calling ViewMain with
 * writers that collect into strings. A table gives the arguments, the exit status and a fragment
 * of each output stream for help, version and usage-error calls.
 */
#include "view/view.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace meshgather {
namespace {

struct ViewRun {
  int status;
  std::string out, err;
};

ViewRun View(std::vector<const char*> args) {
  // The program name takes index 0, as in main, so {"--help"} is passed with a count of 2.
  args.insert(args.begin(), "meshgather-view");
  ViewRun r;
  StringWriter out(&r.out), err(&r.err);
  r.status = ViewMain(static_cast<int>(args.size()), args.data(), out, err);
  return r;
}

TEST(ViewMainTest, HelpVersionAndUsageErrors) {
  struct Case {
    std::vector<const char*> args;
    int status;
    const char* out;  // substring of standard output
    const char* err;  // substring of standard error
  } cases[] = {
      {{"--help"}, 0, "Usage: meshgather-view [--help]", ""},
      {{"-h"}, 0, "serve BUNDLE", ""},
      {{"serve", "--help"}, 0, "--port PORT", ""},
      {{"serve", "-h", "x"}, 0, "Usage: meshgather-view serve", ""},
      {{"--version"}, 0, "meshgather-view 1.", ""},
      {{}, 2, "", "no verb given"},
      {{"--nope"}, 2, "", "unknown option --nope"},
      {{"frobnicate"}, 2, "", "unknown verb \"frobnicate\""},
      {{"serve"}, 2, "", "missing BUNDLE"},
      {{"serve", "a", "b"}, 2, "", "unexpected argument \"b\""},
      {{"serve", "--port"}, 2, "", "option --port needs a value"},
      {{"serve", "--port=x", "b"}, 2, "", "invalid port \"x\""},
      {{"serve", "--port", "70000", "b"}, 2, "", "invalid port \"70000\""},
      {{"serve", "--bogus", "b"},
       2,
       "",
       "unknown option --bogus\nTry \"meshgather-view serve --help\"."},
  };
  for (const Case& c : cases) {
    ViewRun r = View(c.args);
    std::string line;
    for (const char* a : c.args) line += std::string(a) + " ";
    EXPECT_EQ(r.status, c.status) << line;
    EXPECT_THAT(r.out, ::testing::HasSubstr(c.out)) << line;
    EXPECT_THAT(r.err, ::testing::HasSubstr(c.err)) << line;
    // An empty fragment matches any text, so the table alone would miss stray output. This
    // requires standard error to be empty on status 0 and standard output to be empty on status 2.
    if (c.status == 0) {
      EXPECT_EQ(r.err, "") << line;
    } else {
      EXPECT_EQ(r.out, "") << line;
    }
  }
}

}  // namespace
}  // namespace meshgather
