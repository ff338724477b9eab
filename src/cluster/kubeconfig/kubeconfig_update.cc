/*
 * Replaces one user's auth-provider config map inside kubeconfig text and leaves the bytes around
 * it as they were. The update takes a lock file, reads the kubeconfig through one descriptor,
 * passes the text to the replacement step and writes the result back through the same descriptor.
 * The replacement finds the map in a YAML tree that keeps positions, splices new text between two
 * byte offsets, then decodes the result and compares it with the request before handing it out.
 * The separate read path takes no lock and uses the decoded form alone.
 */
#include "cluster/kubeconfig/kubeconfig_update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include <rapidjson/document.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/scoped.h"
#include "base/strings.h"
#include "cluster/kubeconfig/yaml_json.h"
#include "cluster/kubeconfig/yaml_tree.h"

namespace meshgather {
namespace {

// A scalar as block YAML writes it: plain when it reads back as the same
// string, else double-quoted.
std::string BlockScalar(std::string_view s) {
  bool plain = !s.empty() && std::isalpha(static_cast<unsigned char>(s[0])) &&
               !IsYamlSpecialWord(s) && s.back() != ':';
  for (unsigned char c : s) {
    if (!plain) break;
    plain = std::isalnum(c) ||
            std::string_view("._/:=@~+-,").find(static_cast<char>(c)) != std::string_view::npos;
  }
  return plain ? std::string(s) : YamlDoubleQuoted(s);
}

// Character positions to byte offsets of UTF-8 `text` (after a byte order
// mark, which the parser does not count).
bool CharOffsets(const std::string& text, std::vector<size_t>* offsets) {
  size_t i = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  offsets->clear();
  while (i < text.size()) {
    offsets->push_back(i);
    size_t len = 0;
    // Invalid UTF-8 fails here, since character positions could no longer be matched to bytes.
    if (DecodeRune(std::string_view(text).substr(i), &len) < 0) return false;
    i += len;
  }
  // One extra entry maps the position just past the last character: "é=" gives 0, 2, 3.
  offsets->push_back(text.size());
  return true;
}

// users[<user>].user.auth-provider.config of a decoded kubeconfig, or null.
const rapidjson::Value* ConfigOf(const rapidjson::Value& doc, const std::string& user) {
  const rapidjson::Value* node = nullptr;
  if (const rapidjson::Value* users = JsonMember(&doc, "users"); users && users->IsArray()) {
    // The first entry with the name wins, as in ReplaceAuthProviderConfig. Both must pick the same
    // one, or the check after the edit would look at another user.
    for (const auto& u : users->GetArray()) {
      if (u.IsObject() && JsonString(u, "name") == user) {
        node = &u;
        break;
      }
    }
  }
  for (const char* key : {"user", "auth-provider", "config"}) node = JsonMember(node, key);
  return node != nullptr && node->IsObject() ? node : nullptr;
}

}  // namespace

bool ReadAuthProviderConfig(const std::string& file, const std::string& user,
                            std::map<std::string, std::string>* config) {
  std::string text;
  rapidjson::Document doc;
  if (ReadWholeFile(file, &text) || YamlToJson(text, &doc)) return false;
  const rapidjson::Value* node = ConfigOf(doc, user);
  if (node == nullptr) return false;
  // Cleared only once the map is found, so a false return leaves the caller's map as it was.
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
  std::unique_ptr<YamlNode> root;
  if (Error e = ReadYamlTree(yaml, &root)) return e;
  const YamlNode* users = root ? root->Find("users") : nullptr;
  // A missing list, user or auth-provider is a success with `*changed` still false, not an error.
  if (users == nullptr || !users->IsSequence()) return Error();
  const YamlNode* entry = nullptr;
  for (const auto& item : users->children) {
    const YamlNode* name = item->Find("name");
    if (name != nullptr && name->IsScalar() && name->value == user) {
      entry = item.get();
      break;
    }
  }
  const YamlNode* provider = entry ? entry->Find("user") : nullptr;
  provider = provider ? provider->Find("auth-provider") : nullptr;
  if (provider == nullptr || !provider->IsMapping()) return Error();
  const YamlNode* cfg = provider->Find("config");
  // An alias is not a mapping node either, so a config that only points to an anchor elsewhere is
  // refused instead of edited.
  if (cfg == nullptr || !cfg->IsMapping()) {
    return Error::New("users[" + user + "].user.auth-provider.config is not a map");
  }
  auto byte_at = [&](size_t char_index) {
    return offsets[std::min(char_index, offsets.size() - 1)];
  };
  size_t from, to;
  std::string text;
  if (cfg->flow) {
    // The node's start may lie on an anchor or tag before the brace; searching for the brace keeps
    // that prefix.
    from = yaml.find('{', byte_at(cfg->start));
    to = byte_at(cfg->end);
    if (from == std::string::npos || from >= to)
      return Error::New("cannot locate the auth-provider config");
    text = "{";
    for (const auto& [k, v] : config) {
      if (text.size() > 1) text += ", ";
      text += YamlDoubleQuoted(k) + ": " + YamlDoubleQuoted(v);
    }
    text += "}";
  } else {
    // A block mapping has at least one key, since an empty map can only be written as {}. Starting
    // at that key, not at the map, leaves an anchor or tag of the map in place.
    const YamlNode& first_key = *cfg->children.front();
    from = byte_at(first_key.start);
    // ContentEnd stops at the last value, so comments after it survive. A last value in block
    // style can end past its line break, which the loop below gives back to the kept text.
    to = byte_at(cfg->ContentEnd());
    while (to > from && (yaml[to - 1] == '\n' || yaml[to - 1] == '\r' || yaml[to - 1] == ' ')) --to;
    // The first key reuses the indentation already in the file; later keys need their own. With
    // the first key in column 8, each following line starts with 8 spaces.
    std::string indent(first_key.column, ' ');
    const char* newline = yaml.find("\r\n") != std::string::npos ? "\r\n" : "\n";
    for (const auto& [k, v] : config) {
      if (!text.empty()) text += newline + indent;
      text += BlockScalar(k) + ": " + BlockScalar(v);
    }
    // With no text at all the key would read back as null, not as an empty map.
    if (config.empty()) text = "{}";
  }
  std::string result = yaml.substr(0, from) + text + yaml.substr(to);

  // Read the result back: the user's config must be exactly `config`.
  rapidjson::Document doc;
  if (Error e = YamlToJson(result, &doc)) {
    return Error::WithCause("the rewritten file would not parse", e);
  }
  const rapidjson::Value* node = ConfigOf(doc, user);
  // Equal counts plus a match for each wanted key mean that no old key is left over. On a mismatch
  // `*out` is not touched.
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
  // The existence of the file is the lock, so the descriptor can be closed at once.
  int lock_fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (lock_fd < 0) return Error::FromErrno("open", lock, errno);
  ::close(lock_fd);
  // Set up only after the open succeeded: a failed open must not remove a lock that another
  // process holds.
  ScopeExit unlock([&lock] { ::unlink(lock.c_str()); });

  // Opened once for reading and rewriting: through a symbolic link this is
  // its target, and the file keeps its inode, owner and permissions.
  UniqueFd fd(::open(file.c_str(), O_RDWR | O_CLOEXEC));
  if (fd.get() < 0) return Error::FromErrno("open", file, errno);
  std::string text;
  if (Error e = ReadAll(fd.get(), file, &text)) return e;
  std::string updated;
  bool changed = false;
  if (Error e = ReplaceAuthProviderConfig(text, user, config, &updated, &changed)) {
    return Error::WithCause("cannot update " + file + ": " + e.message(), e);
  }
  // When nothing was changed `updated` is empty and must not reach the write.
  if (!changed || updated == text) return Error();
  // The rewrite starts at the top; a file that cannot seek cannot be
  // written there either.
  if (::lseek(fd.get(), 0, SEEK_SET) < 0) return Error::FromErrno("write", file, errno);
  if (Error e = WriteAll(fd.get(), updated, file)) return e;
  // Cuts off the old tail when the new text is shorter: after 850 bytes over a file of 900, the
  // last 50 would otherwise remain.
  if (::ftruncate(fd.get(), static_cast<off_t>(updated.size())) != 0) {
    return Error::FromErrno("truncate", file, errno);
  }
  if (::fsync(fd.get()) != 0) return Error::FromErrno("sync", file, errno);
  // Closed by hand so that a failure is reported; release() keeps the destructor from closing the
  // descriptor again.
  if (::close(fd.release()) != 0) return Error::FromErrno("close", file, errno);
  return Error();
}

}  // namespace meshgather
