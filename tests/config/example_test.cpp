#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "base/files.h"
#include "config/config.h"
#include "config/envguard.h"
#include "support/testutil.h"

namespace wendrix::config {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string exampleText() {
  auto out = testing::RunWendrix({"example-config"});
  EXPECT_EQ(out.exit_code, 0) << out.err;
  return out.out;
}

std::vector<std::string> keysOf(const YAML::Node& map) {
  std::vector<std::string> keys;
  for (const auto& entry : map) keys.push_back(entry.first.as<std::string>());
  return keys;
}

TEST(ExampleConfig, KeysInOrder) {
  YAML::Node root = YAML::Load(exampleText());
  EXPECT_THAT(keysOf(root), ElementsAre("base_url", "listen", "state_path", "trusted_proxies",
                                        "auth", "git", "ssh", "runner", "ci"));
  EXPECT_THAT(keysOf(root["auth"]),
              ElementsAre("mode", "base_url", "client_id", "client_secret", "client_secret_file",
                          "redirect_path", "user_agent"));
  EXPECT_THAT(keysOf(root["git"]), ElementsAre("binary", "default_branch"));
  EXPECT_THAT(keysOf(root["ssh"]), ElementsAre("enabled", "listen", "public_host", "public_port"));
  EXPECT_THAT(keysOf(root["runner"]), ElementsAre("name"));
  EXPECT_THAT(keysOf(root["ci"]),
              ElementsAre("enabled", "docker_binary", "concurrency", "network", "timeout_seconds"));
}

TEST(ExampleConfig, ValuesAndComments) {
  std::string text = exampleText();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  auto parsed = Parse(text);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Text();
  const Config& c = *parsed;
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
  EXPECT_EQ(c.SSH.PublicHost, c.Auth.ClientID);
  EXPECT_EQ(c.SSH.PublicPort, 22);
  EXPECT_EQ(c.Runner.Name, "Tovel");
  EXPECT_TRUE(c.CI.Enabled);
  EXPECT_EQ(c.CI.Docker, "docker");
  EXPECT_EQ(c.CI.Concurrency, 1);
  EXPECT_EQ(c.CI.Network, "bridge");
  EXPECT_EQ(c.CI.TimeoutSec, 1800);
  EXPECT_TRUE(c.CI.Presets.empty());
  for (const char* comment :
       {"/etc/wendrix/config.yml", "X-Forwarded-For", "X-Real-IP", "WENDRIX_AUTH_CLIENT_SECRET",
        "# mode: entra", "# tenant_id: 00000000-0000-0000-0000-000000000000",
        "# client_id: 11111111-1111-1111-1111-111111111111", "# maintenance_interval: 24h",
        "wendrix/base", "wendrix/dotnet", "#   team/tools:", "#     image: alpine:3.20",
        "#     dockerfile: /etc/wendrix/images/build/Dockerfile", "#     from: node:22-bookworm"})
    EXPECT_THAT(text, HasSubstr(comment));
}

TEST(ExampleConfig, LoadsWithASecretFromTheEnvironment) {
  EnvGuard env;
  env.Set("WENDRIX_AUTH_CLIENT_SECRET", "x");
  testing::TempDir dir;
  auto cfg = Load(dir.Write("config.yml", exampleText()));
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
  EXPECT_EQ(cfg->CloneSSH("ann/garden"), "git@" + cfg->SSH.PublicHost + ":ann/garden.git");
}

}  // namespace
}  // namespace wendrix::config
