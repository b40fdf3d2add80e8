// Executing a template: a walk over the parsed nodes with the data as dot. Execution reads the
// set and the data and writes only to its own output and variables.
#include "base/format.h"
#include "tmpl/ast.h"
#include "tmpl/tmpl.h"

namespace wendrix::tmpl {

using detail::Command;
using detail::Node;
using detail::NodeKind;
using detail::Operand;
using detail::Pipe;
using detail::Template;

namespace {

// Template calls inside one another; deeper means runaway recursion.
constexpr int kMaxDepth = 200;

// Tells the caller how a node list ended. A break or continue passes up through the enclosing
// lists and if/with nodes until range() acts on it.
enum class Flow { kNormal, kBreak, kContinue };

// The variables of one template call. A called template gets a new Frame, so it cannot see its
// caller's variables. vars works as a stack: a block notes the size on entry and cuts back to it
// on exit. The names are pointers into the parsed set, which must therefore outlive the run.
struct Frame {
  const Template* tmpl;
  std::vector<std::pair<const std::string*, Value>> vars;  // "$" first.
};

// Runs one template and those it calls. walk and node follow the tree, pipe, command, call and
// operand compute values, and every template shares the same output and depth count. Errors end
// the whole execution, so the failing paths need not restore the variables or the depth.
class Executor {
 public:
  Executor(const detail::SetData& set, const Funcs& funcs, std::string& out,
           const Set::Flush* flush = nullptr, std::size_t flush_at = 0)
      : set_(set), funcs_(funcs), out_(out), flush_(flush), flush_at_(flush_at) {}

  Status Run(const Template& t, const Value& data) {
    // Static because the frame keeps only a pointer to the name.
    static const std::string kRoot = "$";
    // "$" and the first dot are the same value; dot changes inside with and range, while "$" stays
    // unless assigned.
    Frame f{&t, {{&kRoot, data}}};
    // The outermost template counts as 1, so 200 nested calls run and the 201st fails before its
    // body starts.
    if (++depth_ > kMaxDepth)
      return Fail(Error(base::Sprintf("%s:%d: in %q: templates call each other too deeply", t.file,
                                      t.line, t.name)));
    auto r = walk(t.body, f, data);
    --depth_;
    if (!r) return Fail(r.error());
    return {};
  }

 private:
  Error located(const Frame& f, int line, const Error& e) const {
    return Errorf("%s:%d: in %q: %w", f.tmpl->file, line, f.tmpl->name, e);
  }

  // Opens a scope: variables declared in the list disappear at its end, while assignments to outer
  // variables remain. A break or continue skips the rest of the list but still drops its
  // variables.
  Result<Flow> walk(const std::vector<Node>& list, Frame& f, const Value& dot) {
    std::size_t mark = f.vars.size();
    for (const auto& n : list) {
      Flow flow = TRY(node(n, f, dot));
      if (flow != Flow::kNormal) {
        f.vars.resize(mark);
        return flow;
      }
    }
    f.vars.resize(mark);
    return Flow::kNormal;
  }

  Result<Flow> node(const Node& n, Frame& f, const Value& dot) {
    switch (n.kind) {
      case NodeKind::kText:
        out_ += n.text;
        // Checked after each write, so output handed on in pieces exceeds the threshold by at most
        // what one node wrote.
        TRY(passOn());
        return Flow::kNormal;
      case NodeKind::kAction: {
        auto v = pipe(*n.pipe, f, dot, true);
        if (!v) return Fail(located(f, n.line, v.error()));
        if (n.pipe->decls.empty()) detail::Emit(*v, n.esc, out_);
        TRY(passOn());
        return Flow::kNormal;
      }
      case NodeKind::kIf:
      case NodeKind::kWith: {
        // Noted before the condition runs, so a variable declared there is visible in both
        // branches and gone after them.
        std::size_t mark = f.vars.size();
        auto v = pipe(*n.pipe, f, dot, true);
        if (!v) return Fail(located(f, n.line, v.error()));
        // with makes the tested value the new dot for its body only; the else list keeps the old
        // one. v stays alive through the walk, so dot can refer to it without a copy.
        Result<Flow> r = v->Truthy() ? walk(n.body(), f, n.kind == NodeKind::kWith ? *v : dot)
                                     : walk(n.alt(), f, dot);
        f.vars.resize(mark);
        return r;
      }
      case NodeKind::kRange:
        return range(n, f, dot);
      case NodeKind::kBreak:
        return Flow::kBreak;
      case NodeKind::kContinue:
        return Flow::kContinue;
      case NodeKind::kTemplate: {
        // Stays null when the call passes no argument: the called template then sees null as dot
        // and "$", not its caller's dot.
        Value arg;
        if (n.pipe) {
          auto v = pipe(*n.pipe, f, dot, false);
          if (!v) return Fail(located(f, n.line, v.error()));
          arg = std::move(*v);
        }
        auto it = set_.templates.find(n.text);
        if (it == set_.templates.end())
          return Fail(located(f, n.line, Error("no such template " + base::Quote(n.text))));
        // Errors from inside pass through without this call's position, so the message names the
        // template and line where evaluation failed.
        TRY(Run(it->second, arg));
        return Flow::kNormal;
      }
    }
    return Flow::kNormal;
  }

  Result<Flow> range(const Node& n, Frame& f, const Value& dot) {
    std::size_t mark = f.vars.size();
    // Declarations are left out here because the variables take the elements in turn, not the
    // whole collection.
    auto src = pipe(*n.pipe, f, dot, false);
    if (!src) return Fail(located(f, n.line, src.error()));
    const auto& decls = n.pipe->decls;
    // These slots sit at mark and mark + 1 and are refilled for each element. They are reached by
    // index because the body may grow vars and move its storage; walk cuts the body's own
    // variables off again, so the positions hold.
    for (const auto& d : decls) f.vars.emplace_back(&d, Value());
    // One declared variable is the element; two are the index (or key) and the element.
    auto iteration = [&](Value key, const Value& elem) -> Result<Flow> {
      // Over the list "a", "b", one variable takes "a", then "b"; two take 0 and "a", then 1 and
      // "b".
      if (decls.size() == 1) f.vars[mark].second = elem;
      if (decls.size() == 2) {
        f.vars[mark].second = std::move(key);
        f.vars[mark + 1].second = elem;
      }
      return walk(n.body(), f, elem);
    };
    // Depends on the collection, not on how far the loop got: a break at the first element does
    // not bring in the else list.
    bool empty = true;
    switch (src->kind()) {
      case Kind::kNull:
        break;
      case Kind::kList: {
        const auto& l = src->AsList();
        empty = l.empty();
        for (std::size_t i = 0; i < l.size(); ++i) {
          Flow flow = TRY(iteration(Value(i), l[i]));
          // Leaves the for loop. A continue needs no code, since the body's walk has already
          // stopped early.
          if (flow == Flow::kBreak) break;
        }
        break;
      }
      case Kind::kMap: {
        const auto& m = src->AsMap();
        empty = m.empty();
        for (const auto& [k, e] : m) {
          Flow flow = TRY(iteration(Value(k), e));
          if (flow == Flow::kBreak) break;
        }
        break;
      }
      default:
        f.vars.resize(mark);
        return Fail(
            located(f, n.line,
                    Error(base::Sprintf("range can't iterate over a %s value", src->KindName()))));
    }
    // Dropped before the else list, which therefore does not see the loop variables.
    f.vars.resize(mark);
    if (empty) TRY(walk(n.alt(), f, dot));
    return Flow::kNormal;
  }

  // Evaluates a pipeline; with declare set, its declarations take effect.
  Result<Value> pipe(const Pipe& p, Frame& f, const Value& dot, bool declare) {
    // Holds the result of the latest command. The next one receives a pointer to it, and the first
    // gets nullptr, which differs from a piped null: that still counts as an argument.
    Value v;
    for (std::size_t i = 0; i < p.cmds.size(); ++i)
      v = TRY(command(p.cmds[i], f, dot, i > 0 ? &v : nullptr));
    if (declare) {
      for (const auto& d : p.decls) {
        // An assignment changes the nearest existing variable, so it outlasts the current block; a
        // declaration pushes a new one that hides an outer variable of the same name.
        if (p.assign) {
          *TRY(variable(f, d)) = v;
        } else {
          f.vars.emplace_back(&d, v);
        }
      }
    }
    return v;
  }

  // Searches from the newest entry so that inner declarations win. The pointer is good only until
  // vars grows or shrinks, so callers use it at once.
  Result<Value*> variable(Frame& f, const std::string& name) {
    for (auto it = f.vars.rbegin(); it != f.vars.rend(); ++it)
      if (*it->first == name) return &it->second;
    // The parser checks declarations; a miss here is a variable of another template.
    return Fail(Error("undefined variable " + base::Quote(name)));
  }

  // A command must have at least one word; the first decides whether it is a call.
  Result<Value> command(const Command& c, Frame& f, const Value& dot, const Value* piped) {
    const Operand& head = c.words[0];
    if (head.kind != Operand::Kind::kFunc) return operand(head, f, dot);
    return call(head, std::span(c.words).subspan(1), f, dot, piped);
  }

  Result<Value> call(const Operand& fn, std::span<const Operand> words, Frame& f, const Value& dot,
                     const Value* piped) {
    // The caller's functions come before the built-ins. One named "and" or "or" thus replaces the
    // built-in and gets all its arguments evaluated.
    auto it = funcs_.find(fn.name);
    bool is_and = false;
    if (it == funcs_.end() && fn.builtin >= 0 && detail::IsAndOr(fn.builtin, &is_and)) {
      // and/or stop at the first value that decides, without evaluating the rest.
      std::size_t n = words.size() + (piped ? 1 : 0);
      if (n == 0)
        return Fail(Error(
            base::Sprintf("wrong number of arguments for %s: want at least 1, got 0", fn.name)));
      Value v;
      for (std::size_t i = 0; i < n; ++i) {
        // The piped value comes last: x | or a b tries a, then b, then x.
        v = i < words.size() ? TRY(operand(words[i], f, dot)) : *piped;
        // and stops at the first falsy value, or at the first truthy one; otherwise the last value
        // tried is the result.
        if (v.Truthy() != is_and) return v;
      }
      return v;
    }
    std::vector<Value> args;
    args.reserve(words.size() + 1);
    for (const auto& w : words) args.push_back(TRY(operand(w, f, dot)));
    if (piped) args.push_back(*piped);
    Result<Value> r;
    if (it != funcs_.end())
      r = it->second(args);
    else if (fn.builtin >= 0)
      r = detail::CallBuiltin(fn.builtin, args);
    else
      return Fail(Error("unknown function " + base::Quote(fn.name)));
    // Adds the function name here; located() later puts file, line and template in front.
    if (!r) return Fail(Errorf("calling %s: %w", fn.name, r.error()));
    return r;
  }

  Result<Value> operand(const Operand& op, Frame& f, const Value& dot) {
    switch (op.kind) {
      case Operand::Kind::kDot:
        return fields(dot, op.fields);
      case Operand::Kind::kVar:
        return fields(*TRY(variable(f, op.name)), op.fields);
      case Operand::Kind::kLiteral:
        return *op.literal;
      case Operand::Kind::kSub:
        // Declarations in a parenthesised pipeline have no effect, because declare is false.
        return fields(TRY(pipe(*op.sub, f, dot, false)), op.fields);
      // A function that is not the first word is called without arguments; passing some takes
      // parentheses.
      case Operand::Kind::kFunc:
        return call(op, {}, f, dot, nullptr);
    }
    return Value();
  }

  // A field of a map is its entry (null when missing); a field of null is null.
  static Result<Value> fields(const Value& v, const std::vector<std::string>& names) {
    // Moves a pointer from level to level, so only the final value is copied and not each map on
    // the way.
    const Value* cur = &v;
    for (const auto& name : names) {
      if (cur->IsNull()) return Value();
      if (cur->kind() != Kind::kMap)
        return Fail(
            Error(base::Sprintf("can't read field %s of a %s value", name, cur->KindName())));
      cur = &cur->Get(name);
    }
    return *cur;
  }

  // Hands the output on once enough of it gathered.
  Status passOn() {
    // Nothing here empties out_; that is left to the callback, which otherwise runs again after
    // each later write. Its error stops the execution. Output still below the threshold at the end
    // stays in out_ for the caller.
    if (flush_ && out_.size() >= flush_at_) return (*flush_)(out_);
    return {};
  }

  const detail::SetData& set_;
  const Funcs& funcs_;
  std::string& out_;
  const Set::Flush* flush_;
  std::size_t flush_at_;
  int depth_ = 0;
};

}  // namespace

Status Set::Execute(std::string& out, std::string_view name, const Value& data,
                    const Funcs& funcs) const {
  // An empty Flush becomes a null pointer in the other overload, so all output stays in out.
  return Execute(out, name, data, funcs, Flush(), 0);
}

Status Set::Execute(std::string& out, std::string_view name, const Value& data, const Funcs& funcs,
                    const Flush& flush, std::size_t flush_at) const {
  const detail::Template* t = nullptr;
  // A set without data has no templates, so any name gives the error below. Finding t proves data_
  // is set, which the dereference for the executor relies on.
  if (data_) {
    auto it = data_->templates.find(name);
    if (it != data_->templates.end()) t = &it->second;
  }
  if (!t) return Fail(Error("no such template " + base::Quote(name)));
  Executor ex(*data_, funcs, out, flush ? &flush : nullptr, flush_at);
  return ex.Run(*t, data);
}

}  // namespace wendrix::tmpl
