// Holding a tag while a release is published for it: ResolveTag reads what the tag points to,
// and HoldTagRef opens a ref transaction in a long-running "git update-ref --stdin" that
// verifies the tag still has the expected id and prepares, which takes git's lock file on the
// tag. While the hold lasts every other update of the tag (a push, a deletion) fails to take
// the lock; releasing aborts the transaction, so the hold itself never changes the tag. Uses
// base and names.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace wendrix::gitrepo {

// ResolveTag's answers for a tag that cannot carry a release.
extern const Error ErrSymbolicTag;   // "symbolic tag"
extern const Error ErrTagMissing;    // "tag missing"
extern const Error ErrTagNotCommit;  // "tag is not a commit"

// The kinds of a failed hold. An error of a kind reads as the kind's text and Is() the kind;
// TagRefDetail gives git's message that came with it.
extern const Error ErrTagRefBusy;        // "tag ref busy": another process holds the lock.
extern const Error ErrTagRefChanged;     // "tag ref changed": not at the expected id (or gone).
extern const Error ErrTagRefLockFailed;  // "tag ref lock failed"

// git's standard error carried by a hold's error; empty when there is none.
std::string TagRefDetail(const Error& err);

struct ResolvedTag {
  std::string name;    // The tag name.
  std::string ref;     // "refs/tags/" + name.
  std::string object;  // What the ref points to: the tag object, or the commit of a light tag.
  std::string commit;  // The tag peeled to its commit.
};

// The tag's ids, lower case, 40 or 64 hexadecimal digits. Errors: the tag-name rule of
// names::ValidTag, ErrSymbolicTag, ErrTagMissing, ErrTagNotCommit, or the context's error.
Result<ResolvedTag> ResolveTag(const base::Context& ctx, std::string_view git,
                               const std::string& dir, const std::string& tag);

class RefHold {
 public:
  struct Proc;
  RefHold();
  explicit RefHold(std::unique_ptr<Proc> proc);
  RefHold(RefHold&&) noexcept;
  RefHold& operator=(RefHold&&) noexcept;
  // A hold still held is released (aborted) here, so no transaction outlives its owner.
  ~RefHold();

  // Aborts the transaction and waits for git to end (at most 5 s, then 5 s more after the
  // terminate signal; a git that still runs then is killed). A second call does nothing.
  Status Release();

 private:
  std::unique_ptr<Proc> proc_;
};

// Locks refs/tags/<tag> at the expected id (40 or 64 hexadecimal digits, any case) until the
// hold is released. A tag locked by another process is retried every 20 ms for 5 s. Errors:
// the tag-name rule; ErrTagRefLockFailed for a malformed id, a lock still busy after 5 s, or a
// git that misbehaves; ErrTagRefChanged when the tag is no longer at the id; the context's
// error. No git process outlives a failed attempt.
Result<RefHold> HoldTagRef(const base::Context& ctx, std::string_view git, const std::string& dir,
                           const std::string& tag, std::string_view expected);

}  // namespace wendrix::gitrepo
