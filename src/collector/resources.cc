// Temporary stand-in for the resource dump step; replaced by the real step.

#include "collector/collector.h"

namespace meshgather {

const std::vector<GroupVersionResource> meshResources = {};

std::function<Result<InstalledResources>(const RestConfig&)> listInstalledResources =
    [](const RestConfig&) -> Result<InstalledResources> {
  return Error::New("resource discovery is not available");
};

std::function<Result<GroupVersion>(const std::string&)> parseGroupVersion =
    [](const std::string&) -> Result<GroupVersion> {
  return Error::New("group/version parsing is not available");
};

std::function<Result<std::string>(const UnstructuredList&)> marshalYAML =
    [](const UnstructuredList&) -> Result<std::string> {
  return Error::New("YAML conversion is not available");
};

Error MeshgatherCollector::collectK8sResources(const Context&, TarWriter&) { return Error(); }

}  // namespace meshgather
