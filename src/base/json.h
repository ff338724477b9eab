// Small readers over RapidJSON documents, for every module that decodes
// JSON.
#pragma once

#include <string>
#include <string_view>

#include <rapidjson/document.h>

#include "base/error.h"

namespace meshgather {

// The member `key` of `*v` when `v` points to an object holding it, else
// null.
const rapidjson::Value* JsonMember(const rapidjson::Value* v, const char* key);

// The text of `*v` when `v` points to a string, else "".
std::string JsonText(const rapidjson::Value* v);

// The string member `key` of `v`: "" when `v` is no object, has no such
// member or holds no string there. `*is_string`, when given, tells which.
std::string JsonString(const rapidjson::Value& v, const char* key, bool* is_string = nullptr);

// The parser's words for the failure `r` ("Invalid value."), followed by
// " (<offset_label> N)" when a label is given ("offset", "at offset").
std::string JsonParseProblem(const rapidjson::ParseResult& r, std::string_view offset_label = {});

// Parses `text`, which must be a JSON object, into `doc`. Fails with
// "<what>: <the parser's words>", or "<what>: <not_object>" for JSON that is
// no object.
Error ParseJsonObject(std::string_view text, rapidjson::Document* doc, std::string_view what,
                      std::string_view not_object = "not a JSON object");

}  // namespace meshgather
