/*
 * Sends the small stock answers through whatever ResponseWriter it is given, and holds the
 * in-memory Recorder. The answers share one order: headers first, then the status, then the body,
 * because a writer ignores header changes once the status is fixed. Recorder keeps that rule by
 * copying its headers when the first status arrives, be it from WriteHeader, Write or Flush.
 */
#include "http/response.h"

#include "base/files.h"
#include "base/strings.h"
#include "http/request.h"

namespace wendrix::http {

const Error ErrBodyNotAllowed("http: request method or response status code does not allow body");

namespace {

// Requires a legal scheme before the first colon: "mailto:x" passes, while "/a:b" fails at the
// slash and "1a:b" at its leading digit.
bool hasScheme(std::string_view url) {
  std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = url[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return false;
  }
  return true;
}

}  // namespace

const std::array<HeaderPair, 4>& SecurityHeaders() {
  static constexpr std::array<HeaderPair, 4> kHeaders = {{
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "DENY"},
      {"Referrer-Policy", "strict-origin-when-cross-origin"},
      {"Content-Security-Policy",
       "default-src 'self'; img-src 'self' https: data:; style-src 'self'; form-action 'self'; "
       "base-uri 'self'; frame-ancestors 'none'"},
  }};
  return kHeaders;
}

void WriteError(ResponseWriter& w, std::string_view text, int code) {
  Headers& h = w.Header();
  // A length set for the body the handler had planned would not fit this text.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  std::string body(text);
  body += '\n';
  (void)w.Write(body);
}

void NotFound(ResponseWriter& w, Request&) { WriteError(w, "404 page not found", 404); }

void Redirect(ResponseWriter& w, Request& r, std::string_view url, int code) {
  std::string target(url);
  if (!hasScheme(target) && target.rfind("//", 0) != 0) {
    // A path: made absolute against the request's folder, "." and ".." resolved, a trailing
    // slash kept.
    std::string query;
    // Set aside so that dots and slashes inside the query are not cleaned as path segments.
    std::size_t q = target.find_first_of("?#");
    if (q != std::string::npos) {
      query = target.substr(q);
      target.resize(q);
    }
    if (target.empty() || target.front() != '/') {
      std::string dir = r.RawPath();
      // For a request to "/docs/a", "b" becomes "/docs/b".
      target = dir.substr(0, dir.rfind('/') + 1) + target;
    }
    bool trailing = target.back() == '/';
    target = base::CleanPath(target);
    // The root already ends in its slash; another would make "//", which starts a host.
    if (trailing && target != "/") target += '/';
    target += query;
  }
  w.Header().Set("Location", target);
  bool html = (r.Method() == "GET" || r.Method() == "HEAD") && !w.Header().Has("Content-Type");
  if (html) w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(code);
  if (html) {
    (void)w.Write("<a href=\"" + base::HTMLEscape(target) + "\">" + std::string(StatusText(code)) +
                  "</a>.\n\n");
  }
}

void Recorder::WriteHeader(int status) {
  if (status_ != 0) return;
  status_ = status;
  // Later changes through Header() reach only headers_, not this copy.
  sent_ = headers_;
}

Status Recorder::Write(std::string_view data) {
  if (status_ == 0) WriteHeader(200);
  if (status_ == 204 || status_ == 304 || (status_ >= 100 && status_ < 200)) {
    return Fail(ErrBodyNotAllowed);
  }
  body_.append(data);
  return {};
}

Status Recorder::Flush() {
  if (status_ == 0) WriteHeader(200);
  ++flushes_;
  return {};
}

}  // namespace wendrix::http
