// The real client address behind trusted proxies: the parsed set of trusted proxy networks
// (built once from the configuration) and the rules that pick the client out of the
// "X-Forwarded-For" and "X-Real-IP" headers, and their application to a request. Uses base
// and http.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/netip.h"

namespace wendrix::http {
class Request;
}

namespace wendrix::realip {

// The trusted proxy networks, in the configured order. An empty set trusts no peer.
class Set {
 public:
  Set() = default;
  explicit Set(std::vector<base::IPNet> nets) : nets_(std::move(nets)) {}
  bool Contains(const base::IP& ip) const;
  const std::vector<base::IPNet>& Networks() const { return nets_; }

 private:
  std::vector<base::IPNet> nets_;
};

// Entries are trimmed and blank ones skipped; an entry without "/" is one address, one with
// "/" a CIDR network. The first bad entry ends parsing with its error.
Result<Set> Parse(const std::vector<std::string>& entries);

// False for an absent set or an absent address.
bool Contains(const Set* set, const std::optional<base::IP>& ip);

// The client address of a request: when the peer (the host of remote_addr) is a trusted
// proxy, the rightmost untrusted "X-Forwarded-For" address, else the "X-Real-IP" address when
// it is untrusted, in canonical form; otherwise the peer's host as written.
std::string ClientIP(std::string_view remote_addr, std::string_view forwarded_for,
                     std::string_view real_ip, const Set* set);

// The new remote address for a request whose client is known: "client:port" (an IPv6 client
// in brackets), keeping the connection's port only when the address did not change, else
// port "0".
std::string RemoteAddr(std::string_view remote_addr, std::string_view client);

// ClientIP of a request: every "X-Forwarded-For" line joined with ", ", the first "X-Real-IP"
// value and the request's remote address.
std::string FromRequest(const http::Request& r, const Set* set);

// Replaces the request's remote address by its client's (FromRequest, then RemoteAddr).
void Apply(http::Request& r, const Set* set);

// Walks the comma-separated parts from the last to the first and returns the first address
// that parses and is not trusted.
std::optional<base::IP> rightmostUntrusted(std::string_view forwarded_for, const Set* set);

// One forwarded part: blanks and double quotes around it removed, a port dropped, brackets
// removed; absent when what is left is not an IP address.
std::optional<base::IP> parseToken(std::string_view text);

}  // namespace wendrix::realip
