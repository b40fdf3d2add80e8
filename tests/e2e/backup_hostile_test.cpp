// Restore archives made hostile by a backup server, restored against the real wendrix serve
// with its key and then used as a user would (pushes over HTTP and SSH, the commit page, an
// archive download, asset and artifact downloads): what leaving out cannot make safe (database
// rows that lead out of their folders, alternates that reach another repository's objects) is
// refused, and so are ref names that git would take as options; what can be left out
// (settings and hooks that run programs, in repositories and in folders git would take for one,
// stray files, the database's own triggers, views, tables, indexes and columns) is left out
// with a log line, and no program of an archive ever runs. An archive of an installation made
// through the product comes back whole.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>

#include "backup_site.h"
#include "gitsite.h"
#include "store/ci/artifacts.h"
#include "store/ci/jobs.h"
#include "store/ci/pipelines.h"
#include "store/groups.h"
#include "store/releases.h"
#include "support/backup_double.h"

namespace wendrix::e2e {
namespace {

using testing::BackupServerDouble;
using ::testing::HasSubstr;

// Runs SQL on a copied database the way a hand with sqlite3 would.
void ExecSQL(const std::string& db_path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
}

void Put(const std::string& path, const std::string& content, mode_t mode = 0644) {
  ASSERT_TRUE(base::MakeDirs(base::DirName(path), 0755));
  ASSERT_TRUE(base::WriteFileAtomic(path, content, mode));
}

// An installation with a public repository "rix/garden" holding a commit whose tree asks for a
// filter and a diff driver, another user's private repository "vic/secret" with a commit of its
// own, a release with an asset, a job with an artifact, a file outside the data disk that no
// answer may ever hold, and programs that leave a line in a marker file when anything runs
// them. Serving over HTTP and SSH, with a backup connection.
struct World {
  GitSite site;
  store::User rix, vic;
  store::Repo garden, secret;
  std::string token, vicToken, sshKey, key;
  std::string work, commit, privateCommit;
  std::int64_t pipeline = 0, job = 0;
  std::string marker, evil, outside;
  std::unique_ptr<BackupServerDouble> peer;

  World() {
    site.EnableSSH();
    rix = site.User("rix");
    vic = site.User("vic");
    garden = site.Repo(rix, "garden", "public");
    secret = site.Repo(vic, "secret", "private");
    token = site.Token(rix);
    vicToken = site.Token(vic);
    sshKey = site.SSHKey(rix);
    key = AddConnection(site, "nightly");
    marker = site.dir.Sub("marker");
    evil = site.dir.Sub("evil");
    const std::string program = "#!/bin/sh\necho \"$0 $*\" >> '" + marker + "'\nexec cat\n";
    for (const char* name :
         {"cmd", "update", "post-receive", "post-update", "reference-transaction", "pre-receive"})
      Put(evil + "/" + name, program, 0755);
    outside = site.dir.Write("outside/shadow.txt", "root:secret-hash:1:0:99999:7:::\n");

    // Release and artifact rows with their files where the product puts them.
    const std::string asset = site.storage() + "/releases/rix/garden/v9/shadow.txt";
    Put(asset, "the asset\n");
    std::vector<store::NewJob> jobs{{.Name = "build", .Stage = "build", .Script = "x"}};
    auto p = store::CreatePipeline(*site.db, Ctx(), garden.ID, std::string(40, 'a'),
                                   "refs/heads/main", "push", "rix", "one", jobs);
    EXPECT_TRUE(p) << p.error().Text();
    pipeline = p.value_or(0);
    auto rows = store::JobsByPipeline(*site.db, Ctx(), pipeline);
    EXPECT_TRUE(rows && rows->size() == 1u);
    job = rows && !rows->empty() ? rows->front().ID : 0;
    const std::string artifact = site.storage() + "/artifacts/" + std::to_string(job) + "/out.txt";
    Put(artifact, "the artifact\n");
    EXPECT_TRUE(store::AddArtifact(*site.db, Ctx(), job, "out.txt", artifact, 13, std::nullopt));
    EXPECT_TRUE(store::CreateRelease(*site.db, Ctx(), garden.ID, "v9", std::string(40, 'a'), "v9",
                                     "", rix.ID, 0, {{"shadow.txt", asset, 10}}));

    site.Start();
    EXPECT_TRUE(testing::WaitFor([&] { return testing::PortAnswers(site.sshPort); }));
    peer = std::make_unique<BackupServerDouble>(site.URL(""), key);

    work = site.dir.Sub("work");
    EXPECT_EQ(site.Git({"init", "-q", "--initial-branch", "main", work}).exit_code, 0);
    Put(work + "/.gitattributes", "* filter=x diff=x\n");
    CommitFile(site, work, "a.txt", "one\n", "one");
    commit = CommitFile(site, work, "a.txt", "two\n", "two");
    auto pushed = site.Git({"push", site.URL(garden, "rix", token), "main"}, work);
    EXPECT_EQ(pushed.exit_code, 0) << pushed.err;

    const std::string vicWork = site.dir.Sub("vicwork");
    EXPECT_EQ(site.Git({"init", "-q", "--initial-branch", "main", vicWork}).exit_code, 0);
    privateCommit = CommitFile(site, vicWork, "private.txt", "only vic's\n", "private");
    pushed = site.Git({"push", site.URL(secret, "vic", vicToken), "main"}, vicWork);
    EXPECT_EQ(pushed.exit_code, 0) << pushed.err;
  }

  // A true copy of the installation, as the backup server keeps it.
  std::string Copy(const std::string& name) {
    const std::string copy = site.dir.Sub(name);
    auto manifest = peer->CopyAll(copy);
    EXPECT_TRUE(manifest) << manifest.error().Text();
    return copy;
  }

  // Restores the archive and waits until the same process serves again with it.
  void RestoreAndRestart(const std::string& archive) {
    auto res = peer->Restore(archive);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 202) << res->body;
    ASSERT_TRUE(site.server->WaitLog("action=restore_applied")) << site.server->Out();
    ASSERT_TRUE(site.server->WaitLog("msg=\"Wendrix luistert\"", 2)) << site.server->Out();
    ASSERT_TRUE(testing::WaitFor([&] { return testing::PortAnswers(site.sshPort); }));
  }

  // Uses the site as a user would; every step must work.
  void Use(const std::string& what) {
    SCOPED_TRACE(what);
    std::string next = CommitFile(site, work, "a.txt", what + "\n", what);
    auto http = site.Git({"push", site.URL(garden, "rix", token), "main"}, work);
    EXPECT_EQ(http.exit_code, 0) << http.err << site.server->Out();
    next = CommitFile(site, work, "a.txt", what + " over ssh\n", what + " over ssh");
    auto sshPush = PushOverSSH(site, sshKey, garden, work);
    EXPECT_EQ(sshPush.exit_code, 0) << sshPush.err;
    EXPECT_EQ(Curl(site.URL("/rix/garden/-/commit/" + next)).code, 200);
    EXPECT_EQ(Curl(site.URL("/rix/garden/-/archive/" + next + "/garden.tar.gz")).code, 200);
    EXPECT_EQ(Curl(site.URL("/rix/garden/-/branches/archive?name=main&format=zip")).code, 200);
    // Downloads hold what the data disk holds, never a file from elsewhere.
    CurlAnswer asset = Curl(site.URL("/rix/garden/-/releases/v9/assets/shadow.txt"));
    EXPECT_EQ(asset.code, 200);
    EXPECT_EQ(asset.body, "the asset\n");
    CurlAnswer artifact =
        Curl(site.URL("/api/v1/projects/rix/garden/pipelines/" + std::to_string(pipeline) +
                      "/jobs/" + std::to_string(job) + "/artifacts/out.txt"),
             {"-H", "PRIVATE-TOKEN: " + token});
    EXPECT_EQ(artifact.code, 200);
    EXPECT_EQ(artifact.body, "the artifact\n");
    EXPECT_FALSE(base::Exists(marker)) << base::ReadFile(marker).value_or("");
  }
};

TEST(BackupRestoreHostile, WhatLeavingOutCannotMakeSafeIsRefused) {
  World w;
  const std::string pristine = w.Copy("copy");
  const std::string garden = "/data/repos/rix/garden.git";
  const std::string repoConfig =
      "[core]\n\trepositoryformatversion = 0\n\tbare = true\n"
      "\thooksPath = " +
      w.evil + "\n";
  // A file the server's user may write: a branch name shaped like an option, handed to git as
  // a revision, would make git write its output there.
  const std::string victim = w.site.dir.Write("victim.txt", "the victim, whole\n");
  const std::string folder = w.site.dir.Sub("f");
  ASSERT_TRUE(base::MakeDirs(folder, 0755));
  const std::string written = w.site.dir.Sub("written");
  struct Case {
    std::string name;
    std::function<void(const std::string& copy)> make;
    std::string error;
  };
  const Case kCases[] = {
      {"a group whose path leads into a repository's objects, with a repository of programs",
       [&](const std::string& copy) {
         ExecSQL(copy + "/state/wendrix.db",
                 "INSERT INTO groups (id, name, path, visibility, created_by, created_at) VALUES "
                 "(77, 'x', 'rix/garden.git/objects', 'public', 1, 't');"
                 "INSERT INTO repos (owner_kind, owner_id, name, default_branch, visibility, "
                 "created_at) VALUES ('group', 77, 'nest', 'main', 'public', 't')");
         const std::string nest = copy + garden + "/objects/nest.git";
         std::filesystem::copy(pristine + garden, nest, std::filesystem::copy_options::recursive);
         Put(nest + "/config", repoConfig);
       },
       "ongeldig groepspad \"rix/garden.git/objects\""},
      {"a group whose path is the releases folder",
       [&](const std::string& copy) {
         ExecSQL(copy + "/state/wendrix.db",
                 "INSERT INTO groups (id, name, path, visibility, created_by, created_at) VALUES "
                 "(78, 'x', '../releases', 'public', 1, 't');"
                 "INSERT INTO repos (owner_kind, owner_id, name, default_branch, visibility, "
                 "created_at) VALUES ('group', 78, 'rix', 'main', 'public', 't')");
       },
       "ongeldig groepspad \"../releases\""},
      {"a user whose name leads to another installation's repositories",
       [&](const std::string& copy) {
         ExecSQL(copy + "/state/wendrix.db",
                 "UPDATE users SET username = '../../../elsewhere/storage/repos/vic' "
                 "WHERE username = 'rix'");
       },
       "ongeldige gebruikersnaam"},
      {"an asset that is a file outside the data disk",
       [&](const std::string& copy) {
         ExecSQL(copy + "/state/wendrix.db",
                 "UPDATE release_assets SET storage_path = '" + w.outside + "'");
       },
       "release_assets.storage_path"},
      {"an asset that climbs out of the releases folder",
       [&](const std::string& copy) {
         ExecSQL(copy + "/state/wendrix.db", "UPDATE release_assets SET storage_path = '" +
                                                 w.site.storage() +
                                                 "/releases/../../outside/shadow.txt'");
       },
       "release_assets.storage_path"},
      {"an artifact that is the server's configuration file",
       [&](const std::string& copy) {
         ExecSQL(copy + "/state/wendrix.db",
                 "UPDATE artifacts SET storage_path = '" + w.site.config + "'");
       },
       "artifacts.storage_path"},
      {"an alternates chain whose second link reaches another user's objects",
       [&](const std::string& copy) {
         Put(copy + garden + "/objects/info/alternates", "hop\n");
         Put(copy + garden + "/objects/hop/info/alternates",
             "../../../../vic/secret.git/objects\n");
         Put(copy + garden + "/refs/heads/leak", w.privateCommit + "\n");
       },
       "objects/hop/info/alternates: objecten buiten de repository"},
      {"a .git file that names another repository",
       [&](const std::string& copy) {
         Put(copy + garden + "/.git", "gitdir: " + w.site.Bare(w.secret) + "\n");
       },
       "ongeldig pad in archief: \"data/repos/rix/garden.git/.git\""},
      {"a public merge request whose range of branches is an output option",
       [&](const std::string& copy) {
         ExecSQL(copy + "/state/wendrix.db",
                 "INSERT INTO merge_requests (repo_id, number, title, source_branch, "
                 "target_branch, author_id, status, created_at, updated_at) VALUES (" +
                     std::to_string(w.garden.ID) + ", 1, 'x', '/victim.txt', '--output=" + folder +
                     "/', " + std::to_string(w.rix.ID) + ", 'open', 't', 't')");
       },
       "in merge_requests."},
      {"a user's administrator flag that is a text, which the server would read as no",
       [&](const std::string& copy) {
         ExecSQL(copy + "/state/wendrix.db",
                 "UPDATE users SET instance_admin = 'yes' WHERE username = 'vic'");
       },
       "users.instance_admin houdt 'yes'"},
      {"a default branch that is an output option",
       [&](const std::string& copy) {
         ExecSQL(copy + "/state/wendrix.db",
                 "UPDATE repos SET default_branch = '--output=" + written +
                     "' WHERE id = " + std::to_string(w.garden.ID));
       },
       "in repos.default_branch"},
      // Either would leave no id to hand out: every repository made after it would fail.
      {"a sequence at the last id",
       [&](const std::string& copy) {
         ExecSQL(copy + "/state/wendrix.db",
                 "UPDATE sqlite_sequence SET seq = 9223372036854775807 WHERE name = 'repos'");
       },
       "repos gaat voorbij de grootste id"},
      {"a repository at the last id",
       [&](const std::string& copy) {
         ExecSQL(
             copy + "/state/wendrix.db",
             "UPDATE repos SET id = 9223372036854775807 WHERE id = " + std::to_string(w.secret.ID));
       },
       "repos gaat voorbij de grootste id"},
      // The next repositories would get ids that JSON readers no longer take exactly, and every
      // later backup of the installation would be refused.
      {"a repository at the largest id that JSON carries exactly",
       [&](const std::string& copy) {
         ExecSQL(copy + "/state/wendrix.db", "UPDATE repos SET id = 9007199254740991 WHERE id = " +
                                                 std::to_string(w.secret.ID));
       },
       "repos gaat voorbij de grootste id"},
      // Every page of the repository would carry it.
      {"a repository description past the limit the product keeps it to",
       [&](const std::string& copy) {
         ExecSQL(copy + "/state/wendrix.db",
                 "UPDATE repos SET description = printf('%.*c', 2001, 'x') WHERE id = " +
                     std::to_string(w.garden.ID));
       },
       "repos.description houdt een waarde van 2001 tekens"},
      // An anonymous issues page would carry the colour, and the branches page the pattern,
      // and every push would fail: the hook gets the patterns in one environment value.
      {"a label colour of 40,000,000 characters",
       [&](const std::string& copy) {
         ExecSQL(copy + "/state/wendrix.db", "INSERT INTO labels (repo_id, name, color) VALUES (" +
                                                 std::to_string(w.garden.ID) +
                                                 ", 'bug', printf('%.*c', 40000000, 'x'))");
       },
       "labels.color houdt een waarde van 40000000 bytes; het veld houdt ten hoogste 7 bytes"},
      {"a label colour that is no colour",
       [&](const std::string& copy) {
         ExecSQL(copy + "/state/wendrix.db", "INSERT INTO labels (repo_id, name, color) VALUES (" +
                                                 std::to_string(w.garden.ID) + ", 'bug', 'red')");
       },
       "ongeldige waarde \"red\" in labels.color"},
      {"a protected pattern of 200,000 characters",
       [&](const std::string& copy) {
         ExecSQL(copy + "/state/wendrix.db",
                 "INSERT INTO protected_branches (repo_id, pattern) VALUES (" +
                     std::to_string(w.garden.ID) + ", printf('%.*c', 200000, 'x'))");
       },
       "protected_branches.pattern houdt een waarde van 200000 bytes"},
      {"more protected tag patterns than a repository may hold",
       [&](const std::string& copy) {
         ExecSQL(copy + "/state/wendrix.db",
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 101) "
                 "INSERT INTO protected_tags (repo_id, pattern) SELECT " +
                     std::to_string(w.garden.ID) + ", 'v' || i FROM n");
       },
       "protected_tags: repository " + std::to_string(w.garden.ID) + " houdt meer dan 100"},
      {"a webhook whose body template is past the bound of a field without a limit of its own",
       [&](const std::string& copy) {
         ExecSQL(copy + "/state/wendrix.db",
                 "INSERT INTO webhooks (scope_kind, scope_id, name, preset, url_template, "
                 "headers_json, body_template, events_json, created_at) VALUES ('repo', " +
                     std::to_string(w.garden.ID) +
                     ", 'big', 'custom', 'http://127.0.0.1:9/', '{}', printf('%.*c', 1048577, "
                     "'x'), '[]', 't')");
       },
       "webhooks.body_template houdt een waarde van 1048577 bytes"},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string copy = w.site.dir.Sub("case-" + std::to_string(n++));
    std::filesystem::copy(pristine, copy, std::filesystem::copy_options::recursive);
    c.make(copy);
    auto archive = testing::TarGzOfFolder(copy);
    ASSERT_TRUE(archive) << archive.error().Text();
    auto res = w.peer->Restore(*archive);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 400) << res->body;
    EXPECT_THAT(res->JSON()["error"].get<std::string>(), HasSubstr(c.error));
    // The copy made a snapshot; staging left nothing.
    EXPECT_FALSE(base::Exists(w.site.state() + "/.restore"));
    EXPECT_FALSE(base::Exists(w.site.storage() + "/.restore"));
  }
  EXPECT_TRUE(w.site.server->WaitLog("action=restore_failed", n));
  // An anonymous visitor asks for what the option-shaped names would have made git read.
  EXPECT_EQ(Curl(w.site.URL("/rix/garden/-/merge-requests/1")).code, 404);
  EXPECT_EQ(Curl(w.site.URL("/api/v1/projects/rix/garden/ci/file")).code, 200);
  EXPECT_EQ(base::ReadFile(victim).value_or(""), "the victim, whole\n");
  EXPECT_FALSE(base::Exists(written + ":wend-ci-cd.yml"));
  w.Use("after the refusals");
  // The private commit is no object of the public repository.
  EXPECT_NE(w.site.Git({"-C", w.site.Bare(w.garden), "cat-file", "-e", w.privateCommit}).exit_code,
            0);
}

TEST(BackupRestoreHostile, TheArchivesOwnSchemaStaysBehind) {
  World w;
  const std::string copy = w.Copy("copy");
  // A trigger that moves every asset to a file outside the data disk on the first push, a
  // view, and a table, an index and a column the product never made.
  ExecSQL(copy + "/state/wendrix.db",
          "CREATE TRIGGER move_assets AFTER UPDATE ON repos BEGIN "
          "UPDATE release_assets SET storage_path = '" +
              w.outside +
              "'; END;"
              "CREATE VIEW every_name AS SELECT username FROM users;"
              "CREATE TABLE notes_by_hand (body TEXT); INSERT INTO notes_by_hand VALUES ('x');"
              "CREATE INDEX repos_by_name ON repos (name);"
              "ALTER TABLE users ADD COLUMN shadow TEXT NOT NULL DEFAULT 'x';"
              "CREATE INDEX users_shadow ON users (shadow);");
  auto archive = testing::TarGzOfFolder(copy);
  ASSERT_TRUE(archive) << archive.error().Text();

  ASSERT_NO_FATAL_FAILURE(w.RestoreAndRestart(*archive));
  const std::string out = w.site.server->Out();
  for (const char* what : {"trigger move_assets", "view every_name", "table notes_by_hand",
                           "index repos_by_name", "column users.shadow", "index users_shadow"})
    EXPECT_THAT(out, HasSubstr("msg=\"restore laat weg\" path=state/wendrix.db key=\"" +
                               std::string(what) + "\""));

  // Pushes update the repository's row; the asset stays the one of the data disk.
  w.Use("after the restore");

  // The live database holds the product's schema: that of a fresh one, to the column.
  auto shape = [](const std::string& path) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    std::string text;
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db,
                                 "SELECT m.type, m.name, p.name FROM sqlite_schema AS m "
                                 "LEFT JOIN pragma_table_info(m.name) AS p ON m.type = 'table' "
                                 "ORDER BY m.type, m.name, p.name",
                                 -1, &st, nullptr),
              SQLITE_OK);
    while (sqlite3_step(st) == SQLITE_ROW) {
      for (int i = 0; i < 3; ++i) {
        const auto* v = sqlite3_column_text(st, i);
        text += (v ? reinterpret_cast<const char*>(v) : "") + std::string(i < 2 ? " " : "\n");
      }
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return text;
  };
  testing::TempDir fresh;
  {
    auto made = store::Store::Open(fresh.Sub("fresh.db"), std::string(32, 'k'));
    ASSERT_TRUE(made) << made.error().Text();
  }
  EXPECT_EQ(shape(w.site.state() + "/wendrix.db"), shape(fresh.Sub("fresh.db")));
}

TEST(BackupRestoreHostile, ProgramsOfTheArchiveAreLeftOutAndNeverRun) {
  World w;
  const std::string copy = w.Copy("copy");
  const std::string garden = copy + "/data/repos/rix/garden.git";
  // The repository's own settings with ones that run programs, and hooks of its own.
  const std::string config = *base::ReadFile(garden + "/config");
  Put(garden + "/config",
      config + "[core]\n\thooksPath = " + w.evil + "\n\talternateRefsCommand = " + w.evil +
          "/cmd\n[filter \"x\"]\n\tsmudge = " + w.evil + "/cmd\n\tclean = " + w.evil +
          "/cmd\n[diff \"x\"]\n\tcommand = " + w.evil + "/cmd\n\ttextconv = " + w.evil +
          "/cmd\n[user]\n\tname = By Hand\n");
  Put(garden + "/info/attributes", "* filter=x diff=x\n");
  for (const char* hook : {"update", "post-receive", "post-update", "reference-transaction"})
    Put(garden + "/hooks/" + hook, *base::ReadFile(w.evil + "/" + hook), 0755);
  // Folders git would take for a repository, deeper down and among assets and artifacts, with
  // programs of their own.
  const std::string nested[] = {garden + "/objects/nest.git",
                                copy + "/data/releases/rix/garden/v9/x.git",
                                copy + "/data/artifacts/" + std::to_string(w.job) + "/src/.git"};
  for (const std::string& repo : nested) {
    ASSERT_TRUE(base::MakeDirs(base::DirName(repo), 0755));
    std::filesystem::copy(w.site.Bare(w.garden), repo, std::filesystem::copy_options::recursive);
    Put(repo + "/config", "[core]\n\tbare = true\n\thooksPath = " + w.evil + "\n");
    Put(repo + "/hooks/post-update", *base::ReadFile(w.evil + "/post-update"), 0755);
  }
  // Stray files beside the repositories.
  Put(copy + "/data/repos/rix/notes.txt", "by hand\n");
  Put(copy + "/data/repos/rix/HEAD", "ref: refs/heads/main\n");
  auto archive = testing::TarGzOfFolder(copy);
  ASSERT_TRUE(archive) << archive.error().Text();

  ASSERT_NO_FATAL_FAILURE(w.RestoreAndRestart(*archive));

  // Each setting left out is named with its repository, never with its value.
  const std::string out = w.site.server->Out();
  for (const char* key : {"core.hookspath", "core.alternaterefscommand", "filter.x.smudge",
                          "filter.x.clean", "diff.x.command", "diff.x.textconv", "user.name"})
    EXPECT_THAT(out, HasSubstr("path=data/repos/rix/garden.git/config key=" + std::string(key)));
  EXPECT_THAT(out, HasSubstr("msg=\"restore laat weg\" path=data/repos/rix/notes.txt"));
  EXPECT_THAT(out, HasSubstr("msg=\"restore laat weg\" path=data/repos/rix/HEAD"));
  EXPECT_THAT(out, HasSubstr("path=data/releases/rix/garden/v9/x.git/config key=core.hookspath"));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("By Hand")));
  const std::string live = w.site.storage();
  EXPECT_FALSE(base::Exists(live + "/repos/rix/notes.txt"));
  EXPECT_FALSE(base::Exists(live + "/repos/rix/HEAD"));
  EXPECT_FALSE(base::Exists(live + "/repos/rix/garden.git/info/attributes"));
  EXPECT_FALSE(base::Exists(live + "/repos/rix/garden.git/hooks/update"));
  const std::string restoredNested[] = {live + "/repos/rix/garden.git/objects/nest.git",
                                        live + "/releases/rix/garden/v9/x.git",
                                        live + "/artifacts/" + std::to_string(w.job) + "/src/.git"};
  for (const std::string& repo : restoredNested) {
    EXPECT_FALSE(base::Exists(repo + "/hooks/post-update")) << repo;
    EXPECT_FALSE(base::Exists(repo + "/hooks/pre-receive")) << repo;
    EXPECT_THAT(*base::ReadFile(repo + "/config"), ::testing::Not(HasSubstr(w.evil))) << repo;
  }
  EXPECT_THAT(*base::ReadFile(live + "/repos/rix/garden.git/config"),
              ::testing::Not(HasSubstr(w.evil)));

  w.Use("after the restore");
  // The nested repositories, used by git directly, run nothing either.
  for (const std::string& repo : restoredNested) {
    auto pushed = w.site.Git({"push", repo, "main:refs/heads/pushed"}, w.work);
    EXPECT_EQ(pushed.exit_code, 0) << repo << pushed.err;
  }
  EXPECT_FALSE(base::Exists(w.marker)) << base::ReadFile(w.marker).value_or("");
}

TEST(BackupRestoreHostile, AnArchiveOfTheProductComesBackWhole) {
  World w;
  // A group with a repository, a fork made through the API, and a setting added by hand.
  auto team = store::CreateGroup(*w.site.db, Ctx(), w.rix.ID, "Team", "team", "", "developer");
  ASSERT_TRUE(team) << team.error().Text();
  auto tools = store::CreateRepo(*w.site.db, Ctx(), store::RepoOwner::kGroup, team->ID, "tools", "",
                                 "main", "private");
  ASSERT_TRUE(tools) << tools.error().Text();
  ASSERT_TRUE(gitrepo::Init("git", w.site.Bare(*tools), "main", testing::WendrixBinary()));
  ASSERT_EQ(w.site.Git({"push", w.site.URL(*tools, "rix", w.token), "main"}, w.work).exit_code, 0);
  CurlAnswer fork = Curl(w.site.URL("/api/v1/projects/rix/garden/fork"),
                         {"-X", "POST", "-H", "PRIVATE-TOKEN: " + w.vicToken, "-H",
                          "Content-Type: application/json", "--data-binary", R"({"name":"yard"})"});
  ASSERT_EQ(fork.code, 201) << fork.body;
  ASSERT_EQ(w.site.Git({"-C", w.site.Bare(w.garden), "config", "user.name", "By Hand"}).exit_code,
            0);
  const std::string copy = w.Copy("copy");
  auto archive = testing::TarGzOfFolder(copy);
  ASSERT_TRUE(archive) << archive.error().Text();

  ASSERT_NO_FATAL_FAILURE(w.RestoreAndRestart(*archive));
  EXPECT_THAT(w.site.server->Out(),
              HasSubstr("path=data/repos/rix/garden.git/config key=user.name"));
  EXPECT_EQ(w.site.Git({"-C", w.site.Bare(w.garden), "config", "user.name"}).exit_code, 1);
  EXPECT_EQ(base::Trim(w.site.Git({"-C", w.site.Bare(w.garden), "config", "http.receivepack"}).out),
            "true");

  // Everything is back and serves: every repository, the fork with its link, assets and
  // artifacts.
  w.Use("after the restore");
  for (const std::string repo : {"rix/garden", "team/tools", "vic/yard", "vic/secret"}) {
    auto listed = w.site.Git({"ls-remote", "http://rix:" + w.token + "@127.0.0.1:" +
                                               std::to_string(w.site.port) + "/" + repo + ".git"});
    if (repo == "vic/secret") {
      EXPECT_NE(listed.exit_code, 0) << "still private";
      continue;
    }
    EXPECT_EQ(listed.exit_code, 0) << repo << listed.err;
    EXPECT_THAT(listed.out, HasSubstr("refs/heads/main")) << repo;
  }
  CurlAnswer forks =
      Curl(w.site.URL("/api/v1/projects/rix/garden/forks"), {"-H", "PRIVATE-TOKEN: " + w.token});
  ASSERT_EQ(forks.code, 200) << forks.body;
  EXPECT_THAT(forks.body, HasSubstr("vic/yard"));
  auto vicsOwn = w.site.Git({"ls-remote", "http://vic:" + w.vicToken + "@127.0.0.1:" +
                                              std::to_string(w.site.port) + "/vic/secret.git"});
  EXPECT_EQ(vicsOwn.exit_code, 0) << vicsOwn.err;
  EXPECT_THAT(vicsOwn.out, HasSubstr(w.privateCommit));
}

}  // namespace
}  // namespace wendrix::e2e
