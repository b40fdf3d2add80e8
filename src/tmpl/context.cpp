// The HTML context of every action, decided once when a set is parsed. A small scanner follows
// the template text through the states of an HTML tokenizer that matter for escaping (text,
// tags, attribute names and values, comments, and the raw text of script, style, title and
// textarea). Each action gets the escaping of the context it stands in; where no escaping is
// known to be safe (script and style code, event handler and style attributes, unquoted
// values, comments) the template is refused. Branches of if, with and range must end in the
// same context, and every template starts and ends in HTML text, so a {{template}} call (only
// allowed in HTML text) never changes the context around it.
#include "base/format.h"
#include "tmpl/ast.h"
#include "tmpl/html_scan.h"

namespace wendrix::tmpl::detail {

namespace {

class Analyser {
 public:
  explicit Analyser(const Template& t) : t_(t) {}

  Status Run(std::vector<Node>& body) {
    Ctx c;
    TRY(walk(body, c));
    if (c.st != St::kText)
      return Fail(err(t_.line, base::Sprintf("template %q ends inside %s", t_.name, Describe(c))));
    return {};
  }

 private:
  Error err(int line, std::string_view msg) const {
    return Error(base::Sprintf("%s:%d: %s", t_.file, line, msg));
  }

  Status walk(std::vector<Node>& list, Ctx& c) {
    for (auto& n : list) TRY(node(n, c));
    return {};
  }

  // Control structures and declarations write nothing, but not even they may stand where
  // actions are refused altogether.
  Status controlAllowed(const Node& n, const Ctx& c) {
    if (c.st == St::kComment) return Fail(err(n.line, "actions inside HTML comments are refused"));
    if (c.st == St::kRaw) return Fail(err(n.line, rawRefusal(c)));
    if (c.st == St::kBogus || c.end_tag)
      return Fail(err(n.line, "actions inside " + Describe(c) + " are refused"));
    return {};
  }

  static std::string rawRefusal(const Ctx& c) {
    if (c.elem == Elem::kScript)
      return "actions inside <script> are refused (only <script type=\"application/json\"> takes "
             "values)";
    return "actions inside <" + std::string(ElemName(c.elem)) + "> are refused";
  }

  Result<Esc> escOf(const Node& n, const Ctx& c) {
    TRY(controlAllowed(n, c));
    switch (c.st) {
      case St::kText:
        return Esc::kHtml;
      case St::kRcdata:
        return Esc::kRcdata;
      case St::kJson:
        if (c.str_esc) return Fail(err(n.line, "an action may not follow a backslash in JSON"));
        return c.in_str ? Esc::kJsonString : Esc::kJson;
      case St::kQuoted:
        switch (c.attr) {
          case Attr::kPlain:
            return Esc::kAttr;
          case Attr::kUrl:
            switch (c.url) {
              case Url::kStart:
                return Esc::kUrlStart;
              case Url::kPart:
                return Esc::kUrlPart;
              case Url::kQuery:
                return Esc::kUrlQuery;
              case Url::kUnknown:
                return Fail(err(n.line, "action in an ambiguous position within the URL of " +
                                            base::Quote(c.name)));
            }
            break;
          case Attr::kScriptType:
            return Fail(err(n.line, "actions in the type of a <script> are refused"));
          case Attr::kRefused:
          case Attr::kNone:
            break;
        }
        return Fail(
            err(n.line, "actions inside the attribute " + base::Quote(c.name) + " are refused"));
      case St::kBeforeValue:
      case St::kUnquoted:
        return Fail(err(n.line,
                        "actions in unquoted attribute values are refused; quote the "
                        "value of " +
                            base::Quote(c.name)));
      default:
        return Fail(err(
            n.line, "an action inside " + Describe(c) + " must stand in a quoted attribute value"));
    }
  }

  Status node(Node& n, Ctx& c) {
    switch (n.kind) {
      case NodeKind::kText:
        return ScanText(n.text, t_.file, n.line, c);
      case NodeKind::kAction:
        if (!n.pipe->decls.empty()) {
          TRY(controlAllowed(n, c));
          n.esc = Esc::kNone;
        } else {
          n.esc = TRY(escOf(n, c));
        }
        return {};
      case NodeKind::kIf:
      case NodeKind::kWith: {
        TRY(controlAllowed(n, c));
        Ctx a = c, b = c;
        TRY(walk(n.body(), a));
        TRY(walk(n.alt(), b));
        auto j = Join(a, b);
        if (!j)
          return Fail(err(
              n.line, "the branches of {{" + std::string(n.kind == NodeKind::kIf ? "if" : "with") +
                          "}} end in different contexts: " + Describe(a) + " and " + Describe(b)));
        c = *j;
        return {};
      }
      case NodeKind::kRange: {
        TRY(controlAllowed(n, c));
        Ctx start = c;
        loops_.push_back(start);
        Ctx a = start;
        TRY(walk(n.body(), a));
        auto j = Join(start, a);
        if (j && *j != start) {
          // The body runs again in the context where it ended: analyse it once more from the
          // joined context (this is where an action in a URL can become ambiguous).
          loops_.back() = *j;
          Ctx a2 = *j;
          TRY(walk(n.body(), a2));
          auto j2 = Join(*j, a2);
          if (!j2 || *j2 != *j) j.reset();
        }
        loops_.pop_back();
        if (!j)
          return Fail(err(n.line, "the body of {{range}} ends in " + Describe(a) +
                                      " but starts in " + Describe(start)));
        Ctx b = start;
        TRY(walk(n.alt(), b));
        auto k = Join(*j, b);
        if (!k)
          return Fail(err(n.line, "the branches of {{range}} end in different contexts: " +
                                      Describe(*j) + " and " + Describe(b)));
        c = *k;
        return {};
      }
      case NodeKind::kBreak:
      case NodeKind::kContinue: {
        auto j = Join(loops_.back(), c);
        if (!j || *j != loops_.back())
          return Fail(err(n.line, "{{break}} or {{continue}} in " + Describe(c) +
                                      " while its {{range}} runs in " + Describe(loops_.back())));
        return {};
      }
      case NodeKind::kTemplate:
        if (c.st != St::kText)
          return Fail(
              err(n.line, "{{template}} is allowed only in HTML text, not in " + Describe(c)));
        return {};
    }
    return {};
  }

  const Template& t_;
  std::vector<Ctx> loops_;
};

}  // namespace

Status AnalyseContexts(std::map<std::string, Template, std::less<>>& templates) {
  for (auto& [name, t] : templates) {
    Analyser a(t);
    TRY(a.Run(t.body));
  }
  return {};
}

}  // namespace wendrix::tmpl::detail
