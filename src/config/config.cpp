/*
 * Turns the configuration file into one checked Config. Load passes the same object through each
 * step: defaults fill the gaps the parser left, the environment then overrides both, and the
 * secret file, preset paths and validation follow. The first step that fails ends the load.
 */
#include "config/config.h"

#include <cstdlib>

#include "apppaths/apppaths.h"
#include "base/files.h"
#include "base/strings.h"

namespace wendrix::config {

namespace {

void defaultTo(std::string& field, std::string_view value) {
  if (field.empty()) field = std::string(value);
}

std::string cutTrailingSlashes(std::string_view s) {
  return std::string(base::TrimRightView(s, "/"));
}

// An unset or empty variable leaves the field alone, so the environment can replace a value but
// not clear it.
void overrideFrom(const char* name, std::string& field) {
  const char* v = std::getenv(name);
  if (v && *v) field = v;  // Taken as it stands, not trimmed.
}

}  // namespace

void applyDefaults(Config& c) {
  // Loopback by default: serving other machines directly takes an explicit listen value, unlike
  // the SSH default below, which covers every IPv4 address.
  defaultTo(c.Listen, "127.0.0.1:8080");
  defaultTo(c.StatePath, apppaths::DataDir("/var/lib/wendrix", "Wendrix"));
  defaultTo(c.Auth.Mode, "oauth");
  // Relies on the mode default just above: an absent mode becomes oauth and then gets the account
  // server, while another mode keeps an empty BaseURL.
  if (c.Auth.Mode == "oauth") defaultTo(c.Auth.BaseURL, kAccountServerURL);
  defaultTo(c.Auth.RedirectPath, "/auth/callback");
  defaultTo(c.Auth.UserAgent, "WendrixAccountClient/0.1");
  defaultTo(c.Auth.DevUser, "rix");
  if (c.Auth.DevAuthID == 0) c.Auth.DevAuthID = 1;
  defaultTo(c.Git.Binary, "git");
  defaultTo(c.Git.DefaultBranch, "master");
  // Trimming comes before the default, so a value of only spaces also gets the default; the other
  // order would leave it empty.
  c.Git.CommitEmailDomain = base::Trim(c.Git.CommitEmailDomain);
  defaultTo(c.Git.CommitEmailDomain, kDefaultCommitEmailDomain);
  c.Git.NoreplyEmail = base::Trim(c.Git.NoreplyEmail);
  defaultTo(c.Git.NoreplyEmail, kDefaultNoreplyEmail);
  defaultTo(c.SSH.Listen, "0.0.0.0:2222");
  if (c.SSH.MaxConnectionsPerUser == 0) c.SSH.MaxConnectionsPerUser = 16;
  if (c.SSH.IdleTimeoutSec == 0) c.SSH.IdleTimeoutSec = 30;
  if (c.Git.MaxBackendsPerUser == 0) c.Git.MaxBackendsPerUser = 4;
  defaultTo(c.CI.Docker, "docker");
  // Unlike the tests against 0 above, this also replaces negative values: a Concurrency of -3
  // becomes 1, while a MaxBackendsPerUser of -3 stays as it is.
  if (c.CI.Concurrency < 1) c.CI.Concurrency = 1;
  defaultTo(c.CI.Network, "bridge");
  if (c.CI.TimeoutSec < 1) c.CI.TimeoutSec = 1800;
  c.Runner.Name = base::Trim(c.Runner.Name);
  defaultTo(c.Runner.Name, "Tovel");
  c.Auth.BaseURL = cutTrailingSlashes(c.Auth.BaseURL);
  // Spaces go before slashes, because a trailing space would shield the slash: "host/ " becomes
  // "host/" and then "host".
  c.Auth.Issuer = cutTrailingSlashes(base::TrimView(c.Auth.Issuer));
  c.Auth.TenantID = base::Trim(c.Auth.TenantID);
  c.BaseURL = cutTrailingSlashes(c.BaseURL);
  c.Webhooks.TelegramAPI = cutTrailingSlashes(base::TrimView(c.Webhooks.TelegramAPI));
  defaultTo(c.Webhooks.TelegramAPI, kDefaultTelegramAPI);
  c.Webhooks.NtfyURL = cutTrailingSlashes(base::TrimView(c.Webhooks.NtfyURL));
  defaultTo(c.Webhooks.NtfyURL, kDefaultNtfyURL);
  if (c.FairShare.IPv4Prefix == 0) c.FairShare.IPv4Prefix = 24;
  if (c.FairShare.IPv6Prefix == 0) c.FairShare.IPv6Prefix = 64;
}

void applyEnv(Config& c) {
  overrideFrom("WENDRIX_STATE_PATH", c.StatePath);
  overrideFrom("WENDRIX_STORAGE_PATH", c.StoragePath);
  overrideFrom("WENDRIX_CACHE_PATH", c.CachePath);
  overrideFrom("WENDRIX_LISTEN", c.Listen);
  overrideFrom("WENDRIX_AUTH_CLIENT_SECRET", c.Auth.ClientSecret);
}

// The environment wins over the client_secret key, and the key over the secret file, which is
// then not read at all.
Status readClientSecret(Config& c) {
  if (!c.Auth.ClientSecret.empty() || c.Auth.ClientSecretFile.empty()) return {};
  auto secret = base::ReadFile(c.Auth.ClientSecretFile);
  if (!secret) return Fail(Wrap("clientgeheim", secret.error()));
  // Drops the line feed that editors leave at the end of a file, which would otherwise count as
  // part of the secret.
  c.Auth.ClientSecret = base::Trim(*secret);
  return {};
}

void resolvePresetPaths(Config& c, const std::string& config_path) {
  std::string dir = base::DirName(config_path);
  for (auto& [alias, preset] : c.CI.Presets) {
    // An empty Dockerfile must stay empty; joined with dir it would name the configuration folder
    // itself.
    if (preset.Dockerfile.empty() || base::IsAbsPath(preset.Dockerfile)) continue;
    preset.Dockerfile = base::CleanPath(base::JoinPath(dir, preset.Dockerfile));
  }
}

Result<Config> Load(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return Fail(Wrap("config lezen", text.error()));
  Config c = TRY(Parse(*text));
  applyDefaults(c);
  applyEnv(c);
  TRY(readClientSecret(c));
  resolvePresetPaths(c, path);
  // Comes last so that it judges the values the server will really use, overrides included.
  TRY(c.Validate());
  return c;
}

std::optional<std::map<std::string, images::Override>> CIConfig::ImageOverrides() const {
  if (Presets.empty()) return std::nullopt;
  std::map<std::string, images::Override> out;
  for (const auto& [alias, p] : Presets)
    out[alias] = images::Override{p.Image, p.Dockerfile, p.From};
  return out;
}

// Parses the text at each call. An absent setting is still empty here, as applyDefaults does not
// fill it, and the parser turns that into 24 hours.
Result<Maintenance> GitConfig::MaintenanceEvery() const {
  return ParseMaintenanceInterval(MaintenanceInterval);
}

}  // namespace wendrix::config
