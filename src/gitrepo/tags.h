// Tags of a bare repository: the detailed listing for the tags page, creating tags for a user
// (light or annotated) and annotated release tags for the server, deleting them, and the two
// guards that decide whether a tag name or a typed revision may reach git at all. Tags are
// written straight into the bare repository, not pushed, so the pre-receive hook is not
// involved: who may do what is the callers' decision, made before they call. Uses base, names
// and the scratch environment of commit.h.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "gitrepo/read.h"
#include "gitrepo/ref_changes.h"

namespace wendrix::gitrepo {

// Every tag, newest first (by creator date, then by name), with the message of each annotated
// tag; read with one git run.
Result<std::vector<TagInfo>> ListTags(const base::Context& ctx, std::string_view git,
                                      const std::string& dir);

// True when refs/tags/<name> exists; false without running git for a name usableTag refuses.
bool HasTag(const base::Context& ctx, std::string_view git, const std::string& dir,
            const std::string& name);

// A tag made by a user on the commit the revision names: light when the trimmed message is
// empty, annotated (tagger: the actor) otherwise. Errors in this order: the tag-name rule of
// names::ValidTag, "err.tagRef" (a revision refused by resolveCommit), "err.tagExists",
// "err.tagIsBranch" (a branch has the name, or got it while this ran: a branch and a tag never
// share one), "err.tagLong"
// (a message over 5000 bytes); then git's own text.
// The tag made is reported (refs/tags/<name> and the id it was given).
Result<RefChanges> CreateTag(const base::Context& ctx, std::string_view git, const std::string& dir,
                             const std::string& name, const std::string& revision,
                             std::string_view message, std::string_view actor_name,
                             std::string_view actor_email);

// "err.tag" for a name usableTag refuses, "err.tagMissing" for a tag that does not exist, else
// git's text when the deletion fails.
Status DeleteTag(const base::Context& ctx, std::string_view git, const std::string& dir,
                 const std::string& name);

// An annotated release tag on the commit. When the tagger's name or e-mail is blank, the tag
// is made by "Wendrix" with the no-reply address instead. The caller has checked the name and
// that the id is a commit; "err.tagIsBranch" when a branch has the name (also one made while
// this ran), git's text on any other failure (also for a tag that exists). The tag made is
// reported.
Result<RefChanges> Tag(const base::Context& ctx, std::string_view git, const std::string& dir,
                       const std::string& name, const std::string& commit, std::string_view message,
                       std::string_view tagger_name, std::string_view tagger_email,
                       std::string_view noreply_email);

// The guard for tag names that reach git: "err.tag" (with the name) for an empty name, one
// over 200 bytes, one that begins with "-" or "/" or ends with "/", holds "..", "//" or "@{",
// a blank, tab, carriage return, line feed, backslash or one of ~ ^ : ? * [.
Status usableTag(std::string_view name);

// The guard for revisions a user typed: trimmed, then refused with "err.tagRef" (argument: the
// trimmed revision) when empty, beginning with "-", holding "..", white space or a backslash,
// or reading no commit (ResolveRevision: its commit, its branch before its tag, then its parent
// steps; nothing else). Gives the commit's full id.
Result<std::string> resolveCommit(const base::Context& ctx, std::string_view git,
                                  const std::string& dir, std::string_view revision);

}  // namespace wendrix::gitrepo
