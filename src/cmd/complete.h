// Completion of meshgather's command line for kubectl and the shells.
//
// `kubectl_complete-meshgather` is run with the words after the program's
// name, the last one being the word under completion (possibly empty). It
// prints one candidate a line ("value" or "value<TAB>description") and a
// last line ":<directive>" (kubectl's plugin completion protocol, which the
// bash, zsh and fish completion files read too). Values that only the cluster
// knows (namespaces, pods) come from the cluster the kubeconfig selects; any
// failure there gives no candidates. Completion writes no file and runs no
// istioctl.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/result.h"

namespace meshgather {

// The directive bits of the last output line.
enum CompletionDirective : int {
  kCompDefault = 0,      // the shell completes file names when no candidate fits
  kCompError = 1,        // nothing to offer
  kCompNoSpace = 2,      // no space after the completed word
  kCompNoFileComp = 4,   // never complete file names
  kCompFilterDirs = 16,  // complete directory names only
};

struct Completion {
  std::vector<std::string> candidates;  // "value" or "value\tdescription"
  int directive = kCompDefault;
};

// What completion asks of the cluster, given the kubeconfig path of the
// command line (empty: the usual rules). Each gives its names, any order.
struct ClusterLookup {
  // Namespace names.
  std::function<Result<std::vector<std::string>>(const std::string& kubeconfig)> namespaces;
  // "<pod>.<namespace>" of the pods that run a proxy (an istio-proxy
  // container), ztunnel pods left out.
  std::function<Result<std::vector<std::string>>(const std::string& kubeconfig)> proxies;
  // "<pod>.<namespace>" of the ztunnel pods.
  std::function<Result<std::vector<std::string>>(const std::string& kubeconfig)> ztunnels;
};

// The completion of `words` (the arguments after the program's name, the
// last one under completion). The words before the last are read by the
// option parser itself (ParseCommandLine, which leaves the option values as
// they give them): after a word it refuses, after -h and after the end of
// the options ("--" or a word that is no option) nothing is offered; the
// last word is read as the parser will read it, "-" and "--" being the
// start of an option: "--" offers every option with two dashes. The lookups
// get the kubeconfig path of the line (`kubeconfigFlag`).
Completion Complete(const std::vector<std::string>& words, const ClusterLookup& cluster);

// The lookups against the real cluster, through the clients a run makes
// (k8sClients) with FileWrites::kNone: no kubeconfig migration, no token
// write-back.
ClusterLookup RealClusterLookup();

// The output for `completion`: its candidates, one a line, then
// ":<directive>".
std::string FormatCompletion(const Completion& completion);

// The completion program: completes `argv[1..]`, prints the result on
// standard output and returns 0. Standard input and standard error are the
// null device (a credential plugin neither prompts nor prints); after
// `timeout_seconds` it prints ":4" (no candidates) and exits.
int CompleteMain(int argc, char** argv, unsigned timeout_seconds);

}  // namespace meshgather
