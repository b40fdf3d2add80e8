// What one change of a repository's refs moved, as the change itself tells it: a push's own
// updates (push_record.h) or the one ref an operation of the server names with its expected old
// id. Never a comparison of all refs before and after, which would also take in what others
// moved meanwhile. Uses nothing but the standard library.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

namespace wendrix::gitrepo {

// The ids of the changed refs before and after the change, by full ref name: a created ref has
// no entry before, a deleted one none after; a ref the change left where it was has neither.
struct RefChanges {
  std::unordered_map<std::string, std::string> before, after;
  bool empty() const { return before.empty() && after.empty(); }
  // Records that ref moved from old_id to new_id; an empty or all-zero id is none. A ref whose
  // ids are the same is left out.
  void Add(const std::string& ref, std::string_view old_id, std::string_view new_id);
};

}  // namespace wendrix::gitrepo
