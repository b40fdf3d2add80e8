// Description templates: the ready-made descriptions a repository keeps as Markdown files in
// ".wendrix/<kind folder>" and ".gitlab/<kind folder>" at a revision, found by name or as the
// default one, and the placeholders of a merge request's description expanded from its branches
// and commits. Reads the repository through gitrepo only; keeps no state. Uses gitrepo and base.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace wendrix::desctpl {

// The largest template file read, and how much of it a template keeps (cut at a character
// boundary).
inline constexpr std::int64_t kReadLimit = 100000;
inline constexpr std::size_t kBodyMax = 20000;

struct Template {
  std::string Name;  // The file name without ".md".
  std::string Body;
};

// One commit as the placeholders see it, filled by the caller from the commit messages.
struct Commit {
  std::string Subject;
  std::string Body;  // The message after the subject.
  std::string Author;
  std::string Email;
  bool Merge = false;  // More than one parent.
  bool Cut = false;    // The message was cut: its subject or body is longer than kTextMax.
};

// Subjects and bodies longer than this make a commit unusable, and bodies longer than this are
// not searched for co-authors; the caller reads messages no further than this.
inline constexpr std::size_t kTextMax = 10000;

// The answer for a kind other than "issue" and "mr": "onbekend sjabloon".
extern const Error kindError;

// The templates of the kind ("issue" or "mr") at the revision: ".wendrix" before ".gitlab",
// the first of a name winning; only regular files ending in exactly ".md" whose name is usable
// and whose content is text. A template named "Default" in any case comes first, the others by
// their lower-cased names. A missing folder, an unreadable file or a bad name only leave
// templates out; the one failure is kindError.
Result<std::vector<Template>> List(const base::Context& ctx, std::string_view git,
                                   const std::string& dir, const std::string& rev,
                                   std::string_view kind);

// The template of that name (trimmed): an exact match, else the only one that matches in any
// case; none for an empty name, for no match and for several.
std::optional<Template> Find(const std::vector<Template>& list, std::string_view name);
// The first template named exactly "Default", else the first named so in any case.
std::optional<Template> Default(const std::vector<Template>& list);

// Replaces the placeholders %{source_branch}, %{target_branch}, %{first_commit},
// %{first_multiline_commit}, %{all_commits}, %{co_authored_by} and %{closes_issue} in one pass
// from left to right, so text a value brings in is never expanded again. Only the first 100
// commits count.
std::string Expand(std::string_view text, std::string_view source, std::string_view target,
                   const std::vector<Commit>& commits);

}  // namespace wendrix::desctpl
