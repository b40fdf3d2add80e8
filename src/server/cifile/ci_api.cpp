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
#include "server/core/api_fields.h"
#include "server/core/errors.h"
#include "server/core/server.h"
#include "server/repo/api_guard.h"

namespace wendrix::server {

namespace {

// The body's text member; "" when absent or null; a value of another type is "err.json".
Result<std::string> textOf(const nlohmann::json& body, std::string_view key) {
  auto v = TRY(bodyString(body, key));
  return v.value_or("");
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
  auto body = readBody(r);
  if (!body) return writeAPIErr(srv, w, r, body.error());
  auto base = textOf(*body, "base");
  auto branch = textOf(*body, "branch");
  auto message = textOf(*body, "message");
  auto content = textOf(*body, "content");
  auto open_mr = bodyBool(*body, "open_mr");
  if (!base || !branch || !message || !content || !open_mr)
    return writeAPIErr(srv, w, r, errJSON());
  auto saved = opSaveCI(srv, r.Context(), apiUser(r), g.Repo, *base, *branch, *message, *content,
                        open_mr->value_or(false));
  if (!saved) return writeAPIErr(srv, w, r, saved.error());
  writeJSON(w, 200, nlohmann::json{{"id", saved->Commit}, {"merge_request", saved->MR}});
}

void apiLintCI(Server& srv, http::ResponseWriter& w, http::Request& r) {
  RepoGuard g = apiRepo(srv, w, r, "readonly");
  if (!g.OK) return;
  auto body = readBody(r);
  if (!body) return writeAPIErr(srv, w, r, body.error());
  auto text = bodyString(*body, "body");
  auto ref = textOf(*body, "ref");
  if (!text || !ref) return writeAPIErr(srv, w, r, errJSON());
  // A request without the text (none, null, or the text under another name) is of another
  // shape, never a clean file. An empty text is a file like any other, linted as the editor
  // lints it.
  if (!*text) return writeAPIErr(srv, w, r, errJSON());
  auto answer = opLintCI(srv, r, **text, *ref, g.Repo);
  if (!answer) return writeAPIErr(srv, w, r, answer.error());
  writeJSON(w, 200, *answer);
}

}  // namespace wendrix::server
