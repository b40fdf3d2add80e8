// Webhooks of every receiver preset made by a script through the webhook token API of the real
// wendrix serve, then real pushes of one commit to two branches: each preset's stored templates
// and the request that each push event brings to its receiver.
// The receivers live on a documentation address inside network and mount
// namespaces of the test's own, as the address guard refuses loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "gitsite.h"
#include "store/groups.h"
#include "store/secrets.h"
#include "store/webhooks.h"
#include "support/netns.h"

namespace wendrix::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using json = nlohmann::json;

// Follows thirteen webhooks from the JSON fields a script posts, through the stored templates, to
// the HTTP requests one listener receives. The preset's name doubles as the webhook's name and
// keys ids, through which the test reads the stored row and counts deliveries; the receiver side
// is matched by URL path instead, so each preset has a path of its own. Setup has a fixed order:
// the listener is bound first, as its port goes into both the server's configuration and the
// posted fields, and the server starts after both the configuration and the secret are in place.
constexpr std::string_view kPresetHosts =
    "127.0.0.1 localhost\n"
    "::1 localhost\n"
    "203.0.113.7 hooks.test\n";

TEST(WebhookPresets, EveryPresetMadeThroughTheTokenAPIReachesItsReceiver) {
  if (!testing::InPrivateNetwork(kPresetHosts, 10min)) return;
  GitSite site;
  const store::User ann = site.User("ann");
  const std::string token = site.Token(ann);
  auto g = store::CreateGroup(*site.db, Ctx(), ann.ID, "Team", "team", "", "");
  ASSERT_TRUE(g) << g.error().Text();
  auto r = store::CreateRepo(*site.db, Ctx(), store::RepoOwner::kGroup, g->ID, "app", "", "main",
                             "private");
  ASSERT_TRUE(r) << r.error().Text();
  const store::Repo app = *r;
  ASSERT_TRUE(gitrepo::Init("git", site.Bare(app), "main", testing::WendrixBinary()));
  // The secret belongs to the group while the webhooks belong to the repository, so each use of
  // TOK also shows that a repository's hook finds its group's secrets. It is not protected, as the
  // second push goes to a branch other than main and its deliveries need the value too.
  ASSERT_TRUE(store::CreateSecret(*site.db, Ctx(), store::ScopeKind::kGroup, g->ID, "TOK",
                                  "tok-value", false, store::SecretKind::kWriteOnly));

  // Port 0 lets the system pick a free port, known only once the receiver exists.
  testing::Receiver hooks("203.0.113.7:0");
  auto at = [&](std::string_view path) { return hooks.URL("hooks.test", path); };
  // The telegram and ntfy presets are given no address in their fields; theirs comes from these
  // two settings. The path prefixes tell their requests apart on the shared listener.
  site.AddConfig("webhooks:\n  telegram_api: " + at("/tg") + "\n  ntfy_url: " + at("/ntfy") + "\n");
  site.Start();

  // The script's view: the names it may refer to, then one webhook per preset.
  auto choices =
      Curl(site.URL("/api/v1/repos/team/app/webhook-secrets"), {"-H", "PRIVATE-TOKEN: " + token});
  ASSERT_EQ(choices.code, 200) << choices.body;
  EXPECT_EQ(json::parse(choices.body)["secrets"][0]["name"], "TOK");

  struct Preset {
    std::string name;
    json fields;
  };
  // Some values carry spare characters that must be gone later: the chat " 42 " is stored as "42",
  // the topic "/alerts/" ends up as /alerts, the method "patch" becomes PATCH, and the closing
  // slash of /mx/ and /gotify/ is not doubled in the final URL.
  const std::vector<Preset> presets = {
      {"custom",
       {{"url", at("/custom")},
        {"method", "patch"},
        {"content_type", "text/plain"},
        {"headers", "X-Key: {{secret.TOK}}\nX-Branch: {{event.branch}}"},
        {"body", "pushed {{event.branch}}"}}},
      {"generic", {{"url", at("/generic")}}},
      {"discord", {{"url", at("/discord")}, {"username", "bot"}, {"avatar", "https://a/b.png"}}},
      {"slack", {{"url", at("/slack")}}},
      {"teams", {{"url", at("/teams")}}},
      {"mattermost", {{"url", at("/mattermost")}, {"username", "mm"}, {"icon", "https://i/c"}}},
      {"rocketchat", {{"url", at("/rocket")}, {"alias", "rix"}}},
      {"telegram", {{"token", "TOK"}, {"chat", " 42 "}}},
      {"matrix", {{"homeserver", at("/mx/")}, {"room", "!room:hooks.test"}, {"token", "TOK"}}},
      {"googlechat", {{"url", at("/gchat")}}},
      {"ntfy", {{"topic", "/alerts/"}, {"token", "TOK"}}},
      {"gotify", {{"server", at("/gotify/")}, {"token", "TOK"}}},
      {"grok", {{"url", at("/grok")}, {"token", "TOK"}}},
  };
  std::map<std::string, std::int64_t> ids;
  for (const Preset& p : presets) {
    json body = p.fields;
    body["name"] = p.name;
    body["preset"] = p.name;
    body["events"] = {"push"};
    testing::TempDir tmp;
    const std::string file = tmp.Sub("body.json");
    ASSERT_TRUE(base::WriteFileAtomic(file, body.dump(), 0600));
    auto made = Curl(site.URL("/api/v1/repos/team/app/webhooks"),
                     {"-H", "PRIVATE-TOKEN: " + token, "-H", "Content-Type: application/json",
                      "--data-binary", "@" + file});
    ASSERT_EQ(made.code, 201) << p.name << ": " << made.body;
    ids[p.name] = json::parse(made.body)["id"].get<std::int64_t>();
  }

  // What is stored: templates whose secrets stay placeholders.
  auto stored = [&](const std::string& name) {
    // The name must be one of the presets, as ids[name] would add an entry for an unknown one, and
    // the waits below go through all of ids.
    auto h = store::WebhookByID(*site.db, Ctx(), store::ScopeKind::kRepo, app.ID, ids[name]);
    EXPECT_TRUE(h) << name;
    return h ? *h : store::Webhook{};
  };
  // The token field holds a secret's name, not its value, so the stored URL has a placeholder
  // where the request later has tok-value.
  EXPECT_EQ(stored("telegram").URLTemplate, at("/tg") + "/bot{{secret.TOK}}/sendMessage");
  // The summary's placeholder stands without quotes because its value is already a quoted JSON
  // string.
  EXPECT_EQ(stored("telegram").BodyTemplate,
            "{\"chat_id\":\"42\",\"text\":{{event.summary_json}}}");
  EXPECT_EQ(stored("matrix").Method, "PUT");
  // The room becomes one path segment, so "!" is written %21 and ":" is written %3A.
  EXPECT_EQ(
      stored("matrix").URLTemplate,
      at("/mx") +
          "/_matrix/client/v3/rooms/%21room%3Ahooks.test/send/m.room.message/"
          "wendrix-{{event.type}}-{{event.commit}}-{{event.pipeline_id}}-{{event.release_tag}}");
  EXPECT_EQ(stored("matrix").Headers.at("Authorization"), "Bearer {{secret.TOK}}");
  EXPECT_EQ(stored("ntfy").URLTemplate, at("/ntfy") + "/alerts");
  EXPECT_EQ(stored("ntfy").BodyTemplate, "{{event.summary}}");
  EXPECT_EQ(stored("gotify").Headers.at("X-Gotify-Key"), "{{secret.TOK}}");
  EXPECT_EQ(stored("custom").Method, "PATCH");
  // With no body template the receiver gets the event's whole JSON document, which the checks on
  // /generic read.
  EXPECT_EQ(stored("generic").BodyTemplate, "");
  for (const auto& [name, id] : ids) {
    EXPECT_EQ(stored(name).Preset, name);
    // This holds for telegram, matrix, ntfy and gotify as well, which were posted without a url.
    EXPECT_THAT(stored(name).Fields, HasSubstr("\"url\"")) << name;
  }

  // A push to main, then the same commit to a second branch: two push events of one commit.
  // Every hook has the first before the second push starts, so each receiver sees main first.
  const std::string work = site.dir.Sub("work");
  ASSERT_EQ(site.Git({"clone", "-q", site.URL(app, "ann", token), work}).exit_code, 0);
  ASSERT_EQ(site.Git({"checkout", "-q", "-b", "main"}, work).exit_code, 0);
  const std::string sha = CommitFile(site, work, "README.md", "hello\n", "first");
  auto delivered = [&](std::int64_t id) {
    auto rows = store::RecentDeliveries(*site.db, Ctx(), id);
    // A failed read counts as no rows, so the wait goes on until its limit.
    return rows ? rows->size() : 0u;
  };
  auto allReach = [&](std::size_t n) {
    // Running out of time is no failure here; the exact row count after the pushes reports it.
    const auto end = std::chrono::steady_clock::now() + 120s;
    auto done = [&] {
      for (const auto& [name, id] : ids)
        if (delivered(id) < n) return false;
      return true;
    };
    while (!done() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(50ms);
    }
  };
  std::size_t pushes = 0;
  // The second refspec makes the branch copy from the commit main already has, so both events
  // carry the same sha.
  for (const char* ref : {"main", "HEAD:refs/heads/copy"}) {
    auto pushed = site.Git({"push", "-q", "origin", ref}, work);
    ASSERT_EQ(pushed.exit_code, 0) << pushed.err;
    allReach(++pushes);
  }
  for (const auto& [name, id] : ids) {
    auto rows = store::RecentDeliveries(*site.db, Ctx(), id);
    ASSERT_TRUE(rows) << name;
    // Exactly two, so a repeated delivery fails as much as a lost one.
    ASSERT_EQ(rows->size(), 2u) << name << "\n" << site.server->Out();
    for (const store::Delivery& d : *rows) {
      EXPECT_EQ(d.StatusCode, 200) << name << ": " << d.Error;
    }
  }

  std::map<std::string, std::vector<testing::Seen>> byPath;
  for (const testing::Seen& s : hooks.Requests()) {
    // The query is cut off; without a "?" find gives npos and substr keeps the whole target.
    // Requests stay in the receiver's order within a path.
    byPath[s.target.substr(0, s.target.find('?'))].push_back(s);
  }
  auto first = [&](const std::string& path) -> testing::Seen {
    auto it = byPath.find(path);
    if (it == byPath.end() || it->second.size() != 2) {
      // An ASSERT cannot be used in a lambda that returns a value, so the failure is recorded and
      // an empty request handed back.
      ADD_FAILURE() << path << " was not reached twice";
      return {};
    }
    return it->second[0];
  };
  auto bodyOf = [](const testing::Seen& s) { return json::parse(s.body, nullptr, false); };

  testing::Seen s = first("/custom");
  EXPECT_EQ(s.method, "PATCH");
  EXPECT_EQ(s.headers.Get("Content-Type"), "text/plain");
  EXPECT_EQ(s.headers.Get("X-Key"), "tok-value");
  EXPECT_EQ(s.headers.Get("X-Branch"), "main");
  EXPECT_EQ(s.body, "pushed main");
  s = first("/generic");
  EXPECT_EQ(s.method, "POST");
  EXPECT_EQ(s.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(bodyOf(s)["type"], "push");
  EXPECT_EQ(bodyOf(s)["ref"], "refs/heads/main");
  EXPECT_EQ(bodyOf(s)["commit"], sha);
  ASSERT_EQ(bodyOf(s)["commits"].size(), 1u);
  EXPECT_EQ(bodyOf(s)["commits"][0]["files"][0]["path"], "README.md");
  // The generic document's summary is checked against its literal text once, then serves as the
  // expected text for the other presets.
  const std::string summary = bodyOf(s)["summary"].get<std::string>();
  EXPECT_EQ(summary, "ann pushed to main in team/app");
  // Whole objects are compared, so an extra key fails too. The avatar field arrives as avatar_url.
  EXPECT_EQ(bodyOf(first("/discord")),
            json({{"content", summary}, {"username", "bot"}, {"avatar_url", "https://a/b.png"}}));
  EXPECT_EQ(bodyOf(first("/slack")), json({{"text", summary}}));
  EXPECT_EQ(bodyOf(first("/gchat")), json({{"text", summary}}));
  // Only these keys are checked; the card may hold others.
  const json card = bodyOf(first("/teams"));
  EXPECT_EQ(card["@type"], "MessageCard");
  EXPECT_TRUE(card.contains("@context"));
  EXPECT_EQ(card["summary"], summary);
  EXPECT_EQ(card["text"], summary);
  EXPECT_EQ(bodyOf(first("/mattermost")),
            json({{"text", summary}, {"username", "mm"}, {"icon_url", "https://i/c"}}));
  EXPECT_EQ(bodyOf(first("/rocket")), json({{"text", summary}, {"alias", "rix"}}));
  // The path is the configured /tg, then /bot joined directly to the secret's value, then the
  // method.
  s = first("/tg/bottok-value/sendMessage");
  EXPECT_EQ(bodyOf(s), json({{"chat_id", "42"}, {"text", summary}}));
  s = first("/ntfy/alerts");
  EXPECT_EQ(s.headers.Get("Content-Type"), "text/plain");
  EXPECT_EQ(s.headers.Get("Authorization"), "Bearer tok-value");
  EXPECT_EQ(s.body, summary);
  s = first("/gotify/message");
  EXPECT_EQ(s.headers.Get("X-Gotify-Key"), "tok-value");
  EXPECT_EQ(bodyOf(s), json({{"title", "team/app"}, {"message", summary}}));
  s = first("/grok");
  EXPECT_EQ(s.headers.Get("Authorization"), "Bearer tok-value");
  EXPECT_EQ(bodyOf(s)["type"], "push");

  // Matrix: a PUT with the secret as bearer, one transaction id per event.
  std::vector<testing::Seen> matrix;
  // The two matrix requests have different targets, so each sits under its own path and first(),
  // which wants two under one, cannot find them.
  for (const auto& [path, seen] : byPath) {
    if (path.starts_with("/mx/")) matrix.insert(matrix.end(), seen.begin(), seen.end());
  }
  ASSERT_EQ(matrix.size(), 2u);
  for (const testing::Seen& m : matrix) {
    EXPECT_EQ(m.method, "PUT");
    EXPECT_THAT(m.target, StartsWith("/mx/_matrix/client/v3/rooms/%21room%3Ahooks.test/send/"
                                     "m.room.message/wendrix-push-" +
                                     sha));
    EXPECT_EQ(m.headers.Get("Authorization"), "Bearer tok-value");
    EXPECT_EQ(bodyOf(m)["msgtype"], "m.text");
  }
  // Room, event type and commit are equal for both pushes, so the difference must come after the
  // sha. A Matrix homeserver takes a repeated transaction id as a resend and would drop the second
  // message.
  EXPECT_NE(matrix[0].target, matrix[1].target);
  // The map sorts by path, not by arrival, so main's request may be either of the two.
  EXPECT_TRUE(bodyOf(matrix[0])["body"] == summary || bodyOf(matrix[1])["body"] == summary);
}

}  // namespace
}  // namespace wendrix::e2e
