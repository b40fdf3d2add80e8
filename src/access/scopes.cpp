/*
 * Turns scope names into a sorted set and decides which route classes that set opens. Names chosen
 * for a token pass through ParseScopes, which refuses unknown ones; a stored row passes through
 * StoredScopes, which keeps them. Scopes::Allows then tests the resulting set by name. Secret
 * names are checked apart from this, byte by byte.
 */
#include "access/scopes.h"

#include <algorithm>

#include "base/strings.h"

namespace wendrix::access {
namespace {

constexpr std::string_view kKnownScopes[] = {"api", "read_api", "read_repository",
                                             "write_repository", "runners"};

bool known(std::string_view name) {
  return std::find(std::begin(kKnownScopes), std::end(kKnownScopes), name) !=
         std::end(kKnownScopes);
}

// Compares the ranges itself, so the locale has no say and bytes above 127 are not letters.
bool asciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

bool Scopes::Allows(ScopeClass c) const {
  switch (c) {
    case ScopeClass::kNone:
      return true;
    case ScopeClass::kAPIRead:
      return APIRead();
    case ScopeClass::kAPIWrite:
      return APIWrite();
    case ScopeClass::kRepoRead:
      // read_api opens repository reading here, although RepoRead() alone does not count it.
      return APIRead() || RepoRead();
    case ScopeClass::kRepoWrite:
      return RepoWrite();
    case ScopeClass::kAdmin:
      return Has("api");
    case ScopeClass::kRunnersRead:
      return APIRead() || Has("runners");
    case ScopeClass::kRunnersWrite:
      return Has("api") || Has("runners");
  }
  return false;
}

Result<ParsedScopes> ParseScopes(const std::vector<std::string>& requested) {
  std::set<std::string> names;
  for (const std::string& entry : requested) {
    std::string name = base::Trim(entry);
    if (name.empty()) continue;
    if (!known(name)) return Fail(Error::Localised("err.scopeName", {base::Arg(name)}));
    // Duplicates collapse in the set: "runners", "api" and "api" are stored as "api,runners".
    names.insert(std::move(name));
  }
  if (names.empty()) return ParsedScopes{"api", Scopes({"api"})};
  // std::set keeps byte order, which is the stored order.
  std::string stored = base::Join(std::vector<std::string>(names.begin(), names.end()), ",");
  return ParsedScopes{std::move(stored), Scopes(std::move(names))};
}

Scopes StoredScopes(std::string_view stored) {
  std::set<std::string> names;
  for (const std::string& piece : base::Split(base::TrimView(stored), ",")) {
    std::string name = base::Trim(piece);
    // A row holding only an unknown name still gives a filled set, so the "api" default below does
    // not apply to it.
    if (!name.empty()) names.insert(std::move(name));
  }
  if (names.empty()) names.insert("api");
  return Scopes(std::move(names));
}

Status ValidSecretName(std::string_view name) {
  if (name.empty() || name.size() > 80) return Fail(Error::Localised("err.secretLen"));
  // The length check above makes name[0] readable; "_KEY1" passes, "1KEY" does not.
  bool ok = asciiLetter(name[0]) || name[0] == '_';
  for (char c : name.substr(1)) {
    ok = ok && (asciiLetter(c) || (c >= '0' && c <= '9') || c == '_');
  }
  if (!ok) return Fail(Error::Localised("err.secretForm", {base::Arg(name)}));
  return {};
}

}  // namespace wendrix::access
