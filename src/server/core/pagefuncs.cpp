/*
 * Derives the small strings and tab lists that pages show from names, page keys and paths. tileHue
 * and initialOf both start from trimmedRunes, so they see the same characters, and change case
 * through one shared locale handle. adminTabs and isAdminPage both read kTabs, so a new row there
 * reaches the tab bar and the page check together.
 */
#include "server/core/pagefuncs.h"

#include <locale.h>
#include <wctype.h>

#include <clocale>
#include <cstdint>
#include <cwctype>

#include "base/strings.h"
#include "base/utf8.h"
#include "http/form.h"

namespace wendrix::server {
namespace {

// glibc's built-in C.UTF-8 locale carries the simple Unicode case mappings; it is used through
// the _l functions so the process locale stays as it is.
locale_t utf8Locale() {
  // Made once, on the first call, and kept for the life of the process. newlocale gives a null
  // handle on failure, which both callers test for.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

char32_t toUpper(char32_t r) {
  locale_t loc = utf8Locale();
  // Without the locale only ASCII letters change case; any other character comes back as it was.
  if (!loc) return (r >= 'a' && r <= 'z') ? r - 'a' + 'A' : r;
  return static_cast<char32_t>(towupper_l(static_cast<wint_t>(r), loc));
}

char32_t toLower(char32_t r) {
  locale_t loc = utf8Locale();
  if (!loc) return (r >= 'A' && r <= 'Z') ? r - 'A' + 'a' : r;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), loc));
}

// The characters of the text without surrounding white space (bad bytes as U+FFFD).
std::u32string trimmedRunes(std::string_view s) {
  std::u32string runes;
  while (!s.empty()) {
    std::size_t n = 0;
    // n receives the bytes consumed; it must be at least 1 here, or the loop would not end.
    runes.push_back(base::DecodeRune(s, &n));
    s.remove_prefix(n);
  }
  // For blank text from reaches the end, the second loop stops at once and the result is empty.
  std::size_t from = 0, to = runes.size();
  while (from < to && base::IsUnicodeSpace(runes[from])) ++from;
  while (to > from && base::IsUnicodeSpace(runes[to - 1])) --to;
  return runes.substr(from, to - from);
}

// A tab is current under the key page or page2; an empty page2 means there is no second key.
struct TabDef {
  std::string_view key, href, page, page2;
  bool ci = false;  // A tab of the CI runner.
};
constexpr TabDef kTabs[] = {
    {"admin.tab.users", "/admin/users", "adminusers", ""},
    {"admin.tab.runner", "/admin/runner", "adminrunner", "", true},
    {"admin.tab.storage", "/setup", "setup", ""},
    {"admin.tab.pipelines", "/admin/pipelines", "adminpipelines", ""},
    {"admin.tab.backup", "/admin/backup", "adminbackup", "adminbackupserver"},
};

}  // namespace

std::string tileHue(std::string_view name) {
  std::uint64_t h = 0;  // Unsigned, so overflow wraps as the signed 64-bit sum would.
  // "Ab" is hashed as "ab": 97, then 97 * 33 + 98 = 3299, and 3299 % 8 = 3 gives "hue3".
  for (char32_t r : trimmedRunes(name)) h = h * 33 + static_cast<std::uint64_t>(toLower(r));
  // The sign matters to the result: a sum with all bits set reads as -1 and gives 1, where the
  // unsigned value would give 7.
  const auto sh = static_cast<std::int64_t>(h);
  // The most negative value has no absolute value; it counts as 0.
  const std::uint64_t abs = sh == INT64_MIN ? 0 : static_cast<std::uint64_t>(sh < 0 ? -sh : sh);
  return "hue" + std::to_string(abs % 8);
}

std::string initialOf(std::string_view name) {
  const std::u32string runes = trimmedRunes(name);
  if (runes.empty()) return "?";
  std::string out;
  base::AppendRune(out, toUpper(runes[0]));
  return out;
}

std::vector<AdminTab> adminTabs(std::string_view page, CITab ci) {
  std::vector<AdminTab> tabs;
  for (const TabDef& t : kTabs) {
    if (t.ci && ci == CITab::kLeftOut) continue;
    // The test for an empty page2 keeps an empty page key from marking tabs that have no second
    // page.
    tabs.push_back({std::string(t.key), std::string(t.href),
                    page == t.page || (!t.page2.empty() && page == t.page2)});
  }
  return tabs;
}

// Takes no CITab, so "adminrunner" counts even where adminTabs leaves its tab out.
bool isAdminPage(std::string_view page) {
  for (const TabDef& t : kTabs) {
    if (page == t.page || (!t.page2.empty() && page == t.page2)) return true;
  }
  return false;
}

std::string fileIcon(std::string_view name, std::string_view entry_type) {
  if (entry_type == "tree") return "dir";
  const std::string lower = base::ToLower(name);
  // Only the last dot counts: "a.tar.gz" gives ".gz". ext points into lower, which must outlive
  // it.
  const auto dot = lower.rfind('.');
  const std::string_view ext =
      dot == std::string::npos ? std::string_view() : std::string_view(lower).substr(dot);
  auto among = [&](std::initializer_list<std::string_view> list) {
    for (std::string_view e : list) {
      if (ext == e) return true;
    }
    return false;
  };
  if (among({".c", ".h", ".sh", ".ts", ".rb", ".rs", ".py", ".go", ".js"})) return "code";
  if (among({".md", ".markdown"})) return "md";
  if (among({".png", ".svg", ".gif", ".jpg", ".jpeg", ".webp"})) return "img";
  if (among({".yml", ".yaml", ".toml", ".json", ".lock"})) return "cfg";
  // Extensions were tried first, so "license.md" is already "md" and only names such as
  // "license.txt" get here.
  if (lower == "license" || lower == "licence" || lower == "copying" ||
      lower.starts_with("license.")) {
    return "lic";
  }
  if (lower.starts_with("readme")) return "md";
  return "file";
}

std::string pushedLabel(const i18n::Lang& lang, base::Time pushed_at) {
  if (base::IsZero(pushed_at)) return i18n::T(lang, "repo.neverPushed");
  return i18n::T(lang, "repo.pushedAt", i18n::FormatDate(lang, pushed_at));
}

std::string userPage(std::string_view name) { return "/users/" + std::string(name); }

std::string urlPath(std::string_view path) {
  std::vector<std::string> segments;
  // Splitting before escaping keeps the separators out of PathEscape's reach.
  for (const std::string& segment : base::Split(path, "/")) {
    segments.push_back(http::PathEscape(segment));
  }
  return base::Join(segments, "/");
}

}  // namespace wendrix::server
