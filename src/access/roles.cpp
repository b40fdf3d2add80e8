/*
 * Ranks a role by exact comparison of its text, and both the label and the parser build on that
 * rank.
 */
#include "access/roles.h"

#include "base/strings.h"

namespace wendrix::access {

int Role::Rank() const {
  if (value_ == kReadonly) return 1;
  if (value_ == kReporter) return 2;
  if (value_ == kDeveloper) return 3;
  if (value_ == kMaintainer) return 4;
  return 0;
}

std::string_view Role::Label() const {
  switch (Rank()) {
    case 1:
      return "Readonly";
    case 2:
      return "Reporter";
    case 3:
      return "Developer";
    case 4:
      return "Maintainer";
  }
  return "None";
}

Result<Role> ParseRole(std::string_view text) {
  // Blank text ends up empty here and counts as missing, not unknown; " Developer " becomes
  // "developer", rank 3.
  std::string v = base::ToLower(base::TrimView(text));
  if (v.empty()) return Fail(Error::Localised("err.roleMissing"));
  Role r(v);
  if (r.Rank() == 0) return Fail(Error::Localised("err.roleUnknown", {base::Arg(text)}));
  return r;
}

}  // namespace wendrix::access
