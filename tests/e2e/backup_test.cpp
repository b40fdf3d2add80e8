// The backup protocol against the real wendrix serve, with the backup server double as its
// client: connect, info, the manifest and the files of a fixture, the failure limit of keys,
// the compatibility answer, and restores: refused archives that leave nothing behind, an upload
// cut off by a kill whose staging the next start removes, and one that freezes every write
// (HTTP and SSH), restarts the same process and brings the copy back. Hostile archives have
// backup_hostile_test.cpp.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "backup/conn.h"
#include "backup/protocol.h"
#include "backup_site.h"
#include "gitsite.h"
#include "http/client.h"
#include "store/users.h"
#include "support/backup_double.h"

namespace wendrix::e2e {
namespace {

using testing::ArchiveEntry;
using testing::BackupServerDouble;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Kind = ArchiveEntry::Kind;

constexpr std::string_view kFrozen = "backup wordt teruggezet; Wendrix herstart zo\n\n";

http::ClientResponse Send(const std::string& method, const std::string& url,
                          const std::string& body = "") {
  http::ClientOptions opts;
  opts.redirects = http::RedirectPolicy::kNone;
  http::ClientRequest req;
  req.method = method;
  req.url = url;
  req.body = body;
  auto res = http::Client(opts).Do(Ctx(), std::move(req));
  EXPECT_TRUE(res) << method << " " << url << ": " << res.error().Text();
  return res ? *res : http::ClientResponse{};
}

std::vector<std::string> ManifestPaths(const nlohmann::json& manifest) {
  std::vector<std::string> paths;
  for (const auto& f : manifest["files"]) paths.push_back(f["path"]);
  return paths;
}

TEST(BackupProtocol, ConnectInfoManifestAndFiles) {
  GitSite site;
  store::User ann = site.User("ann");
  store::Repo garden = site.Repo(ann, "garden", "private");
  const std::string bare = site.Bare(garden);
  // What a backup never holds beside what it does: lock files, temporary folders, pushes under
  // way, links to files and to folders.
  site.dir.Write("storage/repos/ann/garden.git/index.lock", "lock");
  site.dir.Write("storage/repos/ann/tmp_pack/x", "tmp");
  site.dir.Write("storage/repos/.incoming/x", "incoming");
  site.dir.Write("storage/releases/1/app.zip", "zip");
  site.dir.Write("outside/secret.txt", "outside");
  ASSERT_EQ(::symlink(site.dir.Sub("outside/secret.txt").c_str(),
                      site.dir.Sub("storage/releases/1/link.txt").c_str()),
            0);
  ASSERT_EQ(::symlink(site.dir.Sub("outside").c_str(), site.dir.Sub("storage/releases/2").c_str()),
            0);
  const std::string key = AddConnection(site, "nightly");
  site.Start();
  BackupServerDouble peer(site.URL(""), key);

  // Connect: what is not an absolute http(s) address with a host and without credentials is
  // refused; blanks and trailing slashes go.
  struct Bad {
    std::string body, error;
  };
  const Bad kBad[] = {
      {"{not json", "ongeldige JSON"},
      {R"({"server_url": 5})", "ongeldige JSON"},
      {R"({"server_url": "ftp://127.0.0.1/x"})", "server_url moet een http(s)-adres zijn"},
      {R"({"server_url": "http://"})", "server_url moet een http(s)-adres zijn"},
      {R"({"server_url": "/only/a/path"})", "server_url moet een http(s)-adres zijn"},
      {R"({"server_url": "http://ann:pw@127.0.0.1:9"})", "server_url moet een http(s)-adres zijn"},
  };
  for (const Bad& c : kBad) {
    auto res = peer.ConnectRaw(c.body);
    ASSERT_TRUE(res) << res.error().Text();
    EXPECT_EQ(res->status, 400) << c.body;
    EXPECT_EQ(res->JSON()["error"], c.error) << c.body;
  }

  // Info before connect: nothing of the backup server yet, no verdict.
  auto before = peer.Info();
  ASSERT_TRUE(before);
  EXPECT_EQ(before->status, 200);
  EXPECT_EQ(before->JSON()["server_url"], "");
  EXPECT_EQ(before->JSON()["compat"], "");

  auto connected = peer.Connect("  HTTP://127.0.0.1:9/base//  ", "  srv-1 ");
  ASSERT_TRUE(connected);
  EXPECT_EQ(connected->status, 200) << connected->body;
  EXPECT_EQ(connected->JSON()["server_url"], "http://127.0.0.1:9/base");

  auto info = peer.Info();
  ASSERT_TRUE(info);
  ASSERT_EQ(info->status, 200);
  EXPECT_EQ(info->headers.Get("Cache-Control"), "no-store");
  EXPECT_EQ(info->headers.Get("X-Wendrix-Version"), backup::Version());
  EXPECT_EQ(info->headers.Get("X-Wendrix-Protocol"), std::to_string(backup::Protocol));
  nlohmann::json doc = info->JSON();
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ElementsAre("base_url", "compat", "has_storage", "instance_id", "min_protocol",
                                "name", "protocol", "server_id", "server_url", "version"));
  EXPECT_EQ(doc["base_url"], site.URL(""));
  EXPECT_EQ(doc["name"], "nightly");
  EXPECT_EQ(doc["server_url"], "http://127.0.0.1:9/base");
  EXPECT_EQ(doc["server_id"], "srv-1");
  EXPECT_EQ(doc["has_storage"], true);
  EXPECT_EQ(doc["protocol"], backup::Protocol);
  EXPECT_EQ(doc["compat"], "ok");
  EXPECT_EQ(doc["instance_id"].get<std::string>() + "\n",
            base::ReadFile(site.state() + "/instance_id").value_or(""));

  // The whole copy: every listed file downloads with its size, the database matches its digest.
  const std::string copy = site.dir.Sub("copy");
  auto manifest = peer.CopyAll(copy);
  ASSERT_TRUE(manifest) << manifest.error().Text();
  std::vector<std::string> paths = ManifestPaths(*manifest);
  EXPECT_THAT(paths, ::testing::Contains("state/wendrix.db"));
  EXPECT_THAT(paths, ::testing::Contains("state/secret.key"));
  EXPECT_THAT(paths, ::testing::Contains("data/repos/ann/garden.git/HEAD"));
  EXPECT_THAT(paths, ::testing::Contains("data/releases/1/app.zip"));
  for (const std::string& p : paths) {
    EXPECT_FALSE(p.ends_with(".lock") || p.find("tmp_") != std::string::npos ||
                 p.find(".incoming") != std::string::npos || p.find("link") != std::string::npos ||
                 p.starts_with("data/releases/2") || p == "state/backup.json" ||
                 p == "state/instance_id")
        << p;
  }
  for (const auto& f : (*manifest)["files"]) {
    EXPECT_EQ(f.contains("sha256"), f["path"] == "state/wendrix.db") << f.dump();
  }

  // Refused paths, all with the same answer.
  for (const char* path : {"", "state/backup.json", "state/instance_id",
                           "data/repos/../../state/secret.key", "data/releases/2/secret.txt",
                           "data/releases/1/link.txt", "data/releases/1/none", "/etc/passwd"}) {
    auto res = peer.File(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404) << path;
    EXPECT_EQ(res->JSON()["error"], "bestand niet gevonden") << path;
  }
  auto app = peer.File("data/releases/1/app.zip");
  ASSERT_TRUE(app);
  EXPECT_EQ(app->status, 200);
  EXPECT_EQ(app->body, "zip");
  EXPECT_EQ(app->headers.Get("Content-Type"), "application/octet-stream");
  struct stat st {};
  ASSERT_EQ(::stat(site.dir.Sub("storage/releases/1/app.zip").c_str(), &st), 0);
  EXPECT_EQ(
      app->headers.Get("X-Backup-Mtime"),
      std::to_string(std::int64_t{st.st_mtim.tv_sec} * 1000 + st.st_mtim.tv_nsec / 1'000'000));

  // A backup server that needs protocol 9 still learns so from info and connect; the copy is
  // refused.
  peer.SetPeer(9, 9, "v9");
  auto told = peer.Info();
  ASSERT_TRUE(told);
  EXPECT_EQ(told->status, 200);
  EXPECT_EQ(told->JSON()["compat"], "wendrix_too_old");
  for (auto call : {&BackupServerDouble::Manifest}) {
    auto res = (peer.*call)();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 426);
    EXPECT_EQ(res->JSON(), (nlohmann::json{{"compat", "wendrix_too_old"},
                                           {"error", backup::CompatErrorText("wendrix_too_old")},
                                           {"min_protocol", backup::MinProtocol},
                                           {"protocol", backup::Protocol}}));
  }
  auto refusedFile = peer.File("data/releases/1/app.zip");
  ASSERT_TRUE(refusedFile);
  EXPECT_EQ(refusedFile->status, 426);
  EXPECT_EQ(refusedFile->headers.Get("X-Wendrix-Protocol"), std::to_string(backup::Protocol));
  peer.SetPeer(1, 1, "double-1");
  EXPECT_EQ(peer.Manifest()->status, 200);

  // Five wrong keys from one address are told so; the sixth is held off; the right key still
  // passes.
  BackupServerDouble stranger(site.URL(""), "wxbk_" + std::string(64, '0'));
  for (int i = 0; i < 5; ++i) {
    auto res = stranger.Info();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401) << i;
    EXPECT_EQ(res->JSON()["error"], "ongeldige Backupserver-Key");
  }
  auto sixth = stranger.Info();
  ASSERT_TRUE(sixth);
  EXPECT_EQ(sixth->status, 429);
  EXPECT_EQ(sixth->JSON()["error"], "te veel mislukte pogingen");
  EXPECT_EQ(sixth->headers.Get("Cache-Control"), "no-store");
  EXPECT_EQ(peer.Info()->status, 200);
}

// A database file of another program: a table of its own and one of a product table's name.
std::string OtherProgramsDatabase(const GitSite& site) {
  const std::string path = site.dir.Sub("other.db");
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db,
                         "CREATE TABLE users (name TEXT); INSERT INTO users VALUES ('rix');"
                         "CREATE TABLE notes (body TEXT)",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  return base::ReadFile(path).value_or("");
}

TEST(BackupRestore, RefusedArchivesLeaveNothingAndWritesGoOn) {
  GitSite site;
  const std::string key = AddConnection(site, "nightly");
  store::User ann = site.User("ann");
  site.Start();
  BackupServerDouble peer(site.URL(""), key);
  const ArchiveEntry db{"state/wendrix.db", "db"};
  const ArchiveEntry secret{"state/secret.key", std::string(32, 'k')};
  struct Case {
    std::string name;
    std::string archive;
    std::string error;
  };
  const Case kCases[] = {
      {"not gzip", "plain text, not an archive", "geen gzip"},
      {"symbolic link",
       testing::MakeTarGz({db, secret, {"state/ssh/l", "/etc/passwd", Kind::kSymlink}}),
       "alleen gewone bestanden"},
      {"hard link",
       testing::MakeTarGz({db, secret, {"state/ssh/h", "state/secret.key", Kind::kHardlink}}),
       "alleen gewone bestanden"},
      {"dot-dot", testing::MakeTarGz({db, secret, {"../x", "escape"}}), "ongeldig pad in archief"},
      {"backup.json", testing::MakeTarGz({db, secret, {"state/backup.json", "{}"}}),
       "ongeldig pad in archief"},
      {"duplicate path",
       testing::MakeTarGz({db, secret, {"state/ssh/a", "1"}, {"state/ssh/a", "2"}}), "file exists"},
      {"no key file", testing::MakeTarGz({db}), "het archief mist"},
      // Restored, either would leave an installation without users or repositories.
      {"an empty database", testing::MakeTarGz({{"state/wendrix.db", ""}, secret}),
       "dit is geen database van Wendrix"},
      {"another program's database",
       testing::MakeTarGz({{"state/wendrix.db", OtherProgramsDatabase(site)}, secret}),
       "dit is geen database van Wendrix"},
  };
  for (const Case& c : kCases) {
    auto res = peer.Restore(c.archive);
    ASSERT_TRUE(res) << c.name << ": " << res.error().Text();
    EXPECT_EQ(res->status, 400) << c.name << ": " << res->body;
    EXPECT_THAT(res->JSON().value("error", std::string()), HasSubstr(c.error)) << c.name;
    ExpectNoStaging(site, c.name);
    // The freeze ended with the refusal.
    EXPECT_NE(Send("POST", site.URL("/logout")).status, 503) << c.name;
  }
  EXPECT_TRUE(site.server->WaitLog("action=restore_failed", static_cast<int>(std::size(kCases))));
  // The installation is the one it was.
  EXPECT_EQ(Curl(site.URL("/users/" + ann.Username)).code, 200);
  EXPECT_TRUE(base::Exists(site.state() + "/wendrix.db"));
}

TEST(BackupRestore, AnUploadCutOffByAKillLeavesNothingAfterTheNextStart) {
  GitSite site;
  store::User rix = site.User("rix");
  site.Repo(rix, "garden", "private");
  const std::string key = AddConnection(site, "nightly");
  site.Start();
  BackupServerDouble peer(site.URL(""), key);
  const std::string archive = testing::MakeTarGz({{"state/wendrix.db", std::string(1 << 20, 'd')},
                                                  {"state/secret.key", std::string(32, 'k')}});
  auto upload = peer.BeginRestore(archive, 1000);
  ASSERT_TRUE(upload) << upload.error().Text();
  // Staging has begun in both places when the process dies.
  ASSERT_TRUE(testing::WaitFor([&] {
    return base::Exists(site.state() + "/.restore") && base::Exists(site.storage() + "/.restore");
  }));
  site.server->Signal(SIGKILL);
  ASSERT_TRUE(site.server->WaitExit(std::chrono::seconds(20)));
  upload->reset();

  site.Start();
  ExpectNoStaging(site, "after the start");
  EXPECT_TRUE(site.server->WaitLog("onvoltooide restore opgeruimd"));
  EXPECT_NE(Send("POST", site.URL("/logout")).status, 503) << "writes work";
}

TEST(BackupRestore, FreezesWritesRestartsAndBringsTheCopyBack) {
  GitSite site;
  site.EnableSSH();
  store::User rix = site.User("rix");
  store::Repo garden = site.Repo(rix, "garden", "private");
  const std::string sshKey = site.SSHKey(rix);
  const std::string token = site.Token(rix);
  const std::string key = AddConnection(site, "nightly");
  site.Start();
  ASSERT_TRUE(testing::WaitFor([&] { return testing::PortAnswers(site.sshPort); }));
  const pid_t pid = site.server->pid();
  BackupServerDouble peer(site.URL(""), key);
  ASSERT_EQ(peer.Connect("http://127.0.0.1:9", "srv")->status, 200);

  // A working copy with one commit to push while writes are frozen.
  std::string work = site.dir.Sub("work");
  ASSERT_EQ(site.Git({"init", "-q", "--initial-branch", "main", work}).exit_code, 0);
  site.dir.Write("work/README", "hello\n");
  ASSERT_EQ(site.Git({"add", "README"}, work).exit_code, 0);
  ASSERT_EQ(site.Git({"-c", "user.name=R", "-c", "user.email=r@x", "commit", "-qm", "one"}, work)
                .exit_code,
            0);

  const std::string copy = site.dir.Sub("copy");
  ASSERT_TRUE(peer.CopyAll(copy));
  auto archive = testing::TarGzOfFolder(copy);
  ASSERT_TRUE(archive) << archive.error().Text();

  // Made after the copy: gone once the copy is back.
  store::Repo later = site.Repo(rix, "later", "private");
  ASSERT_TRUE(base::Exists(site.Bare(later)));
  const std::string keyFile = *base::ReadFile(site.state() + "/secret.key");
  const std::string instance = *base::ReadFile(site.state() + "/instance_id");
  const auto connsBefore = *backup::Manager(site.state()).List();

  // The upload stays open: from its start every write is refused, everywhere.
  auto upload = peer.BeginRestore(*archive, 1000);
  ASSERT_TRUE(upload) << upload.error().Text();
  ASSERT_TRUE(testing::WaitFor([&] { return Send("POST", site.URL("/logout")).status == 503; }));
  auto post = Send("POST", site.URL("/logout"));
  EXPECT_EQ(post.body, kFrozen);
  EXPECT_EQ(post.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(Send("GET", site.URL("/healthz")).status, 200) << "reads go on";
  auto httpPush = site.Git({"push", site.URL(garden, "rix", token), "main"}, work);
  EXPECT_NE(httpPush.exit_code, 0);
  EXPECT_THAT(httpPush.err, HasSubstr("503"));
  auto sshPush = PushOverSSH(site, sshKey, garden, work);
  EXPECT_NE(sshPush.exit_code, 0);
  EXPECT_THAT(sshPush.err, HasSubstr("backup wordt teruggezet"));
  auto second = peer.Restore(*archive);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 503);
  EXPECT_EQ(second->body, kFrozen);

  auto done = (*upload)->Finish();
  ASSERT_TRUE(done) << done.error().Text();
  ASSERT_EQ(done->status, 202) << done->body;
  EXPECT_EQ(done->JSON()["restarting"], true);
  EXPECT_GT(done->JSON()["files"].get<int>(), 3);

  // The same process starts afresh with the copy in place.
  ASSERT_TRUE(site.server->WaitLog("msg=\"Wendrix luistert\"", 2)) << site.server->Out();
  EXPECT_TRUE(site.server->WaitLog("action=restore_applied"));
  EXPECT_EQ(site.server->pid(), pid);
  EXPECT_EQ(::kill(pid, 0), 0);
  EXPECT_FALSE(base::Exists(site.Bare(later)));
  EXPECT_TRUE(base::Exists(site.Bare(garden)));
  EXPECT_EQ(*base::ReadFile(site.state() + "/secret.key"), keyFile);
  EXPECT_EQ(*base::ReadFile(site.state() + "/instance_id"), instance);
  auto connsAfter = *backup::Manager(site.state()).List();
  ASSERT_EQ(connsAfter.size(), connsBefore.size());
  EXPECT_EQ(connsAfter[0].KeyHash, connsBefore[0].KeyHash);
  EXPECT_EQ(connsAfter[0].ServerURL, connsBefore[0].ServerURL);
  ExpectNoStaging(site, "after the restart");
  auto again = peer.Info();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200) << "the key still holds";
  EXPECT_NE(Send("POST", site.URL("/logout")).status, 503) << "writes work again";
  // The repository that the copy holds takes pushes again.
  auto pushed = site.Git({"push", site.URL(garden, "rix", token), "main"}, work);
  EXPECT_EQ(pushed.exit_code, 0) << pushed.err << site.server->Out();
}

// The ids the replaced installation handed out after the copy stay handed out once the copy is
// back: a repository and a user made after the copy never give their ids to the ones made after
// the restore, which would then be named by what still names the earlier ones (links, events
// sent to receivers, the API's answers kept by clients).
TEST(BackupRestore, IdsHandedOutAfterTheCopyAreNotHandedOutAgain) {
  GitSite site;
  store::User rix = site.User("rix");
  const std::string token = site.Token(rix);
  const std::string key = AddConnection(site, "nightly");
  site.Start();
  BackupServerDouble peer(site.URL(""), key);
  auto makeRepo = [&](const std::string& name) -> std::int64_t {
    CurlAnswer made =
        Curl(site.URL("/api/v1/projects"),
             {"-X", "POST", "-H", "PRIVATE-TOKEN: " + token, "-H", "Content-Type: application/json",
              "--data-binary", R"({"name":")" + name + R"(","visibility":"private"})"});
    EXPECT_EQ(made.code, 201) << made.body;
    auto doc = nlohmann::json::parse(made.body, nullptr, false);
    return doc.is_object() ? doc.value("id", std::int64_t{0}) : 0;
  };
  ASSERT_GT(makeRepo("kept"), 0);

  const std::string copy = site.dir.Sub("copy");
  ASSERT_TRUE(peer.CopyAll(copy));
  auto archive = testing::TarGzOfFolder(copy);
  ASSERT_TRUE(archive) << archive.error().Text();

  // Made after the copy, and so gone once it is back.
  const std::int64_t later = makeRepo("later");
  ASSERT_GT(later, 0);
  const store::User vic = site.User("vic");
  ASSERT_GT(vic.ID, rix.ID);
  (void)site.db->Close();

  auto restored = peer.Restore(*archive);
  ASSERT_TRUE(restored);
  ASSERT_EQ(restored->status, 202) << restored->body;
  ASSERT_TRUE(site.server->WaitLog("action=restore_applied")) << site.server->Out();
  ASSERT_TRUE(site.server->WaitLog("msg=\"Wendrix luistert\"", 2)) << site.server->Out();

  EXPECT_GT(makeRepo("next"), later);
  auto reopened = store::Store::Open(site.state() + "/wendrix.db",
                                     *base::ReadFile(site.state() + "/secret.key"));
  ASSERT_TRUE(reopened) << reopened.error().Text();
  auto gone = store::UserByUsername(**reopened, Ctx(), "vic");
  ASSERT_FALSE(gone) << "the copy has no vic";
  EXPECT_TRUE(gone.error().Is(store::ErrNotFound));
  auto eve = store::UpsertUser(**reopened, Ctx(), 99, "eve", "", false);
  ASSERT_TRUE(eve) << eve.error().Text();
  EXPECT_GT(eve->ID, vic.ID);
}

}  // namespace
}  // namespace wendrix::e2e
