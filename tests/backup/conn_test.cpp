#include "backup/conn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "http/headers.h"
#include "support/testutil.h"

namespace wendrix::backup {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// A manager over a fresh state directory with a clock the test moves.
struct Fixture {
  testing::TempDir dir;
  Manager m{dir.path()};
  Instant now = Instant(std::chrono::seconds(1'800'000'000));
  Fixture() {
    m.Now = [this] { return now; };
  }
  std::string file() const { return *base::ReadFile(dir.Sub("backup.json")); }
  mode_t mode(const std::string& name) const {
    struct stat st;
    return ::stat(dir.Sub(name).c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
  }
};

TEST(Manager, AddWritesTheFileAndShowsTheKeyOnce) {
  Fixture f;
  auto none = f.m.List();
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(base::Exists(f.dir.Sub("backup.json")));

  auto added = f.m.Add("  nightly \t copy ", "ann");
  ASSERT_TRUE(added.has_value()) << added.error().Text();
  const std::string& key = added->Key;
  const Conn& c = added->Connection;
  EXPECT_EQ(key.size(), 69u);
  EXPECT_TRUE(key.starts_with("wxbk_"));
  EXPECT_EQ(c.ID.size(), 12u);
  EXPECT_EQ(c.Name, "nightly copy");
  EXPECT_EQ(c.KeyHint, key.substr(0, 11));
  EXPECT_EQ(c.KeyHash, HashKey(key));
  EXPECT_EQ(c.SignSecret, SigningSecret(key));
  EXPECT_EQ(c.CreatedBy, "ann");
  EXPECT_EQ(c.CreatedAt, f.now);
  EXPECT_FALSE(c.Connected());

  std::string text = f.file();
  EXPECT_EQ(text.find(key), std::string::npos) << "the key itself is never stored";
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(f.mode("backup.json"), 0600u);
  // Two-space indentation, keys in the record's order, unset instants in the year 1, empty
  // optional fields left out.
  EXPECT_THAT(text, HasSubstr("{\n  \"servers\": [\n    {\n      \"id\": \"" + c.ID + "\",\n"));
  EXPECT_THAT(text, HasSubstr("\"created_by\": \"ann\",\n      \"connected_at\": "
                              "\"0001-01-01T00:00:00Z\",\n      \"last_seen\": "
                              "\"0001-01-01T00:00:00Z\"\n"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("server_url")));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("peer_protocol")));

  auto listed = f.m.List();
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].ID, c.ID);
  EXPECT_EQ((*listed)[0].CreatedAt, f.now);
}

TEST(Manager, Names) {
  Fixture f;
  EXPECT_EQ(f.m.Add(" \t\n", "ann")->Connection.Name, "backup");
  std::string seventy(70, 'x');
  EXPECT_EQ(f.m.Add(seventy, "ann")->Connection.Name, std::string(60, 'x'));
  // Unicode white space separates too; characters count, not bytes.
  EXPECT_EQ(CleanName("a\xc2\xa0\xe3\x80\x80"
                      "b"),
            "a b");
  EXPECT_EQ(CleanName(std::string(70, 'a') + "\xc3\xa9"), std::string(60, 'a'));
  EXPECT_EQ(CleanName(std::string(59, 'a') + "\xc3\xa9\xc3\xa9"),
            std::string(59, 'a') + "\xc3\xa9");

  auto id = f.m.Add("x", "ann")->Connection.ID;
  auto empty = f.m.Rename(id, " \t ");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Text(), "naam is leeg");
  EXPECT_EQ(f.m.Get(id)->Name, "x");
  EXPECT_EQ(f.m.Rename(id, "  new   name ")->Name, "new name");
  auto unknown = f.m.Rename("nope", "y");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(unknown.error().Is(ErrUnknown));
}

TEST(Manager, AtMostSixteen) {
  Fixture f;
  std::string first;
  for (int i = 0; i < 16; ++i) {
    auto a = f.m.Add("s" + std::to_string(i), "ann");
    ASSERT_TRUE(a.has_value()) << i;
    if (i == 0) first = a->Connection.ID;
  }
  std::string before = f.file();
  auto full = f.m.Add("seventeen", "ann");
  ASSERT_FALSE(full.has_value());
  EXPECT_TRUE(full.error().Is(ErrTooMany));
  EXPECT_EQ(full.error().Text(), "te veel backup servers");
  EXPECT_EQ(f.file(), before);

  auto gone = f.m.Remove("000000000000");
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().Is(ErrUnknown));
  EXPECT_EQ(f.file(), before);

  ASSERT_TRUE(f.m.Remove(first).has_value());
  EXPECT_FALSE(f.m.Get(first).has_value());
  EXPECT_TRUE(f.m.Add("again", "ann").has_value());
  EXPECT_EQ(f.m.List()->back().Name, "again");
}

TEST(Manager, CheckConnectAndRotate) {
  Fixture f;
  auto added = *f.m.Add("b", "ann");
  const std::string id = added.Connection.ID;
  EXPECT_EQ(f.m.Check(added.Key)->ID, id);
  EXPECT_EQ(f.m.Check("  " + added.Key + "\n")->ID, id);
  EXPECT_FALSE(f.m.Check(added.Key.substr(5)).has_value()) << "without the prefix";
  EXPECT_FALSE(f.m.Check("wxbk_" + std::string(64, '0')).has_value());
  EXPECT_FALSE(f.m.Check("").has_value());

  f.now += 5s;
  auto connected = f.m.Connect(id, "  http://127.0.0.1:9/base//  ", " srv-1 ");
  ASSERT_TRUE(connected.has_value()) << connected.error().Text();
  EXPECT_EQ(connected->ServerURL, "http://127.0.0.1:9/base");
  EXPECT_EQ(connected->ServerID, " srv-1 ") << "the caller trims the identifier";
  EXPECT_EQ(connected->ConnectedAt, f.now);
  EXPECT_EQ(connected->LastSeen, f.now);
  EXPECT_TRUE(connected->Connected());
  f.m.SetPeer(id, Peer{2, 1, "b1"});

  f.now += 5s;
  auto rotated = f.m.RotateKey(id, "bob");
  ASSERT_TRUE(rotated.has_value());
  const Conn& r = rotated->Connection;
  EXPECT_EQ(r.ID, id);
  EXPECT_EQ(r.Name, "b");
  EXPECT_EQ(r.CreatedBy, "bob");
  EXPECT_EQ(r.CreatedAt, f.now);
  EXPECT_EQ(r.LastSeen, connected->LastSeen);
  EXPECT_TRUE(r.ServerURL.empty());
  EXPECT_TRUE(r.ServerID.empty());
  EXPECT_TRUE(IsZero(r.ConnectedAt));
  EXPECT_EQ(r.PeerProtocol, 0);
  EXPECT_EQ(r.PeerMinProtocol, 0);
  EXPECT_TRUE(r.PeerVersion.empty());
  EXPECT_FALSE(f.m.Check(added.Key).has_value()) << "the old key stops working at once";
  EXPECT_EQ(f.m.Check(rotated->Key)->ID, id);
  EXPECT_FALSE(f.m.RotateKey("nope", "bob").has_value());
}

TEST(Manager, SeenWritesAtMostOncePerMinute) {
  Fixture f;
  auto added = *f.m.Add("b", "ann");
  const std::string id = added.Connection.ID;
  ASSERT_TRUE(f.m.Connect(id, "http://127.0.0.1:9", "s").has_value());
  const Instant connected = f.now;

  f.now += 10s;
  f.m.Seen(id);
  EXPECT_EQ(f.m.Get(id)->LastSeen, connected);
  f.now = connected + 61s;
  f.m.Seen(id);
  EXPECT_EQ(f.m.Get(id)->LastSeen, connected + 61s);
  f.m.Seen("unknown");  // Nothing to do, nothing fails.
}

TEST(Manager, SetPeerWritesOnlyChanges) {
  Fixture f;
  const std::string id = f.m.Add("b", "ann")->Connection.ID;
  f.m.SetPeer(id, Peer{2, 1, "v2"});
  EXPECT_EQ(f.m.Get(id)->PeerProtocol, 2);
  EXPECT_EQ(f.m.Get(id)->PeerVersion, "v2");
  // The same values again: the file is not written (every write renames a new file in place).
  auto inode = [&] {
    struct stat st;
    return ::stat(f.dir.Sub("backup.json").c_str(), &st) == 0 ? st.st_ino : 0;
  };
  const ino_t before = inode();
  f.m.SetPeer(id, Peer{2, 1, "v2"});
  EXPECT_EQ(inode(), before);
  f.m.SetPeer(id, Peer{2, 3, "v2"});
  EXPECT_NE(inode(), before);
  EXPECT_EQ(f.m.Get(id)->PeerMinProtocol, 3);
  f.m.SetPeer("unknown", Peer{});  // Ignored.
}

TEST(Manager, AdmitRecordsContactAndPeer) {
  Fixture f;
  auto added = *f.m.Add("b", "ann");
  ASSERT_TRUE(f.m.Connect(added.Connection.ID, "http://127.0.0.1:9", "s").has_value());
  f.now += 2min;
  auto admitted = f.m.Admit(added.Key, http::Headers{{"X-Backup-Protocol", "9"},
                                                     {"X-Backup-Min-Protocol", "9"},
                                                     {"X-Backup-Version", "v9"}});
  ASSERT_TRUE(admitted.has_value());
  EXPECT_EQ(admitted->LastSeen, f.now);
  EXPECT_EQ(admitted->PeerProtocol, 9);
  EXPECT_EQ(admitted->Compat(), kWendrixTooOld);
  // Headers absent: protocol 1, minimum 1, no version.
  auto plain = f.m.Admit(added.Key, http::Headers{});
  EXPECT_EQ(plain->PeerProtocol, 1);
  EXPECT_EQ(plain->PeerMinProtocol, 1);
  EXPECT_EQ(plain->PeerVersion, "");
  EXPECT_EQ(plain->Compat(), kCompatOK);
  EXPECT_FALSE(f.m.Admit("wxbk_wrong", http::Headers{}).has_value());
}

TEST(Manager, SingleConnectionFileIsReadAndRewritten) {
  Fixture f;
  f.dir.Write("backup.json", R"({"key_hash":"abc","sign_secret":"s","server_url":"http://x",)"
                             R"("last_seen":"2026-01-02T03:04:05.5Z","extra":1})");
  auto list = f.m.List();
  ASSERT_TRUE(list.has_value()) << list.error().Text();
  ASSERT_EQ(list->size(), 1u);
  const Conn& c = (*list)[0];
  EXPECT_EQ(c.ID.size(), 12u);
  EXPECT_EQ(c.Name, "backup");
  EXPECT_EQ(c.ServerURL, "http://x");
  EXPECT_EQ(FormatInstant(c.LastSeen), "2026-01-02T03:04:05.5Z");
  auto doc = nlohmann::json::parse(f.file());
  ASSERT_TRUE(doc.contains("servers"));
  EXPECT_EQ(doc["servers"][0]["id"], c.ID);
  EXPECT_EQ(f.m.List()->at(0).ID, c.ID) << "written back at once, the id kept";

  f.dir.Write("backup.json", R"({"servers":[],"key_hash":"abc"})");
  EXPECT_TRUE(f.m.List()->empty()) << "a present empty list is never the single form";
  f.dir.Write("backup.json", R"({"name":"no key"})");
  EXPECT_TRUE(f.m.List()->empty());
  f.dir.Write("backup.json", "{not json");
  EXPECT_FALSE(f.m.List().has_value());
  EXPECT_FALSE(f.m.Get("x").has_value());
  EXPECT_FALSE(f.m.Add("x", "ann").has_value());
  EXPECT_EQ(f.file(), "{not json") << "an unreadable file is never overwritten";
}

TEST(Manager, WithoutStateDirectoryNothingIsWritten) {
  Manager m("");
  auto added = m.Add("x", "ann");
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error().Text(), "geen state-map");
}

TEST(Manager, InstanceIDIsMadeOnceAndKept) {
  Fixture f;
  std::string dir = f.dir.Sub("state/nested");
  Manager m(dir);
  auto id = m.InstanceID();
  ASSERT_TRUE(id.has_value()) << id.error().Text();
  EXPECT_THAT(*id, ::testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_EQ(*base::ReadFile(dir + "/instance_id"), *id + "\n");
  struct stat st;
  ASSERT_EQ(::stat((dir + "/instance_id").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*m.InstanceID(), *id);
  EXPECT_EQ(base::ListDir(dir)->size(), 1u) << "no temporary file left";

  f.dir.Write("state/nested/instance_id", " \n\t");
  auto fresh = m.InstanceID();
  ASSERT_TRUE(fresh.has_value());
  EXPECT_NE(*fresh, *id);
  EXPECT_EQ(*m.InstanceID(), *fresh);
  f.dir.Write("state/nested/instance_id", "  kept-as-written \n");
  EXPECT_EQ(*m.InstanceID(), "kept-as-written");
}

}  // namespace
}  // namespace wendrix::backup

namespace wendrix::backup {
namespace {

TEST(ParseConnect, Cases) {
  struct Case {
    std::string name, body, url, id, error;
  };
  const std::string kUnfit = "server_url moet een http(s)-adres zijn";
  const Case kCases[] = {
      {"plain", R"({"server_url":"http://127.0.0.1:9","server_id":"s1"})", "http://127.0.0.1:9",
       "s1", ""},
      {"blanks trimmed, other keys ignored",
       R"({"server_url":"  https://backup.example/base/ ","server_id":" s2 ","x":1})",
       "https://backup.example/base/", "s2", ""},
      {"scheme in capitals", R"({"server_url":"HTTPS://b.example"})", "https://b.example", "", ""},
      {"not JSON", "{server_url:", "", "", "ongeldige JSON"},
      {"not an object", "[]", "", "", "ongeldige JSON"},
      {"a number for the address", R"({"server_url":5})", "", "", "ongeldige JSON"},
      {"cut off", R"({"server_url":"http://b)", "", "", "ongeldige JSON"},
      {"another scheme", R"({"server_url":"ftp://b.example"})", "", "", kUnfit},
      {"no host", R"({"server_url":"http:///path"})", "", "", kUnfit},
      {"no scheme", R"({"server_url":"b.example:9"})", "", "", kUnfit},
      {"relative", R"({"server_url":"/api"})", "", "", kUnfit},
      {"empty", R"({})", "", "", kUnfit},
      {"a password", R"({"server_url":"https://u:secret@b.example"})", "", "", kUnfit},
      {"a user name", R"({"server_url":"https://u@b.example"})", "", "", kUnfit},
  };
  for (const auto& c : kCases) {
    auto r = ParseConnect(c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Text();
      EXPECT_EQ(r->ServerURL, c.url) << c.name;
      EXPECT_EQ(r->ServerID, c.id) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().Text(), c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace wendrix::backup
