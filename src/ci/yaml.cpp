// Decode: the node tree from yaml-cpp's event parser. Events, not yaml-cpp's own nodes, because
// its nodes resolve aliases into shared nodes and drop the spelling of null values.
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <climits>
#include <istream>
#include <streambuf>

#include "base/format.h"
#include "ci/node.h"

namespace wendrix::ci {
namespace {

// Reads the bytes in place, without a copy into a string stream.
class ViewBuf : public std::streambuf {
 public:
  explicit ViewBuf(std::string_view s) {
    char* p = const_cast<char*>(s.data());
    setg(p, p, p + s.size());
  }
};

// The source split at line feeds, as the YAML reader counts lines.
class Lines {
 public:
  explicit Lines(std::string_view data) : data_(data) {
    starts_.push_back(0);
    for (std::size_t i = 0; i < data.size(); ++i)
      if (data[i] == '\n') starts_.push_back(i + 1);
  }
  std::size_t Count() const { return starts_.size(); }
  // Line i (from 0) without its line feed; empty past the end.
  std::string_view Line(std::size_t i) const {
    if (i >= starts_.size()) return {};
    std::size_t b = starts_[i];
    std::size_t e = i + 1 < starts_.size() ? starts_[i + 1] - 1 : data_.size();
    return data_.substr(b, e - b);
  }

 private:
  std::string_view data_;
  std::vector<std::size_t> starts_;
};

bool blankByte(char c) { return c == ' ' || c == '\t' || c == '\r'; }

bool allBlank(std::string_view s) {
  for (char c : s)
    if (!blankByte(c)) return false;
  return true;
}

// Whether a line holds nothing but blanks and perhaps a comment.
bool emptyOrComment(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && blankByte(s[i])) ++i;
  return i == s.size() || s[i] == '#';
}

// A byte that ends a plain null word ("~", "null", ...).
bool endsPlain(std::string_view s, std::size_t i) {
  if (i >= s.size()) return true;
  char c = s[i];
  return blankByte(c) || c == '\n' || c == ',' || c == ']' || c == '}' || c == ':' || c == '#';
}

}  // namespace

// Receives the parser's events and builds the tree. A null event is either a written null word
// or a missing value; yaml-cpp says neither which word nor, for a missing value, where the value
// stood (it reports the next token). Both are recovered from the source: the event is a written
// word when the source holds one at its mark and the next node does not start at the same place;
// a missing value stands on the line of the ":" or "-" before it.
class TreeBuilder : public YAML::EventHandler {
 public:
  TreeBuilder(Tree& tree, std::string_view data) : tree_(tree), lines_(data) {}

  void OnDocumentStart(const YAML::Mark& mark) override {
    if (doc_) return;
    doc_ = add(NodeKind::kDocument, mark);
    stack_.push_back(doc_);
  }
  void OnDocumentEnd() override {
    settleNull(nullptr);
    stack_.clear();
  }
  void OnNull(const YAML::Mark& mark, YAML::anchor_t) override {
    settleNull(&mark);
    pending_floor_ = last_line_;
    pending_ = attach(add(NodeKind::kText, mark));
    pending_mark_ = mark;
  }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t) override {
    settleNull(&mark);
    attach(add(NodeKind::kAlias, mark));
  }
  void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                const std::string& value) override {
    settleNull(&mark);
    attach(add(NodeKind::kText, mark))->text = value;
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {
    settleNull(&mark);
    stack_.push_back(attach(add(NodeKind::kList, mark)));
  }
  void OnSequenceEnd() override { close(); }
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {
    settleNull(&mark);
    stack_.push_back(attach(add(NodeKind::kMapping, mark)));
  }
  void OnMapEnd() override { close(); }

  // The document's content, or null when it has none.
  void Finish() {
    settleNull(nullptr);
    if (!doc_ || doc_->children.empty()) return;
    const Node* content = doc_->children.front();
    if (content == empty_) return;  // A document with nothing in it.
    tree_.root_ = content;
  }

 private:
  Node* add(NodeKind kind, const YAML::Mark& mark) {
    Node& n = tree_.nodes_.emplace_back();
    n.kind = kind;
    n.line = mark.line < 0 ? 1 : mark.line + 1;
    last_line_ = mark.line < 0 ? 0 : mark.line;
    return &n;
  }
  Node* attach(Node* n) {
    if (!stack_.empty()) stack_.back()->children.push_back(n);
    return n;
  }
  void close() {
    settleNull(nullptr);
    if (!stack_.empty()) stack_.pop_back();
  }

  // Decides what the last null event was, now that the next event is known (next is the mark
  // of the next node, or null for any other event).
  void settleNull(const YAML::Mark* next) {
    if (!pending_) return;
    Node* n = pending_;
    pending_ = nullptr;
    if (!(next && next->pos == pending_mark_.pos)) {
      std::string_view word = nullWord(pending_mark_);
      if (!word.empty()) {
        n->text = std::string(word);
        return;
      }
    }
    n->line = missingLine(pending_mark_);
    if (!doc_->children.empty() && doc_->children.front() == n) empty_ = n;
  }

  // The null word written at the mark, after an anchor when there is one; empty for none.
  std::string_view nullWord(const YAML::Mark& m) const {
    if (m.line < 0 || m.column < 0) return {};
    std::size_t ln = static_cast<std::size_t>(m.line);
    std::string_view s = lines_.Line(ln);
    std::size_t i = static_cast<std::size_t>(m.column);
    if (i >= s.size()) return {};
    if (s[i] == '&') {
      while (i < s.size() && !blankByte(s[i])) ++i;
      while (i < s.size() && blankByte(s[i])) ++i;
    }
    for (std::string_view w : {"~", "null", "Null", "NULL"}) {
      if (s.substr(i, w.size()) == w && endsPlain(s, i + w.size())) return w;
    }
    return {};
  }

  // The line of a missing value: the last line at or before the mark that holds more than
  // blanks and comments, never before the node read before it (so the scans of all missing
  // values together stay linear).
  int missingLine(const YAML::Mark& m) const {
    if (m.line < 0) return 1;
    std::size_t ln = static_cast<std::size_t>(m.line);
    std::size_t floor = pending_floor_ < ln ? pending_floor_ : ln;
    std::string_view here = lines_.Line(ln);
    std::size_t col = m.column < 0 ? 0 : static_cast<std::size_t>(m.column);
    if (!allBlank(here.substr(0, col < here.size() ? col : here.size()))) return int(ln) + 1;
    while (ln > floor) {
      --ln;
      if (!emptyOrComment(lines_.Line(ln))) break;
    }
    return int(ln) + 1;
  }

  Tree& tree_;
  Lines lines_;
  Node* doc_ = nullptr;
  const Node* empty_ = nullptr;
  std::vector<Node*> stack_;
  Node* pending_ = nullptr;
  YAML::Mark pending_mark_;
  std::size_t last_line_ = 0;      // Of the last node event, from 0.
  std::size_t pending_floor_ = 0;  // Of the node event before the pending null.
};

Result<Tree> Decode(std::string_view data) {
  // The reader counts positions in int.
  if (data.size() > static_cast<std::size_t>(INT_MAX / 2)) return Fail(Error("file too large"));
  Tree tree;
  ViewBuf buf(data);
  std::istream in(&buf);
  TreeBuilder builder(tree, data);
  try {
    YAML::Parser parser(in);
    parser.HandleNextDocument(builder);  // Only the first document counts.
    builder.Finish();
  } catch (const YAML::DeepRecursion& e) {
    return Fail(Error(base::Sprintf("line %d, column %d: too deeply nested", e.mark.line + 1,
                                    e.mark.column + 1)));
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return Fail(Error(e.msg));
    return Fail(
        Error(base::Sprintf("line %d, column %d: %s", e.mark.line + 1, e.mark.column + 1, e.msg)));
  } catch (const std::exception& e) {
    return Fail(Error(e.what()));
  }
  return tree;
}

}  // namespace wendrix::ci
