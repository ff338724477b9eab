// End to end with an exec credential plugin: a whole collection starts it
// once.
#include <sys/stat.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "testutil/run_binary.h"
#include "testutil/sim_server.h"

namespace meshgather::testing {
namespace {

// Writes a shell plugin that logs each start and prints the simulated server's token, and a
// kubeconfig that names it. The real binary then runs with that config. The plugin's log and the
// server's request records show how often it started and which credential each request carried.
TEST(ExecCredentialRunTest, ACollectionRunsThePluginOnce) {
  auto sim = SimServer::Start({});
  ASSERT_NE(sim, nullptr);
  FakeIstioctl istioctl;
  TempDir work, home;
  const std::string runs = home.path() + "/runs";
  const std::string plugin = home.path() + "/credential-helper";
  WriteFileOrDie(
      plugin,
      "#!/bin/sh\necho run >> " + runs +
          "\nprintf "
          "'{\"apiVersion\":\"client.authentication.k8s.io/v1\",\"kind\":\"ExecCredential\","
          "\"status\":{\"token\":\"%s\"}}' \"$(cat " +
          sim->dir() + "/token)\"\n");
  ASSERT_EQ(::chmod(plugin.c_str(), 0755), 0);
  const std::string kubeconfig = home.path() + "/config";
  // The relative command resolves against the kubeconfig's directory, not the working directory,
  // which is a separate temporary one here.
  WriteFileOrDie(kubeconfig,
                 "apiVersion: v1\nkind: Config\ncurrent-context: sim\nclusters:\n- name: sim\n"
                 "  cluster:\n    server: " +
                     sim->url() + "\n    certificate-authority: " + sim->ca_file() +
                     "\ncontexts:\n- name: sim\n  context: {cluster: sim, user: helper}\n"
                     "users:\n- name: helper\n  user:\n    exec:\n      apiVersion: "
                     "client.authentication.k8s.io/v1\n"
                     "      command: ./credential-helper\n      interactiveMode: Never\n"
                     "      provideClusterInfo: true\n");
  RunOptions opts;
  opts.cwd = work.path();
  opts.env = MeshgatherTestEnv(kubeconfig, home.path());
  ProcessOutput r = RunBinary({MeshgatherBinary()}, opts);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::string log = ReadFileOrDie(runs);
  // Each start appends one newline, so a second start would make this 2.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
  // Discovery, lists and logs all went out with the plugin's token.
  std::vector<std::string> requests = sim->Requests();
  // Keeps the loop below from passing on an empty list.
  EXPECT_GT(requests.size(), 20u);
  // The last field names the credential: "GET /apis 200 token" yields "token".
  for (const auto& line : requests) EXPECT_EQ(line.substr(line.rfind(' ') + 1), "token") << line;
}

}  // namespace
}  // namespace meshgather::testing
