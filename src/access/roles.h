// Member roles and what each may do. A role is a text; exactly four values mean something,
// ranked readonly < reporter < developer < maintainer, and every other text (the empty one
// included) is "no role". Comparisons are exact; only ParseRole folds case.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace wendrix::access {

class Role {
 public:
  Role() = default;
  explicit Role(std::string_view value) : value_(value) {}

  const std::string& Value() const { return value_; }
  // 1 to 4 for the four roles, 0 for anything else.
  int Rank() const;
  // "Readonly", "Reporter", "Developer", "Maintainer" or "None".
  std::string_view Label() const;
  // Whether this role ranks at least as high as the other; every role is at least "no role".
  bool AtLeast(const Role& other) const { return Rank() >= other.Rank(); }

  bool CanRead() const { return Rank() >= 1; }
  bool CanCreateIssue() const { return Rank() >= 1; }
  bool CanTriageIssue() const { return Rank() >= 2; }
  bool CanWriteCode() const { return Rank() >= 3; }
  bool CanManageSecrets() const { return Rank() >= 4; }
  bool CanManageSettings() const { return Rank() >= 4; }
  // Developers push to unprotected branches; only maintainers push to protected ones.
  bool CanPushBranch(bool protected_branch) const { return Rank() >= (protected_branch ? 4 : 3); }
  // Merging into a branch is allowed exactly when pushing to it is.
  bool CanMerge(bool protected_branch) const { return CanPushBranch(protected_branch); }

  bool operator==(const Role& o) const = default;

 private:
  std::string value_;
};

inline constexpr std::string_view kReadonly = "readonly";
inline constexpr std::string_view kReporter = "reporter";
inline constexpr std::string_view kDeveloper = "developer";
inline constexpr std::string_view kMaintainer = "maintainer";

// Parses a role typed by a person or sent in a form: blanks around it and case do not matter.
// Fails with "err.roleMissing" (empty) or "err.roleUnknown" (with the text as given).
Result<Role> ParseRole(std::string_view text);

}  // namespace wendrix::access
