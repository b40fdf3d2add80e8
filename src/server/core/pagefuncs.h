// Small helpers that page handlers and the page templates share: the colour tile and initial
// that stand in for a missing avatar or logo, the administration tabs, file icons and the
// last-push label, file addresses. Pure functions; uses i18n and http.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "i18n/i18n.h"

namespace wendrix::server {

// The colour class of a name's tile: "hue" and a digit 0 to 7. Letter case and surrounding
// white space do not change it.
std::string tileHue(std::string_view name);

// The first character of the trimmed name, upper-cased; "?" for an empty or blank name.
std::string initialOf(std::string_view name);

// One tab of the administration bar: the message key of its label, its link and whether the
// current page is this tab.
struct AdminTab {
  std::string Key;
  std::string Href;
  bool On = false;
};

// Whether the server runs CI: without it the runner tab, whose page only says that CI is off,
// is left out.
enum class CITab { kShown, kLeftOut };
// The administration tabs with the page's own tab marked.
std::vector<AdminTab> adminTabs(std::string_view page, CITab ci = CITab::kShown);
// Whether the page (its View.Page key) is an administration page.
bool isAdminPage(std::string_view page);

// The icon class of a tree entry: "dir", "code", "md", "img", "cfg", "lic" or "file".
std::string fileIcon(std::string_view name, std::string_view entry_type);

// "repo.pushedAt" with the date of the last push, or "repo.neverPushed" for the zero time.
std::string pushedLabel(const i18n::Lang& lang, base::Time pushed_at);

// The address of a person's profile page: "/users/" and the user name.
std::string userPage(std::string_view name);

// A repository-relative file path as it stands in an address: every "/"-separated segment
// escaped as a URL path segment, so "#", "?" and "%" in a name reach the server as written.
std::string urlPath(std::string_view path);

}  // namespace wendrix::server
