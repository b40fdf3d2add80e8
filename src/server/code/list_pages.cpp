/*
 * Turns the text of a page query into a bounded number and builds the pager value and folder links
 * from it. Nothing here reads a list: the caller supplies the total, and listPager gets each link
 * by calling url with a page number.
 */
#include "server/code/list_pages.h"

#include <algorithm>

#include "base/strings.h"
#include "http/form.h"
#include "server/core/pagefuncs.h"

namespace wendrix::server {

std::int64_t listPageNum(std::string_view text) {
  const std::string_view t = base::TrimView(text);
  if (t.empty()) return 1;
  std::int64_t n = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return 1;
    // Capping at every digit keeps the product small, so a digit string of any length cannot
    // overflow.
    n = std::min<std::int64_t>(n * 10 + (c - '0'), kMaxListPage);
  }
  return n < 1 ? 1 : n;
}

tmpl::Value listPager(std::int64_t page, std::int64_t per_page, std::int64_t total,
                      const std::function<std::string(std::int64_t)>& url) {
  // Rounds up: 101 rows at 50 a page make 3 pages, and an empty list still counts as one.
  const std::int64_t pages = std::max<std::int64_t>(1, (total + per_page - 1) / per_page);
  // A page past the end keeps its pager, so page 9 of 3 still links back to page 3.
  if (pages <= 1 && page <= 1) return tmpl::Value();
  return tmpl::Value(tmpl::Map{
      {"Page", page},
      {"Pages", pages},
      {"Prev", page > 1 ? url(std::min(page - 1, pages)) : std::string()},
      {"Next", page < pages ? url(page + 1) : std::string()},
  });
}

std::string folderPageURL(std::string_view repo_path, std::string_view rev, std::string_view path,
                          std::int64_t page) {
  std::string url = "/" + std::string(repo_path) + "/-/tree";
  if (!path.empty()) url += "/" + urlPath(path);
  url += "?rev=" + http::QueryEscape(rev);
  if (page > 1) url += "&page=" + std::to_string(page);
  return url + "#files";
}

}  // namespace wendrix::server
