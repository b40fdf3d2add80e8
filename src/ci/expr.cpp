// The `if:` expression language: a hand-written recursive-descent parser that evaluates as it
// parses. Check mode (at parse time) runs it with every variable undefined, so only the form,
// the regular-expression literals and quoted patterns are tested.
#include <re2/re2.h>

#include <memory>

#include "ci/parse.h"
#include "ci/vars.h"

namespace wendrix::ci {
namespace {

// A text (null exactly when empty) or a compiled regular expression.
struct Operand {
  std::string text;
  std::shared_ptr<const re2::RE2> re;
  bool IsRegex() const { return re != nullptr; }
  // An undefined variable, an empty quoted text and the word null all end up as this same state. A
  // regular expression has an empty text too, hence the test of re.
  bool IsNull() const { return !re && text.empty(); }
};

std::shared_ptr<const re2::RE2> compile(const std::string& pattern, std::string* err) {
  return compilePattern(pattern, err);
}

// The argument is the operator when the operands do not suit it, and the whole trimmed expression
// when its form is broken.
Error ruleExpr(std::string_view arg) {
  return Error::Localised("ci.err.ruleExpr", {std::string(arg)});
}


Result<bool> compare(std::string_view op, const Operand& l, bool check, const Operand& r) {
  if (op == "==" || op == "!=") {
    if (l.IsRegex() || r.IsRegex()) return Fail(ruleExpr(op));
    bool equal;
    if (l.IsNull() || r.IsNull()) {
      equal = l.IsNull() && r.IsNull();
    } else {
      equal = l.text == r.text;
    }
    return op == "==" ? equal : !equal;
  }
  // "=~" and "!~".
  if (l.IsRegex()) return Fail(ruleExpr(op));
  // A text on the right also serves as a pattern, so `$A =~ "^v"` works without slashes.
  std::shared_ptr<const re2::RE2> re = r.re;
  if (!re) {
    if (r.IsNull()) {
      // In check mode an empty pattern may just be a variable that has no value yet, so it is an
      // error only in a real evaluation.
      if (check) return false;
      return Fail(ruleExpr(op));
    }
    std::string err;
    re = compile(r.text, &err);
    if (!re) return Fail(Error::Localised("ci.err.regex", {r.text, err}));
  }
  // The pattern may match anywhere in the text: /main/ also finds "domain" unless it is anchored
  // with ^ and $.
  bool found = re2::RE2::PartialMatch(l.text, *re);
  return op == "=~" ? found : !found;
}

// Each method reads at pos_ and leaves it after what it consumed; a failure ends the whole parse,
// so nothing is rewound. The parser keeps a view of the expression and a reference to the
// variables, so both must outlive it.
class ruleParser {
 public:
  ruleParser(std::string_view expr, const Vars& vars, bool check)
      : s_(expr), vars_(vars), check_(check), trimmed_(trimSpace(expr)) {}

  Result<bool> Run() {
    Result<bool> v = expression();
    if (!v) return v;
    skipSpace();
    // Text left after a complete expression is an error, such as a closing parenthesis too many.
    if (pos_ != s_.size()) return Fail(ruleExpr(trimmed_));
    return v;
  }

 private:
  void skipSpace() {
    while (pos_ < s_.size()) {
      // Where char is signed, bytes from 0x80 up would be negative and never equal 0x85 or 0xA0
      // without this cast.
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ' || c == 0x85 ||
          c == 0xA0) {
        ++pos_;
      } else {
        break;
      }
    }
  }

  // White space is skipped even when the token is absent, but otherwise pos_ stays, so the caller
  // can try something else there.
  bool take(std::string_view token) {
    skipSpace();
    if (s_.substr(pos_, token.size()) != token) return false;
    pos_ += token.size();
    return true;
  }

  // Both sides are always parsed and evaluated: an error on either side fails the expression.
  Result<bool> expression() {
    Result<bool> left = andTerm();
    if (!left) return left;
    bool v = *left;
    while (take("||")) {
      Result<bool> right = andTerm();
      if (!right) return right;
      v = v || *right;
    }
    return v;
  }

  // Called for each side of "||", so "&&" binds tighter: `a || b && c` is read as `a || (b && c)`.
  Result<bool> andTerm() {
    Result<bool> left = comparison();
    if (!left) return left;
    bool v = *left;
    while (take("&&")) {
      Result<bool> right = comparison();
      if (!right) return right;
      v = v && *right;
    }
    return v;
  }

  Result<bool> comparison() {
    if (take("(")) {
      // Each group is a level of recursion: a text of parentheses alone must not exhaust the
      // stack.
      if (++depth_ > kMaxDepth) return Fail(ruleExpr(trimmed_));
      Result<bool> v = expression();
      --depth_;
      if (!v) return v;
      // A group yields a truth value, not an operand, so it cannot stand beside "==" or "=~".
      if (!take(")")) return Fail(ruleExpr(trimmed_));
      return v;
    }
    Result<Operand> left = operand();
    if (!left) return Fail(left.error());
    skipSpace();
    std::string_view op;
    for (std::string_view o : {"=~", "!~", "==", "!="}) {
      if (s_.substr(pos_, 2) == o) {
        op = o;
        break;
      }
    }
    // A lone operand such as `$A` is not a condition; it has to be compared with something.
    if (op.empty()) return Fail(ruleExpr(trimmed_));
    pos_ += 2;
    Result<Operand> right = operand();
    if (!right) return Fail(right.error());
    return compare(op, *left, check_, *right);
  }

  Result<Operand> operand() {
    skipSpace();
    if (pos_ >= s_.size()) return Fail(ruleExpr(trimmed_));
    switch (s_[pos_]) {
      case '\'':
        return singleQuoted();
      case '"':
        return doubleQuoted();
      case '$': {
        Result<std::string> v = variable();
        if (!v) return Fail(v.error());
        return Operand{std::move(*v), nullptr};
      }
      case '/':
        return regex();
      default:
        break;
    }
    // The word must end here: "null" followed by another name byte is refused rather than read as
    // null plus a rest.
    if (s_.substr(pos_, 4) == "null" && !(pos_ + 4 < s_.size() && nameByte(s_[pos_ + 4]))) {
      pos_ += 4;
      return Operand{};
    }
    return Fail(ruleExpr(trimmed_));
  }

  // Backslashes and dollar signs are ordinary here, so the next single quote ends the text.
  Result<Operand> singleQuoted() {
    std::size_t end = s_.find('\'', pos_ + 1);
    if (end == std::string_view::npos) return Fail(ruleExpr(trimmed_));
    Operand o{std::string(s_.substr(pos_ + 1, end - pos_ - 1)), nullptr};
    pos_ = end + 1;
    return o;
  }

  Result<Operand> doubleQuoted() {
    std::string text;
    std::size_t i = pos_ + 1;
    while (true) {
      if (i >= s_.size()) return Fail(ruleExpr(trimmed_));
      char c = s_[i];
      if (c == '\\') {
        if (i + 1 >= s_.size()) return Fail(ruleExpr(trimmed_));
        // The byte after a backslash is taken literally: \$ gives a dollar sign and \n gives the
        // letter n.
        text += s_[i + 1];
        i += 2;
      } else if (c == '"') {
        pos_ = i + 1;
        return Operand{std::move(text), nullptr};
      } else if (c == '$') {
        // variable() reads at pos_ and moves it, so the local index is handed over before the call
        // and fetched back after it. The value is not scanned again; quotes or dollar signs inside
        // it are plain text.
        pos_ = i;
        Result<std::string> v = variable();
        if (!v) return Fail(v.error());
        text += *v;
        i = pos_;
      } else {
        text += c;
        ++i;
      }
    }
  }

  // A reference at the dollar sign: $NAME or ${NAME}; its value, empty when undefined.
  Result<std::string> variable() {
    std::size_t i = pos_ + 1;
    bool braced = i < s_.size() && s_[i] == '{';
    if (braced) ++i;
    std::size_t start = i;
    while (i < s_.size() && nameByte(s_[i])) ++i;
    // A "$" with no name after it fails the expression, also inside double quotes.
    if (i == start) return Fail(ruleExpr(trimmed_));
    std::string name(s_.substr(start, i - start));
    if (braced) {
      if (i >= s_.size() || s_[i] != '}') return Fail(ruleExpr(trimmed_));
      ++i;
    }
    pos_ = i;
    auto it = vars_.find(name);
    return it == vars_.end() ? std::string() : it->second;
  }

  Result<Operand> regex() {
    std::string pattern;
    std::size_t i = pos_ + 1;
    while (true) {
      if (i >= s_.size()) return Fail(ruleExpr(trimmed_));
      char c = s_[i];
      if (c == '\\') {
        if (i + 1 >= s_.size()) return Fail(ruleExpr(trimmed_));
        // Only the escape of the slash is undone; other escapes stay whole for RE2. So `/a\/b\d/`
        // becomes the pattern `a/b\d`.
        if (s_[i + 1] != '/') pattern += c;
        pattern += s_[i + 1];
        i += 2;
      } else if (c == '/') {
        ++i;
        break;
      } else {
        pattern += c;
        ++i;
      }
    }
    // The flag must touch the closing slash. Any other letter there is left unread and makes the
    // expression fail later.
    if (i < s_.size() && (s_[i] == 'i' || s_[i] == 'I')) {
      pattern = "(?i)" + pattern;
      ++i;
    }
    pos_ = i;
    std::string err;
    std::shared_ptr<const re2::RE2> re = compile(pattern, &err);
    if (!re) return Fail(Error::Localised("ci.err.regex", {std::string(trimmed_), err}));
    return Operand{std::string(), std::move(re)};
  }

  // The hundredth open group is accepted and the next one fails. Groups side by side do not add
  // up, since comparison() lowers depth_ after each.
  static constexpr int kMaxDepth = 100;  // Nested parentheses.

  std::string_view s_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  const Vars& vars_;
  bool check_;
  // Used for error messages only; pos_ counts in s_.
  std::string_view trimmed_;
};

}  // namespace

// The truth value is dropped and only success counts. Patterns in double quotes are compiled with
// their variables empty.
Status checkRule(std::string_view expr) {
  PatternScope scope;
  static const Vars kNone;
  Result<bool> v = ruleParser(expr, kNone, true).Run();
  if (!v) return Fail(v.error());
  return {};
}

// An expression that passed checkRule can still fail here, because patterns may come from
// variables: `$A =~ $B` is an error when B is empty.
Result<bool> evalRule(std::string_view expr, const Vars& vars) {
  PatternScope scope;
  return ruleParser(expr, vars, false).Run();
}

}  // namespace wendrix::ci
