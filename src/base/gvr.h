// GroupVersionResource: the key of a Kubernetes resource type.
#pragma once

#include <string>
#include <tuple>

namespace meshgather {

struct GroupVersionResource {
  std::string group;  // empty for the core group
  std::string version;
  std::string resource;

  // "<group>/<version>, Resource=<resource>", e.g. "/v1, Resource=pods".
  std::string String() const { return group + "/" + version + ", Resource=" + resource; }
  friend bool operator==(const GroupVersionResource& a, const GroupVersionResource& b) = default;
  friend bool operator<(const GroupVersionResource& a, const GroupVersionResource& b) {
    return std::tie(a.group, a.version, a.resource) < std::tie(b.group, b.version, b.resource);
  }
};

}  // namespace meshgather
