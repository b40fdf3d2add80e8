// The keys of one job: accepted forms, values, and the finding with its line for every value of
// the wrong form.
#include <gtest/gtest.h>

#include "testing.h"

namespace wendrix::ci {
namespace {

using testing::Decoded;
using testing::Lines;

// What `parseJob` gives back for one job: the draft, and its findings already turned into text for
// comparison.
struct ParsedJob {
  draft d;
  std::vector<std::string> lines;
};

// Parses the job written as the snippet's last top-level key.
ParsedJob parsedJob(std::string_view yaml) {
  auto s = Decoded(yaml);
  Issues out;
  ParsedJob p;
  // A snippet that does not decode to a mapping gives an empty result, which then fails the
  // caller's comparison instead of crashing here.
  if (!s.root || !s.root->IsMapping()) return p;
  // The job is the last key, so that earlier keys can carry anchors for it, such as `x: &i node`
  // for `image: *i`.
  std::size_t last = s.root->Pairs() - 1;
  p.d = parseJob(s.root->KeyText(last), s.root->Value(last), out);
  p.lines = Lines(out);
  return p;
}

using L = std::vector<std::string>;

// Each snippet has one fault and must give exactly one finding, so a value reported twice fails as
// well as one passed over.
TEST(ParseJob, ValueErrors) {
  struct Case {
    std::string_view yaml;
    L want;
  };
  const Case kCases[] = {
      {"build:\n  stage: [a]\n", {"2 ci.err.stageText: stage must be text"}},
      {"build:\n  image: [a]\n",
       {"2 ci.err.image: image must be text or a mapping with a text name"}},
      {"build:\n  image:\n    entrypoint: ['']\n",
       {"3 ci.err.image: image must be text or a mapping with a text name"}},
      {"build:\n  image: {name: [x]}\n",
       {"2 ci.err.image: image must be text or a mapping with a text name"}},
      {"x: &i node\nbuild:\n  image: *i\n",
       {"3 ci.err.image: image must be text or a mapping with a text name"}},
      {"build:\n  script: ''\n", {"2 ci.err.script: script must be a list of commands"}},
      {"build:\n  script:\n", {"2 ci.err.script: script must be a list of commands"}},
      {"build:\n  script: {a: b}\n", {"2 ci.err.script: script must be a list of commands"}},
      {"build:\n  before_script: '  '\n", {"2 ci.err.script: script must be a list of commands"}},
      {"build:\n  after_script:\n    - a\n    - [b]\n",
       {"4 ci.err.listText: a list may only contain text"}},
      {"build:\n  needs: a\n", {"2 ci.err.needs: needs must name a job"}},
      {"build:\n  needs:\n", {"2 ci.err.needs: needs must name a job"}},
      {"build:\n  needs: {job: a}\n", {"2 ci.err.needs: needs must name a job"}},
      {"build:\n  needs:\n    - optional: true\n", {"3 ci.err.needs: needs must name a job"}},
      {"build:\n  needs:\n    - [a]\n", {"3 ci.err.needs: needs must name a job"}},
      {"build:\n  needs:\n    - {job: '', optional: true}\n",
       {"3 ci.err.needs: needs must name a job"}},
      {"build:\n  needs:\n    - job: a\n      artifacts: true\n",
       {"4 ci.warn.ignored: needs.artifacts is not used"}},
      {"build:\n  needs:\n    - job: a\n      optional: maybe\n",
       {"4 ci.err.bool: expected true or false"}},
      {"build:\n  variables: [a]\n", {"2 ci.err.map: expected a mapping"}},
      {"build:\n  variables:\n    A: [x]\n", {"3 ci.err.varText: variables must be text"}},
      {"build:\n  variables:\n    A:\n      description: d\n",
       {"4 ci.err.varText: variables must be text"}},
      {"build:\n  variables:\n    [a]: x\n", {"3 ci.err.varText: variables must be text"}},
      {"build:\n  artifacts: out/\n", {"2 ci.err.artifacts: artifacts must be a mapping"}},
      {"build:\n  artifacts:\n    paths: out/\n", {"3 ci.err.list: expected a list"}},
      {"build:\n  artifacts:\n    paths: [a, {b: c}]\n",
       {"3 ci.err.listText: a list may only contain text"}},
      {"build:\n  artifacts:\n    expire_in: 1 week\n",
       {"3 ci.err.expireBad: expire_in \"1 week\" is invalid"}},
      {"build:\n  artifacts:\n    expire_in: [1d]\n", {"3 ci.err.expire: expire_in must be text"}},
      {"build:\n  artifacts:\n    when: always\n",
       {"3 ci.warn.ignored: artifacts.when is not used"}},
      {"build:\n  cache: [a]\n", {"2 ci.err.cache: cache must be a mapping"}},
      {"build:\n  cache:\n    key:\n      files: [x]\n",
       {"4 ci.err.cacheKey: cache key must be text"}},
      {"build:\n  cache:\n    policy: pull\n", {"3 ci.warn.ignored: cache.policy is not used"}},
      {"build:\n  cache:\n    paths: x\n", {"3 ci.err.list: expected a list"}},
      {"build:\n  only: main\n", {"2 ci.err.list: expected a list"}},
      {"build:\n  except:\n    - a\n    - [b]\n",
       {"4 ci.err.listText: a list may only contain text"}},
      {"build:\n  tags: docker\n", {"2 ci.err.list: expected a list"}},
      {"build:\n  when: never\n", {"2 ci.err.when: when \"never\" is not supported"}},
      {"build:\n  when: Manual\n", {"2 ci.err.when: when \"Manual\" is not supported"}},
      {"build:\n  when: [manual]\n", {"2 ci.err.when: when \"\" is not supported"}},
      {"build:\n  allow_failure: 1\n", {"2 ci.err.bool: expected true or false"}},
      {"build:\n  allow_failure: on\n", {"2 ci.err.bool: expected true or false"}},
      {"build:\n  allow_failure: ' true'\n", {"2 ci.err.bool: expected true or false"}},
      {"build:\n  allow_failure:\n    exit_codes: [1]\n",
       {"3 ci.err.bool: expected true or false"}},
      {"build:\n  timeout: 3600\n", {"2 ci.err.timeout: timeout \"3600\" is invalid"}},
      {"build:\n  timeout: 1h30m\n", {"2 ci.err.timeout: timeout \"1h30m\" is invalid"}},
      {"build:\n  timeout: [1h]\n", {"2 ci.err.timeout: timeout \"\" is invalid"}},
      {"build:\n  resource_group: '  '\n", {"2 ci.err.resource: resource_group must be text"}},
      {"build:\n  resource_group: [a]\n", {"2 ci.err.resource: resource_group must be text"}},
      {"build:\n  extends: ''\n", {"2 ci.err.extendsList: extends must be a job name or a list"}},
      {"build:\n  extends: {a: b}\n",
       {"2 ci.err.extendsList: extends must be a job name or a list"}},
      {"build:\n  extends:\n    - .a\n    - [.b]\n",
       {"4 ci.err.listText: a list may only contain text"}},
      {"build:\n  interruptible: maybe\n", {"2 ci.err.bool: expected true or false"}},
      {"build:\n  doNotInterrupt: [true]\n", {"2 ci.err.bool: expected true or false"}},
      // Unknown keys: a top-level word alone, anything else after the job's name.
      {"build:\n  inherit:\n    default: false\n",
       {"2 ci.warn.ignored: build.inherit is not used"}},
      {"build:\n  stages: [a]\n", {"2 ci.warn.ignored: stages is not used"}},
      {"build:\n  include: x.yml\n", {"2 ci.warn.ignored: include is not used"}},
      {"build:\n  DoNotInterrupt: true\n", {"2 ci.warn.ignored: build.DoNotInterrupt is not used"}},
      {"build:\n  [a]: b\n", {"2 ci.warn.ignored: build. is not used"}},
  };
  for (const Case& c : kCases) EXPECT_EQ(parsedJob(c.yaml).lines, c.want) << c.yaml;
}

// A job image that the docker client could read as an option, or split, is kept as written
// and refused by the file's validation: one finding per job, on line 1, whether or not a
// top-level image or a template could have stood in for it.
TEST(ParseJob, RefusedImageReferencesGiveOneFinding) {
  // Two begin with a dash, two hold a space or a tab, and one a control character. The backslashes
  // are doubled so that the YAML reader, not the C++ compiler, turns \t and \x01 into characters.
  const std::string_view kRefs[] = {"--privileged", "node 20", "\"node\\t20\"",
                                    "{name: \"node\\x01\"}", "-v/:/host"};
  // Three settings: no other image, a top-level one, and one from both the default and a template.
  // The last two show that a good image does not hide the bad one.
  const std::string_view kAround[] = {"", "image: alpine\n",
                                      "default:\n  image: alpine\n.t:\n  image: alpine\n"};
  for (std::string_view around : kAround) {
    for (std::string_view ref : kRefs) {
      std::string yaml(around);
      yaml += "build:\n";
      // Only the third setting defines .t. Extending it in the others would add a finding for an
      // unknown template.
      if (around.find(".t:") != std::string_view::npos) yaml += "  extends: .t\n";
      yaml += "  image: " + std::string(ref) + "\n  script: [x]\n";
      // The job wrote `image` itself, so alpine does not replace the refused value, and the answer
      // is the same in all fifteen combinations.
      EXPECT_EQ(Lines(Lint(yaml, nullptr)), L{"1 ci.err.noImage: job build has no image"}) << yaml;
      auto parsed = ParseIn(yaml, nullptr);
      ASSERT_FALSE(parsed) << yaml;
    }
  }
  // `parseJob` alone has nothing against the value; the refusal comes only with the checks of the
  // whole file.
  auto d = parsedJob("build:\n  image: --privileged\n");
  EXPECT_TRUE(d.lines.empty());
  EXPECT_EQ(d.d.job.Image, "--privileged");
}

// The name is handed in by the caller, so the finding and the draft say lint although the
// snippet's key is v. A value of the wrong form leaves no key marked as written.
TEST(ParseJob, NotAMapping) {
  auto s = Decoded("v: [script]\n");
  Issues out;
  draft d = parseJob("lint", s.Value(), out);
  EXPECT_EQ(Lines(out), L{"1 ci.err.jobMap: job lint must be a mapping"});
  EXPECT_EQ(d.job.Name, "lint");
  EXPECT_TRUE(d.present.empty());
}

// One job with nearly every key, to pin down which values are trimmed, split or kept exactly as
// written. The numbers beside the snippet are its lines.
TEST(ParseJob, Values) {
  ParsedJob p = parsedJob(
      "build:\n"                                        // 1
      "  stage: '010'\n"                                // 2
      "  image: {name: node:20, entrypoint: ['']}\n"    // 3
      "  before_script: |\n"                            // 4
      "    echo one\n"                                  // 5
      "\n"                                              // 6
      "      echo two  \n"                              // 7
      "  script:\n"                                     // 8
      "    - \"a\\nb\"\n"                               // 9
      "    - ''\n"                                      // 10
      "  needs:\n"                                      // 11
      "    - {job: a, optional: true}\n"                // 12
      "    - b\n"                                       // 13
      "    - ''\n"                                      // 14
      "  variables:\n"                                  // 15
      "    PRICE: 1.50\n"                               // 16
      "    OK: yes\n"                                   // 17
      "    EMPTY:\n"                                    // 18
      "    TILDE: ~\n"                                  // 19
      "    DESC: {description: d, value: v}\n"          // 20
      "  artifacts: {paths: [out/], expire_in: 30d}\n"  // 21
      "  cache: {key: k, paths: [.cache]}\n"            // 22
      "  only: [main]\n"                                // 23
      "  except: [tags]\n"                              // 24
      "  tags: [docker, linux]\n"                       // 25
      "  when: manual\n"                                // 26
      "  allow_failure: Yes\n"                          // 27
      "  timeout: 2w\n"                                 // 28
      "  resource_group: ' deploy '\n"                  // 29
      "  extends: ' .base '\n"                          // 30
      "  interruptible: TRUE\n"                         // 31
      "  doNotInterrupt: no\n"                          // 32
      "  environment: production\n"                     // 33
      "  custom: 1\n");                                 // 34
  // `custom` is the only key not understood. The `entrypoint` beside an image name is passed over
  // without a finding.
  EXPECT_EQ(p.lines, L{"34 ci.warn.ignored: build.custom is not used"});
  const Job& j = p.d.job;
  // The draft's line is where its mapping begins, 2, not the line of the name `build:`, 1.
  EXPECT_EQ(p.d.line, 2);
  EXPECT_EQ(j.Name, "build");
  EXPECT_EQ(j.Stage, "010");
  EXPECT_EQ(j.Image, "node:20");
  EXPECT_EQ(j.Before, (L{"echo one", "  echo two  "}));
  // An item of a list is one command even with a line break inside, and an empty item is kept
  // here; the checks of the whole file report it later.
  EXPECT_EQ(j.Script, (L{"a\nb", ""}));
  // The plain '' is kept for the later check of unknown needs, unlike an empty `job:` in a
  // mapping, which is refused during parsing.
  EXPECT_EQ(j.Needs, (L{"a", "b", ""}));
  // An optional need stands in both lists: `Needs` has every name, `Optional` marks those that may
  // be missing.
  EXPECT_EQ(j.Optional, L{"a"});
  EXPECT_TRUE(j.NeedsSet);
  // Values keep their written text: 1.50 does not become 1.5, nor `yes` true, and `~` stays a
  // tilde while a missing value is empty. A mapping gives its `value`.
  EXPECT_EQ(j.Variables,
            (Vars{{"PRICE", "1.50"}, {"OK", "yes"}, {"EMPTY", ""}, {"TILDE", "~"}, {"DESC", "v"}}));
  EXPECT_EQ(j.Artifacts.Paths, L{"out/"});
  // A day counts as 24 hours, so 30d is 720 hours.
  EXPECT_EQ(j.Artifacts.ExpireIn, std::chrono::hours(24 * 30));
  EXPECT_EQ(j.Cache.Key, "k");
  EXPECT_EQ(j.Cache.Paths, L{".cache"});
  EXPECT_EQ(j.Only, L{"main"});
  EXPECT_EQ(j.Except, L{"tags"});
  EXPECT_EQ(j.Tags, (L{"docker", "linux"}));
  EXPECT_EQ(j.When, "manual");
  // Booleans may be written as yes and no as well as true and false, in other letter cases too.
  EXPECT_TRUE(j.AllowFailure);
  EXPECT_EQ(j.Timeout, std::chrono::hours(24 * 14));
  // The blanks around a resource group are removed.
  EXPECT_EQ(j.ResourceGroup, "deploy");
  // Blanks around a template name stay, unlike those of the resource group, because templates are
  // looked up by their exact name.
  EXPECT_EQ(p.d.extends, L{" .base "});
  EXPECT_TRUE(j.Interruptible);
  EXPECT_FALSE(j.DoNotInterrupt);
  EXPECT_EQ(j.Environment.Name, "production");
  // The set has every key that was written, even `custom`, which had no effect beyond its warning.
  EXPECT_EQ(p.d.present,
            (std::set<std::string>{"stage",         "image",          "before_script",  "script",
                                   "needs",         "variables",      "artifacts",      "cache",
                                   "only",          "except",         "tags",           "when",
                                   "allow_failure", "timeout",        "resource_group", "extends",
                                   "interruptible", "doNotInterrupt", "environment",    "custom"}));
}

// When a key is written twice the later value counts, even if it is refused: it clears what the
// earlier one had set.
TEST(ParseJob, KeysWrittenTwiceAndRejectedValues) {
  ParsedJob p = parsedJob(
      "build:\n  image: a\n  image: [b]\n  when: manual\n  when: never\n"
      "  needs: []\n  retry: many\n  variables: x\n");
  EXPECT_EQ(p.lines, (L{"3 ci.err.image: image must be text or a mapping with a text name",
                        "5 ci.err.when: when \"never\" is not supported",
                        "7 ci.err.retry: retry must be a number from 0 to 2, or max and when",
                        "8 ci.err.map: expected a mapping"}));
  // The first `image: a` was good, but the refused `[b]` after it leaves nothing. The same happens
  // to `manual` once `never` is refused.
  EXPECT_EQ(p.d.job.Image, "");
  EXPECT_EQ(p.d.job.When, "");
  // `needs: []` differs from no `needs` at all. The list is empty either way, so this flag has to
  // record that the key was written.
  EXPECT_TRUE(p.d.job.NeedsSet);
  EXPECT_TRUE(p.d.job.Needs.empty());
  EXPECT_TRUE(p.d.job.Variables.empty());
  // A rejected value still counts as written: templates and the default cannot fill it.
  EXPECT_TRUE(p.d.present.count("retry"));
  EXPECT_TRUE(p.d.present.count("variables"));
}

// Text and lists follow different rules: lines of text that are empty or blank vanish, while a
// list keeps its items apart from those that are not text.
TEST(ScriptList, Forms) {
  ParsedJob p = parsedJob("build:\n  script: \"one\\n\\n   \\ntwo\"\n");
  EXPECT_EQ(p.d.job.Script, (L{"one", "two"}));
  p = parsedJob("build:\n  script:\n    - one\n    - [two]\n    - three\n");
  // The refused `[two]` costs only itself; the commands before and after it stay in order.
  EXPECT_EQ(p.d.job.Script, (L{"one", "three"}));
  p = parsedJob("build:\n  script: []\n");
  // An empty list is a valid form and passes here, although an empty text is refused. That the job
  // has no script is found by the later checks.
  EXPECT_TRUE(p.lines.empty());
  EXPECT_TRUE(p.d.job.Script.empty());
}

TEST(Durations, Grammar) {
  using std::chrono::seconds;
  // No value in `secs` means the text must be refused, which is not the same as 0, the accepted
  // answer for "never" and for blank text.
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> secs;
  };
  // One whole number and one lower-case unit, with blanks allowed only around the two. A sign is
  // accepted, but nothing below zero: -0s passes and -1h does not. The upper limit is that of
  // 64-bit nanoseconds, about 9,223,372,036 seconds: 15250w is 9,223,200,000 and fits, 15251w is
  // 9,223,804,800 and does not. The LL suffix keeps the product in the table itself from
  // overflowing a 32-bit int.
  const Case kCases[] = {
      {"", 0},
      {"   ", 0},
      {"never", 0},
      {" never ", 0},
      {"0s", 0},
      {"0w", 0},
      {"45s", 45},
      {"10m", 600},
      {"2h", 7200},
      {"3d", 259200},
      {"2w", 1209600},
      {"+5m", 300},
      {" 5m ", 300},
      {"-0s", 0},
      {"Never", {}},
      {"3600", {}},
      {"1h30m", {}},
      {"1.5h", {}},
      {"30 minutes", {}},
      {"1 week", {}},
      {"1H", {}},
      {"-1h", {}},
      {"h", {}},
      {"5", {}},
      {"1 h", {}},
      {"0x10s", {}},
      {"1_000s", {}},
      {"15250w", 15250LL * 604800},
      {"15251w", {}},  // Beyond what nanoseconds can count.
      {"99999999999999999999s", {}},
  };
  for (const Case& c : kCases) {
    std::optional<Duration> d = parseExpire(c.text);
    // Asks whether a value is expected, not whether it is zero, so the cases with 0 go on to the
    // comparison below.
    if (!c.secs) {
      EXPECT_FALSE(d) << "'" << c.text << "'";
    } else {
      ASSERT_TRUE(d) << "'" << c.text << "'";
      EXPECT_EQ(*d, seconds(*c.secs)) << "'" << c.text << "'";
    }
  }
}

TEST(SafeRel, Paths) {
  struct Case {
    std::string_view path, want;
  };
  // An empty `want` means the path is accepted. `..` counts only as a whole segment, at the start,
  // in the middle or at the end, so a..b passes. A backslash is refused wherever it stands, and
  // the empty path falls under the same key as an absolute one.
  const Case kCases[] = {
      {"out/app", ""},
      {"a..b", ""},
      {"./out", ""},
      {"a/../b", "ci.err.dotdot"},
      {"../x", "ci.err.dotdot"},
      {"x/..", "ci.err.dotdot"},
      {"/tmp/x", "ci.err.rel"},
      {"//x", "ci.err.rel"},
      {"a\\b", "ci.err.rel"},
      {"", "ci.err.rel"},
  };
  for (const Case& c : kCases) {
    std::optional<Issue> is = safeRel(c.path);
    EXPECT_EQ(is ? is->Key : "", c.want) << c.path;
    if (is) {
      EXPECT_EQ(is->Line, 1);
      // The argument is the bare path; the quotation marks come with the English text, as the two
      // messages below show.
      EXPECT_EQ(is->Args, base::Args{std::string(c.path)});
    }
  }
  EXPECT_EQ(safeRel("/tmp/x")->Error(), "path \"/tmp/x\" must be relative");
  EXPECT_EQ(safeRel("a/../b")->Error(), "path \"a/../b\" must stay inside the workspace");
}

}  // namespace
}  // namespace wendrix::ci
