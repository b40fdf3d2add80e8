// Event enrichment (enrich.cpp): producers fill the few facts they know, and dispatch fills the
// rest before delivery through enrichEvent (the dispatcher's Enrich): a pipeline event gets the
// pipeline and every job with its masked log tail, a push event its newest commits with their
// changed files, a merge-request event its reviewers, comments, diff totals and newest commits.
// Beside it the addresses events link to and the small texts they share. Nothing here fails
// towards its caller: a step that cannot be done leaves its part of the event as it was. Uses
// store, gitrepo, issueops (commit texts) and webhook.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/time.h"
#include "gitrepo/read.h"
#include "store/repos.h"
#include "webhook/event.h"

namespace wendrix::server {

class Server;

// At most this many commits go into a push or merge-request event, the newest.
inline constexpr int kEventCommits = 20;

webhook::Event enrichEvent(Server& srv, const base::Context& ctx, const store::Repo& repo,
                           webhook::Event ev);
void fillPipelineEvent(Server& srv, const base::Context& ctx, webhook::Event& ev,
                       const store::Repo& repo);
void fillPushEvent(Server& srv, const base::Context& ctx, webhook::Event& ev,
                   const store::Repo& repo);
void fillMREvent(Server& srv, const base::Context& ctx, webhook::Event& ev,
                 const store::Repo& repo);

// The commit as events carry it, with its changed files when git can read them.
webhook::CommitInfo commitInfo(Server& srv, const base::Context& ctx, const store::Repo& repo,
                               const gitrepo::Commit& commit);

// The values to hide in job logs read for the repository: its own secrets and its group's,
// protected and write-only ones included; a scope that cannot be read adds nothing.
std::vector<std::string> maskSecrets(Server& srv, const base::Context& ctx,
                                     const store::Repo& repo);

// Page addresses: the base URL without trailing "/", then the path as it is.
std::string pipelineURL(std::string_view base, const store::Repo& repo, std::int64_t pipeline);
std::string commitURL(std::string_view base, const store::Repo& repo, std::string_view sha);
std::string mrURL(std::string_view base, const store::Repo& repo, std::int64_t number);
std::string releasesURL(std::string_view base, const store::Repo& repo);
std::string assetURL(std::string_view base, const store::Repo& repo, std::string_view tag,
                     std::string_view name);
// API addresses, each variable part escaped as one path segment.
std::string commitDiffAPIURL(std::string_view base, std::string_view sha, const store::Repo& repo);
std::string mrDiffAPIURL(std::string_view base, std::int64_t number, const store::Repo& repo);
std::string jobLogAPIURL(std::string_view base, std::int64_t job, const store::Repo& repo);
// Letters, digits and "-_.~$&+:=@" stay; every other byte becomes %XX.
std::string escapeSegment(std::string_view s);

// A branch ref without "refs/heads/", a tag ref without "refs/tags/"; anything else whole.
std::string refName(std::string_view ref);
// "Name <e-mail>", the name alone, or the e-mail alone when there is no name.
std::string commitAuthor(const gitrepo::Commit& commit);
// Seconds from start to end to the millisecond; 0 when either is unset or end comes first.
double elapsedSeconds(base::Time start, base::Time end);

}  // namespace wendrix::server
