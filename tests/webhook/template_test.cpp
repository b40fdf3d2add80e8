// Event filters and the template language: which hook takes which event, placeholders and
// their six failures, bodies and headers.
#include "webhook/template.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/testutil.h"

namespace wendrix::webhook {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using wendrix::testing::KeyOf;

// Sets just the fields that the filters and placeholders below read. The commit, the event name
// and the pipeline stay unset, which Expand's cases for empty values rely on.
Event pushTo(std::string branch) {
  Event ev;
  ev.Type = "push";
  ev.Branch = std::move(branch);
  ev.Project = "rix/app";
  ev.Summary = "pushed";
  return ev;
}

// The type and the issue go together: a hook for "issue_closed" is decided by the action inside
// the issue.
Event issue(std::string action) {
  Event ev;
  ev.Type = "issue";
  IssueInfo i;
  i.ID = 3;
  i.Action = std::move(action);
  ev.Issue = i;
  return ev;
}

// The counterpart for "merge_request_comment", which is decided by the action "commented".
Event mr(std::string action) {
  Event ev;
  ev.Type = "merge_request";
  MRInfo m;
  m.ID = 4;
  m.Action = std::move(action);
  ev.MergeRequest = m;
  return ev;
}

// "yes", "no" or the error's key.
std::string allows(const std::vector<std::string>& events, std::string_view filter,
                   const Event& ev) {
  // r holds a bool or an error, so !r asks whether the call failed, not whether the answer is no;
  // the answer is *r, which may be read only after that check.
  auto r = Allows(events, filter, ev);
  if (!r) return KeyOf(r.error());
  return *r ? "yes" : "no";
}

TEST(Allows, EventListsAndBranchFilters) {
  struct Case {
    const char* name;
    // A plain name such as "issue" takes every action, while "issue_closed" and
    // "merge_request_comment" take one. Names are compared exactly, and an empty list takes
    // nothing.
    std::vector<std::string> events;
    const char* filter;
    Event ev;
    const char* want;
  };
  // Without "re:" a filter must equal the branch once its outer blanks are gone, so "release"
  // refuses "release/1.0". With it the rest is a pattern searched anywhere, so "re:lease" finds
  // it, and an anchor has to be written out. The filter isn't even compiled for other events: the
  // broken "re:(" is an error for a push and ignored for a merge request.
  const Case kCases[] = {
      {"listed push", {"push"}, "", pushTo("main"), "yes"},
      {"empty list", {}, "", pushTo("main"), "no"},
      {"other type", {"merge_request"}, "", pushTo("main"), "no"},
      {"anchored re", {"push"}, "re:^release/", pushTo("release/1.0"), "yes"},
      {"anchored re refuses", {"push"}, "re:^release/", pushTo("main"), "no"},
      {"re anywhere", {"push"}, "re:lease", pushTo("release/1.0"), "yes"},
      {"re alone", {"push"}, "re:", pushTo("x"), "yes"},
      {"plain is exact", {"push"}, "release", pushTo("release/1.0"), "no"},
      {"blanks around", {"push"}, "  main\t", pushTo("main"), "yes"},
      {"case matters", {"push"}, "Main", pushTo("main"), "no"},
      {"bad re", {"push"}, "re:(", pushTo("main"), "err.whFilter"},
      {"filter only for pushes", {"merge_request"}, "re:(", mr("opened"), "yes"},
      {"all issues", {"issue"}, "", issue("closed"), "yes"},
      {"closed only", {"issue_closed"}, "", issue("closed"), "yes"},
      {"closed only refuses opened", {"issue_closed"}, "", issue("opened"), "no"},
      {"comment only", {"merge_request_comment"}, "", mr("commented"), "yes"},
      {"comment only refuses merged", {"merge_request_comment"}, "", mr("merged"), "no"},
      {"names are exact", {"Push"}, "", pushTo("main"), "no"},
  };
  for (const auto& c : kCases) EXPECT_EQ(allows(c.events, c.filter, c.ev), c.want) << c.name;

  // An unknown type fails for every hook, also one that would not have taken it.
  Event deploy;
  deploy.Type = "deploy";
  auto r = Allows({"issue"}, "", deploy);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "unknown event \"deploy\"");
}

TEST(MatchBranch, CompilerMessage) {
  // The blanks are cut off before "re:" is looked for; otherwise this would be an odd branch name
  // that merely doesn't match, and no error.
  auto r = MatchBranch(" re:( ", "main");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), ::testing::StartsWith("branchfilter: "));
  // The star matters: without it the check would pass for any call that didn't fail, even with the
  // answer false.
  EXPECT_TRUE(*MatchBranch("", "anything"));
}

TEST(Expand, PlaceholdersAndTheirFailures) {
  // Two names that differ only in case show that secrets are matched exactly. A_json shows that
  // the suffix belongs to a secret's name and asks for no encoding there, so "raw" comes out
  // without quotes.
  Secrets secrets = {{"TOKEN", "t0k"}, {"token", "low"}, {"A_json", "raw"}};
  Event ev = pushTo("main");
  ev.Summary = "say \"hi\" <b>";
  struct Case {
    const char* tmpl;
    const char* want;  // Or the error's English text.
  };
  // Each _json on an event field encodes once more, so _json_json quotes and escapes the already
  // quoted text. An empty field gives "" with _json, which keeps a JSON body valid, but nothing at
  // all without it. A stray "}}" is plain text, while an unclosed "{{" fails the whole template
  // even after good placeholders.
  const Case kCases[] = {
      {"", ""},
      {"plain", "plain"},
      {"{{ event.type }}/{{event.branch}}", "push/main"},
      {"{{secret.TOKEN}}-{{secret.token}}", "t0k-low"},
      {"{{secret.A_json}}", "raw"},
      {"}} {{event.type}}", "}} push"},
      {"{{event.summary_json}}", R"("say \"hi\" \u003cb\u003e")"},
      {"{{event.summary_json_json}}", R"("\"say \\\"hi\\\" \\u003cb\\u003e\"")"},
      {"{{event.commit_json}}", R"("")"},
      {"{{event.event_name}}|{{event.pipeline_id}}|", "push||"},
      {"{{event.Summary}}", "unknown field event.Summary"},
      {"{{event._json}}", "unknown field event._json"},
      {"{{secret.MISSING}}", "secret MISSING does not exist"},
      {"{{}}", "unknown placeholder \"\""},
      {"{{other.x}}", "unknown placeholder \"other.x\""},
      {"a {{event.type}} {{event.branch", "unclosed {{ in the template"},
  };
  for (const auto& c : kCases) {
    auto r = Expand(c.tmpl, secrets, ev);
    EXPECT_EQ(r ? *r : r.error().Text(), c.want) << c.tmpl;
  }
  // A value is inserted as it is, never expanded again.
  Event tricky = pushTo("main");
  tricky.Summary = "{{event.type}}";
  EXPECT_EQ(*Expand("{{event.summary}}", {}, tricky), "{{event.type}}");
  // The table compares the English text; this pins the key for the same kind of failure.
  EXPECT_EQ(KeyOf(Expand("{{secret.TOKEN}}", {}, ev).error()), "err.whSecret");
}

TEST(RenderBody, BlankMeansTheDocument) {
  Event ev = pushTo("main");
  // The encoded document is the measure for the three ways to get it: an empty template, one of
  // blanks only, and {{event.payload}}.
  std::string doc = *Encode(ev.Document());
  EXPECT_EQ(*RenderBody("", {}, ev), doc);
  EXPECT_EQ(*RenderBody(" \n", {}, ev), doc);
  EXPECT_EQ(*RenderBody("{{event.payload}}", {}, ev), doc);
  EXPECT_EQ(*RenderBody("x", {}, ev), "x");
  // Blanks count as no template only when nothing else is there; around other text they are sent
  // along.
  EXPECT_EQ(*RenderBody(" {{event.branch}} ", {}, ev), " main ");
}

TEST(RenderHeaders, DefaultsThenStoredInByteOrder) {
  Event ev = pushTo("main");
  Secrets s = {{"GROK_TOKEN", "g"}, {"K", "v"}};
  // The stored pairs are given as X-B, X-A and come out sorted, after the default content type.
  // Values are templates and are expanded on the way.
  auto generic = RenderHeaders("generic", {{"X-B", "{{event.branch}}"}, {"X-A", "1"}}, s, ev);
  ASSERT_TRUE(generic);
  EXPECT_THAT(*generic, ElementsAre(Pair("Content-Type", "application/json"), Pair("X-A", "1"),
                                    Pair("X-B", "main")));
  // A stored content type wins in any letter case; the default is gone.
  auto plain = RenderHeaders("custom", {{"content-type", "text/plain"}}, s, ev);
  EXPECT_THAT(*plain, ElementsAre(Pair("content-type", "text/plain")));
  auto grok = RenderHeaders("grok", {}, s, ev);
  // The defaults keep an order of their own: Content-Type precedes Authorization, though byte
  // order would turn them round. The value comes from the secret with the fixed name GROK_TOKEN.
  EXPECT_THAT(*grok, ElementsAre(Pair("Content-Type", "application/json"),
                                 Pair("Authorization", "Bearer g")));
  // Without that secret the call fails rather than giving a header with an empty token.
  auto missing = RenderHeaders("grok", {}, {}, ev);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "secret GROK_TOKEN does not exist");
  // A stored Authorization replaces grok's, so GROK_TOKEN is not needed.
  auto own = RenderHeaders("grok", {{"Authorization", "Bearer {{secret.K}}"}}, {{"K", "v"}}, ev);
  ASSERT_TRUE(own) << own.error().Text();
  EXPECT_THAT(*own, ElementsAre(Pair("Content-Type", "application/json"),
                                Pair("Authorization", "Bearer v")));
  // The placeholder is in the header's name, so names are expanded too, and a bad one there fails
  // like one in a value.
  EXPECT_EQ(KeyOf(RenderHeaders("generic", {{"X-{{nope}}", "1"}}, s, ev).error()),
            "err.whPlaceholder");
  // Each part between dashes gets a capital and then small letters: x becomes X, and KEY becomes
  // Key.
  EXPECT_EQ(CanonicalHeader("x-gotify-KEY"), "X-Gotify-Key");
}

}  // namespace
}  // namespace wendrix::webhook
