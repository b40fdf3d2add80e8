// The pages of the long lists of a repository (its tags, its branches, a folder's entries): the
// page number a query asks for and the pager's links under a list. Uses tmpl.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "tmpl/value.h"

namespace wendrix::server {

// Rows on one page of the tags, of the branches and of a folder's entries.
inline constexpr std::int64_t kTagsPerPage = 50;
inline constexpr std::int64_t kBranchesPerPage = 50;
inline constexpr std::int64_t kFolderPerPage = 500;

// The highest page number a list takes; past it the number is this one.
inline constexpr std::int64_t kMaxListPage = 1'000'000;

// The page a "page" query names: 1 for anything but a positive decimal number, at most
// kMaxListPage.
std::int64_t listPageNum(std::string_view text);

// The pager under a list of total rows, per_page a page, showing page: a map of Page, Pages and
// Prev and Next (the links url makes of their page numbers, empty where there is none). None
// for a list of one page.
tmpl::Value listPager(std::int64_t page, std::int64_t per_page, std::int64_t total,
                      const std::function<std::string(std::int64_t)>& url);

// The folder page of path at the revision (the root's for an empty path), at the page, with its
// listing in view: "/<repo_path>/-/tree/<path>?rev=<rev>&page=<n>#files" (no page for the first).
std::string folderPageURL(std::string_view repo_path, std::string_view rev, std::string_view path,
                          std::int64_t page);

}  // namespace wendrix::server
