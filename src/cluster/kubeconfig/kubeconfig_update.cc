#include "cluster/kubeconfig/kubeconfig_update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml.h>

#include <cerrno>
#include <memory>
#include <vector>

#include <rapidjson/document.h>

#include "base/fs.h"
#include "base/strings.h"
#include "cluster/kubeconfig/yaml_json.h"

namespace meshgather {
namespace {

// A node of the first document with where it stands in the text (character
// positions, as the parser counts them).
struct YNode {
  yaml_event_type_t type = YAML_NO_EVENT;  // scalar, alias, sequence or mapping start
  std::string value;                       // scalars
  size_t start = 0;
  size_t end = 0;
  size_t column = 0;
  bool flow = false;
  std::vector<std::unique_ptr<YNode>> children;  // mappings: key, value, key, value...

  bool IsMapping() const { return type == YAML_MAPPING_START_EVENT; }
  bool IsSequence() const { return type == YAML_SEQUENCE_START_EVENT; }
  bool IsScalar() const { return type == YAML_SCALAR_EVENT; }

  // The value of `key` (its last occurrence, as the loader reads it).
  const YNode* Find(std::string_view key) const {
    const YNode* found = nullptr;
    if (!IsMapping()) return nullptr;
    for (size_t i = 0; i + 1 < children.size(); i += 2) {
      if (children[i]->IsScalar() && children[i]->value == key) found = children[i + 1].get();
    }
    return found;
  }

  // Where the node's own text ends: the end of its last leaf for block
  // collections (their end mark lies at the next token).
  size_t ContentEnd() const {
    if ((IsMapping() || IsSequence()) && !flow) {
      return children.empty() ? start : children.back()->ContentEnd();
    }
    return end;
  }
};

class TreeReader {
 public:
  explicit TreeReader(std::string_view text) {
    yaml_parser_initialize(&parser_);
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
  }
  ~TreeReader() { yaml_parser_delete(&parser_); }

  // The first document's root, or null for an empty stream.
  Error Read(std::unique_ptr<YNode>* root) {
    yaml_event_t ev;
    while (true) {
      if (!yaml_parser_parse(&parser_, &ev)) return ParseError();
      yaml_event_type_t t = ev.type;
      yaml_event_delete(&ev);
      if (t == YAML_STREAM_END_EVENT) return Error();
      if (t == YAML_DOCUMENT_START_EVENT) break;
    }
    if (!yaml_parser_parse(&parser_, &ev)) return ParseError();
    if (ev.type == YAML_DOCUMENT_END_EVENT) {
      yaml_event_delete(&ev);
      return Error();
    }
    return Node(&ev, root);
  }

 private:
  Error ParseError() {
    return Error::New(std::string("yaml: ") + (parser_.problem ? parser_.problem : "unknown error"));
  }

  Error Node(yaml_event_t* ev, std::unique_ptr<YNode>* out) {
    auto n = std::make_unique<YNode>();
    n->type = ev->type;
    n->start = ev->start_mark.index;
    n->column = ev->start_mark.column;
    n->end = ev->end_mark.index;
    yaml_event_type_t end_type = YAML_NO_EVENT;
    if (ev->type == YAML_SCALAR_EVENT) {
      n->value.assign(reinterpret_cast<const char*>(ev->data.scalar.value), ev->data.scalar.length);
    } else if (ev->type == YAML_SEQUENCE_START_EVENT) {
      n->flow = ev->data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE;
      end_type = YAML_SEQUENCE_END_EVENT;
    } else if (ev->type == YAML_MAPPING_START_EVENT) {
      n->flow = ev->data.mapping_start.style == YAML_FLOW_MAPPING_STYLE;
      end_type = YAML_MAPPING_END_EVENT;
    } else if (ev->type != YAML_ALIAS_EVENT) {
      yaml_event_delete(ev);
      return Error::New("yaml: unexpected event");
    }
    yaml_event_delete(ev);
    if (end_type != YAML_NO_EVENT) {
      while (true) {
        yaml_event_t child;
        if (!yaml_parser_parse(&parser_, &child)) return ParseError();
        if (child.type == end_type) {
          n->end = child.end_mark.index;
          yaml_event_delete(&child);
          break;
        }
        std::unique_ptr<YNode> c;
        if (Error e = Node(&child, &c)) return e;
        n->children.push_back(std::move(c));
      }
    }
    *out = std::move(n);
    return Error();
  }

  yaml_parser_t parser_;
};

// A double-quoted scalar (JSON escapes are YAML escapes too).
std::string Quoted(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// A scalar as block YAML writes it: plain when it reads back as the same
// string, else double-quoted.
std::string BlockScalar(std::string_view s) {
  bool plain = !s.empty() && std::isalpha(static_cast<unsigned char>(s[0])) && !IsYamlSpecialWord(s) &&
               s.back() != ':';
  for (unsigned char c : s) {
    if (!plain) break;
    plain = std::isalnum(c) || std::string_view("._/:=@~+-,").find(static_cast<char>(c)) != std::string_view::npos;
  }
  return plain ? std::string(s) : Quoted(s);
}

// Character positions to byte offsets of UTF-8 `text` (after a byte order
// mark, which the parser does not count).
bool CharOffsets(const std::string& text, std::vector<size_t>* offsets) {
  size_t i = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  offsets->clear();
  while (i < text.size()) {
    offsets->push_back(i);
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > text.size()) return false;
    i += len;
  }
  offsets->push_back(text.size());
  return true;
}

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

Error ReadFd(int fd, const std::string& path, std::string* out) {
  out->clear();
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::FromErrno("read", path, errno);
    if (n == 0) return Error();
    out->append(buf, static_cast<size_t>(n));
  }
}

// users[<user>].user.auth-provider.config of a decoded kubeconfig, or null.
const rapidjson::Value* ConfigOf(const rapidjson::Value& doc, const std::string& user) {
  const rapidjson::Value* node = nullptr;
  if (doc.IsObject() && doc.HasMember("users") && doc["users"].IsArray()) {
    for (const auto& u : doc["users"].GetArray()) {
      if (u.IsObject() && u.HasMember("name") && u["name"].IsString() && u["name"].GetString() == user) {
        node = &u;
        break;
      }
    }
  }
  for (const char* key : {"user", "auth-provider", "config"}) {
    if (node == nullptr || !node->IsObject() || !node->HasMember(key)) return nullptr;
    node = &(*node)[key];
  }
  return node->IsObject() ? node : nullptr;
}

}  // namespace

bool ReadAuthProviderConfig(const std::string& file, const std::string& user,
                            std::map<std::string, std::string>* config) {
  std::string text;
  rapidjson::Document doc;
  if (ReadWholeFile(file, &text) || YamlToJson(text, &doc)) return false;
  const rapidjson::Value* node = ConfigOf(doc, user);
  if (node == nullptr) return false;
  config->clear();
  for (const auto& m : node->GetObject()) {
    if (m.value.IsString()) (*config)[m.name.GetString()] = m.value.GetString();
  }
  return true;
}

Error ReplaceAuthProviderConfig(const std::string& yaml, const std::string& user,
                                const std::map<std::string, std::string>& config, std::string* out,
                                bool* changed) {
  *changed = false;
  std::vector<size_t> offsets;
  if (!CharOffsets(yaml, &offsets)) return Error::New("the file is not UTF-8 text");
  std::unique_ptr<YNode> root;
  if (Error e = TreeReader(yaml).Read(&root)) return e;
  const YNode* users = root ? root->Find("users") : nullptr;
  if (users == nullptr || !users->IsSequence()) return Error();
  const YNode* entry = nullptr;
  for (const auto& item : users->children) {
    const YNode* name = item->Find("name");
    if (name != nullptr && name->IsScalar() && name->value == user) {
      entry = item.get();
      break;
    }
  }
  const YNode* provider = entry ? entry->Find("user") : nullptr;
  provider = provider ? provider->Find("auth-provider") : nullptr;
  if (provider == nullptr || !provider->IsMapping()) return Error();
  const YNode* cfg = provider->Find("config");
  if (cfg == nullptr || !cfg->IsMapping()) {
    return Error::New("users[" + user + "].user.auth-provider.config is not a map");
  }
  auto byte_at = [&](size_t char_index) {
    return offsets[std::min(char_index, offsets.size() - 1)];
  };
  size_t from, to;
  std::string text;
  if (cfg->flow) {
    from = yaml.find('{', byte_at(cfg->start));
    to = byte_at(cfg->end);
    if (from == std::string::npos || from >= to) return Error::New("cannot locate the auth-provider config");
    text = "{";
    for (const auto& [k, v] : config) {
      if (text.size() > 1) text += ", ";
      text += Quoted(k) + ": " + Quoted(v);
    }
    text += "}";
  } else {
    const YNode& first_key = *cfg->children.front();
    from = byte_at(first_key.start);
    to = byte_at(cfg->ContentEnd());
    while (to > from && (yaml[to - 1] == '\n' || yaml[to - 1] == '\r' || yaml[to - 1] == ' ')) --to;
    std::string indent(first_key.column, ' ');
    const char* newline = yaml.find("\r\n") != std::string::npos ? "\r\n" : "\n";
    for (const auto& [k, v] : config) {
      if (!text.empty()) text += newline + indent;
      text += BlockScalar(k) + ": " + BlockScalar(v);
    }
    if (config.empty()) text = "{}";
  }
  std::string result = yaml.substr(0, from) + text + yaml.substr(to);

  // Read the result back: the user's config must be exactly `config`.
  rapidjson::Document doc;
  if (Error e = YamlToJson(result, &doc)) return Error::New("the rewritten file would not parse");
  const rapidjson::Value* node = ConfigOf(doc, user);
  bool same = node != nullptr && node->MemberCount() == config.size();
  for (const auto& [k, v] : config) {
    if (!same) break;
    auto it = node->FindMember(k);
    same = it != node->MemberEnd() && it->value.IsString() && it->value.GetString() == v;
  }
  if (!same) return Error::New("the rewritten file would not hold the new settings");
  *out = std::move(result);
  *changed = true;
  return Error();
}

Error UpdateAuthProviderConfig(const std::string& file, const std::string& user,
                               const std::map<std::string, std::string>& config) {
  // The same lock file kubectl takes, so that the two never interleave.
  const std::string lock = file + ".lock";
  int lock_fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (lock_fd < 0) return Error::FromErrno("open", lock, errno);
  ::close(lock_fd);
  struct Unlock {
    const std::string& path;
    ~Unlock() { ::unlink(path.c_str()); }
  } unlock{lock};

  // Opened once for reading and rewriting: through a symbolic link this is
  // its target, and the file keeps its inode, owner and permissions.
  FdCloser fd(::open(file.c_str(), O_RDWR | O_CLOEXEC));
  if (fd.get() < 0) return Error::FromErrno("open", file, errno);
  std::string text;
  if (Error e = ReadFd(fd.get(), file, &text)) return e;
  std::string updated;
  bool changed = false;
  if (Error e = ReplaceAuthProviderConfig(text, user, config, &updated, &changed)) {
    return Error::WithCause("cannot update " + file + ": " + e.message(), e);
  }
  if (!changed || updated == text) return Error();
  size_t off = 0;
  while (off < updated.size()) {
    ssize_t n = ::pwrite(fd.get(), updated.data() + off, updated.size() - off, static_cast<off_t>(off));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::FromErrno("write", file, errno);
    off += static_cast<size_t>(n);
  }
  if (::ftruncate(fd.get(), static_cast<off_t>(updated.size())) != 0) {
    return Error::FromErrno("truncate", file, errno);
  }
  if (::fsync(fd.get()) != 0) return Error::FromErrno("sync", file, errno);
  if (::close(fd.release()) != 0) return Error::FromErrno("close", file, errno);
  return Error();
}

}  // namespace meshgather
