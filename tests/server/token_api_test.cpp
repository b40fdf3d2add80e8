// What jobs and scripts read with tokens: the plain-text job log, commit diff and merge-request
// diff with their token rules; the pipeline file, the presets and the releases of the JSON API;
// asset downloads as attachments.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/strings.h"
#include "gitrepo/bare.h"
#include "release_site.h"
#include "store/ci/job_tokens.h"
#include "store/ci/jobs.h"
#include "store/ci/pipelines.h"
#include "store/groups.h"
#include "store/merge_requests.h"
#include "store/secrets.h"
#include "store/tokens.h"
#include "support/gitfixture.h"

namespace wendrix::server::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Reads and writes through the token-protected endpoints and checks who gets what: job logs,
// diffs, the pipeline file, presets and releases. The constructor prepares a public and a private
// repository and gives the private one real commits. JobOf() and Token() produce the two kinds of
// credentials, a job's and a person's, and Get() and Send() put them into requests that the site
// answers in process. The tests then compare the status and body, mostly over tables whose rows
// differ in one condition.
class TokenAPI : public ::testing::Test {
 protected:
  TokenAPI() {
    open_ = rs_.Repo("open", "public", "");
    shut_ = rs_.Repo("shut", "private", "");
    // Two commits on main of "shut", and a branch "topic" with a third.
    wendrix::testing::RepoBuilder work(rs_.site.dir.Sub("work-shut"));
    work.Write("a.txt", "one\n");
    first_ = work.Commit("first", 1'700'000'000);
    // The branch starts at the first commit, so the difference between main and topic is exactly
    // the added line "two", which the diff tests look for.
    work.Branch("topic", "HEAD");
    work.Checkout("topic");
    work.Write("a.txt", "one\ntwo\n");
    topic_ = work.Commit("second", 1'700'000'100);
    // Written with update-ref because git's branch command refuses a name that starts with a dash.
    // HEAD is topic here, so -x points at a real commit, and the 404 expected for it later is
    // about the name and not about a missing branch.
    wendrix::testing::Git({"-C", work.work(), "update-ref", "refs/heads/-x", "HEAD"});
    // Switches back so that main is the current branch when the bare copy is made in the place
    // where the site looks for ann/shut.
    work.Checkout("main");
    work.Bare(*gitrepo::Dir(rs_.Storage(), "ann", "shut"));
  }

  // A job of the repository with its log and token; running unless said otherwise.
  std::pair<std::int64_t, std::string> JobOf(const store::Repo& repo, const std::string& log,
                                             const std::string& status = "running") {
    auto id =
        store::CreatePipeline(rs_.st(), Ctx(), repo.ID, first_, "refs/heads/main", "push", "ann",
                              "first", {{.Name = "j", .Stage = "test", .Script = "x"}});
    EXPECT_TRUE(id);
    auto jobs = store::JobsByPipeline(rs_.st(), Ctx(), *id);
    EXPECT_TRUE(jobs && !jobs->empty());
    const std::int64_t job = (*jobs)[0].ID;
    // The status is written straight into the table, so a job can be "running" or "success"
    // without a runner having taken it.
    EXPECT_TRUE(rs_.st().Exec(Ctx(), "UPDATE jobs SET status = ? WHERE id = ?", {status, job}));
    EXPECT_TRUE(store::AppendJobLog(rs_.st(), Ctx(), job, log));
    // A token is issued for finished jobs as well; the log test needs one to show that it is no
    // longer accepted.
    auto token = store::CreateJobToken(rs_.st(), Ctx(), job);
    EXPECT_TRUE(token);
    return {job, token ? *token : ""};
  }
  // Without named scopes the token passes the reads and writes tested below, whereas one limited
  // to "runners" is refused on a diff. A failure returns an empty string, which Get() and Send()
  // treat as no credentials at all.
  std::string Token(const std::string& who, const std::string& scopes = "") {
    auto t = store::IssueToken(rs_.st(), Ctx(), rs_.people[who].UserID, {"t", scopes, {}});
    EXPECT_TRUE(t) << t.error().Text();
    return t ? t->Token : "";
  }
  // An empty bearer adds no Authorization header, which is how a caller without a token is played.
  // The headers are taken by value, so adding to them does not change a table row.
  std::unique_ptr<http::Recorder> Get(const std::string& path, const std::string& bearer,
                                      http::Headers h = {}) {
    if (!bearer.empty()) h.Set("Authorization", "Bearer " + bearer);
    return rs_.site.site->Do("GET", path, h);
  }
  // The body is always the text of a JSON value, so an empty request cannot be sent this way; the
  // lint test builds that one itself.
  std::unique_ptr<http::Recorder> Send(const std::string& method, const std::string& path,
                                       const std::string& bearer, const nlohmann::json& body) {
    http::Headers h;
    if (!bearer.empty()) h.Set("Authorization", "Bearer " + bearer);
    h.Set("Content-Type", "application/json");
    return rs_.site.site->Do(method, path, h, body.dump());
  }

  ReleaseSite rs_;
  store::Repo open_, shut_;
  std::string first_, topic_;
};

TEST_F(TokenAPI, TextEndpointsTakeBearerTokensByTheirRules) {
  // The two values sit on either side of the masking limit: "eight-by" has 8 characters and is
  // hidden in the log, "seven-b" has 7 and stays readable.
  ASSERT_TRUE(store::CreateSecret(rs_.st(), Ctx(), store::ScopeKind::kRepo, shut_.ID, "LONG",
                                  "eight-by", false, store::SecretKind::kVisible));
  ASSERT_TRUE(store::CreateSecret(rs_.st(), Ctx(), store::ScopeKind::kRepo, shut_.ID, "SHORT",
                                  "seven-b", false, store::SecretKind::kVisible));
  // Three jobs for three cases: one running, one finished in the same repository, and one running
  // in another repository.
  auto [job, running] = JobOf(shut_, "say eight-by and seven-b\n");
  auto [done_job, finished] = JobOf(shut_, "x\n", "success");
  auto [other_job, elsewhere] = JobOf(open_, "x\n");
  const std::string log = "/api/v1/repos/ann/shut/jobs/" + std::to_string(job) + "/log";
  const std::string diff = "/api/v1/repos/ann/shut/commits/" + topic_.substr(0, 7) + "/diff";
  http::Headers private_token;
  private_token.Set("PRIVATE-TOKEN", Token("ann"));
  struct Case {
    std::string name, path, bearer;
    int status;
    std::string text;
    http::Headers headers = {};
  };
  // The statuses carry the rule: 401 for a credential that is missing or not accepted, 403 for a
  // known user whose token lacks the scope, and 404 for what the caller may not know about or what
  // does not exist. A running job's token reaches the whole repository, including the log of a
  // finished job, while the finished job's own token is refused.
  const Case kCases[] = {
      {"no token", log, "", 401, "token is missing"},
      {"PRIVATE-TOKEN is read as everywhere in the API", log, "", 200, "say [MASKED]",
       private_token},
      {"a running job of the repository", log, running, 200, "say [MASKED] and seven-b"},
      {"another job's token reads this job",
       "/api/v1/repos/ann/shut/jobs/" + std::to_string(done_job) + "/log", running, 200, "x"},
      {"a finished job", log, finished, 401, "token is invalid"},
      {"a job of another repository", log, elsewhere, 401, "token is invalid"},
      {"an unknown token", log, "nonsense", 401, "token is invalid"},
      {"a reader", log, Token("reader"), 200, "[MASKED]"},
      // A private repository stays unknown to those who may not read it.
      {"a stranger on a private repository", diff, Token("stranger"), 404, "404 page not found"},
      {"a runners-only token", diff, Token("ann", "runners"), 403, "required scope"},
      {"a stranger on a public repository", "/api/v1/repos/ann/open/commits/abcdef1/diff",
       Token("stranger"), 404, "404 page not found"},
      {"another repository's job",
       "/api/v1/repos/ann/shut/jobs/" + std::to_string(other_job) + "/log", running, 404,
       "404 page not found"},
      {"commit diff by 7 digits", diff, running, 200, "+two"},
      {"6 digits", "/api/v1/repos/ann/shut/commits/" + topic_.substr(0, 6) + "/diff", running, 404,
       "404 page not found"},
      {"65 digits", "/api/v1/repos/ann/shut/commits/" + std::string(65, 'a') + "/diff", running,
       404, "404 page not found"},
      {"not hexadecimal", "/api/v1/repos/ann/shut/commits/abcdefg/diff", running, 404,
       "404 page not found"},
      {"no such repository", "/api/v1/repos/ann/none/jobs/1/log", running, 404,
       "404 page not found"},
  };
  for (const Case& c : kCases) {
    auto res = Get(c.path, c.bearer, c.headers);
    EXPECT_EQ(res->Code(), c.status) << c.name << ": " << res->Body();
    EXPECT_THAT(res->Body(), HasSubstr(c.text)) << c.name;
    // Refusals are plain text too, so a script reading these endpoints never has to parse another
    // format.
    EXPECT_THAT(res->Header().Get("Content-Type"), HasSubstr("text/plain")) << c.name;
  }
  // Finding [MASKED] does not prove that the value is gone everywhere, so its absence is checked
  // separately.
  EXPECT_THAT(Get(log, running)->Body(), Not(HasSubstr("eight-by")));

  // A group's repository: the group's secrets are masked too, as they are when read.
  auto team =
      store::CreateGroup(rs_.st(), Ctx(), rs_.people["ann"].UserID, "Team", "team", "", "readonly");
  ASSERT_TRUE(team) << team.error().Text();
  auto theirs = store::CreateRepo(rs_.st(), Ctx(), store::RepoOwner::kGroup, team->ID, "svc", "",
                                  "main", "private");
  ASSERT_TRUE(theirs);
  // The log is stored before either secret exists. The first read shows it unchanged and the
  // second shows it masked, so masking happens on reading, with the secrets of that moment, and
  // also covers text written earlier.
  auto [team_job, team_token] = JobOf(*theirs, "group-secret-1 and repo-secret-1\n");
  const std::string team_log = "/api/v1/repos/team/svc/jobs/" + std::to_string(team_job) + "/log";
  EXPECT_EQ(Get(team_log, team_token)->Body(), "group-secret-1 and repo-secret-1\n");
  // The repository only inherits this secret from its group, and the secret is write-only; neither
  // keeps its value from being masked.
  ASSERT_TRUE(store::CreateSecret(rs_.st(), Ctx(), store::ScopeKind::kGroup, team->ID, "G",
                                  "group-secret-1", true, store::SecretKind::kWriteOnly));
  ASSERT_TRUE(store::CreateSecret(rs_.st(), Ctx(), store::ScopeKind::kRepo, theirs->ID, "R",
                                  "repo-secret-1", false, store::SecretKind::kVisible));
  EXPECT_EQ(Get(team_log, team_token)->Body(), "[MASKED] and [MASKED]\n");

  // A merge request's three-dot diff; a source unusable as a revision gives 404.
  auto mr = store::CreateMergeRequest(rs_.st(), Ctx(), shut_.ID, rs_.people["ann"].UserID, "t", "",
                                      "topic", "main");
  ASSERT_TRUE(mr);
  auto res =
      Get("/api/v1/repos/ann/shut/merge-requests/" + std::to_string(mr->Number) + "/diff", running);
  EXPECT_EQ(res->Code(), 200);
  EXPECT_THAT(res->Body(), HasSubstr("+two"));
  auto dash = store::CreateMergeRequest(rs_.st(), Ctx(), shut_.ID, rs_.people["ann"].UserID, "t",
                                        "", "-x", "main");
  ASSERT_TRUE(dash);
  EXPECT_EQ(Get("/api/v1/repos/ann/shut/merge-requests/" + std::to_string(dash->Number) + "/diff",
                running)
                ->Code(),
            404);
}

TEST_F(TokenAPI, PipelineFileReadSavedAndLinted) {
  const std::string ann = Token("ann");
  const std::string file = "/api/v1/projects/ann/shut/ci/file";
  // A ref that cannot be used as a revision reads like a missing file: status 200 with an empty
  // body, not an error.
  auto empty = Get(file + "?ref=-x", ann);
  EXPECT_EQ(empty->Code(), 200);
  EXPECT_EQ(empty->Body(), "");
  const std::string text = "t:\n  image: busybox\n  script: [x]\n";
  auto saved =
      Send("PUT", file, ann,
           {{"branch", "ci"}, {"message", "add ci"}, {"content", text}, {"open_mr", true}});
  ASSERT_EQ(saved->Code(), 200) << saved->Body();
  auto first = nlohmann::json::parse(saved->Body());
  EXPECT_GT(first["merge_request"].get<int>(), 0);
  // A second save to the same branch with changed content must return the number of the merge
  // request already open, not open another one.
  auto again =
      Send("PUT", file, ann,
           {{"branch", "ci"}, {"message", "again"}, {"content", text + "#\n"}, {"open_mr", true}});
  ASSERT_EQ(again->Code(), 200) << again->Body();
  EXPECT_EQ(nlohmann::json::parse(again->Body())["merge_request"], first["merge_request"]);
  // The text comes back trimmed, so the line feed after the added # is missing from the expected
  // body.
  EXPECT_EQ(Get(file + "?ref=ci", ann)->Body(), base::Trim(text + "#\n"));
  struct Case {
    std::string name;
    std::string token;
    nlohmann::json body;
    int status;
    std::string text;
  };
  // The rows that should reach the checks on message, size or rights each name a new branch, so an
  // earlier save cannot influence them. Without open_mr the answer holds 0 as the merge request's
  // number. A branch equal to its base is refused, as are a message with a line break and a
  // content of 200001 characters.
  const Case kCases[] = {
      {"no merge request",
       ann,
       {{"branch", "b2"}, {"message", "m"}, {"content", text}},
       200,
       "\"merge_request\":0"},
      {"branch is the base",
       ann,
       {{"branch", "main"},
        {"base", "main"},
        {"message", "m"},
        {"content", text},
        {"open_mr", true}},
       400,
       "That branch name cannot be used."},
      {"two-line message",
       ann,
       {{"branch", "b3"}, {"message", "a\nb"}, {"content", text}},
       400,
       "A commit message is required."},
      {"too long",
       ann,
       {{"branch", "b4"}, {"message", "m"}, {"content", std::string(200001, '#')}},
       400,
       "The file could not be committed."},
      {"a reader",
       Token("reader"),
       {{"branch", "b5"}, {"message", "m"}, {"content", text}},
       403,
       "no access"},
  };
  for (const Case& c : kCases) {
    auto res = Send("PUT", file, c.token, c.body);
    EXPECT_EQ(res->Code(), c.status) << c.name << ": " << res->Body();
    EXPECT_THAT(res->Body(), HasSubstr(c.text)) << c.name;
  }

  auto clean = Send("POST", "/api/v1/projects/ann/shut/ci/lint", ann, {{"body", text}});
  ASSERT_EQ(clean->Code(), 200) << clean->Body();
  auto lint = nlohmann::json::parse(clean->Body());
  EXPECT_EQ(lint["statusClass"], "passed");
  EXPECT_EQ(lint["errors"], 0);
  // An empty array is expected, not null, so that a caller can loop over the findings without a
  // special case.
  EXPECT_EQ(lint["issues"], nlohmann::json::array());
  EXPECT_TRUE(lint["bad"].is_null());
  // An empty text is linted as the editor lints it: no findings.
  for (const std::string ref : {"", "main"}) {
    auto empty =
        Send("POST", "/api/v1/projects/ann/shut/ci/lint", ann, {{"body", ""}, {"ref", ref}});
    ASSERT_EQ(empty->Code(), 200) << ref << ": " << empty->Body();
    auto none = nlohmann::json::parse(empty->Body());
    EXPECT_EQ(none["status"], "No issues found") << ref;
    EXPECT_EQ(none["statusClass"], "passed") << ref;
    EXPECT_EQ(none["issues"], nlohmann::json::array()) << ref;
    // Even an empty text counts as one line, hence an array with one empty string and not an empty
    // array.
    EXPECT_EQ(none["lines"], nlohmann::json::array({""})) << ref;
  }
  auto big =
      Send("POST", "/api/v1/projects/ann/shut/ci/lint", ann, {{"body", std::string(200001, '#')}});
  EXPECT_EQ(big->Code(), 400);
  // A request without a text to lint is refused, never answered as a clean file.
  const struct {
    const char* name;
    std::string body;
  } kNothing[] = {
      {"the text under another name", nlohmann::json{{"content", text}}.dump()},
      {"a null text", nlohmann::json{{"body", nullptr}}.dump()},
      {"an empty object", "{}"},
      {"an empty request", ""},
  };
  for (const auto& c : kNothing) {
    http::Headers h;
    h.Set("Authorization", "Bearer " + ann);
    h.Set("Content-Type", "application/json");
    auto res = rs_.site.site->Do("POST", "/api/v1/projects/ann/shut/ci/lint", h, c.body);
    EXPECT_EQ(res->Code(), 400) << c.name << ": " << res->Body();
    EXPECT_THAT(res->Body(), HasSubstr("\"invalid json\"")) << c.name;
  }
}

TEST_F(TokenAPI, PresetsForAnyCaller) {
  auto res = Get("/api/v1/ci/presets", "");
  ASSERT_EQ(res->Code(), 200) << res->Body();
  auto list = nlohmann::json::parse(res->Body());
  // Stops the test before list[0] is used on an empty list.
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list[0]["name"], "wendrix/base");
  EXPECT_EQ(list[0]["direct"], "");
}

TEST_F(TokenAPI, ReleasesListedAndDownloadedByWhoMaySeeThem) {
  // The two repositories are mirror images: in this one the code is private and the releases are
  // public, in the next one it is the other way round. The results below show that the releases'
  // own setting decides, not the repository's.
  store::Repo only = rs_.Repo("only", "private", "public");
  store::Repo hidden = rs_.Repo("hidden", "public", "private");
  // The names are chosen for the download header: one holds double quotes, the other the two UTF-8
  // bytes C3 A9.
  rs_.Release(only, "v1", first_, {"a \"q\".txt", "caf\xc3\xa9.bin"});
  rs_.Release(hidden, "v1", first_, {"x"});
  auto anon = Get("/api/v1/projects/ann/only/releases", "");
  ASSERT_EQ(anon->Code(), 200) << anon->Body();
  auto list = nlohmann::json::parse(anon->Body());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["tag"], "v1");
  // Someone who may see the releases but not the private code gets no commit hash; the reader's
  // token further down does get it.
  EXPECT_FALSE(list[0].contains("commit"));
  EXPECT_EQ(list[0]["assets"].size(), 2u);
  EXPECT_EQ(anon->Header().Get("X-Total"), "1");
  auto member = Get("/api/v1/projects/ann/only/releases", Token("reader"));
  EXPECT_EQ(nlohmann::json::parse(member->Body())[0]["commit"], first_);
  EXPECT_EQ(Get("/api/v1/projects/ann/hidden/releases", "")->Code(), 404);
  // The asset x does exist in this release, so the 404 hides it from the visitor instead of
  // admitting it with a 403.
  EXPECT_EQ(Get("/api/v1/projects/ann/hidden/releases/v1/assets/x", "")->Code(), 404);
  EXPECT_EQ(Get("/api/v1/projects/ann/only/releases/v1/assets/none", "")->Code(), 404);

  // The API path and the web page's path must give the same answers, so both go through the same
  // checks.
  for (const std::string base :
       {"/api/v1/projects/ann/only/releases/v1/assets/", "/ann/only/-/releases/v1/assets/"}) {
    auto quoted = Get(base + "a%20%22q%22.txt", "");
    ASSERT_EQ(quoted->Code(), 200) << base;
    // The quotes are dropped from the offered name because they would end the quoted value early:
    // a "q".txt becomes a q.txt. The file is still found under its real name.
    EXPECT_EQ(quoted->Header().Get("Content-Disposition"), "attachment; filename=\"a q.txt\"");
    EXPECT_EQ(quoted->Header().Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(quoted->Body(), "a \"q\".txt of v1\n");
    auto accented = Get(base + "caf%C3%A9.bin", "");
    ASSERT_EQ(accented->Code(), 200) << base;
    // A name beyond ASCII is sent twice, once as raw bytes and once percent-encoded with its
    // character set in filename*. The plain name above gets only the first form.
    EXPECT_EQ(accented->Header().Get("Content-Disposition"),
              "attachment; filename=\"caf\xc3\xa9.bin\"; filename*=UTF-8''caf%C3%A9.bin");
  }
}

}  // namespace
}  // namespace wendrix::server::testing
