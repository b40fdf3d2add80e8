// The issue JSON API in memory: the body reader, the issue object, updates that refuse before
// they write, comments of quick actions, labels and milestones. The callers × routes table, the
// payloads of the events and the push closing run against the real binary
// (tests/e2e/issue_api_test.cpp).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "server/issues/issue_body.h"
#include "site.h"
#include "store/issues.h"
#include "store/members.h"
#include "store/repos.h"
#include "store/tokens.h"
#include "store/webhooks.h"

namespace wendrix::server::testing {
namespace {

using json = nlohmann::json;
using ::testing::ElementsAre;

// One answer of the API, copied out of the recorder so that a test can keep several side by side
// and compare them.
struct IssueAnswer {
  int status = 0;
  std::string body;
  std::string type;
  // Stays JSON null when the answer is of another type, such as the plain-text errors; a body that
  // claims to be JSON but does not parse leaves a discarded value here.
  json value;  // Parsed when the body is JSON.
};

// A private repository ann/garden with its owner ann, a reporter rita and a readonly member olly,
// each with an API token. The tests address issues by literal numbers (/issues/1), which counts on
// a repository that starts without issues.
class IssueAPI : public ::testing::Test {
 protected:
  // The users come first, because the repository needs ann's ID and the memberships name the
  // others; the repository comes before the memberships and the hook, which are tied to its ID. A
  // failed ASSERT ends the setup at that point.
  void SetUp() override {
    ann_ = User("ann");
    rita_ = User("rita");
    olly_ = User("olly");
    // Private, so what rita and olly may do here comes from the memberships below and not from the
    // visibility.
    auto repo = store::CreateRepo(st(), Ctx(), store::RepoOwner::kUser, ann_.ID, "garden", "",
                                  "main", "private");
    ASSERT_TRUE(repo) << repo.error().Text();
    repo_ = *repo;
    ASSERT_TRUE(
        store::SetMember(st(), Ctx(), store::ScopeKind::kRepo, repo_.ID, "rita", "reporter"));
    ASSERT_TRUE(
        store::SetMember(st(), Ctx(), store::ScopeKind::kRepo, repo_.ID, "olly", "readonly"));
    ann_token_ = Token(ann_);
    rita_token_ = Token(rita_);
    olly_token_ = Token(olly_);
    // Every issue event leaves one delivery row (loopback is refused, so nothing is sent).
    store::Webhook h;
    h.Scope = store::ScopeKind::kRepo;
    h.ScopeID = repo_.ID;
    h.Name = "count";
    h.URLTemplate = "http://127.0.0.1:9/hook";
    h.Events = {"issue"};
    auto id = store::CreateWebhook(st(), Ctx(), h);
    ASSERT_TRUE(id) << id.error().Text();
    hook_ = *id;
  }

  store::Store& st() { return site_.Store(); }

  // Each call passes the next number of auth_, so ann gets 1, rita 2 and olly 3, and no two names
  // share one. A failure is recorded and gives back an empty user.
  store::User User(const std::string& name) {
    auto u = store::UpsertUser(st(), Ctx(), ++auth_, name, "", false);
    EXPECT_TRUE(u) << u.error().Text();
    return u ? *u : store::User{};
  }
  // Gives an empty string when the token cannot be issued; Call takes that for a request without a
  // token.
  std::string Token(const store::User& u, const std::string& scopes = "api") {
    auto t = store::IssueToken(st(), Ctx(), u.ID, store::TokenRequest{"t", scopes, {}});
    EXPECT_TRUE(t) << t.error().Text();
    return t ? t->Token : "";
  }

  // Sends one request through the site's handler in this process. The path is what follows the
  // repository, query included: "/issues?state=all" becomes
  // "/api/v1/repos/ann/garden/issues?state=all".
  IssueAnswer Call(const std::string& method, const std::string& path, const std::string& token,
                   const std::string& body = "") {
    http::Headers h;
    // Without a token the header is left out altogether, instead of being sent as "Bearer " with
    // nothing behind it.
    if (!token.empty()) h.Set("Authorization", "Bearer " + token);
    h.Set("Content-Type", "application/json");
    auto w = site_.Do(method, "/api/v1/repos/ann/garden" + path, h, body);
    IssueAnswer a{w->Code(), w->Body(), w->SentHeaders().Get("Content-Type"), nullptr};
    // Only the start of the type is compared, so a charset behind it does no harm. The false makes
    // a broken body a discarded value instead of an exception that would end the test.
    if (a.type.starts_with("application/json")) a.value = json::parse(a.body, nullptr, false);
    return a;
  }

  // Events raised so far (at most the rows a hook keeps).
  std::size_t Events() {
    // The tests compare this count before and after a step; that only works while the count stays
    // below the number of rows a hook keeps.
    auto rows = store::RecentDeliveries(st(), Ctx(), hook_);
    EXPECT_TRUE(rows);
    return rows ? rows->size() : 0;
  }

  // Reads past the API, so a test sees what was saved and not what an answer says was saved. A
  // missing issue is recorded as a failure and gives an empty one.
  store::Issue Stored(std::int64_t number) {
    auto is = store::IssueByNumber(st(), Ctx(), repo_.ID, number);
    EXPECT_TRUE(is) << is.error().Text();
    return is ? *is : store::Issue{};
  }

  // Makes the label before an issue names it, since the API refuses unknown labels. Gives its ID,
  // or 0 after a failure.
  std::int64_t Label(const std::string& name) {
    auto l = store::UpsertLabel(st(), Ctx(), repo_.ID, name, "");
    EXPECT_TRUE(l);
    return l ? l->ID : 0;
  }

  Site site_;
  std::int64_t auth_ = 0;
  store::User ann_, rita_, olly_;
  store::Repo repo_;
  std::string ann_token_, rita_token_, olly_token_;
  std::int64_t hook_ = 0;
};

// Posts each body as ann, who may create issues, so that a refusal comes from the body and not
// from her rights. A case with 201 leaves an issue behind, which the later cases do not mind.
TEST_F(IssueAPI, TheBodyReader) {
  struct Case {
    std::string name, body;
    int status;
    std::string text;  // The plain-text error, or the created issue's title.
  };
  // As many spaces as the limit allows in bytes. The padding case puts two of these behind a
  // complete value, so its body is more than twice the limit and is still accepted: reading ends
  // with the first value.
  const std::string big(kIssueBodyLimit, ' ');
  // Two kinds of 400 are kept apart: text that does not parse as an object with the right types is
  // "invalid json", while a readable value without a title, also a bare null, "needs a title".
  // Names match in any case and the last one counts, so {"title": "x", "Title": null} ends without
  // a title.
  const Case kCases[] = {
      {"empty", "", 400, "invalid json\n"},
      {"blank", " \n\t", 400, "invalid json\n"},
      {"cut short", "{\"title\": \"a\"", 400, "invalid json\n"},
      {"a number for a text", "{\"title\": 5}", 400, "invalid json\n"},
      {"not an object", "[\"title\"]", 400, "invalid json\n"},
      {"null", "null", 400, "an issue needs a title\n"},
      {"names in any case", "{\"TiTle\": \"upper\"}", 201, "upper"},
      {"a later member wins", "{\"title\": \"first\", \"TITLE\": \"second\"}", 201, "second"},
      {"null makes it absent", "{\"title\": \"x\", \"Title\": null}", 400,
       "an issue needs a title\n"},
      {"what follows the value", "{\"title\": \"one\"} {\"title\": \"two\"} garbage", 201, "one"},
      {"unknown members", "{\"title\": \"known\", \"weight\": [1, {}]}", 201, "known"},
      {"padding past the limit", "{\"title\": \"padded\"}" + big + big, 201, "padded"},
      {"a value the limit cuts", "{\"title\": \"" + std::string(1 << 20, 'x') + "\"}", 400,
       "invalid json\n"},
  };
  for (const Case& c : kCases) {
    IssueAnswer a = Call("POST", "/issues", ann_token_, c.body);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body.substr(0, 200);
    if (c.status == 201) {
      EXPECT_EQ(a.value["title"], c.text) << c.name;
    } else {
      // A refusal is compared as a whole, with its line end, and is plain text although the
      // request was JSON.
      EXPECT_EQ(a.body, c.text) << c.name;
      EXPECT_EQ(a.type, "text/plain; charset=utf-8") << c.name;
    }
  }
}

// Compares the members of an issue and of a comment as the routes return them. The order of the
// calls fixes the numbers: Crash is issue 1, Plain 2 and Third 3.
TEST_F(IssueAPI, TheIssueObject) {
  Label("bug");
  // The milestone must exist before an issue names it by its title; an unknown one is refused.
  ASSERT_TRUE(store::UpsertMilestone(st(), Ctx(), repo_.ID, "v1", "2027-01-05"));
  // The assignee is given as "@Rita" and comes back as "rita": the sign and the capital do not
  // count.
  IssueAnswer made =
      Call("POST", "/issues", ann_token_,
           R"({"title": "Crash", "description": "it <b>breaks</b>", "labels": ["bug"],
                         "assignees": ["@Rita"], "milestone": "v1", "due_date": "2027-02-01"})");
  ASSERT_EQ(made.status, 201) << made.body;
  std::vector<std::string> keys;
  // nlohmann::json keeps the members of an object sorted by name, so this walk is alphabetical and
  // the list below has to be as well.
  for (const auto& [k, v] : made.value.items()) keys.push_back(k);
  // Alphabetical; no "closed_at" while open; "notes" in single-issue answers.
  EXPECT_THAT(keys, ElementsAre("assignees", "author", "confidential", "created_at", "description",
                                "due_date", "id", "labels", "milestone", "notes", "status", "title",
                                "updated_at", "web_url"));
  // The "id" of an issue in the API is its number within the repository.
  EXPECT_EQ(made.value["id"], 1);
  // A braced list of strings builds a JSON array, so this compares with ["rita"] and not with the
  // text "rita".
  EXPECT_EQ(made.value["assignees"], json({"rita"}));
  EXPECT_EQ(made.value["labels"], json({"bug"}));
  EXPECT_EQ(made.value["milestone"], "v1");
  EXPECT_EQ(made.value["due_date"], "2027-02-01");
  EXPECT_EQ(made.value["author"], "ann");
  EXPECT_EQ(made.value["notes"], json::array());
  EXPECT_EQ(made.value["web_url"], "http://127.0.0.1:3000/ann/garden/-/issues/1");
  EXPECT_THAT(made.value["created_at"].get<std::string>(),
              ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z"));
  // The answer escapes what a page could mistake for markup.
  EXPECT_THAT(made.body, ::testing::HasSubstr("it \\u003cb\\u003ebreaks"));

  // With only a title given, the lists are empty arrays and not null, so a client can walk them
  // without a check.
  IssueAnswer bare = Call("POST", "/issues", ann_token_, R"({"title": "Plain"})");
  EXPECT_EQ(bare.value["assignees"], json::array());
  EXPECT_EQ(bare.value["labels"], json::array());

  // A comment on issue 2 first, so the next one's id differs from its issue's number.
  ASSERT_EQ(Call("POST", "/issues/2/notes", rita_token_, R"({"body": "first"})").status, 201);
  // The comment on issue 2 took id 1, so this first comment on issue 1 gets 2: comments are
  // numbered across issues.
  IssueAnswer note = Call("POST", "/issues/1/notes", rita_token_, R"({"body": "seen"})");
  ASSERT_EQ(note.status, 201) << note.body;
  std::vector<std::string> note_keys;
  for (const auto& [k, v] : note.value.items()) note_keys.push_back(k);
  EXPECT_THAT(note_keys, ElementsAre("author", "body", "created_at", "id"));
  EXPECT_EQ(note.value["id"], 2) << "the comment's own id, not the issue's number";
  EXPECT_EQ(note.value["author"], "rita");
  (void)Call("POST", "/issues", ann_token_, R"({"title": "Third"})");

  // The request says "state", while the answer calls the same thing "status".
  IssueAnswer closed = Call("PUT", "/issues/1", ann_token_, R"({"state": "closed"})");
  ASSERT_EQ(closed.status, 200) << closed.body;
  EXPECT_TRUE(closed.value.contains("closed_at"));
  // The one comment is rita's "seen"; the one on issue 2 is not counted here.
  EXPECT_EQ(closed.value["notes"].size(), 1u);
  // Issue 1 is closed by now and the list shows open issues unless asked otherwise, hence
  // state=all.
  IssueAnswer list = Call("GET", "/issues?state=all", ann_token_);
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.value["issues"].size(), 3u);
  // The order is 3, 2, 1, which puts issue 1 at index 2.
  EXPECT_EQ(list.value["issues"][2]["id"], 1) << "newest number first";
  EXPECT_FALSE(list.value["issues"][2].contains("notes"));
}

// Three issues of which the second is closed, so the open ones are 3 and 1 and each filter gives a
// list that can be told apart from the others.
TEST_F(IssueAPI, ListFiltersAndNumbers) {
  for (const char* t : {"one", "two", "three"})
    ASSERT_EQ(Call("POST", "/issues", ann_token_, std::string(R"({"title": ")") + t + "\"}").status,
              201);
  ASSERT_EQ(Call("PUT", "/issues/2", ann_token_, R"({"state": "closed"})").status, 200);
  // Lists as olly, which also shows that the readonly role is enough to read. The numbers keep the
  // order of the answer.
  auto numbers = [&](const std::string& query) {
    std::vector<int> out;
    IssueAnswer a = Call("GET", "/issues" + query, olly_token_);
    EXPECT_EQ(a.status, 200) << query;
    for (const json& e : a.value["issues"]) out.push_back(e["id"]);
    return out;
  };
  EXPECT_THAT(numbers(""), ElementsAre(3, 1));
  EXPECT_THAT(numbers("?state=closed"), ElementsAre(2));
  EXPECT_THAT(numbers("?state=all"), ElementsAre(3, 2, 1));
  // A state in capitals is not recognized and gives the open issues, as with no state at all; an
  // update with "Closed" is refused instead.
  EXPECT_THAT(numbers("?state=Closed"), ElementsAre(3, 1));
  EXPECT_THAT(numbers("?state=all&state=closed"), ElementsAre(3, 2, 1)) << "the first value counts";
  // The search ignores case: THR finds "three".
  EXPECT_THAT(numbers("?q=THR"), ElementsAre(3));
  // %25 is an encoded percent sign. As a wildcard it would match the three titles; as plain text
  // it is in none of them.
  EXPECT_THAT(numbers("?q=%25"), ElementsAre()) << "no LIKE wildcards";

  // The number 99 is well formed but not in use, and the last one is too large for 64 bits. They
  // get the same 404 as text that is no number.
  for (const char* n : {"0", "abc", "-1", "1x", "99", "99999999999999999999"}) {
    IssueAnswer a = Call("GET", std::string("/issues/") + n, ann_token_);
    EXPECT_EQ(a.status, 404) << n;
    EXPECT_EQ(a.body, "404 page not found\n") << n;
  }
  IssueAnswer head = Call("HEAD", "/issues", ann_token_);
  EXPECT_EQ(head.status, 200);
  // These paths exist for other methods, so the answer is 405 and not 404.
  EXPECT_EQ(Call("POST", "/issues/1", ann_token_, "{}").status, 405);
  EXPECT_EQ(Call("PATCH", "/labels", ann_token_, "{}").status, 405);
}

// A refused update stores nothing, whichever check refuses it, and raises no event.
TEST_F(IssueAPI, ARefusedUpdateStoresNothing) {
  Label("bug");
  // olly writes the issue herself, so her refusals below are about the field she sends and not
  // about touching someone else's issue.
  ASSERT_EQ(Call("POST", "/issues", olly_token_, R"({"title": "Mine", "description": "d"})").status,
            201);
  // Taken after the creation, whose own event must not count.
  const std::size_t events = Events();
  struct Case {
    std::string name, token, body;
    int status;
    std::string text;
  };
  // Each case pairs a good new title or description with one thing that is refused. If the update
  // wrote field by field, "New" would be stored before the refusal came. An empty label list is
  // still a change of labels, and 2027-02-30 has the right form but is no day in the calendar.
  const Case kCases[] = {
      {"a state in capitals", ann_token_, R"({"title": "New", "state": "Closed"})", 400,
       "an issue is open or closed\n"},
      {"the readonly author on confidential", olly_token_,
       R"({"title": "New", "confidential": true})", 403, "no access\n"},
      {"the readonly author with labels", olly_token_, R"({"title": "New", "labels": []})", 403,
       "no access\n"},
      {"an unknown label", rita_token_, R"({"title": "New", "labels": ["nope"]})", 400,
       "unknown label nope\n"},
      {"an unknown assignee", rita_token_, R"({"description": "New", "assignees": ["zed"]})", 400,
       "unknown assignee zed\n"},
      {"an unknown milestone", rita_token_, R"({"title": "New", "milestone": "v9"})", 400,
       "unknown milestone\n"},
      {"a bad due date", rita_token_, R"({"title": "New", "due_date": "2027-02-30"})", 400,
       "a due date uses YYYY-MM-DD\n"},
      {"a quick action naming no label", rita_token_,
       R"({"title": "New", "description": "/label ~nope"})", 400, "unknown label nope\n"},
      {"a blank title", rita_token_, R"({"title": "  ", "state": "closed"})", 400,
       "an issue needs a title\n"},
  };
  for (const Case& c : kCases) {
    IssueAnswer a = Call("PUT", "/issues/1", c.token, c.body);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    EXPECT_EQ(a.body, c.text) << c.name;
    // Read again after each case, so a failure names the case that let something through.
    store::Issue is = Stored(1);
    EXPECT_EQ(is.Title, "Mine") << c.name;
    EXPECT_EQ(is.Description, "d") << c.name;
    EXPECT_EQ(is.Status, "open") << c.name;
    EXPECT_FALSE(is.Confidential) << c.name;
    EXPECT_TRUE(is.Labels.empty()) << c.name;
  }
  EXPECT_EQ(Events(), events);
}

// Walks one issue through updates by its readonly author and a reporter, then a second issue
// through confidentiality and deletion, counting the events of each step.
TEST_F(IssueAPI, UpdatesRaiseOneEventNamedByWhatChanged) {
  const std::int64_t bug = Label("bug");
  const std::int64_t ui = Label("ui");
  ASSERT_EQ(Call("POST", "/issues", olly_token_, R"({"title": "Mine"})").status, 201);
  std::size_t events = Events();
  // Gives the events since its previous call and moves the mark, so each step is counted on its
  // own. A step without this call would be added to the next one.
  auto raised = [&] {
    std::size_t now = Events();
    std::size_t n = now - events;
    events = now;
    return n;
  };
  EXPECT_EQ(raised(), 0u);
  // The readonly author changes title and state.
  IssueAnswer a =
      Call("PUT", "/issues/1", olly_token_, R"({"title": "Renamed", "state": "closed"})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.value["title"], "Renamed");
  EXPECT_EQ(a.value["status"], "closed");
  // Title and state changed in one request, which makes one event and not two.
  EXPECT_EQ(raised(), 1u);
  // The same state again: nothing changed, nothing raised.
  EXPECT_EQ(Call("PUT", "/issues/1", olly_token_, R"({"state": "closed"})").status, 200);
  EXPECT_EQ(raised(), 0u);
  // Quick actions in the description act on the given list, stored once.
  a = Call("PUT", "/issues/1", rita_token_,
           R"({"description": "text\n/label ~ui\n/assign @olly", "labels": ["bug"]})");
  // The given list sets "bug" and the action adds "ui", so both are there. The action lines leave
  // the description, with the line end before them: "text" is what remains.
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.value["description"], "text");
  EXPECT_EQ(a.value["labels"], json({"bug", "ui"}));
  EXPECT_EQ(a.value["assignees"], json({"olly"}));
  EXPECT_EQ(raised(), 1u);
  store::Issue is = Stored(1);
  ASSERT_EQ(is.Labels.size(), 2u);
  // The IDs show that the stored labels are the ones made above, in that order.
  EXPECT_EQ(is.Labels[0].ID, bug);
  EXPECT_EQ(is.Labels[1].ID, ui);
  // The readonly author's quick actions stay text.
  a = Call("PUT", "/issues/1", olly_token_, R"({"description": "/label ~bug"})");
  // olly may edit the text of her own issue, so the update succeeds and the line is kept as she
  // wrote it.
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.value["description"], "/label ~bug");
  // Someone else's issue: a readonly member may not touch it, a reporter may.
  ASSERT_EQ(Call("POST", "/issues", ann_token_, R"({"title": "Ann's"})").status, 201);
  // olly can see this issue, so she is told she has no access; once it is confidential, the same
  // request gets a 404.
  EXPECT_EQ(Call("PUT", "/issues/2", olly_token_, R"({"title": "x"})").body, "no access\n");
  // A due date of blanks is accepted as no date, unlike a date that does not exist.
  a = Call("PUT", "/issues/2", rita_token_, R"({"confidential": true, "due_date": " "})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_TRUE(a.value["confidential"]);
  // A confidential issue is hidden from the readonly member, even for writes.
  EXPECT_EQ(Call("PUT", "/issues/2", olly_token_, R"({"title": "x"})").status, 404);
  EXPECT_EQ(Call("DELETE", "/issues/2", olly_token_).status, 404);
  // Deleting: maintainers only; no event.
  raised();
  EXPECT_EQ(Call("DELETE", "/issues/2", rita_token_).body, "no access\n");
  IssueAnswer del = Call("DELETE", "/issues/2", ann_token_);
  EXPECT_EQ(del.status, 204);
  EXPECT_EQ(del.body, "");
  // The bare raised() before the deletions took up the events of the creation and the confidential
  // update, so this counts the refused and the successful deletion alone.
  EXPECT_EQ(raised(), 0u);
  EXPECT_EQ(Call("GET", "/issues/2", ann_token_).status, 404);
}

// A comment answers in two ways: 201 with the comment when text is stored, 200 with the issue when
// it held only quick actions that were applied.
TEST_F(IssueAPI, CommentsOfQuickActions) {
  Label("bug");
  ASSERT_EQ(Call("POST", "/issues", ann_token_, R"({"title": "T"})").status, 201);
  // This mark stays where it is, so the counts below are running totals: +1, +2 and +3.
  std::size_t events = Events();
  // Only quick actions, applied: the issue, one "updated".
  IssueAnswer a = Call("POST", "/issues/1/notes", rita_token_, R"({"body": "/label ~bug\n"})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.value["labels"], json({"bug"}));
  EXPECT_EQ(a.value["notes"], json::array());
  EXPECT_EQ(Events(), events + 1);
  // Also when it leaves the issue as it was.
  a = Call("POST", "/issues/1/notes", rita_token_, R"({"body": "/label ~bug"})");
  EXPECT_EQ(a.status, 200) << a.body;
  // A quick action that changes nothing still raises an event here, while an update to the same
  // state raises none.
  EXPECT_EQ(Events(), events + 2);
  // A readonly member's quick actions are the comment.
  a = Call("POST", "/issues/1/notes", olly_token_, R"({"body": "/unlabel ~bug"})");
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(a.value["body"], "/unlabel ~bug");
  // The label is still there, so olly's "/unlabel" was stored and not carried out.
  EXPECT_EQ(Stored(1).Labels.size(), 1u);
  EXPECT_EQ(Events(), events + 3);
  // Nothing left and nothing applied.
  a = Call("POST", "/issues/1/notes", rita_token_, R"({"body": " \n "})");
  // A body of blanks is readable JSON without text and gets its own message; an empty request
  // fails earlier, as JSON.
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, "a comment needs text\n");
  EXPECT_EQ(Call("POST", "/issues/1/notes", rita_token_, "").body, "invalid json\n");
  // A comment too long to store keeps its quick actions from being stored too.
  json long_body = {{"body", "/unlabel ~bug\n" + std::string(store::kIssueBodyMax + 1, 'x')}};
  // Without the action line, one character more than the limit remains, so the text is too long
  // whether or not that line counts.
  a = Call("POST", "/issues/1/notes", rita_token_, long_body.dump());
  EXPECT_EQ(a.status, 400) << a.body;
  EXPECT_EQ(a.body, "the description is too long\n");
  // The label survives and no event was added: the length is checked before the action is stored.
  EXPECT_EQ(Stored(1).Labels.size(), 1u);
  EXPECT_EQ(Events(), events + 3);
}

TEST_F(IssueAPI, LabelsAndMilestones) {
  IssueAnswer made = Call("POST", "/labels", ann_token_, R"({"name": "bug", "color": "#AABBCC"})");
  ASSERT_EQ(made.status, 201) << made.body;
  // The color comes back in lower case. The id is taken from the answer itself, because its value
  // does not matter here, just that it is the only other member.
  EXPECT_EQ(made.value, json({{"id", made.value["id"]}, {"name", "bug"}, {"color", "#aabbcc"}}));
  IssueAnswer again = Call("POST", "/labels", ann_token_, R"({"NAME": "bug", "color": "#000000"})");
  ASSERT_EQ(again.status, 201) << again.body;
  // Posting a name that exists changes that label: the same id with the new color, and again 201.
  EXPECT_EQ(again.value["id"], made.value["id"]);
  EXPECT_EQ(again.value["color"], "#000000");
  EXPECT_EQ(Call("POST", "/labels", ann_token_, R"({"name": "a/b"})").status, 400);
  IssueAnswer low = Call("POST", "/labels", rita_token_, R"({"name": "ui"})");
  // rita may put labels on issues but not define them.
  EXPECT_EQ(low.status, 403);
  EXPECT_EQ(low.body, "only a maintainer\n");
  (void)Call("POST", "/labels", ann_token_, R"({"name": "api"})");
  IssueAnswer list = Call("GET", "/labels", olly_token_);
  ASSERT_EQ(list.status, 200);
  // "bug" and "api"; the refused "a/b" and "ui" left nothing behind.
  ASSERT_EQ(list.value["labels"].size(), 2u);
  // Sorted by name: "api" comes first although it was made last.
  EXPECT_EQ(list.value["labels"][0]["name"], "api");

  IssueAnswer m =
      Call("POST", "/milestones", ann_token_, R"({"title": "v1", "due_on": "2027-01-05"})");
  ASSERT_EQ(m.status, 201) << m.body;
  EXPECT_EQ(
      m.value,
      json({{"id", m.value["id"]}, {"title", "v1"}, {"due_on", "2027-01-05"}, {"state", "open"}}));
  IssueAnswer m2 = Call("POST", "/milestones", ann_token_, R"({"title": "v1", "due_on": ""})");
  // As with labels, the same title means the same milestone, and the empty date clears the one it
  // had.
  EXPECT_EQ(m2.value["id"], m.value["id"]);
  EXPECT_EQ(m2.value["due_on"], "");
  EXPECT_EQ(Call("POST", "/milestones", olly_token_, R"({"title": "v2"})").body,
            "only a maintainer\n");
  EXPECT_EQ(Call("GET", "/milestones", olly_token_).value["milestones"].size(), 1u);
}

// A repository the store cannot look up is a failure, not a repository that does not exist.
TEST_F(IssueAPI, AFailedRepositoryLookupIsAnInternalError) {
  // Shows that token and route work, so the 500s below come from the rename.
  ASSERT_EQ(Call("GET", "/issues", ann_token_).status, 200);
  // With the column renamed, a query that names visibility fails while the repository's row is
  // still there.
  ASSERT_TRUE(st().Exec(Ctx(), "ALTER TABLE repos RENAME COLUMN visibility TO shown"));
  EXPECT_EQ(Call("GET", "/issues", ann_token_).status, 500);
  EXPECT_EQ(Call("POST", "/issues", ann_token_, R"({"title":"t"})").status, 500);
  // Without a token it is a 500 too: the failed lookup comes before any answer about access.
  EXPECT_EQ(Call("GET", "/labels", "").status, 500);
}

// A plain test without the fixture, whose setup needs a store. The repository a/b does not exist,
// so a 503 instead of a 404 shows that the missing store is noticed first.
TEST(IssueAPIStore, WithoutStoreEveryRouteAnswers503) {
  Site site;
  // Cleared before Handler() is called, so the handler under test comes from a server without a
  // store.
  site.srv.Store = nullptr;
  http::Handler h = site.srv.Handler();
  for (const char* target : {"/api/v1/repos/a/b/issues", "/api/v1/repos/a/b/labels"}) {
    auto r = http::Request::Make("GET", target);
    http::Recorder w;
    h(w, r);
    EXPECT_EQ(w.Code(), 503) << target;
    EXPECT_THAT(w.Body(), ::testing::StartsWith("Storage is not set up yet.")) << target;
  }
}

}  // namespace
}  // namespace wendrix::server::testing
