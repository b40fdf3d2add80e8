// Personal access token scopes and the scope classes that API routes require, and the rule
// for CI secret names.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace wendrix::access {

// What an API route requires. Values outside 0..7 pass nothing.
enum class ScopeClass : int {
  kNone = 0,
  kAPIRead = 1,
  kAPIWrite = 2,
  kRepoRead = 3,
  kRepoWrite = 4,
  kAdmin = 5,
  kRunnersRead = 6,
  kRunnersWrite = 7,
};

// The set of scope names of one token. Names outside the five known ones may be present (read
// from a stored row) and satisfy no rule.
class Scopes {
 public:
  Scopes() = default;
  explicit Scopes(std::set<std::string> names) : names_(std::move(names)) {}

  bool Has(std::string_view name) const { return names_.find(std::string(name)) != names_.end(); }
  // The names in byte order.
  std::vector<std::string> List() const { return {names_.begin(), names_.end()}; }

  bool APIWrite() const { return Has("api"); }
  bool APIRead() const { return Has("api") || Has("read_api"); }
  bool RepoWrite() const { return Has("api") || Has("write_repository"); }
  bool RepoRead() const { return Has("api") || Has("write_repository") || Has("read_repository"); }
  bool Allows(ScopeClass c) const;

  bool operator==(const Scopes& o) const = default;

 private:
  std::set<std::string> names_;
};

// The scopes chosen when a token is issued, checked, with the text to store in its row: the
// known names sorted by byte order and joined by ",". No names (or only blank ones) mean "api".
// An unknown name fails with "err.scopeName" (argument: the trimmed entry).
struct ParsedScopes {
  std::string stored;
  Scopes scopes;
};
Result<ParsedScopes> ParseScopes(const std::vector<std::string>& requested);

// The set read back from a token row's stored text; an empty text means {api}.
Scopes StoredScopes(std::string_view stored);

// A CI secret name: 1 to 80 bytes ("err.secretLen"), a letter or "_" followed by letters,
// digits and "_" ("err.secretForm" with the name).
Status ValidSecretName(std::string_view name);

}  // namespace wendrix::access
