// The account API: the caller's own account.
#include "server/api_account.h"

#include <nlohmann/json.hpp>
#include <string>

#include "base/strings.h"
#include "http/request.h"
#include "server/answer.h"
#include "server/api.h"
#include "server/server.h"

namespace wendrix::server {

namespace {

// The public address of a path of this site: built from base_url, never from the request.
std::string siteURL(const Server& srv, std::string_view path) {
  std::string_view base = srv.Cfg.BaseURL;
  while (base.ends_with('/')) base.remove_suffix(1);
  std::string out(base);
  if (!path.starts_with('/')) out += '/';
  out += path;
  return out;
}

}  // namespace

nlohmann::json userJSON(const store::User& u, std::string_view web_url, bool full) {
  nlohmann::json j = {
      {"id", u.ID},
      {"username", u.Username},
      {"avatar_url", u.AvatarURL},
      {"name", base::Trim(u.DisplayName)},
      {"bio", u.Bio},
      {"created_at", rfcTime(u.CreatedAt)},
  };
  if (!web_url.empty()) j["web_url"] = web_url;
  if (full) {
    j["instance_admin"] = u.InstanceAdmin;
    j["language"] = u.Language;
  }
  return j;
}

void apiGetUser(Server& srv, http::ResponseWriter& w, http::Request& r) {
  const store::User me = apiUser(r);
  answerJSON(srv, w, r, userJSON(me, siteURL(srv, "/users/" + me.Username), true));
}

}  // namespace wendrix::server
