// The pipeline-file rows of the JSON API.
#include "server/cifile/ci_api.h"

#include <map>
#include <nlohmann/json.hpp>

#include "http/request.h"
#include "http/response.h"
#include "images/images.h"
#include "server/ci/ci_ops.h"
#include "server/cifile/ci_editor.h"
#include "server/core/api.h"
#include "server/core/errors.h"
#include "server/core/server.h"
#include "server/repo/api_guard.h"

namespace wendrix::server {

namespace {

// The body's text member; "" when absent or null; a value of another type is no text.
std::string textOf(const nlohmann::json& body, const char* key) {
  if (!body.is_object() || !body.contains(key) || body[key].is_null()) return "";
  return body[key].get<std::string>();
}

}  // namespace

void apiPresets(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto presets = images::Effective(
      srv.Cfg.CI.ImageOverrides().value_or(std::map<std::string, images::Override>{}));
  if (!presets) return writeAPIErr(srv, w, r, opError(500, presets.error()));
  nlohmann::json out = nlohmann::json::array();
  for (const images::Preset& p : *presets) {
    nlohmann::json tools = nullptr;
    if (!p.Tools.empty()) tools = p.Tools;
    out.push_back({{"name", p.Name},
                   {"from", p.From},
                   {"runtime", p.Runtime},
                   {"tools", tools},
                   {"direct", p.Direct}});
  }
  writeJSON(w, 200, out);
}

void apiCIFile(Server& srv, http::ResponseWriter& w, http::Request& r) {
  RepoGuard g = apiRepo(srv, w, r, "readonly");
  if (!g.OK) return;
  if (r.Method() != "PUT") {
    const std::string text = opCIFile(srv, r.Context(), r.Query().Get("ref"), g.Repo);
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(200);
    (void)w.Write(text);
    return;
  }
  auto body = readJSON(r);
  if (!body || !(body->is_object() || body->is_null())) return writeAPIErr(srv, w, r, errJSON());
  std::string base, branch, message, content;
  bool open_mr = false;
  try {
    base = textOf(*body, "base");
    branch = textOf(*body, "branch");
    message = textOf(*body, "message");
    content = textOf(*body, "content");
    if (body->is_object() && body->contains("open_mr") && !(*body)["open_mr"].is_null())
      open_mr = (*body)["open_mr"].get<bool>();
  } catch (const nlohmann::json::exception&) {
    return writeAPIErr(srv, w, r, errJSON());
  }
  auto saved =
      opSaveCI(srv, r.Context(), apiUser(r), g.Repo, base, branch, message, content, open_mr);
  if (!saved) return writeAPIErr(srv, w, r, saved.error());
  writeJSON(w, 200, nlohmann::json{{"id", saved->Commit}, {"merge_request", saved->MR}});
}

void apiLintCI(Server& srv, http::ResponseWriter& w, http::Request& r) {
  RepoGuard g = apiRepo(srv, w, r, "readonly");
  if (!g.OK) return;
  auto body = readJSON(r);
  if (!body || !(body->is_object() || body->is_null())) return writeAPIErr(srv, w, r, errJSON());
  std::string text, ref;
  try {
    text = textOf(*body, "body");
    ref = textOf(*body, "ref");
  } catch (const nlohmann::json::exception&) {
    return writeAPIErr(srv, w, r, errJSON());
  }
  auto answer = opLintCI(srv, r, text, ref, g.Repo);
  if (!answer) return writeAPIErr(srv, w, r, answer.error());
  writeJSON(w, 200, *answer);
}

}  // namespace wendrix::server
