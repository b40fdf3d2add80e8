// `rules:` lists with their findings, and the decisions of rules, `only:`/`except:` and workflow
// rules for one pipeline run.
#include <gtest/gtest.h>

#include "testing.h"

namespace wendrix::ci {
namespace {

using testing::Decoded;
using testing::Lines;

// Each text goes through Decoded and parseRules, and both the findings and the remaining rules are
// compared. A mapping that is reported can still become a rule: it is dropped when no condition is
// left in it, and then ruleEmpty is reported as well.
TEST(ParseRules, Findings) {
  struct Case {
    const char* name;
    std::string_view yaml;
    // Compared as a whole vector, so the order and the number of the findings count too.
    std::vector<std::string> want;
    // Need not go down with each finding: the lone operand gives one finding and still one rule,
    // while the unsupported when gives two findings and no rule.
    std::size_t rules;
  };
  const Case kCases[] = {
      {"not a list", "v: x\n", {"1 ci.err.rulesList: rules must be a list"}, 0},
      {"mapping instead of list",
       "v:\n  if: $A == 'x'\n",
       {"2 ci.err.rulesList: rules must be a list"},
       0},
      {"item that is no mapping",
       "v:\n  - x\n  - when: always\n",
       {"2 ci.err.ruleMap: a rule must be a mapping"},
       1},
      {"blank if",
       "v:\n  - if: '  '\n",
       {"2 ci.err.ruleIf: rule.if must be text", "2 ci.err.ruleEmpty: rule has no condition"},
       0},
      {"if that is a list",
       "v:\n  - when: manual\n    if:\n      - a\n",
       {"4 ci.err.ruleIf: rule.if must be text"},
       1},
      {"lone operand",
       "v:\n  - if: $CI_COMMIT_TAG\n",
       {"2 ci.err.ruleExpr: rule \"$CI_COMMIT_TAG\" is not understood"},
       1},
      {"unsupported when",
       "v:\n  - when: sometimes\n",
       {"2 ci.err.when: when \"sometimes\" is not supported",
        "2 ci.err.ruleEmpty: rule has no condition"},
       0},
      {"when that is no text",
       "v:\n  - when: [always]\n  - when: Never\n",
       {"2 ci.err.when: when \"\" is not supported", "2 ci.err.ruleEmpty: rule has no condition",
        "3 ci.err.when: when \"Never\" is not supported",
        "3 ci.err.ruleEmpty: rule has no condition"},
       0},
      {"ignored key",
       "v:\n  - allow_failure: true\n",
       {"2 ci.warn.ignored: rules.allow_failure is not used",
        "2 ci.err.ruleEmpty: rule has no condition"},
       0},
      {"changes not a list",
       "v:\n  - changes: '*.md'\n",
       {"2 ci.err.list: expected a list", "2 ci.err.ruleEmpty: rule has no condition"},
       0},
      {"exists with a nested list",
       "v:\n  - exists:\n      - go.mod\n      - [x]\n",
       {"4 ci.err.listText: a list may only contain text"},
       1},
      {"empty mapping", "v:\n  - {}\n", {"2 ci.err.ruleEmpty: rule has no condition"}, 0},
      {"good rules", "v:\n  - if: '$A == \"x\"'\n    when: never\n  - when: on_success\n", {}, 2},
  };
  for (const Case& c : kCases) {
    auto s = Decoded(c.yaml);
    Issues out;
    std::vector<Rule> rules = parseRules(s.Value(), out);
    EXPECT_EQ(Lines(out), c.want) << c.name;
    EXPECT_EQ(rules.size(), c.rules) << c.name;
  }
}

// Blanks around the expression are trimmed, but the entries of a list are kept as written, so ' b
// ' keeps its blanks.
TEST(ParseRules, Values) {
  auto s = Decoded(
      "v:\n"
      "  - if: '  $A == \"x\"  '\n"
      "    changes: [a/*.c, ' b ']\n"
      "    exists: [go.mod]\n"
      "    when: manual\n"
      "  - if: $BAD\n"
      "    changes: [x]\n"
      "    changes: [y]\n");
  Issues out;
  std::vector<Rule> rules = parseRules(s.Value(), out);
  // A wrong count ends the test here, because the checks below index both rules.
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0].If, "$A == \"x\"");
  EXPECT_EQ(rules[0].Changes, (std::vector<std::string>{"a/*.c", " b "}));
  EXPECT_EQ(rules[0].Exists, (std::vector<std::string>{"go.mod"}));
  EXPECT_EQ(rules[0].When, "manual");
  // An invalid expression is kept; a later key replaces an earlier one.
  EXPECT_EQ(rules[1].If, "$BAD");
  EXPECT_EQ(rules[1].Changes, (std::vector<std::string>{"y"}));
  EXPECT_EQ(Lines(out),
            (std::vector<std::string>{"6 ci.err.ruleExpr: rule \"$BAD\" is not understood"}));
}

// The conditions present in a rule must hold together: in the last row the if is true but the
// changes pattern fails, so the rule does not match. A rule with nothing but a when matches, while
// an empty rule does not.
TEST(RuleMatch, Conditions) {
  std::vector<std::string> changed = {"docs/x.md"};
  std::vector<std::string> empty;
  std::vector<std::string> files = {"Dockerfile", "src/go.mod"};
  Vars vars = {{"A", "x"}};
  struct Case {
    const char* name;
    Rule rule;
    // A null pointer stands for an absent list, and the condition then counts as met. A pointer to
    // an empty list means that there are no paths, so even the pattern ** fails.
    Paths changed, existing;
    bool want;
  };
  // A pattern without a slash also finds files below a folder: *.md fits docs/x.md and go.mod fits
  // src/go.mod. For exists each pattern needs a file, so Dockerfile with go.sum fails although
  // Dockerfile is there.
  const Case kCases[] = {
      {"if true", {.If = "$A == 'x'"}, nullptr, nullptr, true},
      {"if false", {.If = "$A == 'y'", .When = "always"}, nullptr, nullptr, false},
      {"only when", {.When = "manual"}, nullptr, nullptr, true},
      {"nothing at all", {}, nullptr, nullptr, false},
      {"changes by name", {.Changes = {"*.md"}}, &changed, nullptr, true},
      {"changes without a match", {.Changes = {"*.c"}}, &changed, nullptr, false},
      {"changes with an absent list", {.Changes = {"*.c"}}, nullptr, nullptr, true},
      {"changes with an empty list", {.Changes = {"**"}}, &empty, nullptr, false},
      {"exists needs every pattern", {.Exists = {"Dockerfile", "go.mod"}}, nullptr, &files, true},
      {"exists with one missing", {.Exists = {"Dockerfile", "go.sum"}}, nullptr, &files, false},
      {"exists with an absent list", {.Exists = {"go.sum"}}, nullptr, nullptr, true},
      {"exists with an empty list", {.Exists = {"go.mod"}}, nullptr, &empty, false},
      {"if and changes", {.If = "$A == 'x'", .Changes = {"*.c"}}, &changed, nullptr, false},
  };
  for (const Case& c : kCases) {
    Result<bool> got = ruleMatch(vars, c.changed, c.existing, c.rule);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // Without variables the right side of =~ has no pattern to offer. That is an error and not a
  // plain mismatch, and the message quotes the operator instead of the whole expression.
  Result<bool> bad = ruleMatch({}, nullptr, nullptr, Rule{.If = "$A =~ $B"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "rule \"=~\" is not understood");
}

// Puts error, selection and when into one text, so that a single comparison covers all three. An
// empty When leaves a blank at the end, hence the expected "dropped " with its trailing space.
std::string outcome(const Result<Match>& m) {
  if (!m) return "error: " + m.error().Text();
  return std::string(m->Selected ? "selected " : "dropped ") + m->When;
}

// Rules are tried in order and the first one that matches decides, both on selection and on the
// when.
TEST(JobMatches, RulesDecide) {
  Vars vars = {{"CI_COMMIT_BRANCH", "main"}};
  // The run in vars is on a branch and has no tag, so the only list would drop the job. The
  // selected results below therefore show that the rules alone decided.
  auto job = [](std::vector<Rule> rules, std::string when = "") {
    Job j;
    j.Name = "build";
    j.Rules = std::move(rules);
    j.When = std::move(when);
    j.Only = {"tags"};  // Never consulted while the job has rules.
    return j;
  };
  // Neither the rule nor the job names a when, so on_success is filled in.
  EXPECT_EQ(
      outcome(job({{.If = "$CI_COMMIT_BRANCH == 'main'"}}).matches(vars, nullptr, nullptr, false)),
      "selected on_success");
  // The rule has no when of its own, so the job's manual is used.
  EXPECT_EQ(outcome(job({{.If = "$CI_COMMIT_BRANCH == 'main'"}}, "manual")
                        .matches(vars, nullptr, nullptr, false)),
            "selected manual");
  EXPECT_EQ(outcome(job({{.If = "$CI_COMMIT_BRANCH == 'dev'"}, {.When = "always"}})
                        .matches(vars, nullptr, nullptr, false)),
            "selected always");
  // A matching never ends the search and drops the job; the rule behind it has no effect.
  EXPECT_EQ(
      outcome(job({{.When = "never"}, {.When = "always"}}).matches(vars, nullptr, nullptr, false)),
      "dropped never");
  // When no rule matches, When stays empty. A job dropped by its only list reports on_success
  // instead.
  EXPECT_EQ(
      outcome(job({{.If = "$CI_COMMIT_BRANCH == 'dev'"}}).matches(vars, nullptr, nullptr, false)),
      "dropped ");
  EXPECT_EQ(outcome(job({{.If = "$X =~ $Y"}}).matches(vars, nullptr, nullptr, false)),
            "error: rule \"=~\" is not understood");
}

// Without rules, a job has to be admitted by only and must not be listed in except.
TEST(JobMatches, OnlyAndExcept) {
  // branch and mr share one ref name, so rows that end differently for the two depend on the other
  // variables.
  Vars branch = {{"CI_COMMIT_REF_NAME", "feature-x"},
                 {"CI_COMMIT_BRANCH", "feature-x"},
                 {"CI_PIPELINE_SOURCE", "push"}};
  Vars tag = {
      {"CI_COMMIT_REF_NAME", "v1.0"}, {"CI_COMMIT_TAG", "v1.0"}, {"CI_PIPELINE_SOURCE", "push"}};
  Vars mr = {{"CI_COMMIT_REF_NAME", "feature-x"}, {"CI_PIPELINE_SOURCE", "merge_request_event"}};
  // Without CI_COMMIT_REF_NAME the name to compare comes from CI_COMMIT_BRANCH.
  Vars branch_only = {{"CI_COMMIT_BRANCH", "main"}};
  Vars slashes = {{"CI_COMMIT_REF_NAME", "//"}};
  struct Case {
    const char* name;
    std::vector<std::string> only, except;
    const Vars* vars;
    // Lets a job without lists into a merge-request pipeline. A job limited to branches is dropped
    // there all the same.
    bool admitted;
    std::string want;
  };
  // An entry between slashes is a pattern from three bytes on: // equals the ref name // as plain
  // text, while /./ fits it as an expression for one character. In a merge-request pipeline
  // /^feat/ does not select the job, although the ref name feature-x would fit.
  const Case kCases[] = {
      {"plain job on a branch", {}, {}, &branch, false, "selected on_success"},
      {"plain job in an MR pipeline", {}, {}, &mr, false, "dropped on_success"},
      {"plain job in an admitted MR pipeline", {}, {}, &mr, true, "selected on_success"},
      {"branches on a branch", {"branches"}, {}, &branch, false, "selected on_success"},
      {"branches in an MR pipeline", {"branches"}, {}, &mr, true, "dropped on_success"},
      {"branches on a tag", {"branches"}, {}, &tag, false, "dropped on_success"},
      {"tags on a tag", {"tags"}, {}, &tag, false, "selected on_success"},
      {"merge_requests in an MR pipeline",
       {"merge_requests"},
       {},
       &mr,
       false,
       "selected on_success"},
      {"merge_requests on a branch", {"merge_requests"}, {}, &branch, false, "dropped on_success"},
      {"pattern", {"/^feat/"}, {}, &branch, false, "selected on_success"},
      {"pattern in an MR pipeline", {"/^feat/"}, {}, &mr, false, "dropped on_success"},
      {"exact name", {"feature-x"}, {}, &branch, false, "selected on_success"},
      {"other name", {"main"}, {}, &branch, false, "dropped on_success"},
      {"branch name when no ref name", {"main"}, {}, &branch_only, false, "selected on_success"},
      {"one slash is plain text", {"/"}, {}, &branch, false, "dropped on_success"},
      {"two slashes are plain text", {"//"}, {}, &slashes, false, "selected on_success"},
      {"three bytes make a pattern", {"/./"}, {}, &slashes, false, "selected on_success"},
      {"except tags on a tag", {}, {"tags"}, &tag, false, "dropped on_success"},
      {"except tags on a branch", {}, {"tags"}, &branch, false, "selected on_success"},
      {"except decides after only", {"branches"}, {"/-x$/"}, &branch, false, "dropped on_success"},
  };
  for (const Case& c : kCases) {
    Job j;
    j.Only = c.only;
    j.Except = c.except;
    EXPECT_EQ(outcome(j.matches(*c.vars, nullptr, nullptr, c.admitted)), c.want) << c.name;
  }
  // A lone slash is compared as text. An empty list names no ref; it is matches that takes an
  // empty only as no limit.
  EXPECT_EQ(*refListed({"/"}, "/", false, false), true);
  EXPECT_EQ(*refListed({}, "main", false, false), false);
  Job bad;
  // main does not fit feature-x, so the search reaches the second entry, whose group is not
  // closed. The error carries that entry as written, slashes included.
  bad.Only = {"main", "/(/"};
  Result<Match> m = bad.matches(branch, nullptr, nullptr, false);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().AsLocalised()->key, "ci.err.regex");
  EXPECT_EQ(m.error().AsLocalised()->args[0].Text(), "/(/");
}

TEST(Workflow, Allow) {
  Vars vars = {{"CI_PIPELINE_SOURCE", "push"}};
  // A failed evaluation returns its error text, so it cannot be mistaken for a refusal.
  auto allow = [&](std::vector<Rule> rules) {
    Pipeline p;
    p.Workflow = std::move(rules);
    Result<bool> r = p.Allow(vars, nullptr, nullptr, false);
    return r ? std::string(*r ? "allowed" : "refused") : r.error().Text();
  };
  EXPECT_EQ(allow({}), "allowed");
  EXPECT_EQ(allow({{.When = "never"}}), "refused");
  EXPECT_EQ(allow({{.If = "$CI_PIPELINE_SOURCE == 'push'"}}), "allowed");
  // A manual rule allows the pipeline just as one without a when does.
  EXPECT_EQ(allow({{.If = "$CI_PIPELINE_SOURCE == 'push'", .When = "manual"}}), "allowed");
  // Once there are rules, one of them has to match; no match refuses the pipeline.
  EXPECT_EQ(allow({{.If = "$CI_PIPELINE_SOURCE == 'web'"}}), "refused");
  EXPECT_EQ(allow({{.If = "$CI_PIPELINE_SOURCE == 'push'", .When = "never"}, {.When = "always"}}),
            "refused");
  EXPECT_EQ(allow({{.If = "$X =~ $Y"}}), "rule \"=~\" is not understood");
}

// Some short patterns compile into very large programs; a file full of them must not stall.
TEST(Patterns, CompileWorkIsBounded) {
  // What the job needs besides its rules to pass validation.
  const std::string kValid = "  image: alpine\n  script: [x]\n";
  // One pattern over the size limit of a single program.
  std::vector<std::string> got =
      Lines(Lint("a:\n  rules:\n    - if: $A =~ /\\pL{1000}/\n" + kValid, nullptr));
  ASSERT_EQ(got.size(), 1u);
  // The finding quotes the expression with its backslash doubled: the YAML holds one before pL,
  // the message shows two.
  EXPECT_EQ(got[0],
            "3 ci.err.regex: invalid regex in \"$A =~ /\\\\pL{1000}/\": pattern too large - "
            "compile failed");

  // The same pattern many times is compiled once.
  std::string same = "a:\n  rules:\n";
  // The pattern text is the same in each rule, so its cost counts towards the total once.
  for (int i = 0; i < 3000; ++i) same += "    - if: $A =~ /^\\p{Lu}\\pL{3}/\n";
  EXPECT_TRUE(Lint(same + kValid, nullptr).empty());

  // Many different heavy patterns exhaust the file's budget; the later ones are refused.
  std::string many = "a:\n  rules:\n";
  // The number after x makes each pattern different, from x0 to x399, so no compiled program can
  // be reused.
  for (int i = 0; i < 400; ++i) many += "    - if: $A =~ /\\pL{4}x" + std::to_string(i) + "/\n";
  Issues is = Lint(many + kValid, nullptr);
  ASSERT_FALSE(is.empty());
  EXPECT_GT(is.front().Line, 3);  // The first patterns compiled.
  EXPECT_EQ(is.back().Key, "ci.err.regex");
  EXPECT_EQ(is.back().Args[1].Text(), "patterns too large in total");

  // A pattern that a variable brings is compiled once for all the jobs of one selection.
  PatternScope scope;
  // The pattern is known only when the variables are, at matching time. The scope is opened before
  // the loop and lives to the end of the test, so it spans all the calls.
  Vars vars = {{"A", "x"}, {"P", "\\pL{8}"}};
  Job j;
  j.Rules = {Rule{.If = "$A =~ $P"}};
  // The value x is too short for eight letters, so the job is not selected. What is asserted is
  // that evaluation gives a result and no error.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(j.matches(vars, nullptr, nullptr, false));
}

}  // namespace
}  // namespace wendrix::ci
