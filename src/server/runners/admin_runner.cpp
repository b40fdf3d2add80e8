// The built-in runner's panel in the site.
#include "server/runners/admin_runner.h"

#include <nlohmann/json.hpp>

#include "http/request.h"
#include "http/response.h"
#include "http/router.h"
#include "runner/runner.h"
#include "server/admin/setup.h"
#include "server/ci/ci_area.h"
#include "server/ci/runner_settings.h"
#include "server/core/api.h"
#include "server/core/drafts.h"
#include "server/core/errors.h"
#include "server/core/server.h"
#include "server/core/view.h"
#include "server/runners/runners.h"
#include "store/ci/runners.h"
#include "update/update.h"

namespace wendrix::server {

namespace {

// The panel's sign-in rule: administrators only, and nothing to see without CI.
bool panelAuth(Server& srv, http::ResponseWriter& w, http::Request& r) {
  // One rule serves two kinds of caller, and the path decides how a refusal looks: a JSON 403 for
  // the API rows, adminOnly's own answer for the page and its forms.
  if (std::string_view(r.Path()).starts_with("/api/")) {
    if (!apiUser(r).InstanceAdmin) {
      writeJSON(w, 403, nlohmann::json{{"message", "instance admin only"}});
      return false;
    }
  } else if (!adminOnly(w, r)) {
    return false;
  }
  // Asked after the sign-in check, so someone who is not an administrator is refused before the
  // answer tells whether CI is on.
  if (!ciRunner(srv)) {
    http::WriteError(w, tr(r, "rui.ciOff"), 404);
    return false;
  }
  return true;
}

// The page around the panel, with the draft of a form of the page that the panel took first.
void layout(Server& srv, http::ResponseWriter& w, http::Request& r, const std::string& title,
            const std::string& panel, std::optional<FormDraft> draft) {
  View v = srv.view(w, r, title);
  // Without a handed-on draft the view keeps whatever srv.view gave it.
  if (draft) v.Draft = std::move(draft);
  v.Page = "adminrunner";
  v.Set("Wide", true);
  // The panel arrives as finished markup and goes in unescaped, so the code that builds it has to
  // escape its values.
  v.Set("RunnerUI", tmpl::TrustedHtml(panel));
  // A failed listing counts as an empty one: the panel still shows, just without global runners.
  auto global = store::ListRunners(*srv.Store, r.Context(), store::RunnerOwner::kGlobal, 0)
                    .value_or(std::vector<store::Runner>{});
  v.Set("RunnerList", runnerViewsValue(runnerViews(global, base::Now())));
  v.Set("NewRunnerToken", takeRunnerOnce(srv, w, r, "/admin"));
  srv.render(w, "adminrunner", std::move(v));
}

}  // namespace

runnercfg::RunnerStatus builtinStatus(Server& srv) {
  runnercfg::RunnerStatus s;
  s.Kind = "builtin";
  auto ci = ciRunner(srv);
  // The fallback name is used when CI is off; otherwise BuiltinName is taken as it comes.
  s.Name = ci ? ci->BuiltinName() : "Wendrix runner";
  // The version is the first 8 characters of the installed SHA, and stays unset when no status can
  // be read.
  if (auto st = update::ReadStatus(srv.StateDir)) s.Version = st->SHA.substr(0, 8);
  s.ServerURL = srv.Cfg.BaseURL;
  // Docker is asked again on every call, under a background context, so a request that ends does
  // not cut the ping short.
  s.Docker = runnercfg::PingDocker(base::Context::Background(), srv.Cfg.CI.Docker);
  s.Online = s.Docker.Reachable;
  s.LastContact = std::chrono::system_clock::now();
  return s;
}

// The hooks hold the server by reference, so the handler must not outlive it. They also share one
// draft slot, so a handler used for two requests would mix up their drafts.
runnercfg::Handler runnerAdmin(Server& srv) {
  runnercfg::Handler h;
  h.Prefix = "/admin/runner";
  h.APIBase = "/api/v1/admin/runner";
  h.SettingsFile = &runnerSettingsFile(srv);
  h.Default = runnerBaseSettings(srv);
  auto ci = ciRunner(srv);
  h.Jobs = ci ? ci->Jobs : nullptr;
  // With CI off an empty tracker stands in, so Jobs is never null.
  if (!h.Jobs) h.Jobs = std::make_shared<runnercfg::Tracker>();
  const std::string storage = srv.StoragePath();
  h.WorkDir = storage.empty() ? srv.StateDir : storage;
  h.BasePresets = srv.Cfg.CI.ImageOverrides().value_or(std::map<std::string, images::Override>{});
  h.Apply = [&srv](const runnercfg::Settings& s) { return applyBuiltin(srv, s); };
  h.StatusOf = [&srv] { return builtinStatus(srv); };
  h.Lang = [](http::Request& r) { return langOf(r); };
  // The flag is ignored: the same rule holds whatever its value.
  h.Auth = [&srv](http::ResponseWriter& w, http::Request& r, bool) { return panelAuth(srv, w, r); };
  h.CSRF = [](http::Request& r) {
    // A visitor who is not signed in gets an empty token, which CheckCSRF below refuses.
    return std::pair<std::string, std::string>("csrf", who(r).OK ? who(r).Session.CSRF : "");
  };
  h.CheckCSRF = [](http::Request& r) {
    const principal& p = who(r);
    const std::string sent = r.PostFormValue("csrf");
    // The test for an empty value matters on its own: without it a form that lacks the field would
    // match a session whose token is empty.
    return p.OK && !sent.empty() && sent == p.Session.CSRF;
  };
  // The handler serves one request: a draft taken for its page that is not the panel's own (the
  // rename form of a runner below it) is handed on to the page around it.
  auto taken = std::make_shared<std::optional<FormDraft>>();
  h.Layout = [&srv, taken](http::ResponseWriter& w, http::Request& r, const i18n::Lang&,
                           const std::string& title, const std::string& panel) {
    layout(srv, w, r, title, panel, std::move(*taken));
  };
  h.DocsURL = "/help/runners#ingebouwde-runner";
  // The panel's settings and preset forms hold no secret: every field comes back.
  h.KeepDraft = [&srv](http::ResponseWriter& w, http::Request& r, std::string_view form,
                       std::string_view to) {
    // The prefix marks a draft as the panel's own: form "x" is stored as "panel-x", and TakeDraft
    // cuts the 6 characters off again to give "x".
    keepDraft(r, "panel-" + std::string(form), {"*"});
    saveDraft(srv, w, r, to);
  };
  h.TakeDraft = [&srv, taken](
                    http::ResponseWriter& w,
                    http::Request& r) -> std::optional<std::pair<std::string, http::Values>> {
    *taken = takeDraft(srv, w, r);
    // Another form's draft stays in the shared slot, where Layout picks it up.
    if (!*taken || !(*taken)->Form.starts_with("panel-")) return std::nullopt;
    FormDraft mine = std::move(**taken);
    // Moving the draft out leaves the optional filled with an emptied draft, so it is reset;
    // otherwise Layout would put that husk into the view.
    taken->reset();
    return std::pair{mine.Form.substr(6), std::move(mine.Fields)};
  };
  return h;
}

void adminRunnerPanel(Server& srv, http::ResponseWriter& w, http::Request& r) {
  runnercfg::Handler h = runnerAdmin(srv);
  http::Router router;
  h.Mount(router, false);
  router.ServeHTTP(w, r);
}

void apiAdminRunnerStatus(Server& srv, http::ResponseWriter& w, http::Request& r) {
  runnerAdmin(srv).APIStatus(w, r);
}

void apiAdminRunnerSettings(Server& srv, http::ResponseWriter& w, http::Request& r) {
  runnerAdmin(srv).APISettings(w, r);
}

void apiAdminRunnerJobs(Server& srv, http::ResponseWriter& w, http::Request& r) {
  runnerAdmin(srv).APIJobs(w, r);
}

// Pause and resume share APIPause; the flag tells them apart, true here and false in the resume
// row.
void apiAdminRunnerPause(Server& srv, http::ResponseWriter& w, http::Request& r) {
  runnerAdmin(srv).APIPause(w, r, true);
}

void apiAdminRunnerResume(Server& srv, http::ResponseWriter& w, http::Request& r) {
  runnerAdmin(srv).APIPause(w, r, false);
}

}  // namespace wendrix::server
