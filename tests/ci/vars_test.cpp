// The predefined variables of a run, refs and slugs, expansion, and masking.
#include "ci/vars.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace wendrix::ci {
namespace {

// The names of the variables, with more names added.
std::set<std::string> keysOf(const Vars& v, std::initializer_list<const char*> more = {}) {
  std::set<std::string> out;
  for (const auto& [k, value] : v) out.insert(k);
  out.insert(more.begin(), more.end());
  return out;
}

TEST(SplitRef, Cases) {
  struct Case {
    std::string_view ref, name, kind;
  };
  const Case kCases[] = {
      {"refs/heads/feature/x", "feature/x", "branch"},
      {"refs/tags/release-1.2", "release-1.2", "tag"},
      {"main", "main", "branch"},
      {"refs/tags/", "", "tag"},
      {"refs/heads/", "", "branch"},
      {"refs/tags", "refs/tags", "branch"},
      {"refs/merge-requests/4/head", "refs/merge-requests/4/head", "branch"},
      {"", "", "branch"},
  };
  for (const Case& c : kCases) {
    RefParts p = SplitRef(c.ref);
    EXPECT_EQ(p.name, c.name) << c.ref;
    EXPECT_EQ(p.kind, c.kind) << c.ref;
  }
}

TEST(Slug, Cases) {
  struct Case {
    std::string_view in, want;
  };
  const Case kCases[] = {
      {"Feature/ABC_12", "feature-abc-12"},
      {"--x--", "x"},
      {"___", ""},
      {"", ""},
      // Nothing written yet: the first letter writes no dash; the later one does.
      {"\u00dcn\u00efcode", "n-code"},
      // Characters whose lower case is a Latin letter: the Kelvin sign and the dotted capital I.
      {"\xe2\x84\xaa\xc4\xb0t", "kit"},
      // A byte that is no UTF-8 is one character of its own.
      {"a\xff\xfe"
       "b",
       "a-b"},
      {"release 1.2 (rc)", "release-1-2-rc"},
  };
  for (const Case& c : kCases) EXPECT_EQ(slug(c.in), c.want) << c.in;
  std::string long_name(200, 'a');
  EXPECT_EQ(slug(long_name), long_name);
}

TEST(Variables, PushAndTag) {
  RunInfo run;
  run.SHA = "0123456789abcdef0123456789abcdef01234567";
  run.Ref = "refs/heads/Feature/X";
  run.Title = "Fix the thing";
  run.DefaultBranch = "main";
  run.ProjectPath = "group/sub/garden";
  run.ProjectURL = "https://w.example/group/sub/garden//";
  run.APIURL = "https://w.example/api/v1";
  Vars v = Variables(run);
  const Vars want = {
      {"CI", "true"},
      {"CI_CONFIG_PATH", "wend-ci-cd.yml"},
      {"CI_SERVER_NAME", "Wendrix"},
      {"CI_COMMIT_SHA", run.SHA},
      {"CI_COMMIT_SHORT_SHA", "01234567"},
      {"CI_COMMIT_REF", "refs/heads/Feature/X"},
      {"CI_COMMIT_REF_NAME", "Feature/X"},
      {"CI_COMMIT_REF_SLUG", "feature-x"},
      {"CI_COMMIT_BRANCH", "Feature/X"},
      {"CI_COMMIT_TAG", ""},
      {"CI_COMMIT_TITLE", "Fix the thing"},
      {"CI_DEFAULT_BRANCH", "main"},
      {"CI_PIPELINE_ID", "0"},
      {"CI_PIPELINE_SOURCE", "push"},
      {"CI_PIPELINE_URL", "https://w.example/group/sub/garden/-/pipelines/0"},
      {"CI_PROJECT_PATH", "group/sub/garden"},
      {"CI_PROJECT_NAME", "garden"},
      {"CI_PROJECT_NAMESPACE", "group/sub"},
      {"CI_PROJECT_URL", "https://w.example/group/sub/garden//"},
      {"CI_API_URL", "https://w.example/api/v1"},
  };
  EXPECT_EQ(v, want);  // 20: no commit time, no merge request.

  // A tag, given as name and kind or through the ref: the branch is present and empty.
  RunInfo tag = run;
  tag.Ref = "refs/tags/rel-2";
  tag.CommitTime = "2024-05-01T10:00:00+02:00";
  tag.SHA = "abcde";
  tag.PipelineID = 42;
  tag.Source = "web";
  Vars a = Variables(tag);
  tag.Ref = "whatever";
  tag.RefName = "rel-2";
  tag.RefKind = "tag";
  Vars b = Variables(tag);
  b["CI_COMMIT_REF"] = a["CI_COMMIT_REF"];
  EXPECT_EQ(a, b);
  // The branch's variables, with the commit time besides.
  EXPECT_EQ(keysOf(a), keysOf(v, {"CI_COMMIT_TIMESTAMP"}));
  EXPECT_EQ(a["CI_COMMIT_TAG"], "rel-2");
  EXPECT_EQ(a.count("CI_COMMIT_BRANCH"), 1u);
  EXPECT_EQ(a["CI_COMMIT_BRANCH"], "");
  EXPECT_EQ(a["CI_COMMIT_SHORT_SHA"], "abcde");
  EXPECT_EQ(a["CI_COMMIT_TIMESTAMP"], "2024-05-01T10:00:00+02:00");
  EXPECT_EQ(a["CI_PIPELINE_URL"], "https://w.example/group/sub/garden/-/pipelines/42");
  EXPECT_EQ(a["CI_PIPELINE_SOURCE"], "web");
}

TEST(Variables, MergeRequest) {
  RunInfo run;
  run.SHA = "feedface";
  run.Ref = "refs/heads/topic";
  run.Source = "merge_request_event";
  run.ProjectPath = "garden";
  run.MR = MRInfo{.ID = 9000000000,
                  .IID = 4,
                  .Title = "Add it",
                  .SourceBranch = "topic",
                  .TargetBranch = "main",
                  .ProjectPath = "ann/garden",
                  .ProjectURL = "https://w.example/ann/garden",
                  .TargetSHA = "cafe"};
  Vars v = Variables(run);
  // Those of the same run without a merge request, and the nine of the merge request.
  RunInfo plain = run;
  plain.MR.reset();
  EXPECT_EQ(keysOf(v),
            keysOf(Variables(plain),
                   {"CI_MERGE_REQUEST_ID", "CI_MERGE_REQUEST_IID", "CI_MERGE_REQUEST_TITLE",
                    "CI_MERGE_REQUEST_SOURCE_BRANCH_NAME", "CI_MERGE_REQUEST_SOURCE_BRANCH_SHA",
                    "CI_MERGE_REQUEST_TARGET_BRANCH_NAME", "CI_MERGE_REQUEST_TARGET_BRANCH_SHA",
                    "CI_MERGE_REQUEST_PROJECT_PATH", "CI_MERGE_REQUEST_PROJECT_URL"}));
  EXPECT_EQ(v["CI_PROJECT_NAMESPACE"], "");
  EXPECT_EQ(v["CI_PROJECT_NAME"], "garden");
  EXPECT_EQ(v["CI_MERGE_REQUEST_ID"], "9000000000");
  EXPECT_EQ(v["CI_MERGE_REQUEST_IID"], "4");
  EXPECT_EQ(v["CI_MERGE_REQUEST_TITLE"], "Add it");
  EXPECT_EQ(v["CI_MERGE_REQUEST_SOURCE_BRANCH_NAME"], "topic");
  EXPECT_EQ(v["CI_MERGE_REQUEST_SOURCE_BRANCH_SHA"], "feedface");
  EXPECT_EQ(v["CI_MERGE_REQUEST_TARGET_BRANCH_NAME"], "main");
  EXPECT_EQ(v["CI_MERGE_REQUEST_TARGET_BRANCH_SHA"], "cafe");
  EXPECT_EQ(v["CI_MERGE_REQUEST_PROJECT_PATH"], "ann/garden");
  EXPECT_EQ(v["CI_MERGE_REQUEST_PROJECT_URL"], "https://w.example/ann/garden");
}

TEST(Expand, Cases) {
  const Vars vars = {{"A", "1"}, {"A_B", ""}, {"{", "brace"}};
  struct Case {
    std::string_view in, want;
  };
  const Case kCases[] = {
      {"x$A", "x1"},  {"x${A}y", "x1y"}, {"$A_B", ""},    {"a$", "a$"},     {"$-", "$-"},
      {"${A", "${A"}, {"${}", ""},       {"$$A", "$1"},   {"x$B.y", "x.y"}, {"${{}", "brace"},
      {"", ""},       {"$A$A", "11"},    {"${A}}", "1}"},
  };
  for (const Case& c : kCases) EXPECT_EQ(Expand(c.in, vars), c.want) << c.in;
}

TEST(ExpandVariables, Cases) {
  struct Case {
    std::string name;
    Vars vars;
    std::map<std::string, bool> flags;
    Vars want;
  };
  const Case kCases[] = {
      {"a reference",
       {{"A", "x$B"}, {"B", "y"}},
       {{"A", true}, {"B", true}},
       {{"A", "xy"}, {"B", "y"}}},
      {"an unflagged value goes in as it is",
       {{"A", "x$B"}, {"B", "$C"}, {"C", "c"}},
       {{"A", true}, {"B", false}, {"C", true}},
       {{"A", "x$C"}, {"C", "c"}}},
      {"braces",
       {{"A", "x${B}z"}, {"B", "y"}},
       {{"A", true}, {"B", true}},
       {{"A", "xyz"}, {"B", "y"}}},
      // Names are visited in sorted order, so A is expanded first and the cycle closes at A.
      {"a cycle",
       {{"A", "$B"}, {"B", "$A"}},
       {{"B", true}, {"A", true}},
       {{"A", "$A"}, {"B", "$A"}}},
      {"a longer cycle",
       {{"C", "c$A"}, {"A", "a$B"}, {"B", "b${C}"}},
       {{"A", true}, {"B", true}, {"C", true}},
       {{"A", "abc$A"}, {"B", "bc$A"}, {"C", "c$A"}}},
      {"a dollar pair", {{"A", "$$HOME"}}, {{"A", true}}, {{"A", "$HOME"}}},
      {"a missing name",
       {{"A", "$MISSING and ${MISSING}"}},
       {{"A", true}},
       {{"A", "$MISSING and ${MISSING}"}}},
      {"not a name", {{"A", "${A-B} ${ x} $-1 ${"}}, {{"A", true}}, {{"A", "${A-B} ${ x} $-1 ${"}}},
      {"a flag without a variable", {{"A", "a"}}, {{"A", true}, {"Z", true}}, {{"A", "a"}}},
      {"a flag that is false", {{"A", "$B"}, {"B", "b"}}, {{"A", false}}, {}},
  };
  for (const Case& c : kCases) EXPECT_EQ(ExpandVariables(c.vars, c.flags), c.want) << c.name;
}

TEST(ExpandVariables, ValuesThatDoubleStopAtTheLimit) {
  // Each value names the next one twice: fully expanded, V0 would hold 2^40 bytes.
  Vars vars;
  std::map<std::string, bool> flags;
  for (int i = 0; i < 40; ++i) {
    std::string next = "$V" + std::to_string(i + 1);
    vars["V" + std::to_string(i)] = next + next;
    flags["V" + std::to_string(i)] = true;
  }
  vars["V40"] = "xxxxxxxx";
  Vars got = ExpandVariables(vars, flags);
  ASSERT_EQ(got.size(), 40u);
  // V39 to V26 double up to 128 KiB; V25 takes one of those and keeps the other reference as
  // written, and so on: no value grows much past the limit.
  EXPECT_EQ(got["V39"], "xxxxxxxxxxxxxxxx");
  EXPECT_EQ(got["V27"].size(), std::size_t{64} << 10);
  EXPECT_EQ(got["V26"].size(), std::size_t{128} << 10);
  EXPECT_EQ(got["V25"].size(), (std::size_t{128} << 10) + 4);
  EXPECT_TRUE(got["V25"].ends_with("$V26"));
  for (const auto& [name, value] : got) EXPECT_LE(value.size(), (std::size_t{128} << 10) + 8);
}

TEST(Mask, Cases) {
  struct Case {
    std::string name, text;
    std::vector<std::string> values;
    std::string want;
  };
  const Case kCases[] = {
      {"every occurrence",
       "a=s3cr3t-9 b=s3cr3t-9,s3cr3t-9",
       {"s3cr3t-9"},
       "a=[MASKED] b=[MASKED],[MASKED]"},
      {"short values stay", "pin 1234567 abc", {"1234567", "abc"}, "pin 1234567 abc"},
      {"blank values stay",
       "a        b\t\t\t\t\t\t\t\t",
       {"        ", "\t\t\t\t\t\t\t\t"},
       "a        b\t\t\t\t\t\t\t\t"},
      {"blank in Unicode", "x\u3000\u3000\u3000y", {"\u3000\u3000\u3000"}, "x\u3000\u3000\u3000y"},
      {"nothing to mask with", "text", {}, "text"},
      {"an empty text", "", {"longsecret"}, ""},
      {"the longer value first",
       "key=abcdefgh12 and abcdefgh",
       {"abcdefgh", "abcdefgh12"},
       "key=[MASKED] and [MASKED]"},
      {"untrimmed", "tok  secret99 ", {" secret99 "}, "tok [MASKED]"},
      {"no overlap", "aaaaaaaaaaaaaaaa a", {"aaaaaaaaa"}, "[MASKED]aaaaaaa a"},
      // A value of several lines is masked whole and in each of its lines of 8 bytes or more,
      // without the carriage return a form puts before each line feed.
      {"a value of several lines",
       "-----BEGIN KEY-----\nMIIEowIBAAKC\nend\n-----END KEY-----",
       {"-----BEGIN KEY-----\r\nMIIEowIBAAKC\r\nend\r\n-----END KEY-----"},
       "[MASKED]\n[MASKED]\nend\n[MASKED]"},
      {"the whole value where it stands whole",
       "x\nMIIEowIBAAKC\ny MIIEowIBAAKC",
       {"x\nMIIEowIBAAKC\ny", "other-secret"},
       "[MASKED] [MASKED]"},
  };
  for (const Case& c : kCases) EXPECT_EQ(Mask(c.text, c.values), c.want) << c.name;
}

TEST(Mask, EqualLengthsInTheExchangeOrder) {
  // Overlapping values of one length: the exchange pass moves the later longest value to the
  // front without reordering the others among themselves, so the first listed goes first here.
  EXPECT_EQ(Mask("abcdefghij", {"abcdefgh", "cdefghij"}), "[MASKED]ij");
  EXPECT_EQ(Mask("abcdefghij", {"cdefghij", "abcdefgh"}), "ab[MASKED]");
  // A longer value later in the list swaps with the first: "123456789" goes first, then the
  // equal-length pair keeps the order the swap left ("bcdefghi" before "abcdefgh").
  EXPECT_EQ(Mask("abcdefghi 123456789", {"abcdefgh", "bcdefghi", "123456789"}),
            "a[MASKED] [MASKED]");
}

}  // namespace
}  // namespace wendrix::ci
