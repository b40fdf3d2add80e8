/*
 * Files one ref update under its old id, its new id or both.
 */
#include "gitrepo/ref_changes.h"

#include "gitrepo/run.h"

namespace wendrix::gitrepo {

void RefChanges::Add(const std::string& ref, std::string_view old_id, std::string_view new_id) {
  const bool had = !allZero(old_id);
  const bool has = !allZero(new_id);
  if ((!had && !has) || (had && has && old_id == new_id)) return;
  // A repeated ref overwrites only the sides that have an id.
  if (had) before[ref] = std::string(old_id);
  if (has) after[ref] = std::string(new_id);
}

}  // namespace wendrix::gitrepo
