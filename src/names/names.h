// Naming rules: which texts may be user names, group paths, repository names, branch names and
// tag names, which texts git takes as a ref name, and how a display name becomes a slug for a
// new repository or group. User names
// and group paths share the first segment of every repository path with the website's own
// top-level paths, so both refuse the same reserved words. Every rule returns a localisable
// error; none trims its input except Slug. Uses base.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace wendrix::names {

// 1 to 63 of a-z 0-9 _ -, starting with a letter or digit; not reserved ("err.userName").
Status ValidUsername(std::string_view name);
// 1 to 63 of a-z 0-9 _ -, starting with a letter; not reserved ("err.groupPath").
Status ValidGroupPath(std::string_view path);
// 1 to 63 of a-z A-Z 0-9 . _ -, starting with a letter or digit; not ending in ".git" in any
// case ("err.repoName").
Status ValidRepoName(std::string_view name);

enum class SlugKind { kRepo, kGroup };
// The slug of a display name: lower case, Latin letters folded to ASCII, runs of other
// characters joined into one "-", at most 63 bytes, and valid for its kind; otherwise
// "err.slug".
Result<std::string> Slug(SlugKind kind, std::string_view display_name);
// The same with the kind as a form gives it: "repo" or "group"; any other kind fails.
Result<std::string> Slug(std::string_view kind, std::string_view display_name);

// The names git gives refs of its own at the top of a repository, which it tries before tags
// and branches when it reads a name: HEAD and every upper-case name ending in "_HEAD"
// (FETCH_HEAD, ORIG_HEAD, MERGE_HEAD, CHERRY_PICK_HEAD, REVERT_HEAD, BISECT_HEAD, REBASE_HEAD,
// ...), a few others of its own, and "@", its short name for HEAD. A tag or branch of such a
// name makes every mention of that name ambiguous in every clone.
bool GitsOwnRefName(std::string_view name);

// A name that git would read as another ref than the branch or tag of that name: one that
// begins with "refs/" (the full ref name it spells) or with "heads/", "tags/" or "remotes/"
// (git tries "refs/" and the name before the tag and the branch of that name). A branch or tag
// so named would stand in for the ref it spells wherever that ref is named.
bool NamesAnotherRef(std::string_view name);

// A name spelled like a full object id: 40 or 64 hexadecimal digits, in either case. git reads
// such a text as that object whatever refs there are (and warns of a ref so named), and so does
// every page and API here: a branch or tag of such a name could never be read by its name.
bool SpellsObjectID(std::string_view name);

// A branch name the system creates or renames to (without "refs/heads/"): "err.branchName".
// Names git gives refs of its own (HEAD, FETCH_HEAD, ORIG_HEAD and the like), names that name
// another ref (NamesAnotherRef) and names spelled like a full object id are refused.
Status ValidBranch(std::string_view name);
// A tag name the system creates (without "refs/tags/"): "err.tag" for an empty name, one over
// 80 bytes, starting with "-", holding ".." or one of git's own ref names (HEAD, FETCH_HEAD,
// ORIG_HEAD and the like) or spelled like a full object id, "err.tagChar" for characters other than
// ASCII letters, digits,
// "-", "." and "_".
Status ValidTag(std::string_view name);

// Whether git takes the text as a ref name ("git check-ref-format --allow-onelevel"): no
// "/"-separated component empty, beginning with "." or ending in ".lock"; no "..", "@{",
// control character, blank or any of ~ ^ : ? * [ \; not ending in "." and not "@".
bool GitRefName(std::string_view name);

}  // namespace wendrix::names
