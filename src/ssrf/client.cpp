// The guarded delivery client: the options that make every connection go through Pin.
#include <chrono>

#include "ssrf/ssrf.h"
#include "ssrf/testing.h"

namespace wendrix::ssrf {

http::Client NewClient() { return testing::NewClient(testing::Policy{}); }

namespace testing {

http::Client NewClient(const Policy& policy) {
  http::ClientOptions o;
  o.timeout = policy.timeout;
  o.connect_timeout = policy.connect_timeout;
  o.keepalive = std::chrono::seconds(30);
  o.redirects = http::RedirectPolicy::kFollow;
  o.max_redirects = 10;  // checkRedirect stops the chain long before.
  o.max_body = 1 << 20;
  o.cut_body = true;
  o.keep_partial = true;
  // A URL may hold a secret in its path; failures are written down and must not carry it.
  o.url_in_errors = false;
  o.pin = [lookup = policy.lookup](const base::Context& ctx,
                                   std::string_view host) -> Result<std::string> {
    base::IP ip = TRY(Pin(ctx, host, lookup));
    return ip.String();
  };
  // Pinning already judged the address; this catches any connection that slipped past it.
  o.dial_check = [](std::string_view ip, int) -> Status {
    auto addr = base::ParseIP(ip);
    if (Private(addr)) return Fail(Error::Localised("err.whBlockedIP", {ip}));
    return {};
  };
  o.on_redirect = checkRedirect;
  return http::Client(std::move(o));
}

}  // namespace testing

}  // namespace wendrix::ssrf
