#include "cluster/kubeconfig/yaml_json.h"

#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "cluster/kubeconfig/yaml_tree.h"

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

// Go's YAML decoder refuses a document when the share of nodes decoded
// through aliases grows too large (kubectl reads kubeconfig through it):
// at most 99% up to 400,000 decoded nodes, falling to 10% at 4,000,000.
// That bounds what a few hundred bytes of nested aliases can expand to.
double AllowedAliasRatio(double decoded) {
  constexpr double kLow = 400000, kHigh = 4000000;
  if (decoded <= kLow) return 0.99;
  if (decoded >= kHigh) return 0.10;
  return 0.99 - 0.89 * ((decoded - kLow) / (kHigh - kLow));
}

// Converts a read tree, expanding aliases.
class Converter {
 public:
  Error Run(const YamlNode* root, rapidjson::Document* doc) {
    doc->SetNull();
    if (root == nullptr) return Error();
    return Node(*root, doc, doc->GetAllocator());
  }

 private:
  // An anchored node: its value and the number of nodes it expands to.
  struct Anchor {
    rapidjson::Document value;
    double nodes = 0;
  };

  void Remember(const std::string& anchor, const rapidjson::Value& v, double nodes) {
    if (anchor.empty()) return;
    auto& slot = anchors_[anchor];
    slot = std::make_unique<Anchor>();
    slot->value.CopyFrom(v, slot->value.GetAllocator());
    slot->nodes = nodes;
  }

  // Counts decoded nodes as Go's decoder does: one for each node, and for
  // an alias also every node of its expansion, which count as aliased too.
  Error Count(double nodes, double aliased) {
    decoded_ += nodes;
    aliased_ += aliased;
    if (aliased_ > 100 && decoded_ > 1000 && aliased_ / decoded_ > AllowedAliasRatio(decoded_)) {
      return Error::New("yaml: document contains excessive aliasing");
    }
    return Error();
  }

  // Converts `n` into `out`.
  Error Node(const YamlNode& n, rapidjson::Value* out, Alloc& a) {
    switch (n.kind) {
      case YamlNode::Kind::kScalar: {
        if (n.plain && !n.str_tag) {
          PlainScalar(n.value, out, a);
        } else {
          out->SetString(n.value.data(), static_cast<rapidjson::SizeType>(n.value.size()), a);
        }
        Remember(n.anchor, *out, 1);
        last_nodes_ = 1;
        return Count(1, 0);
      }
      case YamlNode::Kind::kAlias: {
        auto it = anchors_.find(n.value);
        if (it == anchors_.end()) {
          return Error::New("yaml: unknown anchor '" + n.value + "' referenced");
        }
        // Checked before the copy, which is what could fill the memory.
        if (Error e = Count(1 + it->second->nodes, it->second->nodes)) return e;
        out->CopyFrom(it->second->value, a);
        last_nodes_ = 1 + it->second->nodes;
        return Error();
      }
      case YamlNode::Kind::kSequence: {
        out->SetArray();
        if (Error e = Count(1, 0)) return e;
        double nodes = 1;
        for (const auto& child : n.children) {
          rapidjson::Value v;
          if (Error e = Node(*child, &v, a)) return e;
          nodes += last_nodes_;
          out->PushBack(v, a);
        }
        Remember(n.anchor, *out, nodes);
        last_nodes_ = nodes;
        return Error();
      }
      case YamlNode::Kind::kMapping: {
        out->SetObject();
        if (Error e = Count(1, 0)) return e;
        double nodes = 1;
        for (size_t i = 0; i + 1 < n.children.size(); i += 2) {
          rapidjson::Value key;
          if (Error e = Node(*n.children[i], &key, a)) return e;
          nodes += last_nodes_;
          rapidjson::Value val;
          if (Error e = Node(*n.children[i + 1], &val, a)) return e;
          nodes += last_nodes_;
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
        Remember(n.anchor, *out, nodes);
        last_nodes_ = nodes;
        return Error();
      }
    }
    return Error::New("yaml: unexpected event");
  }

  std::map<std::string, std::unique_ptr<Anchor>> anchors_;
  double decoded_ = 0;     // nodes decoded, expansions included
  double aliased_ = 0;     // of them, nodes decoded through an alias
  double last_nodes_ = 0;  // nodes the last converted node expands to
};

}  // namespace

Error YamlToJson(std::string_view text, rapidjson::Document* doc) {
  std::unique_ptr<YamlNode> root;
  if (Error e = ReadYamlTree(text, &root)) {
    doc->SetNull();
    return e;
  }
  return Converter().Run(root.get(), doc);
}

}  // namespace meshgather
