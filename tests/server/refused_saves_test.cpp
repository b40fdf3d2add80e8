// A refused form or API call changes nothing: every form and call that saves several things is
// sent with one field the server refuses, through the whole request chain, and the stored
// rows (and what a visitor is shown) are the same afterwards. The rows are compared whole, so a
// field saved before the refused one is caught wherever it lands.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "create_site.h"
#include "store/ci/runners.h"
#include "store/groups.h"
#include "store/issues.h"
#include "store/repos.h"
#include "store/secrets.h"
#include "store/store.h"
#include "store/tokens.h"
#include "store/webhooks.h"

namespace wendrix::server::testing {
namespace {

// Builds one site with a group, two repositories and one stored row of each kind that the cases
// try to edit, then sends it a table of requests that must be refused. Every case is judged twice:
// by the words of the refusal, read from either a form's cookie or an API answer, and by a text
// dump of the stored rows taken before and after it. The cases share the same site and run in
// table order without a reset, so the stored ids and names they address must exist before the
// first one runs.
class RefusedSaves : public ::testing::Test {
 protected:
  // The order matters: the group comes before the repositories made in it, and the hook, runner,
  // secret, label and issue need the ids of those. A failed ASSERT here also keeps the test body
  // from running, so no case meets a half-built site.
  void SetUp() override {
    ann = site.As("ann");
    // A refused form can answer 303 as well, with an error cookie, so this code alone does not
    // show that the group exists; the lookups by path further down do.
    ASSERT_EQ(site.Post(&ann, "/new/group", {{"name", "team"}})->Code(), 303);
    // One repository of each visibility, so that a wrongly saved visibility shows in both
    // directions: app would turn from 404 to 200 for a visitor, site from 200 to 404.
    for (auto [name, visibility] : {std::pair{"app", "private"}, std::pair{"site", "public"}}) {
      auto made = site.Post(&ann, "/new/repo",
                            {{"name", name},
                             {"group", "team"},
                             {"visibility", visibility},
                             {"description", "As it was"}});
      ASSERT_EQ(made->Code(), 303) << name;
    }
    auto app = store::RepoByPath(site.st(), Ctx(), "team", "app");
    ASSERT_TRUE(app) << app.error().Text();
    // The token is ann's, so API calls act as the same user as the forms, and the account API
    // cases edit ann's own row.
    auto token = store::CreateToken(site.st(), Ctx(), ann.UserID, "refusals");
    ASSERT_TRUE(token) << token.error().Text();
    apiToken = *token;

    store::Webhook h;
    h.Scope = store::ScopeKind::kRepo;
    h.ScopeID = app->ID;
    h.Name = "Stored hook";
    h.Preset = "custom";
    h.Method = "POST";
    h.URLTemplate = "http://127.0.0.1:9/stored";
    // The stored hook has an event, so the webhook form case that sends none is an edit that would
    // empty this list.
    h.Events = {"push"};
    auto hook = store::CreateWebhook(site.st(), Ctx(), h);
    ASSERT_TRUE(hook) << hook.error().Text();
    hookID = std::to_string(*hook);

    auto group = store::GroupByPath(site.st(), Ctx(), "team");
    ASSERT_TRUE(group);
    // The runner belongs to the group, not to app, because the runner case addresses it below
    // groups/team/runners. It takes two steps: a registration token for the owner, then the
    // registration with that token.
    auto reg = store::CreateRunnerRegToken(site.st(), Ctx(), store::RunnerOwner::kGroup, group->ID,
                                           ann.UserID);
    ASSERT_TRUE(reg) << reg.error().Text();
    auto runner = store::RegisterRunner(site.st(), Ctx(), *reg, "builder", "1.0");
    ASSERT_TRUE(runner) << runner.error().Text();
    runnerID = std::to_string(runner->runner.ID);

    // The secret edit case names KEEP, so the name must match for that case to reach the check of
    // the value.
    ASSERT_TRUE(store::CreateSecret(site.st(), Ctx(), store::ScopeKind::kRepo, app->ID, "KEEP",
                                    "kept-value", false, store::SecretKind::kVisible));
    // The issue cases send the label "bug". It has to exist, so that a label saved too early can
    // turn up as a row in issue_labels.
    ASSERT_TRUE(store::UpsertLabel(site.st(), Ctx(), app->ID, "bug", "#d73a4a"));
    store::NewIssue in;
    in.Title = "As it was";
    // The cases address this issue as number 1, so it must stay the first one created in app.
    ASSERT_TRUE(store::CreateIssue(site.st(), Ctx(), app->ID, ann.UserID, in));
  }

  // The rows a refused save could touch, whole, and what a visitor gets of both repositories.
  std::string snapshot() {
    // Each query has a fixed order, since without ORDER BY the database may return the same rows
    // in another order and two equal states would compare as different. A case that could write to
    // another table needs that table added here, or its change goes unseen. Of users only the
    // listed columns are compared.
    static constexpr const char* kQueries[] = {
        "SELECT * FROM repos ORDER BY id",
        "SELECT * FROM groups ORDER BY id",
        "SELECT * FROM group_members ORDER BY group_id, user_id",
        "SELECT * FROM repo_members ORDER BY repo_id, user_id",
        "SELECT * FROM webhooks ORDER BY id",
        "SELECT * FROM runners ORDER BY id",
        "SELECT id, username, display_name, bio, language FROM users ORDER BY id",
        "SELECT * FROM secrets ORDER BY id",
        "SELECT * FROM issues ORDER BY id",
        "SELECT * FROM issue_labels ORDER BY issue_id, label_id",
        "SELECT * FROM issue_assignees ORDER BY issue_id, user_id",
        "SELECT * FROM approval_rules ORDER BY scope_kind, scope_id",
    };
    std::string out;
    for (const char* sql : kQueries) {
      auto rows = site.st().Query(Ctx(), sql);
      // The text after << is evaluated only when the expectation fails, so error() is not called
      // on a result that holds rows.
      EXPECT_TRUE(rows) << sql << ": " << rows.error().Text();
      out += std::string(sql) + "\n";
      // A failed query has already failed the test above; the empty list lets the dump go on with
      // the other tables.
      for (const store::Row& row : rows.value_or(std::vector<store::Row>{})) {
        // Cells are joined with a bar after each one, so a row of a, b and c becomes "a|b|c|".
        for (std::size_t i = 0; i < row.size(); ++i) out += row[i].Text() + "|";
        out += "\n";
      }
    }
    // No session is passed, so these are a visitor's requests. They run after the queries: a page
    // view that wrote to a compared table would show up in the next snapshot. The order of the two
    // pages is part of the text the test looks for.
    for (const char* page : {"/team/app", "/team/site"}) {
      out += std::string(page) + " " + std::to_string(site.Get(nullptr, page)->Code()) + "\n";
    }
    return out;
  }

  // The path is given without the /api/v1/ prefix and without a leading slash.
  std::unique_ptr<http::Recorder> api(const std::string& method, const std::string& path,
                                      const std::string& body) {
    return site.site->Do(method, "/api/v1/" + path,
                         {{"PRIVATE-TOKEN", apiToken}, {"Content-Type", "application/json"}}, body);
  }

  // What the answer refused with: a form's one-shot error, or an API answer's message.
  static std::string refusalOf(const http::Recorder& w) {
    // Forms redirect with 303 both when they save and when they refuse; the error cookie tells the
    // two apart.
    if (w.Code() == 303) {
      const std::string line = SetCookieOf(w, "wendrix_error");
      // The answers in brackets match no expected refusal, so a request that was accepted fails
      // its case and the message shows where it led.
      if (line.empty()) return "(no error: " + w.SentHeaders().Get("Location") + ")";
      // 14 is the length of "wendrix_error=". For "wendrix_error=too+long; Path=/" the semicolon
      // is at 22, so 8 characters are taken: "too+long". Without a semicolon the count becomes
      // huge and substr stops at the end of the line.
      const std::string value = line.substr(14, line.find(';') - 14);
      // The cookie carries the message URL-encoded; a value that cannot be decoded is returned
      // raw, so it still shows in the failure.
      return http::QueryUnescape(value).value_or(value);
    }
    if (w.Code() < 400) return "(answered " + std::to_string(w.Code()) + ")";
    // With exceptions turned off, a body that is not JSON gives a discarded value, which is no
    // object, and falls through to the plain text below.
    auto j = nlohmann::json::parse(w.Body(), nullptr, false);
    if (j.is_object() && j.contains("message")) return j["message"].get<std::string>();
    std::string body = w.Body();
    // Only one trailing newline is dropped, so the expected texts can be written without it.
    if (body.ends_with('\n')) body.pop_back();
    return body;
  }

  CreateSite site;
  store::Session ann;
  // The ids are kept as text because they are put into paths and form fields.
  std::string apiToken, hookID, runnerID;
};

TEST_F(RefusedSaves, ChangeNothing) {
  const std::string days =
      "enter a number of days from 0 to 3650 (empty in a project = use the instance setting)";
  const std::string vis = "visibility must be public or private";
  const std::string count = "Required approvals must be a whole number from 1 to 100.";
  // Everything a form of the repository settings may change, but for the one refused field.
  const Fields settings = {{"description", "Changed"},
                           {"visibility", "public"},
                           {"release_visibility", "public"},
                           {"ci_paused", "1"}};
  // Takes the fields by value, so the shared settings stay as they are, and puts the refused field
  // last, after all the valid ones.
  auto with = [](Fields fields, std::pair<std::string, std::string> field) {
    fields.push_back(std::move(field));
    return fields;
  };
  struct Case {
    std::string name;
    // A closure, so that building the table sends nothing; the request goes out only when the loop
    // has taken its snapshot.
    std::function<std::unique_ptr<http::Recorder>()> send;
    std::string refusal;
  };
  const Case kCases[] = {
      {"settings form with days in exponent form beyond the range",
       [&] {
         // 1e4 is 10000, above 3650. A reader that stopped at the "e" would see 1 and accept it.
         return site.Post(&ann, "/team/app/-/settings",
                          with(settings, {"stale_manual_days", "1e4"}));
       },
       days},
      {"settings form with days that are no whole number",
       [&] {
         // Cutting off the fraction would give 3, which is in range, so the whole text has to be a
         // number.
         return site.Post(&ann, "/team/app/-/settings",
                          with(settings, {"stale_manual_days", "3.5"}));
       },
       days},
      {"settings form with days that are no number",
       [&] {
         return site.Post(&ann, "/team/app/-/settings",
                          with(settings, {"stale_manual_days", "abc"}));
       },
       days},
      {"settings form with days out of range",
       [&] {
         // One above the highest allowed value.
         return site.Post(&ann, "/team/app/-/settings",
                          with(settings, {"stale_manual_days", "3651"}));
       },
       days},
      {"settings form making a public repository private",
       [&] {
         // Does not use the shared settings, because they ask for public, which site already is;
         // here a visibility saved too early would hide the page from visitors.
         return site.Post(&ann, "/team/site/-/settings",
                          {{"description", "Changed"},
                           {"visibility", "private"},
                           {"ci_paused", "1"},
                           {"stale_manual_days", "abc"}});
       },
       days},
      {"settings form with an unknown release visibility",
       [&] {
         // The days are valid here, so the release visibility is the one field to refuse.
         return site.Post(&ann, "/team/app/-/settings",
                          {{"description", "Changed"},
                           {"visibility", "public"},
                           {"ci_paused", "1"},
                           {"stale_manual_days", "4"},
                           {"release_visibility", "everyone"}});
       },
       "Release visibility must be inherit, private or public."},
      {"settings form with a description over the limit",
       [&] {
         return site.Post(&ann, "/team/app/-/settings",
                          {{"description", std::string(2001, 'd')},
                           {"visibility", "public"},
                           {"ci_paused", "1"},
                           {"stale_manual_days", "4"}});
       },
       "the description is too long"},
      {"project API with a default branch that does not exist",
       [&] {
         // The other five fields are valid, and the branch name can only be refused by looking in
         // the repository, not by its form.
         return api(
             "PUT", "projects/team/app",
             R"({"description":"Changed","visibility":"public","release_visibility":"public",)"
             R"("stale_manual_days":4,"ci_paused":true,"default_branch":"nope"})");
       },
       "branch not found"},
      {"project API with days out of range",
       [&] {
         return api("PUT", "projects/team/app",
                    R"({"description":"Changed","visibility":"public","stale_manual_days":3651})");
       },
       days},
      {"project API with an unknown release visibility",
       [&] {
         return api("PUT", "projects/team/site",
                    R"({"visibility":"private","ci_paused":true,"release_visibility":"all"})");
       },
       "Release visibility must be inherit, private or public."},
      {"group settings form with an unknown role",
       [&] {
         return site.Post(
             &ann, "/groups/team/settings",
             {{"description", "Changed"}, {"visibility", "public"}, {"default_role", "boss"}});
       },
       "unknown role \"boss\""},
      {"group API with an unknown role",
       [&] {
         return api("PUT", "groups/team",
                    R"({"description":"Changed","visibility":"public","default_role":"boss"})");
       },
       "unknown role \"boss\""},
      {"webhook form without an event",
       [&] {
         // The form sends no event field at all. That counts as choosing none, not as keeping the
         // stored "push".
         return site.Post(&ann, "/team/app/-/webhooks",
                          {{"id", hookID},
                           {"name", "Changed"},
                           {"preset", "custom"},
                           {"url", "http://127.0.0.1:9/changed"},
                           {"method", "PUT"}});
       },
       "choose at least one event"},
      {"webhook API with a branch filter that does not compile",
       [&] {
         // The message quotes "((" without "re:", so the prefix marks a regular expression and
         // only the rest is compiled; its two groups are never closed.
         return api("PATCH", "projects/team/app/webhooks/" + hookID,
                    R"({"name":"Changed","url":"http://127.0.0.1:9/changed","active":false,)"
                    R"("branch_filter":"re:(("})");
       },
       "branchfilter: missing ): (("},
      {"runner API with a blank name",
       [&] {
         // Two blanks would pass a plain length check of 1 to 80, so the refusal shows that blanks
         // alone do not count as a name.
         return api("PUT", "groups/team/runners/" + runnerID, R"({"name":"  ","paused":true})");
       },
       "runner name must be 1-80 characters"},
      {"account API with a display name over two lines",
       [&] {
         // In a raw string the \n reaches the server as a JSON escape, and becomes a line break
         // only when the body is parsed.
         return api("PUT", "user", R"({"language":"nl","bio":"Changed","name":"Two\nlines"})");
       },
       "the display name is too long or contains a line break"},
      {"issue triage form with a due date that is no date",
       [&] {
         // The date has the right shape, but there is no month 13 and no day 45. The label and the
         // assignee would each leave a row in a table of their own.
         return site.Post(&ann, "/team/app/-/issues/1",
                          {{"action", "meta"},
                           {"label", "bug"},
                           {"assignee", "ann"},
                           {"confidential", "1"},
                           {"due_on", "2024-13-45"}});
       },
       "a due date uses YYYY-MM-DD"},
      {"issue API with an unknown state",
       [&] {
         return api("PUT", "repos/team/app/issues/1",
                    R"({"title":"Changed","labels":["bug"],"confidential":true,"state":"done"})");
       },
       "an issue is open or closed"},
      // A visibility is "public" or "private", in every form and call that takes one; anything
      // else is refused, never taken as private.
      {"settings form with a visibility in capitals",
       [&] {
         return site.Post(&ann, "/team/site/-/settings",
                          {{"description", "Changed"},
                           {"visibility", "Public"},
                           {"ci_paused", "1"},
                           {"stale_manual_days", "4"}});
       },
       vis},
      {"group settings form with an unknown visibility",
       [&] {
         return site.Post(&ann, "/groups/team/settings",
                          {{"description", "Changed"}, {"visibility", "everyone"}});
       },
       vis},
      {"new repository form with a visibility in capitals",
       [&] {
         // For the creation cases a change means a new row, which the dump of the whole table
         // shows.
         return site.Post(&ann, "/new/repo",
                          {{"name", "third"}, {"group", "team"}, {"visibility", "Public"}});
       },
       vis},
      {"new group form with an unknown visibility",
       [&] {
         return site.Post(&ann, "/new/group", {{"name", "crew"}, {"visibility", "open"}});
       },
       vis},
      {"project API with a visibility in capitals",
       [&] {
         return api("PUT", "projects/team/site",
                    R"({"description":"Changed","visibility":"Private","ci_paused":true})");
       },
       vis},
      {"group API with an unknown visibility",
       [&] {
         return api("PUT", "groups/team", R"({"description":"Changed","visibility":"hidden"})");
       },
       vis},
      {"project creation API with a visibility in capitals",
       [&] { return api("POST", "projects", R"({"name":"third","visibility":"Public"})"); }, vis},
      {"group creation API with an unknown visibility",
       [&] { return api("POST", "groups", R"({"name":"crew","visibility":"open"})"); }, vis},
      // A webhook's active flag is a boolean like any other.
      {"webhook API patch with a flag that is no boolean",
       [&] {
         // The body is well-formed JSON, but "no" is a string; a wrong type is refused with the
         // same message as a body that does not parse.
         return api("PATCH", "projects/team/app/webhooks/" + hookID,
                    R"({"name":"Changed","active":"no"})");
       },
       "invalid json"},
      {"webhook API creation with a flag that is no boolean",
       [&] {
         return api("POST", "projects/team/app/webhooks",
                    R"({"name":"New","preset":"custom","events":["push"],)"
                    R"("url":"http://127.0.0.1:9/new","active":"no"})");
       },
       "invalid json"},
      // A required count outside 1..100, or no count at all, is refused on both roads.
      {"approvals form with a count that is no number",
       [&] {
         return site.Post(&ann, "/team/app/-/approvals",
                          {{"maintainer_required", "1"}, {"required_count", "abc"}});
       },
       count},
      {"approvals form with an empty count",
       [&] {
         // Unlike the days of the settings form, where empty means the instance's setting, an
         // empty count has no meaning of its own and is refused.
         return site.Post(&ann, "/team/app/-/approvals",
                          {{"maintainer_required", "1"}, {"required_count", ""}});
       },
       count},
      {"approvals form with count 0",
       [&] {
         return site.Post(&ann, "/team/app/-/approvals",
                          {{"maintainer_required", "1"}, {"required_count", "0"}});
       },
       count},
      {"approvals form with count -1",
       [&] {
         return site.Post(&ann, "/team/app/-/approvals",
                          {{"maintainer_required", "1"}, {"required_count", "-1"}});
       },
       count},
      {"approvals form with count 101",
       [&] {
         // 0 and 101 are the nearest values outside the range on either side.
         return site.Post(&ann, "/team/app/-/approvals",
                          {{"maintainer_required", "1"}, {"required_count", "101"}});
       },
       count},
      {"approvals form with a count that is no whole number",
       [&] {
         // Cut to a whole number this would be 5 and in range.
         return site.Post(&ann, "/team/app/-/approvals",
                          {{"maintainer_required", "1"}, {"required_count", "5.5"}});
       },
       count},
      {"group approvals form with count 1e3",
       [&] {
         // 1e3 is 1000, out of range, but would pass as 1 if reading stopped at the "e".
         return site.Post(&ann, "/groups/team/approvals",
                          {{"maintainer_required", "1"}, {"required_count", "1e3"}});
       },
       count},
      {"approvals API with count 0",
       [&] {
         return api("PUT", "projects/team/app/approvals",
                    R"({"maintainer_required":true,"required_count":0})");
       },
       count},
      {"group approvals API with count 500",
       [&] {
         return api("PUT", "groups/team/approvals",
                    R"({"maintainer_required":true,"required_count":500})");
       },
       count},
      {"account API with a NUL in the bio",
       [&] { return api("PUT", "user", R"({"language":"nl","name":"Changed","bio":"a\u0000b"})"); },
       "the bio cannot contain a NUL character"},
      {"account API with a NUL in the display name",
       [&] { return api("PUT", "user", R"({"language":"nl","name":"a\u0000b","bio":"b"})"); },
       "the display name cannot contain a NUL character"},
      {"secret edit form with a blank value",
       [&] {
         // The two flags are valid changes to KEEP, so saving them before the value is checked
         // would alter its row.
         return site.Post(&ann, "/team/app/-/secrets",
                          {{"mode", "update"},
                           {"name", "KEEP"},
                           {"value", " "},
                           {"protected", "1"},
                           {"expand", "1"}});
       },
       "the value is empty"},
  };
  // Proves the starting point: app is hidden from visitors and site is shown. Without it, two
  // equal snapshots could both come from pages that answer alike for another reason.
  ASSERT_THAT(snapshot(), ::testing::HasSubstr("/team/app 404\n/team/site 200\n"));
  for (const Case& c : kCases) {
    // Against the rows just before the case, so that a fault shows in the case that made it.
    const std::string before = snapshot();
    auto w = c.send();
    // The exact text matters: it shows that the request got as far as the intended field and was
    // not turned away earlier, for instance for a wrong path or a missing right. EXPECT lets the
    // remaining cases run after a failure.
    EXPECT_EQ(refusalOf(*w), c.refusal) << c.name;
    EXPECT_EQ(snapshot(), before) << c.name;
  }
  EXPECT_THAT(snapshot(), ::testing::HasSubstr("/team/app 404\n/team/site 200\n"));
}

}  // namespace
}  // namespace wendrix::server::testing
