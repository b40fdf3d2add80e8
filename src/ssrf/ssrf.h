// The outbound address guard of webhook deliveries: users type the receivers' addresses, so no
// request may reach the server's own machine, the local network or a cloud's internal services.
// ValidateURL refuses a URL before it is requested, Pin resolves the host of each connection and
// hands back the one public address to dial, checkRedirect judges every redirect, and NewClient
// is the HTTP client that dials only pinned addresses. Refusals are localisable errors whose
// English text a delivery row records. Uses base and http.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/netip.h"
#include "http/client.h"

namespace wendrix::ssrf {

// True when the address is blocked: absent, in a private, loopback, link-local, shared,
// protocol-assignment, benchmarking, multicast or reserved IPv4 range (also in IPv4-mapped
// form, or embedded in a 6to4 or a well-known-prefix NAT64 address), the unspecified IPv6
// address, an IPv4-compatible or IPv4-translated address, or in the local-use NAT64 prefix or
// the IPv6 loopback, unique-local, link-local, site-local or multicast ranges.
bool Private(const std::optional<base::IP>& ip);

// A name lookup: the addresses of a host in the resolver's order.
using Lookup =
    std::function<Result<std::vector<base::IP>>(const base::Context&, std::string_view host)>;

// The system resolver, IPv4 and IPv6 together; it gives up when the context ends.
Result<std::vector<base::IP>> defaultLookup(const base::Context& ctx, std::string_view host);

// The address to dial for a host name or literal (blanks around it and one trailing dot are
// dropped): a literal must be public; a name is resolved (lookup, else defaultLookup) and every
// address of the answer must be public; the first one is returned.
Result<base::IP> Pin(const base::Context& ctx, std::string_view host, const Lookup& lookup = {});

// A URL as the webhook code reads it: the scheme in lower case, whether user information was
// given, and the host as written (an IPv6 literal in brackets) with the port.
struct URL {
  std::string Text;  // As parsed.
  std::string Scheme;
  bool HasUser = false;
  std::string Host;
  std::string Port;
  // The host without brackets.
  std::string Hostname() const;
};

// Parses an absolute URL or a relative reference; any fault gives "err.whURL" without
// arguments, so the URL text never reaches an error. Braces and other characters that a
// template leaves are accepted after the host.
Result<URL> ParseURL(std::string_view text);

// Refuses a URL without host, with user information ("err.whURL"), with a scheme other than
// http and https ("err.whScheme") or whose host is a blocked literal address
// ("err.whBlockedIP"). Host names are judged when they are dialled.
Status ValidateURL(const URL* url);

// Both present with the same host name, letter case and port aside.
bool sameHost(const URL* a, const URL* b);

// The redirect policy of the delivery client, as http::ClientOptions::on_redirect: at most two
// redirects; each target validated like the first URL; 301, 302 and 303 go on as GET without
// body; to another host (https to http counts as another host) a 307 or 308 is refused and
// every header but Content-Type and User-Agent is dropped.
Status checkRedirect(http::ClientRequest& next, int status, const std::vector<std::string>& via);

// How long one delivery may take in all: connecting, redirects and the answer's body.
inline constexpr std::chrono::seconds kRequestLimit{10};

// The guarded client of one delivery round: every connection pinned, 5 s to connect, TCP
// keep-alive every 30 s, no proxy whatever the environment says, 10 s for a whole request with
// its redirects and the body, at most 1 MiB of an answer read.
http::Client NewClient();

}  // namespace wendrix::ssrf
