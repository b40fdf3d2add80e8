// Separate runners as people manage them (runners.cpp): registration tokens shown once through
// a sealed cookie, the runner lists of the account page, a group's settings and the admin
// page, revocation (refused while the runner holds a doNotInterrupt job unless forced), the
// user's runner preference, a group's built-in-first option and its members' opt-ins, and
// the ten forms that change them. Uses store (runners, jobs), secretbox, the CI area
// (jobNames) and the settings guards of the repo area.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "http/fwd.h"
#include "store/ci/runners.h"
#include "store/groups.h"
#include "store/users.h"
#include "tmpl/value.h"

namespace wendrix::server {

class Server;
struct View;

// The cookie that hands a new registration token from its form to the page that shows it.
inline constexpr std::string_view kRunnerOnceCookie = "wendrix_runner_once";

// A runner as the pages list it.
struct RunnerView {
  std::int64_t ID = 0;
  std::string Name;
  bool Online = false;
  base::Time LastSeen{};
  base::Time Created{};
  std::string Version;
  bool Paused = false;
  bool Draining = false;
};
std::vector<RunnerView> runnerViews(const std::vector<store::Runner>& runners, base::Time now);
tmpl::Value runnerViewsValue(const std::vector<RunnerView>& views);

// Sets the one-shot cookie for the page at path (Max-Age 120 s), the token sealed with the
// instance key; takeRunnerOnce reads and clears it (empty when there is none or it does not
// open). A page that shows the token must not be stored: takeRunnerOnce marks the answer
// "Cache-Control: no-store" when it found one.
void setRunnerOnce(Server& srv, http::ResponseWriter& w, std::string_view path,
                   std::string_view token);
std::string takeRunnerOnce(Server& srv, http::ResponseWriter& w, const http::Request& r,
                           std::string_view path);

// Revokes the owner's runner; 409 "err.dniRunnerRevoke" naming its running doNotInterrupt
// jobs unless forced; the store's not-found error when the owner has no such runner.
Status revokeRunner(Server& srv, const base::Context& ctx, store::RunnerOwner kind,
                    std::int64_t owner_id, std::int64_t runner_id, bool force);
// What a form shows for a failed revocation: a refusal's own text, else "runner.missing".
std::string revokeErr(const http::Request& r, const Error& err);

// The account page's runner section: RunnerList, RunnerPref, NewRunnerToken.
void fillUserRunners(Server& srv, http::ResponseWriter& w, http::Request& r, View& v,
                     const store::User& user);
// A group's settings tab: GroupPath, RunnerList, BuiltinFirst, RunnerOptIn, OptInNames,
// NewRunnerToken.
void fillGroupRunners(Server& srv, http::ResponseWriter& w, http::Request& r, View& v,
                      const store::Group& group);

// "POST /settings/runners/token", ".../delete", ".../pref".
void userRunnerToken(Server& srv, http::ResponseWriter& w, http::Request& r);
void userRunnerDelete(Server& srv, http::ResponseWriter& w, http::Request& r);
void userRunnerPref(Server& srv, http::ResponseWriter& w, http::Request& r);
// "POST /groups/{path}/runners/token", ".../delete", ".../options", ".../optin".
void groupRunnerToken(Server& srv, http::ResponseWriter& w, http::Request& r);
void groupRunnerDelete(Server& srv, http::ResponseWriter& w, http::Request& r);
void groupRunnerOptions(Server& srv, http::ResponseWriter& w, http::Request& r);
void groupRunnerOptIn(Server& srv, http::ResponseWriter& w, http::Request& r);
// "POST /admin/runners/token", ".../delete", ".../update".
void globalRunnerToken(Server& srv, http::ResponseWriter& w, http::Request& r);
void globalRunnerDelete(Server& srv, http::ResponseWriter& w, http::Request& r);
void globalRunnerUpdate(Server& srv, http::ResponseWriter& w, http::Request& r);

}  // namespace wendrix::server
