// Completion of the command line, with the cluster's answers scripted: what
// is offered for each position, read as the option parser reads the words.
#include "cmd/complete.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testutil/run_binary.h"

namespace meshgather {
namespace {

using Strings = std::vector<std::string>;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A cluster of two namespaces, a sidecar, a gateway and a ztunnel, which
// records the kubeconfig path each lookup was given.
struct FakeCluster {
  std::vector<std::string> asked;
  bool fail = false;
  ClusterLookup lookup() {
    auto answer = [this](Strings names) {
      return [this, names](const std::string& kubeconfig) -> Result<Strings> {
        asked.push_back(kubeconfig);
        if (fail) return Error::New("connection refused");
        return names;
      };
    };
    return {answer({"prod", "istio-system", "default"}),
            answer({"sleep-1.prod", "istio-ingressgateway-2.istio-system"}),
            answer({"ztunnel-a.istio-system"})};
  }
};

// The candidates without their descriptions.
Strings Values(const Completion& c) {
  Strings out;
  for (const std::string& s : c.candidates) out.push_back(s.substr(0, s.find('\t')));
  return out;
}

TEST(Complete, OffersWhatEachPositionTakes) {
  const Strings kSingle = {"-cleanup",      "-dir",          "-kubeconfig", "-namespace",
                           "-proxy-config", "-skip-analyze", "-v",          "-ztunnel-config",
                           "-help"};
  struct Case {
    Strings words;
    Strings want;
    int directive;
  };
  const Case cases[] = {
      {{""}, kSingle, kCompNoFileComp},
      {{"-"}, kSingle, kCompNoFileComp},
      {{"--n"}, {"--namespace"}, kCompNoFileComp},
      {{"-skip-analyze", "-z"}, {"-ztunnel-config"}, kCompNoFileComp},
      {{"-kubeconfig", ""}, {}, kCompDefault},  // the shell completes file names
      {{"-dir", "sub"}, {}, kCompFilterDirs},
      {{"-namespace", "i"}, {"istio-system"}, kCompNoFileComp},
      {{"--namespace", ""}, {"default", "istio-system", "prod"}, kCompNoFileComp},
      {{"-proxy-config", ""},
       {"istio-ingressgateway-2.istio-system", "sleep-1.prod"},
       kCompNoFileComp},
      {{"-proxy-config", "a.b", "-proxy-config", "s"}, {"sleep-1.prod"}, kCompNoFileComp},
      {{"-ztunnel-config", ""}, {"ztunnel-a.istio-system"}, kCompNoFileComp},
      {{"--ztunnel-config=z"}, {"--ztunnel-config=ztunnel-a.istio-system"}, kCompNoFileComp},
      {{"-namespace=p"}, {"-namespace=prod"}, kCompNoFileComp},
      {{"-skip-analyze=f"}, {"-skip-analyze=false"}, kCompNoFileComp},
      // A switch takes no separate value: the next word is an option again.
      {{"-cleanup", "-d"}, {"-dir"}, kCompNoFileComp},
      // A value is taken whatever it looks like.
      {{"-dir", "-v", "-c"}, {"-cleanup"}, kCompNoFileComp},
      {{"-namespace", "-"}, {}, kCompNoFileComp},
      // The first word that is not an option, or "--", ends the options.
      {{"extra", "-"}, {}, kCompNoFileComp},
      {{"--", ""}, {}, kCompNoFileComp},
      {{"x"}, {}, kCompNoFileComp},
      {{"-no-such-option=x"}, {}, kCompNoFileComp},
  };
  for (const Case& c : cases) {
    FakeCluster cluster;
    Completion got = Complete(c.words, cluster.lookup());
    std::string where = ::testing::PrintToString(c.words);
    EXPECT_EQ(Values(got), c.want) << where;
    EXPECT_EQ(got.directive, c.directive) << where;
  }
}

TEST(Complete, OptionsCarryTheirHelpAsDescription) {
  FakeCluster cluster;
  Completion got = Complete({"-kube"}, cluster.lookup());
  EXPECT_THAT(got.candidates, ElementsAre("-kubeconfig\tPath to the kubeconfig file"));
  EXPECT_EQ(FormatCompletion(got), "-kubeconfig\tPath to the kubeconfig file\n:4\n");
  EXPECT_THAT(cluster.asked, IsEmpty()) << "options need no cluster";
}

TEST(Complete, AsksTheClusterWithTheKubeconfigOfTheLine) {
  FakeCluster cluster;
  ClusterLookup lookup = cluster.lookup();
  Complete({"-kubeconfig", "/a", "-namespace", ""}, lookup);
  Complete({"--kubeconfig=/b", "-proxy-config="}, lookup);
  Complete({"-kubeconfig", "/c", "-kubeconfig=/d", "-ztunnel-config", ""}, lookup);
  Complete({"-namespace", ""}, lookup);
  EXPECT_EQ(cluster.asked, (Strings{"/a", "/b", "/d", ""}));
}

TEST(Complete, ClusterFailureOffersNothing) {
  FakeCluster cluster;
  cluster.fail = true;
  for (const char* option : {"-namespace", "-proxy-config", "-ztunnel-config"}) {
    Completion got = Complete({option, ""}, cluster.lookup());
    EXPECT_THAT(got.candidates, IsEmpty()) << option;
    EXPECT_EQ(FormatCompletion(got), ":4\n") << option;
  }
}

// After "-dir=" or "-kubeconfig=" the shell cannot complete the path within
// the word, so the program lists it: directories end in "/" and take no
// space, hidden entries only when asked for.
TEST(Complete, PathsAfterAnEqualsSign) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir.path() + "/out/sub");
  std::filesystem::create_directories(dir.path() + "/.hidden");
  testing::WriteFileOrDie(dir.path() + "/out/kubeconfig", "");
  testing::WriteFileOrDie(dir.path() + "/other", "");
  FakeCluster cluster;
  const std::string d = dir.path();
  Completion files = Complete({"-kubeconfig=" + d + "/"}, cluster.lookup());
  EXPECT_EQ(Values(files), (Strings{"-kubeconfig=" + d + "/other", "-kubeconfig=" + d + "/out/"}));
  EXPECT_EQ(files.directive, kCompNoFileComp | kCompNoSpace);
  EXPECT_EQ(Values(Complete({"--kubeconfig=" + d + "/out/k"}, cluster.lookup())),
            (Strings{"--kubeconfig=" + d + "/out/kubeconfig"}));
  EXPECT_EQ(Values(Complete({"-dir=" + d + "/"}, cluster.lookup())),
            (Strings{"-dir=" + d + "/out/"}));
  EXPECT_EQ(Values(Complete({"-dir=" + d + "/."}, cluster.lookup())),
            (Strings{"-dir=" + d + "/.hidden/"}));
  EXPECT_THAT(Values(Complete({"-dir=" + d + "/none/"}, cluster.lookup())), IsEmpty());
}

}  // namespace
}  // namespace meshgather
