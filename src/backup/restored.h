// Backups: the database of a restore archive judged before it replaces the live one. It is
// first rewritten to hold the product's own schema only, so no trigger, view or other part of
// the archive's schema ever runs in the live database. Every name in it that becomes a folder
// of the data disk must pass the rule that creating it applies, every stored file path must lie
// in its own folder of the data disk, and every stored ref name, pattern and branch filter must
// pass the rule that admits it, so that no row can make the server use a folder, serve a file
// or hand git an argument that the restore did not check. No stored text may be longer than its
// field's limit, as the operations that write it bound it. Uses names, store and webhook.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "store/outside.h"

namespace wendrix::backup {

// Refuses the database at db (a staged copy) when a user name, group path or repository name
// breaks its naming rule, when a release asset's or an artifact's stored path does not lie
// inside "releases" or "artifacts" of the data disk at data_dir ("" without a data disk: no
// stored path passes), or when a stored ref name breaks the rule that admits it (default
// branches, merge request branches, pipeline refs, release tags, protected patterns, webhook
// branch filters), a stored value breaks the rule of its field (a label's colour, a due date,
// what a merged request merged), or a repository holds more protected patterns of a kind than
// adding them allows. The error names the table, the column and the value. Changes nothing.
Status CheckRestoredDatabase(const std::string& db, const std::string& data_dir);

// Every stored text and its bound: the limit that the operations writing the field take, or,
// where they take none of their own, the one its kind gives (a word of a closed set, a time, a
// hash, a name, a ref name or path, an address, a document). A restore refuses a row with a
// longer value, naming the field.
std::span<const store::FieldLimit> RestoredFieldLimits();

// Rewrites the staged database at db to the product's own schema (store::KeepOwnSchema, which
// refuses a text past its limit in RestoredFieldLimits before it reads it), telling left_out of
// each thing that stayed behind ("trigger <name>", "column <table>.<name>", ...), then judges it
// with CheckRestoredDatabase.
Status PrepareRestoredDatabase(const std::string& db, const std::string& data_dir,
                               const std::function<void(std::string_view)>& left_out);

// Whether a stored path names a file strictly below folder: in clean form (no "." or ".."
// segment, no doubled or trailing "/", no NUL), and inside the folder once both are made
// absolute against the working folder, as opening them does.
bool StoredPathInside(std::string_view stored, std::string_view folder);

// The rules a stored ref name passes, as the product admits them:
// A branch of a merge request or a repository's default branch: a name git takes for a branch
// ("refs/heads/" and the name passes git's ref-format rules) that does not begin with "-".
bool StoredBranch(std::string_view name);
// A pipeline's ref: "refs/heads/" and a name git takes for a branch (a push may make one that
// begins with "-"), "refs/tags/" and a tag a push may make (not beginning with "-"), or a
// branch name alone as StoredBranch admits it (readers take a short ref for a branch).
bool StoredPipelineRef(std::string_view ref);
// A release's tag: a tag name the system creates (names::ValidTag, whose refusal of git's own
// ref names came after releases of such tags could be made) that git takes as a tag.
bool StoredReleaseTag(std::string_view tag);

}  // namespace wendrix::backup
