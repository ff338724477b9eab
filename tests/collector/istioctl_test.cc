/*
 * Exercises the collector's istioctl steps against scripted answers: the diagnostics, the proxy
 * configuration dumps and the ztunnel dumps. Tests set up the scripts and settings first, run a
 * step, then compare the recorded calls, the archive entries, the log records and errCnt. The
 * outcomes differ in how far they reach: an exit error is normally stored and counted while the
 * step goes on, output reporting no proxies is passed over, and a start or archive failure ends
 * the step. A failed analysis is stored but not counted, and its output also goes to a spill file
 * in the working directory.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "collector/fakes.h"
#include "testutil/run_binary.h"
#include "testutil/status.h"

namespace meshgather::testing {
namespace {

using Strings = std::vector<std::string>;

class IstioctlTest : public ::testing::Test {
 protected:
  IstioctlTest() : cwd_(dir_.path()) {}

  MeshgatherCollector& c() { return *t_.c; }
  ScriptedRunner& runner() { return *t_.runner; }
  RecordingHandler& log() { return *t_.records; }

  // dir_ must come before cwd_, which is built from its path. Spill files are created in the
  // working directory, so each test finds only its own there.
  TempDir dir_;
  ScopedCwd cwd_;
  // Its constructor clears the records logged while the settings were read, so the counts in these
  // tests start from zero.
  TestCollector t_;
  FakeTarWriter archive_;
  Context ctx_;
  std::string dropped_;
  StringWriter discard_{&dropped_};
};

// commands lists the expected calls in order, each as its subcommand words without the global
// flags.
struct CommandSetCase {
  bool multi;
  std::string profile;
  bool skip;
  Strings commands;
};

// A readable name for each case in test listings.
void PrintTo(const CommandSetCase& c, std::ostream* os) {
  *os << (c.multi ? "multicluster" : "single") << ", profile \"" << c.profile << "\""
      << (c.skip ? ", no analysis" : "");
}

// Adds WithParamInterface to the fixture instead of deriving from TestWithParam, which would bring
// in ::testing::Test a second time.
class CommandSetTest : public IstioctlTest, public ::testing::WithParamInterface<CommandSetCase> {};

TEST_P(CommandSetTest, RunsTheDiagnosticsThatTheSettingsCallFor) {
  const CommandSetCase& tc = GetParam();
  // The settings are changed after construction, so the step has to read these fields when it
  // runs.
  c().multiClusterEnabled = tc.multi;
  c().clusterProfile = tc.profile;

  EXPECT_OK(c().runIstioctlCommands(ctx_, archive_, tc.skip));

  EXPECT_EQ(runner().CalledCommands(), tc.commands);
  Strings want_entries;
  for (const std::string& cmd : tc.commands) {
    // An entry is named after the first word only: "analyze --all-namespaces" gives
    // istioctl/analyze.txt. For "version", find returns npos and substr keeps the whole word.
    std::string first = cmd.substr(0, cmd.find(' '));
    want_entries.push_back("istioctl/" + first + ".txt");
  }
  EXPECT_EQ(archive_.Names(), want_entries);
  for (const auto& [name, data] : archive_.entries) {
    // The runner answers unscripted commands with "output of " and their words, so this prefix
    // shows that the command's own output was archived. rfind from position 0 tests for a prefix.
    EXPECT_EQ(data.rfind("output of ", 0), 0u) << name;
  }
  for (const auto& call : runner().calls) EXPECT_EQ(call.program, "istioctl");
  EXPECT_EQ(c().errCnt, 0);
}

// With a single cluster the profile makes no difference. With multiple clusters only the exact
// text "primary" keeps proxy-status and adds remote-clusters; "Primary" and "primary " lose both.
// The skip flag removes only the analysis, whatever the other two settings are.
INSTANTIATE_TEST_SUITE_P(
    Settings, CommandSetTest,
    ::testing::Values(
        CommandSetCase{
            false, "primary", false, {"version", "proxy-status", "analyze --all-namespaces"}},
        CommandSetCase{
            false, "remote", false, {"version", "proxy-status", "analyze --all-namespaces"}},
        CommandSetCase{false, "", true, {"version", "proxy-status"}},
        CommandSetCase{true,
                       "primary",
                       false,
                       {"version", "proxy-status", "remote-clusters", "analyze --all-namespaces"}},
        CommandSetCase{true, "Primary", false, {"version", "analyze --all-namespaces"}},
        CommandSetCase{true, "primary ", true, {"version"}},
        CommandSetCase{true, "", true, {"version"}}));

TEST_F(IstioctlTest, GlobalFlagsComeBeforeTheSubcommandWords) {
  c().istioNamespace = "mesh ns";
  EXPECT_OK(c().runIstioctlCommand(ctx_, {"version"}, discard_));
  c().kubeconfigPath = "/tmp/kube config";
  EXPECT_OK(c().runIstioctlCommand(ctx_, {"version"}, discard_));

  ASSERT_EQ(runner().calls.size(), 2u);
  // kubeconfigPath is still unset in the first call, so no --kubeconfig flag appears. A value with
  // a space stays one argument.
  EXPECT_EQ(runner().calls[0].args, (Strings{"--istioNamespace", "mesh ns", "version"}));
  EXPECT_EQ(runner().calls[1].args, (Strings{"--istioNamespace", "mesh ns", "--kubeconfig",
                                             "/tmp/kube config", "version"}));
  ASSERT_EQ(log().records.size(), 2u);
  EXPECT_EQ(log().records[1].message, "Running istioctl");
  // AttrText joins the list with spaces, which hides where arguments end; that is why args is
  // compared separately above.
  EXPECT_EQ(AttrTexts(log().records[1]),
            Strings{"command=[--istioNamespace mesh ns --kubeconfig /tmp/kube config version]"});
}

TEST_F(IstioctlTest, ExitErrorIsStoredCountedAndTheNextCommandRuns) {
  runner().script["version"] = ScriptedRunner::Exit(1, "client version: 1.2\nboom\n");

  EXPECT_OK(c().runIstioctlCommands(ctx_, archive_, true));

  EXPECT_EQ(runner().CalledCommands(), (Strings{"version", "proxy-status"}));
  ASSERT_NE(archive_.Content("istioctl/version.txt"), nullptr);
  EXPECT_EQ(*archive_.Content("istioctl/version.txt"), "client version: 1.2\nboom\n");
  EXPECT_EQ(c().errCnt, 1);
  const LogRecord* r = log().Find("Error executing istioctl");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->level, kLevelError);
  // The command is given without the global flags, unlike in the "Running istioctl" record, and
  // output names the archive entry that holds the text.
  EXPECT_EQ(AttrTexts(*r),
            (Strings{"command=[version]", "err=exit status 1", "output=istioctl/version.txt"}));
}

TEST_F(IstioctlTest, NoProxiesFoundSkipsAnyFailingDiagnosticBeforeTheKindTest) {
  c().multiClusterEnabled = true;
  runner().script["proxy-status"] =
      ScriptedRunner::Exit(1, "Error: no proxies found (checked 2 istiod instances)\n");
  // Even a start failure is passed over when the output names the case.
  runner().script["remote-clusters"] = {
      "no proxies found (checked 0 istiod instances)",
      Error::New("executable file not found in $PATH", ErrorKind::kStart)};

  EXPECT_OK(c().runIstioctlCommands(ctx_, archive_, false));

  EXPECT_EQ(archive_.Names(), (Strings{"istioctl/version.txt", "istioctl/analyze.txt"}));
  // The same text is logged for both skipped commands, remote-clusters included, hence two.
  EXPECT_EQ(log().Count("No proxies found in the mesh, skipping command 'istioctl proxy-status'"),
            2);
  EXPECT_EQ(c().errCnt, 0);
}

TEST_F(IstioctlTest, NoProxiesTextIsCaseSensitiveAndNeedsTheParenthesis) {
  // Each text misses the match in one way, this one by its capital N and the next by lacking the
  // parenthesis. Both are therefore ordinary exit errors, stored and counted.
  runner().script["proxy-status"] = ScriptedRunner::Exit(1, "No proxies found (checked 1)");
  runner().script["version"] = ScriptedRunner::Exit(1, "no proxies found");
  EXPECT_OK(c().runIstioctlCommands(ctx_, archive_, true));
  EXPECT_EQ(archive_.Names(), (Strings{"istioctl/version.txt", "istioctl/proxy-status.txt"}));
  EXPECT_EQ(c().errCnt, 2);
}

TEST_F(IstioctlTest, StartFailureEndsTheStep) {
  runner().script["version"] = ScriptedRunner::NotFound();

  Error err = c().runIstioctlCommands(ctx_, archive_, false);

  EXPECT_EQ(err.message(), "istioctl could not run: executable file not found in $PATH");
  // The kind must survive the added prefix, so that callers can still tell a start failure from
  // other errors.
  EXPECT_TRUE(err.Is(ErrorKind::kStart));
  EXPECT_EQ(runner().calls.size(), 1u);
  // The record is written before the program is started, so even a command that could not run has
  // one.
  EXPECT_EQ(log().Count("Running istioctl"), 1);
  EXPECT_TRUE(archive_.entries.empty());
  // A start failure is returned to the caller instead of being counted.
  EXPECT_EQ(c().errCnt, 0);
}

TEST_F(IstioctlTest, StartFailureOfTheAnalysisKeepsEarlierEntries) {
  // Failing to start is not treated like an analysis that ran and exited with an error: it ends
  // the step with an error and leaves no analyze entry.
  runner().script["analyze --all-namespaces"] = ScriptedRunner::NotFound();
  Error err = c().runIstioctlCommands(ctx_, archive_, false);
  EXPECT_EQ(err.message(), "istioctl could not run: executable file not found in $PATH");
  EXPECT_EQ(archive_.Names(), (Strings{"istioctl/version.txt", "istioctl/proxy-status.txt"}));
}

TEST_F(IstioctlTest, ArchiveFailureIsReturnedUnchanged) {
  archive_.fail_on = "istioctl/proxy-status.txt";
  Error err = c().runIstioctlCommands(ctx_, archive_, false);
  EXPECT_EQ(err.message(), "archive write failed: istioctl/proxy-status.txt");
  // proxy-status had already run when its output could not be stored; the analysis is no longer
  // reached.
  EXPECT_EQ(runner().CalledCommands(), (Strings{"version", "proxy-status"}));

  // A second writer that accepts everything but the last entry, to reach the separate case of the
  // analysis output.
  FakeTarWriter analyze_fails;
  analyze_fails.fail_on = "istioctl/analyze.txt";
  EXPECT_EQ(c().runIstioctlCommands(ctx_, analyze_fails, false).message(),
            "archive write failed: istioctl/analyze.txt");
}

TEST_F(IstioctlTest, FailedAnalysisLeavesASpillFileAndIsNotCounted) {
  // The bytes 0x01 and 0xff show that the output is copied unchanged into both the archive and the
  // spill file.
  const std::string output = "Error [IST0101] Referenced host not found\n\x01\xff end";
  runner().script["analyze --all-namespaces"] = ScriptedRunner::Exit(79, output);

  EXPECT_OK(c().runIstioctlCommands(ctx_, archive_, false));

  EXPECT_EQ(c().errCnt, 0);
  ASSERT_NE(archive_.Content("istioctl/analyze.txt"), nullptr);
  EXPECT_EQ(*archive_.Content("istioctl/analyze.txt"), output);

  Strings files = ListDir(".");
  ASSERT_EQ(files.size(), 1u);
  const std::string& name = files[0];
  ASSERT_EQ(name.size(), std::string("istioctl-analyze").size() + 9);
  EXPECT_EQ(name.rfind("istioctl-analyze", 0), 0u);
  // The prefix "istioctl-analyze" is 16 characters long, so the search starts right after it and
  // the remaining 9 must all be digits.
  EXPECT_EQ(name.find_first_not_of("0123456789", 16), std::string::npos);
  EXPECT_EQ(ReadFileOrDie(name), output);
  struct stat st;
  ASSERT_EQ(::stat(name.c_str(), &st), 0);
  // The mask drops the file type and keeps the permission and special bits: only the owner may
  // read or write the file.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  const LogRecord* r =
      log().Find("Istioctl analyze returned error, you should check your configuration first!");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->level, kLevelError);
  EXPECT_EQ(AttrTexts(*r), Strings{"details=" + name});
  // The analysis has its own message and must not also be reported as a general execution error.
  EXPECT_EQ(log().Find("Error executing istioctl"), nullptr);
}

TEST_F(IstioctlTest, SpillFileThatCannotBeCreatedGivesEmptyDetails) {
  t_.fs->fail_create_temp = true;
  runner().script["analyze --all-namespaces"] = ScriptedRunner::Exit(1, "bad config");

  EXPECT_OK(c().runIstioctlCommands(ctx_, archive_, false));

  Strings messages = log().Messages();
  ASSERT_GE(messages.size(), 2u);
  // The failure to create the file is logged just before the analysis message, so they are the
  // last two records. Messages() keeps the order of records, and one index serves both.
  EXPECT_EQ(messages[messages.size() - 2],
            "Failed to write istioctl analyze output to temporary file");
  EXPECT_EQ(AttrTexts(log().records[messages.size() - 2]),
            Strings{"err=open ./istioctl-analyze: permission denied"});
  EXPECT_EQ(AttrTexts(log().records.back()), Strings{"details="});
  // Losing the spill file does not affect the archive, which still gets the whole output.
  EXPECT_EQ(*archive_.Content("istioctl/analyze.txt"), "bad config");
  EXPECT_EQ(c().errCnt, 0);
  EXPECT_TRUE(ListDir(".").empty());
}

// A spill file whose write or close failed may be incomplete: it is
// removed, and the failure logged.
TEST_F(IstioctlTest, SpillFileThatCannotBeWrittenIsRemoved) {
  struct Case {
    bool fail_write;
    bool fail_close;
    const char* want;
  };
  // When write and close both fail, the write error is the one reported, as the third case
  // expects.
  for (const Case& tc :
       {Case{true, false, "no space left on device"}, Case{false, true, "input/output error"},
        Case{true, true, "no space left on device"}}) {
    SCOPED_TRACE(tc.want);
    // A new collector for each case, so that the created and removed lists start empty. archive_
    // is shared and gathers entries from all three, which this test doesn't compare.
    TestCollector t;
    t.fs->fail_write = tc.fail_write;
    t.fs->fail_close = tc.fail_close;
    t.runner->script["analyze --all-namespaces"] = ScriptedRunner::Exit(1, "bad config");

    EXPECT_OK(t.c->runIstioctlCommands(ctx_, archive_, false));

    ASSERT_EQ(t.fs->created.size(), 1u);
    EXPECT_EQ(t.fs->removed, t.fs->created);
    EXPECT_TRUE(ListDir(".").empty());
    const LogRecord* r =
        t.records->Find("Failed to write istioctl analyze output to temporary file");
    ASSERT_NE(r, nullptr);
    EXPECT_NE(AttrTexts(*r)[0].find(tc.want), std::string::npos) << AttrTexts(*r)[0];
    EXPECT_EQ(t.records->Find("Failed to remove temporary file"), nullptr);
  }
}

TEST_F(IstioctlTest, SpillFileThatCannotBeRemovedIsNamed) {
  // The failed write is what makes the collector try to remove the file, so both faults are needed
  // to reach this message.
  t_.fs->fail_write = true;
  t_.fs->fail_remove = true;
  runner().script["analyze --all-namespaces"] = ScriptedRunner::Exit(1, "bad config");

  EXPECT_OK(c().runIstioctlCommands(ctx_, archive_, false));

  const LogRecord* r = log().Find("Failed to remove temporary file");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(AttrTexts(*r), Strings{"name=" + t_.fs->created.at(0)});
  EXPECT_EQ(c().errCnt, 0);
}

TEST_F(IstioctlTest, ConfigDumpsUseJsonOnSuccessAndTxtOnExitError) {
  // The key must match the subcommand words exactly. Only this name fails; the others get the
  // runner's default success.
  runner().script["proxy-config all -o json bad.default"] =
      ScriptedRunner::Exit(1, "Error: pod bad not found\n");

  EXPECT_OK(c().collectConfigs(ctx_, archive_, "proxy-config",
                               {"bad.default", "good.default", "", "a/../b.ns"}));

  // The extension follows the outcome: .json for a dump that succeeded, .txt for the error text of
  // one that did not. Entry paths are also normalized, so "a/../b.ns" ends up as b.ns directly
  // under proxy-config.
  EXPECT_EQ(
      archive_.Names(),
      (Strings{"istioctl/proxy-config/bad.default.txt", "istioctl/proxy-config/good.default.json",
               "istioctl/proxy-config.json", "istioctl/proxy-config/b.ns.json"}));
  EXPECT_EQ(*archive_.Content("istioctl/proxy-config/bad.default.txt"),
            "Error: pod bad not found\n");
  EXPECT_EQ(c().errCnt, 1);
  const LogRecord* r = log().Find("Error executing istioctl");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(AttrTexts(*r),
            (Strings{"command=[proxy-config all -o json bad.default]", "err=exit status 1",
                     "output=istioctl/proxy-config/bad.default.txt"}));
  EXPECT_EQ(runner().calls[2].args,
            (Strings{"--istioNamespace", "istio-system", "proxy-config", "all", "-o", "json", ""}));
}

TEST_F(IstioctlTest, ConfigDumpsStopAtTheFirstStartFailureOrArchiveFailure) {
  runner().script["proxy-config all -o json b"] = ScriptedRunner::NotFound();
  Error err = c().collectConfigs(ctx_, archive_, "proxy-config", {"a", "b", "c"});
  EXPECT_EQ(err.message(), "istioctl could not run: executable file not found in $PATH");
  EXPECT_EQ(archive_.Names(), Strings{"istioctl/proxy-config/a.json"});
  // Only "a" and "b" were tried; "c" comes after the start failure.
  EXPECT_EQ(runner().calls.size(), 2u);

  FakeTarWriter failing;
  failing.fail_all = true;
  err = c().collectConfigs(ctx_, failing, "proxy-config", {"a", "c"});
  EXPECT_EQ(err.message(), "archive write failed: istioctl/proxy-config/a.json");
  // The runner keeps its calls from the first part, so 2 + 1 = 3: "a" ran, its write failed and
  // "c" was not tried.
  EXPECT_EQ(runner().calls.size(), 3u);
}

TEST_F(IstioctlTest, ZtunnelDumpsOnlyInAmbientMode) {
  // Ambient mode is off here because TestCollector unsets AMBIENT_ENABLED while making the
  // collector.
  EXPECT_OK(c().collectZtunnelConfigs(ctx_, archive_, {"ztunnel-abc.istio-system"}));
  EXPECT_TRUE(runner().calls.empty());
  EXPECT_TRUE(archive_.entries.empty());
  EXPECT_EQ(log().Messages(),
            Strings{"The ambient mode is not enabled, skip collecting the ztunnel configs"});

  // Switched on in the same collector, so the mode has to be checked on each call. The dump then
  // has the same form as a proxy one, with ztunnel-config as both the subcommand and the archive
  // directory.
  c().ambientEnabled = true;
  EXPECT_OK(c().collectZtunnelConfigs(ctx_, archive_, {"ztunnel-abc.istio-system"}));
  EXPECT_EQ(runner().CalledCommands(),
            Strings{"ztunnel-config all -o json ztunnel-abc.istio-system"});
  EXPECT_EQ(archive_.Names(), Strings{"istioctl/ztunnel-config/ztunnel-abc.istio-system.json"});
}

}  // namespace
}  // namespace meshgather::testing
