// The signed-in user's profile photo from Microsoft Graph. Redirects are followed by hand, at
// most four, and only to the photo address's own host, so the bearer token never travels
// anywhere else.

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "auth/entra.h"
#include "auth/internal.h"
#include "base/strings.h"
#include "logo/logo.h"

namespace wendrix::auth {

namespace {

// 2 << 20 is 2,097,152 bytes (2 MiB). A photo of exactly this size is still accepted.
constexpr std::int64_t kMaxPhoto = 2 << 20;
constexpr int kMaxRedirects = 4;

// Status 300 and 304 are left out, so FetchPhoto treats them as a final answer.
bool isRedirect(int s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

// The Location of a redirect, resolved against the address that sent it.
Result<std::string> resolve(const std::string& base, const std::string& location) {
  // The base must be absolute, while the Location may be relative: from path /a/b, a Location of
  // "c" gives /a/c.
  auto b = boost::urls::parse_absolute_uri(base);
  auto ref = boost::urls::parse_uri_reference(location);
  if (!b || !ref) return Fail(Error("auth: ongeldige Graph-URL"));
  boost::urls::url out;
  auto r = boost::urls::resolve(*b, *ref, out);
  if (!r) return Fail(Error("auth: ongeldige Graph-URL"));
  return std::string(out.buffer());
}

// Used for comparing and for messages. A default port is not filled in, so an address with :443
// written out differs from the same one without it.
std::string hostPort(const detail::URLParts& u) {
  return u.port.empty() ? u.host : u.host + ":" + u.port;
}

}  // namespace

// Gives an address on the issuer's own scheme, host and port, but only when the issuer is on this
// machine; an unparsable or non-loopback issuer gives an empty string.
std::string LocalGraphPhotoURL(std::string_view issuer) {
  auto u = detail::SplitURL(issuer);
  if (!u || !detail::LoopbackHost(u->host)) return "";
  // SplitURL strips the brackets of an IPv6 literal, so they go back on here: "::1" becomes
  // "[::1]". Without them the port could not be told from the address.
  std::string host = u->host.find(':') != std::string::npos ? "[" + u->host + "]" : u->host;
  return u->scheme + "://" + host + (u->port.empty() ? "" : ":" + u->port) +
         std::string(kGraphPhotoPath);
}

// A GraphPhotoURL of only blanks counts as not set.
std::string Entra::photoURL() const {
  std::string override = base::Trim(GraphPhotoURL);
  if (!override.empty()) return override;
  return "https://" + std::string(kGraphHost) + std::string(kGraphPhotoPath);
}

// FetchPhoto asks this for the first address and again for each redirect target. Host and port are
// compared with photoURL() before the scheme is looked at.
Status Entra::graphURLOK(std::string_view url) const {
  auto u = detail::SplitURL(url);
  auto photo = detail::SplitURL(photoURL());
  if (!u || !photo) return Fail(Error("auth: ongeldige Graph-URL"));
  if (hostPort(*u) != hostPort(*photo)) {
    return Fail(Errorf("auth: Graph-foto alleen vanaf %s", hostPort(*photo)));
  }
  // Plain http passes only with a configured GraphPhotoURL; the built-in address is https.
  bool overridden = !base::TrimView(GraphPhotoURL).empty();
  if (u->scheme == "https") return {};
  if (u->scheme == "http") {
    if (overridden) return {};
    return Fail(Error("auth: Graph-foto moet HTTPS zijn"));
  }
  return Fail(Error("auth: ongeldige Graph-URL"));
}

Result<std::string> Entra::FetchPhoto(const base::Context& ctx, std::string_view access_token) {
  if (base::TrimView(access_token).empty()) return Fail(ErrNoPhoto);
  std::string url = photoURL();
  TRY(graphURLOK(url));
  // One byte over the limit is read, so a body of exactly kMaxPhoto bytes can be told from a
  // longer one.
  http::ClientOptions opts = detail::ClientOptions(kMaxPhoto + 1);
  opts.redirects = http::RedirectPolicy::kNone;
  http::Client client(opts);
  http::ClientRequest req;
  req.headers.Set("Authorization", "Bearer " + std::string(access_token));
  req.headers.Set("Accept", "image/*");
  if (!UserAgent.empty()) req.headers.Set("User-Agent", UserAgent);

  // A placeholder that the first pass of the loop overwrites.
  Result<http::ClientResponse> resp = Fail(Error("auth: Graph-foto"));
  // hops counts the redirects already followed. Hops 0 to 3 may each follow one more; a redirect
  // at hops 4 fails, so at most five requests go out.
  for (int hops = 0;; ++hops) {
    req.url = url;
    resp = client.Do(ctx, req);
    if (!resp) return Fail(Errorf("auth: Graph-foto: %w", resp.error()));
    std::string location = resp->headers.Get("Location");
    // A redirect status without a Location also ends the loop and is handled as the final answer.
    if (!isRedirect(resp->status) || location.empty()) break;
    if (hops >= kMaxRedirects) {
      return Fail(Errorf("auth: Graph-foto: %w", Error("auth: te veel redirects")));
    }
    auto next = resolve(url, location);
    if (!next) return Fail(Errorf("auth: Graph-foto: %w", next.error()));
    // The same request, Authorization header included, goes to the next address, so this check
    // must come before url is replaced.
    if (auto s = graphURLOK(*next); !s) return Fail(Errorf("auth: Graph-foto: %w", s.error()));
    url = *next;
  }
  // ErrNoPhoto is kept apart from the other failures, so a caller can tell a user without a photo
  // from a failed fetch.
  if (resp->status == 404 || resp->status == 204) return Fail(ErrNoPhoto);
  if (resp->truncated || static_cast<std::int64_t>(resp->body.size()) > kMaxPhoto) {
    return Fail(Error("auth: Graph-foto te groot"));
  }
  if (resp->status >= 400) {
    return Fail(Errorf("auth: Graph-foto: %s", detail::StatusLine(resp->status)));
  }
  // Decoding only proves that the body is an image; the bytes returned are the ones received.
  if (auto img = logo::Decode(ctx, resp->body); !img) {
    return Fail(Errorf("auth: Graph-foto ongeldig: %w", img.error()));
  }
  return std::move(resp->body);
}

}  // namespace wendrix::auth
