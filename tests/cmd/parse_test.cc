/*
 * Checks the command-line parser at two levels. ParseCommandLine turns an argument vector into a
 * status, a message and the two mode switches, and leaves the other option values in globals such
 * as dirFlag, which the tests read right after the call because the next parse resets them.
 * parseArgs builds on the same outcomes and adds the text on standard error and the exit. One
 * table of failing command lines serves both levels, and a seeded random test looks for argument
 * vectors that break the parser's promises.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "cmd/child.h"
#include "cmd/cmd.h"
#include "testutil/run_binary.h"
#include "testutil/seam.h"
#include "testutil/status.h"

namespace meshgather {
namespace {

using Strings = std::vector<std::string>;

// The full text for a program called "./meshgather", the name the tests below put first. A
// one-letter option has its description on the same line after a tab; longer ones have it on the
// next line. A default is shown for -dir and -namespace but not for -kubeconfig, whose default is
// empty. The repeatable options say "value" where the others say "string".
const char kHelp[] =
    "Usage of ./meshgather:\n"
    "  -cleanup\n"
    "    \tDelete all bundle tarballs from the output directory and exit\n"
    "  -dir string\n"
    "    \tOutput directory for tarball, by default the current working directory "
    "will be used (default \".\")\n"
    "  -kubeconfig string\n"
    "    \tPath to the kubeconfig file\n"
    "  -namespace string\n"
    "    \tNamespace for Istio resources (default \"istio-system\")\n"
    "  -proxy-config value\n"
    "    \tCollect the full config dump for this proxy (specified as "
    "<name>.<namespace>), flag can be repeated\n"
    "  -skip-analyze\n"
    "    \tSkip running istioctl analyze\n"
    "  -v\tPrint the tool version and exit\n"
    "  -ztunnel-config value\n"
    "    \tCollect the full config dump for this ztunnel (specified as "
    "<name>.<namespace>), flag can be repeated\n";

// Puts the program name first, as the parser expects. Only the status, the message, cleanup and
// version come back in the result; the rest is in the globals until the next parse.
ParseOutcome Parse(Strings args) {
  args.insert(args.begin(), "./meshgather");
  return ParseCommandLine(args);
}

// The second check shows that the program name is used as given, with its directories and its
// space, neither shortened nor quoted.
TEST(HelpText, ListsEveryOptionByNameWithTwoLayouts) {
  EXPECT_EQ(HelpText("./meshgather"), kHelp);
  EXPECT_TRUE(HelpText("/usr/bin/x y").starts_with("Usage of /usr/bin/x y:\n  -cleanup\n"));
}

// A comma does not split a value, and empty or repeated values are kept. The values are joined
// with one space, so the empty one in the middle shows as two spaces in a row.
TEST(ArrayValues, AppendsInOrderAndPrintsBracketed) {
  arrayValues values;
  EXPECT_EQ(values.String(), "[]");
  EXPECT_OK(values.Set("a.ns,b.ns"));
  EXPECT_OK(values.Set(""));
  EXPECT_OK(values.Set("a.ns,b.ns"));
  EXPECT_EQ(values.values(), (Strings{"a.ns,b.ns", "", "a.ns,b.ns"}));
  EXPECT_EQ(values.String(), "[a.ns,b.ns  a.ns,b.ns]");
}

// The option values after a successful parse.
struct Values {
  // These initial values repeat the parser's defaults, and the cases below rely on them for
  // whatever they leave out. If a default changes in the parser, it must change here too.
  bool cleanup = false;
  bool version = false;
  std::string dir = ".";
  std::string ns = "istio-system";
  std::string kubeconfig;
  bool skipAnalyze = false;
  Strings proxies;
  Strings ztunnels;
};

struct OkCase {
  Strings args;
  Values want;
};

// Each case names only the values that differ from the defaults; GCC 12
// warns about the fields a designated initializer leaves out, which is the
// point here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
TEST(ParseCommandLine, FillsValuesAndSwitches) {
  // The first word that is not an option ends the options, so in "-v false" the switch stays on
  // and "false" is ignored. An option that needs a value takes the next word whatever it looks
  // like, even "--" or "-h". For a repeated single value the last one wins, while the list options
  // append: "-proxy-config=" adds an empty string, then "--proxy-config -v" adds "-v", which gives
  // {"", "-v"} and leaves the version switch off.
  const std::vector<OkCase> cases = {
      {{}, {}},
      {{"-v"}, {.version = true}},
      {{"--v"}, {.version = true}},
      {{"-v", "-cleanup"}, {.cleanup = true, .version = true}},
      {{"-v=false", "-cleanup"}, {.cleanup = true}},
      {{"-cleanup", "false"}, {.cleanup = true}},
      {{"-v", "false"}, {.version = true}},
      {{"extra", "-v"}, {}},
      {{"-", "-v"}, {}},
      {{"", "-v"}, {}},
      {{"--", "-v"}, {}},
      {{"-cleanup", "--", "-v"}, {.cleanup = true}},
      {{"-dir", "-v"}, {.dir = "-v"}},
      {{"-dir", "-h"}, {.dir = "-h"}},
      {{"-dir", "--"}, {.dir = "--"}},
      {{"-dir", ""}, {.dir = ""}},
      {{"--dir="}, {.dir = ""}},
      {{"-dir=a=b"}, {.dir = "a=b"}},
      {{"-dir", "a", "--dir", "b"}, {.dir = "b"}},
      {{"-namespace", "mesh", "--kubeconfig=/k/c fg", "-skip-analyze"},
       {.ns = "mesh", .kubeconfig = "/k/c fg", .skipAnalyze = true}},
      {{"-skip-analyze", "-skip-analyze=F"}, {}},
      {{"-skip-analyze=0", "-skip-analyze"}, {.skipAnalyze = true}},
      {{"-proxy-config", "a.ns", "-proxy-config", "b.ns"}, {.proxies = {"a.ns", "b.ns"}}},
      {{"-proxy-config", "a.ns,b.ns"}, {.proxies = {"a.ns,b.ns"}}},
      {{"-proxy-config=", "--proxy-config", "-v", "-ztunnel-config", "z.n", "-ztunnel-config=z.n"},
       {.proxies = {"", "-v"}, .ztunnels = {"z.n", "z.n"}}},
  };
#pragma GCC diagnostic pop
  for (const OkCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ParseOutcome got = Parse(c.args);
    // Stops the test at a failed parse, since the comparisons below describe a successful one.
    ASSERT_EQ(got.status, ParseStatus::kOk) << got.message;
    EXPECT_EQ(got.cleanup, c.want.cleanup);
    EXPECT_EQ(got.version, c.want.version);
    EXPECT_EQ(dirFlag, c.want.dir);
    EXPECT_EQ(namespaceFlag, c.want.ns);
    EXPECT_EQ(kubeconfigFlag, c.want.kubeconfig);
    EXPECT_EQ(skipAnalyzeFlag, c.want.skipAnalyze);
    // The lists hold this case's values alone because each parse clears them first; without that,
    // entries of earlier cases would pile up here.
    EXPECT_EQ(proxyConfigFlag.values(), c.want.proxies);
    EXPECT_EQ(ztunnelConfigFlag.values(), c.want.ztunnels);
  }
}

// The spellings themselves are ParseBool's table (tests/base/strings_test.cc);
// here one of each outcome.
TEST(ParseCommandLine, SwitchValuesAreBooleanSpellings) {
  // "T" and "False" are accepted and "tRUE" is not, so case is not simply ignored. A later
  // spelling overrides an earlier one: "-v -v=False" ends with the switch off.
  ParseOutcome on = Parse({"-v=T"});
  EXPECT_EQ(on.status, ParseStatus::kOk);
  EXPECT_TRUE(on.version);
  ParseOutcome off = Parse({"-v", "-v=False"});
  EXPECT_EQ(off.status, ParseStatus::kOk);
  EXPECT_FALSE(off.version);
  ParseOutcome bad = Parse({"-cleanup=tRUE"});
  EXPECT_EQ(bad.status, ParseStatus::kError);
  EXPECT_EQ(bad.message, "invalid boolean value \"tRUE\" for -cleanup: parse error");
}

TEST(ParseCommandLine, ResetsValuesToDefaultsEachTime) {
  // Moves each global away from its default first; otherwise the checks after the empty parse
  // would pass even if nothing were reset.
  Parse({"-dir", "x", "-namespace", "y", "-kubeconfig", "z", "-skip-analyze", "-proxy-config", "p",
         "-ztunnel-config", "q"});
  Parse({});
  EXPECT_EQ(dirFlag, ".");
  EXPECT_EQ(namespaceFlag, "istio-system");
  EXPECT_EQ(kubeconfigFlag, "");
  EXPECT_FALSE(skipAnalyzeFlag);
  EXPECT_EQ(proxyConfigFlag.String(), "[]");
  EXPECT_EQ(ztunnelConfigFlag.String(), "[]");
}

// The message is the parser's own, without the help text that parseArgs prints after it; for help
// it is empty.
struct FailCase {
  Strings args;
  ParseStatus status;
  std::string message;
};

// Parsing stops at the first word that decides the outcome: "--h=1" yields help before "-bogus" is
// read, and "-dir " with its trailing space fails before "-h". Names are case-sensitive. Messages
// about a named option show one dash even if two were typed, while "bad flag syntax" repeats the
// word as typed. A refused value is quoted with its quotes and newlines escaped. The table is
// built on the first call and lives until the program ends, so the reference stays valid.
const std::vector<FailCase>& FailCases() {
  static const std::vector<FailCase> cases = {
      {{"-h"}, ParseStatus::kHelp, ""},
      {{"--help"}, ParseStatus::kHelp, ""},
      {{"-help=no"}, ParseStatus::kHelp, ""},
      {{"-v", "--h=1", "-bogus"}, ParseStatus::kHelp, ""},
      {{"-x"}, ParseStatus::kError, "flag provided but not defined: -x"},
      {{"--x=1"}, ParseStatus::kError, "flag provided but not defined: -x"},
      {{"-V"}, ParseStatus::kError, "flag provided but not defined: -V"},
      {{"-Help"}, ParseStatus::kError, "flag provided but not defined: -Help"},
      {{"-v", "-dir ", "-h"}, ParseStatus::kError, "flag provided but not defined: -dir "},
      {{"-dir"}, ParseStatus::kError, "flag needs an argument: -dir"},
      {{"-v", "--proxy-config"}, ParseStatus::kError, "flag needs an argument: -proxy-config"},
      {{"-kubeconfig"}, ParseStatus::kError, "flag needs an argument: -kubeconfig"},
      {{"-v=yes"}, ParseStatus::kError, "invalid boolean value \"yes\" for -v: parse error"},
      {{"-v="}, ParseStatus::kError, "invalid boolean value \"\" for -v: parse error"},
      {{"--skip-analyze=a\"b\n"},
       ParseStatus::kError,
       "invalid boolean value \"a\\\"b\\n\" for -skip-analyze: parse error"},
      {{"-cleanup=x=y"},
       ParseStatus::kError,
       "invalid boolean value \"x=y\" for -cleanup: parse error"},
      {{"---v"}, ParseStatus::kError, "bad flag syntax: ---v"},
      {{"-=v"}, ParseStatus::kError, "bad flag syntax: -=v"},
      {{"--=v"}, ParseStatus::kError, "bad flag syntax: --=v"},
      {{"-="}, ParseStatus::kError, "bad flag syntax: -="},
      {{"-cleanup", "---"}, ParseStatus::kError, "bad flag syntax: ---"},
  };
  return cases;
}

TEST(ParseCommandLine, ReportsHelpAndMalformedCommandLines) {
  for (const FailCase& c : FailCases()) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ParseOutcome got = Parse(c.args);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.message, c.message);
  }
}

// Sends descriptor 2 to a file until Take(), which returns what was written.
class CapturedStandardError {
 public:
  CapturedStandardError() : path_(dir_.path() + "/stderr") {
    // Text already buffered belongs to the old target, so it is flushed before descriptor 2
    // changes.
    std::fflush(stderr);
    saved_ = dup(2);
    int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // From here descriptor 2 refers to the file by itself, so the extra descriptor can be closed.
    dup2(fd, 2);
    close(fd);
  }
  // Puts standard error back even when Take() was not called. Copying is ruled out because two
  // objects would then restore and close the same saved descriptor.
  ~CapturedStandardError() { Restore(); }
  CapturedStandardError(const CapturedStandardError&) = delete;
  CapturedStandardError& operator=(const CapturedStandardError&) = delete;

  std::string Take() {
    // Comes before the read, since it flushes the last buffered text into the file.
    Restore();
    return testing::ReadFileOrDie(path_);
  }

 private:
  void Restore() {
    // A negative saved_ means the work is done, so the destructor does nothing after Take() and
    // does not close a descriptor number that may by then belong to something else.
    if (saved_ < 0) return;
    // Has to happen while descriptor 2 is still the file; after the dup2 below, buffered text
    // would go to the real standard error and be missing from the result.
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }
  // Declared before path_, whose initializer reads it.
  testing::TempDir dir_;
  std::string path_;
  int saved_ = -1;
};

// Help and malformed command lines end through exitProcess: help with 0,
// errors with 2, the text on standard error.
TEST(ParseArgs, ExitsWithHelpOrErrorOnStandardError) {
  std::vector<int> exits;
  // Records the status and returns, so parseArgs returns as well and its result can be checked.
  testing::ScopedSeam exit(exitProcess, [&](int status) { exits.push_back(status); });
  for (const FailCase& c : FailCases()) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Strings args = c.args;
    args.insert(args.begin(), "./meshgather");
    exits.clear();
    CapturedStandardError err;
    Switches got = parseArgs(args);
    // Taken before the expectations, so descriptor 2 is back in place when they run.
    std::string written = err.Take();
    const int want = c.status == ParseStatus::kHelp ? 0 : 2;
    EXPECT_EQ(exits, std::vector<int>{want});
    EXPECT_EQ(got.exitStatus, want);
    // For an error the message comes first on its own line, followed by the same text that help
    // prints.
    EXPECT_EQ(written, want == 0 ? std::string(kHelp) : c.message + "\n" + kHelp);
  }
}

// The default exitProcess really ends the process, with nothing on standard
// output.
TEST(ParseArgs, RealExitEndsTheProcess) {
  for (const FailCase& c :
       {FailCase{{"-h"}, ParseStatus::kHelp, ""},
        FailCase{{"-nope"}, ParseStatus::kError, "flag provided but not defined: -nope"}}) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Strings args = c.args;
    args.insert(args.begin(), "./meshgather");
    // exitProcess is not replaced here, so the status and both streams are those of a process that
    // really ended.
    testing::ChildOutcome got = testing::RunInChild([&] { parseArgs(args); });
    EXPECT_EQ(got.status, c.status == ParseStatus::kHelp ? 0 : 2);
    EXPECT_EQ(got.err,
              c.status == ParseStatus::kHelp ? std::string(kHelp) : c.message + "\n" + kHelp);
    EXPECT_EQ(got.out, "");
  }
}

// An exitStatus of -1 means that no exit was asked for, which keeps a normal parse apart from
// help, whose status is 0.
TEST(ParseArgs, ReturnsTheSwitchesWhenWellFormed) {
  Switches got = parseArgs({"prog", "-cleanup", "-v=0"});
  EXPECT_TRUE(got.cleanup);
  EXPECT_FALSE(got.version);
  EXPECT_EQ(got.exitStatus, -1);
  // An empty argument vector parses as no options at all.
  got = parseArgs({});
  EXPECT_FALSE(got.cleanup);
  EXPECT_FALSE(got.version);
}

// Arbitrary argument vectors never crash the parser and always come to one of
// the documented outcomes; an accepted value always comes from the arguments.
TEST(ParseCommandLine, SurvivesRandomArgumentVectors) {
  // The seed is fixed and std::mt19937 gives the same sequence everywhere, so a failing vector
  // comes up again on the next run. Adding or reordering rng() calls changes all the vectors after
  // that point.
  std::mt19937 rng(20261215);
  const Strings pieces = {"-",
                          "--",
                          "---",
                          "=",
                          "-v",
                          "-cleanup",
                          "-dir",
                          "-h",
                          "help",
                          "-namespace",
                          "-skip-analyze",
                          "true",
                          "-proxy-config",
                          "-ztunnel-config",
                          "-kubeconfig",
                          "",
                          "x",
                          "\xff",
                          "\n",
                          "\"",
                          "False"};
  // Joins zero to three parts; about one in three is a run of up to four random bytes, the others
  // come from `pieces`. "-dir", "=" and "x" can thus meet as "-dir=x", and zero parts give an
  // empty argument.
  auto randomArg = [&] {
    std::string arg;
    int parts = static_cast<int>(rng() % 4);
    for (int p = 0; p < parts; ++p) {
      if (rng() % 3 == 0) {
        int len = static_cast<int>(rng() % 5);
        for (int k = 0; k < len; ++k) arg += static_cast<char>(rng() % 256);
      } else {
        arg += pieces[rng() % pieces.size()];
      }
    }
    return arg;
  };
  // The four ways an error message may begin. A new kind of parser error needs its beginning added
  // here.
  const Strings prefixes = {"flag provided but not defined: -", "flag needs an argument: -",
                            "invalid boolean value ", "bad flag syntax: "};
  for (int round = 0; round < 20000; ++round) {
    Strings args;
    int count = static_cast<int>(rng() % 7);
    for (int k = 0; k < count; ++k) args.push_back(randomArg());
    ParseOutcome got = Parse(args);
    // True if the value is a whole argument, as in "-dir x", or follows an equals sign, as in
    // "-dir=x". Comparing the end of the argument also handles values with an equals sign of their
    // own: "-dir=a=b" ends with "=a=b".
    auto fromArgs = [&](const std::string& value) {
      for (const std::string& arg : args) {
        if (arg == value || (arg.size() > value.size() && arg.ends_with("=" + value))) {
          return true;
        }
      }
      return false;
    };
    switch (got.status) {
      case ParseStatus::kOk:
        EXPECT_TRUE(got.message.empty());
        // A value that is neither the default nor in this round's arguments would have been
        // altered by the parser or left over from an earlier round.
        EXPECT_TRUE(dirFlag == "." || fromArgs(dirFlag)) << dirFlag;
        EXPECT_TRUE(namespaceFlag == "istio-system" || fromArgs(namespaceFlag));
        for (const std::string& p : proxyConfigFlag.values()) EXPECT_TRUE(fromArgs(p));
        break;
      case ParseStatus::kHelp:
        EXPECT_TRUE(got.message.empty());
        break;
      case ParseStatus::kError: {
        bool known = false;
        for (const std::string& prefix : prefixes) known |= got.message.starts_with(prefix);
        EXPECT_TRUE(known) << got.message;
        break;
      }
    }
  }
}

}  // namespace
}  // namespace meshgather
