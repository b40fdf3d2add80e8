/*
 * Turns address, network and host:port texts into values and back, with one 16-byte form for both
 * address families. Networks are masked when they are built, so a membership test masks only the
 * candidate and compares bytes. An IPv4 prefix length gains 96 before masking, because the masking
 * counts over all 16 bytes. Client grouping uses the same parsing, masking and printing to make a
 * key. No state is kept between calls.
 */
#include "base/netip.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace wendrix::base {

namespace {

constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

IP maskTo(IP ip, int bits128) {
  for (int i = 0; i < 16; ++i) {
    int keep = bits128 - i * 8;
    if (keep >= 8) continue;
    ip.bytes[i] &= keep <= 0 ? 0 : static_cast<std::uint8_t>(0xff << (8 - keep));
  }
  return ip;
}

}  // namespace

bool IP::Is4() const { return std::memcmp(bytes.data(), kMappedPrefix, 12) == 0; }

bool IP::IsLoopback() const {
  if (Is4()) return bytes[12] == 127;
  for (int i = 0; i < 15; ++i)
    if (bytes[i] != 0) return false;
  return bytes[15] == 1;
}

std::string IP::String() const {
  if (Is4()) {
    return std::to_string(bytes[12]) + "." + std::to_string(bytes[13]) + "." +
           std::to_string(bytes[14]) + "." + std::to_string(bytes[15]);
  }
  // The longest run of two or more zero groups becomes "::" (the first on a tie).
  int best = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && bytes[2 * j] == 0 && bytes[2 * j + 1] == 0) ++j;
    if (j - i > bestLen) {
      best = i;
      bestLen = j - i;
    }
    // A nonzero group gives an empty run (j == i), so step by one or the loop would never end.
    i = j > i ? j : i + 1;
  }
  if (bestLen < 2) best = -1;
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // The loop's own ++i steps over the run's last group.
      i += bestLen - 1;
      continue;
    }
    // After "::" no further colon is due.
    if (!out.empty() && out.back() != ':') out += ':';
    unsigned v = static_cast<unsigned>(bytes[2 * i]) << 8 | bytes[2 * i + 1];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned d = (v >> shift) & 0xf;
      // Leading zeros are dropped, but the last digit is always written, so a lone zero group
      // prints "0".
      if (d == 0 && !started && shift > 0) continue;
      started = true;
      out += kHex[d];
    }
  }
  return out;
}

std::optional<IP> ParseIP(std::string_view s) {
  if (s.empty() || s.size() > 64) return std::nullopt;
  std::string text(s);
  IP ip;
  if (text.find(':') == std::string::npos) {
    std::uint8_t v4[4];
    if (::inet_pton(AF_INET, text.c_str(), v4) != 1) return std::nullopt;
    std::memcpy(ip.bytes.data(), kMappedPrefix, 12);
    std::memcpy(ip.bytes.data() + 12, v4, 4);
    return ip;
  }
  if (::inet_pton(AF_INET6, text.c_str(), ip.bytes.data()) != 1) return std::nullopt;
  return ip;
}

bool IPNet::Contains(const IP& ip) const {
  // Without this test "::/0", whose mask clears everything, would match IPv4 addresses too.
  if (ip.Is4() != v4) return false;
  return maskTo(ip, v4 ? bits + 96 : bits) == addr;
}

std::string IPNet::String() const { return addr.String() + "/" + std::to_string(bits); }

std::optional<IPNet> ParseCIDR(std::string_view s) {
  std::size_t slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view addrText = s.substr(0, slash), bitsText = s.substr(slash + 1);
  auto ip = ParseIP(addrText);
  // At most three digits keeps bits below 1000, so the sum cannot overflow.
  if (!ip || bitsText.empty() || bitsText.size() > 3) return std::nullopt;
  int bits = 0;
  for (char c : bitsText) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  // The prefix length counts in the family the text is written in: "::ffff:10.0.0.0/104" is
  // the IPv4 network 10.0.0.0/8.
  bool written6 = addrText.find(':') != std::string_view::npos;
  int bits128 = written6 ? bits : bits + 96;
  if (bits > (written6 ? 128 : 32)) return std::nullopt;
  IPNet net;
  net.addr = maskTo(*ip, bits128);
  net.v4 = net.addr.Is4();
  net.bits = net.v4 ? bits128 - 96 : bits128;
  return net;
}

IPNet ClientGrouping::NetworkOf(const IP& ip) const {
  IPNet net;
  net.v4 = ip.Is4();
  net.bits = net.v4 ? std::clamp(v4_bits, 0, 32) : std::clamp(v6_bits, 0, 128);
  net.addr = maskTo(ip, net.v4 ? net.bits + 96 : net.bits);
  return net;
}

std::string ClientGrouping::Key(std::string_view host) const {
  auto ip = ParseIP(host);
  return ip ? NetworkOf(*ip).String() : std::string(host);
}

IPNet SingleAddress(const IP& ip) {
  IPNet net;
  net.addr = ip;
  net.v4 = ip.Is4();
  net.bits = net.v4 ? 32 : 128;
  return net;
}

Result<HostPort> SplitHostPort(std::string_view hp) {
  auto fail = [&](std::string_view why) {
    return Fail(Error("address " + std::string(hp) + ": " + std::string(why)));
  };
  std::size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  HostPort out;
  std::size_t hostStart = 0, hostEnd = colon;
  if (!hp.empty() && hp.front() == '[') {
    std::size_t close = hp.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    if (close + 1 == hp.size()) return fail("missing port in address");
    // The last colon must directly follow the bracket: in "[::1]:80" close is 4 and colon is 5.
    if (close + 1 != colon) {
      if (hp[close + 1] == ':') return fail("too many colons in address");
      return fail("missing port in address");
    }
    hostStart = 1;
    hostEnd = close;
  } else {
    std::string_view host = hp.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  std::string_view host = hp.substr(hostStart, hostEnd - hostStart);
  // Starts past the opening bracket, if there was one; the next search likewise starts past the
  // closing one.
  if (hp.substr(hostStart).find('[') != std::string_view::npos)
    return fail("unexpected '[' in address");
  std::size_t afterHost = hostStart == 0 ? 0 : hostEnd + 1;
  if (hp.substr(afterHost).find(']') != std::string_view::npos)
    return fail("unexpected ']' in address");
  out.host = std::string(host);
  out.port = std::string(hp.substr(colon + 1));
  return out;
}

// The host must come without brackets, as SplitHostPort returns it, or an IPv6 host would get a
// second pair.
std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos)
    return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

}  // namespace wendrix::base
