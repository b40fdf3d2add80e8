// The signed client against the backup server double, which checks every signature: the
// typed calls and their failures, the peer's versions recorded whatever the status, and the
// notifier's batches.
#include "backup/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/backup_double.h"
#include "support/testutil.h"

namespace wendrix::backup {
namespace {

using namespace std::chrono_literals;
using testing::BackupPeerServer;

struct Connected {
  wendrix::testing::TempDir dir;
  Manager mgr{dir.path()};
  std::string key;
  Conn conn;

  explicit Connected(const std::function<std::string(const std::string& key)>& address) {
    auto added = mgr.Add("nightly", "ann");
    key = added->Key;
    conn = *mgr.Connect(added->Connection.ID, address(key), "srv");
  }
  Client client() { return Client{&mgr, NewHTTPClient(5s), nullptr}; }
};

TEST(Client, SignedCallsAndTheirAnswers) {
  std::unique_ptr<BackupPeerServer> peer;
  Connected c([&](const std::string& key) {
    peer = std::make_unique<BackupPeerServer>(key, "/base");
    return peer->URL();
  });
  const base::Context ctx = base::Context::Background();
  Client client = c.client();
  auto status = client.Status(ctx, c.conn);
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_EQ(status->Syncs, 12);
  EXPECT_EQ(status->LastStats.Downloaded, 3);
  EXPECT_EQ(client.Archives(ctx, c.conn)->size(), 2u);
  EXPECT_EQ(client.Config(ctx, c.conn)->Fields.at(0).Key, "archive_interval");
  auto actions = client.Actions(ctx, c.conn);
  ASSERT_TRUE(actions);
  EXPECT_EQ(actions->at(4).Params, std::vector<std::string>{"name"});
  for (const auto& call : peer->Calls()) {
    EXPECT_TRUE(call.signed_ok) << call.path << ": the base path is signed too";
    EXPECT_EQ(call.body, "") << "a GET carries no body";
  }

  // Failures: the backup server's words, or the reason phrase.
  const struct {
    int status;
    std::string body, text;
  } kFailures[] = {
      {404, "", "backup server: Not Found"},
      {409, R"({"error":"busy archiving"})", "backup server: busy archiving"},
      {500, "<html>", "backup server: Internal Server Error"},
  };
  for (const auto& f : kFailures) {
    peer->Script("GET /api/v1/status", {f.status, f.body});
    auto failed = client.Status(ctx, c.conn);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Text(), f.text);
    EXPECT_EQ(failed.error().Status(), f.status);
  }
  peer->Script("GET /api/v1/status", {200, ""});
  EXPECT_FALSE(client.Status(ctx, c.conn)) << "an empty success is no status";
  peer->Script("POST /api/v1/notify", {200, ""});
  EXPECT_TRUE(client.Notify(ctx, c.conn)) << "but a notice needs no answer";
  EXPECT_EQ(peer->CallsTo("POST /api/v1/notify").at(0).JSON().size(), 1u);
  EXPECT_EQ(peer->CallsTo("POST /api/v1/notify").at(0).content_type, "application/json");
  EXPECT_EQ(peer->CallsTo("GET /api/v1/status").at(0).content_type, "") << "a GET names none";

  // The peer's versions are kept from any answer that carries them, an error too.
  peer->SetPeer(3, 2, "b-3 <x>");
  peer->Script("GET /api/v1/status", {500, ""});
  (void)client.Status(ctx, c.conn);
  Conn stored = *c.mgr.Get(c.conn.ID);
  EXPECT_EQ(stored.PeerProtocol, 3);
  EXPECT_EQ(stored.PeerMinProtocol, 2);
  EXPECT_EQ(stored.PeerVersion, "b-3x");
  peer->SetPeer(0, 0, "");
  (void)client.Status(ctx, c.conn);
  EXPECT_EQ(c.mgr.Get(c.conn.ID)->PeerProtocol, 3) << "an answer without them leaves them";

  // Not connected: nothing is sent.
  Conn waiting = c.conn;
  waiting.ServerURL.clear();
  peer->Clear();
  auto refused = client.Status(ctx, waiting);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "backup server nightly is niet gekoppeld");
  EXPECT_TRUE(peer->Calls().empty());
}

TEST(Notifier, OneNoticePerBurstAndOneMoreBatchAtMost) {
  std::unique_ptr<BackupPeerServer> peer;
  Connected c([&](const std::string& key) {
    peer = std::make_unique<BackupPeerServer>(key);
    return peer->URL();
  });
  auto waiting = c.mgr.Add("waiting", "ann");  // Has no address: never told.
  ASSERT_TRUE(waiting);
  Notifier n(c.client());
  n.Delay = 300ms;
  for (int i = 0; i < 100; ++i) n.Changed();
  ASSERT_TRUE(peer->WaitCalls("POST /api/v1/notify", 1, 5s));
  EXPECT_FALSE(peer->WaitCalls("POST /api/v1/notify", 2, 1s)) << "a burst is one batch";

  // Changes during a batch make exactly one more.
  peer->Hang(true);
  n.Changed();
  ASSERT_TRUE(peer->WaitCalls("POST /api/v1/notify", 2, 5s));
  for (int i = 0; i < 10; ++i) n.Changed();
  peer->Hang(false);
  ASSERT_TRUE(peer->WaitCalls("POST /api/v1/notify", 3, 5s));
  EXPECT_FALSE(peer->WaitCalls("POST /api/v1/notify", 4, 1s));
  for (const auto& call : peer->Calls()) EXPECT_TRUE(call.signed_ok);
}

TEST(Notifier, FourTriesTwoFourAndEightSecondsApartThenDone) {
  std::unique_ptr<BackupPeerServer> peer;
  Connected c([&](const std::string& key) {
    peer = std::make_unique<BackupPeerServer>(key);
    return peer->URL();
  });
  // Declared before the notifier, so they outlive its thread, which may still pause after the
  // last check.
  std::mutex mu;
  std::vector<std::chrono::milliseconds> pauses;
  Notifier n(c.client());
  n.Delay = 1ms;
  n.Sleep = [&](std::stop_token, std::chrono::milliseconds pause) {
    std::lock_guard lock(mu);
    pauses.push_back(pause);
  };
  peer->Script("POST /api/v1/notify", {500, ""});
  n.Changed();
  ASSERT_TRUE(peer->WaitCalls("POST /api/v1/notify", 4, 10s));
  // Only the next batch sends a fifth notice, and batches never overlap: once it came, the
  // first batch's notice had ended.
  peer->Script("POST /api/v1/notify", {200, ""});
  n.Changed();
  ASSERT_TRUE(peer->WaitCalls("POST /api/v1/notify", 5, 10s));
  std::lock_guard lock(mu);
  EXPECT_THAT(pauses, ::testing::ElementsAre(2000ms, 4000ms, 8000ms))
      << "no pause after the fourth and last failure";
}

}  // namespace
}  // namespace wendrix::backup
