#include "server/repo/docs.h"

#include <array>
#include <string_view>

#include "base/strings.h"

namespace wendrix::server {

Docs findDocs(const std::vector<gitrepo::Entry>& entries) {
  static constexpr std::array<std::string_view, 3> kReadmes = {"readme.md", "readme.markdown",
                                                               "readme"};
  static constexpr std::array<std::string_view, 5> kLicenses = {"copying", "licence", "license",
                                                                "license.md", "license.txt"};
  Docs docs;
  std::size_t best = kReadmes.size();
  for (const auto& e : entries) {
    if (e.Type != "blob") continue;
    std::string lower = base::ToLower(e.Name);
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
