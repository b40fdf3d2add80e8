/*
 * Checks a filled-in Config and derives clone addresses, sign-in addresses and client grouping
 * from it. Validate stops at the first setting that breaks a rule and returns its message; the
 * parsed proxy list is stored only once everything has passed. The issuer check and the dev
 * sign-in check share one loopback test. The const methods work from the fields alone, and where a
 * setting is left open they fall back to another field or a default.
 */
#include <algorithm>
#include <boost/url/parse.hpp>
#include <charconv>

#include "base/format.h"
#include "base/netip.h"
#include "base/strings.h"
#include "config/config.h"

namespace wendrix::config {

namespace {

struct ParsedURL {
  std::string scheme;  // Lower case.
  std::string host;    // Without port and without the brackets of an IPv6 literal.
};

// parse_uri insists on a scheme, so a bare host name gives nothing. "localhost:8080" does parse,
// with localhost as the scheme; parseHTTPURL is what turns it away.
std::optional<ParsedURL> parseURL(std::string_view text) {
  auto u = boost::urls::parse_uri(text);
  if (!u) return std::nullopt;
  return ParsedURL{base::ToLower(u->scheme()), u->host_address()};
}

// An absolute http(s) URL with a host.
std::optional<ParsedURL> parseHTTPURL(std::string_view text) {
  auto u = parseURL(text);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty()) return std::nullopt;
  return u;
}

Status validateIssuer(std::string_view issuer) {
  auto u = parseHTTPURL(issuer);
  if (!u) return Fail(Error("auth.issuer moet een absolute http(s)-URL zijn"));
  if (u->scheme == "http" && !issuerLoopback(u->host))
    return Fail(Error("auth.issuer moet HTTPS zijn (HTTP alleen op localhost)"));
  return {};
}

// A port written as a number must be one a socket can have (1 to 65535): a larger one would
// be cut to 16 bits by the listener and answer on another port than the one logged. Names and
// forms that are no number are the listener's to judge.
Status validPort(std::string_view key, std::string_view listen) {
  auto hp = base::SplitHostPort(listen);
  if (!hp) return {};
  std::string_view p = hp->port;
  if (p.empty() || !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return {};
  std::int64_t port = 0;
  auto r = std::from_chars(p.data(), p.data() + p.size(), port);
  if (r.ec == std::errc() && port >= 1 && port <= 65535) return {};
  return Fail(Errorf("%s: poort %s ligt niet tussen 1 en 65535", key, std::string(p)));
}

// Sign-in mode "dev" signs every visitor in without a password, so it may only answer on the
// machine itself.
bool listensOnLoopbackOnly(std::string_view listen) {
  auto hp = base::SplitHostPort(listen);
  return hp && issuerLoopback(hp->host);
}

// Expects the secret to be in ClientSecret by now: a ClientSecretFile that has not been read into
// it does not count. Mode names are matched exactly, so "Dev" is refused at the end.
Status validateAuth(const Config& c, const ParsedURL& site) {
  const AuthConfig& a = c.Auth;
  if (a.Mode == "dev") {
    if (base::EqualFold(site.host, kProductionHost))
      return Fail(Error("auth.mode dev is geweigerd voor " + std::string(kProductionHost)));
    if (!listensOnLoopbackOnly(c.Listen)) {
      return Fail(
          Errorf("auth.mode dev kan alleen met listen op een loopback-adres (127.0.0.1, ::1 of "
                 "localhost), niet %q",
                 c.Listen));
    }
    return {};
  }
  if (a.Mode == "entra") {
    if (a.TenantID.empty()) return Fail(Error("entra vereist auth.tenant_id"));
    if (a.ClientID.empty() || a.ClientSecret.empty()) {
      return Fail(
          Error("entra vereist auth.client_id en een clientgeheim (veld, bestand of "
                "WENDRIX_AUTH_CLIENT_SECRET)"));
    }
    if (!a.Issuer.empty()) TRY(validateIssuer(a.Issuer));
    return {};
  }
  if (a.Mode == "oauth") {
    if (a.ClientID.empty() || a.ClientSecret.empty()) {
      return Fail(
          Error("oauth vereist auth.client_id en een clientgeheim (veld, bestand of "
                "WENDRIX_AUTH_CLIENT_SECRET)"));
    }
    if (a.BaseURL.empty()) return Fail(Error("auth.base_url ontbreekt"));
    return {};
  }
  return Fail(Error("auth.mode moet oauth, entra of dev zijn"));
}

bool validPublicHost(std::string_view host) {
  if (base::Contains(host, "://") || base::Contains(host, "/")) return false;
  for (char c : host)
    if (base::IsSpace(c)) return false;
  // A colon is allowed only inside an IP literal: "::1" passes, "box:2222" does not, as the port
  // has its own setting.
  if (base::Contains(host, ":") && !base::ParseIP(host)) return false;
  return true;
}

}  // namespace

// Names are not resolved: apart from localhost in any letter case, only a literal loopback IP
// counts, even if another name would lead to this machine.
bool issuerLoopback(std::string_view host) {
  if (base::EqualFold(host, "localhost")) return true;
  auto ip = base::ParseIP(host);
  return ip && ip->IsLoopback();
}

Status Config::Validate() {
  if (BaseURL.empty()) return Fail(Error("base_url ontbreekt"));
  auto site = parseHTTPURL(BaseURL);
  if (!site) return Fail(Error("base_url moet een absolute http(s)-URL zijn"));
  if (base::TrimView(StatePath).empty()) return Fail(Error("state_path ontbreekt"));
  if (Auth.RedirectPath.empty() || Auth.RedirectPath.front() != '/')
    return Fail(Error("auth.redirect_path moet met / beginnen"));
  TRY(validPort("listen", Listen));
  TRY(validateAuth(*this, *site));
  if (BehindProxy) {
    return Fail(Error(
        "behind_proxy doet niets meer; zet trusted_proxies op het IP of CIDR van de ingress en "
        "haal behind_proxy weg"));
  }
  // Kept in a local until the end, so a later failure leaves proxies_ as it was.
  realip::Set proxies = TRY(realip::Parse(TrustedProxies));
  if (SSH.PublicPort < 0 || SSH.PublicPort > 65535)
    return Fail(Error("ssh.public_port moet tussen 0 en 65535 liggen"));
  // Trimmed as in SSHPublicHost, so the text checked is the text used; blank means the host is
  // taken from base_url.
  if (std::string host = base::Trim(SSH.PublicHost); !host.empty() && !validPublicHost(host))
    return Fail(Error("ssh.public_host moet een hostnaam of IP zijn, zonder schema of poort"));
  // Has to be tested apart from validPort, which lets an address that does not split pass.
  if (!base::SplitHostPort(SSH.Listen)) return Fail(Error("ssh.listen moet host:poort zijn"));
  TRY(validPort("ssh.listen", SSH.Listen));
  // Reads every configured Dockerfile now, whether CI is enabled or not.
  TRY(images::Effective(CI.ImageOverrides().value_or(std::map<std::string, images::Override>{})));
  TRY(ParseMaintenanceInterval(Git.MaintenanceInterval));
  // Empty only in a configuration built without its defaults.
  if (!Webhooks.TelegramAPI.empty() && !parseHTTPURL(Webhooks.TelegramAPI))
    return Fail(Error("webhooks.telegram_api moet een absolute http(s)-URL zijn"));
  if (!Webhooks.NtfyURL.empty() && !parseHTTPURL(Webhooks.NtfyURL))
    return Fail(Error("webhooks.ntfy_url moet een absolute http(s)-URL zijn"));
  // 0 is the default's stand-in (applyDefaults fills it in).
  if (SSH.MaxConnectionsPerUser < 0)
    return Fail(Error("ssh.max_connections_per_user mag niet negatief zijn"));
  if (SSH.IdleTimeoutSec < 0) return Fail(Error("ssh.idle_timeout_seconds mag niet negatief zijn"));
  if (Git.MaxBackendsPerUser < 0)
    return Fail(Error("git.max_backends_per_user mag niet negatief zijn"));
  if (FairShare.IPv4Prefix < 0 || FairShare.IPv4Prefix > 32)
    return Fail(Error("fair_share.ipv4_prefix moet tussen 1 en 32 liggen"));
  if (FairShare.IPv6Prefix < 0 || FairShare.IPv6Prefix > 128)
    return Fail(Error("fair_share.ipv6_prefix moet tussen 1 en 128 liggen"));
  proxies_ = std::move(proxies);
  return {};
}

std::string Config::SSHPublicHost() const {
  if (std::string host = base::Trim(SSH.PublicHost); !host.empty()) return host;
  auto u = parseURL(BaseURL);
  return u ? u->host : "";
}

std::int64_t Config::SSHPublicPort() const {
  if (SSH.PublicPort > 0) return SSH.PublicPort;
  if (auto hp = base::SplitHostPort(SSH.Listen)) {
    std::string_view p = hp->port;
    if (!p.empty() && p.front() == '+') p.remove_prefix(1);
    std::int64_t port = 0;
    auto r = std::from_chars(p.data(), p.data() + p.size(), port);
    if (!p.empty() && r.ec == std::errc() && r.ptr == p.data() + p.size() && port > 0) return port;
  }
  return 22;
}

// Empty when SSH is off. Port 22 gets the short form, which has no place for a port; for port 2222
// and repository a/b the longer form ends in ":2222/a/b.git".
std::string Config::CloneSSH(std::string_view repo_path) const {
  if (!SSH.Enabled) return "";
  std::string host = SSHPublicHost();
  // Brackets keep the colons of an IPv6 address apart from the colon that follows the host.
  if (base::Contains(host, ":") && !host.starts_with("[")) host = "[" + host + "]";
  std::int64_t port = SSHPublicPort();
  if (port == 22) return base::Sprintf("git@%s:%s.git", host, repo_path);
  return base::Sprintf("ssh://git@%s:%d/%s.git", host, port, repo_path);
}

// A plain join: it relies on Validate having required a leading slash in the path.
std::string Config::RedirectURI() const { return BaseURL + Auth.RedirectPath; }

// A prefix of 0, which Validate lets through, leaves the bit count ClientGrouping starts with. The
// casts lose nothing once Validate has held the values to 32 and 128.
base::ClientGrouping Config::ClientGroups() const {
  base::ClientGrouping g;
  if (FairShare.IPv4Prefix > 0) g.v4_bits = static_cast<int>(FairShare.IPv4Prefix);
  if (FairShare.IPv6Prefix > 0) g.v6_bits = static_cast<int>(FairShare.IPv6Prefix);
  return g;
}

std::string Config::EntraIssuer() const {
  // An issuer set by hand wins over the one built from the tenant, which Validate requires in mode
  // entra.
  if (!Auth.Issuer.empty()) return Auth.Issuer;
  return std::string(kMicrosoftLoginBase) + "/" + Auth.TenantID + "/v2.0";
}

}  // namespace wendrix::config
