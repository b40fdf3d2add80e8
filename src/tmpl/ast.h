// The parsed form of a template set, shared by the parser, the context analysis and the
// executor. Nothing here changes after Set::Parse returns.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tmpl/value.h"

namespace wendrix::tmpl::detail {

// How an action's value is escaped, chosen from the HTML context the action stands in.
enum class Esc : std::uint8_t {
  kNone,        // The action writes nothing (it only declares variables).
  kHtml,        // HTML text; trusted HTML passes unescaped.
  kRcdata,      // Text of <title> or <textarea>: escaped, trusted HTML included.
  kAttr,        // A quoted attribute value.
  kUrlStart,    // The start of a URL attribute: unsafe schemes replaced, then normalised.
  kUrlPart,     // Inside a URL before its query: normalised (percent-encoded where needed).
  kUrlQuery,    // In a URL's query or fragment: fully percent-encoded.
  kJson,        // A JSON value inside <script type="application/json">.
  kJsonString,  // Inside a string literal of such JSON.
};

struct Pipe;

// One word of a command: ".A.B", "$x.A", "fn", a literal or "(pipeline).A".
struct Operand {
  enum class Kind : std::uint8_t { kDot, kVar, kFunc, kLiteral, kSub };
  Kind kind = Kind::kDot;
  std::string name;  // The variable ("$x", "$") or function name.
  std::vector<std::string> fields;
  std::unique_ptr<const Value> literal;  // Apart: few words are literals.
  std::unique_ptr<Pipe> sub;
  int builtin = -1;  // The built-in function of that name, or -1.
};

struct Command {
  std::vector<Operand> words;  // A function call when the first word is a function.
};

struct Pipe {
  int line = 0;
  std::vector<std::string> decls;  // Variables declared (or assigned when assign is set).
  bool assign = false;
  std::vector<Command> cmds;  // Each result is the last argument of the next command.
};

enum class NodeKind : std::uint8_t {
  kText,
  kAction,
  kIf,
  kRange,
  kWith,
  kTemplate,
  kBreak,
  kContinue
};

struct Node {
  NodeKind kind = NodeKind::kText;
  Esc esc = Esc::kNone;
  int line = 0;
  std::string text;            // Template text, or the called template's name.
  std::unique_ptr<Pipe> pipe;  // Action, condition, range source or template argument.

  // if/range/with: the main list and the {{else}} list. Most nodes are text and actions, so
  // the lists live apart and only control nodes pay for them.
  struct Lists {
    std::vector<Node> body;
    std::vector<Node> alt;
  };
  std::unique_ptr<Lists> lists;

  std::vector<Node>& body() { return own().body; }
  std::vector<Node>& alt() { return own().alt; }
  const std::vector<Node>& body() const { return lists ? lists->body : kEmpty; }
  const std::vector<Node>& alt() const { return lists ? lists->alt : kEmpty; }

 private:
  static const std::vector<Node> kEmpty;
  Lists& own() {
    if (!lists) lists = std::make_unique<Lists>();
    return *lists;
  }
};

struct Template {
  std::string name;
  std::string file;
  int line = 1;
  bool from_block = false;  // Defined by {{block}}: a later {{define}} replaces it.
  std::vector<Node> body;
};

struct SetData {
  std::map<std::string, Template, std::less<>> templates;
};

// The built-in functions, by name; -1 when there is none.
int BuiltinId(std::string_view name);
bool IsAndOr(int id, bool* is_and);
Result<Value> CallBuiltin(int id, std::span<const Value> args);

// Checks every template's HTML contexts and sets the escaping of each action.
Status AnalyseContexts(std::map<std::string, Template, std::less<>>& templates);

// Writes the value escaped for the context.
void Emit(const Value& v, Esc esc, std::string& out);

}  // namespace wendrix::tmpl::detail
