// The merge-request and fork rows of the JSON API through the whole handler chain with bearer
// tokens, over a bare repository filled by the real git client: the merge-request object and
// its address, list filters, updates that keep absent merge options, notes, merges that the
// API never forces, close and reopen, and the fork, fork list, sync and upstream merge request
// answers; the fork form's redirect.
#include "server/mr/mr_api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "push_site.h"
#include "server/api_openapi.h"
#include "store/members.h"
#include "store/sessions.h"
#include "store/tokens.h"
#include "support/openapi_check.h"

namespace wendrix::server::testing {
namespace {

using json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

class MRAPI : public ::testing::Test {
 protected:
  MRAPI() {
    push_.site_.srv.HookBin = WENDRIX_BINARY;
    push_.Commit({{"a.txt", "one\ntwo\n"}});
    push_.Send("main");
    push_.Feature("feat", {{"a.txt", "one\n2\n"}});
    ann_ = token(push_.owner_.ID);
    auto bob = store::UpsertUser(st(), Ctx(), 77, "bob", "", false);
    EXPECT_TRUE(bob);
    bob_user_ = *bob;
    EXPECT_TRUE(
        store::SetMember(st(), Ctx(), store::ScopeKind::kRepo, push_.repo_.ID, "bob", "developer"));
    bob_ = token(bob->ID);
  }
  store::Store& st() { return push_.site_.Store(); }
  std::string token(std::int64_t user) {
    auto t = store::CreateToken(st(), Ctx(), user, "test");
    EXPECT_TRUE(t);
    return t ? *t : "";
  }
  struct Answer {
    int code = 0;
    json body;
    std::string text;  // The body as sent.
  };
  Answer call(const std::string& method, const std::string& path, const std::string& tok,
              const std::string& body = "") {
    http::Headers h{{"Authorization", "Bearer " + tok}};
    if (!body.empty()) h.Add("Content-Type", "application/json");
    auto w = push_.site_.Do(method, path, h, body);
    Answer a;
    a.code = w->Code();
    a.body = json::parse(w->Body(), nullptr, false);
    a.text = w->Body();
    return a;
  }
  static std::string mrs() { return "/api/v1/projects/ann/site/merge_requests"; }

  PushSite push_;
  store::User bob_user_;
  std::string ann_, bob_;
};

TEST_F(MRAPI, CreateReadListAndUpdate) {
  auto made = call("POST", mrs(), bob_, R"({"title":"Feature","source_branch":"feat"})");
  ASSERT_EQ(made.code, 201) << made.body.dump();
  EXPECT_EQ(made.body.size(), 16u);
  EXPECT_EQ(made.body["iid"], 1);
  EXPECT_EQ(made.body["remove_source_branch"], true);
  EXPECT_EQ(made.body["squash"], false);
  EXPECT_EQ(made.body["target_branch"], "main");
  EXPECT_EQ(made.body["web_url"], "http://127.0.0.1:3000/ann/site/-/merge-requests/1");
  EXPECT_EQ(call("POST", mrs(), bob_, "{").code, 400);

  const struct {
    std::string query;
    std::size_t want;
  } kLists[] = {{"", 1},
                {"?state=all", 1},
                {"?state=%20open%20", 1},
                {"?state=opened", 0},
                {"?source_branch=feat", 1},
                {"?target_branch=feat", 0}};
  for (const auto& c : kLists) {
    auto list = call("GET", mrs() + c.query, bob_);
    EXPECT_EQ(list.code, 200);
    EXPECT_EQ(list.body.size(), c.want) << c.query;
  }
  auto padded = call("GET", mrs() + "/001", bob_);
  EXPECT_EQ(padded.body["iid"], 1) << padded.code << padded.body.dump();
  EXPECT_EQ(call("GET", mrs() + "/7a", bob_).code, 404);

  // Only squash sent: the other options stay; the description is cleared.
  ASSERT_EQ(call("PUT", mrs() + "/1", bob_,
                 R"({"title":"Feature","description":"d","squash_commit_message":"keep me"})")
                .code,
            200);
  auto put = call("PUT", mrs() + "/1", bob_, R"({"title":"Feature","squash":true})");
  ASSERT_EQ(put.code, 200) << put.body.dump();
  EXPECT_EQ(put.body["squash"], true);
  EXPECT_EQ(put.body["remove_source_branch"], true);
  EXPECT_EQ(put.body["squash_commit_message"], "keep me");
  EXPECT_EQ(put.body["description"], "");
  auto untitled = call("PUT", mrs() + "/1", bob_, R"({"description":"x"})");
  EXPECT_EQ(untitled.code, 400);
  EXPECT_EQ(untitled.body["message"], "a merge request needs a title");
}

TEST_F(MRAPI, NotesMergeCloseAndReopen) {
  ASSERT_EQ(
      call("POST", mrs(), bob_, R"({"title":"Feature","source_branch":"feat","draft":true})").code,
      201);
  auto zero =
      call("POST", mrs() + "/1/notes", bob_, R"({"body":"x","path":"a.txt","line_start":0})");
  EXPECT_EQ(zero.code, 400);
  EXPECT_EQ(zero.body["message"], "those lines are not in the file");
  auto note =
      call("POST", mrs() + "/1/notes", bob_,
           R"({"body":"```suggestion\ntwo\n```","path":"a.txt","line_start":2,"line_end":2})");
  ASSERT_EQ(note.code, 201) << note.body.dump();
  auto notes = call("GET", mrs() + "/1/notes", bob_);
  ASSERT_EQ(notes.body.size(), 1u);
  EXPECT_EQ(notes.body[0]["suggestion"], "two");
  EXPECT_EQ(notes.body[0]["file_path"], "a.txt");

  // A draft blocks a merge, for a maintainer too; the options sent are stored all the same.
  auto blocked = call("POST", mrs() + "/1/merge", ann_, R"({"remove_source_branch":false})");
  EXPECT_EQ(blocked.code, 409);
  EXPECT_THAT(blocked.body["message"].get<std::string>(), HasSubstr("draft"));
  EXPECT_EQ(call("GET", mrs() + "/1", ann_).body["remove_source_branch"], false);

  ASSERT_TRUE(store::SetDraft(st(), Ctx(), 1, false));
  // A number that fits no id is the wrong type, never wrapped into another id.
  for (const std::string too_big : {"9223372036854775808", "18446744073709551615"}) {
    auto refused =
        call("POST", mrs() + "/1/reviews/dismiss", ann_, R"({"user_id":)" + too_big + "}");
    EXPECT_EQ(refused.code, 400) << too_big;
    EXPECT_EQ(refused.body["message"], "invalid json") << too_big;
    auto ids = call("POST", mrs() + "/1/suggestions", bob_, R"({"ids":[)" + too_big + "]}");
    EXPECT_EQ(ids.code, 400) << too_big;
    EXPECT_EQ(ids.body["message"], "invalid json") << too_big;
  }
  // bob's suggestion asked for changes; a maintainer sets that aside.
  auto dismissed = call("POST", mrs() + "/1/reviews/dismiss", ann_,
                        R"({"user_id":)" + std::to_string(bob_user_.ID) + "}");
  EXPECT_EQ(dismissed.body, (json{{"status", "dismissed"}}));
  EXPECT_EQ(call("POST", mrs() + "/1/reviews/dismiss", bob_, R"({"user_id":1})").code, 403);
  auto id = note.body["id"].get<std::int64_t>();
  auto applied =
      call("POST", mrs() + "/1/suggestions", bob_,
           R"({"title":"Apply","ids":[)" + std::to_string(id) + "," + std::to_string(id) + "]}");
  ASSERT_EQ(applied.code, 200) << applied.body.dump();
  EXPECT_EQ(applied.body["applied"], 2);

  auto merged = call("POST", mrs() + "/1/merge", ann_, "");
  ASSERT_EQ(merged.code, 200) << merged.body.dump();
  // The keys in the answer's own order.
  EXPECT_EQ(merged.text,
            R"({"state":"merged","source_branch_removed":false,"source_branch_skip":"disabled",)"
            R"("web_url":"http://127.0.0.1:3000/ann/site/-/merge-requests/1"})"
            "\n");
  EXPECT_EQ(call("POST", mrs() + "/1/close", ann_).code, 404);
  EXPECT_EQ(call("POST", mrs() + "/1/reopen", ann_).code, 404);
  EXPECT_EQ(call("POST", mrs() + "/1/reviews", ann_, R"({"status":"approved"})").code, 404);
  EXPECT_EQ(call("POST", mrs() + "/1/notes", bob_, R"({"body":"after"})").code, 201);

  push_.Feature("two", {{"b.txt", "b\n"}});
  ASSERT_EQ(call("POST", mrs(), bob_, R"({"title":"Two","source_branch":"two"})").code, 201);
  auto closed = call("POST", mrs() + "/2/close", bob_);
  EXPECT_EQ(closed.body, (json{{"state", "closed"},
                               {"web_url", "http://127.0.0.1:3000/ann/site/-/merge-requests/2"}}));
  EXPECT_EQ(call("POST", mrs() + "/2/reopen", bob_).body["state"], "open");
}

TEST_F(MRAPI, ForksThroughTheAPIAndTheForm) {
  auto fork = call("POST", "/api/v1/projects/ann/site/fork", bob_, "");
  ASSERT_EQ(fork.code, 201) << fork.body.dump();
  EXPECT_EQ(fork.body["path"], "bob/site");
  EXPECT_EQ(fork.body["forked_from"], "ann/site");
  EXPECT_EQ(fork.body["visibility"], "private");
  auto list = call("GET", "/api/v1/projects/ann/site/forks", bob_);
  ASSERT_EQ(list.code, 200);
  ASSERT_EQ(list.body.size(), 1u);
  EXPECT_FALSE(list.body[0].contains("forked_from"));
  EXPECT_EQ(call("POST", "/api/v1/projects/ann/site/fork", bob_, "[").code, 400);

  auto sync = call("POST", "/api/v1/projects/bob/site/sync-upstream", bob_, R"({"branch":"feat"})");
  ASSERT_EQ(sync.code, 200) << sync.body.dump();
  EXPECT_EQ(sync.body["up_to_date"], true);
  EXPECT_EQ(sync.body.size(), 4u);

  auto up = call("POST", "/api/v1/projects/bob/site/upstream-merge-requests", bob_,
                 R"({"source_branch":"feat","title":"From my fork"})");
  ASSERT_EQ(up.code, 201) << up.body.dump();
  auto fork_repo = store::RepoByPath(st(), Ctx(), "bob", "site");
  ASSERT_TRUE(fork_repo);
  EXPECT_EQ(up.body["source_branch"], "forks/" + std::to_string(fork_repo->ID) + "/feat");
  EXPECT_EQ(up.body["source_project_branch"], "feat");
  EXPECT_EQ(up.body["source_project"], "bob/site");
  EXPECT_EQ(up.body["target_branch"], "main");

  // The form: 303 to the new fork with its notice.
  auto signed_in = store::CreateSession(st(), Ctx(), bob_user_.ID, "provider-token",
                                        base::Now() + std::chrono::hours(1));
  ASSERT_TRUE(signed_in);
  const store::Session& bob = *signed_in;
  auto w = push_.site_.Do("POST", "/ann/site/-/fork", {{"Cookie", "wendrix_session=" + bob.ID}},
                          "csrf=" + bob.CSRF + "&namespace=&name=second");
  EXPECT_EQ(w->Code(), 303);
  EXPECT_EQ(w->SentHeaders().Get("Location"), "/bob/second");
  auto page = push_.site_.Do("GET", "/ann/site/-/forks", {{"Cookie", "wendrix_session=" + bob.ID}});
  EXPECT_THAT(page->Body(), HasSubstr("href=\"/bob/second\""));
  // The overview offers the fork dialog, and on the fork the sync form to its developers.
  auto overview = push_.site_.Do("GET", "/ann/site", {{"Cookie", "wendrix_session=" + bob.ID}});
  EXPECT_THAT(overview->Body(), HasSubstr("data-fork-form"));
  auto own = push_.site_.Do("GET", "/bob/site", {{"Cookie", "wendrix_session=" + bob.ID}});
  EXPECT_THAT(own->Body(), HasSubstr("data-sync-form"));
  EXPECT_THAT(own->Body(), HasSubstr("Fork of <a href=\"/ann/site\">ann/site</a>"));
  ASSERT_TRUE(store::RemoveMember(st(), Ctx(), store::ScopeKind::kRepo, push_.repo_.ID, "bob"));
  own = push_.site_.Do("GET", "/bob/site", {{"Cookie", "wendrix_session=" + bob.ID}});
  EXPECT_THAT(own->Body(), Not(HasSubstr("data-sync-form")));
}

// The fork, the fork list and the merge request opened from a fork answer as the API document
// says, member for member: the fork as a project with its upstream, and the request from the
// fork as the merge request it opened in the upstream (the document gave it a project's schema,
// with an "owner/name" field no answer carries).
TEST_F(MRAPI, ForkAnswersAreWhatTheDocumentDescribes) {
  const json doc = json(openAPIDoc());
  auto check = [&](const std::string& method, const std::string& path, const std::string& target,
                   const std::string& body, int code) {
    auto a = call(method, "/api/v1" + target, bob_, body);
    ASSERT_EQ(a.code, code) << target << ": " << a.text;
    const json& documented = doc["paths"][path][base::ToLower(method)]["responses"];
    ASSERT_TRUE(documented.contains(std::to_string(code))) << method << " " << path;
    const json& schema = documented[std::to_string(code)]["content"]["application/json"]["schema"];
    EXPECT_THAT(wendrix::testing::CheckValue(doc, schema, a.body), ::testing::IsEmpty())
        << method << " " << target << ": " << a.text;
  };
  check("POST", "/projects/{owner}/{repo}/fork", "/projects/ann/site/fork", "", 201);
  check("GET", "/projects/{owner}/{repo}/forks", "/projects/ann/site/forks", "", 200);
  check("POST", "/projects/{owner}/{repo}/upstream-merge-requests",
        "/projects/bob/site/upstream-merge-requests",
        R"({"source_branch":"feat","title":"From my fork"})", 201);
}

}  // namespace
}  // namespace wendrix::server::testing
