// Private to serve/. What a Kubernetes API server says about the types a
// bundle may hold and the bundle itself cannot tell: kind, singular, scope,
// short names and categories.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace meshgather {

struct KnownType {
  const char* group;
  const char* plural;
  const char* kind;
  bool namespaced;
  std::vector<const char*> short_names;
  std::vector<const char*> categories;
};

// The entry for a type of the core group (""), apps, CRDs, Istio, the
// Gateway API and the Gateway API inference extension, or nullptr.
const KnownType* FindKnownType(std::string_view group, std::string_view plural);

// A kind guessed from a plural ("widgets" -> "Widget") for types neither the
// table nor the bundle's items name.
std::string GuessKind(std::string_view plural);

}  // namespace meshgather
