// IP addresses, CIDR networks and host:port texts, without any name lookup. An IPv4 address is
// held in its IPv4-mapped IPv6 form, so "10.0.0.1" and "::ffff:10.0.0.1" are the same address
// and both print dotted; an IPv4 network contains only IPv4 addresses.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace wendrix::base {

struct IP {
  std::array<std::uint8_t, 16> bytes{};

  bool Is4() const;         // An IPv4 address (IPv4-mapped form).
  bool IsLoopback() const;  // 127.0.0.0/8 or ::1.
  // Canonical text: dotted IPv4, compressed lower-case IPv6 ("2001:db8::1").
  std::string String() const;
  bool operator==(const IP&) const = default;
};

// A literal IPv4 (dotted, no leading zeros) or IPv6 address; no zone, no brackets.
std::optional<IP> ParseIP(std::string_view s);

struct IPNet {
  IP addr;          // With the host bits cleared.
  int bits = 0;     // Prefix length in the address's family: 0-32 for IPv4, 0-128 for IPv6.
  bool v4 = false;  // An IPv4 network (also when written in IPv4-mapped form).

  bool Contains(const IP& ip) const;
  std::string String() const;  // "10.0.0.0/8".
};

// "10.0.0.0/8", "2001:db8::/32"; host bits may be set ("10.0.0.1/8" is 10.0.0.0/8).
std::optional<IPNet> ParseCIDR(std::string_view s);
// The network of exactly one address (/32 for IPv4, /128 for IPv6).
IPNet SingleAddress(const IP& ip);

// How clients are grouped for their fair shares of a bounded pool: by the network of the given
// prefix length around their address, so that the many addresses of one network (one machine
// or one provider's customer) count as one client.
struct ClientGrouping {
  int v4_bits = 24;  // Prefix length for IPv4 addresses (IPv4-mapped ones included), 0-32.
  int v6_bits = 64;  // Prefix length for IPv6 addresses, 0-128.

  // The client's network ("192.0.2.0/24", "2001:db8::/64"): the key of its share. A length
  // outside its family's range counts as the nearest valid one.
  IPNet NetworkOf(const IP& ip) const;
  // The key of a host text: the network's text for an IP literal, the text itself otherwise.
  std::string Key(std::string_view host) const;
};

// "host:port", "[v6]:port" or ":port" into host and port (brackets removed); the port may be
// empty. Fails for a text without port, with several colons outside brackets, or with stray
// brackets.
struct HostPort {
  std::string host, port;
};
Result<HostPort> SplitHostPort(std::string_view hostport);
// The reverse: an IPv6 host (any host holding a colon) is put in brackets.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace wendrix::base
