// The resource dump: one YAML file per resource list.

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/interrupt.h"
#include "base/path.h"
#include "collector/collector.h"
#include "collector/spool.h"

namespace meshgather {

const std::vector<GroupVersionResource> meshResources = {
    {"extensions.istio.io", "v1alpha1", "wasmplugins"},
    {"networking.istio.io", "v1", "destinationrules"},
    {"networking.istio.io", "v1alpha3", "envoyfilters"},
    {"networking.istio.io", "v1", "gateways"},
    {"networking.istio.io", "v1beta1", "proxyconfigs"},
    {"networking.istio.io", "v1", "serviceentries"},
    {"networking.istio.io", "v1", "sidecars"},
    {"networking.istio.io", "v1", "virtualservices"},
    {"networking.istio.io", "v1", "workloadentries"},
    {"networking.istio.io", "v1", "workloadgroups"},
    {"security.istio.io", "v1", "authorizationpolicies"},
    {"security.istio.io", "v1", "peerauthentications"},
    {"security.istio.io", "v1", "requestauthentications"},
    {"telemetry.istio.io", "v1", "telemetries"},
    {"gateway.networking.k8s.io", "v1", "gatewayclasses"},
    {"gateway.networking.k8s.io", "v1", "gateways"},
    {"gateway.networking.k8s.io", "v1", "grpcroutes"},
    {"gateway.networking.k8s.io", "v1", "httproutes"},
    {"gateway.networking.k8s.io", "v1beta1", "referencegrants"},
    {"inference.networking.k8s.io", "v1", "inferencepools"},
    {"inference.networking.x-k8s.io", "v1alpha2", "inferenceobjectives"},
    {"inference.networking.x-k8s.io", "v1alpha2", "inferencepools"},
};

namespace {

// "", "/" -> core group, no version; "v1" -> core group; "g/v" -> g, v.
Result<GroupVersion> ParseGroupVersionText(const std::string& gv) {
  if (gv.empty() || gv == "/") return GroupVersion{};
  size_t slash = gv.find('/');
  if (slash == std::string::npos) return GroupVersion{"", gv};
  if (gv.find('/', slash + 1) != std::string::npos) {
    return Error::New("unexpected GroupVersion string: " + gv);
  }
  return GroupVersion{gv.substr(0, slash), gv.substr(slash + 1)};
}

// The (group, version, resource) triples the API server serves.
Result<InstalledResources> DiscoverInstalledResources(const RestConfig& config) {
  auto client = newDiscoveryClient(config);
  if (!client.ok()) return Error::Wrap("error when creating discovery client", client.error());
  ServerResources served = (*client)->ServerGroupsAndResources();
  if (served.err) return Error::Wrap("error when listing the API resources", served.err);
  InstalledResources installed;
  for (const APIResourceList& list : served.lists) {
    auto gv = parseGroupVersion(list.groupVersion);
    if (!gv.ok()) {
      return Error::Wrap("error when parsing the GV from " + list.groupVersion, gv.error());
    }
    for (const std::string& resource : list.resources) {
      installed.insert(GroupVersionResource{gv->group, gv->version, resource});
    }
  }
  return installed;
}

constexpr size_t kListBodyInMemory = 1 << 20;
constexpr size_t kListYAMLInMemory = 1 << 20;

// k8s_resources/<group or "core">/<version>[/namespaces/<ns>]/<resource>.yaml
std::string EntryName(const resourceToCollect& r) {
  const std::string& group = r.gvr.group.empty() ? std::string("core") : r.gvr.group;
  std::string file = r.gvr.resource + ".yaml";
  if (r.namespace_.empty()) return JoinPath({"k8s_resources", group, r.gvr.version, file});
  return JoinPath({"k8s_resources", group, r.gvr.version, "namespaces", r.namespace_, file});
}

// "networking.istio.io/v1 virtualservices", "v1 pods": how the progress
// names a resource type.
std::string ItemName(const GroupVersionResource& gvr) {
  return (gvr.group.empty() ? gvr.version : gvr.group + "/" + gvr.version) + " " + gvr.resource;
}

}  // namespace

std::function<Result<InstalledResources>(const RestConfig&)> listInstalledResources =
    DiscoverInstalledResources;
std::function<Result<GroupVersion>(const std::string&)> parseGroupVersion =
    ParseGroupVersionText;

Error MeshgatherCollector::collectK8sResources(const Context& ctx, TarWriter& archive) {
  std::vector<resourceToCollect> resources = {
      {{"", "v1", "pods"}, istioNamespace},
      {{"", "v1", "configmaps"}, istioNamespace},
      {{"", "v1", "services"}, istioNamespace},
      {{"", "v1", "namespaces"}, ""},
  };
  for (const GroupVersionResource& gvr : meshResources) resources.push_back({gvr, ""});

  auto installed = listInstalledResources(*config);
  if (!installed.ok()) return installed.error();

  // The copy of a list's body is read back only for lists whose members
  // come in an unusual order: up to this size it stays in memory, reused
  // from list to list, and costs no file. Its pages are touched only as
  // far as the largest list so far reaches.
  std::string bodyMemory;
  bodyMemory.reserve(kListBodyInMemory);
  // The same for the YAML text: lists up to this size go into the archive
  // from memory.
  std::string yamlMemory;
  yamlMemory.reserve(kListYAMLInMemory);
  int64_t number = 0;
  for (const resourceToCollect& r : resources) {
    if (Interrupted()) break;  // the run counts the interruption itself
    ShowItem(ItemName(r.gvr), ++number, static_cast<int64_t>(resources.size()));
    logger->LogInfo("Collecting resource list", {{"GVR", r.gvr}, {"namespace", r.namespace_}});
    if (installed->count(r.gvr) == 0) {
      logger->LogInfo("Resource is not installed in the cluster", {{"GVR", r.gvr}});
      continue;
    }
    // The YAML text is made while the answer is read, into a spool; the
    // body is copied into another for the items that cannot be converted
    // as they arrive. Memory follows the largest item, not the list.
    std::unique_ptr<File> json = NewSpool(*fs, *logger, "resourceList-", &bodyMemory);
    std::unique_ptr<File> yaml = NewSpool(*fs, *logger, "resourceYAML-", &yamlMemory);
    auto counted = std::make_unique<CountingWriter>(*yaml);
    std::unique_ptr<ListConverter> converter = marshalYAML(*counted);
    auto list = dynamicClient->List(ctx, r.gvr, r.namespace_, *json, converter.get());
    if (!list.ok()) {
      addError("Error getting resource list",
               {{"GVR", r.gvr}, {"namespace", r.namespace_}, {"err", list.error()}});
      continue;
    }
    // Reads the spooled body from its start where it has to.
    auto finish = [&]() -> Result<bool> {
      if (Error e = json->SeekStart()) return e;
      return converter->Finish(**list, *json);
    };
    Result<bool> done = finish();
    if (done.ok() && !*done) {
      // The list's members came in an order that the text begun cannot
      // take: it is made anew from the spooled body.
      converter.reset();
      counted.reset();
      yaml.reset();
      yaml = NewSpool(*fs, *logger, "resourceYAML-", &yamlMemory);
      counted = std::make_unique<CountingWriter>(*yaml);
      converter = marshalYAML(*counted);
      done = finish();
    }
    IgnoreError(json->Close(), "an unlinked spool file, read to its end or not wanted");
    if (!done.ok()) {
      addError("Error marshalling resource list",
               {{"GVR", r.gvr}, {"namespace", r.namespace_}, {"err", done.error()}});
      continue;
    }
    std::string name = EntryName(r);
    // Written whole before the next list is asked for.
    if (Error err = WriteSpooled(archive, name, std::move(yaml), counted->count())) {
      return Error::Wrap("error adding resource to tarball " + name, err);
    }
  }
  return Error();
}

}  // namespace meshgather
