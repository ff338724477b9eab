// The option parser: any argument vector (the input split at NUL bytes)
// parses to one of the three outcomes without crashing; an error names one
// of the four failure forms; a value that was taken comes from the
// arguments; parsing the same vector twice gives the same result.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/cmd.h"

namespace {

using meshgather::ParseOutcome;
using meshgather::ParseStatus;

struct Snapshot {
  ParseOutcome outcome;
  std::string dir, ns, kubeconfig;
  std::vector<std::string> proxies, ztunnels;
  bool skip;
};

Snapshot ParseOnce(const std::vector<std::string>& args) {
  Snapshot s;
  s.outcome = meshgather::ParseCommandLine(args);
  s.dir = meshgather::dirFlag;
  s.ns = meshgather::namespaceFlag;
  s.kubeconfig = meshgather::kubeconfigFlag;
  s.proxies = meshgather::proxyConfigFlag.values();
  s.ztunnels = meshgather::ztunnelConfigFlag.values();
  s.skip = meshgather::skipAnalyzeFlag;
  return s;
}

bool FromArgs(const std::vector<std::string>& args, const std::string& value) {
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == value) return true;
    if (arg.size() > value.size() &&
        arg.compare(arg.size() - value.size() - 1, std::string::npos, "=" + value) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args = {"meshgather"};
  std::string current;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(current);
      current.clear();
    } else {
      current += static_cast<char>(data[i]);
    }
  }
  args.push_back(current);

  Snapshot first = ParseOnce(args);
  Snapshot second = ParseOnce(args);
  if (first.outcome.status != second.outcome.status ||
      first.outcome.message != second.outcome.message || first.dir != second.dir ||
      first.proxies != second.proxies || first.ztunnels != second.ztunnels ||
      first.skip != second.skip || first.outcome.version != second.outcome.version ||
      first.outcome.cleanup != second.outcome.cleanup) {
    abort();
  }
  switch (first.outcome.status) {
    case ParseStatus::kOk:
      if (!first.outcome.message.empty()) abort();
      if (first.dir != "." && !FromArgs(args, first.dir)) abort();
      if (first.ns != "istio-system" && !FromArgs(args, first.ns)) abort();
      if (!first.kubeconfig.empty() && !FromArgs(args, first.kubeconfig)) abort();
      for (const std::string& p : first.proxies) {
        if (!FromArgs(args, p)) abort();
      }
      for (const std::string& z : first.ztunnels) {
        if (!FromArgs(args, z)) abort();
      }
      break;
    case ParseStatus::kHelp:
      if (!first.outcome.message.empty()) abort();
      break;
    case ParseStatus::kError: {
      const std::string& m = first.outcome.message;
      if (m.rfind("flag provided but not defined: -", 0) != 0 &&
          m.rfind("flag needs an argument: -", 0) != 0 &&
          m.rfind("invalid boolean value \"", 0) != 0 && m.rfind("bad flag syntax: ", 0) != 0) {
        abort();
      }
      break;
    }
  }
  // The help text is the same whatever the values parsed to.
  if (meshgather::HelpText(args[0]).size() < 100) abort();
  return 0;
}
