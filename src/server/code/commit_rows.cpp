// Commits as lists show them: the author matched to a user by e-mail, else to the user who
// pushed the commit, with an avatar or an identicon.
#include "server/code/commit_rows.h"

#include <string>
#include <utility>

#include "base/crypto.h"
#include "base/format.h"
#include "base/strings.h"
#include "i18n/i18n.h"
#include "server/core/pagefuncs.h"
#include "server/core/server.h"
#include "store/store.h"

namespace wendrix::server {

// Tries the two containers before the store, so a list in which one address recurs asks the store
// about it once. A store answer without a user goes into misses; without that, each commit by an
// unknown author would repeat the query.
std::optional<store::User> userForEmail(Server& srv, const base::Context& ctx,
                                        std::string_view email, EmailCache& cache,
                                        EmailMisses& misses) {
  if (srv.Store == nullptr) return std::nullopt;
  // Both containers use this normalised key, so spellings that differ only in case or outer spaces
  // share one entry.
  std::string key = base::ToLower(base::Trim(email));
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  if (misses.contains(key)) return std::nullopt;
  auto user = store::UserByGitEmail(*srv.Store, ctx, key);
  if (user) {
    cache.emplace(key, *user);
  } else {
    misses.insert(key);
  }
  return user;
}

// Starts from the commit's own fields, then lets the first match overwrite them: the user found by
// e-mail, else the pusher. finishCommit fills what is still blank.
CommitRow oneCommit(Server& srv, const base::Context& ctx, std::string_view lang, EmailCache& cache,
                    EmailMisses& misses, const gitrepo::Commit& c, const store::Pusher& pusher) {
  CommitRow row;
  row.SHA = c.SHA;
  row.Short = c.Short;
  row.Author = c.Author;
  row.Date = c.Date;
  row.Subject = c.Subject;
  row.Body = c.Body;
  row.Cut = c.Cut;
  row.When = i18n::Ago(i18n::Parse(lang), c.Unix);
  row.Initial = initialOf(c.Author);
  if (auto user = userForEmail(srv, ctx, c.Email, cache, misses)) {
    row.Author = user->Username;
    row.Who = base::Trim(user->DisplayName);
    if (row.Who.empty()) row.Who = user->Username;
    row.UserURL = row.WhoURL = userPage(user->Username);
    row.Avatar = user->AvatarURL;
    // WhoURL and Who stay empty here, since pushing a commit does not prove having written it.
    // finishCommit therefore shows the commit's author name and draws an identicon.
    row.Initial = initialOf(user->Username);
  } else if (pusher.UserID != 0 && !pusher.Username.empty()) {
    row.Author = pusher.Username;
    row.UserURL = userPage(pusher.Username);
    row.Avatar = pusher.AvatarURL;
    row.Initial = initialOf(pusher.Username);
    std::string raw = base::Trim(c.Author);
    // Commit author "Ann" pushed by "ann" counts as the same name and sets neither field; "Ann
    // Lee" pushed by "ann" sets both.
    if (!raw.empty() && base::ToLower(raw) != base::ToLower(pusher.Username)) {
      row.RawName = raw;
      row.PushedBy = pusher.Username;
    }
  }
  return finishCommit(c.Email, c.Author, std::move(row));
}

CommitRow finishCommit(std::string_view email, std::string_view author, CommitRow row) {
  if (base::Trim(row.Who).empty()) {
    row.Who = base::Trim(author);
    if (row.Who.empty()) row.Who = row.Author;
  }
  // An empty WhoURL is the sign that no user matched the e-mail. The identicon is keyed by e-mail
  // first, so one address keeps its picture under different author names.
  if (row.WhoURL.empty()) {
    std::string key = base::Trim(email);
    row.Ident = identiconSVG(key.empty() ? row.Who : key);
  }
  return row;
}

// Returns one row per commit in the same order; presentGraph pairs rows with its own by index and
// relies on this. Pushers are fetched in one query for all SHAs.
std::vector<CommitRow> presentCommits(Server& srv, const base::Context& ctx, std::int64_t repo_id,
                                      const std::vector<gitrepo::Commit>& commits,
                                      std::string_view lang) {
  std::vector<std::string> shas;
  for (const gitrepo::Commit& c : commits) {
    if (!c.SHA.empty()) shas.push_back(c.SHA);
  }
  store::PusherMap pushers;
  if (srv.Store != nullptr && repo_id != 0 && !shas.empty()) {
    // A failed pusher lookup counts as no pushers known, so the list still appears.
    pushers = store::PushersBySHA(*srv.Store, ctx, repo_id, shas).value_or(store::PusherMap{});
  }
  EmailCache cache;
  EmailMisses misses;
  std::vector<CommitRow> rows;
  rows.reserve(commits.size());
  for (const gitrepo::Commit& c : commits) {
    auto p = pushers.find(c.SHA);
    rows.push_back(oneCommit(srv, ctx, lang, cache, misses, c,
                             p == pushers.end() ? store::Pusher{} : p->second));
  }
  return rows;
}

tmpl::Value commitRowValue(const CommitRow& row) {
  return tmpl::Value(tmpl::Map{{"SHA", row.SHA},
                               {"Short", row.Short},
                               {"Author", row.Author},
                               {"Who", row.Who},
                               {"Date", row.Date},
                               {"Subject", row.Subject},
                               {"Body", row.Body},
                               {"Cut", row.Cut},
                               {"When", row.When},
                               {"UserURL", row.UserURL},
                               {"WhoURL", row.WhoURL},
                               {"Avatar", row.Avatar},
                               {"Initial", row.Initial},
                               {"RawName", row.RawName},
                               {"PushedBy", row.PushedBy},
                               {"Ident", tmpl::TrustedHtml(row.Ident)},
                               {"PipeID", row.PipeID},
                               {"PipeStatus", row.PipeStatus},
                               {"PipeLabel", row.PipeLabel},
                               {"PipeDuration", row.PipeDuration},
                               {"PipeStages", stageViewsValue(row.PipeStages)},
                               {"PipeLive", row.PipeLive},
                               {"PipeFailed", row.PipeFailed}});
}

std::string identiconSVG(std::string_view key) {
  // The modulus that picks the colour must equal the number of entries here.
  static constexpr std::string_view kPalette[] = {"#1f6feb", "#146c43", "#9f2d2d", "#8a5a00",
                                                  "#6f42c1", "#0f766e", "#b45309"};
  const std::string digest = base::Sha256(base::ToLower(base::Trim(key)));
  // The cast matters where char is signed: a negative byte would give a negative remainder and
  // index outside the palette.
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(digest[i]); };
  const std::string_view colour = kPalette[byte(0) % 7];
  std::string svg = R"(<svg class="avatar ident" viewBox="0 0 5 5" aria-hidden="true">)"
                    R"(<rect width="5" height="5" fill="#eef2f7"/>)";
  auto cell = [&](int x, int y) {
    svg += base::Sprintf(R"(<rect x="%d" y="%d" width="1" height="1" fill="%s"/>)", x, y, colour);
  };
  // Byte 0 chose the colour; bytes 1 to 15 decide the fifteen cells of the left three columns, an
  // even byte filling its cell.
  bool any = false;
  std::size_t next = 1;
  for (int y = 0; y < 5; ++y) {
    for (int x = 0; x < 3; ++x) {
      // next advances for empty cells too, so cell (x, y) depends on byte 1 + 3y + x: x = 2, y = 1
      // reads byte 6.
      if ((byte(next++) & 1) != 0) continue;
      any = true;
      cell(x, y);
      // Columns 0 and 1 are mirrored to 4 and 3. Column 2 is its own mirror and would otherwise be
      // drawn twice.
      if (x < 2) cell(4 - x, y);
    }
  }
  // Fifteen odd bytes would leave only the background, so the centre cell is filled.
  if (!any) cell(2, 2);
  svg += "</svg>";
  return svg;
}

}  // namespace wendrix::server
