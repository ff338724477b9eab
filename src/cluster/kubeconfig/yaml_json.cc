#include "cluster/kubeconfig/yaml_json.h"

#include <yaml.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

namespace meshgather {
namespace {

using Alloc = rapidjson::Document::AllocatorType;

bool IsOneOf(std::string_view s, std::initializer_list<std::string_view> set) {
  for (std::string_view v : set) {
    if (s == v) return true;
  }
  return false;
}

bool IsInteger(std::string_view s) {
  size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
  if (i >= s.size()) return false;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

bool IsFloat(std::string_view s) {
  bool digit = false, dot = false, exp = false;
  size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c == '.' && !dot && !exp) {
      dot = true;
    } else if ((c == 'e' || c == 'E') && digit && !exp) {
      exp = true;
      if (i + 1 < s.size() && (s[i + 1] == '-' || s[i + 1] == '+')) ++i;
      if (i + 1 >= s.size()) return false;
    } else {
      return false;
    }
  }
  return digit && (dot || exp);
}

void PlainScalar(std::string_view s, rapidjson::Value* out, Alloc& a) {
  if (IsOneOf(s, {"", "~", "null", "Null", "NULL"})) {
    out->SetNull();
  } else if (IsOneOf(s, {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON"})) {
    out->SetBool(true);
  } else if (IsOneOf(s, {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF"})) {
    out->SetBool(false);
  } else if (IsInteger(s)) {
    errno = 0;
    std::string copy(s);
    long long v = std::strtoll(copy.c_str(), nullptr, 10);
    if (errno == ERANGE) {
      out->SetString(s.data(), static_cast<rapidjson::SizeType>(s.size()), a);
    } else {
      out->SetInt64(v);
    }
  } else if (IsFloat(s)) {
    out->SetDouble(std::strtod(std::string(s).c_str(), nullptr));
  } else {
    out->SetString(s.data(), static_cast<rapidjson::SizeType>(s.size()), a);
  }
}

class Converter {
 public:
  explicit Converter(std::string_view text) {
    yaml_parser_initialize(&parser_);
    yaml_parser_set_input_string(
        &parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
  ~Converter() { yaml_parser_delete(&parser_); }

  Error Run(rapidjson::Document* doc) {
    doc->SetNull();
    yaml_event_t ev;
    // Stream start, then the first document (or the stream end).
    while (true) {
      if (!Next(&ev)) return ParserError();
      yaml_event_type_t t = ev.type;
      yaml_event_delete(&ev);
      if (t == YAML_STREAM_END_EVENT) return Error();
      if (t == YAML_DOCUMENT_START_EVENT) break;
    }
    if (!Next(&ev)) return ParserError();
    if (ev.type == YAML_DOCUMENT_END_EVENT) {
      yaml_event_delete(&ev);
      return Error();
    }
    return Node(&ev, doc, doc->GetAllocator());
  }

 private:
  bool Next(yaml_event_t* ev) { return yaml_parser_parse(&parser_, ev) != 0; }

  Error ParserError() {
    // Scanner problems point at the line before the one they were found on.
    size_t line = 0;
    if (parser_.problem_mark.line != 0) {
      line = parser_.problem_mark.line + (parser_.error == YAML_SCANNER_ERROR ? 1 : 0);
    } else if (parser_.context_mark.line != 0) {
      line = parser_.context_mark.line;
    }
    std::string text = "yaml: ";
    if (line != 0) text += "line " + std::to_string(line) + ": ";
    text += parser_.problem ? parser_.problem : "unknown error";
    return Error::New(std::move(text));
  }

  void Remember(const unsigned char* anchor, const rapidjson::Value& v) {
    if (anchor == nullptr) return;
    auto& slot = anchors_[reinterpret_cast<const char*>(anchor)];
    slot = std::make_unique<rapidjson::Document>();
    slot->CopyFrom(v, slot->GetAllocator());
  }

  // Converts the node that starts with `ev` (consumed here) into `out`.
  Error Node(yaml_event_t* ev, rapidjson::Value* out, Alloc& a) {
    switch (ev->type) {
      case YAML_SCALAR_EVENT: {
        std::string_view s(reinterpret_cast<const char*>(ev->data.scalar.value),
                           ev->data.scalar.length);
        bool plain = ev->data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
        const bool tagged_str =
            ev->data.scalar.tag &&
            std::string_view(reinterpret_cast<const char*>(ev->data.scalar.tag)) ==
                "tag:yaml.org,2002:str";
        if (plain && !tagged_str) {
          PlainScalar(s, out, a);
        } else {
          out->SetString(s.data(), static_cast<rapidjson::SizeType>(s.size()), a);
        }
        Remember(ev->data.scalar.anchor, *out);
        yaml_event_delete(ev);
        return Error();
      }
      case YAML_ALIAS_EVENT: {
        std::string name(reinterpret_cast<const char*>(ev->data.alias.anchor));
        yaml_event_delete(ev);
        auto it = anchors_.find(name);
        if (it == anchors_.end()) {
          return Error::New("yaml: unknown anchor '" + name + "' referenced");
        }
        out->CopyFrom(*it->second, a);
        return Error();
      }
      case YAML_SEQUENCE_START_EVENT: {
        std::string anchor = ev->data.sequence_start.anchor
                                 ? reinterpret_cast<const char*>(ev->data.sequence_start.anchor)
                                 : "";
        yaml_event_delete(ev);
        out->SetArray();
        while (true) {
          yaml_event_t child;
          if (!Next(&child)) return ParserError();
          if (child.type == YAML_SEQUENCE_END_EVENT) {
            yaml_event_delete(&child);
            break;
          }
          rapidjson::Value v;
          if (Error e = Node(&child, &v, a)) return e;
          out->PushBack(v, a);
        }
        if (!anchor.empty()) Remember(reinterpret_cast<const unsigned char*>(anchor.c_str()), *out);
        return Error();
      }
      case YAML_MAPPING_START_EVENT: {
        std::string anchor = ev->data.mapping_start.anchor
                                 ? reinterpret_cast<const char*>(ev->data.mapping_start.anchor)
                                 : "";
        yaml_event_delete(ev);
        out->SetObject();
        while (true) {
          yaml_event_t kev;
          if (!Next(&kev)) return ParserError();
          if (kev.type == YAML_MAPPING_END_EVENT) {
            yaml_event_delete(&kev);
            break;
          }
          rapidjson::Value key;
          if (Error e = Node(&kev, &key, a)) return e;
          yaml_event_t vev;
          if (!Next(&vev)) return ParserError();
          rapidjson::Value val;
          if (Error e = Node(&vev, &val, a)) return e;
          std::string k;
          if (key.IsString()) {
            k.assign(key.GetString(), key.GetStringLength());
          } else if (key.IsBool()) {
            k = key.GetBool() ? "true" : "false";
          } else if (key.IsInt64()) {
            k = std::to_string(key.GetInt64());
          } else if (key.IsNull()) {
            k = "null";
          } else {
            return Error::New("yaml: invalid map key");
          }
          // The last value of a repeated key wins.
          auto it = out->FindMember(k);
          if (it != out->MemberEnd()) {
            it->value = val;
          } else {
            out->AddMember(rapidjson::Value(k, a), val, a);
          }
        }
        if (!anchor.empty()) Remember(reinterpret_cast<const unsigned char*>(anchor.c_str()), *out);
        return Error();
      }
      default:
        yaml_event_delete(ev);
        return Error::New("yaml: unexpected event");
    }
  }

  yaml_parser_t parser_;
  std::map<std::string, std::unique_ptr<rapidjson::Document>> anchors_;
};

}  // namespace

Error YamlToJson(std::string_view text, rapidjson::Document* doc) {
  Converter c(text);
  return c.Run(doc);
}

}  // namespace meshgather
