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

namespace meshgather {

namespace {

Writer* StandardOutput() {
  static FdWriter* sink = new FdWriter(1);  // never destroyed
  return sink;
}

void WriteStandardError(std::string_view text) {
  IgnoreError(FdWriter(2).Write(text),
              "a message that cannot reach standard error has nowhere else to go");
}

// Sorted by name: the help lists the options in this order.
constexpr OptionSpec kOptions[] = {
    {"cleanup", OptionKind::kSwitch,
     "Delete all bundle tarballs from the output directory and exit"},
    {"dir", OptionKind::kText,
     "Output directory for tarball, by default the current working directory will be "
     "used"},
    {"kubeconfig", OptionKind::kText, "Path to the kubeconfig file"},
    {"namespace", OptionKind::kText, "Namespace for Istio resources"},
    {"proxy-config", OptionKind::kList,
     "Collect the full config dump for this proxy (specified as <name>.<namespace>), "
     "flag can be repeated"},
    {"skip-analyze", OptionKind::kSwitch, "Skip running istioctl analyze"},
    {"v", OptionKind::kSwitch, "Print the tool version and exit"},
    {"ztunnel-config", OptionKind::kList,
     "Collect the full config dump for this ztunnel (specified as <name>.<namespace>), "
     "flag can be repeated"},
};

constexpr std::string_view kDefaultNamespace = "istio-system";
constexpr std::string_view kDefaultDir = ".";

// The default a text option shows in the help; empty shows none.
std::string_view DefaultOf(std::string_view name) {
  if (name == "dir") return kDefaultDir;
  if (name == "namespace") return kDefaultNamespace;
  return {};
}

const OptionSpec* FindOption(std::string_view name) {
  for (const OptionSpec& option : kOptions) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

ParseOutcome Fail(std::string message) {
  ParseOutcome outcome;
  outcome.status = ParseStatus::kError;
  outcome.message = std::move(message);
  return outcome;
}

}  // namespace

std::span<const OptionSpec> Options() { return kOptions; }

std::string podNamespace = GetEnv("POD_NAMESPACE");
std::string podName = GetEnv("POD_NAME");
Writer* stdoutWriter = StandardOutput();

void Print(const std::string& text) {
  IgnoreError(stdoutWriter->Write(text), "the user has no other channel to be told on");
}
const std::string buildVersion = kVersion;

std::string kubeconfigFlag;
std::string namespaceFlag(kDefaultNamespace);
std::string dirFlag(kDefaultDir);
arrayValues proxyConfigFlag;
arrayValues ztunnelConfigFlag;
bool skipAnalyzeFlag = false;

Error arrayValues::Set(const std::string& value) {
  values_.push_back(value);
  return Error();
}

std::string arrayValues::String() const { return BracketedList(values_); }

std::string HelpText(std::string_view program) {
  std::string out = "Usage of ";
  out.append(program);
  out += ":\n";
  for (const OptionSpec& option : kOptions) {
    std::string entry = "  -";
    entry.append(option.name);
    if (option.kind == OptionKind::kText) entry += " string";
    if (option.kind == OptionKind::kList) entry += " value";
    // A one-letter switch keeps its text on the same line.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    entry.append(option.usage);
    std::string_view def = DefaultOf(option.name);
    if (option.kind == OptionKind::kText && !def.empty()) {
      entry += " (default " + Quote(def) + ")";
    }
    out += entry;
    out += '\n';
  }
  return out;
}

ParseOutcome ParseCommandLine(const std::vector<std::string>& args) {
  kubeconfigFlag.clear();
  namespaceFlag = kDefaultNamespace;
  dirFlag = kDefaultDir;
  proxyConfigFlag.clear();
  ztunnelConfigFlag.clear();
  skipAnalyzeFlag = false;

  ParseOutcome outcome;
  size_t i = args.empty() ? 0 : 1;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // first positional argument
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the options and is consumed
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Fail("bad flag syntax: " + arg);
    }
    ++i;

    bool hasValue = false;
    std::string value;
    size_t eq = name.find('=');
    if (eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      hasValue = true;
      name = name.substr(0, eq);
    }

    const OptionSpec* option = FindOption(name);
    if (option == nullptr) {
      if (name == "help" || name == "h") {
        outcome.status = ParseStatus::kHelp;
        return outcome;
      }
      return Fail("flag provided but not defined: -" + std::string(name));
    }

    if (option->kind == OptionKind::kSwitch) {
      bool on = true;
      if (hasValue) {
        std::optional<bool> parsed = ParseBool(value);
        if (!parsed) {
          return Fail("invalid boolean value " + Quote(value) + " for -" +
                      std::string(name) + ": parse error");
        }
        on = *parsed;
      }
      if (name == "cleanup") {
        outcome.cleanup = on;
      } else if (name == "v") {
        outcome.version = on;
      } else {
        skipAnalyzeFlag = on;
      }
      continue;
    }

    // A text or list option: the value may be the next argument, whatever
    // it looks like.
    if (!hasValue) {
      if (i == args.size()) {
        return Fail("flag needs an argument: -" + std::string(name));
      }
      value = args[i++];
    }
    if (name == "kubeconfig") {
      kubeconfigFlag = value;
    } else if (name == "namespace") {
      namespaceFlag = value;
    } else if (name == "dir") {
      dirFlag = value;
    } else {
      arrayValues& list = name == "proxy-config" ? proxyConfigFlag : ztunnelConfigFlag;
      if (Error err = list.Set(value)) {
        return Fail("invalid value " + Quote(value) + " for flag -" + std::string(name) + ": " +
                    err.message());
      }
    }
  }
  return outcome;
}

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
