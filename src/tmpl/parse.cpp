// Parsing template files into a set: the parser of pipelines and control structures over the
// lexer's text and actions, and Set::Parse, which then checks the HTML contexts of every
// template.
#include <algorithm>
#include <optional>

#include "base/format.h"
#include "tmpl/ast.h"
#include "tmpl/lex.h"
#include "tmpl/tmpl.h"

namespace wendrix::tmpl {

using detail::Command;
using detail::Node;
using detail::NodeKind;
using detail::Operand;
using detail::Pipe;
using detail::Template;
using detail::Tok;
using detail::Token;

const std::vector<Node> Node::kEmpty;

namespace {

// Control structures, template bodies and parentheses share the one counter depth_: inside 60 open
// {{if}}s the 41st nested parenthesis makes 101 and is refused. An {{else if}} adds a level too,
// so an {{if}} at the top level can have 99 of them.
constexpr int kMaxNesting = 100;  // Control structures and parentheses inside one another.

// These words can't be called as functions: parseList dispatches on them at the start of an action
// and parseOperand refuses them elsewhere. A word added here needs its own branch in parseList, or
// its action would be dropped without an error.
bool isKeyword(std::string_view s) {
  return s == "if" || s == "else" || s == "end" || s == "range" || s == "with" || s == "define" ||
         s == "template" || s == "block" || s == "break" || s == "continue";
}

class Parser {
 public:
  // The lexer keeps a view of src.text, and out and funcs are held by reference and pointer, so
  // all three must outlive the parser. A null funcs turns off the check for unknown functions.
  Parser(const Source& src, std::map<std::string, Template, std::less<>>& out, const Funcs* funcs)
      : lex_(src.text, src.name), file_(src.name), out_(out), funcs_(funcs) {}

  // Definitions met on the way go into out_ at once; the text around them is added last, under the
  // file's name. A {{define}} with that same name therefore makes the file fail as a redefinition.
  Status ParseFile() {
    Template file;
    file.name = file_;
    file.file = file_;
    scopes_ = {{"$"}};
    auto term = TRY(parseList(file.body, /*top=*/true));
    // A stray {{end}} is what arrives here, since parseList itself refuses {{else}} at the top
    // level.
    if (term != Term::kEof)
      return Fail(errAt(lex_.action_line(), "unexpected {{" + termName(term) + "}}"));
    return add(std::move(file));
  }

 private:
  // What closed a list. The caller decides whether that closer is allowed in its place.
  enum class Term { kEof, kEnd, kElse };
  static std::string termName(Term t) { return t == Term::kEnd ? "end" : "else"; }

  Error errAt(int line, std::string_view msg) const { return lex_.ErrAt(line, msg); }

  // ---- Tokens of the current action ----

  const Token& peek(std::size_t ahead = 0) const {
    // Looking past the end gives the last token, kEnd, again, so callers can look ahead without
    // checking the length.
    const auto& toks = lex_.tokens();
    return toks[std::min(ti_ + ahead, toks.size() - 1)];
  }
  // Stays on kEnd once there. The reference points into the lexer's token list, so copy what is
  // needed before the next lex_.Next().
  const Token& take() {
    const Token& t = peek();
    if (ti_ + 1 < lex_.tokens().size()) ++ti_;
    return t;
  }
  bool atEnd() const { return peek().kind == Tok::kEnd; }
  Status expectEnd(std::string_view what) {
    if (!atEnd())
      return Fail(errAt(peek().line,
                        "unexpected " + base::Quote(peek().text) + " in " + std::string(what)));
    return {};
  }

  // ---- Variables ----

  bool declared(std::string_view name) const {
    // Answers just whether the name is visible in some open scope, so the order of the search
    // doesn't matter.
    for (const auto& scope : scopes_)
      for (const auto& v : scope)
        if (v == name) return true;
    return false;
  }

  // ---- Lists and control structures ----

  void appendNode(std::vector<Node>& list, Node n) {
    // A {{define}} leaves no node behind, so the text before and after it meets here and becomes
    // one node, which keeps the line of the first piece.
    if (n.kind == NodeKind::kText && !list.empty() && list.back().kind == NodeKind::kText) {
      list.back().text += n.text;
      return;
    }
    list.push_back(std::move(n));
  }

  // Reads nodes until the end of the file, an {{end}} or an {{else}}, and returns which it was.
  // After kElse the rest of that action is still unread, so that parseControl can look for "if" or
  // "with" in it.
  Result<Term> parseList(std::vector<Node>& list, bool top) {
    for (;;) {
      auto item = TRY(lex_.Next());
      // Next() has replaced the tokens, so the position left from the previous action means
      // nothing now.
      ti_ = 0;
      if (item == detail::Lexer::Item::kEof) {
        if (!top) return Fail(errAt(lex_.line(), "unexpected end of file: missing {{end}}"));
        return Term::kEof;
      }
      if (item == detail::Lexer::Item::kText) {
        Node n;
        n.kind = NodeKind::kText;
        n.line = lex_.text_line();
        n.text = std::string(lex_.text());
        appendNode(list, std::move(n));
        continue;
      }
      const Token& first = peek();
      int line = first.line;
      // Whatever doesn't start with a keyword is a pipeline, which may declare or assign one
      // variable: {{$x := .Name}}.
      if (first.kind != Tok::kIdent || !isKeyword(first.text)) {
        Node n;
        n.kind = NodeKind::kAction;
        n.line = line;
        n.pipe = TRY(parsePipe(line, Decl::kAllowOne, Tok::kEnd));
        list.push_back(std::move(n));
        continue;
      }
      std::string kw = take().text;
      if (kw == "end") {
        TRY(expectEnd("{{end}}"));
        return Term::kEnd;
      }
      if (kw == "else") {
        if (top) return Fail(errAt(line, "unexpected {{else}}"));
        return Term::kElse;
      }
      if (kw == "if" || kw == "with" || kw == "range") {
        NodeKind k = kw == "if" ? NodeKind::kIf : kw == "with" ? NodeKind::kWith : NodeKind::kRange;
        list.push_back(TRY(parseControl(k, line)));
      } else if (kw == "template") {
        list.push_back(TRY(parseTemplateCall(line)));
      } else if (kw == "block") {
        list.push_back(TRY(parseBlock(line)));
      } else if (kw == "define") {
        // Gives the list no node: the body goes straight into out_. A {{block}} may stand at any
        // depth, because it leaves a call in its place.
        if (!top) return Fail(errAt(line, "{{define}} is allowed only at the top level"));
        TRY(parseDefine(line));
      } else if (kw == "break" || kw == "continue") {
        // loops_ counts the ranges open in this template body, not those around a {{block}} that
        // contains it.
        if (loops_ == 0) return Fail(errAt(line, "{{" + kw + "}} outside {{range}}"));
        TRY(expectEnd("{{" + kw + "}}"));
        Node n;
        n.kind = kw == "break" ? NodeKind::kBreak : NodeKind::kContinue;
        n.line = line;
        list.push_back(std::move(n));
      }
    }
  }

  Result<Node> parseControl(NodeKind kind, int line) {
    // An error on the way leaves depth_, loops_ and scopes_ as they are; that does no harm because
    // any error ends the whole parse.
    if (++depth_ > kMaxNesting) return Fail(errAt(line, "templates nested too deeply"));
    Node n;
    n.kind = kind;
    n.line = line;
    // Holds the variables of the pipeline, which both branches see; each branch gets a scope of
    // its own on top. In {{if $x := .A}}{{$y := 1}}{{else}} the else branch knows $x but not $y.
    scopes_.emplace_back();
    std::string what = kind == NodeKind::kIf ? "if" : kind == NodeKind::kWith ? "with" : "range";
    n.pipe =
        TRY(parsePipe(line, kind == NodeKind::kRange ? Decl::kRange : Decl::kAllowOne, Tok::kEnd));
    // Raised for the body alone. A {{break}} in the {{else}} of a range belongs to the range
    // around it, or is refused if there is none.
    if (kind == NodeKind::kRange) ++loops_;
    scopes_.emplace_back();
    Term term = TRY(parseList(n.body(), false));
    scopes_.pop_back();
    if (kind == NodeKind::kRange) --loops_;
    if (term == Term::kElse) {
      const Token& t = peek();
      // The chained keyword must match the opening one: {{else with}} after {{if}} falls to
      // expectEnd and fails.
      bool chain = t.kind == Tok::kIdent && ((kind == NodeKind::kIf && t.text == "if") ||
                                             (kind == NodeKind::kWith && t.text == "with"));
      if (chain) {
        int l = take().line;
        // {{else if x}} opens an {{if}} inside the else branch that ends at the same {{end}}.
        n.alt().push_back(TRY(parseControl(kind, l)));
      } else {
        TRY(expectEnd("{{else}}"));
        scopes_.emplace_back();
        Term t2 = TRY(parseList(n.alt(), false));
        scopes_.pop_back();
        // The other possible closer is a second {{else}}.
        if (t2 != Term::kEnd)
          return Fail(
              errAt(lex_.action_line(), "expected {{end}} after {{else}} of {{" + what + "}}"));
      }
    }
    scopes_.pop_back();
    --depth_;
    return n;
  }

  // The name must be a text literal, so the template called is known when the file is parsed; a
  // variable or function is refused.
  Result<std::string> templateName(std::string_view what) {
    const Token& t = take();
    if (t.kind != Tok::kLiteral || t.value.kind() != Kind::kText)
      return Fail(errAt(t.line, "{{" + std::string(what) + "}} needs a quoted template name"));
    return std::string(t.value.Text());
  }

  Result<Node> parseTemplateCall(int line) {
    Node n;
    n.kind = NodeKind::kTemplate;
    n.line = line;
    n.text = TRY(templateName("template"));
    // The argument is optional here, unlike in {{block}}; without one, n.pipe stays unset.
    if (!atEnd()) n.pipe = TRY(parsePipe(line, Decl::kNone, Tok::kEnd));
    return n;
  }

  // The body of a {{define}} or {{block}} up to its {{end}}, as a template of its own.
  Result<Template> parseBody(const std::string& name, int line) {
    // A body starts afresh with just "$": the variables and loops around a {{block}} don't reach
    // into it, so a {{break}} there needs a range inside the block. depth_ carries on, because the
    // recursion does.
    auto saved_scopes = std::move(scopes_);
    int saved_loops = loops_;
    scopes_ = {{"$"}};
    loops_ = 0;
    Template t;
    t.name = name;
    t.file = file_;
    t.line = line;
    ++depth_;
    Term term = TRY(parseList(t.body, false));
    --depth_;
    if (term != Term::kEnd)
      return Fail(
          errAt(lex_.action_line(), "unexpected {{else}} in {{define " + base::Quote(name) + "}}"));
    scopes_ = std::move(saved_scopes);
    loops_ = saved_loops;
    return t;
  }

  Status parseDefine(int line) {
    std::string name = TRY(templateName("define"));
    TRY(expectEnd("{{define}}"));
    return add(TRY(parseBody(name, line)));
  }

  // Becomes a template of its own plus a call to it at this place. The pipeline has to be parsed
  // before the body, whose first Next() replaces the tokens, and it still sees the surrounding
  // variables: {{block "b" $x}} may pass $x, though the body can't name it.
  Result<Node> parseBlock(int line) {
    Node n;
    n.kind = NodeKind::kTemplate;
    n.line = line;
    n.text = TRY(templateName("block"));
    n.pipe = TRY(parsePipe(line, Decl::kNone, Tok::kEnd));
    Template t = TRY(parseBody(n.text, line));
    t.from_block = true;
    TRY(add(std::move(t)));
    return n;
  }

  // A definition beats a block of the same name, whichever comes first: a layout's {{block "title"
  // .}} is the default that a page's {{define "title"}} replaces. Two definitions or two blocks of
  // one name are an error, and a file's own template counts as a definition.
  Status add(Template t) {
    auto it = out_.find(t.name);
    if (it != out_.end()) {
      Template& old = it->second;
      if (old.from_block && !t.from_block) {
        old = std::move(t);
        return {};
      }
      // The block's body is dropped, but the call parseBlock returns stays and reaches the
      // definition.
      if (!old.from_block && t.from_block) return {};
      return Fail(errAt(t.line, base::Sprintf("template %q redefined (first at %s:%d)", t.name,
                                              old.file, old.line)));
    }
    // The key is built before the value, so the name is copied before t is moved from.
    out_.emplace(t.name, std::move(t));
    return {};
  }

  // ---- Pipelines ----

  enum class Decl { kNone, kAllowOne, kRange };

  // Reads an optional declaration, then commands separated by "|", up to the token end. A closing
  // parenthesis is consumed; kEnd is left in place.
  Result<std::unique_ptr<Pipe>> parsePipe(int line, Decl decl, Tok end) {
    auto p = std::make_unique<Pipe>();
    p->line = line;
    // A variable is a target only if ":=", "=" or, in a range, a comma follows. Otherwise, as in
    // {{$x}}, it is left for parseOperand.
    if (decl != Decl::kNone && peek().kind == Tok::kVar) {
      Tok after = peek(1).kind;
      if (after == Tok::kDeclare || after == Tok::kAssign) {
        std::string name = take().text;
        p->assign = take().kind == Tok::kAssign;
        if (p->assign && !declared(name))
          return Fail(errAt(line, "undefined variable " + base::Quote(name)));
        if (p->assign && decl == Decl::kRange)
          return Fail(errAt(line, "{{range}} declares its variables with :="));
        p->decls.push_back(name);
      } else if (after == Tok::kComma && decl == Decl::kRange) {
        std::string first = take().text;
        take();
        if (peek().kind != Tok::kVar || peek(1).kind != Tok::kDeclare)
          return Fail(errAt(line, "{{range}} expects $index, $element :="));
        std::string second = take().text;
        take();
        p->decls = {first, second};
      }
      if (p->decls.size() == 1 && isRootVar(p->decls[0]))
        return Fail(errAt(line, "cannot declare or assign $"));
    }
    for (;;) {
      Command cmd;
      // atEnd() is tested besides end so that an unclosed parenthesis stops at the end of the
      // action and is reported below.
      while (peek().kind != Tok::kPipe && peek().kind != end && !atEnd()) {
        if (peek().kind == Tok::kRParen) return Fail(errAt(peek().line, "unexpected )"));
        cmd.words.push_back(TRY(parseOperand()));
      }
      // Catches {{}} as well as a pipe with nothing on one side.
      if (cmd.words.empty()) return Fail(errAt(peek().line, "missing value for command"));
      // A reference into cmd.words, not to be used after shrink_to_fit, which may move the
      // elements.
      const Operand& head = cmd.words[0];
      if (head.kind != Operand::Kind::kFunc) {
        if (cmd.words.size() > 1)
          return Fail(errAt(line, "can't give arguments to a value that is not a function"));
        // {{.Name | f}} passes; {{f | .Name}} fails, as a field has nowhere to take the value.
        if (!p->cmds.empty()) return Fail(errAt(line, "only a function can take a piped value"));
      }
      cmd.words.shrink_to_fit();  // The set lives as long as the program: no spare room.
      p->cmds.push_back(std::move(cmd));
      if (peek().kind != Tok::kPipe) break;
      take();
    }
    if (peek().kind != end)
      return Fail(errAt(peek().line, end == Tok::kRParen
                                         ? "unclosed left parenthesis"
                                         : "unexpected " + base::Quote(peek().text)));
    if (end != Tok::kEnd) take();
    p->cmds.shrink_to_fit();
    // Declared variables are visible from the next action on.
    if (!p->assign)
      for (const auto& d : p->decls) scopes_.back().push_back(d);
    return p;
  }

  static bool isRootVar(const std::string& n) { return n == "$"; }

  // Takes one operand with the fields attached to it. A leading .Name is the dot with one field,
  // so .User.Name becomes kDot with the fields User and Name.
  Result<Operand> parseOperand() {
    const Token& t = take();
    Operand op;
    switch (t.kind) {
      case Tok::kDot:
        op.kind = Operand::Kind::kDot;
        break;
      case Tok::kField:
        op.kind = Operand::Kind::kDot;
        op.fields.push_back(t.text);
        break;
      case Tok::kVar:
        if (!declared(t.text))
          return Fail(errAt(t.line, "undefined variable " + base::Quote(t.text)));
        op.kind = Operand::Kind::kVar;
        op.name = t.text;
        break;
      case Tok::kLiteral:
        op.kind = Operand::Kind::kLiteral;
        op.literal = std::make_unique<const Value>(t.value);
        break;
      case Tok::kIdent:
        if (isKeyword(t.text))
          return Fail(errAt(t.line, "unexpected " + base::Quote(t.text) + " in command"));
        op.kind = Operand::Kind::kFunc;
        op.name = t.text;
        // A negative id means the name is not built in. Without funcs such a name passes here
        // unchecked.
        op.builtin = detail::BuiltinId(t.text);
        if (funcs_ && op.builtin < 0 && !funcs_->contains(t.text))
          return Fail(errAt(t.line, "function " + base::Quote(t.text) + " not defined"));
        break;
      case Tok::kLParen: {
        if (++depth_ > kMaxNesting) return Fail(errAt(t.line, "expression nested too deeply"));
        op.kind = Operand::Kind::kSub;
        op.sub = TRY(parsePipe(t.line, Decl::kNone, Tok::kRParen));
        --depth_;
        break;
      }
      default:
        return Fail(errAt(t.line, "unexpected " + base::Quote(t.text) + " in command"));
    }
    // Spacing decides: f .A.B has one argument with two fields, f .A .B has two arguments. f.Name
    // is refused, but (f).Name works because the parentheses make it a kSub.
    while (peek().kind == Tok::kField && !peek().space_before) {
      if (op.kind == Operand::Kind::kFunc || op.kind == Operand::Kind::kLiteral)
        return Fail(errAt(peek().line, "can't read field " + base::Quote(peek().text) +
                                           " of a function or literal; use parentheses"));
      op.fields.push_back(take().text);
    }
    return op;
  }

  detail::Lexer lex_;
  std::string file_;
  // Shared by the parsers of all files of the set, which is how add() sees names from earlier
  // files.
  std::map<std::string, Template, std::less<>>& out_;
  const Funcs* funcs_;

  std::size_t ti_ = 0;  // The next token of the current action.
  // Innermost last; parsePipe declares into the last one.
  std::vector<std::vector<std::string>> scopes_;
  int loops_ = 0;
  int depth_ = 0;
};

}  // namespace

// The contexts are checked once, after the last file, because a later file may still replace a
// block with its definition. An error in any file means no set at all.
Result<Set> Set::Parse(std::span<const Source> files, const Funcs* funcs) {
  auto data = std::make_shared<detail::SetData>();
  for (const auto& f : files) {
    Parser p(f, data->templates, funcs);
    TRY(p.ParseFile());
  }
  TRY(detail::AnalyseContexts(data->templates));
  Set s;
  s.data_ = std::move(data);
  return s;
}

// A default-constructed Set has no data and behaves as an empty one, here and in Names().
bool Set::Has(std::string_view name) const {
  return data_ && data_->templates.find(name) != data_->templates.end();
}

std::vector<std::string> Set::Names() const {
  std::vector<std::string> out;
  if (data_)
    for (const auto& [name, t] : data_->templates) out.push_back(name);
  return out;
}

}  // namespace wendrix::tmpl
