/*
 * Covers the way from a configuration file to a checked Config: parsing, defaults, environment
 * overrides, validation and the values derived from the result. Most tests write a small YAML text
 * to a temporary folder and pass it through Load, which does all the steps. Others call Parse,
 * applyDefaults, resolvePresetPaths or Validate alone to see one step without the rest. Error
 * texts are compared in full where the wording is fixed, and the order of the checks shows in
 * which error comes first.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "config/config.h"
#include "config/envguard.h"
#include "support/testutil.h"

namespace wendrix::config {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kSite = "base_url: https://git.example.org\n";
// Opens the auth section, so a text with this part cannot add an auth section of its own: that
// would be a duplicate key. Cases with other sign-in settings start from kSite alone.
const std::string kOAuth = "auth:\n  client_id: git.example.org\n  client_secret: s3cret\n";

// The guard clears the WENDRIX variables first, so that settings of the machine running the tests
// cannot replace what a test writes in its file.
class ConfigTest : public ::testing::Test {
 protected:
  // Each call overwrites the same config.yml, so a test can load several texts in turn.
  Result<Config> load(const std::string& yaml) { return Load(dir_.Write("config.yml", yaml)); }
  EnvGuard env_;
  testing::TempDir dir_;
};

TEST_F(ConfigTest, ValidationStepsAndMessages) {
  struct Case {
    const char* name;
    std::string yaml;
    std::string err;  // Empty: valid.
  };
  const std::string dev = "auth:\n  mode: dev\n";
  // Ends inside the auth section, so a case can add an indented issuer line to it.
  const std::string entra =
      "auth:\n  mode: entra\n  tenant_id: t1\n  client_id: c\n"
      "  client_secret: s\n";
  // Where a text has two faults, the expected message shows which check runs first: a bad
  // public_port is reported before a bad ssh.listen, and behind_proxy before a bad proxy. The
  // 20-digit port is 2^64 + 1, which would wrap round to a valid 1 in 64 bits. Port limits are
  // tried on both sides, 65535 and 65536. The SSH checks apply even though these texts leave SSH
  // off. Values such as '[::1]:0' need their quotes, as YAML would read the bracket as a list.
  const Case cases[] = {
      {"empty file", "", "base_url ontbreekt"},
      {"minimal oauth", kSite + kOAuth, ""},
      {"scheme in capitals", "base_url: HTTPS://Git.Example.org/\n" + kOAuth, ""},
      {"other scheme", "base_url: ftp://git.example.org\n" + kOAuth,
       "base_url moet een absolute http(s)-URL zijn"},
      {"no host", "base_url: https://\n" + kOAuth, "base_url moet een absolute http(s)-URL zijn"},
      {"no scheme", "base_url: git.example.org\n" + kOAuth,
       "base_url moet een absolute http(s)-URL zijn"},
      {"blank state path", kSite + "state_path: '   '\n" + kOAuth, "state_path ontbreekt"},
      {"redirect path without slash",
       kSite + "auth:\n  client_id: c\n  client_secret: s\n  redirect_path: cb\n",
       "auth.redirect_path moet met / beginnen"},
      {"dev on the production host",
       "base_url: https://GIT.morvantil.nl\nlisten: 127.0.0.1:80\n" + dev,
       "auth.mode dev is geweigerd voor git.morvantil.nl"},
      {"dev on loopback (default listen)", kSite + dev, ""},
      {"dev on ::1", kSite + "listen: '[::1]:8080'\n" + dev, ""},
      {"dev on localhost", kSite + "listen: LocalHost:8080\n" + dev, ""},
      {"dev on 127.0.0.2", kSite + "listen: 127.0.0.2:8080\n" + dev, ""},
      {"dev on all interfaces", kSite + "listen: 0.0.0.0:8080\n" + dev,
       "auth.mode dev kan alleen met listen op een loopback-adres (127.0.0.1, ::1 of localhost), "
       "niet \"0.0.0.0:8080\""},
      {"dev on empty host", kSite + "listen: ':8080'\n" + dev,
       "auth.mode dev kan alleen met listen op een loopback-adres (127.0.0.1, ::1 of localhost), "
       "niet \":8080\""},
      {"dev on a public address", kSite + "listen: 192.0.2.4:8080\n" + dev,
       "auth.mode dev kan alleen met listen op een loopback-adres (127.0.0.1, ::1 of localhost), "
       "niet \"192.0.2.4:8080\""},
      {"entra without anything: tenant first", kSite + "auth:\n  mode: entra\n",
       "entra vereist auth.tenant_id"},
      {"entra without secret", kSite + "auth:\n  mode: entra\n  tenant_id: t\n  client_id: c\n",
       "entra vereist auth.client_id en een clientgeheim (veld, bestand of "
       "WENDRIX_AUTH_CLIENT_SECRET)"},
      {"entra", kSite + entra, ""},
      {"entra issuer not a URL", kSite + entra + "  issuer: issuer.example\n",
       "auth.issuer moet een absolute http(s)-URL zijn"},
      {"entra issuer over plain http", kSite + entra + "  issuer: http://issuer.example\n",
       "auth.issuer moet HTTPS zijn (HTTP alleen op localhost)"},
      {"entra issuer http on loopback", kSite + entra + "  issuer: http://127.0.0.1:9000/t/\n", ""},
      {"entra issuer http on localhost", kSite + entra + "  issuer: http://LOCALHOST:9000\n", ""},
      {"oauth without secret", kSite + "auth:\n  client_id: c\n",
       "oauth vereist auth.client_id en een clientgeheim (veld, bestand of "
       "WENDRIX_AUTH_CLIENT_SECRET)"},
      {"oauth with account server of slashes only",
       kSite + "auth:\n  client_id: c\n  client_secret: s\n  base_url: ///\n",
       "auth.base_url ontbreekt"},
      {"mode in capitals", kSite + "auth:\n  mode: OAuth\n  client_id: c\n  client_secret: s\n",
       "auth.mode moet oauth, entra of dev zijn"},
      {"behind_proxy before proxies", kSite + kOAuth + "behind_proxy: true\ntrusted_proxies: [x]\n",
       "behind_proxy doet niets meer; zet trusted_proxies op het IP of CIDR van de ingress en haal "
       "behind_proxy weg"},
      {"bad proxy", kSite + kOAuth + "trusted_proxies: [10.0.0.2, 10.0.0.0/40]\n",
       "trusted_proxies: \"10.0.0.0/40\" is geen CIDR"},
      {"public port 65535", kSite + kOAuth + "ssh:\n  public_port: 65535\n", ""},
      {"public port 65536 with SSH off", kSite + kOAuth + "ssh:\n  public_port: 65536\n",
       "ssh.public_port moet tussen 0 en 65535 liggen"},
      {"public port -1, before a bad listen",
       kSite + kOAuth + "ssh:\n  public_port: -1\n  listen: '2222'\n",
       "ssh.public_port moet tussen 0 en 65535 liggen"},
      {"public host ::1", kSite + kOAuth + "ssh:\n  public_host: '::1'\n", ""},
      {"negative SSH connections per user",
       kSite + kOAuth + "ssh:\n  max_connections_per_user: -1\n",
       "ssh.max_connections_per_user mag niet negatief zijn"},
      {"negative SSH idle time", kSite + kOAuth + "ssh:\n  idle_timeout_seconds: -5\n",
       "ssh.idle_timeout_seconds mag niet negatief zijn"},
      {"negative git backends per user", kSite + kOAuth + "git:\n  max_backends_per_user: -2\n",
       "git.max_backends_per_user mag niet negatief zijn"},
      {"public host with port", kSite + kOAuth + "ssh:\n  public_host: git.example.org:22\n",
       "ssh.public_host moet een hostnaam of IP zijn, zonder schema of poort"},
      {"public host bracketed", kSite + kOAuth + "ssh:\n  public_host: '[::1]'\n",
       "ssh.public_host moet een hostnaam of IP zijn, zonder schema of poort"},
      {"public host with scheme", kSite + kOAuth + "ssh:\n  public_host: ssh://git.example.org\n",
       "ssh.public_host moet een hostnaam of IP zijn, zonder schema of poort"},
      {"public host with slash", kSite + kOAuth + "ssh:\n  public_host: git.example.org/x\n",
       "ssh.public_host moet een hostnaam of IP zijn, zonder schema of poort"},
      {"public host with blank", kSite + kOAuth + "ssh:\n  public_host: ' git example '\n",
       "ssh.public_host moet een hostnaam of IP zijn, zonder schema of poort"},
      {"ssh listen without host", kSite + kOAuth + "ssh:\n  listen: ':2222'\n", ""},
      {"ssh listen without port", kSite + kOAuth + "ssh:\n  listen: '2222'\n",
       "ssh.listen moet host:poort zijn"},
      {"listen port 99999", kSite + kOAuth + "listen: 127.0.0.1:99999\n",
       "listen: poort 99999 ligt niet tussen 1 en 65535"},
      {"listen port 0", kSite + kOAuth + "listen: '[::1]:0'\n",
       "listen: poort 0 ligt niet tussen 1 en 65535"},
      {"listen port 65535", kSite + kOAuth + "listen: 127.0.0.1:65535\n", ""},
      {"listen port with 20 digits", kSite + kOAuth + "listen: ':18446744073709551617'\n",
       "listen: poort 18446744073709551617 ligt niet tussen 1 en 65535"},
      {"ssh listen port 65536", kSite + kOAuth + "ssh:\n  listen: 0.0.0.0:65536\n",
       "ssh.listen: poort 65536 ligt niet tussen 1 en 65535"},
      {"ssh listen port 1", kSite + kOAuth + "ssh:\n  listen: 0.0.0.0:1\n", ""},
      {"preset without anything", kSite + kOAuth + "ci:\n  presets:\n    team/x: {}\n",
       "ci.presets team/x: geef image, dockerfile of from"},
      {"preset with a bad name, CI off",
       kSite + kOAuth + "ci:\n  presets:\n    Team/X:\n      image: a\n",
       "ci.presets \"Team/X\": de naam moet een image-alias zijn, zoals team/tools"},
      {"bad maintenance interval", kSite + kOAuth + "git:\n  maintenance_interval: 1.5d\n",
       "ongeldig maintenance_interval \"1.5d\""},
      {"webhook bot API without scheme",
       kSite + kOAuth + "webhooks:\n  telegram_api: api.chat.example\n",
       "webhooks.telegram_api moet een absolute http(s)-URL zijn"},
      {"webhook notification service on ftp",
       kSite + kOAuth + "webhooks:\n  ntfy_url: ftp://push.example\n",
       "webhooks.ntfy_url moet een absolute http(s)-URL zijn"},
      {"own webhook services",
       kSite + kOAuth +
           "webhooks:\n  telegram_api: http://bots.internal:8081\n  ntfy_url: https://n.example\n",
       ""},
      {"fair shares per address",
       kSite + kOAuth + "fair_share:\n  ipv4_prefix: 32\n  ipv6_prefix: 128\n", ""},
      {"fair share of IPv4 beyond 32", kSite + kOAuth + "fair_share:\n  ipv4_prefix: 33\n",
       "fair_share.ipv4_prefix moet tussen 1 en 32 liggen"},
      {"negative fair share of IPv6", kSite + kOAuth + "fair_share:\n  ipv6_prefix: -64\n",
       "fair_share.ipv6_prefix moet tussen 1 en 128 liggen"},
      {"fair share of IPv6 beyond 128", kSite + kOAuth + "fair_share:\n  ipv6_prefix: 129\n",
       "fair_share.ipv6_prefix moet tussen 1 en 128 liggen"},
  };
  for (const auto& c : cases) {
    auto cfg = load(c.yaml);
    if (c.err.empty()) {
      // The streamed part is evaluated only when the check fails, so error() is not called on a
      // loaded configuration.
      EXPECT_TRUE(cfg.has_value()) << c.name << ": " << cfg.error().Text();
    } else {
      // Stops the test here, as the next line may ask for the error only when there is one.
      ASSERT_FALSE(cfg.has_value()) << c.name;
      EXPECT_EQ(cfg.error().Text(), c.err) << c.name;
    }
  }
}

TEST_F(ConfigTest, MissingPresetDockerfileNamesThePathAndCause) {
  // The load itself looks for the Dockerfile, so a wrong path shows at the start and not at the
  // first build. The path is absolute and is therefore reported as written.
  auto cfg =
      load(kSite + kOAuth + "ci:\n  presets:\n    team/x:\n      dockerfile: /nope/Dockerfile\n");
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(cfg.error().Text(),
            "ci.presets team/x: dockerfile /nope/Dockerfile: stat /nope/Dockerfile: no such file "
            "or directory");
}

TEST_F(ConfigTest, FileAndYamlErrors) {
  auto missing = Load(dir_.Sub("absent.yml"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(),
            "config lezen: open " + dir_.Sub("absent.yml") + ": no such file or directory");

  struct Case {
    const char* name;
    std::string yaml;
    std::string err;
  };
  const Case cases[] = {
      {"syntax", "base_url: [x\n", "config: line "},
      {"list for text", kSite + "listen: [a, b]\n",
       "config: line 2: listen: expected text, found a list"},
      {"text for integer", kSite + "ssh:\n  public_port: abc\n",
       "config: line 3: ssh.public_port: expected an integer, found \"abc\""},
      {"quoted integer", kSite + "cache_max_mb: '12'\n",
       "config: line 2: cache_max_mb: expected an integer, found \"12\""},
      {"text for boolean", kSite + "ci:\n  enabled: sometimes\n",
       "config: line 3: ci.enabled: expected true or false, found \"sometimes\""},
      {"mapping for list", kSite + "trusted_proxies:\n  a: b\n",
       "config: line 3: trusted_proxies: expected a list, found a mapping"},
      {"section as text", kSite + "auth: oauth\n",
       "config: line 2: auth: expected a mapping, found a value"},
      {"top level not a mapping", "- a\n- b\n",
       "config: line 1: expected a mapping at the top, found a list"},
      {"duplicate key", kSite + "listen: a:1\nbase_url: https://other.example\n",
       "config: line 3: mapping key \"base_url\" already defined at line 1"},
      {"duplicate nested key", kSite + "auth:\n  mode: dev\n  mode: oauth\n",
       "config: line 4: mapping key \"mode\" already defined at line 3"},
  };
  for (const auto& c : cases) {
    auto cfg = load(c.yaml);
    ASSERT_FALSE(cfg.has_value()) << c.name;
    // Compares the front of the message, because the syntax case leaves the line number and the
    // parser's own wording open.
    EXPECT_THAT(cfg.error().Text(), StartsWith(c.err)) << c.name;
  }
}

TEST_F(ConfigTest, ValuesDefaultsAndNulls) {
  // Mixes unusual values that must all load. A null listen and a blank runner name get their
  // defaults, concurrency -3 becomes 1 and timeout 0 becomes 1800. The hexadecimal 0x10 reads as
  // 16, and yes as true. The keys unknown_key and auth2 are not read, and they do not stop the
  // load.
  auto cfg = load(kSite + kOAuth +
                  "listen: ~\n"
                  "unknown_key: [1, 2]\n"
                  "cache_max_mb: 0x10\n"
                  "trusted_proxies: [' 10.0.0.2 ', '']\n"
                  "runner:\n  name: '  '\n"
                  "ci:\n  concurrency: -3\n  timeout_seconds: 0\n  enabled: yes\n"
                  "auth2: {}\n");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
  EXPECT_EQ(cfg->Listen, "127.0.0.1:8080");
  EXPECT_EQ(cfg->StatePath, "/var/lib/wendrix");
  EXPECT_EQ(cfg->CacheMaxMB, 16);
  EXPECT_EQ(cfg->Auth.Mode, "oauth");
  EXPECT_EQ(cfg->Auth.BaseURL, kAccountServerURL);
  EXPECT_EQ(cfg->Auth.RedirectPath, "/auth/callback");
  EXPECT_EQ(cfg->Auth.UserAgent, "WendrixAccountClient/0.1");
  EXPECT_EQ(cfg->Auth.DevUser, "rix");
  EXPECT_EQ(cfg->Auth.DevAuthID, 1);
  EXPECT_EQ(cfg->Git.Binary, "git");
  EXPECT_EQ(cfg->Git.DefaultBranch, "master");
  EXPECT_EQ(cfg->Git.CommitEmailDomain, kDefaultCommitEmailDomain);
  EXPECT_EQ(cfg->Git.NoreplyEmail, kDefaultNoreplyEmail);
  EXPECT_EQ(cfg->SSH.Listen, "0.0.0.0:2222");
  // SSH stays off unless the file turns it on.
  EXPECT_FALSE(cfg->SSH.Enabled);
  EXPECT_EQ(cfg->Runner.Name, "Tovel");
  EXPECT_TRUE(cfg->CI.Enabled);
  EXPECT_EQ(cfg->CI.Docker, "docker");
  EXPECT_EQ(cfg->CI.Concurrency, 1);
  EXPECT_EQ(cfg->CI.Network, "bridge");
  EXPECT_EQ(cfg->CI.TimeoutSec, 1800);
  // Stays 0 without the key: the 30 in the example configuration is a setting there, not a
  // default.
  EXPECT_EQ(cfg->CI.UpdateMaxWaitMin, 0);
  EXPECT_EQ(cfg->Webhooks.TelegramAPI, kDefaultTelegramAPI);
  EXPECT_EQ(cfg->Webhooks.NtfyURL, kDefaultNtfyURL);
  EXPECT_EQ(cfg->ClientGroups().v4_bits, 24);
  EXPECT_EQ(cfg->ClientGroups().v6_bits, 64);
  ASSERT_NE(cfg->ProxySet(), nullptr);
  // The list has two entries, but the blank one is dropped and the other is trimmed to 10.0.0.2.
  EXPECT_EQ(cfg->ProxySet()->Networks().size(), 1u);
  // Without presets there is no set of overrides at all, rather than an empty one.
  EXPECT_FALSE(cfg->CI.ImageOverrides().has_value());
  auto every = cfg->Git.MaintenanceEvery();
  ASSERT_TRUE(every.has_value());
  // No interval in the file counts as blank text, which stands for 24 hours.
  EXPECT_EQ(every->every, std::chrono::hours(24));
}

// Typing errors are ignored as the keys of older versions are, but each is listed with its
// line, so that serve can warn about it; keys the parser reads are never listed.
TEST(Parse, ListsUnknownKeysWithTheirLines) {
  // The number at the end of each row is its line in the document, as the expected list uses it.
  // Row 3 puts a whole section on one line, so the key inside it gets that line too.
  auto c = Parse(
      "base_url: https://git.example.org\n"    // 1
      "lsiten: 0.0.0.0:9000\n"                 // 2
      "ssh: {enabeld: true, listen: ':22'}\n"  // 3
      "ci:\n"                                  // 4
      "  enabled: true\n"                      // 5
      "  presets:\n"                           // 6
      "    team/x:\n"                          // 7
      "      imgae: alpine\n"                  // 8
      "      from: debian\n"                   // 9
      "old_top: {any: thing}\n"                // 10
      "webhooks:\n"                            // 11
      "  ntfy: https://ntfy.example\n");       // 12
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  std::vector<std::string> listed;
  for (const UnknownKey& k : c->Unknown) listed.push_back(k.Key + "@" + std::to_string(k.Line));
  EXPECT_THAT(listed,
              ::testing::ElementsAre("lsiten@2", "ssh.enabeld@3", "ci.presets.team/x.imgae@8",
                                     "old_top@10", "webhooks.ntfy@12"));
  EXPECT_FALSE(c->SSH.Enabled) << "the misspelt key is not read";
  EXPECT_EQ(c->SSH.Listen, ":22");
  // A misspelt key next to it does not spoil the rest of the preset.
  EXPECT_EQ(c->CI.Presets["team/x"].From, "debian");
  // Empty and not the usual address, because Parse fills in no default here.
  EXPECT_EQ(c->Listen, "");
}

TEST(KnownKeys, NamesEveryKeyWithItsSection) {
  std::vector<std::string> keys = KnownKeys();
  for (const char* k :
       {"base_url", "behind_proxy", "auth", "auth.dev_auth_id", "git.hook_binary", "ssh.enabled",
        "ci.update_max_wait_minutes", "ci.presets", "ci.presets.*.dockerfile", "webhooks.ntfy_url"})
    EXPECT_THAT(keys, ::testing::Contains(k));
  // The listing and the reading are one table: a document holding every listed key (null
  // values; a preset alias for "*") reads without a key left unknown.
  std::string doc;
  // Builds the document from the depth of each key: "ci.presets.*.dockerfile" has 4 parts, so it
  // becomes "dockerfile:" after 6 blanks. Indentation alone makes the nesting, so KnownKeys must
  // list a section before its keys and keep those keys together.
  for (const std::string& k : keys) {
    std::vector<std::string> parts = base::Split(k, ".");
    // A star is no usable preset name, so a valid alias takes its place.
    std::string leaf = parts.back() == "*" ? "team/x" : parts.back();
    doc += std::string(2 * (parts.size() - 1), ' ') + leaf + ":\n";
  }
  auto c = Parse(doc);
  ASSERT_TRUE(c.has_value()) << c.error().Text() << "\n" << doc;
  EXPECT_THAT(c->Unknown, ::testing::IsEmpty()) << doc;
}

TEST_F(ConfigTest, TrimmingAndSlashes) {
  // Puts blanks around the values and one to three slashes behind the URLs. All of these must go,
  // or the paths that are later joined to a URL would get a double slash.
  auto cfg = load(
      "base_url: https://git.example.org///\n"
      "auth:\n  mode: entra\n  tenant_id: ' t-1 '\n  client_id: c\n"
      "  client_secret: s\n  issuer: ' https://issuer.example/t/ '\n"
      "  base_url: https://acc.example//\n"
      "runner:\n  name: ' Bolt '\n"
      "webhooks:\n  telegram_api: ' https://bots.example/ '\n  ntfy_url: https://push.example//\n");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
  EXPECT_EQ(cfg->Webhooks.TelegramAPI, "https://bots.example");
  EXPECT_EQ(cfg->Webhooks.NtfyURL, "https://push.example");
  EXPECT_EQ(cfg->BaseURL, "https://git.example.org");
  // The base URL without its slashes, followed by the default redirect path.
  EXPECT_EQ(cfg->RedirectURI(), "https://git.example.org/auth/callback");
  EXPECT_EQ(cfg->Auth.TenantID, "t-1");
  EXPECT_EQ(cfg->Auth.Issuer, "https://issuer.example/t");
  // An issuer set in the file wins over the one made from the tenant.
  EXPECT_EQ(cfg->EntraIssuer(), "https://issuer.example/t");
  EXPECT_EQ(cfg->Auth.BaseURL, "https://acc.example");
  EXPECT_EQ(cfg->Runner.Name, "Bolt");

  // Filled by hand and without an issuer, so the address is built from the tenant ID alone.
  Config c;
  c.Auth.TenantID = "abc";
  EXPECT_EQ(c.EntraIssuer(), "https://login.microsoftonline.com/abc/v2.0");
}

// The mode is compared as written. OAuth in capitals is not taken for oauth, so it gets no account
// server here, and Validate refuses it later.
TEST_F(ConfigTest, ModeInCapitalsGetsNoAccountServerDefault) {
  auto c = Parse("auth:\n  mode: OAuth\n");
  ASSERT_TRUE(c.has_value());
  // Called directly on the parsed text, because Load would stop at the unknown mode before the
  // defaults could be looked at.
  applyDefaults(*c);
  EXPECT_EQ(c->Auth.BaseURL, "");
  // Mode dev does not use the account server default either.
  auto d = Parse("auth:\n  mode: dev\n");
  applyDefaults(*d);
  EXPECT_EQ(d->Auth.BaseURL, "");
}

TEST_F(ConfigTest, EnvironmentOverrides) {
  // Gives each overridden setting a value in the file, so that a passing check proves the variable
  // won over the file and not just over a default.
  const std::string yaml = kSite + kOAuth +
                           "state_path: /file/state\nstorage_path: /file/storage\n"
                           "cache_path: /file/cache\nlisten: 127.0.0.1:1\n";
  struct Case {
    const char* var;
    std::string value;
    // A pointer to the member lets one loop set a variable and check the field that belongs to it.
    std::string Config::*field;
  };
  const Case cases[] = {
      {"WENDRIX_STATE_PATH", " /env/state", &Config::StatePath},
      {"WENDRIX_STORAGE_PATH", " /env/storage ", &Config::StoragePath},
      {"WENDRIX_CACHE_PATH", "/env/cache", &Config::CachePath},
      {"WENDRIX_LISTEN", "127.0.0.1:9", &Config::Listen},
  };
  for (const auto& c : cases) {
    // Lives for one round, so the variable of one case is gone before the next case loads.
    EnvGuard local;
    auto before = load(yaml);
    ASSERT_TRUE(before.has_value()) << c.var;
    // Makes sure the file alone does not already give the expected value, which would make the
    // check after the override worthless.
    EXPECT_NE((*before).*c.field, c.value) << c.var;
    local.Set(c.var, c.value);
    auto after = load(yaml);
    ASSERT_TRUE(after.has_value()) << c.var << ": " << after.error().Text();
    EXPECT_EQ((*after).*c.field, c.value) << c.var;  // Taken as it stands.
  }
  {
    EnvGuard local;
    // Blanks are not the same as empty: this value does replace the one from the file, and
    // validation then finds no path in it.
    local.Set("WENDRIX_STATE_PATH", "   ");
    auto cfg = load(yaml);
    ASSERT_FALSE(cfg.has_value());
    EXPECT_EQ(cfg.error().Text(), "state_path ontbreekt");
  }
  {
    EnvGuard local;
    local.Set("WENDRIX_LISTEN", "");  // Empty: no override.
    EXPECT_EQ(load(yaml)->Listen, "127.0.0.1:1");
  }
  {
    // The listen override counts for the loopback rule of sign-in mode dev.
    EnvGuard local;
    local.Set("WENDRIX_LISTEN", "0.0.0.0:8080");
    // The file sets no listen, and the default is a loopback address that dev accepts. The error
    // therefore shows that the override is applied before validation.
    auto cfg = load(kSite + "auth:\n  mode: dev\n");
    ASSERT_FALSE(cfg.has_value());
    EXPECT_THAT(cfg.error().Text(), StartsWith("auth.mode dev kan alleen"));
  }
}

TEST_F(ConfigTest, ClientSecretPrecedence) {
  // The line feed at the end is what an editor usually leaves in such a file.
  std::string secretFile = dir_.Write("secret", "from-file\n");
  std::string missingFile = dir_.Sub("no-secret");
  // An empty argument leaves its key out of the text, so each block below chooses which sources
  // exist. The order of preference is the variable, then the key, then the file.
  auto yaml = [&](const std::string& key, const std::string& file) {
    std::string y = kSite + "auth:\n  client_id: c\n";
    if (!key.empty()) y += "  client_secret: " + key + "\n";
    if (!file.empty()) y += "  client_secret_file: " + file + "\n";
    return y;
  };
  {
    auto cfg = load(yaml("", secretFile));
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
    EXPECT_EQ(cfg->Auth.ClientSecret, "from-file");  // Line feed removed.
  }
  {
    auto cfg = load(yaml("from-key", missingFile));  // The file is not read at all.
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
    EXPECT_EQ(cfg->Auth.ClientSecret, "from-key");
  }
  {
    EnvGuard local;
    local.Set("WENDRIX_AUTH_CLIENT_SECRET", "from-env");
    // The variable beats the key, and the missing file goes unnoticed because it is not needed.
    auto cfg = load(yaml("from-key", missingFile));
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
    EXPECT_EQ(cfg->Auth.ClientSecret, "from-env");
  }
  {
    // With the file as the sole source, a failed read ends the load with its own cause, instead of
    // the general message that a secret is required.
    auto cfg = load(yaml("", missingFile));
    ASSERT_FALSE(cfg.has_value());
    EXPECT_EQ(cfg.error().Text(),
              "clientgeheim: open " + missingFile + ": no such file or directory");
  }
}

TEST_F(ConfigTest, SecretNeverInMessages) {
  // The error must come from another key, while the secret has already been read.
  auto cfg = load("base_url: ftp://x\nauth:\n  client_id: c\n  client_secret: hunter2-secret\n");
  ASSERT_FALSE(cfg.has_value());
  EXPECT_THAT(cfg.error().Text(), ::testing::Not(HasSubstr("hunter2")));
  // Here the fault is in the secret key itself: the message may name the key and its lines but not
  // the value.
  auto dup = load(kSite + "auth:\n  client_secret: hunter2-secret\n  client_secret: again\n");
  ASSERT_FALSE(dup.has_value());
  EXPECT_THAT(dup.error().Text(), ::testing::Not(HasSubstr("hunter2")));
}

TEST_F(ConfigTest, RelativePresetPaths) {
  // The file has to exist, as Load refuses a preset whose Dockerfile it cannot find.
  dir_.Write("images/build/Dockerfile", "FROM debian:12\nRUN apt-get install -y make\n");
  auto cfg = load(kSite + kOAuth +
                  "ci:\n  presets:\n    team/build:\n      dockerfile: images/build/Dockerfile\n"
                  "    team/tools:\n      image: alpine:3.20\n");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
  // A relative path counts from the folder of the configuration file and not from the working
  // folder of the process.
  EXPECT_EQ(cfg->CI.Presets.at("team/build").Dockerfile, dir_.Sub("images/build/Dockerfile"));
  auto overrides = cfg->CI.ImageOverrides();
  ASSERT_TRUE(overrides.has_value());
  EXPECT_EQ(overrides->size(), 2u);
  EXPECT_EQ(overrides->at("team/tools").Image, "alpine:3.20");
  EXPECT_EQ(overrides->at("team/build").Dockerfile, dir_.Sub("images/build/Dockerfile"));

  // From here the paths are worked out without Load, so nothing under /etc or /srv needs to exist.
  Config c;
  c.CI.Presets["team/build"].Dockerfile = "images/build/Dockerfile";
  c.CI.Presets["team/abs"].Dockerfile = "/srv/Dockerfile";
  c.CI.Presets["team/img"].Image = "alpine";
  resolvePresetPaths(c, "/etc/wendrix/config.yml");
  EXPECT_EQ(c.CI.Presets["team/build"].Dockerfile, "/etc/wendrix/images/build/Dockerfile");
  EXPECT_EQ(c.CI.Presets["team/abs"].Dockerfile, "/srv/Dockerfile");
  // A preset without a Dockerfile must keep the empty text. Joined with the folder it would look
  // as if a Dockerfile had been set.
  EXPECT_EQ(c.CI.Presets["team/img"].Dockerfile, "");
  // A second call with another file changes nothing, as the first one made the path absolute.
  resolvePresetPaths(c, "wendrix.yml");
  EXPECT_EQ(c.CI.Presets["team/build"].Dockerfile, "/etc/wendrix/images/build/Dockerfile");
}

// The host is the trimmed public_host, or else the host of base_url without its port. The port is
// public_port when that is not 0, else the port of listen, else 22.
TEST(Derived, SSHHostPortAndCloneURLs) {
  struct Case {
    const char* name;
    std::string base_url, public_host, listen;
    std::int64_t public_port;
    bool enabled;
    std::string host;
    std::int64_t port;
    std::string clone;
  };
  const Case cases[] = {
      {"host from base_url, listen port", "https://git.example.org:8443", "", "0.0.0.0:2222", 0,
       true, "git.example.org", 2222, "ssh://git@git.example.org:2222/ann/garden.git"},
      {"public port 22 gives the short form", "https://git.example.org", "", "0.0.0.0:2222", 22,
       true, "git.example.org", 22, "git@git.example.org:ann/garden.git"},
      {"IPv6 public host, port 22", "https://git.example.org", " ::1 ", ":2222", 22, true, "::1",
       22, "git@[::1]:ann/garden.git"},
      {"IPv6 public host, port 2222", "https://git.example.org", "::1", ":2222", 0, true, "::1",
       2222, "ssh://git@[::1]:2222/ann/garden.git"},
      {"IPv6 base_url", "https://[2001:db8::5]:8443", "", "[::]:2200", 0, true, "2001:db8::5", 2200,
       "ssh://git@[2001:db8::5]:2200/ann/garden.git"},
      {"unparsable listen gives 22", "https://git.example.org", "", "2222", 0, true,
       "git.example.org", 22, "git@git.example.org:ann/garden.git"},
      {"listen port 0 gives 22", "https://git.example.org", "", ":0", 0, true, "git.example.org",
       22, "git@git.example.org:ann/garden.git"},
      {"unparsable base_url", "not a url", "", ":22", 0, true, "", 22, "git@:ann/garden.git"},
      {"SSH off", "https://git.example.org", "", ":2222", 0, false, "git.example.org", 2222, ""},
  };
  for (const auto& c : cases) {
    // Built by hand, so that values Validate would refuse, such as a listen without a port, still
    // reach these methods. They must then fall back instead of failing.
    Config cfg;
    cfg.BaseURL = c.base_url;
    cfg.SSH.PublicHost = c.public_host;
    cfg.SSH.Listen = c.listen;
    cfg.SSH.PublicPort = c.public_port;
    cfg.SSH.Enabled = c.enabled;
    EXPECT_EQ(cfg.SSHPublicHost(), c.host) << c.name;
    EXPECT_EQ(cfg.SSHPublicPort(), c.port) << c.name;
    EXPECT_EQ(cfg.CloneSSH("ann/garden"), c.clone) << c.name;
  }
}

// Validate also builds the proxy set from TrustedProxies. Before that call ProxySet gives null, so
// code that needs the proxies must run after validation.
TEST(Derived, ProxySetOnlyAfterValidation) {
  Config c;
  c.BaseURL = "https://git.example.org";
  c.StatePath = "/var/lib/wendrix";
  // Mode dev needs no client ID or secret, but it does need this loopback address to pass.
  c.Listen = "127.0.0.1:8080";
  c.Auth.Mode = "dev";
  c.Auth.RedirectPath = "/auth/callback";
  c.SSH.Listen = ":2222";
  c.TrustedProxies = {"10.0.0.0/8"};
  EXPECT_EQ(c.ProxySet(), nullptr);
  ASSERT_TRUE(c.Validate().has_value());
  ASSERT_NE(c.ProxySet(), nullptr);
  EXPECT_TRUE(realip::Contains(c.ProxySet(), base::ParseIP("10.1.1.1")));
  // The copy must carry the built set with it, without a second call to Validate.
  Config copy = c;  // Handed on by value.
  EXPECT_TRUE(realip::Contains(copy.ProxySet(), base::ParseIP("10.1.1.1")));
}

}  // namespace
}  // namespace wendrix::config
