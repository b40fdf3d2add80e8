// `rules:` lists, and the decisions they, `only:`/`except:` and the workflow rules take for one
// pipeline run.
#include <re2/re2.h>

#include <array>

#include "ci/parse.h"

namespace wendrix::ci {
namespace {

constexpr std::array<std::string_view, 5> kRuleWhen = {"always", "manual", "on_failure",
                                                       "on_success", "never"};

bool ruleWhen(std::string_view s) {
  for (std::string_view w : kRuleWhen)
    if (s == w) return true;
  return false;
}

// An unset variable and one set to the empty text look the same to the callers.
std::string varOf(const Vars& vars, const std::string& name) {
  auto it = vars.find(name);
  return it == vars.end() ? std::string() : it->second;
}

// The first rule that matches decides; the effective when is the rule's, else the default.
Result<Match> firstRule(const std::vector<Rule>& rules, const Vars& vars, Paths changed,
                        Paths existing, const std::string& default_when) {
  // A rule that cannot be evaluated ends the search with its error. With a first rule whose `if`
  // is false and a second of just `when: never`, the second one matches and the result is not
  // selected.
  for (const Rule& r : rules) {
    Result<bool> ok = ruleMatch(vars, changed, existing, r);
    if (!ok) return Fail(ok.error());
    if (!*ok) continue;
    std::string when = r.When.empty() ? default_when : r.When;
    return Match{when != "never", when};
  }
  return Match{};
}

}  // namespace

std::vector<Rule> parseRules(const Node& n, Issues& out) {
  std::vector<Rule> rules;
  if (!n.IsList()) {
    addIssue(out, n, "ci.err.rulesList");
    return rules;
  }
  for (const Node* item : n.children) {
    if (!item->IsMapping()) {
      addIssue(out, *item, "ci.err.ruleMap");
      continue;
    }
    Rule r;
    for (std::size_t i = 0; i < item->Pairs(); ++i) {
      std::string_view key = item->KeyText(i);
      const Node& v = item->Value(i);
      if (key == "if") {
        if (!v.IsText() || isBlank(v.text)) {
          addIssue(out, v, "ci.err.ruleIf");
          continue;
        }
        // Stored before the check, so a rule whose expression is refused is not reported as empty
        // as well.
        r.If = std::string(trimSpace(v.text));
        Status st = checkRule(r.If);
        if (!st) {
          const Error::LocalisedPart* part = st.error().AsLocalised();
          if (part) {
            addIssue(out, v, part->key, part->args);
          } else {
            addIssue(out, v, "ci.err.ruleExpr", {r.If});
          }
        }
      } else if (key == "when") {
        if (v.IsText() && ruleWhen(v.text)) {
          r.When = v.text;
        } else {
          // Clearing also drops a valid `when` given earlier in the same rule. If the rule has
          // nothing else, it is then reported as empty too.
          r.When.clear();
          addIssue(out, v, "ci.err.when", {v.IsText() ? v.text : std::string()});
        }
      } else if (key == "changes") {
        r.Changes = textList(v, out);
      } else if (key == "exists") {
        r.Exists = textList(v, out);
      } else {
        addWarning(out, item->Key(i), "ci.warn.ignored", {"rules." + std::string(key)});
      }
    }
    // Such a rule could match nothing in ruleMatch. One that has only a `when` is kept, and
    // matches every run.
    if (r.If.empty() && r.Changes.empty() && r.Exists.empty() && r.When.empty()) {
      addIssue(out, *item, "ci.err.ruleEmpty");
      continue;
    }
    rules.push_back(std::move(r));
  }
  return rules;
}

// Every condition given has to hold. `changes` needs one pattern to match one path, `exists` needs
// each pattern to match a file, and a null path list counts its condition as met. So a rule with
// only `changes` matches when changed is null, but not when it is an empty list.
Result<bool> ruleMatch(const Vars& vars, Paths changed, Paths existing, const Rule& r) {
  if (!r.If.empty()) {
    Result<bool> ok = evalRule(r.If, vars);
    if (!ok || !*ok) return ok;
  }
  if (!r.Changes.empty() && changed && !anyGlob(r.Changes, *changed)) return false;
  if (!r.Exists.empty() && existing && !allExist(r.Exists, *existing)) return false;
  return !(r.If.empty() && r.Changes.empty() && r.Exists.empty() && r.When.empty());
}

// In a merge request run only the entry `merge_requests` can match; names and patterns are passed
// over.
Result<bool> refListed(const std::vector<std::string>& list, std::string_view ref, bool tag,
                       bool mr) {
  for (const std::string& e : list) {
    if (e == "branches") {
      if (!tag && !mr) return true;
    } else if (e == "tags") {
      if (tag && !mr) return true;
    } else if (e == "merge_requests") {
      if (mr) return true;
    } else if (mr) {
      continue;
    } else if (e.size() > 2 && e.front() == '/' && e.back() == '/') {
      std::string err;
      // The slashes are cut off: "/^rel-/" compiles as "^rel-". PartialMatch searches the whole
      // ref, so "/rel/" also matches "my-rel-1". An entry "//" is too short for this branch and is
      // compared as a plain name.
      std::shared_ptr<const re2::RE2> re = compilePattern(e.substr(1, e.size() - 2), &err);
      if (!re) return Fail(Error::Localised("ci.err.regex", {e, err}));
      if (re2::RE2::PartialMatch(ref, *re)) return true;
    } else if (e == ref) {
      return true;
    }
  }
  return false;
}

// `only` has to list the run and `except` must not: with only [branches] and except [main], a run
// for branch dev passes and one for main does not.
Result<bool> onlyExcept(const Vars& vars, bool admitted, const Job& j) {
  bool mr = varOf(vars, "CI_PIPELINE_SOURCE") == "merge_request_event";
  // Without either list, the one run refused is a merge request that was not admitted.
  if (j.Only.empty() && j.Except.empty()) return !(mr && !admitted);
  std::string ref = varOf(vars, "CI_COMMIT_REF_NAME");
  if (ref.empty()) ref = varOf(vars, "CI_COMMIT_BRANCH");
  bool tag = !varOf(vars, "CI_COMMIT_TAG").empty();
  if (!j.Only.empty()) {
    Result<bool> listed = refListed(j.Only, ref, tag, mr);
    if (!listed || !*listed) return listed;
  }
  if (!j.Except.empty()) {
    Result<bool> listed = refListed(j.Except, ref, tag, mr);
    if (!listed) return listed;
    if (*listed) return false;
  }
  return true;
}

Result<Match> Job::matches(const Vars& vars, Paths changed, Paths existing, bool admitted) const {
  std::string default_when = When.empty() ? "on_success" : When;
  // A job with `rules` is decided by them alone; `only`, `except` and admitted are not consulted.
  if (!Rules.empty()) return firstRule(Rules, vars, changed, existing, default_when);
  Result<bool> ok = onlyExcept(vars, admitted, *this);
  if (!ok) return Fail(ok.error());
  return Match{*ok, default_when};
}

Result<bool> Pipeline::Allow(const Vars& vars, Paths changed, Paths existing, bool) const {
  // Opened around all the workflow rules, so their patterns share one budget and a repeated
  // pattern is compiled once.
  PatternScope scope;
  if (Workflow.empty()) return true;
  // A matching rule without a `when` lets the pipeline run, since the default "always" is not
  // "never".
  Result<Match> m = firstRule(Workflow, vars, changed, existing, "always");
  if (!m) return Fail(m.error());
  return m->Selected;
}

}  // namespace wendrix::ci
