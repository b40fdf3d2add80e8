// People (people.cpp): the public profile "/users/{username}" with its card, calendar,
// repositories and groups as far as the viewer may see them, the short address "/{name}", the
// trailing-slash redirects of profile and group addresses, and the display rows of commits
// with their author matched to a user by e-mail, else to the user who pushed the commit, with
// an avatar or an identicon. Uses store, activity, i18n and the page model.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "activity/activity.h"
#include "base/context.h"
#include "gitrepo/read.h"
#include "http/fwd.h"
#include "server/pipeline_rows.h"
#include "store/groups.h"
#include "store/pushers.h"
#include "store/repos.h"
#include "store/users.h"
#include "tmpl/value.h"

namespace wendrix::server {

class Server;

void profile(Server& srv, http::ResponseWriter& w, http::Request& r);
void userShort(Server& srv, http::ResponseWriter& w, http::Request& r);
void trimSlash(Server& srv, http::ResponseWriter& w, http::Request& r);

// The card that introduces a person on the profile page and the dashboard.
struct ProfileCard {
  store::User User;
  std::string Name;     // The display name, or the user name when that is blank.
  std::string Since;    // The creation date in the request's language; empty for none.
  std::string Bio;      // Trimmed.
  std::string URL;      // Absolute address of the profile.
  std::string Heading;  // "h1" on the profile, "h2" on the dashboard: the caller's.
  std::int64_t Repos = 0;
  std::int64_t Groups = 0;
  std::int64_t Contrib = 0;  // The calendar's total.
  bool Own = false;          // The viewer is this user.
};
struct ProfileParts {
  ProfileCard Card;
  std::vector<store::Repo> Repos;    // The user's own repositories the viewer may see.
  std::vector<store::Group> Groups;  // The user's groups the viewer may see.
};
ProfileParts profileCard(Server& srv, http::Request& r, std::int64_t viewer_id,
                         std::int64_t contrib, const store::User& user);
// The repositories the user owns (not through groups), in the store's push order, that the
// viewer (0: visitor) may see; a failed read gives none.
std::vector<store::Repo> ownedReposVisible(Server& srv, const base::Context& ctx,
                                           std::int64_t owner_id, std::int64_t viewer_id);
// The user's groups: public ones, and others where the signed-in viewer has a role.
std::vector<store::Group> groupsVisible(Server& srv, const base::Context& ctx, std::int64_t user_id,
                                        std::int64_t viewer_id);

// The page values of a card and a calendar.
tmpl::Value profileCardValue(const ProfileCard& card);
tmpl::Value heatValue(const activity::Calendar& cal);

// A commit as lists show it, with its author matched to a user.
struct CommitRow {
  std::string SHA, Short;
  std::string Author;  // The matched user's name, else the pusher's, else the commit's.
  std::string Who;     // Display name.
  std::string Date, Subject, Body;
  std::string When;     // Relative time.
  std::string UserURL;  // The page of the matched user or the pusher.
  std::string WhoURL;   // The page of the matched user.
  std::string Avatar;
  std::string Initial;
  std::string RawName;   // The commit's own author name, shown beside a pusher.
  std::string PushedBy;  // The pusher's user name in that case.
  std::string Ident;     // Identicon markup (trusted), for a row without a linked account.
  // The commit's newest pipeline (attachHeadPipeline); PipeID 0 for none.
  std::int64_t PipeID = 0;
  std::string PipeStatus, PipeLabel;  // Display status and its text.
  std::string PipeDuration;           // pipelineClock.
  std::vector<StageView> PipeStages;
  bool PipeLive = false, PipeFailed = false;
};
tmpl::Value commitRowValue(const CommitRow& row);

// The lookups of one presentCommits call: matched users and e-mails known to match nobody,
// keyed by the trimmed, lower-cased e-mail.
using EmailCache = std::unordered_map<std::string, store::User>;
using EmailMisses = std::unordered_set<std::string>;

std::vector<CommitRow> presentCommits(Server& srv, const base::Context& ctx, std::int64_t repo_id,
                                      const std::vector<gitrepo::Commit>& commits,
                                      std::string_view lang);
CommitRow oneCommit(Server& srv, const base::Context& ctx, std::string_view lang, EmailCache& cache,
                    EmailMisses& misses, const gitrepo::Commit& c, const store::Pusher& pusher);
std::optional<store::User> userForEmail(Server& srv, const base::Context& ctx,
                                        std::string_view email, EmailCache& cache,
                                        EmailMisses& misses);
CommitRow finishCommit(std::string_view email, std::string_view author, CommitRow row);
// The SVG of a 5x5 mirrored identicon drawn from the SHA-256 of the trimmed, lower-cased key.
std::string identiconSVG(std::string_view key);

}  // namespace wendrix::server
