// The environment the tool reads, and the test helper that sets it.
#include "base/environment.h"

#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

#include "testutil/env.h"

namespace meshgather {
namespace {

using testing::ScopedEnv;

constexpr char kName[] = "MESHGATHER_ENVIRONMENT_TEST";

// The default reads the process's own environment, where set to "" is not
// the same as unset.
TEST(Environment, ReadsTheProcessEnvironment) {
  {
    ScopedEnv process(kName, "", ScopedEnv::kProcess);
    EXPECT_EQ(environment->Lookup(kName), std::optional<std::string>(""));
    process.Set(kName, "value");
    EXPECT_EQ(environment->Lookup(kName), std::optional<std::string>("value"));
    EXPECT_EQ(GetEnv(kName), "value");
  }
  EXPECT_EQ(environment->Lookup(kName), std::nullopt);
  EXPECT_EQ(GetEnv(kName), "");
}

// What a ScopedEnv sets is seen by the tool only, over what it saw before,
// until the scope ends; nested ones end innermost first.
TEST(ScopedEnvTest, LaysVariablesOverTheToolsEnvironmentOnly) {
  ScopedEnv process({{kName, "process"}, {"MESHGATHER_ENVIRONMENT_OTHER", "other"}},
                    ScopedEnv::kProcess);
  {
    ScopedEnv outer(kName, "outer");
    EXPECT_EQ(GetEnv(kName), "outer");
    EXPECT_EQ(GetEnv("MESHGATHER_ENVIRONMENT_OTHER"), "other");  // not laid over: seen through
    EXPECT_STREQ(std::getenv(kName), "process");
    {
      ScopedEnv inner(kName, std::nullopt);
      EXPECT_EQ(environment->Lookup(kName), std::nullopt);
      inner.Set("MESHGATHER_ENVIRONMENT_OTHER", "inner");
      EXPECT_EQ(GetEnv("MESHGATHER_ENVIRONMENT_OTHER"), "inner");
    }
    EXPECT_EQ(GetEnv(kName), "outer");
    EXPECT_EQ(GetEnv("MESHGATHER_ENVIRONMENT_OTHER"), "other");
  }
  EXPECT_EQ(GetEnv(kName), "process");
}

// kProcess puts back what was there, also after the same name was set twice.
TEST(ScopedEnvTest, ProcessVariablesArePutBack) {
  ScopedEnv before(kName, "before", ScopedEnv::kProcess);
  {
    ScopedEnv env(kName, "first", ScopedEnv::kProcess);
    env.Set(kName, std::nullopt);
    EXPECT_EQ(std::getenv(kName), nullptr);
    env.Set(kName, "second");
    EXPECT_STREQ(std::getenv(kName), "second");
  }
  EXPECT_STREQ(std::getenv(kName), "before");
}

}  // namespace
}  // namespace meshgather
