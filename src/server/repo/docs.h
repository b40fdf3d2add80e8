// The documents of a folder listing that repository pages show beside the files.
#pragma once

#include <string>
#include <vector>

#include "gitrepo/read.h"

namespace wendrix::server {

struct Docs {
  std::string readme;   // As spelled in the tree; empty when none.
  std::string license;  // As spelled in the tree; empty when none.
};

// Among the listing's blobs, compared in lower case: the README is "readme.md" before
// "readme.markdown" before "readme" (the first of equal rank in listing order); the licence is
// the first of "copying", "licence", "license", "license.md" and "license.txt", except that a
// later "license" replaces an earlier pick.
Docs findDocs(const std::vector<gitrepo::Entry>& entries);
// Whether findDocs could take the entry (a blob of one of those names).
bool isDocName(const gitrepo::Entry& e);

}  // namespace wendrix::server
