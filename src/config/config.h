// The configuration: one YAML file read once at start, with defaults, environment overrides,
// the client-secret file and relative preset paths resolved, validated in a fixed order with
// Dutch messages; plus the values derived from it (public SSH host and port, clone URLs, the
// sign-in callback, the Entra ID issuer, the trusted-proxy set, image overrides, the git
// maintenance interval). Uses base, apppaths, realip and images.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/netip.h"
#include "images/images.h"
#include "realip/realip.h"

namespace wendrix::config {

// Built-in values of the installation.
inline constexpr std::string_view kAccountServerURL = "https://account.morvantil.nl";
inline constexpr std::string_view kProductionHost = "git.morvantil.nl";
inline constexpr std::string_view kMicrosoftLoginBase = "https://login.microsoftonline.com";

// Defaults of the two commit identity settings (keys git.commit_email_domain and
// git.noreply_email). Neither name can receive mail.
inline constexpr std::string_view kDefaultCommitEmailDomain = "users.noreply.wendrix.local";
inline constexpr std::string_view kDefaultNoreplyEmail = "noreply@wendrix.local";

// Defaults of the two receiver addresses of webhook presets (keys webhooks.telegram_api and
// webhooks.ntfy_url).
inline constexpr std::string_view kDefaultTelegramAPI = "https://api.telegram.org";
inline constexpr std::string_view kDefaultNtfyURL = "https://ntfy.sh";

struct AuthConfig {
  std::string Mode;     // "oauth", "entra" or "dev".
  std::string BaseURL;  // Account server, without trailing "/".
  std::string ClientID;
  std::string ClientSecret;  // Never logged or shown.
  std::string ClientSecretFile;
  std::string RedirectPath;
  std::string UserAgent;
  std::string DevUser;
  std::int64_t DevAuthID = 0;
  std::string TenantID;
  std::string Issuer;
};

struct Maintenance {
  std::chrono::nanoseconds every{0};
  bool enabled = false;
};

struct GitConfig {
  std::string Binary;
  std::string DefaultBranch;
  std::string HookBinary;           // Empty: the running executable.
  std::string MaintenanceInterval;  // See ParseMaintenanceInterval.
  std::string CommitEmailDomain;    // Server-made commits: user name + "@" + this domain.
  std::string NoreplyEmail;         // Tagger address of release tags made without a user.
  // Git backends (fetches and pushes over HTTP and SSH) one signed-in user runs at once; 0
  // (absent) gives the default, 4.
  std::int64_t MaxBackendsPerUser = 0;

  Result<Maintenance> MaintenanceEvery() const;
};

struct SSHConfig {
  bool Enabled = false;
  std::string Listen;
  std::string PublicHost;
  std::int64_t PublicPort = 0;
  // Connections one signed-in user holds at once; 0 (absent) gives the default, 16.
  std::int64_t MaxConnectionsPerUser = 0;
  // Seconds a signed-in connection may go without an open session; 0 (absent): 30.
  std::int64_t IdleTimeoutSec = 0;
};

struct RunnerConfig {
  std::string Name;
};

struct PresetConfig {
  std::string Image;
  std::string Dockerfile;  // Absolute after Load (relative to the configuration file).
  std::string From;
};

// Where the webhook presets send by default: the chat service's bot API and the public
// notification service. Without trailing "/".
struct WebhookConfig {
  std::string TelegramAPI;
  std::string NtfyURL;
};

struct CIConfig {
  bool Enabled = false;
  std::string Docker;
  std::int64_t Concurrency = 0;
  std::string Network;
  std::int64_t TimeoutSec = 0;
  std::int64_t UpdateMaxWaitMin = 0;
  std::map<std::string, PresetConfig> Presets;

  // Absent when no presets are configured.
  std::optional<std::map<std::string, images::Override>> ImageOverrides() const;
};

// A key of the file that the parser does not read, as a dotted path ("ssh.enabeld"), with the
// line it stands on (from 1).
struct UnknownKey {
  std::string Key;
  int Line = 0;
};

// How clients are grouped for their fair shares of the HTTP server's connections, the SSH
// listener's handshake places and the git backends (keys fair_share.ipv4_prefix and
// fair_share.ipv6_prefix): by the network of that prefix length around their address. 0
// (absent) gives the default.
struct FairShareConfig {
  std::int64_t IPv4Prefix = 0;  // 1-32; default 24.
  std::int64_t IPv6Prefix = 0;  // 1-128; default 64.
};

struct Config {
  std::string BaseURL;
  std::string Listen;
  std::string StatePath;
  std::string StoragePath;
  std::string CachePath;
  std::int64_t CacheMaxMB = 0;
  std::vector<std::string> TrustedProxies;
  bool BehindProxy = false;
  AuthConfig Auth;
  GitConfig Git;
  SSHConfig SSH;
  RunnerConfig Runner;
  CIConfig CI;
  WebhookConfig Webhooks;
  FairShareConfig FairShare;
  // Keys of the file that were ignored, in the order of the file; serve warns about each.
  std::vector<UnknownKey> Unknown;

  // Checks the whole configuration in a fixed order and returns the first failure; on success
  // keeps the parsed trusted-proxy set.
  Status Validate();
  // The set built by Validate; null before validation.
  const realip::Set* ProxySet() const { return proxies_ ? &*proxies_ : nullptr; }

  std::string SSHPublicHost() const;
  std::int64_t SSHPublicPort() const;
  // SSH clone URL of "owner/name"; empty when SSH is off.
  std::string CloneSSH(std::string_view repo_path) const;
  std::string RedirectURI() const;
  // The grouping of clients for fair shares that FairShare describes.
  base::ClientGrouping ClientGroups() const;
  std::string EntraIssuer() const;

 private:
  std::optional<realip::Set> proxies_;
};

// Reads, parses, fills defaults, applies the environment and the secret file, resolves preset
// paths and validates. Any failure gives the error and no configuration.
Result<Config> Load(const std::string& path);

// Parses the YAML text alone (no defaults, no environment), as Load's second step does.
Result<Config> Parse(std::string_view yaml);

// Every key the parser reads, as dotted paths in the parser's order, sections included
// ("ssh", "ssh.enabled"); the alias of a preset stands as "*" ("ci.presets.*.image").
std::vector<std::string> KnownKeys();

// The individual steps of Load, in its order.
void applyDefaults(Config& c);
void applyEnv(Config& c);
Status readClientSecret(Config& c);
void resolvePresetPaths(Config& c, const std::string& config_path);

// "" → 24 hours; "off" and other zero words → disabled; "7d" → seven days; otherwise a
// duration such as "1h30m" (zero or negative: disabled).
Result<Maintenance> ParseMaintenanceInterval(std::string_view text);

// True for "localhost" in any case and for loopback IP literals.
bool issuerLoopback(std::string_view host);

}  // namespace wendrix::config
