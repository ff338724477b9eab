// Private to cmd/. The options of the command line in one table, which the
// parser, the help text and the completion all read, and the one reading of
// an argument that they share: an option and its value, the end of the
// options, or a malformed argument.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cmd/cmd.h"

namespace meshgather {

enum class OptionKind {
  kText,    // takes a value, in the same argument after "=" or the next one
  kList,    // the same, repeatable: each value is appended
  kSwitch,  // on by its bare name; a value only after "="
  kHelp,    // -h and -help: the parser stops and the help is printed
};

// What the value of an option completes as.
enum class Completes {
  kNothing,
  kFiles,        // file names
  kDirectories,  // directory names
  kBoolean,      // "false" and "true" (after "=" only)
  kNamespaces,   // the cluster's namespaces
  kProxies,      // "<pod>.<namespace>" of the pods that run a proxy
  kZtunnels,     // "<pod>.<namespace>" of the ztunnel pods
};

struct OptionSpec {
  std::string_view name;  // without dashes
  OptionKind kind;
  std::string_view usage;  // the help text
  // The value before any is given: the text of a text option (the help
  // shows it unless empty), "false" for a switch, "" (no values) for a
  // list.
  std::string_view defaultValue;
  Completes completes;
  // Where the value goes, one of them by kind: a program-wide value, or a
  // switch the parser returns.
  std::string* text = nullptr;
  arrayValues* list = nullptr;
  bool* programSwitch = nullptr;
  bool ParseOutcome::*returnedSwitch = nullptr;
};

// Every option the help lists, sorted by name.
std::span<const OptionSpec> Options();
// The option `name` (without dashes) names, -h and -help included; null for
// none.
const OptionSpec* FindOption(std::string_view name);

// One argument as the command line is read.
struct Word {
  enum Kind {
    kOption,   // "-name", "--name", "-name=value" or "--name=value"
    kEnd,      // no option ("x", "-", ""): the options end before it
    kEndMark,  // "--": the options end, and it is consumed
    kBad,      // after the dashes, nothing, a third dash or "=": bad flag syntax
  };
  Kind kind = kEnd;
  size_t dashes = 0;                      // kOption: 1 or 2
  std::string_view name;                  // kOption: up to the first "="
  std::optional<std::string_view> value;  // kOption: after the first "="
};

// Reads `arg`; the views point into it.
Word ReadWord(std::string_view arg);

}  // namespace meshgather
