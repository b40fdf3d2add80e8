/*
 * Picks the README and the licence out of a folder listing in one pass, by comparing lower-case
 * names with two short lists and keeping the spelling of the tree.
 */
#include "server/repo/docs.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "base/strings.h"

namespace wendrix::server {

namespace {

// The position is the rank: 0 wins over 1 and 2.
constexpr std::array<std::string_view, 3> kReadmes = {"readme.md", "readme.markdown", "readme"};
constexpr std::array<std::string_view, 5> kLicenses = {"copying", "licence", "license",
                                                       "license.md", "license.txt"};

}  // namespace

bool isDocName(const gitrepo::Entry& e) {
  if (e.Type != "blob") return false;
  const std::string lower = base::ToLower(e.Name);
  return std::find(kReadmes.begin(), kReadmes.end(), lower) != kReadmes.end() ||
         std::find(kLicenses.begin(), kLicenses.end(), lower) != kLicenses.end();
}

Docs findDocs(const std::vector<gitrepo::Entry>& entries) {
  Docs docs;
  std::size_t best = kReadmes.size();
  for (const auto& e : entries) {
    if (e.Type != "blob") continue;
    std::string lower = base::ToLower(e.Name);
    // With "readme" held, best is 2, so a later "README.md" (rank 0) still replaces it, but
    // another of rank 2 does not.
    for (std::size_t rank = 0; rank < best; ++rank) {
      if (lower == kReadmes[rank]) {
        docs.readme = e.Name;
        best = rank;
        break;
      }
    }
    for (std::string_view name : kLicenses) {
      if (lower == name && (docs.license.empty() || lower == "license")) {
        docs.license = e.Name;
        break;
      }
    }
  }
  return docs;
}

}  // namespace wendrix::server
