/*
 * Holds the text printed by the example-config command against the configuration parser. The text
 * is read in two ways: as YAML, for the keys and values it sets, and line by line with a regular
 * expression, for the keys it shows commented out. The names found that way are compared with
 * KnownKeys in both directions. The last test loads the text as a real configuration file.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <regex>
#include <set>

#include "base/files.h"
#include "base/strings.h"
#include "config/config.h"
#include "config/envguard.h"
#include "support/testutil.h"

namespace wendrix::config {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string exampleText() {
  auto out = testing::RunWendrix({"example-config"});
  // An EXPECT, because an ASSERT cannot be used in a function that returns a value.
  EXPECT_EQ(out.exit_code, 0) << out.err;
  return out.out;
}

std::vector<std::string> keysOf(const YAML::Node& map) {
  std::vector<std::string> keys;
  // yaml-cpp walks a mapping in the order of the document, which is what lets the caller check the
  // order.
  for (const auto& entry : map) keys.push_back(entry.first.as<std::string>());
  return keys;
}

TEST(ExampleConfig, KeysInOrder) {
  YAML::Node root = YAML::Load(exampleText());
  // ElementsAre fails on a missing, an extra or a moved key. Keys that are commented out do not
  // show up here, since YAML drops comments.
  EXPECT_THAT(keysOf(root), ElementsAre("base_url", "listen", "state_path", "storage_path",
                                        "cache_path", "cache_max_mb", "trusted_proxies", "auth",
                                        "git", "ssh", "runner", "ci", "webhooks", "fair_share"));
  EXPECT_THAT(keysOf(root["auth"]),
              ElementsAre("mode", "base_url", "client_id", "client_secret", "client_secret_file",
                          "redirect_path", "user_agent"));
  EXPECT_THAT(keysOf(root["git"]), ElementsAre("binary", "default_branch"));
  EXPECT_THAT(keysOf(root["ssh"]), ElementsAre("enabled", "listen", "public_host", "public_port",
                                               "max_connections_per_user", "idle_timeout_seconds"));
  EXPECT_THAT(keysOf(root["runner"]), ElementsAre("name"));
  EXPECT_THAT(keysOf(root["ci"]), ElementsAre("enabled", "docker_binary", "concurrency", "network",
                                              "timeout_seconds", "update_max_wait_minutes"));
  EXPECT_THAT(keysOf(root["webhooks"]), ElementsAre("telegram_api", "ntfy_url"));
  EXPECT_THAT(keysOf(root["fair_share"]), ElementsAre("ipv4_prefix", "ipv6_prefix"));
}

// The keys the text names, as dotted paths: the keys it sets and the ones it shows commented
// out ("# key: value"), nested by indentation; a commented key's indentation counts from the
// column after "# ".
std::set<std::string> keysNamed(const std::string& text) {
  // Group 1 is the indentation, group 2 the comment sign with its blank, group 3 the blanks after
  // it and group 4 the key. The key has no blanks and its colon must be followed by a blank or the
  // line end, so a sentence of several words before a colon, or a URL, does not match.
  static const std::regex kKey(R"(^( *)(# ?)?( *)([A-Za-z0-9_./-]+):( |$))");
  std::set<std::string> out;
  std::vector<std::pair<std::size_t, std::string>> open;  // Indentation and key of each level.
  for (const std::string& line : base::Split(text, "\n")) {
    std::smatch m;
    if (!std::regex_search(line, m, kKey)) continue;
    // The comment sign itself is left out of the count: "  #   team/tools:" gives 2 + 2 = 4, the
    // same as the key would have once uncommented. Levels at this depth or deeper are then closed,
    // which leaves the parents of this key in open.
    std::size_t indent = static_cast<std::size_t>(m.length(1) + m.length(3));
    while (!open.empty() && open.back().first >= indent) open.pop_back();
    std::string path;
    for (const auto& level : open) path += level.second + ".";
    path += m.str(4);
    // Goes on the stack even when it holds a plain value; the next key at the same depth takes it
    // off again.
    open.emplace_back(indent, m.str(4));
    out.insert(path);
  }
  return out;
}

// Whether the named path is the known one; "*" in the known path stands for any one key.
bool sameKey(const std::string& known, const std::string& named) {
  // "ci.presets.*.image" and "ci.presets.team/tools.image" both split into 4 parts and match, as
  // the star accepts team/tools. With a different number of parts there is no match, so a star
  // never covers two levels.
  std::vector<std::string> a = base::Split(known, "."), b = base::Split(named, ".");
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != "*" && a[i] != b[i]) return false;
  return true;
}

// The example and the parser cannot drift apart: every key the parser reads is in the text,
// set or shown commented out.
TEST(ExampleConfig, ShowsEveryKeyTheParserReads) {
  std::set<std::string> named = keysNamed(exampleText());
  std::vector<std::string> missing;
  for (const std::string& known : KnownKeys()) {
    bool found = std::any_of(named.begin(), named.end(),
                             [&](const std::string& n) { return sameKey(known, n); });
    if (!found) missing.push_back(known);
  }
  EXPECT_THAT(missing, ::testing::IsEmpty());
  // And the text names no key the parser would ignore.
  for (const std::string& n : named) {
    // Kept in a variable so that begin and end belong to the same list.
    auto known = KnownKeys();
    EXPECT_TRUE(std::any_of(known.begin(), known.end(), [&](const std::string& k) {
      return sameKey(k, n);
    })) << n;
  }
}

TEST(ExampleConfig, ValuesAndComments) {
  std::string text = exampleText();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  // Parse reads the text without the defaults that Load fills in, so a key that is empty or
  // commented out shows here as empty or 0.
  auto parsed = Parse(text);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Text();
  const Config& c = *parsed;
  // With start position 0, rfind can match only at the front, which makes this a prefix test.
  EXPECT_EQ(c.BaseURL.rfind("https://", 0), 0u);
  EXPECT_EQ(c.Listen, "0.0.0.0:8080");
  EXPECT_EQ(c.StatePath, "/var/lib/wendrix");
  EXPECT_EQ(c.StoragePath, "");
  EXPECT_THAT(c.TrustedProxies, ElementsAre("10.0.0.2"));
  EXPECT_EQ(c.Auth.Mode, "oauth");
  EXPECT_EQ(c.Auth.BaseURL.rfind("https://", 0), 0u);
  EXPECT_FALSE(c.Auth.ClientID.empty());
  EXPECT_EQ(c.Auth.ClientSecret, "");
  EXPECT_EQ(c.Auth.ClientSecretFile, "/etc/wendrix/client_secret");
  EXPECT_EQ(c.Auth.RedirectPath, "/auth/callback");
  EXPECT_EQ(c.Auth.UserAgent, "WendrixAccountClient/0.1");
  EXPECT_EQ(c.Git.Binary, "git");
  EXPECT_EQ(c.Git.DefaultBranch, "master");
  EXPECT_EQ(c.Git.MaintenanceInterval, "");  // Commented out.
  EXPECT_TRUE(c.SSH.Enabled);
  EXPECT_EQ(c.SSH.Listen, "0.0.0.0:2222");
  // The example must use one host name for both the client ID and the SSH host.
  EXPECT_EQ(c.SSH.PublicHost, c.Auth.ClientID);
  EXPECT_EQ(c.SSH.PublicPort, 22);
  EXPECT_EQ(c.SSH.MaxConnectionsPerUser, 16);
  EXPECT_EQ(c.SSH.IdleTimeoutSec, 30);
  EXPECT_EQ(c.Git.MaxBackendsPerUser, 0);  // Commented out.
  EXPECT_EQ(c.Runner.Name, "Tovel");
  EXPECT_TRUE(c.CI.Enabled);
  EXPECT_EQ(c.CI.Docker, "docker");
  EXPECT_EQ(c.CI.Concurrency, 1);
  EXPECT_EQ(c.CI.Network, "bridge");
  EXPECT_EQ(c.CI.TimeoutSec, 1800);
  EXPECT_TRUE(c.CI.Presets.empty());
  EXPECT_EQ(c.CI.UpdateMaxWaitMin, 30);
  EXPECT_EQ(c.CachePath, "");
  EXPECT_EQ(c.CacheMaxMB, 0);
  EXPECT_FALSE(c.BehindProxy);
  EXPECT_EQ(c.Webhooks.TelegramAPI, kDefaultTelegramAPI);
  EXPECT_EQ(c.Webhooks.NtfyURL, kDefaultNtfyURL);
  EXPECT_THAT(c.Unknown, ::testing::IsEmpty());
  EXPECT_EQ(c.FairShare.IPv4Prefix, 24);
  EXPECT_EQ(c.FairShare.IPv6Prefix, 64);
  // Looked up in the raw text, as none of these comments survive parsing.
  for (const char* comment :
       {"/etc/wendrix/config.yml", "X-Forwarded-For", "X-Real-IP", "WENDRIX_AUTH_CLIENT_SECRET",
        "# mode: entra", "# tenant_id: 00000000-0000-0000-0000-000000000000",
        "# client_id: 11111111-1111-1111-1111-111111111111", "# maintenance_interval: 24h",
        "# max_backends_per_user: 4", "wendrix/base", "wendrix/dotnet",
        "#   team/tools:", "#     image: alpine:3.20",
        "#     dockerfile: /etc/wendrix/images/build/Dockerfile", "#     from: node:22-bookworm"})
    EXPECT_THAT(text, HasSubstr(comment));
}

TEST(ExampleConfig, LoadsWithASecretFromTheEnvironment) {
  EnvGuard env;
  // The example points to a secret file under /etc that the test machine need not have. The
  // variable goes before that file, so the load does not depend on it.
  env.Set("WENDRIX_AUTH_CLIENT_SECRET", "x");
  testing::TempDir dir;
  auto cfg = Load(dir.Write("config.yml", exampleText()));
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
  // The short form without a port is right because the example sets public_port to 22.
  EXPECT_EQ(cfg->CloneSSH("ann/garden"), "git@" + cfg->SSH.PublicHost + ":ann/garden.git");
}

}  // namespace
}  // namespace wendrix::config
