// The git routes in memory: who may read and push (personal, job and runner tokens, roles,
// visibility, scopes), and the CGI bridge against a stand-in for git's http-backend that
// records what it was given and answers as the test asks. The real git client drives the
// routes end to end in tests/e2e.
#include "server/git/git_http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <future>
#include <map>

#include "base/base64.h"
#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "gitrepo/backends.h"
#include "gitrepo/bare.h"
#include "server/core/credentials.h"
#include "server/core/push.h"
#include "server/git/afterpush.h"
#include "site.h"
#include "store/ci/job_tokens.h"
#include "store/core.h"
#include "store/members.h"
#include "store/patterns.h"
#include "store/repos.h"
#include "store/tokens.h"
#include "store/users.h"
#include "support/gitfixture.h"

namespace wendrix::server::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kServed = "served by the backend";

// Builds an Authorization value of the Basic scheme. The user name must not contain a colon,
// because the first colon ends it; the password may.
std::string basic(const std::string& user, const std::string& password) {
  return "Basic " + base::Base64Encode(user + ":" + password);
}

// Holds a Site with its storage in a temporary folder, a logger that writes to logged_, and a
// shell script in place of git. Script and test talk through files in dir_: env and stdin hold
// what the last backend run received, and the mere existence of env tells that it ran. Tests
// create users, repositories and tokens in the store, send a request with get or post, and then
// look at the answer, the two files and the log.
class GitRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // The site has to exist before useBackend, which points its srv.Git at the script.
    site_ = std::make_unique<Site>(Options{.storage = dir_.Sub("storage")});
    site_->srv.Log = &log_;
    // Answers every request with a fixed body and records its environment and input.
    useBackend("printf 'Content-Type: text/plain\\r\\n\\r\\n%s' '" + std::string(kServed) + "'");
  }

  // Installs a stand-in git whose http-backend dumps its environment (NUL-separated) and its
  // standard input, then runs the given shell lines. Every other git command fails.
  void useBackend(const std::string& lines) {
    // The environment is written first, so the env file exists even if the given lines fail or
    // wait. Then cat reads standard input to its end, so those lines run only after the whole
    // request body has arrived and the input has been closed.
    std::string script = "#!/bin/sh\n[ \"$1\" = http-backend ] || exit 1\nenv -0 > '" +
                         dir_.Sub("env") + "'\ncat > '" + dir_.Sub("stdin") + "'\n" + lines + "\n";
    std::string path = dir_.Write("git", script);
    // The server starts the script as a program in place of git, so it needs the executable bit.
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
    (void)base::RemoveAll(dir_.Sub("env"));
    site_->srv.Git = path;
  }

  std::map<std::string, std::string> backendEnv() {
    std::map<std::string, std::string> env;
    auto raw = base::ReadFile(dir_.Sub("env"));
    if (!raw) return env;
    // The length must be given: a string_view made from the literal "\0" alone would stop at the
    // NUL and be empty.
    for (const auto& entry : base::Split(*raw, std::string_view("\0", 1))) {
      auto eq = entry.find('=');
      if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    return env;
  }
  // Tells about the latest request only because get and post delete the file before they send.
  bool backendRan() { return base::Exists(dir_.Sub("env")); }

  // Each call raises authID_ first, so the users of one test get 1, 2, 3 and so on. On failure it
  // reports and returns an empty User: gtest's ASSERT macros need a function that returns void,
  // hence EXPECT here and in the other helpers that return a value.
  store::User user(const std::string& name) {
    auto u = store::UpsertUser(store(), Ctx(), ++authID_, name, "", false);
    EXPECT_TRUE(u) << u.error().Text();
    return u ? *u : store::User{};
  }
  store::Repo repo(const store::User& owner, const std::string& name,
                   const std::string& visibility) {
    auto r = store::CreateRepo(store(), Ctx(), store::RepoOwner::kUser, owner.ID, name, "", "main",
                               visibility);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : store::Repo{};
  }
  // Names the user by login, not by id. A failing ASSERT leaves only this helper; the calling test
  // goes on.
  void member(const store::Repo& r, const std::string& name, const std::string& role) {
    auto st = store::SetMember(store(), Ctx(), store::ScopeKind::kRepo, r.ID, name, role);
    ASSERT_TRUE(st) << st.error().Text();
  }
  // Returns the token's plain text, as a client would send it. The default scope "api" covers
  // reading and pushing, so what such a token may do depends on its user's role alone.
  std::string token(const store::User& u, const std::string& scopes = "api") {
    auto t = store::IssueToken(store(), Ctx(), u.ID, store::TokenRequest{"git", scopes, {}});
    EXPECT_TRUE(t) << t.error().Text();
    return t ? t->Token : "";
  }

  // Deletes the env file first; otherwise a refused request would look as if it had reached the
  // backend, because of the run before it.
  std::unique_ptr<http::Recorder> get(const std::string& target, http::Headers h = {}) {
    (void)base::RemoveAll(dir_.Sub("env"));
    return site_->Do("GET", target, std::move(h));
  }
  // Deletes the env file like get. The default Content-Type is that of an upload-pack request even
  // when the target is git-receive-pack, so a test that cares about the type must pass its own.
  std::unique_ptr<http::Recorder> post(const std::string& target, http::Headers h = {},
                                       const std::string& body = "0000") {
    (void)base::RemoveAll(dir_.Sub("env"));
    if (!h.Has("Content-Type")) h.Add("Content-Type", "application/x-git-upload-pack-request");
    return site_->Do("POST", target, std::move(h), body);
  }

  store::Store& store() { return site_->Store(); }

  // Writes rows directly, for states the tests do not build through the store's own functions,
  // such as a job that is already running. As in member, a failure ends only this helper.
  void exec(const std::string& sql, const store::Args& args = {}) {
    auto r = store().Exec(Ctx(), sql, args);
    ASSERT_TRUE(r) << sql << ": " << r.error().Text();
  }
  // Job 5 of pipeline 1 on the repository, running, its pipeline started by actor; its token.
  std::string runningJob(const store::Repo& r, const std::string& actor = "") {
    // The fixed ids let a test name the job in its own statements, as the runner test does when it
    // ties job 5 to a runner and later finishes it. The job row in turn points to pipeline 1, so
    // the pipeline goes in first.
    exec(
        "INSERT INTO pipelines (id, repo_id, commit_sha, ref, status, created_at, actor) "
        "VALUES (1, ?, 'c0ffee', 'refs/heads/main', 'running', '2026-01-01T00:00:00Z', ?)",
        {r.ID, actor});
    exec(
        "INSERT INTO jobs (id, pipeline_id, repo_id, name, stage, position, status, image, "
        "script, needs_json, needs_set, variables_json, artifact_paths) VALUES (5, 1, ?, 'test', "
        "'test', 0, 'running', 'alpine', 'true', '[]', 0, '{}', '[]')",
        {r.ID});
    // Made for the job with id 5, so it follows the insert above.
    auto job = store::CreateJobToken(store(), Ctx(), 5);
    EXPECT_TRUE(job) << job.error().Text();
    return job ? *job : "";
  }

  // Members are destroyed in reverse order: site_ goes first, while the logger, the string it
  // writes to and the folder still exist. Keep site_ below them.
  wendrix::testing::TempDir dir_;
  std::string logged_;
  // Lines are appended to one string, so a test that checks several requests clears logged_
  // between them.
  base::Logger log_{[this](std::string_view line) { logged_ += line; }};
  std::unique_ptr<Site> site_;
  std::int64_t authID_ = 0;
};

// Sends every row through the access checks and compares status, body and whether the backend was
// started. The backend must have run exactly for the rows with 200, so a refusal that came only
// after git had started would fail as well.
TEST_F(GitRoutes, WhoMayReadAndPush) {
  store::User ann = user("ann");  // Owner of both repositories.
  store::User dev = user("dev");
  store::User rep = user("rep");
  store::User out = user("out");  // No role anywhere.
  store::Repo open = repo(ann, "open", "public");
  store::Repo shut = repo(ann, "shut", "private");
  // Both users hold the same role in both repositories, so a difference between the public and the
  // private one comes from visibility, not from membership.
  for (const auto& r : {open, shut}) {
    member(r, "dev", "developer");
    member(r, "rep", "reporter");
  }
  // The narrow tokens belong to users whose role would allow more: dev may push, and ann owns the
  // repositories. A refusal with the scope text can therefore come only from the token's scopes.
  const std::string annTok = token(ann), devTok = token(dev), repTok = token(rep),
                    outTok = token(out), readRepo = token(dev, "read_repository"),
                    writeRepo = token(dev, "write_repository"), readAPI = token(ann, "read_api");
  // A row stored without scopes, as older versions wrote them, counts as "api".
  std::string bare = token(dev);
  // The row is found by the token's hash, which is what the table holds. An UPDATE that matches no
  // row succeeds too, and then the row "a token stored without scopes pushes" would merely test an
  // ordinary "api" token.
  ASSERT_TRUE(store().Exec(Ctx(), "UPDATE access_tokens SET scopes = '' WHERE token_hash = ?",
                           {store::hashToken(bare)}));

  // The text tells which check refused: the token's scopes, or the user's role for writing or
  // reading.
  const std::string apiScope = "this token does not have the required scope\n";
  const std::string noWrite = "no write access\n";
  const std::string noRead = "no read access\n";
  const std::string refsPull = "/ann/shut.git/info/refs?service=git-upload-pack";
  const std::string refsPush = "/ann/shut.git/info/refs?service=git-receive-pack";
  const std::string pubPull = "/ann/open.git/info/refs?service=git-upload-pack";
  const std::string pubPush = "/ann/open.git/info/refs?service=git-receive-pack";
  struct Case {
    const char* name;
    const char* method;
    std::string target;
    std::string auth;  // The Authorization header; empty: none.
    int status;
    std::string body;  // Expected body for refusals; kServed when the backend answers.
  };
  // A known token with the wrong scope is worse than none: read_api gets 403 on the public
  // repository, which anybody may read. An unknown token counts as no token, so the same read
  // gives 200 and a push gives 401. The row without the prefix cuts three characters, "wx_", off a
  // valid token and is treated as unknown too. The 404 rows use the owner's valid token, so
  // missing rights cannot be the cause.
  const Case cases[] = {
      {"anonymous read of a public repository", "GET", pubPull, "", 200, std::string(kServed)},
      {"anonymous upload-pack of a public repository", "POST", "/ann/open.git/git-upload-pack", "",
       200, std::string(kServed)},
      {"anonymous read of a private repository", "GET", refsPull, "", 401, ""},
      {"anonymous push advertisement", "GET", pubPush, "", 401, ""},
      {"anonymous push", "POST", "/ann/open.git/git-receive-pack", "", 401, ""},
      {"owner reads", "GET", refsPull, basic("x", annTok), 200, std::string(kServed)},
      {"owner pushes", "POST", "/ann/shut.git/git-receive-pack", basic("x", annTok), 200,
       std::string(kServed)},
      {"developer pushes with a bearer token", "GET", refsPush, "Bearer " + devTok, 200,
       std::string(kServed)},
      {"bearer in any letter case", "GET", refsPush, "bEARER  " + devTok + " ", 200,
       std::string(kServed)},
      {"reporter reads", "GET", refsPull, basic("rep", repTok), 200, std::string(kServed)},
      {"reporter may not push", "GET", refsPush, basic("rep", repTok), 403, noWrite},
      {"no role on a private repository", "GET", refsPull, basic("out", outTok), 403, noRead},
      {"no role on a public repository reads", "GET", pubPull, basic("out", outTok), 200,
       std::string(kServed)},
      {"no role may not push to a public repository", "GET", pubPush, basic("out", outTok), 403,
       noWrite},
      {"read_repository reads", "GET", refsPull, basic("dev", readRepo), 200, std::string(kServed)},
      {"read_repository may not push", "GET", refsPush, basic("dev", readRepo), 403, apiScope},
      {"write_repository pushes", "GET", refsPush, basic("dev", writeRepo), 200,
       std::string(kServed)},
      {"read_api cannot even read a public repository", "GET", pubPull, basic("ann", readAPI), 403,
       apiScope},
      {"a token stored without scopes pushes", "GET", refsPush, basic("dev", bare), 200,
       std::string(kServed)},
      {"only the password counts", "GET", refsPull, basic("", annTok), 200, std::string(kServed)},
      {"an empty password is no credential", "GET", refsPull, basic("ann", ""), 401, ""},
      {"an unknown token is no credential", "GET", pubPull,
       basic("ann", "wx_" + std::string(64, '0')), 200, std::string(kServed)},
      {"an unknown token may not push", "GET", pubPush, basic("ann", "wx_" + std::string(64, '0')),
       401, ""},
      {"a token without its prefix is no credential", "GET", refsPull,
       basic("ann", annTok.substr(3)), 401, ""},
      {"no .git ending", "GET", "/ann/shut/info/refs", basic("x", annTok), 404,
       "404 page not found\n"},
      {"only .git", "GET", "/ann/.git/info/refs", basic("x", annTok), 404, "404 page not found\n"},
      {"unknown repository", "GET", "/ann/nope.git/info/refs", basic("x", annTok), 404,
       "404 page not found\n"},
      {"unknown owner", "GET", "/bob/shut.git/info/refs", basic("x", annTok), 404,
       "404 page not found\n"},
  };
  for (const auto& c : cases) {
    http::Headers h;
    if (!c.auth.empty()) h.Add("Authorization", c.auth);
    // Made a std::string because == between two char pointers would compare addresses, not
    // letters.
    auto w = std::string(c.method) == "GET" ? get(c.target, h) : post(c.target, h);
    EXPECT_EQ(w->Code(), c.status) << c.name << ": " << w->Body();
    EXPECT_EQ(backendRan(), c.status == 200) << c.name;
    // Every 401 has the same body, so those rows leave theirs empty. The complete list of
    // WWW-Authenticate values is compared, which also catches a challenge sent twice. All other
    // answers, 403 included, must carry none: the user is known there, or no sign-in is needed or
    // would help.
    if (c.status == 401) {
      EXPECT_EQ(w->SentHeaders().Values("WWW-Authenticate"),
                std::vector<std::string>{"Basic realm=\"Wendrix\""})
          << c.name;
      EXPECT_EQ(w->Body(), "aanmelden met een toegangstoken als wachtwoord\n") << c.name;
    } else {
      EXPECT_EQ(w->Body(), c.body) << c.name;
      EXPECT_FALSE(w->SentHeaders().Has("WWW-Authenticate")) << c.name;
    }
  }
}

// A store error must not look like an unknown repository, which answers 404. The first request
// shows that the path works, so the 500 after the column is renamed can come only from the failed
// lookup.
TEST_F(GitRoutes, AFailedRepositoryLookupIsAnInternalErrorNotAMissingRepository) {
  store::User ann = user("ann");
  repo(ann, "site", "public");
  EXPECT_EQ(get("/ann/site.git/info/refs?service=git-upload-pack")->Code(), 200);
  // A repository table the lookup cannot read.
  ASSERT_TRUE(store().Exec(Ctx(), "ALTER TABLE repos RENAME COLUMN visibility TO shown"));
  auto w = get("/ann/site.git/info/refs?service=git-upload-pack");
  EXPECT_EQ(w->Code(), 500);
  EXPECT_FALSE(backendRan());
  EXPECT_THAT(logged_, HasSubstr("msg=request"));
  // The log has to name the cause: the database complains about the column that is gone, and that
  // text must be in the line.
  EXPECT_THAT(logged_, HasSubstr("visibility"));
}

// A job token reads the repository of its running job, and a runner token reads that of a job the
// runner is working on. The test tries both on that repository, on other repositories and for a
// push, then ends the job and tries the reads again.
TEST_F(GitRoutes, JobAndRunnerTokensReadOnlyWhileTheirJobRuns) {
  store::User ann = user("ann");
  store::Repo mine = repo(ann, "mine", "private");
  store::Repo other = repo(ann, "other", "private");
  store::Repo open = repo(ann, "open", "public");
  const std::string job = runningJob(mine);
  ASSERT_FALSE(job.empty());
  // The runner is inserted by hand: the table gets only the hash of this token, while the requests
  // send the plain text.
  const std::string runner = "wxr_" + std::string(64, 'e');
  exec(
      "INSERT INTO runners (id, owner_kind, owner_id, name, token_hash, created_at) "
      "VALUES (3, 'user', ?, 'box', ?, '2026-01-01T00:00:00Z')",
      {ann.ID, store::hashToken(runner)});
  // Ties runner 3 to job 5, and through the job its token to the repository "mine".
  exec("INSERT INTO job_runs (job_id, runner_id, runner_name) VALUES (5, 3, 'box')");

  const std::string mineRefs = "/ann/mine.git/info/refs?service=git-upload-pack";
  struct Case {
    const char* name;
    std::string target;
    http::Headers headers;
    int status;
  };
  // Refusals are 401 here, not the 403 of a user without the right role: where a job or runner
  // token does not apply, the request continues as anonymous. That is also why the job token gets
  // 200 on the public repository, though its job belongs to another one.
  auto cases = [&]() -> std::vector<Case> {
    return {
        {"job token as Basic password", mineRefs, {{"Authorization", basic("ci", job)}}, 200},
        {"job token as bearer", mineRefs, {{"Authorization", "Bearer " + job}}, 200},
        {"job token in PRIVATE-TOKEN", mineRefs, {{"PRIVATE-TOKEN", " " + job + " "}}, 200},
        {"job token on another private repository",
         "/ann/other.git/info/refs?service=git-upload-pack",
         {{"Authorization", basic("ci", job)}},
         401},
        {"job token on a public repository reads anonymously",
         "/ann/open.git/info/refs?service=git-upload-pack",
         {{"Authorization", basic("ci", job)}},
         200},
        {"a job token never pushes",
         "/ann/mine.git/info/refs?service=git-receive-pack",
         {{"Authorization", basic("ci", job)}},
         401},
        {"runner token as bearer", mineRefs, {{"Authorization", "Bearer " + runner}}, 200},
        {"runner token as Basic password is ignored",
         mineRefs,
         {{"Authorization", basic("ci", runner)}},
         401},
        {"runner token on another repository",
         "/ann/other.git/info/refs?service=git-upload-pack",
         {{"Authorization", "Bearer " + runner}},
         401},
        {"a runner token never pushes",
         "/ann/mine.git/git-receive-pack",
         {{"Authorization", "Bearer " + runner}},
         401},
    };
  };
  for (const auto& c : cases()) {
    // The leading slash matters: "info/refs?service=git-receive-pack" ends in the same word, but
    // asking for the push advertisement is a GET.
    auto w = c.target.ends_with("/git-receive-pack") ? post(c.target, c.headers)
                                                     : get(c.target, c.headers);
    EXPECT_EQ(w->Code(), c.status) << c.name << ": " << w->Body();
  }

  // Only the status changes; the tokens and the job_runs row stay as they were. The 401s that
  // follow show that the job's state is looked up for each request, not fixed when the token is
  // issued.
  exec("UPDATE jobs SET status = 'success' WHERE id = 5");
  EXPECT_EQ(get(mineRefs, {{"Authorization", basic("ci", job)}})->Code(), 401)
      << "the job has finished";
  EXPECT_EQ(get(mineRefs, {{"Authorization", "Bearer " + runner}})->Code(), 401)
      << "the runner no longer runs a job there";
  (void)other;
  (void)open;
}

// A running job's clone takes one of the git backends of the user who started its pipeline,
// so a user's jobs and their own clones share that user's bound.
TEST_F(GitRoutes, AJobsReadTakesABackendOfItsPipelinesActor) {
  store::User ann = user("ann");
  store::User bob = user("bob");
  store::Repo mine = repo(ann, "mine", "private");
  // ann owns the repository and bob started the pipeline, so the two possible holders of the
  // backend can be told apart.
  const std::string job = runningJob(mine, "bob");
  ASSERT_FALSE(job.empty());
  // The backend answers once the test has seen whose backend it holds.
  const std::string go = dir_.Sub("go");
  useBackend("while [ ! -e '" + go +
             "' ]; do sleep 0.05; done\nprintf 'Content-Type: text/plain\\r\\n\\r\\nok'");
  // Counts the running upload-pack backends, the kind that serves clones. The pipeline names its
  // actor by login, but the count is kept under the user's id written as text, so the server has
  // to turn one into the other.
  auto& backends = gitrepo::Backends(gitrepo::Backend::kUpload);
  const std::string bobKey = std::to_string(bob.ID);

  // get returns only after the backend has answered, so the request needs a thread of its own.
  // With std::launch::deferred it would not start before clone.get(), and the wait below would see
  // no backend.
  auto clone = std::async(std::launch::async, [&] {
    return get("/ann/mine.git/info/refs?service=git-upload-pack",
               {{"Authorization", basic("ci", job)}});
  });
  // EXPECT and not ASSERT: the test has to go on and write the go file even if the count is wrong.
  // Leaving early would destroy the future, which waits for the clone, which in turn waits for
  // that file.
  EXPECT_TRUE(wendrix::testing::WaitFor([&] { return backends.InUseBy(bobKey) == 1; }))
      << "the job's clone counts for nobody";
  EXPECT_EQ(backends.InUseBy(std::to_string(ann.ID)), 0u) << "the owner did not start it";
  ASSERT_TRUE(base::WriteFileAtomic(go, "", 0644));
  auto w = clone.get();
  EXPECT_EQ(w->Code(), 200) << w->Body();
  // The place is given back by the time the request returns, so the user's next clone finds it
  // free.
  EXPECT_EQ(backends.InUseBy(bobKey), 0u);
}

// Looks at the environment from both sides: what a read and a push must hand to the backend, and
// what must stay out although the client sent it or the server inherited it.
TEST_F(GitRoutes, BackendEnvironment) {
  store::User ann = user("ann");
  store::Repo r = repo(ann, "tools", "private");
  ASSERT_TRUE(store::AddProtected(store(), Ctx(), r.ID, "release/*"));
  ASSERT_TRUE(store::AddProtectedTag(store(), Ctx(), r.ID, "v*"));
  ::setenv("WENDRIX_ROLE", "maintainer", 1);  // Inherited: must never reach git.
  ::setenv("WENDRIX_STRAY", "x", 1);
  const std::string tok = token(ann);

  // The escape %41 has to arrive in QUERY_STRING as it was sent; a decoded query would end in
  // "x=A". The Content-Type is an odd one to show that it is passed on unchanged.
  auto w = get("/ann/tools.git/info/refs?service=git-upload-pack&x=%41",
               {{"Authorization", basic("ann", tok)},
                {"Git-Protocol", "version=2"},
                {"Content-Type", "text/odd"}});
  ASSERT_EQ(w->Code(), 200) << w->Body();
  auto env = backendEnv();
  EXPECT_EQ(env["GIT_PROJECT_ROOT"], dir_.Sub("storage") + "/repos");
  EXPECT_EQ(env["GIT_HTTP_EXPORT_ALL"], "1");
  EXPECT_EQ(env["PATH_INFO"], "/ann/tools.git/info/refs");
  EXPECT_EQ(env["REQUEST_METHOD"], "GET");
  EXPECT_EQ(env["QUERY_STRING"], "service=git-upload-pack&x=%41");
  EXPECT_EQ(env["CONTENT_TYPE"], "text/odd");
  EXPECT_EQ(env["REMOTE_ADDR"], "192.0.2.10:5555");
  // A GET without a body has no length. Git-Protocol was sent but must not arrive under either
  // name, nor may the Authorization header with its token. The WENDRIX_ variables for the role,
  // the protected branches and the push record belong to pushes, and this is a read.
  for (const char* absent : {"CONTENT_LENGTH", "HTTP_CONTENT_ENCODING", "HTTP_GIT_PROTOCOL",
                             "GIT_PROTOCOL", "REMOTE_USER", "HTTP_AUTHORIZATION", "WENDRIX_ROLE",
                             "WENDRIX_PROTECTED", "WENDRIX_STRAY", "WENDRIX_PUSH_RECORD"})
    EXPECT_EQ(env.count(absent), 0u) << absent;

  struct Case {
    const char* name;
    std::string encoding;
    std::string want;  // Empty: not passed.
  };
  // These rows follow the header from the request to the backend; the parsing itself has its own
  // cases in GzipContentEncoding at the end.
  const Case encodings[] = {{"gzip with more", "GZIP, identity", "gzip"},
                            {"x-gzip", " x-gzip ", "x-gzip"},
                            {"deflate", "deflate", ""},
                            {"gzip not first", "identity, gzip", ""}};
  for (const auto& c : encodings) {
    // "pack-data" is nine bytes long, which agrees with the Content-Length sent and with the
    // CONTENT_LENGTH expected below.
    auto p = post("/ann/tools.git/git-receive-pack",
                  {{"Authorization", basic("ann", tok)},
                   {"Content-Encoding", c.encoding},
                   {"Content-Length", "9"}},
                  "pack-data");
    ASSERT_EQ(p->Code(), 200) << c.name << ": " << p->Body();
    auto penv = backendEnv();
    if (c.want.empty()) {
      EXPECT_EQ(penv.count("HTTP_CONTENT_ENCODING"), 0u) << c.name;
    } else {
      EXPECT_EQ(penv["HTTP_CONTENT_ENCODING"], c.want) << c.name;
    }
    EXPECT_EQ(penv["CONTENT_LENGTH"], "9") << c.name;
    EXPECT_EQ(penv["PATH_INFO"], "/ann/tools.git/git-receive-pack");
    EXPECT_EQ(penv["REQUEST_METHOD"], "POST");
    // The inherited variable holds the same word, so this line alone does not show where the value
    // comes from. The developer's push at the end does.
    EXPECT_EQ(penv["WENDRIX_ROLE"], "maintainer") << "the pusher's own role";
    EXPECT_EQ(penv["WENDRIX_PROTECTED"], "main\nrelease/*");
    EXPECT_EQ(penv["WENDRIX_PROTECTED_TAGS"], "v*");
    EXPECT_EQ(penv.count("WENDRIX_STRAY"), 0u);
    // Where the hook records the updates it accepts: a folder of this push alone.
    EXPECT_THAT(penv["WENDRIX_PUSH_RECORD"],
                ::testing::MatchesRegex(".*/wendrix-push-[^/]+/updates"))
        << c.name;
    EXPECT_EQ(base::ReadFile(dir_.Sub("stdin")).value_or(""), "pack-data") << c.name;
  }

  // A developer's push carries "developer", even though the server runs with "maintainer".
  store::User dev = user("dev");
  member(r, "dev", "developer");
  ASSERT_EQ(
      post("/ann/tools.git/git-receive-pack", {{"Authorization", basic("d", token(dev))}})->Code(),
      200);
  EXPECT_EQ(backendEnv()["WENDRIX_ROLE"], "developer");
  ::unsetenv("WENDRIX_ROLE");
  ::unsetenv("WENDRIX_STRAY");
}

// The git that http-backend starts reads the repository's own hook folder and no file-system
// monitor from its command-line settings, even where the server's own environment carries
// command-line settings that name others (which git would let win).
TEST_F(GitRoutes, TheBackendsGitKeepsThePinnedSettings) {
  store::User ann = user("ann");
  repo(ann, "tools", "private");
  const std::string tok = token(ann);
  // The script calls git by name, so the git on the PATH prints the two settings it would obey,
  // and they come back as the response body. That git sees the same environment as one started by
  // the real http-backend.
  useBackend(
      "printf 'Content-Type: text/plain\\r\\n\\r\\n'\n"
      "git config --get core.hooksPath\n"
      "git config --get core.fsmonitor\n");
  ::setenv("GIT_CONFIG_PARAMETERS", "'core.hookspath'='/elsewhere' 'core.fsmonitor'='/monitor'", 1);
  auto w = get("/ann/tools.git/info/refs?service=git-upload-pack",
               {{"Authorization", basic("ann", tok)}});
  ::unsetenv("GIT_CONFIG_PARAMETERS");
  // The variable is removed before this line because a failing ASSERT leaves the test at once and
  // would otherwise keep it set for the tests that follow.
  ASSERT_EQ(w->Code(), 200) << w->Body();
  // git config prints one value per line. Had the inherited settings won, the body would read
  // "/elsewhere" and "/monitor" instead.
  EXPECT_EQ(w->Body(), *gitrepo::Dir(dir_.Sub("storage"), "ann", "tools") + "/hooks\nfalse\n");
}

TEST_F(GitRoutes, ChunkedBodyStreamsWithoutLength) {
  store::User ann = user("ann");
  repo(ann, "open", "public");
  std::string body;
  // With 300,000 bytes the body is larger than a usual pipe buffer of 64 KiB, so it has to pass in
  // pieces. The letters run through the alphabet, so a lost or doubled piece shows up in the
  // comparison, which a body of one repeated letter could hide.
  for (int i = 0; i < 300000; ++i) body += static_cast<char>('a' + i % 26);
  http::Request::Init init;
  init.method = "POST";
  init.target = "/ann/open.git/git-upload-pack";
  init.headers = {{"Content-Type", "application/x-git-upload-pack-request"}};
  // Stands for an unknown length, as in a chunked request.
  init.content_length = -1;
  init.body = std::make_unique<http::StringReader>(body);
  // 1 << 20 is 1,048,576 bytes, which leaves room for the 300,000 sent.
  init.body_limit = 1 << 20;
  http::Request r(std::move(init));
  http::Recorder w;
  site_->handler(w, r);
  EXPECT_EQ(w.Code(), 200) << w.Body();
  EXPECT_EQ(backendEnv().count("CONTENT_LENGTH"), 0u);
  EXPECT_EQ(base::ReadFile(dir_.Sub("stdin")).value_or(""), body);
}

TEST_F(GitRoutes, BackendAnswerRelayed) {
  store::User ann = user("ann");
  repo(ann, "open", "public");
  const std::string target = "/ann/open.git/info/refs?service=git-upload-pack";
  struct Case {
    const char* name;
    std::string lines;  // Shell lines of the stand-in after it recorded its input.
    int status;
    std::string body;
    std::vector<std::pair<std::string, std::vector<std::string>>> headers;
    bool logged;  // An error line "git http" is expected.
  };
  // In the first row the Status line becomes the code 404, the two x-thing lines stay separate
  // values in their order, the line without a colon is dropped, and the cache-control value loses
  // the blanks around it. A Status that is no number leaves the code at 200. Once the header block
  // is complete the answer stands, so the later "exit 3" changes neither code nor body and appears
  // only in the log.
  const Case cases[] = {
      {"status with reason and repeated headers",
       "printf 'Status: 404 Not Found\\r\\nx-thing: a\\r\\nX-THING: b\\r\\nno colon here\\r\\n"
       "cache-control:  no-cache \\r\\n\\r\\nRepository not found'",
       404,
       "Repository not found",
       {{"X-Thing", {"a", "b"}}, {"Cache-Control", {"no-cache"}}},
       false},
      {"plain line feeds",
       "printf 'Content-Type: text/x\\n\\nline one\\nline two\\n'",
       200,
       "line one\nline two\n",
       {{"Content-Type", {"text/x"}}},
       false},
      {"status without a number", "printf 'Status: soon\\n\\nbody'", 200, "body", {}, false},
      {"failure after the header block stands",
       "printf 'Status: 200\\n\\npartial'; exit 3",
       200,
       "partial",
       {},
       true},
      {"a large body streams whole",
       "printf 'Content-Type: application/octet-stream\\n\\n'; head -c 3000000 /dev/zero",
       200,
       std::string(3000000, '\0'),
       {},
       false},
  };
  for (const auto& c : cases) {
    useBackend(c.lines);
    // Rows that expect no error compare the complete log with an empty string, so lines of the row
    // before must be gone.
    logged_.clear();
    auto w = get(target);
    EXPECT_EQ(w->Code(), c.status) << c.name;
    // EXPECT_EQ would print both strings when they differ, up to 3,000,000 bytes each, so only the
    // size is reported.
    EXPECT_TRUE(w->Body() == c.body) << c.name << ": " << w->Body().size() << " bytes";
    for (const auto& [name, values] : c.headers)
      EXPECT_EQ(w->SentHeaders().Values(name), values) << c.name << ": " << name;
    if (c.logged) {
      // The parentheses hold what the backend wrote to standard error, here nothing. The path is
      // logged without its query.
      EXPECT_THAT(logged_, HasSubstr("level=ERROR msg=\"git http\" err=\"git http-backend: exit "
                                     "status 3 ()\" path=/ann/open.git/info/refs"))
          << c.name;
    } else {
      EXPECT_EQ(logged_, "") << c.name;
    }
  }
}

// Covers three ways to fail before a complete header block exists: the backend ends too early, it
// sends something else, or it cannot be started. Nothing has gone to the client yet, so the status
// can still tell of the failure.
TEST_F(GitRoutes, FailureBeforeTheAnswerIsNeverAnEmptySuccess) {
  store::User ann = user("ann");
  repo(ann, "open", "public");
  const std::string target = "/ann/open.git/info/refs?service=git-upload-pack";

  // No blank line ends the headers, so "Status: 200" is never acted on and the answer is 502. The
  // client gets only the standard text, while git's own message goes to the log.
  useBackend("echo 'fatal: broken' >&2; printf 'Status: 200\\r\\nContent-Type: x'; exit 128");
  auto w = get(target);
  EXPECT_EQ(w->Code(), 502);
  EXPECT_EQ(w->Body(), "Bad Gateway\n");
  EXPECT_THAT(logged_, HasSubstr("msg=\"git http\" err=\"git http-backend: EOF (fatal: broken)\""));

  logged_.clear();
  // 100,000 bytes without a line end exceed what the server accepts as a header block, so it gives
  // up with an error instead of collecting more.
  useBackend("head -c 100000 /dev/zero");  // Output that is no header block.
  w = get(target);
  EXPECT_EQ(w->Code(), 502);
  EXPECT_THAT(logged_, HasSubstr("header block too long"));

  logged_.clear();
  // A program that cannot be started is the server's own failure, hence 500 and not the 502 for a
  // bad answer from a running backend.
  site_->srv.Git = dir_.Sub("no-such-git");
  w = get(target);
  EXPECT_EQ(w->Code(), 500);
  EXPECT_EQ(w->Body(), "Internal Server Error\n");
  EXPECT_THAT(logged_, HasSubstr("msg=\"git http\" err=\"git http-backend: "));
}

// PushedAt serves as the sign that the after-push processing ran. The backend exits with 1 in both
// pushes; they differ in whether an update was recorded and a ref moved, and only the second one
// may set the time.
TEST_F(GitRoutes, AfterPushRunsWhenThePushsUpdatesLandedWhateverGitsStatus) {
  store::User ann = user("ann");
  store::Repo r = repo(ann, "tools", "private");
  const std::string tok = token(ann);
  // A stand-in whose ref listing is a file the "push" rewrites before it fails.
  const std::string refs = dir_.Sub("refs");
  ASSERT_TRUE(base::WriteFileAtomic(refs, std::string(40, 'a') + " refs/heads/main\n", 0644));
  // Replaces useBackend because the server also lists refs here. The script looks for
  // "for-each-ref" among all its arguments, since options may come before the command, and prints
  // the refs file. Rewriting that file is therefore how a "push" moves a ref.
  auto install = [&](const std::string& push_lines) {
    std::string path =
        dir_.Write("git", "#!/bin/sh\nfor a; do [ \"$a\" = for-each-ref ] && exec cat '" + refs +
                              "'; done\n[ \"$1\" = http-backend ] || exit 1\ncat > /dev/null\n" +
                              push_lines + "\n");
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
    site_->srv.Git = path;
  };
  // Reads the row anew at each call, so the value is the one stored at that moment.
  auto pushedAt = [&] { return store::RepoByID(store(), Ctx(), r.ID)->PushedAt; };

  // This script leaves the refs file alone and records nothing. The answer is still 200, because
  // the header block was complete before the failure.
  install("printf 'Status: 200\\n\\nrefused'; exit 1");
  ASSERT_EQ(post("/ann/tools.git/git-receive-pack", {{"Authorization", basic("a", tok)}})->Code(),
            200);
  EXPECT_TRUE(base::IsZero(pushedAt())) << "no ref moved";

  // The hook accepted the update of main from a to b, and git applied it before it failed, as
  // its post-receive hook wrote beside the record.
  install(
      "printf '" + std::string(40, 'a') + " " + std::string(40, 'b') +
      " refs/heads/main\\n' | tee \"$WENDRIX_PUSH_RECORD\" > \"${WENDRIX_PUSH_RECORD%/*}/landed\"; "
      "printf '" +
      std::string(40, 'b') + " refs/heads/main\\n' > '" + refs +
      "'; printf 'Status: 200\\n\\nhalf'; exit 1");
  logged_.clear();
  // The script just installed cuts the last part off WENDRIX_PUSH_RECORD to find the folder of
  // this push, so ".../updates" leads to ".../landed" beside it, and tee puts the same line into
  // both files.
  auto w = post("/ann/tools.git/git-receive-pack", {{"Authorization", basic("a", tok)}});
  EXPECT_EQ(w->Code(), 200);
  EXPECT_EQ(w->Body(), "half");
  EXPECT_THAT(logged_, HasSubstr("msg=\"git http\" err=\"git http-backend: exit status 1"));
  EXPECT_FALSE(base::IsZero(pushedAt())) << "git failed after it moved a ref";
}

// Calls postReceive directly with three operations: one that fails, one that changes nothing and
// one that moves a branch. The order matters: the first two must leave PushedAt at zero, which
// could no longer be seen once the third has set it.
TEST(PostReceive, HandsTheRefsToTheAfterPushProcessing) {
  wendrix::testing::TempDir dir;
  Site site({.storage = dir.Sub("storage")});
  // This test needs the real git, found on the PATH, because it works on a true bare repository.
  site.srv.Git = "git";
  auto owner = store::UpsertUser(site.Store(), Ctx(), 1, "ann", "", false);
  ASSERT_TRUE(owner);
  auto repo = store::CreateRepo(site.Store(), Ctx(), store::RepoOwner::kUser, owner->ID, "site", "",
                                "main", "private");
  ASSERT_TRUE(repo);
  std::string bare = *gitrepo::Dir(dir.Sub("storage"), "ann", "site");
  ASSERT_TRUE(gitrepo::Init("git", bare, "main", "/bin/false"));
  // commit-tree writes a commit without a parent and moves no branch, so main has no commit until
  // the third operation. It prints the new id with a line feed, which Trim takes off.
  std::string commit = base::Trim(wendrix::testing::Git(
      {"-C", bare, "commit-tree", "-m", "first", "4b825dc642cb6eb9a060e54bf8d69288fbee4904"}));
  ASSERT_FALSE(commit.empty());
  auto pushedAt = [&] { return store::RepoByID(site.Store(), Ctx(), repo->ID)->PushedAt; };

  // A failed operation is returned and nothing follows.
  auto failed = postReceive(
      site.srv, [] { return Result<gitrepo::RefChanges>(Fail(Error("no"))); }, *repo, *owner);
  EXPECT_FALSE(failed);
  EXPECT_TRUE(base::IsZero(pushedAt()));

  // An operation that changes no ref stamps no push.
  EXPECT_TRUE(postReceive(
      site.srv, [] { return gitrepo::RefChanges{}; }, *repo, *owner));
  EXPECT_TRUE(base::IsZero(pushedAt()));

  // The operation moves the branch itself and reports the change in its result. The old value is
  // empty because main had no commit before.
  auto moved = postReceive(
      site.srv,
      [&]() -> Result<gitrepo::RefChanges> {
        wendrix::testing::Git({"-C", bare, "update-ref", "refs/heads/main", commit});
        gitrepo::RefChanges made;
        made.Add("refs/heads/main", "", commit);
        return made;
      },
      *repo, *owner);
  EXPECT_TRUE(moved);
  EXPECT_FALSE(base::IsZero(pushedAt())) << "the push time is stamped once a ref changed";
}

// Runs the three readers on the same request. tokenFrom looks at PRIVATE-TOKEN first and then at
// Authorization, as a bearer token or a Basic password; bearerToken and basicPassword each accept
// one form only.
TEST(TokenReaders, Cases) {
  struct Case {
    const char* name;
    http::Headers headers;
    std::string tokenFrom;
    std::string bearer;
    // No value means that no Basic password could be read, which is not the same as an empty
    // password.
    std::optional<std::string> password;
  };
  // Values are trimmed before they are judged, so a PRIVATE-TOKEN of two blanks counts as missing
  // and the bearer token is used. Basic credentials are split at the first colon:
  // "u:pw:with:colons" gives "pw:with:colons", while "up" has no colon and gives no password.
  const Case cases[] = {
      {"nothing", {}, "", "", std::nullopt},
      {"private token wins",
       {{"PRIVATE-TOKEN", " p "}, {"Authorization", "Bearer b"}},
       "p",
       "b",
       std::nullopt},
      {"blank private token is skipped",
       {{"PRIVATE-TOKEN", "  "}, {"Authorization", "Bearer b"}},
       "b",
       "b",
       std::nullopt},
      {"bearer any case, trimmed",
       {{"Authorization", "BeArEr   tok  "}},
       "tok",
       "tok",
       std::nullopt},
      {"bearer needs its blank", {{"Authorization", "Bearertok"}}, "", "", std::nullopt},
      {"basic password",
       {{"Authorization", basic("u", "pw:with:colons")}},
       "pw:with:colons",
       "",
       "pw:with:colons"},
      {"basic scheme in lower case",
       {{"Authorization", "basic " + base::Base64Encode("u:p")}},
       "p",
       "",
       "p"},
      {"basic without colon",
       {{"Authorization", "Basic " + base::Base64Encode("up")}},
       "",
       "",
       std::nullopt},
      {"basic that is no base64", {{"Authorization", "Basic !!"}}, "", "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = http::Request::Make("GET", "/", c.headers);
    EXPECT_EQ(tokenFrom(r), c.tokenFrom) << c.name;
    EXPECT_EQ(bearerToken(r), c.bearer) << c.name;
    EXPECT_EQ(basicPassword(r), c.password) << c.name;
  }
}

// The first entry of the list decides. It is trimmed, put in lower case and accepted only as the
// whole word: " GZIP , identity" gives "gzip" and "X-Gzip" gives "x-gzip", but "gzipx" gives the
// empty string, for which the backend gets no HTTP_CONTENT_ENCODING.
TEST(GzipContentEncoding, Cases) {
  EXPECT_EQ(gzipContentEncoding("gzip"), "gzip");
  EXPECT_EQ(gzipContentEncoding(" GZIP , identity"), "gzip");
  EXPECT_EQ(gzipContentEncoding("X-Gzip"), "x-gzip");
  EXPECT_EQ(gzipContentEncoding("deflate"), "");
  EXPECT_EQ(gzipContentEncoding(""), "");
  EXPECT_EQ(gzipContentEncoding("gzipx"), "");
}

}  // namespace
}  // namespace wendrix::server::testing
