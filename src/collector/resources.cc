// The resource dump: one YAML file per resource list.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/path.h"
#include "collector/collector.h"
#include "collector/list_yaml.h"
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

// The (group, version, resource) triples the API server serves, asked over
// the run's HTTP client.
Result<InstalledResources> DiscoverInstalledResources(const Context& ctx, const RestConfig& config,
                                                      std::shared_ptr<HttpClient> http) {
  auto client = newDiscoveryClient(config, std::move(http));
  if (!client.ok()) return Error::Wrap("error when creating discovery client", client.error());
  ServerResources served = (*client)->ServerGroupsAndResources(ctx);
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

// The YAML text of one list: a spool holding its first bytes in `memory`,
// made anew when the text starts again.
class YAMLSpool : public YAMLOutput {
 public:
  YAMLSpool(FileSystem& fs, Logger& logger, std::string* memory)
      : fs_(fs), logger_(logger), memory_(memory), spool_(NewSpool(fs, logger, kPrefix, memory)) {}

  Error Write(std::string_view data) override {
    if (Error e = spool_->Write(data)) return e;
    size_ += static_cast<int64_t>(data.size());
    return Error();
  }

  Error Restart() override {
    IgnoreError(spool_->Close(), "an unlinked spool file whose text is made anew");
    spool_ = NewSpool(fs_, logger_, kPrefix, memory_);
    size_ = 0;
    return Error();
  }

  // Adds the text to `archive` as the entry `name` (WriteSpooled).
  Error WriteTo(TarWriter& archive, const std::string& name) {
    return WriteSpooled(archive, name, std::move(spool_), size_);
  }

 private:
  static constexpr const char* kPrefix = "resourceYAML-";
  FileSystem& fs_;
  Logger& logger_;
  std::string* memory_;
  std::unique_ptr<File> spool_;
  int64_t size_ = 0;
};

// "networking.istio.io/v1 virtualservices", "v1 pods": how the progress
// names a resource type.
std::string ItemName(const GroupVersionResource& gvr) {
  return (gvr.group.empty() ? gvr.version : gvr.group + "/" + gvr.version) + " " + gvr.resource;
}

}  // namespace

std::function<Result<InstalledResources>(const Context&, const RestConfig&,
                                         std::shared_ptr<HttpClient>)>
    listInstalledResources = DiscoverInstalledResources;
std::function<Result<GroupVersion>(const std::string&)> parseGroupVersion = ParseGroupVersionText;

Error MeshgatherCollector::collectK8sResources(const Context& ctx, TarWriter& archive) {
  std::vector<resourceToCollect> resources = {
      {{"", "v1", "pods"}, istioNamespace},
      {{"", "v1", "configmaps"}, istioNamespace},
      {{"", "v1", "services"}, istioNamespace},
      {{"", "v1", "namespaces"}, ""},
  };
  for (const GroupVersionResource& gvr : meshResources) resources.push_back({gvr, ""});

  auto installed = listInstalledResources(ctx, *config, httpClient);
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
    if (ctx.Cancelled()) break;  // the run counts the interruption itself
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
    YAMLSpool yaml(*fs, *logger, &yamlMemory);
    std::unique_ptr<ListConverter> converter = marshalYAML(yaml);
    auto list = dynamicClient->List(ctx, r.gvr, r.namespace_, *json, converter.get());
    if (!list.ok()) {
      addError("Error getting resource list",
               {{"GVR", r.gvr}, {"namespace", r.namespace_}, {"err", list.error()}});
      continue;
    }
    Error converted = converter->Finish(**list, *json);
    IgnoreError(json->Close(), "an unlinked spool file, read to its end or not wanted");
    if (converted) {
      addError("Error marshalling resource list",
               {{"GVR", r.gvr}, {"namespace", r.namespace_}, {"err", converted}});
      continue;
    }
    std::string name = EntryName(r);
    // Written whole before the next list is asked for.
    if (Error err = yaml.WriteTo(archive, name)) {
      return Error::Wrap("error adding resource to tarball " + name, err);
    }
  }
  return Error();
}

}  // namespace meshgather
