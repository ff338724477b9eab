// Start-up values, option values and the option parser.

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "base/environment.h"
#include "base/fs.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/version.h"
#include "cmd/cmd.h"
#include "cmd/options.h"

namespace meshgather {

namespace {

// Turns the argument list into option values. ParseCommandLine first puts the values back to their
// defaults, then reads word by word with ReadWord, finds each option in the table and stores its
// value through the pointers held there, either in the global flag variables or in the returned
// ParseOutcome. It neither prints nor exits, so completion can run it on a half-typed line and
// then read kubeconfigFlag. parseArgs wraps it for a real run and adds the messages, the help text
// and the exit status.
Writer* StandardOutput() {
  static FdWriter* sink = new FdWriter(1);  // never destroyed
  return sink;
}

void WriteStandardError(std::string_view text) {
  IgnoreError(FdWriter(2).Write(text),
              "a message that cannot reach standard error has nowhere else to go");
}

// The default of the option `name` as its value is first set.
std::string_view DefaultOf(std::string_view name) { return FindOption(name)->defaultValue; }

// Starts from a new outcome, so a cleanup or version switch read earlier on the line is dropped.
// Global flag variables already set by earlier options keep their values.
ParseOutcome Fail(std::string message) {
  ParseOutcome outcome;
  outcome.status = ParseStatus::kError;
  outcome.message = std::move(message);
  return outcome;
}

}  // namespace

std::string podNamespace = GetEnv("POD_NAMESPACE");
std::string podName = GetEnv("POD_NAME");
Writer* stdoutWriter = StandardOutput();

void Print(const std::string& text) {
  IgnoreError(stdoutWriter->Write(text), "the user has no other channel to be told on");
}
const std::string buildVersion = kVersion;

// The text defaults come from the option table, so the help and the start-up values cannot differ.
// DefaultOf dereferences the lookup unchecked: a name used here must exist in the table.
std::string kubeconfigFlag(DefaultOf("kubeconfig"));
std::string namespaceFlag(DefaultOf("namespace"));
std::string dirFlag(DefaultOf("dir"));
arrayValues proxyConfigFlag;
arrayValues ztunnelConfigFlag;
bool skipAnalyzeFlag = false;

// Appends, so a repeated option keeps its values in command-line order, duplicates included.
Error arrayValues::Set(const std::string& value) {
  values_.push_back(value);
  return Error();
}

std::string arrayValues::String() const { return BracketedList(values_); }

std::string HelpText(std::string_view program) {
  std::string out = "Usage of ";
  out.append(program);
  out += ":\n";
  for (const OptionSpec& option : Options()) {
    // Worked example: "  -v" is 4 characters, so its text follows after a tab, while "  -cleanup"
    // is 10 and its text moves to an indented line of its own.
    std::string entry = "  -";
    entry.append(option.name);
    if (option.kind == OptionKind::kText) entry += " string";
    if (option.kind == OptionKind::kList) entry += " value";
    // A one-letter switch keeps its text on the same line.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    entry.append(option.usage);
    if (option.kind == OptionKind::kText && !option.defaultValue.empty()) {
      entry += " (default " + Quote(option.defaultValue) + ")";
    }
    out += entry;
    out += '\n';
  }
  return out;
}

namespace {

// Every option value back to its default.
void ResetOptionValues(ParseOutcome* outcome) {
  // Without this, a second parse in the same process would add to the lists of the first and keep
  // its switches.
  for (const OptionSpec& option : Options()) {
    if (option.text != nullptr) *option.text = option.defaultValue;
    if (option.list != nullptr) option.list->clear();
    // Text and list options have no switch pointer, so what their default parses to here goes
    // unused.
    const bool on = ParseBool(option.defaultValue).value_or(false);
    if (option.programSwitch != nullptr) *option.programSwitch = on;
    if (option.returnedSwitch != nullptr) outcome->*option.returnedSwitch = on;
  }
}

// Gives `option` the value `value`; an error text when it cannot take it.
std::optional<std::string> SetOption(const OptionSpec& option, const std::string& value,
                                     ParseOutcome* outcome) {
  // Messages name the option with one dash, even when it was typed with two.
  const std::string dashed = "-" + std::string(option.name);
  if (option.kind == OptionKind::kSwitch) {
    std::optional<bool> on = ParseBool(value);
    // Returns before either store, so a refused value leaves the switch as it was.
    if (!on) return "invalid boolean value " + Quote(value) + " for " + dashed + ": parse error";
    if (option.programSwitch != nullptr) *option.programSwitch = *on;
    if (option.returnedSwitch != nullptr) outcome->*option.returnedSwitch = *on;
  } else if (option.text != nullptr) {
    *option.text = value;
  } else if (option.list != nullptr) {
    if (Error err = option.list->Set(value)) {
      return "invalid value " + Quote(value) + " for flag " + dashed + ": " + err.message();
    }
  }
  // An empty result means success; the caller treats a present string as the failure.
  return std::nullopt;
}

}  // namespace

ParseOutcome ParseCommandLine(const std::vector<std::string>& args) {
  ParseOutcome outcome;
  ResetOptionValues(&outcome);
  size_t i = args.empty() ? 0 : 1;
  while (i < args.size()) {
    const std::string& arg = args[i];
    const Word word = ReadWord(arg);
    if (word.kind == Word::kEnd || word.kind == Word::kEndMark) {
      outcome.ended = true;  // the first positional argument, or "--" (consumed)
      break;
    }
    if (word.kind == Word::kBad) return Fail("bad flag syntax: " + arg);
    // From here `i` is the word after the option, which the last branch below may take as the
    // value.
    ++i;

    const OptionSpec* option = FindOption(word.name);
    if (option == nullptr) {
      return Fail("flag provided but not defined: -" + std::string(word.name));
    }
    // Help wins over whatever follows it, but an error earlier on the line has already returned.
    if (option->kind == OptionKind::kHelp) {
      outcome.status = ParseStatus::kHelp;
      return outcome;
    }
    std::string value;
    // Tests presence, not content: "-namespace=" sets an empty namespace instead of taking the
    // next word.
    if (word.value) {
      value = *word.value;
    } else if (option->kind == OptionKind::kSwitch) {
      value = "true";  // a bare switch; the next argument is never its value
    } else if (i == args.size()) {
      ParseOutcome failed = Fail("flag needs an argument: -" + std::string(word.name));
      // Set only for this failure; Complete uses it to tell a value still to be typed from a line
      // that is refused.
      failed.missingValueOf = word.name;
      return failed;
    } else {
      // So "-namespace -v" gives the namespace "-v" and does not ask for the version.
      value = args[i++];  // whatever it looks like
    }
    if (std::optional<std::string> refused = SetOption(*option, value, &outcome)) {
      return Fail(*refused);
    }
  }
  return outcome;
}

// exitProcess is a replaceable function that may return, so the status is also handed back;
// MeshgatherMain stops when it is zero or more.
Switches parseArgs(const std::vector<std::string>& args) {
  ParseOutcome outcome = ParseCommandLine(args);
  const std::string program = args.empty() ? std::string() : args[0];
  Switches switches;
  switch (outcome.status) {
    case ParseStatus::kOk:
      switches.cleanup = outcome.cleanup;
      switches.version = outcome.version;
      break;
    case ParseStatus::kHelp:
      WriteStandardError(HelpText(program));
      switches.exitStatus = 0;
      exitProcess(switches.exitStatus);
      break;
    case ParseStatus::kError:
      WriteStandardError(outcome.message + "\n" + HelpText(program));
      switches.exitStatus = 2;
      exitProcess(switches.exitStatus);
      break;
  }
  return switches;
}

}  // namespace meshgather
