/*
 * Builds the public addresses of a card by joining strings onto the configured base URL. urlsFor
 * makes the page URL first, because the oEmbed address carries that URL escaped inside its own
 * query. siteRender and lockedRender put three such addresses into the Meta part of a Render. No
 * state is kept between calls.
 */
#include "card/urls.h"

#include "base/utf8.h"
#include "http/form.h"

namespace wendrix::card {

// A base of "B//" and a path of "a" give "B/a".
std::string absURL(std::string_view base_url, std::string_view path) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  std::string out(base_url);
  if (!path.starts_with('/')) out += '/';
  out += path;
  return out;
}

std::string imageFor(std::string_view base_url, std::string_view path, std::string_view raw_query,
                     std::string_view fragment) {
  http::Values out;
  out.Add("path", std::string(path));
  http::Values query;
  (void)http::ParseQueryInto(raw_query, query);  // A malformed query keeps what parsed.
  // A non-empty L in the query wins and is passed on as given; only the fragment has to satisfy
  // ParseLines.
  if (std::string l = query.Get("L"); !l.empty()) {
    out.Add("L", std::move(l));
  } else if (ParseLines(fragment).OK) {
    std::string_view f = base::TrimUnicodeSpace(fragment);
    if (f.starts_with('#')) f.remove_prefix(1);
    out.Add("L", std::string(f));
  }
  if (std::string rev = query.Get("rev"); !rev.empty()) out.Add("rev", std::move(rev));
  return absURL(base_url, "/-/card.png?" + out.Encode());
}

std::string oembedFor(std::string_view base_url, std::string_view page_url) {
  return absURL(base_url, "/api/v1/oembed?url=" + http::QueryEscape(page_url));
}

URLs urlsFor(std::string_view base_url, std::string_view path, std::string_view raw_query,
             std::string_view fragment) {
  URLs u;
  u.Page = absURL(base_url, path);
  if (!raw_query.empty()) {
    u.Page += '?';
    u.Page += raw_query;
  }
  u.Image = imageFor(base_url, path, raw_query, fragment);
  u.OEmbed = oembedFor(base_url, u.Page);
  return u;
}

Render siteRender(std::string_view base_url, std::string_view path, std::string_view raw_query) {
  // With an empty fragment, a line selector can come only from the query.
  URLs u = urlsFor(base_url, path, raw_query, {});
  Render r;
  static_cast<Meta&>(r) = Site(std::move(u.Page), std::move(u.Image), std::move(u.OEmbed));
  return r;
}

Render lockedRender(std::string_view base_url) {
  Render r;
  static_cast<Meta&>(r) = Locked(absURL(base_url, "/"), absURL(base_url, "/-/card.png?locked=1"),
                                 absURL(base_url, "/api/v1/oembed?locked=1"));
  return r;
}

LineRange lineBounds(const http::Values& values, std::string_view fragment) {
  if (LineRange r = ParseLines(fragment); r.OK) return r;
  // Tests for presence, so an empty L still reaches ParseLines, whereas imageFor treats it as
  // absent.
  if (values.Has("L")) return ParseLines(values.Get("L"));
  return {};
}

}  // namespace wendrix::card
