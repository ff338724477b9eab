// Discovery documents from a hostile or broken server: any body is read
// without a crash by every parser, and what they give back is well formed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "cluster/api/api_clients.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  using meshgather::Error;

  meshgather::ServerResources out;
  std::map<std::string, std::string> failed;
  Error err = meshgather::ParseAggregatedDiscovery(body, "/apis", &out, &failed);
  if (err && (!out.lists.empty() || !failed.empty())) abort();
  for (const auto& [gv, why] : failed) {
    if (why.find(gv) == std::string::npos) abort();
  }

  auto versions = meshgather::ParseLegacyAPIVersions(body, "/api");
  if (!versions.ok() && versions.error().message().empty()) abort();

  auto groups = meshgather::ParseLegacyAPIGroupList(body, "/apis");
  if (!groups.ok() && groups.error().message().empty()) abort();

  auto list = meshgather::ParseLegacyResourceList(body, "/api/v1", "v1");
  if (list.ok() && list->groupVersion != "v1") abort();
  if (!list.ok() && list.error().message().rfind(
                        "error decoding the discovery response from /api/v1: ", 0) != 0) {
    abort();
  }
  return 0;
}
