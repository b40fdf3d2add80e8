// The YAML node tree that the pipeline-file parser walks: each node's kind, a text node's
// characters as written (numbers, booleans and null keep their spelling; a missing value is the
// empty text), a mapping's keys and values in file order with duplicates kept, and each node's
// line from 1. Aliases stay unresolved: an alias is a node of its own kind, so no file can make
// a walker expand shared nodes. Decode is the one place that reads YAML.
#pragma once

#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace wendrix::ci {

enum class NodeKind { kDocument, kList, kMapping, kText, kAlias };

struct Node {
  NodeKind kind = NodeKind::kText;
  int line = 1;
  std::string text;  // A text node's characters.
  // A document's content (none or one node), a list's items, or a mapping's keys and values
  // alternating: key, value, key, value ...
  std::vector<const Node*> children;

  bool IsText() const { return kind == NodeKind::kText; }
  bool IsList() const { return kind == NodeKind::kList; }
  bool IsMapping() const { return kind == NodeKind::kMapping; }
  // The number of key/value pairs of a mapping.
  std::size_t Pairs() const { return IsMapping() ? children.size() / 2 : 0; }
  const Node& Key(std::size_t i) const { return *children[2 * i]; }
  const Node& Value(std::size_t i) const { return *children[2 * i + 1]; }
  // A key's text; the empty text for a key that is no text.
  std::string_view KeyText(std::size_t i) const {
    const Node& k = Key(i);
    return k.IsText() ? std::string_view(k.text) : std::string_view();
  }
};

// The first document of a file. Root is null when the file holds no document or a document
// without content.
class Tree {
 public:
  Tree() = default;
  Tree(Tree&&) = default;  // Moving a deque keeps the addresses of its elements.
  Tree& operator=(Tree&&) = default;
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  const Node* Root() const { return root_; }

 private:
  friend class TreeBuilder;
  std::deque<Node> nodes_;  // Owns every node; a deque keeps their addresses.
  const Node* root_ = nullptr;
};

// Reads the first document of the bytes. A syntax error gives the reader's message ("line 3,
// column 2: end of sequence flow not found").
Result<Tree> Decode(std::string_view data);

}  // namespace wendrix::ci
