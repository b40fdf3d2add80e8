// The `if:` expression language: its grammar at parse time (checkRule) and its values when a
// pipeline is planned (evalRule), with the English texts of its errors.
#include <gtest/gtest.h>

#include "ci/ci.h"
#include "i18n/i18n.h"

namespace wendrix::ci {
namespace {

std::string checked(std::string_view expr) {
  Status st = checkRule(expr);
  return st ? "ok" : st.error().Text();
}

std::string evaluated(std::string_view expr, const Vars& vars) {
  Result<bool> v = evalRule(expr, vars);
  if (!v) return v.error().Text();
  return *v ? "true" : "false";
}

TEST(RuleExpr, Grammar) {
  struct Case {
    std::string_view expr;
    std::string want;  // "ok" or the English error.
  };
  const Case kCases[] = {
      {"$A == \"x\"", "ok"},
      {"$A=='x'&&$B==\"y\"", "ok"},
      {"  $A == null  ", "ok"},
      {"${A} != null || ($B =~ /x/ && $C !~ /y/i)", "ok"},
      {"null == $A", "ok"},
      {"$A\xa0==\x85'x'", "ok"},  // The bytes 0x85 and 0xA0 count as white space.
      // A lone operand is no test for presence; bare words and numbers are no operands.
      {"$CI_COMMIT_TAG", "rule \"$CI_COMMIT_TAG\" is not understood"},
      {"true", "rule \"true\" is not understood"},
      {"$A == main", "rule \"$A == main\" is not understood"},
      {"$A == 1", "rule \"$A == 1\" is not understood"},
      {"nullx == $A", "rule \"nullx == $A\" is not understood"},
      {"  $A  ", "rule \"$A\" is not understood"},
      {"", "rule \"\" is not understood"},
      // Parentheses group comparisons only; no chaining; nothing after the end.
      {"(\"x\") == \"x\"", "rule \"(\\\"x\\\") == \\\"x\\\"\" is not understood"},
      {"$A == \"x\" == \"y\"", "rule \"$A == \\\"x\\\" == \\\"y\\\"\" is not understood"},
      {"($A == 'x'", "rule \"($A == 'x'\" is not understood"},
      {"$A == 'x')", "rule \"$A == 'x')\" is not understood"},
      {"$A == 'x' &&", "rule \"$A == 'x' &&\" is not understood"},
      {"|| $A == 'x'", "rule \"|| $A == 'x'\" is not understood"},
      {"$A = 'x'", "rule \"$A = 'x'\" is not understood"},
      // Variable references.
      {"$ == 'x'", "rule \"$ == 'x'\" is not understood"},
      {"${} == 'x'", "rule \"${} == 'x'\" is not understood"},
      {"${A == 'x'", "rule \"${A == 'x'\" is not understood"},
      {"${A-B} == 'x'", "rule \"${A-B} == 'x'\" is not understood"},
      {"\"a$\" == 'x'", "rule \"\\\"a$\\\" == 'x'\" is not understood"},
      // Unterminated operands.
      {"$A == 'x", "rule \"$A == 'x\" is not understood"},
      {"$A == \"x", "rule \"$A == \\\"x\" is not understood"},
      {"$A == \"x\\", "rule \"$A == \\\"x\\\\\" is not understood"},
      {"$A =~ /x", "rule \"$A =~ /x\" is not understood"},
      // A letter after a pattern other than i stays and fails the expression.
      {"$A =~ /x/g", "rule \"$A =~ /x/g\" is not understood"},
      // Regular expressions only on the right of =~ and !~.
      {"/a/ =~ \"x\"", "rule \"=~\" is not understood"},
      {"$A == /x/", "rule \"==\" is not understood"},
      {"/x/ != $A", "rule \"!=\" is not understood"},
      // Patterns compile at parse time; a variable's pattern is unknown then.
      {"$A =~ $B", "ok"},
      {"$A =~ null", "ok"},
      {"$A !~ \"^v[0-9]\"", "ok"},
  };
  for (const Case& c : kCases) EXPECT_EQ(checked(c.expr), c.want) << c.expr;
}

TEST(RuleExpr, BadPatternsAreRegexFindings) {
  for (std::string_view expr : {"$A =~ \"[\"", "$A =~ /[/", "$A !~ /(x/i"}) {
    Status st = checkRule(expr);
    ASSERT_FALSE(st) << expr;
    const Error::LocalisedPart* part = st.error().AsLocalised();
    ASSERT_TRUE(part) << expr;
    EXPECT_EQ(part->key, "ci.err.regex") << expr;
    ASSERT_EQ(part->args.size(), 2u) << expr;
    EXPECT_FALSE(part->args[1].Text().empty()) << expr;
  }
  // A quoted pattern names itself, a literal the whole expression.
  EXPECT_EQ(checkRule(" $A =~ \"[\" ").error().AsLocalised()->args[0].Text(), "[");
  EXPECT_EQ(checkRule(" $A =~ /[/ ").error().AsLocalised()->args[0].Text(), "$A =~ /[/");
  EXPECT_TRUE(checkRule("$A =~ /(?i)x/i"));
}

TEST(RuleExpr, Values) {
  struct Case {
    std::string_view expr;
    Vars vars;
    std::string want;
  };
  const Vars none;
  const Case kCases[] = {
      // Null: undefined, empty, '', "" and null are all null and equal.
      {"$U == null", none, "true"},
      {"$U == \"\"", none, "true"},
      {"'' == null", none, "true"},
      {"$E == null", {{"E", ""}}, "true"},
      {"$U != \"x\"", none, "true"},
      {"null != null", none, "false"},
      {"$U != null", none, "false"},
      {"\"a\" != null", none, "true"},
      {"\"a\" == null", none, "false"},
      {"$A == 'x'", {{"A", "x"}}, "true"},
      {"$A != 'x'", {{"A", "x"}}, "false"},
      {"$A == 'X'", {{"A", "x"}}, "false"},
      // Quoting.
      {"\"a\\\"b\" == 'a\"b'", none, "true"},
      {"'a\\' == \"a\\\\\"", none, "true"},
      {"\"\\$A\" == '$A'", {{"A", "x"}}, "true"},
      {"\"\\n\" == 'n'", none, "true"},
      {"\"v$MAJOR.${MINOR}x\" == 'v2.5x'", {{"MAJOR", "2"}, {"MINOR", "5"}}, "true"},
      {"\"v$NOPE\" == 'v'", none, "true"},
      // Patterns.
      {"$CI_COMMIT_BRANCH =~ /^release-\\d+$/i", {{"CI_COMMIT_BRANCH", "Release-12"}}, "true"},
      {"$CI_COMMIT_BRANCH =~ /^release-\\d+$/", {{"CI_COMMIT_BRANCH", "Release-12"}}, "false"},
      {"$A =~ /b/", {{"A", "abc"}}, "true"},
      {"$A !~ /b/", {{"A", "abc"}}, "false"},
      {"$P =~ /a\\/b/", {{"P", "xa/b"}}, "true"},
      {"$P =~ /a\\.b/", {{"P", "axb"}}, "false"},
      {"$P =~ /a\\.b/", {{"P", "a.b"}}, "true"},
      {"$A =~ \"^v[0-9]\"", {{"A", "v1.2"}}, "true"},
      {"$A =~ $B", {{"A", "main"}, {"B", "^ma"}}, "true"},
      {"$U =~ /^$/", none, "true"},
      {"$U !~ /x/", none, "true"},
      // Precedence: && before ||, both left to right; parentheses group.
      {"$A == 'x' || $B == 'y' && $C == 'z'", {{"A", "x"}}, "true"},
      {"($A == 'x' || $B == 'y') && $C == 'z'", {{"A", "x"}}, "false"},
      {"$A == 'x' && ($B == 'y' || $C == 'z')", {{"A", "x"}, {"C", "z"}}, "true"},
      // Errors at evaluation: no short cut saves them.
      {"$A =~ $B", none, "rule \"=~\" is not understood"},
      {"$A !~ $B", {{"A", "x"}}, "rule \"!~\" is not understood"},
      {"$A =~ null", none, "rule \"=~\" is not understood"},
      {"$A == \"x\" || $B =~ $C", {{"A", "x"}}, "rule \"=~\" is not understood"},
      {"$A == \"y\" && $B =~ $C", {{"A", "x"}}, "rule \"=~\" is not understood"},
  };
  for (const Case& c : kCases) EXPECT_EQ(evaluated(c.expr, c.vars), c.want) << c.expr;
}

TEST(RuleExpr, PatternFromVariableMustCompile) {
  Result<bool> v = evalRule("$A =~ $B", {{"A", "x"}, {"B", "("}});
  ASSERT_FALSE(v);
  const Error::LocalisedPart* part = v.error().AsLocalised();
  ASSERT_TRUE(part);
  EXPECT_EQ(part->key, "ci.err.regex");
  EXPECT_EQ(part->args[0].Text(), "(");
  EXPECT_EQ(v.error().Text().rfind("invalid regex in \"(\": ", 0), 0u) << v.error().Text();
}

TEST(RuleExpr, DeepParenthesesAreRefusedNotOverflowed) {
  std::string deep = std::string(200000, '(') + "$A == 'x'" + std::string(200000, ')');
  EXPECT_FALSE(checkRule(deep));
  std::string ok = std::string(50, '(') + "$A == 'x'" + std::string(50, ')');
  EXPECT_EQ(evaluated(ok, {{"A", "x"}}), "true");
}

}  // namespace
}  // namespace wendrix::ci
