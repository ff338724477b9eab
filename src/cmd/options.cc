// The option table and the reading of one argument.

#include "cmd/options.h"

namespace meshgather {

namespace {

// Sorted by name: the help lists the options in this order.
constexpr OptionSpec kOptions[] = {
    {"cleanup", OptionKind::kSwitch,
     "Delete all bundle tarballs from the output directory and exit", "false", Completes::kBoolean,
     nullptr, nullptr, nullptr, &ParseOutcome::cleanup},
    {"dir", OptionKind::kText,
     "Output directory for tarball, by default the current working directory will be "
     "used",
     ".", Completes::kDirectories, &dirFlag},
    {"kubeconfig", OptionKind::kText, "Path to the kubeconfig file", "", Completes::kFiles,
     &kubeconfigFlag},
    {"namespace", OptionKind::kText, "Namespace for Istio resources", "istio-system",
     Completes::kNamespaces, &namespaceFlag},
    {"proxy-config", OptionKind::kList,
     "Collect the full config dump for this proxy (specified as <name>.<namespace>), "
     "flag can be repeated",
     "", Completes::kProxies, nullptr, &proxyConfigFlag},
    {"skip-analyze", OptionKind::kSwitch, "Skip running istioctl analyze", "false",
     Completes::kBoolean, nullptr, nullptr, &skipAnalyzeFlag},
    {"v", OptionKind::kSwitch, "Print the tool version and exit", "false", Completes::kBoolean,
     nullptr, nullptr, nullptr, &ParseOutcome::version},
    {"ztunnel-config", OptionKind::kList,
     "Collect the full config dump for this ztunnel (specified as <name>.<namespace>), "
     "flag can be repeated",
     "", Completes::kZtunnels, nullptr, &ztunnelConfigFlag},
};

// -h and -help, which the help text does not list.
constexpr OptionSpec kHelp = {"help", OptionKind::kHelp, "Print the help text and exit", "",
                              Completes::kNothing};

}  // namespace

// Leaves out the help entry, so callers that want it, such as completion, fetch it with
// FindOption("help").
std::span<const OptionSpec> Options() { return kOptions; }

// Names must match exactly: "name" does not find "namespace". Both "h" and "help" give the one
// help entry, and an unknown name gives null, which callers passing typed text must check.
const OptionSpec* FindOption(std::string_view name) {
  if (name == "h" || name == "help") return &kHelp;
  for (const OptionSpec& option : kOptions) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

// Judges the form of the word only, without consulting the table, so an unknown option still comes
// back as kOption.
Word ReadWord(std::string_view arg) {
  Word word;
  // The size test covers the empty word and a lone "-", and makes reading arg[1] below valid.
  if (arg.size() < 2 || arg[0] != '-') return word;  // kEnd
  word.dashes = arg[1] == '-' ? 2 : 1;
  // Must come before the name checks, where the empty name left by "--" would count as bad syntax.
  if (arg == "--") {
    word.kind = Word::kEndMark;
    return word;
  }
  std::string_view name = arg.substr(word.dashes);
  // Refuses "---dir" and "-=x", for example.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    word.kind = Word::kBad;
    return word;
  }
  word.kind = Word::kOption;
  // Splits at the first equals sign: "--dir=a=b" has the name "dir" and the value "a=b".
  const size_t eq = name.find('=');
  if (eq != std::string_view::npos) {
    // Taken before `name` is shortened, which cuts the value off. With nothing after the sign the
    // value is empty but present.
    word.value = name.substr(eq + 1);
    name = name.substr(0, eq);
  }
  word.name = name;
  return word;
}

}  // namespace meshgather
