// `retry`, `parallel` with `matrix`, `services`, `environment` and `workflow`.
#include <gtest/gtest.h>

#include "testing.h"

namespace wendrix::ci {
namespace {

using testing::Decoded;
using testing::Lines;
using L = std::vector<std::string>;

constexpr char kRetryErr[] = "ci.err.retry: retry must be a number from 0 to 2, or max and when";
constexpr char kForm[] = "ci.err.parallelForm: parallel must be a number from 1 to 50, or a matrix";

TEST(Retry, Forms) {
  struct Case {
    std::string_view yaml;
    int max;
    L when, want;
  };
  // Too large and malformed are treated differently. 5 is cut to 2 with a warning, while -1, a
  // word or 1.0 is an error that leaves Max at 0. Text is trimmed before it is read as a number,
  // so ' 1 ' gives 1, but a list item ' ' in when is kept as written. A nested list in when costs
  // only that item: [a, ' ', [b]] still yields two entries.
  const Case kCases[] = {
      {"v: 0\n", 0, {}, {}},
      {"v: 2\n", 2, {}, {}},
      {"v: ' 1 '\n", 1, {}, {}},
      {"v: 5\n", 2, {}, {"1 ci.warn.retryMax: retry max 5 is limited to 2"}},
      {"v: -1\n", 0, {}, {std::string("1 ") + kRetryErr}},
      {"v: two\n", 0, {}, {std::string("1 ") + kRetryErr}},
      {"v: 1.0\n", 0, {}, {std::string("1 ") + kRetryErr}},
      {"v: [1]\n", 0, {}, {std::string("1 ") + kRetryErr}},
      {"v: {max: 1, when: script_failure}\n", 1, {"script_failure"}, {}},
      {"v: {when: [always]}\n", 0, {"always"}, {}},
      {"v:\n  max: 9\n  when: [a, ' ', [b]]\n",
       2,
       {"a", " "},
       {"2 ci.warn.retryMax: retry max 9 is limited to 2",
        "3 ci.err.listText: a list may only contain text"}},
      {"v:\n  when: ''\n", 0, {}, {std::string("2 ") + kRetryErr}},
      {"v:\n  when: {a: b}\n", 0, {}, {"2 ci.err.list: expected a list"}},
      {"v:\n  max: x\n  exit_codes: 1\n",
       0,
       {},
       {std::string("2 ") + kRetryErr, "3 ci.warn.ignored: retry.exit_codes is not used"}},
  };
  // The YAML goes into each message because the rows share these assertions; without it a failure
  // would not tell which row broke.
  for (const Case& c : kCases) {
    auto s = Decoded(c.yaml);
    Issues out;
    Retry r = parseRetry(s.Value(), out);
    EXPECT_EQ(r.Max, c.max) << c.yaml;
    EXPECT_EQ(r.When, c.when) << c.yaml;
    EXPECT_EQ(Lines(out), c.want) << c.yaml;
  }
  // The warning's numbers are the written number and the limit.
  auto s = Decoded("v: 5\n");
  // Lines compares finished text, so the warning flag and the raw arguments need a check of their
  // own. The argument 5 is the number as written, not the 2 it was cut to.
  Issues out;
  parseRetry(s.Value(), out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].Warning);
  EXPECT_EQ(out[0].Args, (base::Args{5LL, 2}));
}

TEST(Parallel, Forms) {
  struct Case {
    std::string_view yaml;
    int count;
    std::size_t entries;
    L want;
  };
  // 51 is a well-formed number over the limit and gets the total's message, while 0 and -3 get the
  // form message; count is 0 in all three. With a matrix, count also stays 0, even when a count
  // key stands beside it. The entries column counts surviving matrix entries, not the jobs they
  // expand to. In the row with A: {x: 1} one mistake gives two findings: the value is no list, and
  // the entry is then left without keys.
  const Case kCases[] = {
      {"v: 1\n", 1, 0, {}},
      {"v: 50\n", 50, 0, {}},
      {"v: 51\n", 0, 0, {"1 ci.err.parallel: parallel creates 51 jobs; the maximum is 50"}},
      {"v: 0\n", 0, 0, {std::string("1 ") + kForm}},
      {"v: -3\n", 0, 0, {std::string("1 ") + kForm}},
      {"v: three\n", 0, 0, {std::string("1 ") + kForm}},
      {"v: [2]\n", 0, 0, {std::string("1 ") + kForm}},
      {"v: {}\n", 0, 0, {std::string("1 ") + kForm}},
      {"v: {matrix: []}\n", 0, 0, {std::string("1 ") + kForm}},
      {"v: {matrix: x}\n", 0, 0, {std::string("1 ") + kForm}},
      {"v:\n  count: 2\n  matrix:\n    - {A: [1, 2]}\n",
       0,
       1,
       {"2 ci.warn.ignored: parallel.count is not used"}},
      {"v:\n  matrix:\n    - x\n    - {A: 1}\n", 0, 1, {std::string("3 ") + kForm}},
      // A key without values is left out; an entry without keys is dropped.
      {"v:\n  matrix:\n    - {A: [], B: [x]}\n    - {C: []}\n", 0, 1, {std::string("4 ") + kForm}},
      {"v:\n  matrix:\n    - A: {x: 1}\n",
       0,
       0,
       {"3 ci.err.list: expected a list", std::string("3 ") + kForm}},
      {"v:\n  matrix:\n    - A: [x, [y]]\n",
       0,
       1,
       {"3 ci.err.listText: a list may only contain text"}},
  };
  for (const Case& c : kCases) {
    auto s = Decoded(c.yaml);
    Issues out;
    ParallelSpec p = parseParallel(s.Value(), out);
    EXPECT_EQ(p.count, c.count) << c.yaml;
    EXPECT_EQ(p.matrix.size(), c.entries) << c.yaml;
    EXPECT_EQ(Lines(out), c.want) << c.yaml;
  }
}

TEST(Parallel, MatrixValuesAndTotals) {
  // Builds a flow list of n distinct values: values(3) gives [v0, v1, v2].
  auto values = [](int n) {
    std::string s = "[";
    for (int i = 0; i < n; ++i) s += (i ? ", v" : "v") + std::to_string(i);
    return s + "]";
  };
  // 5 x 5 and 3 x 10 make 55 copies: too many, yet the entries stay.
  std::string yaml = "v:\n  matrix:\n    - {A: " + values(5) + ", B: " + values(5) + "}\n" +
                     "    - {C: " + values(3) + ", D: " + values(10) + "}\n";
  auto s = Decoded(yaml);
  Issues out;
  ParallelSpec p = parseParallel(s.Value(), out);
  EXPECT_EQ(Lines(out), L{"2 ci.err.parallel: parallel creates 55 jobs; the maximum is 50"});
  EXPECT_EQ(p.matrix.size(), 2u);
  // 5 x 10 makes exactly 50 copies, which the limit still allows.
  s = Decoded("v:\n  matrix:\n    - {A: " + values(5) + ", B: " + values(10) + "}\n");
  // The same list is reused, so findings of the previous parse must go before the next check.
  out.clear();
  p = parseParallel(s.Value(), out);
  EXPECT_TRUE(out.empty());
  ASSERT_EQ(p.matrix.size(), 1u);
  // Keys and Vals run in parallel: Vals[1] holds the ten values of Keys[1], which is B.
  EXPECT_EQ(p.matrix[0].Keys, (L{"A", "B"}));
  EXPECT_EQ(p.matrix[0].Vals[1].size(), 10u);
  // A scalar is one value, even an empty one; values keep their spelling.
  s = Decoded("v:\n  matrix:\n    - {OS: '', V: [010, ~]}\n");
  out.clear();
  p = parseParallel(s.Value(), out);
  ASSERT_EQ(p.matrix.size(), 1u);
  EXPECT_EQ(p.matrix[0].Vals, (std::vector<L>{{""}, {"010", "~"}}));
}

TEST(Parallel, HugeMatricesSaturate) {
  // 40 keys of 100 values each: 100^40 copies would wrap a 64-bit count.
  std::string yaml = "v:\n  matrix:\n    - {";
  // Writes K0 to K39 into a single entry, so the number of copies is the product of all forty
  // lists.
  for (int k = 0; k < 40; ++k) {
    yaml += (k ? ", K" : "K") + std::to_string(k) + ": [";
    for (int i = 0; i < 100; ++i) yaml += (i ? ",x" : "x");
    yaml += "]";
  }
  yaml += "}\n";
  auto s = Decoded(yaml);
  Issues out;
  parseParallel(s.Value(), out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Key, "ci.err.parallel");
  // The count must stop at the largest 64-bit value. 100^40 contains the factor 2^80, so
  // arithmetic modulo 2^64 would give exactly 0, which is below the limit of 50 and would raise no
  // finding.
  EXPECT_EQ(out[0].Args[0].Int(), std::numeric_limits<std::int64_t>::max());
  // Values multiply within an entry and entries add up: 2 for A, plus 3 x 2 for B and C, makes 8.
  EXPECT_EQ(matrixCopies({{{"A"}, {{"1", "2"}}}, {{"B", "C"}, {{"1", "2", "3"}, {"x", "y"}}}}), 8);
}

TEST(Services, Forms) {
  // Eight entries, of which three survive. Entries without a usable name are reported as services
  // without an image name. A name that starts with a dash or contains a line break is reported as
  // a missing image instead, and that message names the job passed as the second argument. The
  // double-quoted last entry holds a real line break after decoding.
  auto s = Decoded(
      "v:\n"
      "  - redis:7\n"
      "  - name: postgres:16\n"
      "    alias: db\n"
      "    command: [postgres, -c, fsync=off]\n"
      "    entrypoint: /bin/sh\n"
      "    variables: {POSTGRES_PASSWORD: x}\n"
      "    ports: [5432]\n"
      "  - {alias: nameless}\n"
      "  - '  '\n"
      "  - [nested]\n"
      "  - name: mirror:5000/team/cache:7@sha256:ab\n"
      "  - -v/:/host\n"
      "  - name: \"redis\\n\"\n");
  Issues out;
  std::vector<Service> svc = parseServices(s.Value(), "build", out);
  EXPECT_EQ(Lines(out), (L{"8 ci.warn.ignored: services.ports is not used",
                           "9 ci.err.service: a service needs an image name",
                           "10 ci.err.service: a service needs an image name",
                           "11 ci.err.service: a service needs an image name",
                           "13 ci.err.noImage: job build has no image",
                           "14 ci.err.noImage: job build has no image"}));
  ASSERT_EQ(svc.size(), 3u);
  EXPECT_EQ(svc[0].Name, "redis:7");
  EXPECT_EQ(svc[0].Alias, "redis");
  EXPECT_EQ(svc[1].Alias, "db");
  EXPECT_EQ(svc[1].Command, (L{"postgres", "-c", "fsync=off"}));
  // A scalar entrypoint becomes a list of one and is not split into words.
  EXPECT_EQ(svc[1].Entrypoint, L{"/bin/sh"});
  EXPECT_EQ(svc[1].Variables, (Vars{{"POSTGRES_PASSWORD", "x"}}));
  EXPECT_EQ(svc[2].Alias, "cache");

  // A single text or mapping stands for a list of one.
  s = Decoded("v: postgres:16\n");
  out.clear();
  svc = parseServices(s.Value(), "build", out);
  ASSERT_EQ(svc.size(), 1u);
  EXPECT_EQ(svc[0].Alias, "postgres");
  // A key without a value decodes to empty text, which counts as one service without a name, so
  // this is an error and not an empty list.
  s = Decoded("v:\n");
  out.clear();
  EXPECT_TRUE(parseServices(s.Value(), "build", out).empty());
  EXPECT_EQ(Lines(out), L{"1 ci.err.service: a service needs an image name"});
}

// The alias is the last path segment without tag and digest: mirror:5000/team/cache:7@sha256:ab
// gives cache. The colon of the registry port must not be taken for the start of a tag. When the
// last segment is empty, as in a/b/ or lib/:latest, the fixed word service stands in.
TEST(Services, Alias) {
  EXPECT_EQ(serviceAlias("postgres:16"), "postgres");
  EXPECT_EQ(serviceAlias("mirror:5000/team/cache:7@sha256:ab"), "cache");
  EXPECT_EQ(serviceAlias("mysql@sha256:ab"), "mysql");
  EXPECT_EQ(serviceAlias("lib/:latest"), "service");
  EXPECT_EQ(serviceAlias(" redis "), "redis");
  EXPECT_EQ(serviceAlias("a/b/"), "service");
}

TEST(Environment, Forms) {
  struct Case {
    std::string_view yaml, name, url;
    L want;
  };
  // A missing name is reported on the line of the environment value, a name of the wrong type on
  // its own line, here 2. A name of white space alone counts as missing and comes back empty. The
  // url survives a missing name, as the row with only url: x shows.
  const Case kCases[] = {
      {"v: production\n", "production", "", {}},
      {"v: {name: staging, url: 'https://s.example'}\n", "staging", "https://s.example", {}},
      {"v: {url: x}\n", "", "x", {"1 ci.err.environment: environment needs a name"}},
      {"v:\n  name: [a]\n", "", "", {"2 ci.err.environment: environment needs a name"}},
      {"v: '  '\n", "", "", {"1 ci.err.environment: environment needs a name"}},
      {"v: [a]\n", "", "", {"1 ci.err.environment: environment needs a name"}},
      {"v:\n  name: staging\n  action: stop\n",
       "staging",
       "",
       {"3 ci.warn.ignored: environment.action is not used"}},
  };
  for (const Case& c : kCases) {
    auto s = Decoded(c.yaml);
    Issues out;
    Environment e = parseEnvironment(s.Value(), out);
    EXPECT_EQ(e.Name, c.name) << c.yaml;
    EXPECT_EQ(e.URL, c.url) << c.yaml;
    EXPECT_EQ(Lines(out), c.want) << c.yaml;
  }
}

TEST(WorkflowKey, Forms) {
  auto s = Decoded("v: [x]\n");
  Issues out;
  EXPECT_TRUE(parseWorkflow(s.Value(), out).empty());
  EXPECT_EQ(Lines(out), L{"1 ci.err.map: expected a mapping"});
  // Each item under rules gives one rule, whether it has an if or just a when, hence 2. The name
  // key only earns a warning.
  s = Decoded("v:\n  name: x\n  rules:\n    - if: $A == 'x'\n    - when: never\n");
  out.clear();
  EXPECT_EQ(parseWorkflow(s.Value(), out).size(), 2u);
  EXPECT_EQ(Lines(out), L{"2 ci.warn.ignored: workflow.name is not used"});
}

}  // namespace
}  // namespace wendrix::ci
