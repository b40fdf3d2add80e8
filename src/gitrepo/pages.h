// Pages of a repository's long lists: its branches, its tags and one folder's entries. Each page
// is read by one git run whose output streams past and of which only the page is held, however
// long the list; the details of the rows shown are read afterwards for those rows alone. Uses
// base.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "gitrepo/read.h"

namespace wendrix::gitrepo {

enum class RefKind { kBranches, kTags };
// kNewest: by creator date, newest first, then by name; kName: by name (git's order).
enum class RefOrder { kNewest, kName };

// One branch or tag of a listing: its short name and its creator date (seconds since 1970).
struct RefRow {
  std::string Name;
  std::int64_t Unix = 0;
};

struct RefPage {
  std::vector<RefRow> Rows;  // At most the limit, from the offset on.
  std::int64_t Total = 0;    // Every row that keep took, on every page.
};

// The rows keep takes (all when keep is empty), in the order, from the offset on: at most limit
// of them, and how many there are in all. No history: an empty page.
Result<RefPage> ListRefPage(const base::Context& ctx, std::string_view git, const std::string& dir,
                            RefKind kind, RefOrder order,
                            const std::function<bool(const RefRow&)>& keep, std::size_t offset,
                            std::size_t limit);

// Whether the lower-cased name holds the lower-cased text (ASCII letters folded): the name
// filter of the branch and tag lists.
bool NameHolds(std::string_view name, std::string_view text);

// How many branches or tags the repository has, counted as git lists them, none held.
Result<std::int64_t> CountRefs(const base::Context& ctx, std::string_view git,
                               const std::string& dir, RefKind kind);

// The branches and tags of exactly these short names (at most 100 are asked; a name that is no
// branch or tag is left out), in the order of the names: one git run.
Result<std::vector<BranchTip>> BranchTipsNamed(const base::Context& ctx, std::string_view git,
                                               const std::string& dir,
                                               const std::vector<std::string>& names);
Result<std::vector<TagInfo>> TagsNamed(const base::Context& ctx, std::string_view git,
                                       const std::string& dir,
                                       const std::vector<std::string>& names);

// One page of a folder's entries in git's order (the root when path is empty): at most limit
// from the offset on, how many the folder holds, and besides every entry `also` takes wherever
// it lies (a README found on any page). A missing path or revision is git's error.
struct TreePage {
  std::vector<Entry> Entries;
  std::int64_t Total = 0;
  std::vector<Entry> Also;
};
Result<TreePage> ListTreePage(const base::Context& ctx, std::string_view git,
                              const std::string& dir, const std::string& rev,
                              const std::string& path, std::size_t offset, std::size_t limit,
                              const std::function<bool(const Entry&)>& also = {});

}  // namespace wendrix::gitrepo
