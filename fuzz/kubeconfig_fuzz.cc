// Kubeconfig files as the user or a broken tool may leave them: any bytes
// are read as YAML and loaded as the one explicit kubeconfig file without a
// crash; a failure is an error value.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <rapidjson/document.h>

#include "cluster/kubeconfig/kubeconfig.h"
#include "cluster/kubeconfig/yaml_json.h"

namespace {

// A private working and home directory for the whole run, holding the file
// under test; relative file references in it resolve there.
struct Sandbox {
  Sandbox() {
    char tmpl[] = "/tmp/kubeconfig_fuzz.XXXXXX";
    if (!mkdtemp(tmpl)) abort();
    dir = tmpl;
    if (chdir(dir.c_str()) != 0) abort();
    setenv("HOME", dir.c_str(), 1);
    unsetenv("KUBECONFIG");
    file = dir + "/config";
  }
  std::string dir;
  std::string file;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Sandbox sandbox;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // Device and process files could stall a read; they are not what this
  // target is about.
  for (const char* path : {"/dev", "/proc", "/sys"}) {
    if (text.find(path) != std::string_view::npos) return 0;
  }

  rapidjson::Document doc;
  meshgather::Error err = meshgather::YamlToJson(text, &doc);
  if (err && err.message().rfind("yaml: ", 0) != 0) abort();

  FILE* f = fopen(sandbox.file.c_str(), "wb");
  if (!f) abort();
  if (size > 0 && fwrite(data, 1, size, f) != size) abort();
  fclose(f);
  meshgather::ClientConfigLoadingRules rules;
  rules.ExplicitPath = sandbox.file;
  auto settings = meshgather::LoadKubeconfigSettings(rules);
  if (settings.ok() && !settings.value()) abort();
  if (!settings.ok() && settings.error().message().empty()) abort();
  return 0;
}
