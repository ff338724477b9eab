/*
 * Answers questions about Kubernetes types from a built-in table, and by English plural rules
 * where only a name is at hand. FindKnownType scans the table that Table builds on first use and
 * hands back a pointer into it, so callers share one read-only copy and must not free it.
 * GuessKind works on the spelling alone and does not consult the table, so a caller that wants the
 * exact kind has to try FindKnownType first.
 */
#include "serve/types.h"

namespace meshgather {
namespace {

// Entries are filled by position, in the order of KnownType's fields, so a field moved there must
// move in each entry here. A group and plural together should occur once, since the lookup stops
// at the first match. A plural alone may recur, as gateways does under networking.istio.io and
// gateway.networking.k8s.io.
const std::vector<KnownType>& Table() {
  // Initialised once, even if several threads make the first call together; being const, it needs
  // no lock afterwards.
  static const std::vector<KnownType> table = {
      {"", "pods", "Pod", true, {"po"}, {"all"}},
      {"", "services", "Service", true, {"svc"}, {"all"}},
      {"", "configmaps", "ConfigMap", true, {"cm"}, {}},
      {"", "namespaces", "Namespace", false, {"ns"}, {}},
      {"", "secrets", "Secret", true, {}, {}},
      {"", "serviceaccounts", "ServiceAccount", true, {"sa"}, {}},
      {"", "endpoints", "Endpoints", true, {"ep"}, {}},
      {"", "events", "Event", true, {"ev"}, {}},
      {"", "nodes", "Node", false, {"no"}, {}},
      {"", "persistentvolumeclaims", "PersistentVolumeClaim", true, {"pvc"}, {}},
      {"", "persistentvolumes", "PersistentVolume", false, {"pv"}, {}},
      {"apps", "deployments", "Deployment", true, {"deploy"}, {"all"}},
      {"apps", "replicasets", "ReplicaSet", true, {"rs"}, {"all"}},
      {"apps", "daemonsets", "DaemonSet", true, {"ds"}, {"all"}},
      {"apps", "statefulsets", "StatefulSet", true, {"sts"}, {"all"}},
      {"apiextensions.k8s.io",
       "customresourcedefinitions",
       "CustomResourceDefinition",
       false,
       {"crd", "crds"},
       {"api-extensions"}},
      {"extensions.istio.io",
       "wasmplugins",
       "WasmPlugin",
       true,
       {},
       {"istio-io", "extensions-istio-io"}},
      {"networking.istio.io",
       "destinationrules",
       "DestinationRule",
       true,
       {"dr"},
       {"istio-io", "networking-istio-io"}},
      {"networking.istio.io",
       "envoyfilters",
       "EnvoyFilter",
       true,
       {},
       {"istio-io", "networking-istio-io"}},
      {"networking.istio.io",
       "gateways",
       "Gateway",
       true,
       {"gw"},
       {"istio-io", "networking-istio-io"}},
      {"networking.istio.io",
       "proxyconfigs",
       "ProxyConfig",
       true,
       {},
       {"istio-io", "networking-istio-io"}},
      {"networking.istio.io",
       "serviceentries",
       "ServiceEntry",
       true,
       {"se"},
       {"istio-io", "networking-istio-io"}},
      {"networking.istio.io", "sidecars", "Sidecar", true, {}, {"istio-io", "networking-istio-io"}},
      {"networking.istio.io",
       "virtualservices",
       "VirtualService",
       true,
       {"vs"},
       {"istio-io", "networking-istio-io"}},
      {"networking.istio.io",
       "workloadentries",
       "WorkloadEntry",
       true,
       {"we"},
       {"istio-io", "networking-istio-io"}},
      {"networking.istio.io",
       "workloadgroups",
       "WorkloadGroup",
       true,
       {"wg"},
       {"istio-io", "networking-istio-io"}},
      {"security.istio.io",
       "authorizationpolicies",
       "AuthorizationPolicy",
       true,
       {"ap"},
       {"istio-io", "security-istio-io"}},
      {"security.istio.io",
       "peerauthentications",
       "PeerAuthentication",
       true,
       {"pa"},
       {"istio-io", "security-istio-io"}},
      {"security.istio.io",
       "requestauthentications",
       "RequestAuthentication",
       true,
       {"ra"},
       {"istio-io", "security-istio-io"}},
      {"telemetry.istio.io",
       "telemetries",
       "Telemetry",
       true,
       {"telemetry"},
       {"istio-io", "telemetry-istio-io"}},
      {"gateway.networking.k8s.io",
       "gatewayclasses",
       "GatewayClass",
       false,
       {"gc"},
       {"gateway-api"}},
      {"gateway.networking.k8s.io", "gateways", "Gateway", true, {"gtw"}, {"gateway-api"}},
      {"gateway.networking.k8s.io", "grpcroutes", "GRPCRoute", true, {}, {"gateway-api"}},
      {"gateway.networking.k8s.io", "httproutes", "HTTPRoute", true, {}, {"gateway-api"}},
      {"gateway.networking.k8s.io",
       "referencegrants",
       "ReferenceGrant",
       true,
       {"refgrant"},
       {"gateway-api"}},
      {"gateway.networking.k8s.io", "tcproutes", "TCPRoute", true, {}, {"gateway-api"}},
      {"gateway.networking.k8s.io", "tlsroutes", "TLSRoute", true, {}, {"gateway-api"}},
      {"gateway.networking.k8s.io", "udproutes", "UDPRoute", true, {}, {"gateway-api"}},
      {"gateway.networking.k8s.io",
       "backendtlspolicies",
       "BackendTLSPolicy",
       true,
       {"btlspolicy"},
       {"gateway-api"}},
      {"inference.networking.k8s.io",
       "inferencepools",
       "InferencePool",
       true,
       {"infpool"},
       {"inference-gateway"}},
      {"inference.networking.x-k8s.io",
       "inferenceobjectives",
       "InferenceObjective",
       true,
       {},
       {"inference-gateway"}},
      {"inference.networking.x-k8s.io",
       "inferencepools",
       "InferencePool",
       true,
       {},
       {"inference-gateway"}},
  };
  return table;
}

}  // namespace

const KnownType* FindKnownType(std::string_view group, std::string_view plural) {
  for (const KnownType& t : Table()) {
    // Compares text, not pointers, exactly and with case: "apps" with "deployments" matches, while
    // "apps" with "pods" or with the short name "deploy" does not.
    if (group == t.group && plural == t.plural) return &t;
  }
  return nullptr;
}

// Only the first letter is raised, so inner capitals are lost: "wasmplugins" gives "Wasmplugin",
// where the table has WasmPlugin.
std::string GuessKind(std::string_view plural) {
  std::string s(plural);
  // The most specific endings are tried first, because the plain "s" rule would turn "policies"
  // into "policie". The size checks keep at least one letter of the stem.
  if (s.size() > 3 && s.ends_with("ies")) {
    s.resize(s.size() - 3);
    s += "y";
  } else if (s.size() > 4 && (s.ends_with("sses") || s.ends_with("ches") || s.ends_with("shes"))) {
    // Drops only "es": "gatewayclasses" becomes "gatewayclass", then "Gatewayclass".
    s.resize(s.size() - 2);
  } else if (s.size() > 1 && s.ends_with("s")) {
    s.pop_back();
  }
  // Touches ASCII lower-case letters only, whatever the locale; an empty plural comes back empty.
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

}  // namespace meshgather
