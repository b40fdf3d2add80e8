// The JSON API against the real wendrix serve: curl with each token source, the refusals of
// the gate and of the router, the administration rows, and the SSH "api" command through the
// real OpenSSH client.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gitsite.h"
#include "store/ci/job_tokens.h"
#include "store/sessions.h"

namespace wendrix::e2e {
namespace {

using ::testing::HasSubstr;

// Compared with headers already passed through lower(), so this text must itself stay all lower
// case or it would match nothing.
const std::string kJSONType = "content-type: application/json; charset=utf-8";

// Header names are case-insensitive in HTTP, so the header checks lower the whole block first and
// don't depend on how the server spells them.
std::string lower(const std::string& s) { return base::ToLower(s); }

// Prepares the accounts, one private repository and the tokens, but does not start the server.
// Each test first adds what it needs, then calls site.Start(), and only after that may it use
// get().
class APISite : public ::testing::Test {
 protected:
  void SetUp() override {
    root = site.User("root");  // The first user is the installation administrator.
    ann = site.User("ann");
    repo = site.Repo(ann, "site", "private");
    rootToken = site.Token(root);
    annToken = site.Token(ann);
    // Belongs to the same user as annToken and differs in its scope, so the 403 it gets on
    // /api/v1/user can only come from the scope and not from the account.
    runnersToken = site.Token(ann, "runners");
  }

  // The extra arguments go to curl as they are, which lets a case choose its token source, method
  // and body. The status is not checked here; that is left to the caller.
  CurlAnswer get(const std::string& path, const std::vector<std::string>& extra = {}) {
    return Curl(site.URL(path), extra);
  }

  GitSite site;
  store::User root, ann;
  store::Repo repo;
  std::string rootToken, annToken, runnersToken;
};

TEST_F(APISite, CurlMeetsTheGate) {
  auto expired = store::IssueToken(*site.db, Ctx(), ann.ID, store::TokenRequest{"old", "api", {}});
  ASSERT_TRUE(expired);
  // The token is issued normally and only its stored date is moved into the past. It is therefore
  // still a known token, and the answer must be "token is expired" rather than "token is invalid".
  ASSERT_TRUE(site.db->Exec(Ctx(), "UPDATE access_tokens SET expires_at = ? WHERE id = ?",
                            {std::string("2020-01-01T00:00:00Z"), expired->Info.ID}));
  // Valid for another 24 hours, so the 401 in the cookie case cannot be blamed on a stale session.
  // That case expects the same body as a request with no token.
  auto session = store::CreateSession(*site.db, Ctx(), ann.ID, "provider-token",
                                      base::Now() + std::chrono::hours(24));
  ASSERT_TRUE(session);
  // The ids tie three steps together: this is pipeline 1, the job below is job 5 of pipeline 1,
  // and the job token is created for job 5. Change one and the others must follow.
  ASSERT_TRUE(site.db->Exec(Ctx(),
                            "INSERT INTO pipelines (id, repo_id, commit_sha, ref, status, "
                            "created_at) VALUES (1, ?, 'c0ffee', 'refs/heads/main', 'running', "
                            "'2026-01-01T00:00:00Z')",
                            {repo.ID}));
  ASSERT_TRUE(site.db->Exec(Ctx(),
                            "INSERT INTO jobs (id, pipeline_id, repo_id, name, stage, position, "
                            "status, image, script, needs_json, needs_set, variables_json, "
                            "artifact_paths) VALUES (5, 1, ?, 'test', 'test', 0, 'running', "
                            "'alpine', 'true', '[]', 0, '{}', '[]')",
                            {repo.ID}));
  auto job = store::CreateJobToken(*site.db, Ctx(), 5);
  ASSERT_TRUE(job);
  site.Start();

  // Shared by the two cases that count as having no token. The newline at the end is part of the
  // exact comparison.
  const std::string noToken = "{\"message\":\"a personal access token is required\"}\n";
  struct Case {
    const char* name;
    std::string path;
    std::vector<std::string> args;
    int status;
    std::string body;  // Exact, or (with a leading "~") a part of it.
  };
  const std::vector<Case> cases = {
      {"no token", "/api/v1/user", {}, 401, noToken},
      {"PRIVATE-TOKEN",
       "/api/v1/user",
       {"-H", "PRIVATE-TOKEN: " + annToken},
       200,
       "~\"username\":\"ann\""},
      {"a bearer scheme in mixed case with blanks",
       "/api/v1/user",
       {"-H", "Authorization: bEaReR  " + annToken + " "},
       200,
       "~\"username\":\"ann\""},
      {"a basic password",
       "/api/v1/user",
       {"-u", "whoever:" + annToken},
       200,
       "~\"username\":\"ann\""},
      {"a token lacking the scope class",
       "/api/v1/user",
       {"-H", "PRIVATE-TOKEN: " + runnersToken},
       403,
       "{\"message\":\"this token does not have the required scope\"}\n"},
      {"an expired token",
       "/api/v1/user",
       {"-H", "PRIVATE-TOKEN: " + expired->Token},
       401,
       "{\"message\":\"token is expired\"}\n"},
      {"an unknown token",
       "/api/v1/user",
       {"-H", "PRIVATE-TOKEN: wx_" + std::string(64, '0')},
       401,
       "{\"message\":\"token is invalid\"}\n"},
      {"a job token on the account row",
       "/api/v1/user",
       {"-H", "PRIVATE-TOKEN: " + *job},
       401,
       "{\"message\":\"job token is invalid\"}\n"},
      {"a session cookie alone",
       "/api/v1/user",
       {"-b", "wendrix_session=" + session->ID},
       401,
       noToken},
      {"another method",
       "/api/v1/user",
       {"-X", "DELETE", "-H", "PRIVATE-TOKEN: " + annToken},
       405,
       "~"},
      {"an unknown path",
       "/api/v1/nothing/here",
       {"-H", "PRIVATE-TOKEN: " + annToken},
       404,
       "404 page not found\n"},
      {"the cache as an administrator",
       "/api/v1/admin/cache",
       {"-H", "PRIVATE-TOKEN: " + rootToken},
       200,
       "~\"enabled\":false"},
      {"the cache as anyone else",
       "/api/v1/admin/cache",
       {"-H", "PRIVATE-TOKEN: " + annToken},
       403,
       "{\"message\":\"no access\"}\n"},
      {"maintenance of one repository",
       "/api/v1/admin/git-maintenance",
       {"-X", "POST", "-H", "Authorization: Bearer " + rootToken, "--data",
        "{\"repo\":\"ann/site\"}"},
       200,
       "~\"repos\":1"},
      {"maintenance with a malformed body",
       "/api/v1/admin/git-maintenance",
       {"-X", "POST", "-H", "Authorization: Bearer " + rootToken, "--data", "{"},
       400,
       "{\"message\":\"invalid json\"}\n"},
  };
  // The checks in this loop are EXPECTs, so one failing case doesn't hide the later ones; the name
  // printed with each tells them apart.
  for (const auto& c : cases) {
    CurlAnswer a = get(c.path, c.args);
    EXPECT_EQ(a.code, c.status) << c.name << ": " << a.body;
    // The marker is cut off before searching: "~\"repos\":1" looks for "repos":1 anywhere in the
    // body. A lone "~", as in the 405 case, leaves an empty string, which any body contains, so
    // that body is not checked.
    if (c.body.starts_with("~")) {
      EXPECT_THAT(a.body, HasSubstr(c.body.substr(1))) << c.name;
    } else {
      EXPECT_EQ(a.body, c.body) << c.name;
    }
    // These two refusals are expected as plain text, so the case ends here, before the JSON type
    // and no-store checks that the 200, 400, 401 and 403 answers must pass.
    if (c.status == 404 || c.status == 405) {
      EXPECT_THAT(lower(a.headers), HasSubstr("content-type: text/plain")) << c.name;
      continue;
    }
    EXPECT_THAT(lower(a.headers), HasSubstr(kJSONType)) << c.name;
    EXPECT_THAT(lower(a.headers), HasSubstr("cache-control: no-store")) << c.name;
  }
  // Unlike the DELETE in the table, this one carries no token, and the Allow header is expected
  // all the same.
  CurlAnswer a = get("/api/v1/user", {"-X", "DELETE"});
  EXPECT_THAT(lower(a.headers), HasSubstr("allow: get, head"));
}

// Runs ssh with the key and the command line; the input goes to the command's standard input.
base::Output ssh(GitSite& site, const std::string& key, const std::string& command,
                 const std::string& input = "") {
  base::Command cmd;
  // The order matters to ssh: options first, then the destination, and what follows the
  // destination is the remote command. The command is pushed as one argument, blanks included.
  cmd.argv = testing::SshClientArgs(key, site.sshPort);
  cmd.argv.push_back("git@127.0.0.1");
  cmd.argv.push_back(command);
  cmd.input = input;
  // Bounds a connection that hangs, so the test fails instead of waiting forever.
  cmd.timeout = std::chrono::minutes(2);
  return testing::RunCommand(cmd);
}

TEST_F(APISite, TheSSHCommandRunsOneRequestAsTheKeysUser) {
  // SSH is switched on and both keys are registered before the server starts.
  site.EnableSSH();
  const std::string rootKey = site.SSHKey(root), annKey = site.SSHKey(ann);
  site.Start();
  // The port may open some time after Start() returns; without this wait the first case could be
  // refused a connection. If it never opens, the server's output is printed.
  ASSERT_TRUE(testing::WaitFor([&] { return testing::PortAnswers(site.sshPort); }))
      << site.server->Out();

  struct Case {
    const char* name;
    std::string key, command, input;
    // In the table 0 goes with status 200, and 1 with the 400, 403 and 404 answers.
    int exit_code;
    std::string out;  // Part of the standard output.
    // Part of the standard error: the status is looked for there, apart from the body, so the
    // standard output can be piped on as the plain answer.
    std::string status;
  };
  // A path without a leading slash is taken below /api/v1/, so "api get user" must give the same
  // account as "api GET /api/v1/user?page=2". The key alone decides who is asking: admin/cache is
  // refused with ann's key, while root's key may run the maintenance.
  const std::vector<Case> cases = {
      {"a lower-case method and a bare path", annKey, "api get user", "", 0, "\"username\":\"ann\"",
       "status 200"},
      {"a full path with a query", annKey, "api GET /api/v1/user?page=2", "", 0,
       "\"username\":\"ann\"", "status 200"},
      {"the account's own rights", annKey, "api GET admin/cache", "", 1,
       "{\"message\":\"no access\"}", "status 403"},
      {"a body from the input", rootKey, "api post /api/v1/admin/git-maintenance",
       "{\"repo\":\"ann/site\"}", 0, "\"repos\":1", "status 200"},
      {"no such row", annKey, "api GET nothing", "", 1, "404 page not found", "status 404"},
      {"a malformed escape", annKey, "api GET /api/v1/%zz", "", 1, "message", "status 400"},
  };
  for (const auto& c : cases) {
    base::Output out = ssh(site, c.key, c.command, c.input);
    EXPECT_EQ(out.exit_code, c.exit_code) << c.name << ": " << out.err;
    EXPECT_THAT(out.out, HasSubstr(c.out)) << c.name;
    EXPECT_THAT(out.err, HasSubstr(c.status)) << c.name;
  }
  // The server is still up after every answer.
  EXPECT_EQ(get("/healthz").code, 200);
}

}  // namespace
}  // namespace wendrix::e2e
