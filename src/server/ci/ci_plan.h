// Pipelines from pushes (ci_plan.cpp): planning turns a commit with a "wend-ci-cd.yml" into the
// job list of a new pipeline (the file and its includes read with git, the changed and existing
// files, the predefined variables, workflow rules and job selection); startPipeline stores the
// result, or a pipeline-file failure, withdraws the interruptible jobs of older pipelines on
// the ref and, for a new pipeline that is no failure, expires the manual jobs it supersedes.
// HoldPipeline tells the scheduler which pipelines must wait. The git helpers read the bare
// repository on the storage path. Uses ci, store, gitrepo and runner.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "ci/ci.h"
#include "store/ci/jobs.h"

namespace wendrix::store {
struct Pipeline;
struct Repo;
}  // namespace wendrix::store

namespace wendrix::server {

class Server;

// What planning hands to the caller: no jobs means no pipeline. The title is also given when
// the workflow rules refuse the pipeline.
struct PlannedPipeline {
  std::string Title;
  std::vector<store::NewJob> Jobs;
};

// Plans the pipeline of a commit on a full ref; stores nothing. An error is a pipeline file
// that cannot be used; a commit without the file, or with an empty one, has no jobs.
Result<PlannedPipeline> planPipeline(Server& srv, const base::Context& ctx, const store::Repo& repo,
                                     std::string_view sha, std::string_view ref,
                                     std::string_view source, std::string_view previous,
                                     const std::optional<ci::MRInfo>& mr);

// Plans and stores the pipeline of a commit; its id, or 0 when none was started (CI off, no
// storage, CI paused for the repository, no jobs, a store failure).
std::int64_t startPipeline(Server& srv, const base::Context& ctx, const store::Repo& repo,
                           std::string_view sha, std::string_view ref, std::string_view actor,
                           std::string_view source, std::string_view previous,
                           const std::optional<ci::MRInfo>& mr);

// Whether the scheduler leaves the pipeline alone for now: it is unfinished and an older
// pipeline of its repository and ref has a do-not-interrupt job running.
bool HoldPipeline(Server& srv, const store::Pipeline& p);

// One file of a commit, unchanged; a path that is empty, absolute or holds ".." is refused
// with "ci.err.rel".
Result<std::string> gitShow(const base::Context& ctx, std::string_view git, const std::string& dir,
                            std::string_view sha, std::string_view path);
// git with "-C dir" and the arguments: its output trimmed, or "" when git fails.
std::string gitOne(const base::Context& ctx, std::string_view git, const std::string& dir,
                   const std::vector<std::string>& args);
// gitOne split at line feeds; nothing for an empty output.
std::vector<std::string> gitLines(const base::Context& ctx, std::string_view git,
                                  const std::string& dir, const std::vector<std::string>& args);
// The files the commit changed against the previous id (empty or zeros: the first parent; no
// parent: every existing file); none when the diff fails.
std::optional<std::vector<std::string>> changedFiles(const base::Context& ctx, std::string_view git,
                                                     const std::string& dir, std::string_view sha,
                                                     std::string_view previous,
                                                     const std::vector<std::string>& existing);

}  // namespace wendrix::server
