// The outgoing HTTP client on libcurl (opened on the first request): an overall and a connect time
// limit, a redirect policy, a hook that sees every resolved address before a connection is opened
// (also on each redirect hop), a response size limit. Proxy variables of the environment are
// ignored and only http and https are spoken.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "http/headers.h"

namespace wendrix::http {

extern const Error ErrResponseTooLarge;  // "http: response body too large"
extern const Error ErrRedirectRefused;   // "http: redirect refused"
extern const Error ErrDialRefused;       // "http: connection refused by the address check"
extern const Error ErrClientTimeout;     // "http: request timed out"

enum class RedirectPolicy {
  kNone,      // A 3xx answer is returned as it is.
  kSameHost,  // Followed only to the same scheme, host and port; elsewhere ErrRedirectRefused.
  kFollow,    // Followed anywhere (still through the dial check), up to max_redirects.
};

struct ClientRequest;

struct ClientOptions {
  std::chrono::milliseconds timeout{30'000};          // The whole exchange, redirects included.
  std::chrono::milliseconds connect_timeout{10'000};  // Each connection attempt.
  RedirectPolicy redirects = RedirectPolicy::kFollow;
  int max_redirects = 10;
  std::int64_t max_body = 10 << 20;  // Response body bytes; -1: no limit.
  // A body longer than max_body is cut there and the answer returned with truncated set (the
  // rest is not read), instead of failing with ErrResponseTooLarge.
  bool cut_body = false;
  // Sees the numeric address ("127.0.0.1", "::1"; IPv4-mapped IPv6 unwrapped) and port of each
  // connection before it is opened; an error vetoes it (curl then tries the next address).
  std::function<Status(std::string_view ip, int port)> dial_check;
  // Resolves and judges the host of the request and of every redirect hop ("[v6]" without its
  // brackets) and returns the one address to connect to. libcurl then looks up nothing itself,
  // and a connection to any other address is refused, so the address judged is the address
  // dialled. An error ends the request with that error.
  std::function<Result<std::string>(const base::Context&, std::string_view host)> pin;
  // Decides every redirect instead of the built-in rules below: next is the request as it was
  // with the new URL, changed here as the redirect should go on (method, body, headers); status
  // is the answer's; via holds the URLs requested so far, oldest first. An error ends the
  // request with that error. Taking a body to another host is still refused.
  std::function<Status(ClientRequest& next, int status, const std::vector<std::string>& via)>
      on_redirect;
  // Failures name the method and URL; off where a URL may hold a secret.
  bool url_in_errors = true;
  std::chrono::seconds keepalive{0};  // TCP keep-alive idle time and interval; 0: none.
  // A failure after the final answer's headers arrived (a slow or broken body, the time
  // limit) returns that answer with what came of the body, truncated set.
  bool keep_partial = false;
  std::string user_agent = "wendrix";
};

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // When set, the response body goes here piece by piece instead of into the response.
  std::function<Status(std::string_view chunk)> sink;
};

struct ClientResponse {
  int status = 0;
  Headers headers;
  std::string body;
  std::string url;         // The URL that answered (after redirects).
  bool truncated = false;  // The body was cut at max_body (cut_body) or broke off (keep_partial).
};

class Client {
 public:
  explicit Client(ClientOptions opts = {});

  // Sends the request. Statuses of any kind are answers, not errors; errors are failures to
  // get an answer (refused address, time-out, too large, cancelled context, bad redirect).
  // A redirect with 301, 302 or 303 turns a POST into a GET without body (303: every method
  // but HEAD); 307 and 308 keep method and body. Authorization and Cookie headers are not
  // sent to another host.
  Result<ClientResponse> Do(const base::Context& ctx, ClientRequest req) const;
  Result<ClientResponse> Get(const base::Context& ctx, std::string url) const;

  const ClientOptions& options() const { return opts_; }

 private:
  ClientOptions opts_;
};

}  // namespace wendrix::http
