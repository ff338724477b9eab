/*
 * Reads values out of parsed RapidJSON trees and words parse failures. The pointer-taking readers
 * accept null and values of another type, so lookups can be nested without checks in between: a
 * missing step ends as null or empty text.
 */
#include "base/json.h"

#include <rapidjson/error/en.h>

namespace meshgather {

const rapidjson::Value* JsonMember(const rapidjson::Value* v, const char* key) {
  // FindMember may only be called on an object, hence the type test first.
  if (v == nullptr || !v->IsObject()) return nullptr;
  auto it = v->FindMember(key);
  return it == v->MemberEnd() ? nullptr : &it->value;
}

std::string JsonText(const rapidjson::Value* v) {
  // The explicit length keeps text that follows an embedded NUL.
  return v != nullptr && v->IsString() ? std::string(v->GetString(), v->GetStringLength()) : "";
}

std::string JsonString(const rapidjson::Value& v, const char* key, bool* is_string) {
  const rapidjson::Value* member = JsonMember(&v, key);
  if (is_string != nullptr) *is_string = member != nullptr && member->IsString();
  return JsonText(member);
}

std::string JsonParseProblem(const rapidjson::ParseResult& r, std::string_view offset_label) {
  std::string text = rapidjson::GetParseError_En(r.Code());
  if (!offset_label.empty()) {
    text += " (";
    text += offset_label;
    // Offset 12 with the label "offset" appends " (offset 12)".
    text += " " + std::to_string(r.Offset()) + ")";
  }
  return text;
}

Error ParseJsonObject(std::string_view text, rapidjson::Document* doc, std::string_view what,
                      std::string_view not_object) {
  doc->Parse(text.data(), text.size());
  if (!doc->HasParseError() && doc->IsObject()) return Error();
  std::string message(what);
  message += ": ";
  if (doc->HasParseError()) {
    message += JsonParseProblem(*doc);
  } else {
    message += not_object;
  }
  return Error::New(std::move(message));
}

}  // namespace meshgather
