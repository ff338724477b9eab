/*
 * Checks what the entry point prints, which status it ends with and which mode it runs for a given
 * command line. EntryTest calls MeshgatherMain in-process with the exit, standard output and the
 * two cluster lookups replaced, so one test can make several runs and read what each left behind.
 * The Entry test makes the same call in a child process without those replacements, and the Binary
 * test starts the built program. Temporary files and the count of cluster calls show which modes
 * stayed idle.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/version.h"
#include "cluster/client.h"
#include "cmd/child.h"
#include "cmd/cmd.h"
#include "logging/log.h"
#include "testutil/run_binary.h"
#include "testutil/seam.h"

namespace meshgather {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// Fails as soon as it is asked for a configuration. Its text is what AnythingElseCollects expects
// at the end of the output, which shows that the run got as far as this lookup.
class FailingClientConfig : public ClientConfig {
 public:
  Result<std::shared_ptr<RestConfig>> RestConfigOrError() override {
    return Error::New("no cluster here");
  }
};

// Runs the entry point in-process with the exit, standard output and the
// cluster connection replaced; records whether the cluster was asked.
class EntryTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = tmp_.path(); }

  // Runs the entry point with `args` after the program name; returns the
  // one exit status it asked for.
  int Main(Strings args) {
    args.insert(args.begin(), "meshgather");
    // The pointers lead into the strings of `args`, so `args` must not change between this loop
    // and the call.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    // Both records start empty on each run; otherwise a second Main() in the same test would see
    // two exits and the joined output of both runs.
    exits_.clear();
    out_.Reset();
    int returned = MeshgatherMain(static_cast<int>(argv.size()), argv.data());
    // The replaced exitProcess returns to its caller, so MeshgatherMain runs on to its own return.
    // Comparing with a one-element list checks two things: exactly one exit was requested, and its
    // status equals the returned one.
    EXPECT_EQ(exits_, std::vector<int>{returned}) << "one exitProcess call per run";
    return returned;
  }
  void Touch(const std::string& name) { std::ofstream(dir_ + "/" + name) << "x"; }
  bool Exists(const std::string& name) { return fs::exists(dir_ + "/" + name); }

  testing::TempDir tmp_;
  std::string dir_;
  Buffer out_;
  std::vector<int> exits_;
  // Main() does not reset this, so a test that expects 0 at its end covers all its runs.
  int cluster_calls_ = 0;

 private:
  // The replacements use the fields above through `this` or a pointer. Members are destroyed in
  // reverse order, so keep these declared after the fields they write to.
  testing::ScopedSeam<decltype(exitProcess)> exit_{
      exitProcess, [this](int status) { exits_.push_back(status); }};
  testing::ScopedSeam<Writer*> stdout_{stdoutWriter, &out_};
  testing::ScopedSeam<decltype(loadInClusterConfig)> in_cluster_{
      loadInClusterConfig, [this]() -> Result<std::shared_ptr<RestConfig>> {
        ++cluster_calls_;
        return Error::New("unable to load in-cluster configuration", ErrorKind::kNotInCluster);
      }};
  testing::ScopedSeam<decltype(newDeferredLoadingClientConfig)> client_config_{
      newDeferredLoadingClientConfig,
      [this](const ClientConfigLoadingRules&, const ConfigOverrides&) {
        ++cluster_calls_;
        return std::unique_ptr<ClientConfig>(new FailingClientConfig);
      }};
};

const std::string kVersionLine = std::string("meshgather ") + kVersion + "\n";

TEST_F(EntryTest, VersionWinsOverEverything) {
  // This file would fall to a cleanup of dir_, so finding it afterwards shows that -v kept the
  // cleanup from running.
  Touch("istio_bundle_1.tar.gz");
  for (const Strings& args :
       {Strings{"-v"}, Strings{"-v", "-cleanup", "-dir", dir_}, Strings{"-cleanup=1", "--v=T"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    EXPECT_EQ(Main(args), 0);
    EXPECT_EQ(out_.data(), kVersionLine);
  }
  EXPECT_TRUE(Exists("istio_bundle_1.tar.gz"));
  EXPECT_EQ(cluster_calls_, 0);
}

// In the second case "false" is not the value of -cleanup but a plain word that ends the options,
// so the -v after it goes unread and the cleanup still runs. In the last case "-dir=" sets an
// empty directory, which fails instead of falling back to the default.
TEST_F(EntryTest, CleanupReportsSuccessOrFailure) {
  struct Case {
    Strings args;
    int status;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{"-v=false", "-cleanup", "-dir", dir_}, 0, "Cleanup successful\n"},
      {{"-dir", dir_, "-cleanup", "false", "-v"}, 0, "Cleanup successful\n"},
      {{"-cleanup", "-dir", dir_ + "/nope"},
       1,
       "Error doing cleanup: failed to read directory: open " + dir_ +
           "/nope: no such file or directory\n"},
      {{"-cleanup", "-dir="},
       1,
       "Error doing cleanup: failed to read directory: open : no such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Created again on each pass, because a successful cleanup removes it.
    Touch("istio_bundle_1.tar.gz");
    EXPECT_EQ(Main(c.args), c.status);
    EXPECT_EQ(out_.data(), c.out);
    EXPECT_EQ(Exists("istio_bundle_1.tar.gz"), c.status != 0);
  }
  EXPECT_EQ(cluster_calls_, 0);
}

// Help and malformed command lines end the run inside the parser: one exit
// with its status, nothing on standard output, no mode runs.
TEST_F(EntryTest, ParserExitsEndTheRun) {
  // The first command line names this directory for cleanup and the replaced exit does not end the
  // process, so the file survives only if MeshgatherMain itself stops after the parser's exit.
  Touch("istio_bundle_1.tar.gz");
  for (const Strings& args :
       {Strings{"-h", "-cleanup", "-dir", dir_}, Strings{"-cleanup", "-dir", dir_, "-bogus"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    // The parser writes its text to descriptor 2; keep it out of the log.
    int saved = dup(2);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(null, 2);
    close(null);
    int status = Main(args);
    dup2(saved, 2);
    close(saved);
    EXPECT_EQ(status, args[0] == "-h" ? 0 : 2);
    EXPECT_EQ(out_.data(), "");
  }
  EXPECT_TRUE(Exists("istio_bundle_1.tar.gz"));
  EXPECT_EQ(cluster_calls_, 0);
}

// Each line leaves both switches off: "extra" ends the options before -v, -dir takes "-v" as its
// value, and "0" and "f" are false spellings.
TEST_F(EntryTest, AnythingElseCollects) {
  for (const Strings& args : {Strings{}, Strings{"extra", "-v"}, Strings{"-dir", "-v"},
                              Strings{"-v=0", "-cleanup=f", "-dir", dir_}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    // Reset here so that each run has to ask for the cluster itself.
    cluster_calls_ = 0;
    EXPECT_EQ(Main(args), 1);
    EXPECT_TRUE(out_.data().starts_with("Failed to collect support bundle: ")) << out_.data();
    EXPECT_TRUE(out_.data().ends_with("no cluster here\n")) << out_.data();
    EXPECT_GT(cluster_calls_, 0);
  }
  EXPECT_TRUE(fs::is_empty(dir_));
}

// The real exits: the default exitProcess ends the process with the status,
// and stdoutWriter is standard output.
TEST(Entry, EndsTheProcessWithTheStatus) {
  struct Case {
    Strings args;
    int status;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{"meshgather", "-v"}, 0, kVersionLine},
      {{"meshgather", "-cleanup", "-dir", "/nonexistent-mg"},
       1,
       "Error doing cleanup: failed to read directory: open /nonexistent-mg: no such file or "
       "directory\n"},
      {{"meshgather", "-bogus"}, 2, ""},
  };
  // Copied rather than bound by const reference, because argv needs pointers to mutable
  // characters.
  for (Case c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<char*> argv;
    for (std::string& a : c.args) argv.push_back(a.data());
    testing::ChildOutcome got =
        testing::RunInChild([&] { MeshgatherMain(static_cast<int>(argv.size()), argv.data()); });
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.out, c.out);
    // With status 2 the error and the help text go to standard error; the other outcomes must
    // leave it empty.
    if (c.status != 2) {
      EXPECT_EQ(got.err, "");
    }
  }
}

// The built program, as a user runs it.
TEST(Binary, PrintsHelpVersionAndErrorsWithTheirStatus) {
  const std::string bin = testing::MeshgatherBinary();
  if (access(bin.c_str(), X_OK) != 0) GTEST_SKIP() << bin << " is not built";
  struct Case {
    Strings args;
    int status;
    std::string out;
    std::string err;
  };
  // A value given to help does not turn it off: "--help=0" prints the help with status 0, and the
  // -v behind it is not reached. Help goes to standard error even when it was asked for, and names
  // the program by the path it was started with, hence HelpText(bin).
  const std::vector<Case> cases = {
      {{"-v", "-cleanup", "-dir", "/nonexistent-mg"}, 0, kVersionLine, ""},
      {{"--help=0", "-v"}, 0, "", HelpText(bin)},
      {{"-dir"}, 2, "", "flag needs an argument: -dir\n" + HelpText(bin)},
      {{"-v=2"}, 2, "", "invalid boolean value \"2\" for -v: parse error\n" + HelpText(bin)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Strings argv = c.args;
    argv.insert(argv.begin(), bin);
    testing::ProcessOutput got = testing::RunBinary(argv);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.err, c.err);
  }
}

}  // namespace
}  // namespace meshgather
