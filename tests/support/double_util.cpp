/*
 * Writes the replies that HTTP test doubles give: canned answers, JSON bodies and an HTML consent
 * form. DoubleOverrides keeps replacement answers in a map under one mutex. A double passes a
 * request's method and path to Find and, if an answer comes back, lets DoubleAnswer::Write send
 * it. The free functions keep no state.
 */
#include "support/double_util.h"

#include "base/strings.h"
#include "http/form.h"
#include "http/response.h"

namespace wendrix::testing {

void DoubleAnswer::Write(http::ResponseWriter& w) const {
  for (const auto& [k, v] : headers) w.Header().Set(k, v);
  // The JSON type is only a default: an answer whose own headers give a Content-Type, say
  // image/png, keeps it.
  if (!w.Header().Has("Content-Type")) w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(body);
}

void DoubleOverrides::Set(const std::string& method_path, int status, std::string body,
                          std::map<std::string, std::string> headers) {
  std::lock_guard l(mu_);
  if (status == 0) {
    answers_.erase(method_path);
  } else {
    answers_[method_path] = DoubleAnswer{status, std::move(body), std::move(headers)};
  }
}

std::optional<DoubleAnswer> DoubleOverrides::Find(const std::string& method,
                                                  const std::string& path) const {
  std::lock_guard l(mu_);
  // The key is joined with one space, so Set must have been given exactly that form: "GET" and
  // "/a" look up "GET /a".
  auto it = answers_.find(method + " " + path);
  if (it == answers_.end()) return std::nullopt;
  return it->second;
}

std::string WithQuery(const std::string& url, const http::Values& values) {
  // "/cb" with code=1 gives "/cb?code=1"; "/cb?x=2" gives "/cb?x=2&code=1".
  return url + (url.find('?') == std::string::npos ? "?" : "&") + values.Encode();
}

void WriteJSON(http::ResponseWriter& w, int status, std::string_view body) {
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  (void)w.Write(body);
}

void ConsentPage(http::ResponseWriter& w, std::string_view title, std::string_view action,
                 std::string_view user,
                 const std::vector<std::pair<std::string, std::string>>& hidden) {
  std::string page = "<!doctype html><html><head><meta charset=\"utf-8\"><title>" +
                     base::HTMLEscape(title) + "</title></head><body><h1>" +
                     base::HTMLEscape(title) +
                     "</h1><p>An application asks to sign you in.</p><form method=\"post\" "
                     "action=\"" +
                     base::HTMLEscape(action) + "\"><label>User <input name=\"user\" value=\"" +
                     base::HTMLEscape(user) + "\"></label>";
  for (const auto& [k, v] : hidden) {
    page += "<input type=\"hidden\" name=\"" + base::HTMLEscape(k) + "\" value=\"" +
            base::HTMLEscape(v) + "\">";
  }
  // Allow has no name and so adds no field, while Deny posts deny=1; the receiver tells the two
  // apart by whether "deny" is empty.
  page +=
      "<button id=\"allow\" type=\"submit\">Allow</button> <button id=\"deny\" name=\"deny\" "
      "value=\"1\" type=\"submit\">Deny</button></form></body></html>";
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  (void)w.Write(page);
}

}  // namespace wendrix::testing
