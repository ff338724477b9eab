#include "testutil/sim_server.h"

#include <gtest/gtest.h>

namespace meshgather::testing {
namespace {

TEST(SimServer, StartsAndWritesStateFiles) {
  auto sim = SimServer::Start();
  ASSERT_NE(sim, nullptr);
  EXPECT_EQ(sim->url().rfind("https://127.0.0.1:", 0), 0u) << sim->url();
  EXPECT_FALSE(sim->token().empty());
}

}  // namespace
}  // namespace meshgather::testing
