/*
 * Decides which address counts as a request's client when proxies may stand in between. Parse
 * turns configured entries into a Set, and ClientIP tests the connecting peer against it before it
 * looks at a header, because a direct client can send such headers itself. RemoteAddr then joins
 * the chosen address with a port.
 */
#include "realip/realip.h"

#include "base/format.h"
#include "base/strings.h"

namespace wendrix::realip {

namespace {

// The host of "host:port", or the whole text when it has no port.
std::string hostOf(std::string_view remote) {
  auto hp = base::SplitHostPort(remote);
  return hp ? hp->host : std::string(remote);
}

}  // namespace

bool Set::Contains(const base::IP& ip) const {
  for (const auto& net : nets_)
    if (net.Contains(ip)) return true;
  return false;
}

Result<Set> Parse(const std::vector<std::string>& entries) {
  std::vector<base::IPNet> nets;
  for (const auto& raw : entries) {
    std::string entry = base::Trim(raw);
    if (entry.empty()) continue;
    if (entry.find('/') == std::string::npos) {
      auto ip = base::ParseIP(entry);
      if (!ip) return Fail(Errorf("trusted_proxies: %q is geen IP-adres of CIDR", entry));
      // A lone address is stored as a network too, so that Set::Contains has one kind of entry to
      // test.
      nets.push_back(base::SingleAddress(*ip));
      continue;
    }
    auto net = base::ParseCIDR(entry);
    if (!net) return Fail(Errorf("trusted_proxies: %q is geen CIDR", entry));
    nets.push_back(*net);
  }
  return Set(std::move(nets));
}

bool Contains(const Set* set, const std::optional<base::IP>& ip) {
  return set != nullptr && ip.has_value() && set->Contains(*ip);
}

std::optional<base::IP> parseToken(std::string_view text) {
  std::string_view t = base::TrimView(text);
  t = base::TrimRightView(base::TrimLeftView(t, "\""), "\"");
  std::string host(t);
  // "[2001:db8::1]" has no port to split off, so it goes on whole and loses its brackets below.
  if (auto hp = base::SplitHostPort(t)) host = hp->host;
  return base::ParseIP(base::TrimRightView(base::TrimLeftView(host, "[]"), "[]"));
}

std::optional<base::IP> rightmostUntrusted(std::string_view forwarded_for, const Set* set) {
  auto parts = base::Split(forwarded_for, ",");
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    auto ip = parseToken(*it);
    if (!ip || Contains(set, ip)) continue;
    return ip;
  }
  return std::nullopt;
}

std::string ClientIP(std::string_view remote_addr, std::string_view forwarded_for,
                     std::string_view real_ip, const Set* set) {
  std::string host = hostOf(remote_addr);
  // A peer host that does not parse as an address counts as untrusted and comes back as written.
  if (!Contains(set, base::ParseIP(host))) return host;
  if (auto ip = rightmostUntrusted(forwarded_for, set)) return ip->String();
  if (auto ip = parseToken(real_ip); ip && !Contains(set, ip)) return ip->String();
  return host;
}

std::string RemoteAddr(std::string_view remote_addr, std::string_view client) {
  std::string port = "0";
  if (auto hp = base::SplitHostPort(remote_addr)) {
    auto peer = base::ParseIP(hp->host), cl = base::ParseIP(client);
    // Comparing parsed addresses lets two spellings of one IPv6 address match; the text comparison
    // covers hosts that are not addresses.
    bool same = hp->host == client || (peer && cl && *peer == *cl);
    if (same) port = hp->port;
  }
  return base::JoinHostPort(client, port);
}

}  // namespace wendrix::realip
