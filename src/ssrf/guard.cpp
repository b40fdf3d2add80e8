// The blocked ranges, the address test and pinning a host to one checked address.
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "base/strings.h"
#include "ssrf/ssrf.h"

namespace wendrix::ssrf {

namespace {

std::vector<base::IPNet> mustCIDR(std::initializer_list<std::string_view> list) {
  std::vector<base::IPNet> nets;
  for (std::string_view s : list) {
    auto n = base::ParseCIDR(s);
    // The lists are fixed in this file; a typo must stop the program at once.
    if (!n) std::abort();
    nets.push_back(*n);
  }
  return nets;
}

// Besides the private, loopback, link-local, shared, multicast and reserved ranges: the IETF
// protocol assignments (192.0.0.0/24, where gateways and translators answer) and the
// benchmarking networks (198.18.0.0/15), which are never public.
const std::vector<base::IPNet>& blockedV4() {
  static const std::vector<base::IPNet> nets = mustCIDR(
      {"0.0.0.0/8", "10.0.0.0/8", "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16", "172.16.0.0/12",
       "192.0.0.0/24", "192.168.0.0/16", "198.18.0.0/15", "224.0.0.0/4", "240.0.0.0/4"});
  return nets;
}

// Besides loopback, unique-local, link-local, site-local and multicast: the IPv4-compatible
// (::/96) and IPv4-translated (::ffff:0:0:0/96) forms and the local-use NAT64 prefix
// (64:ff9b:1::/48), each of which a host or a translator may turn into an IPv4 address of any
// range, so none of them is judged public.
const std::vector<base::IPNet>& blockedV6() {
  static const std::vector<base::IPNet> nets =
      mustCIDR({"::/96", "::ffff:0:0:0/96", "64:ff9b:1::/48", "::1/128", "fc00::/7", "fe80::/10",
                "fec0::/10", "ff00::/8"});
  return nets;
}

bool allZero(const std::uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

base::IP fromV4(const std::uint8_t* p) {
  base::IP ip;
  ip.bytes[10] = ip.bytes[11] = 0xff;
  std::memcpy(&ip.bytes[12], p, 4);
  return ip;
}

// The IPv4 address inside a 6to4 (2002::/16) or well-known-prefix NAT64 (64:ff9b::/96)
// address: such an address reaches the embedded one through a gateway.
std::optional<base::IP> embeddedV4(const base::IP& ip) {
  if (ip.Is4()) return std::nullopt;
  const auto& b = ip.bytes;
  if (b[0] == 0x20 && b[1] == 0x02) return fromV4(&b[2]);
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b && allZero(&b[4], 8))
    return fromV4(&b[12]);
  return std::nullopt;
}

bool privateV4(const base::IP& ip) {
  if (!ip.Is4()) return true;
  for (const auto& n : blockedV4())
    if (n.Contains(ip)) return true;
  return false;
}

// Name lookups that outlived their caller's context: glibc still writes into them, so they stay
// until their answer came and are freed by a later lookup.
struct PendingLookup {
  std::string host;
  addrinfo hints{};
  gaicb cb{};
};

std::mutex abandoned_mu;
std::vector<std::unique_ptr<PendingLookup>> abandoned;

void reapAbandoned() {
  std::lock_guard l(abandoned_mu);
  std::erase_if(abandoned, [](const std::unique_ptr<PendingLookup>& p) {
    if (gai_error(&p->cb) == EAI_INPROGRESS) return false;
    if (p->cb.ar_result) freeaddrinfo(p->cb.ar_result);
    return true;
  });
}

}  // namespace

bool Private(const std::optional<base::IP>& ip) {
  if (!ip) return true;
  if (auto v4 = embeddedV4(*ip)) return privateV4(*v4);
  if (ip->Is4()) return privateV4(*ip);
  if (allZero(ip->bytes.data(), ip->bytes.size())) return true;
  for (const auto& n : blockedV6())
    if (n.Contains(*ip)) return true;
  return false;
}

Result<std::vector<base::IP>> defaultLookup(const base::Context& ctx, std::string_view host) {
  reapAbandoned();
  auto p = std::make_unique<PendingLookup>();
  p->host = std::string(host);
  p->hints.ai_family = AF_UNSPEC;
  p->hints.ai_socktype = SOCK_STREAM;
  p->cb.ar_name = p->host.c_str();
  p->cb.ar_request = &p->hints;
  gaicb* list[1] = {&p->cb};
  if (int rc = getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr); rc != 0)
    return Fail(Error(gai_strerror(rc)));
  // The answer is polled for in short, growing pauses, which also notice a cancelled context
  // without a deadline. Never gai_suspend with a time limit: when its wait runs out just as the
  // answer comes, glibc can leave the wait's entry (on gai_suspend's own stack) on the request
  // and its lookup thread then writes through it after gai_suspend returned, which ended the
  // server with a segmentation fault.
  auto pause = std::chrono::microseconds(250);
  while (gai_error(&p->cb) == EAI_INPROGRESS) {
    if (ctx.Done()) {
      int rc = gai_cancel(&p->cb);
      if (rc == EAI_NOTCANCELED) {
        std::lock_guard l(abandoned_mu);
        abandoned.push_back(std::move(p));
      } else if (p->cb.ar_result) {
        freeaddrinfo(p->cb.ar_result);
      }
      return Fail(ctx.Err().error());
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(20'000));
  }
  int rc = gai_error(&p->cb);
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> res(p->cb.ar_result, freeaddrinfo);
  p->cb.ar_result = nullptr;
  // The name exists but has no address.
  if (rc == EAI_NODATA) return std::vector<base::IP>{};
  if (rc != 0) return Fail(Error(gai_strerror(rc)));
  std::vector<base::IP> out;
  for (const addrinfo* ai = res.get(); ai; ai = ai->ai_next) {
    base::IP ip;
    if (ai->ai_family == AF_INET) {
      const auto* sa = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      ip = fromV4(reinterpret_cast<const std::uint8_t*>(&sa->sin_addr));
    } else if (ai->ai_family == AF_INET6) {
      const auto* sa = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      std::memcpy(ip.bytes.data(), &sa->sin6_addr, 16);
    } else {
      continue;
    }
    if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
  }
  return out;
}

Result<base::IP> Pin(const base::Context& ctx, std::string_view host, const Lookup& lookup) {
  std::string_view h = base::TrimView(host);
  if (!h.empty() && h.back() == '.') h.remove_suffix(1);
  if (h.empty()) return Fail(Error::Localised("err.whHost"));
  if (auto ip = base::ParseIP(h)) {
    if (Private(ip)) return Fail(Error::Localised("err.whBlockedIP", {ip->String()}));
    return *ip;
  }
  auto addrs = lookup ? lookup(ctx, h) : defaultLookup(ctx, h);
  if (!addrs) return Fail(Error::Localised("err.whDNS", {h, addrs.error().Text()}));
  if (addrs->empty()) return Fail(Error::Localised("err.whNoAddr", {h}));
  for (const auto& ip : *addrs)
    if (Private(ip)) return Fail(Error::Localised("err.whBlockedHost", {h, ip.String()}));
  return addrs->front();
}

}  // namespace wendrix::ssrf
