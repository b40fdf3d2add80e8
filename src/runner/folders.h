// The CI folders on the data disk that are named by a row's id: a repository's cache folder
// (<storage>/cache/<repo id>/) and a job's artifact folder (<storage>/artifacts/<job id>/). The
// store hands a deleted row's id to the next row, so each folder has an owner mark beside it
// (<id>.owner in the same parent) naming its owner by more than the id: the repository's
// creation time, the job's pipeline and that pipeline's creation time. A folder whose mark
// names another owner, or none, is never read and is removed before it is written. Uses base
// and store.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "store/repos.h"

namespace wendrix::store {
class Store;
}

namespace wendrix::runner {

// <storage>/artifacts, absolute: the folder that every artifact row's stored copy lies in.
std::string ArtifactsFolder(std::string_view storage);

// "repo <id> <creation time> <owner kind> <owner id>": the mark of a repository's cache folder.
std::string repoMark(const store::Repo& repo);
// "job <id> pipeline <pipeline id> <pipeline creation time>": the mark of an artifact folder.
std::string jobMark(std::int64_t job_id, std::int64_t pipeline_id, base::Time pipeline_created);

// The owner mark's path beside a folder: "<folder>.owner".
std::string markPath(const std::string& folder);
// Whether the folder's mark is mark.
bool markedBy(const std::string& folder, std::string_view mark);
// Makes the folder the owner's: a folder with another mark, or none, is removed with its mark;
// then the mark is written (the folder itself is left to the caller to make).
Status claimFolder(const std::string& folder, std::string_view mark);

// To be called by the web layer right after a repository's rows were deleted (as the bare
// repository is removed then): removes the repository's cache folder, and the artifact folders
// of every job that no longer exists, the deleted repository's jobs among them. A folder that
// cannot be removed is an error; the rest is still tried.
Status RemoveRepoCI(store::Store& st, const base::Context& ctx, const std::string& storage,
                    std::int64_t repo_id);

// serve's start: removes every cache folder and artifact folder (and every mark) that no
// repository or job owns. An artifact folder from before the marks that a job of its id
// still claims is kept. Returns how many folders were removed.
Result<int> SweepCIFolders(store::Store& st, const base::Context& ctx, const std::string& storage);
// The same, logged; its failure never stops the start.
void SweepCIFoldersAtStart(store::Store& st, const base::Context& ctx, base::Logger& log,
                           const std::string& storage);

}  // namespace wendrix::runner
