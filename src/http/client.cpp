/*
 * Sends an HTTP request through a libcurl that is loaded at run time, and walks redirects itself,
 * one libcurl transfer per hop. Do resets a single easy handle for each hop, so open connections
 * can be reused, and gives it a new Transfer that the callbacks fill in. The callbacks can only
 * tell libcurl to stop; they leave the reason in the Transfer, and Do turns it into the returned
 * error once the transfer ends. One deadline spans the hops, while pinning and the redirect
 * decision are done anew for each.
 */
#include "http/client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <map>
#include <memory>
#include <optional>
#include <type_traits>

#include "base/netip.h"
#include "base/strings.h"

namespace wendrix::http {

const Error ErrResponseTooLarge("http: response body too large");
const Error ErrRedirectRefused("http: redirect refused");
const Error ErrDialRefused("http: connection refused by the address check");
const Error ErrClientTimeout("http: request timed out");

namespace {

// libcurl is opened on the first outgoing request rather than linked: it brings some thirty
// libraries of its own (TLS, LDAP, Kerberos, SSH, RTMP...), whose loading and set-up held about
// 3 MB resident in every process, also in a server that never sends a webhook or fetches a
// preview. Only the functions below are used, all from this file.
struct Curl {
  // decltype does not evaluate its operand, so the types come from curl.h without a link-time
  // reference. A pointer added here also needs its get() line in curlLib, or it stays null without
  // being reported as missing.
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_reset) easy_reset;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_url) url;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_free) free;
};

// The library, opened and set up once; an error when it cannot be loaded.
Result<const Curl*> curlLib() {
  // The initializer of a local static runs once, and threads arriving meanwhile wait for it. A
  // failure is stored just the same, so later requests get the same error without another try.
  static const Result<const Curl*> lib = []() -> Result<const Curl*> {
    void* h = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!h) return Fail(Error(std::string("http: cannot load libcurl: ") + ::dlerror()));
    static Curl c;
    std::string missing;
    auto get = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(h, name));
      if (!fn) missing += std::string(missing.empty() ? "" : ", ") + name;
    };
    get(c.global_init, "curl_global_init");
    get(c.easy_init, "curl_easy_init");
    get(c.easy_cleanup, "curl_easy_cleanup");
    get(c.easy_reset, "curl_easy_reset");
    get(c.easy_setopt, "curl_easy_setopt");
    get(c.easy_perform, "curl_easy_perform");
    get(c.easy_getinfo, "curl_easy_getinfo");
    get(c.easy_strerror, "curl_easy_strerror");
    get(c.slist_append, "curl_slist_append");
    get(c.slist_free_all, "curl_slist_free_all");
    get(c.url, "curl_url");
    get(c.url_cleanup, "curl_url_cleanup");
    get(c.url_set, "curl_url_set");
    get(c.url_get, "curl_url_get");
    get(c.free, "curl_free");
    if (!missing.empty()) return Fail(Error("http: libcurl lacks " + missing));
    if (CURLcode rc = c.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK)
      return Fail(Error(std::string("http: libcurl set-up failed: ") + c.easy_strerror(rc)));
    return &c;
  }();
  return lib;
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// State of one hop, passed to the callbacks as their user pointer, so it has to stay in place
// until easy_perform returns. Counts and headers of a redirect answer do not carry over to the
// next hop.
struct Transfer {
  const ClientOptions* opts = nullptr;
  const base::Context* ctx = nullptr;
  const std::function<Status(std::string_view)>* sink = nullptr;
  ClientResponse resp;
  long status = 0;
  bool discard = false;  // The body of a redirect that will be followed.
  std::int64_t received = 0;
  bool too_large = false;
  std::optional<Error> sink_err;
  std::optional<Error> veto;
  std::optional<base::IP> pinned;  // The one address this hop may connect to.
  bool headers_done = false;       // The final answer's headers are complete.
};

// libcurl calls this once per complete header line, including the status line and the closing
// blank line, which the branches below tell apart. Returning anything but n would abort the
// transfer.
std::size_t onHeader(char* p, std::size_t size, std::size_t nmemb, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  std::size_t n = size * nmemb;
  std::string_view line(p, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    // A new response (an interim 100 or the final one): start over.
    t->resp.headers = Headers();
    // Takes the three characters after the first space: in "HTTP/1.1 404 Not Found" the space is
    // at 8 and characters 9 to 11 give 404. "HTTP/2 200" works alike.
    std::size_t sp = line.find(' ');
    t->status =
        sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
    t->discard = false;
  } else if (line.empty()) {
    // A 1xx answer also ends in a blank line, but the real one is still to come, so only 200 and
    // up count.
    t->headers_done = t->status >= 200;
    t->discard = t->opts->redirects != RedirectPolicy::kNone && isRedirect(t->status) &&
                 t->resp.headers.Has("Location");
  } else {
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      t->resp.headers.Add(base::TrimView(line.substr(0, colon)),
                          base::TrimView(line.substr(colon + 1)));
    }
  }
  return n;
}

// Any return value other than n makes libcurl stop with CURLE_WRITE_ERROR, whatever the cause, so
// too_large and sink_err record whether it was an overrun or a failing sink.
std::size_t onWrite(char* p, std::size_t size, std::size_t nmemb, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  std::size_t n = size * nmemb;
  if (t->discard) return n;
  t->received += static_cast<std::int64_t>(n);
  // A body of exactly max_body bytes still passes. With max_body 100, 95 bytes received and a
  // piece of 10, received becomes 105, the overrun is 5 and keep is 10 - 5 = 5.
  if (t->opts->max_body >= 0 && t->received > t->opts->max_body) {
    t->too_large = true;
    if (t->opts->cut_body) {
      // Keep what fits, then stop the transfer.
      std::size_t keep = n - static_cast<std::size_t>(t->received - t->opts->max_body);
      if (keep > 0) {
        if (*t->sink) {
          if (Status s = (*t->sink)(std::string_view(p, keep)); !s) t->sink_err = s.error();
        } else {
          t->resp.body.append(p, keep);
        }
      }
    }
    return 0;
  }
  if (*t->sink) {
    Status s = (*t->sink)(std::string_view(p, n));
    if (!s) {
      t->sink_err = s.error();
      return 0;
    }
  } else {
    t->resp.body.append(p, n);
  }
  return n;
}

// libcurl calls this regularly, also while no data arrives, so a cancelled context ends even a
// stalled exchange. A nonzero result aborts the transfer.
int onProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(ud);
  return t->ctx->Done() ? 1 : 0;
}

// Called for each new connection with the address libcurl is about to use; CURL_SOCKET_BAD refuses
// that address. A reused connection does not come through here.
curl_socket_t onOpenSocket(void* ud, curlsocktype purpose, curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(ud);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  char ip[INET6_ADDRSTRLEN] = "";
  int port = 0;
  if (addr->family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&addr->addr);
    ::inet_ntop(AF_INET, &a->sin_addr, ip, sizeof ip);
    port = ntohs(a->sin_port);
  } else if (addr->family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr->addr);
    port = ntohs(a->sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      ::inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], ip, sizeof ip);
    } else {
      ::inet_ntop(AF_INET6, &a->sin6_addr, ip, sizeof ip);
    }
  } else {
    t->veto = Error("http: unsupported address family");
    return CURL_SOCKET_BAD;
  }
  if (t->pinned && base::ParseIP(ip) != t->pinned) {
    t->veto = Error(std::string("http: ") + ip + " is not the address that was checked");
    return CURL_SOCKET_BAD;
  }
  if (t->opts->dial_check) {
    Status s = t->opts->dial_check(ip, port);
    if (!s) {
      t->veto = s.error();
      return CURL_SOCKET_BAD;
    }
  }
  return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

// The host (IPv6 without brackets) and port that libcurl itself reads from the URL, so the
// address pinned for a hop is the one for the connection libcurl makes.
struct CurlTarget {
  std::string host;
  long port = 0;
};

// Takes the URL apart with libcurl's own parser; nullopt means that it does not parse or that host
// or port cannot be read. Strings from url_get belong to the caller, so each is copied and then
// freed.
std::optional<CurlTarget> curlTarget(const Curl& cu, const std::string& url) {
  std::unique_ptr<CURLU, void (*)(CURLU*)> u(cu.url(), cu.url_cleanup);
  if (!u || cu.url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  char* host = nullptr;
  char* port = nullptr;
  if (cu.url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) return std::nullopt;
  CurlTarget t;
  t.host = host;
  cu.free(host);
  if (cu.url_get(u.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) != CURLUE_OK)
    return std::nullopt;
  t.port = std::atol(port);
  cu.free(port);
  if (t.host.size() >= 2 && t.host.front() == '[' && t.host.back() == ']')
    t.host = t.host.substr(1, t.host.size() - 2);
  return t;
}

struct Origin {
  std::string scheme, host;
  int port = 0;
};

std::optional<Origin> originOf(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return std::nullopt;
  Origin o;
  o.scheme = base::ToLower(std::string_view(u->scheme().data(), u->scheme().size()));
  auto host = u->encoded_host();
  o.host = base::ToLower(std::string_view(host.data(), host.size()));
  if (u->has_port()) {
    o.port = u->port_number();
  } else {
    o.port = o.scheme == "https" ? 443 : 80;
  }
  return o;
}

// A URL that does not parse matches nothing, so Do treats it as another host: credentials are
// dropped and a body is refused.
bool sameHost(const std::string& a, const std::string& b) {
  auto x = originOf(a);
  auto y = originOf(b);
  return x && y && x->host == y->host;
}

bool sameOrigin(const std::string& a, const std::string& b) {
  auto x = originOf(a);
  auto y = originOf(b);
  return x && y && x->scheme == y->scheme && x->host == y->host && x->port == y->port;
}

}  // namespace

Client::Client(ClientOptions opts) : opts_(std::move(opts)) {}

Result<ClientResponse> Client::Get(const base::Context& ctx, std::string url) const {
  ClientRequest req;
  req.url = std::move(url);
  return Do(ctx, std::move(req));
}

Result<ClientResponse> Client::Do(const base::Context& ctx, ClientRequest req) const {
  // Opening the library on the first request is not the request's time.
  const Curl& cu = *TRY(curlLib());
  using Clock = std::chrono::steady_clock;
  // The earlier of the client's limit and the context's own deadline. It is fixed once, so later
  // hops get what the earlier ones left over.
  auto deadline = Clock::now() + opts_.timeout;
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  std::unique_ptr<CURL, void (*)(CURL*)> h(cu.easy_init(), cu.easy_cleanup);
  if (!h) return Fail(Error("http: curl_easy_init failed"));
  // Names the request in a failure, unless the URL must stay out of error texts.
  auto failure = [&](const std::string& what, Error err) {
    return Fail(opts_.url_in_errors ? Wrap(what, std::move(err)) : std::move(err));
  };
  std::vector<std::string> via;
  // The address each "host:port" was pinned to on an earlier hop of this request.
  std::map<std::string, base::IP> pinned_before;
  for (int hops = 0;; ++hops) {
    TRY(ctx.Err());
    std::string what = req.method + " " + req.url;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Also keeps a 0 from reaching CURLOPT_TIMEOUT_MS, where it means no limit: 0.4 ms left is cut
    // to 0 by the cast and ends here.
    if (left.count() <= 0) return failure(what, ErrClientTimeout);

    CURL* c = h.get();
    // Clears the options of the last hop, whose pointers led to objects of that turn that are gone
    // by now. Open connections and the name cache stay in the handle.
    cu.easy_reset(c);
    char errbuf[CURL_ERROR_SIZE] = "";
    Transfer t;
    t.opts = &opts_;
    t.ctx = &ctx;
    t.sink = &req.sink;
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> resolve(nullptr, cu.slist_free_all);
    bool fresh = false;
    if (opts_.pin) {
      auto target = curlTarget(cu, req.url);
      if (!target) return failure(what, Error("http: invalid URL"));
      auto [pctx, cancel] = base::WithTimeout(ctx, left);
      Result<std::string> addr = opts_.pin(pctx, target->host);
      cancel();
      if (!addr) return failure(what, addr.error());
      auto ip = base::ParseIP(*addr);
      if (!ip) return failure(what, Error("http: not an address: " + *addr));
      t.pinned = *ip;
      std::string key = target->host + ":" + std::to_string(target->port);
      // A connection kept from an earlier hop would still lead to the old address without passing
      // onOpenSocket, so a changed pin asks for a new one.
      if (auto it = pinned_before.find(key); it != pinned_before.end() && it->second != *ip)
        fresh = true;
      pinned_before[key] = *ip;
      if (!base::ParseIP(target->host)) {
        // The entry replaces whatever an earlier hop left in the handle's name cache.
        std::string v = ip->Is4() ? ip->String() : "[" + ip->String() + "]";
        for (const std::string& line : {"-" + key, key + ":" + v}) {
          curl_slist* l = cu.slist_append(resolve.get(), line.c_str());
          if (!l) return failure(what, Error("http: out of memory"));
          // slist_append returns the head of the grown list, which is the old pointer unless the
          // list was empty. Without the release, reset would free the list just extended.
          resolve.release();
          resolve.reset(l);
        }
      }
    }
    cu.easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    cu.easy_setopt(c, CURLOPT_URL, req.url.c_str());
    cu.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    cu.easy_setopt(c, CURLOPT_PROXY, "");
    // The star exempts every host from proxying. Through a proxy, onOpenSocket would be shown the
    // proxy's address instead of the target's.
    cu.easy_setopt(c, CURLOPT_NOPROXY, "*");
    cu.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    cu.easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Redirects are left to the loop: libcurl following them itself would skip pin, on_redirect
    // and the removal of credentials.
    cu.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    cu.easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
    cu.easy_setopt(c, CURLOPT_OPENSOCKETDATA, &t);
    cu.easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    cu.easy_setopt(c, CURLOPT_HEADERDATA, &t);
    cu.easy_setopt(c, CURLOPT_WRITEFUNCTION, onWrite);
    cu.easy_setopt(c, CURLOPT_WRITEDATA, &t);
    cu.easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
    cu.easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    cu.easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    cu.easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    cu.easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::min(left, opts_.connect_timeout).count()));
    if (resolve) cu.easy_setopt(c, CURLOPT_RESOLVE, resolve.get());
    if (fresh) cu.easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
    if (opts_.keepalive.count() > 0) {
      cu.easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
      cu.easy_setopt(c, CURLOPT_TCP_KEEPIDLE, static_cast<long>(opts_.keepalive.count()));
      cu.easy_setopt(c, CURLOPT_TCP_KEEPINTVL, static_cast<long>(opts_.keepalive.count()));
    }
    // Lets libcurl refuse a body by its announced length before reading it; onWrite covers bodies
    // without a stated length. Left off with cut_body, where a long answer is to be shortened, not
    // refused.
    if (opts_.max_body >= 0 && !opts_.cut_body) {
      cu.easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(opts_.max_body));
    }
    if (!opts_.user_agent.empty()) cu.easy_setopt(c, CURLOPT_USERAGENT, opts_.user_agent.c_str());

    const std::string& m = req.method;
    // With only the verb changed to HEAD, libcurl would wait for the body that the headers
    // announce; NOBODY tells it that none comes.
    if (m == "HEAD") {
      cu.easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (m == "GET" && req.body.empty()) {
      cu.easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else {
      // POST, PUT and PATCH send a body even when it is empty. The size is given because the body
      // may hold zero bytes, and libcurl does not copy the data, so req.body must stay unchanged
      // until easy_perform returns.
      if (!req.body.empty() || m == "POST" || m == "PUT" || m == "PATCH") {
        cu.easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
        cu.easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
      }
      // POSTFIELDS makes the request a POST, and CUSTOMREQUEST replaces just the word on the
      // request line, so a PUT is sent like a POST under its own name.
      if (m != "POST") cu.easy_setopt(c, CURLOPT_CUSTOMREQUEST, m.c_str());
    }
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> list(nullptr, cu.slist_free_all);
    // Two forms are special to libcurl: "Name;" sends the header with an empty value, and "Name:"
    // with nothing after it removes a header that libcurl would add itself.
    auto add = [&](const std::string& line) {
      curl_slist* l = cu.slist_append(list.get(), line.c_str());
      if (l) {
        list.release();
        list.reset(l);
      }
    };
    // Headers cleans line breaks out of values, so no value can start a header of its own.
    for (const auto& [k, v] : req.headers.Entries()) add(v.empty() ? k + ";" : k + ": " + v);
    // No waiting for "100 Continue": the body follows the headers at once.
    if (!req.headers.Has("Expect")) add("Expect:");
    cu.easy_setopt(c, CURLOPT_HTTPHEADER, list.get());

    via.push_back(req.url);
    CURLcode rc = cu.easy_perform(c);
    if (rc == CURLE_WRITE_ERROR && t.too_large && opts_.cut_body && !t.sink_err && !ctx.Done()) {
      t.resp.truncated = true;
      rc = CURLE_OK;
    }
    if (rc != CURLE_OK && opts_.keep_partial && t.headers_done && !t.discard && !t.sink_err &&
        !ctx.Done()) {
      t.resp.truncated = true;
      rc = CURLE_OK;
    }
    if (rc != CURLE_OK) {
      // Causes noted on our side are asked first: a cancelled context or a failing sink shows up
      // in rc only as a general abort or write error, which would not name the reason.
      if (ctx.Done()) return failure(what, ctx.Err().error());
      if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED) return failure(what, ErrResponseTooLarge);
      if (t.sink_err) return failure(what, *t.sink_err);
      if (rc == CURLE_OPERATION_TIMEDOUT) return failure(what, ErrClientTimeout);
      // A veto counts only when no connection came about. If one address was refused and the next
      // one connected, a later failure has another cause.
      if (t.veto && rc == CURLE_COULDNT_CONNECT) {
        return failure(what, Errorf("%w: %s", ErrDialRefused, t.veto->Text()));
      }
      std::string detail = errbuf[0] ? std::string(errbuf) : std::string(cu.easy_strerror(rc));
      if (!opts_.url_in_errors) return Fail(Error("http: " + detail));
      return Fail(Error("http: " + what + ": " + detail));
    }
    long status = 0;
    cu.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    t.resp.status = static_cast<int>(status);
    t.resp.url = req.url;
    char* loc = nullptr;
    // libcurl gives an absolute URL even for a relative Location such as "/login", and null when
    // there is none. The string belongs to the handle, so it is copied before the next reset.
    cu.easy_getinfo(c, CURLINFO_REDIRECT_URL, &loc);
    if (opts_.redirects == RedirectPolicy::kNone || !isRedirect(status) || !loc) {
      return std::move(t.resp);
    }
    std::string next = loc;
    // The hook replaces the rules further down, the max_redirects count included, so ending a loop
    // is up to it; via shows how many URLs were requested.
    if (opts_.on_redirect) {
      std::string from = req.url;
      req.url = next;
      if (Status s = opts_.on_redirect(req, static_cast<int>(status), via); !s)
        return failure(what, s.error());
      // Whatever the judge decided, a body never travels to another host.
      if (!req.body.empty() && !sameHost(from, req.url)) return failure(what, ErrRedirectRefused);
      continue;
    }
    // With max_redirects 10, hops 0 to 9 may go on, so up to 11 requests are sent; with 0 the
    // first redirect fails.
    if (hops >= opts_.max_redirects) {
      if (!opts_.url_in_errors)
        return Fail(Errorf("http: stopped after %d redirects", opts_.max_redirects));
      return Fail(Errorf("http: %s: stopped after %d redirects", what, opts_.max_redirects));
    }
    if (opts_.redirects == RedirectPolicy::kSameHost && !sameOrigin(req.url, next)) {
      return failure(what, Errorf("%w to %s", ErrRedirectRefused, next));
    }
    if (!sameHost(req.url, next)) {
      req.headers.Del("Authorization");
      req.headers.Del("Cookie");
      req.headers.Del("Proxy-Authorization");
    }
    // Has to come before the body check below: a POST answered with 302 loses its body here and
    // may go to another host as a GET, while with 307 it keeps the body and is refused there.
    if ((status == 303 && m != "HEAD") || ((status == 301 || status == 302) && m == "POST")) {
      req.method = m == "HEAD" ? "HEAD" : "GET";
      req.body.clear();
      req.headers.Del("Content-Type");
      req.headers.Del("Content-Length");
    }
    // A body that would be sent again (307, 308) may hold a client secret or a token; it never
    // follows a redirect to another host.
    if (!req.body.empty() && !sameHost(req.url, next)) {
      return failure(what, Errorf("%w to %s", ErrRedirectRefused, next));
    }
    req.url = std::move(next);
  }
}

}  // namespace wendrix::http
