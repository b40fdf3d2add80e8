// The Markdown preview and the task options of issue and merge-request texts.
#include "server/code/markdown_preview.h"

#include <string>

#include "base/utf8.h"
#include "http/request.h"
#include "http/response.h"
#include "i18n/i18n.h"
#include "server/core/answer.h"
#include "server/core/errors.h"
#include "server/core/pipeline.h"
#include "server/core/server.h"
#include "server/repo/repo_guard.h"
#include "store/repos.h"

namespace wendrix::server {

// Checks run in a fixed order before the body is read: repository access, form token, then a
// signed-in user. When the guard or the token check fails, the handler just returns and adds no
// answer of its own.
void previewMarkdown(Server& srv, http::ResponseWriter& w, http::Request& r) {
  Guarded g = guard(srv, w, r, access::kReadonly);
  if (!g.ok) return;
  if (!csrfOK(w, r)) return;
  if (g.user.ID == 0) return answerStatus(srv, w, r, forbidden());
  std::string body = r.PostFormValue("body");
  // A cut never splits a character: the renderer sees valid text up to the limit.
  body.resize(base::CutBytes(body, kPreviewLimit).size());
  // Only the count text is set; the action, token, kind and id that taskOpt fills stay at their
  // defaults, as the preview handles posted text and no stored item.
  markdown::TaskOptions opts;
  opts.CountFmt = i18n::T(langOf(r), "tpl.tasks");
  const std::string repo_path = "/" + g.repo.OwnerPath + "/" + g.repo.Name;
  const std::string html = markdown::RenderTasks(body, "", "", repo_path, opts);
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  (void)w.Write(html);
}

markdown::TaskOptions taskOpt(const http::Request& r, std::string_view csrf, std::string_view kind,
                              std::string_view id, bool editable, const store::Repo& repo) {
  const i18n::Lang& lang = langOf(r);
  markdown::TaskOptions opts;
  // Owner path "a/b" and name "c" give "/a/b/c/-/tasks".
  opts.Action = "/" + repo.OwnerPath + "/" + repo.Name + "/-/tasks";
  opts.CSRF = std::string(csrf);
  opts.Kind = std::string(kind);
  opts.ID = std::string(id);
  // Permission alone is not enough: with editable true and an empty token this is still false.
  opts.Editable = editable && !csrf.empty();
  // The same key as in the preview, so both word the count alike in the reader's language.
  opts.CountFmt = i18n::T(lang, "tpl.tasks");
  opts.ToggleLabel = i18n::T(lang, "tpl.toggle");
  return opts;
}

}  // namespace wendrix::server
