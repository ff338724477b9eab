/*
 * Turns libyaml's event stream into a tree whose nodes remember their character positions. Reading
 * skips to the first document, then recurses: a collection's start event pulls in child nodes
 * until the matching end event. Anchor names are gathered as nodes complete, and aliases stay in
 * the tree as nodes of their own, unexpanded. The finished tree owns its strings and no longer
 * needs the parser or the input.
 */
#include "cluster/kubeconfig/yaml_tree.h"

#include <yaml.h>

#include <set>

namespace meshgather {
namespace {

std::string Text(const yaml_char_t* s) {
  return s == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(s));
}

class TreeReader {
 public:
  explicit TreeReader(std::string_view text) {
    yaml_parser_initialize(&parser_);
    // libyaml keeps a pointer to the input, not a copy, so `text` must outlive the reader.
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
  }
  ~TreeReader() { yaml_parser_delete(&parser_); }
  // The parser owns buffers that the destructor frees; a copy would free them twice.
  TreeReader(const TreeReader&) = delete;
  TreeReader& operator=(const TreeReader&) = delete;

  Error Read(std::unique_ptr<YamlNode>* root) {
    root->reset();
    yaml_event_t ev;
    // Stream start, then the first document (or the stream end).
    while (true) {
      if (!yaml_parser_parse(&parser_, &ev)) return ParserError();
      yaml_event_type_t t = ev.type;
      yaml_event_delete(&ev);
      if (t == YAML_STREAM_END_EVENT) return Error();
      if (t == YAML_DOCUMENT_START_EVENT) break;
    }
    if (!yaml_parser_parse(&parser_, &ev)) return ParserError();
    if (ev.type == YAML_DOCUMENT_END_EVENT) {
      yaml_event_delete(&ev);
      return Error();
    }
    return Node(&ev, root);
  }

 private:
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

  // Reads the node that starts with `ev` (consumed here) into `out`.
  Error Node(yaml_event_t* ev, std::unique_ptr<YamlNode>* out) {
    auto n = std::make_unique<YamlNode>();
    n->start = ev->start_mark.index;
    n->column = ev->start_mark.column;
    n->end = ev->end_mark.index;
    yaml_event_type_t end_type = YAML_NO_EVENT;
    switch (ev->type) {
      case YAML_SCALAR_EVENT:
        n->kind = YamlNode::Kind::kScalar;
        n->value.assign(reinterpret_cast<const char*>(ev->data.scalar.value),
                        ev->data.scalar.length);
        n->anchor = Text(ev->data.scalar.anchor);
        n->plain = ev->data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
        // A value such as !!str 5 is also in plain style, so this flag is what keeps the converter
        // from making it a number.
        n->str_tag = Text(ev->data.scalar.tag) == "tag:yaml.org,2002:str";
        break;
      case YAML_ALIAS_EVENT:
        n->kind = YamlNode::Kind::kAlias;
        n->value = Text(ev->data.alias.anchor);
        break;
      case YAML_SEQUENCE_START_EVENT:
        n->kind = YamlNode::Kind::kSequence;
        n->anchor = Text(ev->data.sequence_start.anchor);
        n->flow = ev->data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE;
        end_type = YAML_SEQUENCE_END_EVENT;
        break;
      case YAML_MAPPING_START_EVENT:
        n->kind = YamlNode::Kind::kMapping;
        n->anchor = Text(ev->data.mapping_start.anchor);
        n->flow = ev->data.mapping_start.style == YAML_FLOW_MAPPING_STYLE;
        end_type = YAML_MAPPING_END_EVENT;
        break;
      default:
        yaml_event_delete(ev);
        return Error::New("yaml: unexpected event");
    }
    // Frees the event's strings, so whatever the node needs has been copied by now.
    yaml_event_delete(ev);
    if (n->kind == YamlNode::Kind::kAlias && anchors_.count(n->value) == 0) {
      return Error::New("yaml: unknown anchor '" + n->value + "' referenced");
    }
    if (end_type != YAML_NO_EVENT) {
      while (true) {
        yaml_event_t child;
        if (!yaml_parser_parse(&parser_, &child)) return ParserError();
        // Ends of nested collections are consumed by the recursive call, so an end seen here
        // belongs to this node.
        if (child.type == end_type) {
          n->end = child.end_mark.index;
          yaml_event_delete(&child);
          break;
        }
        std::unique_ptr<YamlNode> c;
        if (Error e = Node(&child, &c)) return e;
        n->children.push_back(std::move(c));
      }
    }
    // Added after the children, so a collection that contains an alias to itself, as in &a [*a],
    // is refused.
    if (!n->anchor.empty()) anchors_.insert(n->anchor);
    *out = std::move(n);
    return Error();
  }

  yaml_parser_t parser_;
  std::set<std::string> anchors_;  // completed so far
};

}  // namespace

const YamlNode* YamlNode::Find(std::string_view key) const {
  const YamlNode* found = nullptr;
  if (!IsMapping()) return nullptr;
  for (size_t i = 0; i + 1 < children.size(); i += 2) {
    // The loop runs on after a match so that the last occurrence wins. A key written as an alias
    // does not match, even if its anchor holds the same text.
    if (children[i]->IsScalar() && children[i]->value == key) found = children[i + 1].get();
  }
  return found;
}

size_t YamlNode::ContentEnd() const {
  if ((IsMapping() || IsSequence()) && !flow) {
    // In "a:\n  b: x\nc: y" the inner map's end mark is 10, at "c", but its last leaf ends at 9,
    // right after "x".
    return children.empty() ? start : children.back()->ContentEnd();
  }
  return end;
}

Error ReadYamlTree(std::string_view text, std::unique_ptr<YamlNode>* root) {
  return TreeReader(text).Read(root);
}

}  // namespace meshgather
