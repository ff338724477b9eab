/*
 * Checks how boolean and string settings are read from environment variables, and how a new
 * collector takes up its three settings. Each test sets or unsets variables through a ScopedEnv;
 * most also log into a RecordingHandler, so that the returned value and the log records can both
 * be compared. The collector tests prepare the variables before calling NewMeshgatherCollector,
 * because the settings are read while it is being made.
 */
#include <gtest/gtest.h>

#include "collector/fakes.h"

namespace meshgather::testing {
namespace {

// want holds for a default of false, so the value alone can't tell a rejected text from a parsed
// false. "0" and "yes" both expect false, but "0" must log nothing while "yes" must log one error
// record.
struct BoolCase {
  std::optional<std::string> value;  // nullopt: unset
  bool want;
  bool parse_error;
};

// A readable name for each case in test listings.
void PrintTo(const BoolCase& c, std::ostream* os) {
  *os << (c.value ? "\"" + *c.value + "\"" : std::string("unset"));
}

class EnvBoolTest : public ::testing::TestWithParam<BoolCase> {};

TEST_P(EnvBoolTest, AmbientEnabledIsReadWithTheTwelveForms) {
  const BoolCase& tc = GetParam();
  ScopedEnv env;
  env.Set("AMBIENT_ENABLED", tc.value);
  auto records = std::make_shared<RecordingHandler>();
  Logger logger(records);

  EXPECT_EQ(getEnvEnabledOrDefault("AMBIENT_ENABLED", logger, false), tc.want);

  if (!tc.value) {
    // ASSERT ends the test on a wrong count, so that records[0] is not read from an empty vector.
    ASSERT_EQ(records->records.size(), 1u);
    EXPECT_EQ(records->records[0].message,
              "Environment variable is not set, use the default value");
    EXPECT_EQ(records->records[0].level, kLevelInfo);
    EXPECT_EQ(AttrTexts(records->records[0]),
              (std::vector<std::string>{"envKey=AMBIENT_ENABLED", "defaultValue=false"}));
  } else if (tc.parse_error) {
    ASSERT_EQ(records->records.size(), 1u);
    const LogRecord& r = records->records[0];
    EXPECT_EQ(r.level, kLevelError);
    EXPECT_EQ(r.message, "Failed to parse environment variable, use the default value");
    ASSERT_EQ(r.attrs.size(), 3u);
    EXPECT_EQ(AttrText(r.attrs[0]), "envKey=AMBIENT_ENABLED");
    EXPECT_EQ(AttrText(r.attrs[1]), "envValue=" + *tc.value);
    // Only the key is compared exactly. The error text is searched for the quoted value, so its
    // other wording may change.
    EXPECT_EQ(r.attrs[2].key, "err");
    // The failure names the rejected text.
    EXPECT_NE(AttrText(r.attrs[2]).find("\"" + *tc.value + "\""), std::string::npos);
  } else {
    EXPECT_TRUE(records->records.empty());
  }
}

// The spellings themselves are ParseBool's table (tests/base/strings_test.cc);
// here one of each outcome.
INSTANTIATE_TEST_SUITE_P(Forms, EnvBoolTest,
                         ::testing::Values(BoolCase{"True", true, false},
                                           BoolCase{"0", false, false},
                                           BoolCase{"tRue", false, true},
                                           BoolCase{"yes", false, true}, BoolCase{"", false, true},
                                           BoolCase{std::nullopt, false, false}));

// With a default of true, getting true for "no" can only be the default, which the cases above
// with their false default can't show.
TEST(EnvBool, UnacceptedValueKeepsATrueDefault) {
  ScopedEnv env;
  env.Set("MESHGATHER_TEST_FLAG", "no");
  auto records = std::make_shared<RecordingHandler>();
  Logger logger(records);
  EXPECT_TRUE(getEnvEnabledOrDefault("MESHGATHER_TEST_FLAG", logger, true));
  env.Set("MESHGATHER_TEST_FLAG", std::nullopt);
  EXPECT_TRUE(getEnvEnabledOrDefault("MESHGATHER_TEST_FLAG", logger, true));
  ASSERT_EQ(records->records.size(), 2u);
  // Index 1 is the record of the second, unset call, since both calls share one handler. Its
  // second attribute is the default, where a parse error has the raw value.
  EXPECT_EQ(AttrText(records->records[1].attrs[1]), "defaultValue=true");
}

// The string reader takes a set variable as it stands: " remote " keeps both spaces and nothing is
// logged. Only an unset variable gives the default and a record.
TEST(EnvValue, EmptyIsKeptAndUnsetGivesTheDefault) {
  ScopedEnv env;
  auto records = std::make_shared<RecordingHandler>();
  Logger logger(records);

  env.Set("CLUSTER_PROFILE", "");
  EXPECT_EQ(getEnvValueOrDefault("CLUSTER_PROFILE", logger, "primary"), "");
  env.Set("CLUSTER_PROFILE", " remote ");
  EXPECT_EQ(getEnvValueOrDefault("CLUSTER_PROFILE", logger, "primary"), " remote ");
  // Checked before the variable is unset, so the single record counted below must come from the
  // last call.
  EXPECT_TRUE(records->records.empty());

  env.Set("CLUSTER_PROFILE", std::nullopt);
  EXPECT_EQ(getEnvValueOrDefault("CLUSTER_PROFILE", logger, "primary"), "primary");
  ASSERT_EQ(records->records.size(), 1u);
  EXPECT_EQ(AttrTexts(records->records[0]),
            (std::vector<std::string>{"envKey=CLUSTER_PROFILE", "defaultValue=primary"}));
}

TEST(NewMeshgatherCollector, ReadsTheSettingsInOrderAtConstruction) {
  ScopedEnv env;
  // Unset explicitly, so that the result does not depend on the environment the tests are started
  // in.
  env.Set("AMBIENT_ENABLED", std::nullopt);
  env.Set("MULTIPLE_CLUSTERS_ENABLED", std::nullopt);
  env.Set("CLUSTER_PROFILE", std::nullopt);
  auto records = std::make_shared<RecordingHandler>();
  auto c = NewMeshgatherCollector("", nullptr, nullptr, nullptr, "istio-system", nullptr, records);

  EXPECT_FALSE(c->ambientEnabled);
  EXPECT_FALSE(c->multiClusterEnabled);
  EXPECT_EQ(c->clusterProfile, "primary");
  EXPECT_EQ(c->errCnt, 0);
  // Each unset setting leaves one record, so their positions give the reading order: ambient,
  // multiple clusters, profile.
  ASSERT_EQ(records->records.size(), 3u);
  EXPECT_EQ(AttrTexts(records->records[0])[0], "envKey=AMBIENT_ENABLED");
  EXPECT_EQ(AttrTexts(records->records[1])[0], "envKey=MULTIPLE_CLUSTERS_ENABLED");
  EXPECT_EQ(AttrTexts(records->records[2]),
            (std::vector<std::string>{"envKey=CLUSTER_PROFILE", "defaultValue=primary"}));
  // The same lines went to the buffer too.
  EXPECT_NE(c->logBuf->data().find("AMBIENT_ENABLED"), std::string::npos);
}

TEST(NewMeshgatherCollector, TakesTheSettingsFromTheEnvironment) {
  ScopedEnv env;
  env.Set("AMBIENT_ENABLED", "True");
  // Not an accepted spelling, so the setting falls back to false and leaves the one error record
  // checked below.
  env.Set("MULTIPLE_CLUSTERS_ENABLED", "yes");
  env.Set("CLUSTER_PROFILE", "");
  auto records = std::make_shared<RecordingHandler>();
  auto c = NewMeshgatherCollector("", nullptr, nullptr, nullptr, "istio-system", nullptr, records);

  EXPECT_TRUE(c->ambientEnabled);
  EXPECT_FALSE(c->multiClusterEnabled);
  EXPECT_EQ(c->clusterProfile, "");
  // Only the rejected boolean is logged, and it is not counted.
  ASSERT_EQ(records->records.size(), 1u);
  EXPECT_EQ(records->records[0].level, kLevelError);
  EXPECT_EQ(AttrText(records->records[0].attrs[1]), "envValue=yes");
  EXPECT_EQ(c->errCnt, 0);
}

TEST(NewMeshgatherCollector, WithoutRootHandlerLogsIntoTheBufferOnly) {
  ScopedEnv env;
  env.Set("AMBIENT_ENABLED", std::nullopt);
  // The last argument is the root log handler, null here where the tests above pass records.
  auto c = NewMeshgatherCollector("", nullptr, nullptr, nullptr, "istio-system", nullptr, nullptr);
  c->logger->LogInfo("Hello");
  EXPECT_NE(c->logBuf->data().find("Hello"), std::string::npos);
}

}  // namespace
}  // namespace meshgather::testing
