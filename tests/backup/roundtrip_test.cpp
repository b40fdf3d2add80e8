// The backup server double against the backup module's functions behind a small HTTP handler
// of this test, called the way the backup endpoints call them: a copy of an installation
// pushed back as a restore and applied at the next start gives the installation as it was.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backup/conn.h"
#include "backup/restore.h"
#include "backup/tree.h"
#include "base/files.h"
#include "http/request.h"
#include "http/server.h"
#include "store/store.h"
#include "support/backup_double.h"
#include "support/testutil.h"

namespace wendrix::backup {
namespace {

using testing::BackupServerDouble;

// An installation in a temporary folder: files on disk, an open store, the connection manager and
// an HTTP server that answers from them. Members are destroyed in reverse order, so the server
// goes before the manager and the store its handler uses, and the folder goes last.
struct Site {
  testing::TempDir dir;
  std::string state = dir.Sub("state");
  std::string data = dir.Sub("data");
  std::unique_ptr<store::Store> db;
  std::unique_ptr<Manager> mgr;
  std::unique_ptr<http::Server> server;

  Site() {
    dir.Write("state/secret.key", std::string(32, 'k'));
    dir.Write("state/ssh/host_ed25519", "host key");
    dir.Write("state/logos/repo-1", "logo");
    dir.Write("data/repos/ann/garden.git/HEAD", "ref: refs/heads/main\n");
    // Larger than the 65,536-byte buffer in serve, so sending this file takes at least five reads
    // and a copy cut off after the first would show.
    dir.Write("data/repos/ann/garden.git/objects/pack/p.pack", std::string(300'000, 'p'));
    dir.Write("data/releases/1/app.zip", "zip");
    db = std::move(*store::Store::Open(base::JoinPath(state, "wendrix.db"), std::string(32, 'k')));
    mgr = std::make_unique<Manager>(state);
    // Port 0 lets the system choose a free port, which url() then asks for. The handler holds
    // this, so a Site must stay where it was built.
    server = std::move(*http::Server::Listen(
        "127.0.0.1:0", [this](http::ResponseWriter& w, http::Request& r) { serve(w, r); }));
    server->Start();
  }
  // The test shuts the server down itself before it applies the restore, so this can be the second
  // call.
  ~Site() { server->Shutdown(std::chrono::seconds(1)); }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(server->Port()); }

  Tree tree(const std::string& conn) const {
    Tree t;
    t.StateDir = state;
    t.DataDir = data;
    t.ConnID = conn;
    store::Store* s = db.get();
    // Captures the bare store pointer, so a Tree must not be used after db has been reset.
    t.Snapshot = [s](const std::string& path) {
      return s->Snapshot(base::Context::Background(), path);
    };
    return t;
  }

  static void answer(http::ResponseWriter& w, int status, const nlohmann::ordered_json& body) {
    w.Header().Set("Content-Type", "application/json; charset=utf-8");
    w.WriteHeader(status);
    (void)w.Write(body.dump());
  }

  // The key check, the compatibility check and the five calls, reduced to what the module
  // gives them.
  void serve(http::ResponseWriter& w, http::Request& r) {
    // Set before anything is decided, so that refusals such as the 401 carry these headers too.
    SetOwnHeaders(w.Header());
    std::string auth = r.Header().Get("Authorization");
    // "Bearer " is 7 characters long. Without that prefix an empty key is passed on, and Admit
    // decides on it like on any other.
    auto conn = mgr->Admit(auth.starts_with("Bearer ") ? auth.substr(7) : "", r.Header());
    if (!conn) return answer(w, 401, {{"error", "ongeldige Backupserver-Key"}});
    const std::string& path = r.Path();
    if (path == "/api/v1/backup/info")
      return answer(w, 200, {{"compat", conn->Compat()}, {"version", Version()}});
    if (path == "/api/v1/backup/connect") {
      auto req = ParseConnect(*r.Body().ReadAll());
      if (!req) return answer(w, 400, {{"error", req.error().Text()}});
      auto stored = mgr->Connect(conn->ID, req->ServerURL, req->ServerID);
      return answer(w, 200, {{"server_url", stored->ServerURL}});
    }
    // The order of the branches matters: info and connect are answered above, so a peer with the
    // wrong protocol can still learn why, while the manifest, files and restore below are refused
    // with 426.
    if (conn->Incompatible())
      return answer(w, 426,
                    {{"compat", conn->Compat()}, {"error", CompatErrorText(conn->Compat())}});
    if (path == "/api/v1/backup/manifest") {
      auto m = tree(conn->ID).Build(*mgr->InstanceID());
      if (!m) return answer(w, 500, {{"error", m.error().Text()}});
      return answer(w, 200, ManifestJSON(*m));
    }
    if (path == "/api/v1/backup/file") {
      auto f = tree(conn->ID).Open(r.Query().Get("path"));
      if (!f) return answer(w, 404, {{"error", "bestand niet gevonden"}});
      w.Header().Set("Content-Length", std::to_string(f->Size()));
      w.Header().Set("X-Backup-Mtime", std::to_string(f->MTimeMillis()));
      char buf[65536];
      // Ends on a failed read, on the end of the file, or when the peer no longer takes the data.
      while (auto n = f->Read(buf, sizeof buf)) {
        if (*n == 0 || !w.Write(std::string_view(buf, *n))) break;
      }
      return;
    }
    if (path == "/api/v1/backup/restore") {
      // The shift is done in 64 bits, as 64 GiB does not fit in a 32-bit int.
      r.SetBodyLimit(std::int64_t{64} << 30);
      // Stage only sets the archive aside; the installation changes later, in ApplyPending, which
      // the test calls itself.
      auto staged = tree("").Stage(r.Body());
      if (!staged) return answer(w, 400, {{"error", staged.error().Text()}});
      return answer(w, 202, {{"files", *staged}, {"restarting", false}});
    }
    answer(w, 404, {{"error", "niet gevonden"}});
  }
};

TEST(RoundTrip, ACopyPushedBackIsTheInstallationAsCopied) {
  Site site;
  ASSERT_TRUE(site.db);
  auto added = site.mgr->Add("nightly", "ann");
  ASSERT_TRUE(added.has_value());
  BackupServerDouble peer(site.url(), added->Key);

  auto connected = peer.Connect(" http://127.0.0.1:1/base// ", " srv-1 ");
  ASSERT_TRUE(connected.has_value()) << connected.error().Text();
  EXPECT_EQ(connected->status, 200);
  // The blanks and both trailing slashes are gone from the stored address, and the server id is
  // trimmed as well.
  EXPECT_EQ(connected->JSON()["server_url"], "http://127.0.0.1:1/base");
  EXPECT_EQ(site.mgr->Get(added->Connection.ID)->ServerID, "srv-1");
  EXPECT_EQ(peer.ConnectRaw(R"({"server_url":"ftp://x"})")->status, 400);

  // A peer that needs protocol 9 still learns so from info, and is refused the copy.
  peer.SetPeer(9, 9, "v9");
  auto info = peer.Info();
  EXPECT_EQ(info->JSON()["compat"], "wendrix_too_old");
  EXPECT_EQ(info->headers.Get("X-Wendrix-Version"), Version());
  EXPECT_EQ(peer.Manifest()->status, 426);
  EXPECT_EQ(peer.File("state/secret.key")->status, 426);
  // Back to a protocol that fits; otherwise the copy below would get 426 as well.
  peer.SetPeer(1, 1, "double-1");

  testing::TempDir copy;
  auto manifest = peer.CopyAll(copy.path());
  ASSERT_TRUE(manifest.has_value()) << manifest.error().Text();
  // The six files Site writes plus the database snapshot. state/backup.json is not among them, and
  // asking for it by name gives 404.
  EXPECT_EQ((*manifest)["files"].size(), 7u);
  EXPECT_EQ(*base::ReadFile(copy.Sub("data/repos/ann/garden.git/HEAD")), "ref: refs/heads/main\n");
  EXPECT_EQ(peer.File("state/backup.json")->status, 404);
  BackupServerDouble stranger(site.url(), "wxbk_" + std::string(64, '0'));
  EXPECT_EQ(stranger.Info()->status, 401);

  // Life goes on after the copy; the restore takes it back.
  site.dir.Write("data/repos/ann/late.git/HEAD", "made after the copy");
  site.dir.Write("state/ssh/host_ed25519", "a new host key");
  auto archive = testing::TarGzOfFolder(copy.path());
  ASSERT_TRUE(archive.has_value());
  auto upload = peer.BeginRestore(*archive, archive->size() / 3);
  ASSERT_TRUE(upload.has_value()) << upload.error().Text();
  auto restored = (*upload)->Finish();
  ASSERT_TRUE(restored.has_value()) << restored.error().Text();
  EXPECT_EQ(restored->status, 202) << restored->body;
  EXPECT_EQ(restored->JSON()["files"], 7);

  // The server stops first because its handler uses the store, and the store is closed before its
  // database file is replaced.
  site.server->Shutdown(std::chrono::seconds(1));
  ASSERT_TRUE(site.db->Close().has_value());
  site.db.reset();
  // Taken from the running installation, not from the copy: applying a restore must leave the
  // connections as they are now.
  const std::string connections = *base::ReadFile(site.dir.Sub("state/backup.json"));
  auto applied = ApplyPending(site.state);
  ASSERT_TRUE(applied.has_value()) << applied.error().Text();
  EXPECT_TRUE(*applied);
  EXPECT_FALSE(base::Exists(site.dir.Sub("data/repos/ann/late.git")));
  EXPECT_EQ(*base::ReadFile(site.dir.Sub("state/ssh/host_ed25519")), "host key");
  // Compared before the store is opened again, since opening could write to the file.
  EXPECT_EQ(*base::ReadFile(site.dir.Sub("state/wendrix.db")),
            *base::ReadFile(copy.Sub("state/wendrix.db")));
  EXPECT_EQ(*base::ReadFile(site.dir.Sub("state/backup.json")), connections);
  auto reopened =
      store::Store::Open(base::JoinPath(site.state, "wendrix.db"), std::string(32, 'k'));
  EXPECT_TRUE(reopened.has_value()) << reopened.error().Text();
}

}  // namespace
}  // namespace wendrix::backup
