// JSON to YAML conversion: any JSON text either fails with an error or gives
// YAML that reads back, under YAML 1.1 rules, as the JSON that came in.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <rapidjson/document.h>

#include "../tests/collector/yaml_readback.h"
#include "collector/yaml_emitter.h"

namespace {

// What the dump keeps of an object with repeated keys: the last value.
void KeepLastOfRepeatedKeys(rapidjson::Value& v, rapidjson::Document::AllocatorType& a) {
  if (v.IsArray()) {
    for (auto& item : v.GetArray()) KeepLastOfRepeatedKeys(item, a);
    return;
  }
  if (!v.IsObject() || v.MemberCount() == 0) return;
  rapidjson::Value out(rapidjson::kObjectType);
  auto* members = &*v.MemberBegin();
  const rapidjson::SizeType n = v.MemberCount();
  for (rapidjson::SizeType i = 0; i < n; ++i) {
    bool later = false;
    for (rapidjson::SizeType j = i + 1; j < n && !later; ++j) {
      later = members[j].name == members[i].name;
    }
    if (later) continue;
    KeepLastOfRepeatedKeys(members[i].value, a);
    out.AddMember(members[i].name, members[i].value, a);
  }
  v = out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rapidjson::Document doc;
  doc.Parse<rapidjson::kParseFullPrecisionFlag | rapidjson::kParseIterativeFlag>(
      reinterpret_cast<const char*>(data), size);
  if (doc.HasParseError()) return 0;
  auto yaml = meshgather::JSONToYAML(doc);
  if (!yaml.ok()) return 0;
  const std::string& text = yaml.value();
  if (text.empty() || text.back() != '\n') abort();
  // No document markers: "---" or "..." as a line of their own ("---" also
  // followed by a space). A plain scalar may well end in "...".
  if (text.rfind("---", 0) == 0 && (text.size() == 3 || text[3] == ' ' || text[3] == '\n')) abort();
  if (text == "...\n" || (text.size() >= 5 && text.compare(text.size() - 5, 5, "\n...\n") == 0)) {
    abort();
  }
  // What the dump keeps: the last of repeated keys, and "items" as [] on a
  // list object without one.
  KeepLastOfRepeatedKeys(doc, doc.GetAllocator());
  if (doc.IsObject() && (!doc.HasMember("items") || doc["items"].IsNull())) {
    doc.RemoveMember("items");
    doc.AddMember("items", rapidjson::Value(rapidjson::kArrayType), doc.GetAllocator());
  }
  rapidjson::Document back;
  meshgather::yamltest::Reader reader(text);
  if (!reader.Read(&back)) abort();
  if (!meshgather::yamltest::SameJSON(doc, back)) abort();
  return 0;
}
