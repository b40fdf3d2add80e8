// The JSON API gateway in memory: where a token comes from, how each access mode treats each
// kind of caller (personal tokens with their scopes, job tokens, sessions, in-process calls),
// the JSON reader and writers, pagination, the index, in-process calls and the administration
// rows mounted from the table.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "http/router.h"
#include "server/admin/maintain.h"
#include "server/api_table.h"
#include "server/core/credentials.h"
#include "server/core/pipeline.h"
#include "server/git/git_http.h"
#include "site.h"
#include "store/ci/job_tokens.h"
#include "store/repos.h"
#include "store/tokens.h"

namespace wendrix::server {
namespace {

using json = nlohmann::json;
using testing::Ctx;
using ::testing::HasSubstr;
using testing::Site;

// Builds the standard header value, the base64 form of "user:password". The token travels in the
// password part.
std::string basic(const std::string& user, const std::string& password) {
  return "Basic " + base::Base64Encode(user + ":" + password);
}

// Only the headers are examined, so no site or store is needed. PRIVATE-TOKEN is looked at first
// and Authorization, bearer or basic, after it.
TEST(APITokenSources, FirstNonEmptySourceWins) {
  struct Case {
    const char* name;
    http::Headers headers;
    std::string want;
  };
  // Trimming differs by source: " first " in PRIVATE-TOKEN and a padded bearer value lose their
  // blanks, while a basic password keeps them. A PRIVATE-TOKEN of blanks counts as empty, so the
  // bearer value behind it is used.
  const Case kCases[] = {
      {"bearer in any case with extra blanks", {{"Authorization", "bEaReR  tok "}}, "tok"},
      {"bearer keeps the value's case", {{"Authorization", "BEARER AbC"}}, "AbC"},
      {"the bare word", {{"Authorization", "Bearer"}}, ""},
      {"bearer with nothing after it", {{"Authorization", "Bearer "}}, ""},
      {"another scheme", {{"Authorization", "Token abc"}}, ""},
      {"basic password with any user", {{"Authorization", basic("anyone", "wx_1")}}, "wx_1"},
      {"basic password untrimmed", {{"Authorization", basic("u", " p ")}}, " p "},
      {"basic with an empty password", {{"Authorization", basic("u", "")}}, ""},
      {"PRIVATE-TOKEN before bearer",
       {{"PRIVATE-TOKEN", " first "}, {"Authorization", "Bearer second"}},
       "first"},
      {"blank PRIVATE-TOKEN falls through",
       {{"PRIVATE-TOKEN", "   "}, {"Authorization", "Bearer second"}},
       "second"},
      {"none", {}, ""},
  };
  for (const auto& c : kCases) {
    auto r = http::Request::Make("GET", "/api/v1/user", c.headers);
    EXPECT_EQ(tokenFrom(r), c.want) << c.name;
  }
  auto r = http::Request::Make("GET", "/", {{"Authorization", basic("u", "pw")}});
  // bearerToken is narrower than tokenFrom, which does take the password out of a basic header.
  EXPECT_EQ(bearerToken(r), "") << "a basic header has no bearer value";
}

// What the test handler saw: the actor, the identity and the language of the request.
struct Seen {
  // Also the value for a handler that ran without an actor, so this field alone cannot show
  // whether the handler was reached; the user field can.
  std::string via = "(none)";
  // Means that the handler did not run. A handler that ran stores apiUser's id, which is 0 for a
  // caller without a user.
  std::int64_t user = -1;
  bool signed_in = false;
  std::string role;
};

// A server with users, tokens and a running job, and a router of test rows, one per mode.
class APIGate : public ::testing::Test {
 protected:
  // Users come first, then repositories, tokens, the job and at last the router. This is SetUp and
  // not a constructor so that ASSERT can stop the test when the groundwork fails.
  void SetUp() override {
    root = user("root");  // The first user is the installation administrator.
    // Ann's language is German, which is how later tests tell that a refusal was written for the
    // authenticated user and not for the request alone.
    ann = user("ann", "de");
    mine = repo(ann, "mine");
    // Kept in a static field as well, because the handler seen() is a static function and cannot
    // reach the fixture's members.
    mineID_ = mine.ID;
    other = repo(ann, "other");
    annToken = issue(ann, "api");
    readToken = issue(ann, "read_api");
    runnersToken = issue(ann, "runners");
    // The UPDATE picks the token by the highest id, so it must follow this issue() directly;
    // another token issued in between would be the one to expire.
    expired = issue(ann, "api");
    exec(
        "UPDATE access_tokens SET expires_at = '2020-01-01T00:00:00Z' WHERE id = "
        "(SELECT MAX(id) FROM access_tokens)");
    // The same pattern again: the DELETE takes the newest row, which is this token. Ann is left
    // holding a string that no longer has a row.
    revoked = issue(ann, "api");
    exec("DELETE FROM access_tokens WHERE id = (SELECT MAX(id) FROM access_tokens)");
    exec(
        "INSERT INTO pipelines (id, repo_id, commit_sha, ref, status, created_at) VALUES "
        "(1, ?, 'c0ffee', 'refs/heads/main', 'running', '2026-01-01T00:00:00Z')",
        {mine.ID});
    exec(
        "INSERT INTO jobs (id, pipeline_id, repo_id, name, stage, position, status, image, "
        "script, needs_json, needs_set, variables_json, artifact_paths) VALUES (5, 1, ?, "
        "'test', 'test', 0, 'running', 'alpine', 'true', '[]', 0, '{}', '[]')",
        {mine.ID});
    // Needs the job row inserted above, with its fixed id 5. The job belongs to "mine", so that is
    // the one repository its token may read.
    auto job = store::CreateJobToken(site.Store(), Ctx(), 5);
    ASSERT_TRUE(job);
    jobToken = *job;

    // The "job" and "write" rows use GET together with a write scope. That separates two rules for
    // job tokens: a POST row refuses them with 401, while a GET row whose scope they lack answers
    // 403.
    const apiRoute rows[] = {
        {"GET", "/t/token/{owner}/{repo}", access::ScopeClass::kAPIRead, apiAuth::kToken, "", seen},
        {"POST", "/t/token/{owner}/{repo}", access::ScopeClass::kAPIWrite, apiAuth::kToken, "",
         seen},
        {"GET", "/t/account", access::ScopeClass::kAPIRead, apiAuth::kToken, "", seen},
        {"GET", "/t/public", access::ScopeClass::kAPIRead, apiAuth::kPublic, "", seen},
        {"GET", "/t/either/{owner}/{repo}", access::ScopeClass::kAPIRead, apiAuth::kPublicOrToken,
         "", seen},
        {"GET", "/t/job/{owner}/{repo}", access::ScopeClass::kAPIWrite, apiAuth::kTokenOrJob, "",
         seen},
        {"GET", "/t/runners/{owner}/{repo}", access::ScopeClass::kRunnersWrite, apiAuth::kToken, "",
         seen},
        {"GET", "/t/write/{owner}/{repo}", access::ScopeClass::kRepoWrite, apiAuth::kToken, "",
         seen},
    };
    // The rows are copied into the fixture before any handler is made, because the handlers keep
    // references to them and the local array is gone when SetUp returns. The vector must not grow
    // afterwards, or those references would dangle.
    rows_.assign(std::begin(rows), std::end(rows));
    for (const apiRoute& row : rows_) {
      ASSERT_TRUE(router_.Handle(std::string(row.Method) + " " + std::string(row.Path),
                                 [this, &row](http::ResponseWriter& w, http::Request& r) {
                                   // The gate decides first and calls row's handler, seen(), only
                                   // when the caller passes, so each test row goes through the
                                   // code under test.
                                   serveAPI(site.srv, w, r, row);
                                 }));
    }
  }

  // A plain static function, to fit the handler slot in apiRoute. It therefore reports through the
  // static last_, which call() resets before each request.
  static void seen(Server&, http::ResponseWriter& w, http::Request& r) {
    Seen s;
    if (const apiActor* a = actorOf(r)) s.via = a->Via;
    // The id is 0 when no user stands behind the call, as for a job. That keeps it apart from the
    // -1 of a handler that did not run.
    s.user = apiUser(r).ID;
    s.signed_in = who(r).OK;
    // Asked for "mine" whatever repository the request names. It is "readonly" for the job's token
    // and empty for a personal token, whose rights come from its user.
    s.role = jobRole(r, mineID_).Value();
    last_ = s;
    writeJSON(w, 200, json{{"ok", true}});
  }

  void exec(const std::string& sql, const store::Args& args = {}) {
    auto r = site.Store().Exec(Ctx(), sql, args);
    ASSERT_TRUE(r) << sql << ": " << r.error().Text();
  }
  // The user is read again at the end because the language is set after the upsert, and the first
  // copy would not show it.
  store::User user(const std::string& name, const std::string& lang = "") {
    auto u = store::UpsertUser(site.Store(), Ctx(), ++auth_, name, "", false);
    EXPECT_TRUE(u);
    if (!lang.empty()) {
      EXPECT_TRUE(store::SetLanguage(site.Store(), Ctx(), u->ID, lang));
    }
    return *store::UserByID(site.Store(), Ctx(), u->ID);
  }
  store::Repo repo(const store::User& owner, const std::string& name) {
    auto r = store::CreateRepo(site.Store(), Ctx(), store::RepoOwner::kUser, owner.ID, name, "",
                               "main", "private");
    EXPECT_TRUE(r) << r.error().Text();
    return *r;
  }
  // The scopes are passed as given, so a test can make a token as narrow as it needs. Each call
  // adds a row, which the "newest id" statements in SetUp count on.
  std::string issue(const store::User& u, const std::string& scopes) {
    auto t = store::IssueToken(site.Store(), Ctx(), u.ID, store::TokenRequest{"t", scopes, {}});
    EXPECT_TRUE(t) << t.error().Text();
    return t->Token;
  }
  // Sends the request through the router of test rows, not through the whole site. Resetting last_
  // first is what makes a user of -1 afterwards mean that this very request did not reach the
  // handler.
  std::unique_ptr<http::Recorder> call(const std::string& method, const std::string& target,
                                       http::Headers headers = {}) {
    last_ = Seen{};
    auto r = http::Request::Make(method, target, std::move(headers));
    auto w = std::make_unique<http::Recorder>();
    router_.ServeHTTP(*w, r);
    return w;
  }

  Site site;
  store::User root, ann;
  store::Repo mine, other;
  std::string annToken, readToken, runnersToken, expired, revoked, jobToken;
  static inline Seen last_;
  static inline std::int64_t mineID_ = 0;

 private:
  // Declared before router_ so that it is destroyed after it: the router's handlers hold
  // references into this vector.
  std::vector<apiRoute> rows_;
  http::Router router_;
  std::int64_t auth_ = 0;
};

// Each refusal is checked for its status and exact text and for not running the handler; each
// admitted call for the kind of actor the handler saw.
TEST_F(APIGate, EachModeTreatsEachCallerAsItShould) {
  auto bearer = [](const std::string& t) {
    return http::Headers{{"Authorization", "Bearer " + t}};
  };
  struct Case {
    const char* name;
    std::string method, target;
    http::Headers headers;
    int status;
    // Left empty for the HEAD row, whose body is then not compared.
    std::string message;  // Of a refusal.
    std::string via;      // Of a call that reached the handler.
  };
  // Also the answer for a token of a kind the API does not know, which is treated like no token.
  // Only a value that looks like a personal token but has no row gets "token is invalid".
  const std::string noToken = "a personal access token is required";
  const std::string noScope = "this token does not have the required scope";
  // One text for a wrong repository, a missing one, a row without a repository and a POST, so a
  // job's token cannot be used to find out which repositories exist.
  const std::string badJob = "job token is invalid";
  // On the public_or_token row, sending no token runs the handler anonymously, but a malformed one
  // is refused and does not fall back to that. The expired token is answered in English although
  // ann's language is German, because it does not authenticate her. A token_or_job row passes a
  // job token on without an actor and leaves the checking to the handler.
  const std::vector<Case> cases = {
      {"token row without a token", "GET", "/t/account", {}, 401, noToken, ""},
      {"token row with a token", "GET", "/t/account", bearer(annToken), 200, "", "token"},
      {"a token of another kind", "GET", "/t/account", bearer("wxr_" + std::string(64, 'a')), 401,
       noToken, ""},
      {"an unknown personal token", "GET", "/t/account", bearer("wx_" + std::string(64, 'a')), 401,
       "token is invalid", ""},
      {"a revoked token", "GET", "/t/account", bearer(revoked), 401, "token is invalid", ""},
      {"an expired token, in the language of the request", "GET", "/t/account", bearer(expired),
       401, "token is expired", ""},
      {"read_api on a read row", "GET", "/t/account", bearer(readToken), 200, "", "token"},
      {"read_api on a write row", "POST", "/t/token/ann/mine", bearer(readToken), 403, noScope, ""},
      {"runners only on an api_read row", "GET", "/t/account", bearer(runnersToken), 403, noScope,
       ""},
      {"runners only on a runners row", "GET", "/t/runners/ann/mine", bearer(runnersToken), 200, "",
       "token"},
      {"public row ignores a garbage token", "GET", "/t/public", bearer("garbage"), 200, "",
       "(none)"},
      {"public_or_token without a token runs anonymously",
       "GET",
       "/t/either/ann/mine",
       {},
       200,
       "",
       "(none)"},
      {"public_or_token with a malformed token", "GET", "/t/either/ann/mine", bearer("garbage"),
       401, noToken, ""},
      {"public_or_token with a token lacking the scope", "GET", "/t/either/ann/mine",
       bearer(runnersToken), 403, noScope, ""},
      {"job token reads its own repository", "GET", "/t/token/ann/mine", bearer(jobToken), 200, "",
       "job"},
      {"job token in PRIVATE-TOKEN",
       "GET",
       "/t/token/ann/mine",
       {{"PRIVATE-TOKEN", jobToken}},
       200,
       "",
       "job"},
      {"job token on another repository", "GET", "/t/token/ann/other", bearer(jobToken), 401,
       badJob, ""},
      {"job token on a missing repository", "GET", "/t/token/ann/gone", bearer(jobToken), 401,
       badJob, ""},
      {"job token on a row without a repository", "GET", "/t/account", bearer(jobToken), 401,
       badJob, ""},
      {"job token on a POST row", "POST", "/t/token/ann/mine", bearer(jobToken), 401, badJob, ""},
      {"job token with HEAD", "HEAD", "/t/token/ann/mine", bearer(jobToken), 401, "", ""},
      {"job token on a row its scopes do not satisfy", "GET", "/t/write/ann/mine", bearer(jobToken),
       403, noScope, ""},
      {"token_or_job hands a job token over unchecked", "GET", "/t/job/ann/other", bearer(jobToken),
       200, "", "(none)"},
      {"token_or_job checks a personal token's scope", "GET", "/t/job/ann/mine", bearer(readToken),
       403, noScope, ""},
  };
  for (const auto& c : cases) {
    auto w = call(c.method, c.target, c.headers);
    EXPECT_EQ(w->Code(), c.status) << c.name;
    // Checked before the branch on the status, because refusals must not be cached either.
    EXPECT_EQ(w->SentHeaders().Get("Cache-Control"), "no-store") << c.name;
    if (c.status != 200) {
      EXPECT_EQ(last_.user, -1) << c.name << ": the handler must not run";
      if (!c.message.empty()) {
        // A plain dump equals the API writer's output here because none of the messages holds a
        // character that the writer escapes. The line feed is part of every JSON answer.
        const std::string want = json{{"message", c.message}}.dump() + "\n";
        EXPECT_EQ(w->Body(), want) << c.name;
      }
      continue;
    }
    EXPECT_EQ(last_.via, c.via) << c.name;
  }
}

TEST_F(APIGate, CallersReachTheHandlerAsThemselves) {
  call("GET", "/t/account", {{"PRIVATE-TOKEN", annToken}});
  EXPECT_EQ(last_.user, ann.ID);
  EXPECT_TRUE(last_.signed_in) << "the token's user is the request's identity";
  // A job role is reported for jobs only; ann's own rights to the repository do not show up here.
  EXPECT_EQ(last_.role, "");

  call("GET", "/t/token/ann/mine", {{"Authorization", "Bearer " + jobToken}});
  // 0 and not -1: the handler did run, but there is no user behind the call.
  EXPECT_EQ(last_.user, 0) << "a job has no user";
  EXPECT_FALSE(last_.signed_in);
  EXPECT_EQ(last_.role, "readonly");

  // The job's token stops working when the job ends.
  exec("UPDATE jobs SET status = 'success' WHERE id = 5");
  auto w = call("GET", "/t/token/ann/mine", {{"Authorization", "Bearer " + jobToken}});
  EXPECT_EQ(w->Code(), 401);
  EXPECT_EQ(w->Body(), "{\"message\":\"job token is invalid\"}\n");
}

// A token the store could not read is the server's failure: logged, and answered 500 with a
// text that does not show the database's message.
TEST_F(APIGate, AStoreThatFailsToReadTheTokenIsTheServersFailure) {
  // Renaming the table makes the token lookup fail in the database instead of finding no row. The
  // two must be told apart: a missing row is the caller's 401, a failing query the server's 500.
  // The fixture builds a new Site for each test, so the table needs no renaming back.
  exec("ALTER TABLE access_tokens RENAME TO tokens_elsewhere");
  auto w = call("GET", "/t/account", {{"PRIVATE-TOKEN", annToken}});
  EXPECT_EQ(w->Code(), 500);
  EXPECT_EQ(w->Body(),
            "{\"message\":\"the server could not do this; the failure has been logged\"}\n");
  EXPECT_EQ(last_.user, -1) << "the handler must not run";
}

TEST_F(APIGate, TokensStampTheirLastUse) {
  call("GET", "/t/account", {{"PRIVATE-TOKEN", annToken}});
  auto tokens = store::ListTokens(site.Store(), Ctx(), ann.ID);
  ASSERT_TRUE(tokens);
  int stamped = 0;
  for (const auto& t : *tokens) stamped += base::IsZero(t.LastUsedAt) ? 0 : 1;
  // Ann holds several tokens from SetUp, so a count of exactly one shows that the call stamped the
  // token it used and left her others alone.
  EXPECT_EQ(stamped, 1);
}

// Through the whole site: the session never authenticates, languages, the router's answers
// and the administration rows.
TEST_F(APIGate, TheSiteAnswersThroughTheTable) {
  // Dutch, to show that the session still has an effect: it gives the refusal its language,
  // although it does not authenticate the call.
  store::User nls = user("nls", "nl");
  // Valid for another day, so the 401 cannot be blamed on an expired session.
  auto session = store::CreateSession(site.Store(), Ctx(), nls.ID, "provider-token",
                                      base::Now() + std::chrono::hours(24));
  ASSERT_TRUE(session);
  const http::Headers cookie = {{"Cookie", "wendrix_session=" + session->ID}};
  const http::Headers annKey = {{"PRIVATE-TOKEN", annToken}};
  const std::string rootToken = issue(root, "api");
  const http::Headers rootKey = {{"PRIVATE-TOKEN", rootToken}};
  struct Case {
    const char* name;
    std::string method, target;
    http::Headers headers;
    std::string body;
    int status;
    std::string want;  // Part of the body.
  };
  // The malformed "{" is sent by both users: ann gets 403 and root 400, so the right to act is
  // judged before the body. In the relative path row the reader ignores the trailing "more", which
  // leaves the path as the reason for the 400. An empty want matches any body.
  const std::vector<Case> cases = {
      {"a session alone, refused in its language", "GET", "/api/v1/user", cookie, "", 401,
       "{\"message\":\"een persoonlijk toegangstoken is vereist\"}\n"},
      {"the account row", "GET", "/api/v1/user", annKey, "", 200, "\"username\":\"ann\""},
      {"a handler's refusal in the caller's language", "GET", "/api/v1/admin/cache", annKey, "",
       403, "{\"message\":\"kein Zugriff\"}\n"},
      {"refused before the body is judged", "PUT", "/api/v1/admin/cache", annKey, "{", 403,
       "kein Zugriff"},
      {"a malformed body", "PUT", "/api/v1/admin/cache", rootKey, "{", 400,
       "{\"message\":\"invalid json\"}\n"},
      {"the cache status", "GET", "/api/v1/admin/cache", rootKey, "", 200, "\"enabled\":false"},
      {"a relative cache path", "PUT", "/api/v1/admin/cache", rootKey, "{\"path\":\"rel\"} more",
       400, "message"},
      {"clearing", "POST", "/api/v1/admin/cache/clear", rootKey, "", 200, "\"locations\":"},
      {"clearing as another user", "POST", "/api/v1/admin/cache/clear", annKey, "", 403,
       "kein Zugriff"},
      {"maintenance status", "GET", "/api/v1/admin/git-maintenance", rootKey, "", 200,
       "\"running\":false"},
      {"maintenance with a bad body", "POST", "/api/v1/admin/git-maintenance", rootKey, "[1]", 400,
       "invalid json"},
      {"another method", "DELETE", "/api/v1/user", annKey, "", 405, ""},
      {"no such path", "GET", "/api/v1/nothing", annKey, "", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    http::Headers h = c.headers;
    // Set only with a body, so the requests without one go out as a client would send them.
    if (!c.body.empty()) h.Set("Content-Type", "application/json");
    auto w = site.Do(c.method, c.target, h, c.body);
    EXPECT_EQ(w->Code(), c.status) << c.name << ": " << w->Body();
    EXPECT_THAT(w->Body(), HasSubstr(c.want)) << c.name;
  }
  auto w = site.Do("DELETE", "/api/v1/user", annKey);
  // A 405 also has to name the methods that the path does accept.
  EXPECT_THAT(w->SentHeaders().Get("Allow"), HasSubstr("GET"));

  // A run in progress is the one plain-text answer.
  {
    // Pretends that a run is in progress by setting the flag under its mutex. The inner block
    // gives the lock back before the request is sent; a handler that locks the same mutex would
    // otherwise wait for ever. This has to come after the table, which expects "running" to be
    // false.
    std::lock_guard lock(site.srv.area<GitMaintState>().mu);
    site.srv.area<GitMaintState>().running = true;
  }
  w = site.Do("POST", "/api/v1/admin/git-maintenance", rootKey);
  EXPECT_EQ(w->Code(), 409);
  EXPECT_EQ(w->Body(), "maintenance already running\n");
  EXPECT_THAT(w->SentHeaders().Get("Content-Type"), HasSubstr("text/plain"));
}

TEST(APIJSON, WriterEscapesSortsAndEndsWithALineFeed) {
  http::Recorder w;
  writeJSON(w, 201, json{{"z", "<b>&</b>"}, {"a", std::string("bad \xff byte")}, {"m", nullptr}});
  EXPECT_EQ(w.Code(), 201);
  EXPECT_EQ(w.Body(),
            "{\"a\":\"bad \xef\xbf\xbd byte\",\"m\":null,\"z\":\"\\u003cb\\u003e\\u0026\\u003c/"
            "b\\u003e\"}\n");
  EXPECT_EQ(w.SentHeaders().Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(w.SentHeaders().Get("Cache-Control"), "no-store");

  http::Recorder none;
  // A 204 answer has no content, so the value passed in is dropped and no Content-Type is
  // announced.
  writeJSON(none, 204, json{{"ignored", 1}});
  EXPECT_EQ(none.Code(), 204);
  EXPECT_EQ(none.Body(), "");
  EXPECT_FALSE(none.SentHeaders().Has("Content-Type"));

  // The zero time stands for "not set" and becomes null, not a date in the distant past. A real
  // time is written in UTC with a Z and without a fraction.
  EXPECT_EQ(rfcTime(base::Time{}), json(nullptr));
  EXPECT_EQ(rfcTime(base::FromUnix(1765735200)), json("2025-12-14T18:00:00Z"));
}

TEST(APIJSON, ReaderTakesTheFirstValueOfAtMostOneMebibyte) {
  struct Case {
    const char* name;
    std::string body;
    bool ok;
    std::string want;  // The value read, as JSON text.
  };
  // As long as the whole limit, so anything placed behind it cannot be read any more.
  const std::string big(1 << 20, ' ');
  // An empty or blank body gives null and no error. "[1]" is complete after three bytes, so the
  // two mebibytes behind it do not matter; in the last row the closing quote lies past the limit
  // and the string stays unfinished.
  const Case kCases[] = {
      {"empty", "", true, "null"},
      {"blank", " \n\t", true, "null"},
      {"an object", "{\"a\":1}", true, "{\"a\":1}"},
      {"text after the value", "{\"a\":1} trailing {", true, "{\"a\":1}"},
      {"unfinished", "{", false, ""},
      {"malformed", "{a:1}", false, ""},
      {"invalid UTF-8", "\"\xff\"", false, ""},
      {"a value inside the limit before a long tail", "[1]" + big + big, true, "[1]"},
      {"a value cut off by the limit", "[\"" + big + "\"]", false, ""},
  };
  for (const auto& c : kCases) {
    auto r = http::Request::Make("PUT", "/", {}, c.body);
    auto got = readJSON(r);
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
    if (got && c.ok) {
      EXPECT_EQ(got->dump(), c.want) << c.name;
    }
    // Whoever passes the failure on answers 400 "invalid json", never the parser's text.
    if (!got) {
      EXPECT_EQ(got.error().Status(), 400) << c.name;
      ASSERT_NE(got.error().AsLocalised(), nullptr) << c.name;
      EXPECT_EQ(got.error().AsLocalised()->key, "err.json") << c.name;
    }
  }
  // The error that handlers can return directly has the same status as the one readJSON gives.
  EXPECT_EQ(errJSON().Status(), 400);
}

TEST(APIPages, QueryAndCut) {
  struct Case {
    const char* name;
    std::string query;
    // The values after pageQuery has put the query in order, which the response headers must
    // repeat; for "page=-3&per_page=-1" they are 1 and 20.
    std::int64_t page, per_page;
    std::size_t items;
    std::string next;
  };
  // With 45 items, page 3 of 20 starts at 40 and holds the last 5. A per_page of 1000 is cut to
  // 100, while 0, negative and unreadable values fall back to the defaults. In the last row 9
  // times 5 is exactly 45, so no next page may be offered. The largest page number checks that
  // finding the offset does not overflow.
  const Case kCases[] = {
      {"defaults", "", 1, 20, 20, "2"},
      {"page 2", "page=2&per_page=20", 2, 20, 20, "3"},
      {"the last page holds the rest", "page=3&per_page=20", 3, 20, 5, ""},
      {"past the end", "page=4&per_page=20", 4, 20, 0, ""},
      {"far past the end", "page=9223372036854775807", 9223372036854775807, 20, 0, ""},
      {"page 0", "page=0", 1, 20, 20, "2"},
      {"page abc", "page=abc&per_page=abc", 1, 20, 20, "2"},
      {"negative", "page=-3&per_page=-1", 1, 20, 20, "2"},
      {"per_page 0", "per_page=0", 1, 20, 20, "2"},
      {"per_page 1000", "per_page=1000", 1, 100, 45, ""},
      {"the first value counts", "page=2&page=1&per_page=40", 2, 40, 5, ""},
      {"an exact end", "page=9&per_page=5", 9, 5, 5, ""},
  };
  std::vector<int> all(45);
  // Each item equals its own index, so the first item of a page shows directly at which offset the
  // cut began.
  for (int i = 0; i < 45; ++i) all[static_cast<std::size_t>(i)] = i;
  for (const auto& c : kCases) {
    auto r = http::Request::Make("GET", "/api/v1/x?" + c.query);
    Page p = pageQuery(r);
    EXPECT_EQ(p.page, c.page) << c.name;
    EXPECT_EQ(p.per_page, c.per_page) << c.name;
    auto items = pageOf(all, p);
    ASSERT_EQ(items.size(), c.items) << c.name;
    // Skips empty pages, which have no front. It also keeps the multiplication below away from the
    // row with the largest page number, where it would overflow.
    if (!items.empty()) {
      EXPECT_EQ(items.front(), (p.page - 1) * p.per_page) << c.name;
    }
    http::Recorder w;
    // The total is the size of the full list, not of the cut page; X-Total stays 45 even past the
    // end.
    writePage(w, json(std::vector<int>(items.begin(), items.end())), all.size(), p);
    EXPECT_EQ(w.SentHeaders().Get("X-Total"), "45") << c.name;
    EXPECT_EQ(w.SentHeaders().Get("X-Page"), std::to_string(c.page)) << c.name;
    EXPECT_EQ(w.SentHeaders().Get("X-Per-Page"), std::to_string(c.per_page)) << c.name;
    // Get returns an empty string on the last page, so Has is needed to show that the header was
    // sent at all.
    EXPECT_TRUE(w.SentHeaders().Has("X-Next-Page")) << c.name << ": sent also when empty";
    EXPECT_EQ(w.SentHeaders().Get("X-Next-Page"), c.next) << c.name;
    if (c.items == 0) {
      // A page past the end is an empty list, not null and not an error.
      EXPECT_EQ(w.Body(), "[]\n") << c.name;
    }
  }
}

TEST(APIIndex, ListsEveryRowAfterTheDocument) {
  json index = json::parse(apiIndex());
  // The raw text is kept next to the parsed form because parsing sorts an object's keys; the order
  // in which they are written can only be checked on the text.
  const std::string text = apiIndex();
  EXPECT_TRUE(
      text.starts_with("{\"auth\":[\"Authorization: Bearer\",\"PRIVATE-TOKEN\",\"HTTP "
                       "basic\"],\"openapi\":\"/api/v1/openapi.json\",\"routes\":["));
  EXPECT_EQ(index["scopes"], json({"api", "read_api", "read_repository", "write_repository"}));
  EXPECT_EQ(index["ssh"].get<std::string>().size(), 36u);
  const auto routes = apiRoutes();
  // One more than the table, because the OpenAPI document is listed first without being a row of
  // it. Row i of the table is therefore entry i + 1 of the index.
  ASSERT_EQ(index["routes"].size(), routes.size() + 1);
  EXPECT_EQ(index["routes"][0], json({{"method", "GET"},
                                      {"path", "/api/v1/openapi.json"},
                                      {"summary", "OpenAPI document"},
                                      {"auth", "public"}}));
  // Checks on the raw text that a route's members come in the order method, path, summary, auth.
  EXPECT_THAT(text, HasSubstr("{\"method\":\"GET\",\"path\":\"/api/v1/user\",\"summary\":"
                              "\"Current user\",\"auth\":\"token\"}"));
  for (std::size_t i = 0; i < routes.size(); ++i) {
    const json& row = index["routes"][i + 1];
    EXPECT_EQ(row["method"], routes[i].Method);
    EXPECT_EQ(row["path"], routes[i].Path);
    EXPECT_EQ(row["summary"], routes[i].Summary);
    EXPECT_EQ(row["auth"], apiAuthName(routes[i].Auth));
  }
}

// Mounts the real table on an empty router and checks each row there. The requests themselves go
// through the site's own handler.
TEST(APITable, EveryMountedRowIsServedByTheGate) {
  Site site;
  http::Router router;
  mountAPI(site.srv, router);
  // A true result means that every pattern was accepted; a clash between two rows would show up
  // here.
  ASSERT_TRUE(router.Err());
  int listedOnly = 0;
  for (const apiRoute& row : apiRoutes()) {
    // Rows the gateway lists in the index but does not mount. They are counted, so that a row
    // moving from one group to the other is noticed below.
    if (!mountedByGateway(row)) {
      ++listedOnly;
      continue;
    }
    std::string path(row.Path);
    // Replaces each placeholder, braces included, so "/t/{owner}/{repo}" would become "/t/x/x".
    // The loop ends because every pass removes one opening brace and "x" brings in no new one.
    for (auto open = path.find('{'); open != std::string::npos; open = path.find('{')) {
      path.replace(open, path.find('}', open) - open + 1, "x");
    }
    auto match = router.Find(row.Method, path);
    ASSERT_TRUE(match) << row.Method << " " << row.Path;
    // Finding some match is not enough: a broader pattern could catch the path, so the match has
    // to be the row's own pattern.
    EXPECT_EQ(match->pattern, std::string(row.Method) + " " + std::string(row.Path));
    // Without a token a row that needs one refuses before its handler.
    if (row.Auth == apiAuth::kToken || row.Auth == apiAuth::kTokenOrJob) {
      auto w = site.Do(std::string(row.Method), path);
      EXPECT_EQ(w->Code(), 401) << row.Path;
      EXPECT_EQ(w->Body(), "{\"message\":\"a personal access token is required\"}\n");
    }
  }
  // An exact number on purpose: adding or removing a row that is only listed means changing it
  // here too.
  EXPECT_EQ(listedOnly, 10) << "the group secret and issue rows and the jobs' release path";
  // Those patterns stay free for the web router's own handlers.
  EXPECT_FALSE(router.Find("GET", "/api/v1/repos/ann/site/issues"));
  // If the gateway mounted this pattern as well, it would take the place that another handler
  // needs.
  EXPECT_FALSE(router.Find("DELETE", "/api/v1/groups/team/secrets/TOKEN"));
}

TEST(APICall, RunsInProcessAsTheUser) {
  Site site;
  wendrix::testing::TempDir state;
  site.srv.StateDir = state.path();
  // Root has to be created before bea, because the first user becomes the installation's
  // administrator and the "admin/cache" rows depend on that.
  auto root = store::UpsertUser(site.Store(), Ctx(), 1, "root", "", false);
  ASSERT_TRUE(root);
  auto user = store::UpsertUser(site.Store(), Ctx(), 2, "bea", "", false);
  ASSERT_TRUE(user);
  struct Case {
    const char* name;
    std::string method, path;
    // A pointer, so that the rows can share the two users created above, which live until the end
    // of the test.
    const store::User* as;
    int status;
    std::string want;
  };
  // A bare name is taken relative to "/api/v1/", so the first three spellings reach the same row.
  // The call has bea's own rights and no more, hence the 403. A malformed path or method comes
  // back as a result with status 400 and does not throw.
  const Case kCases[] = {
      {"a bare name", "GET", "user", &*user, 200, "\"username\":\"bea\""},
      {"a full path", "GET", "/api/v1/user", &*user, 200, "\"username\":\"bea\""},
      {"without the leading slash", "GET", "api/v1/user", &*user, 200, "\"username\":\"bea\""},
      {"a query stays", "GET", "user?page=2", &*user, 200, "\"username\":\"bea\""},
      {"the account's own rights", "GET", "admin/cache", &*user, 403, "no access"},
      {"an administrator", "GET", "admin/cache", &*root, 200, "\"locations\""},
      {"a body", "PUT", "admin/cache", &*root, 200, "\"enabled\":false"},
      {"no such path", "GET", "nothing", &*user, 404, "404 page not found"},
      {"a malformed escape", "GET", "/api/v1/%zz", &*user, 400, "message"},
      {"not a method", "G T", "user", &*user, 400, "message"},
  };
  for (const auto& c : kCases) {
    // Only the PUT row sends a body; the other rows pass an empty one.
    APIResult res = CallAPI(site.srv, Ctx(), c.method, c.path, *c.as,
                            c.method == "PUT" ? "{\"path\":\"\"}" : "");
    EXPECT_EQ(res.status, c.status) << c.name << ": " << res.body;
    EXPECT_THAT(res.body, HasSubstr(c.want)) << c.name;
  }
}

// An in-process call gets no way round the site's own checks: the user exists and the path is
// valid, yet with these options the answer is 503.
TEST(APICall, PassesTheStorageGate) {
  testing::Options opts;
  opts.storage = "";
  Site site(opts);
  auto user = store::UpsertUser(site.Store(), Ctx(), 1, "root", "", false);
  ASSERT_TRUE(user);
  APIResult res = CallAPI(site.srv, Ctx(), "GET", "user", *user, "");
  EXPECT_EQ(res.status, 503);
}

}  // namespace
}  // namespace wendrix::server
