// The in-cluster settings: the service address from the environment, the
// token and CA from the service-account directory.
#include "cluster/kubeconfig/in_cluster.h"

#include <optional>

#include <gtest/gtest.h>

#include "testutil/env.h"
#include "testutil/run_binary.h"
#include "testutil/status.h"

namespace meshgather {
namespace {

using testing::TempDir;
using testing::WriteFileOrDie;

TEST(InClusterConfigFrom, AddressTokenAndCa) {
  testing::ScopedEnv env(
      {{"KUBERNETES_SERVICE_HOST", std::nullopt}, {"KUBERNETES_SERVICE_PORT", std::nullopt}});
  TempDir sa;
  EXPECT_TRUE(InClusterConfigFrom(sa.path()).error().Is(ErrorKind::kNotInCluster));
  EXPECT_EQ(InClusterConfigFrom(sa.path()).error().message(),
            "unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and "
            "KUBERNETES_SERVICE_PORT must be defined");
  env.Set("KUBERNETES_SERVICE_HOST", "fd00::1");
  EXPECT_TRUE(InClusterConfigFrom(sa.path()).error().Is(ErrorKind::kNotInCluster))
      << "one variable alone counts as outside a cluster";
  env.Set("KUBERNETES_SERVICE_PORT", "443");
  auto missing = InClusterConfigFrom(sa.path());
  ASSERT_FALSE(missing.ok());
  EXPECT_FALSE(missing.error().Is(ErrorKind::kNotInCluster));
  EXPECT_EQ(missing.error().message(), "open " + sa.path() + "/token: no such file or directory");

  WriteFileOrDie(sa.path() + "/token", "sa-token\n");
  ::testing::internal::CaptureStderr();
  auto no_ca = InClusterConfigFrom(sa.path());
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_OK(no_ca);
  EXPECT_EQ(no_ca.value()->host, "https://[fd00::1]:443");
  EXPECT_EQ(no_ca.value()->bearerToken, "sa-token");
  EXPECT_EQ(no_ca.value()->bearerTokenFile, sa.path() + "/token");
  EXPECT_EQ(no_ca.value()->caFile, "");
  EXPECT_EQ(err, "Expected to load root CA config from " + sa.path() +
                     "/ca.crt, but got err: open " + sa.path() +
                     "/ca.crt: no such file or directory\n");
  EXPECT_EQ(err.find("sa-token"), std::string::npos);

  WriteFileOrDie(sa.path() + "/ca.crt",
                 "-----BEGIN CERTIFICATE-----\nx\n-----END CERTIFICATE-----\n");
  env.Set("KUBERNETES_SERVICE_HOST", "10.0.0.1");
  auto with_ca = InClusterConfigFrom(sa.path());
  ASSERT_OK(with_ca);
  EXPECT_EQ(with_ca.value()->host, "https://10.0.0.1:443");
  EXPECT_EQ(with_ca.value()->caFile, sa.path() + "/ca.crt");
}

}  // namespace
}  // namespace meshgather
