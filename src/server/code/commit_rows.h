// Commits as lists show them (commit_rows.cpp): the author matched to a user by e-mail, else to
// the user who pushed the commit, with an avatar or an identicon, and the commit's newest
// pipeline. The commit list, the commit page, the overview and its graph share them. Uses
// store and CI's pipeline rows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "gitrepo/read.h"
#include "server/ci/pipeline_rows.h"
#include "store/pushers.h"
#include "store/users.h"
#include "tmpl/value.h"

namespace wendrix::server {

class Server;

// A commit as lists show it, with its author matched to a user.
struct CommitRow {
  std::string SHA, Short;
  std::string Author;  // The matched user's name, else the pusher's, else the commit's.
  std::string Who;     // Display name.
  std::string Date, Subject, Body;
  bool Cut = false;     // The message is longer than Subject and Body: a bound cut it.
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
