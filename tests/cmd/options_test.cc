// The one reading of an argument, as the parser and the completion both
// use it: what a word is, and that the completion offers options exactly
// where the parser would read one.
#include "cmd/options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/cmd.h"
#include "cmd/complete.h"

namespace meshgather {
namespace {

using Strings = std::vector<std::string>;

// A cluster that is never to be asked.
ClusterLookup NoCluster() {
  auto fail = [](const std::string&) -> Result<Strings> { return Error::New("asked"); };
  return {fail, fail, fail};
}

// The candidates without their descriptions.
Strings Values(const Completion& c) {
  Strings out;
  for (const std::string& s : c.candidates) out.push_back(s.substr(0, s.find('\t')));
  return out;
}

// What the parser makes of the line `arg` -v: the error it reports, or
// whether it read -v as the switch ("on") or not ("off").
std::string ParserOn(const std::string& arg) {
  ParseOutcome got = ParseCommandLine({"meshgather", arg, "-v"});
  if (got.status == ParseStatus::kHelp) return "help";
  if (got.status == ParseStatus::kError) return got.message;
  return got.version ? "on" : "off";
}

TEST(ReadWord, OneReadingForTheParserAndTheCompletion) {
  struct Case {
    std::string arg;
    Word::Kind kind;
    std::string name;   // kOption
    const char* value;  // kOption; nullptr: none
    // The line `arg` -v as the parser reads it; the completion after `arg`
    // offers options exactly when this is "on".
    std::string parsed;
  };
  const Case cases[] = {
      {"---x", Word::kBad, "", nullptr, "bad flag syntax: ---x"},
      {"---", Word::kBad, "", nullptr, "bad flag syntax: ---"},
      {"-=x", Word::kBad, "", nullptr, "bad flag syntax: -=x"},
      {"--=x", Word::kBad, "", nullptr, "bad flag syntax: --=x"},
      {"-=", Word::kBad, "", nullptr, "bad flag syntax: -="},
      {"--", Word::kEndMark, "", nullptr, "off"},
      {"-", Word::kEnd, "", nullptr, "off"},
      {"", Word::kEnd, "", nullptr, "off"},
      {"x", Word::kEnd, "", nullptr, "off"},
      {"x-y", Word::kEnd, "", nullptr, "off"},
      {"-x", Word::kOption, "x", nullptr, "flag provided but not defined: -x"},
      {"--x=-", Word::kOption, "x", "-", "flag provided but not defined: -x"},
      {"-h", Word::kOption, "h", nullptr, "help"},
      {"--help=no", Word::kOption, "help", "no", "help"},
      {"-cleanup", Word::kOption, "cleanup", nullptr, "on"},
      {"--skip-analyze=false", Word::kOption, "skip-analyze", "false", "on"},
      {"-v=yes", Word::kOption, "v", "yes", "invalid boolean value \"yes\" for -v: parse error"},
      {"-dir=a=b", Word::kOption, "dir", "a=b", "on"},
      {"--dir=", Word::kOption, "dir", "", "on"},
      {"-dir", Word::kOption, "dir", nullptr, "off"},  // -v is its value
  };
  const Strings options_after = {"-v"};
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.arg + "\"");
    const Word word = ReadWord(c.arg);
    EXPECT_EQ(word.kind, c.kind);
    if (c.kind == Word::kOption) {
      EXPECT_EQ(word.name, c.name);
      EXPECT_EQ(word.value.value_or("(none)"), c.value != nullptr ? c.value : "(none)");
    }
    EXPECT_EQ(ParserOn(c.arg), c.parsed);
    const Completion after = Complete({c.arg, "-v"}, NoCluster());
    EXPECT_EQ(Values(after), c.parsed == "on" ? options_after : Strings{});
  }
}

// The word under completion is an option being typed: its dashes so far
// offer every option written with them, "--" included; a third dash or an
// equals sign right after the dashes is no option at all.
TEST(ReadWord, TheWordUnderCompletionIsAnOptionBeingTyped) {
  Strings single, doubled;
  for (const OptionSpec& option : Options()) {
    single.push_back("-" + std::string(option.name));
    doubled.push_back("--" + std::string(option.name));
  }
  single.push_back("-help");
  doubled.push_back("--help");
  EXPECT_EQ(Values(Complete({""}, NoCluster())), single);
  EXPECT_EQ(Values(Complete({"-"}, NoCluster())), single);
  EXPECT_EQ(Values(Complete({"--"}, NoCluster())), doubled);
  EXPECT_EQ(Values(Complete({"-cleanup", "--"}, NoCluster())), doubled);
  EXPECT_EQ(Values(Complete({"--sk"}, NoCluster())), Strings{"--skip-analyze"});
  for (const char* bad : {"---", "---d", "-=", "-=x", "--=", "x"}) {
    EXPECT_THAT(Complete({bad}, NoCluster()).candidates, ::testing::IsEmpty()) << bad;
  }
}

// Every option's value lands where its row says, and the defaults are the
// rows' own.
TEST(Options, EachRowHasOneTargetAndItsDefault) {
  for (const OptionSpec& option : Options()) {
    SCOPED_TRACE(std::string(option.name));
    const int targets = (option.text != nullptr) + (option.list != nullptr) +
                        (option.programSwitch != nullptr) + (option.returnedSwitch != nullptr);
    EXPECT_EQ(targets, 1);
    EXPECT_EQ(option.kind == OptionKind::kSwitch,
              option.programSwitch != nullptr || option.returnedSwitch != nullptr);
    EXPECT_EQ(option.kind == OptionKind::kSwitch, option.completes == Completes::kBoolean);
    EXPECT_EQ(FindOption(option.name), &option);
  }
  ParseCommandLine({"meshgather", "-dir", "x", "-namespace", "y", "-kubeconfig", "z"});
  ParseCommandLine({"meshgather"});
  EXPECT_EQ(dirFlag, FindOption("dir")->defaultValue);
  EXPECT_EQ(namespaceFlag, FindOption("namespace")->defaultValue);
  EXPECT_EQ(kubeconfigFlag, FindOption("kubeconfig")->defaultValue);
  EXPECT_EQ(FindOption("h"), FindOption("help"));
  EXPECT_EQ(FindOption("help")->kind, OptionKind::kHelp);
  EXPECT_EQ(FindOption("nope"), nullptr);
}

}  // namespace
}  // namespace meshgather
