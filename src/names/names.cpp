#include "names/names.h"

#include <algorithm>

#include "base/strings.h"
#include "base/utf8.h"

namespace wendrix::names {
namespace {

constexpr std::string_view kReserved[] = {"admin", "api",    "assets",  "auth",     "explore",
                                          "g",     "groups", "healthz", "help",     "internal",
                                          "login", "logout", "new",     "settings", "static"};

bool reserved(std::string_view name) {
  return std::find(std::begin(kReserved), std::end(kReserved), name) != std::end(kReserved);
}

bool lower(char c) { return c >= 'a' && c <= 'z'; }
bool upper(char c) { return c >= 'A' && c <= 'Z'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

// first(c) for the first character, rest(c) for the others, 1 to 63 bytes in all.
template <class First, class Rest>
bool matches(std::string_view s, First first, Rest rest) {
  if (s.empty() || s.size() > 63 || !first(s[0])) return false;
  return std::all_of(s.begin() + 1, s.end(), rest);
}

Error fail(const char* key, std::string_view arg) {
  return Error::Localised(key, {base::Arg(arg)});
}

// The full lower case of the characters whose lower case can hold a character that survives
// in a slug (ASCII letters and the letters of the folding table); a second character, when
// the lower case has one, goes to *next. Every other character is a separator in a slug
// whatever its case, so it is left as it is.
char32_t slugLower(char32_t r, char32_t* next) {
  *next = 0;
  if (r >= 'A' && r <= 'Z') return r + 0x20;
  if (r >= 0xC0 && r <= 0xDE && r != 0xD7) return r + 0x20;
  switch (r) {
    case 0x100:  // Ā
    case 0x112:  // Ē
    case 0x12A:  // Ī
    case 0x14C:  // Ō
    case 0x152:  // Œ
    case 0x16A:  // Ū
      return r + 1;
    case 0x130:  // İ: "i" and a combining dot above, which separates.
      *next = 0x307;
      return 'i';
    case 0x178:  // Ÿ
      return 0xFF;
    case 0x1E9E:  // capital sharp s
      return 0xDF;
    case 0x212A:  // Kelvin sign
      return 'k';
    case 0x212B:  // Angstrom sign
      return 0xE5;
  }
  return r;
}

// The Latin folding table: precomposed lower-case letters to plain ASCII.
std::string_view foldLatin(char32_t r) {
  switch (r) {
    case 0xE0:
    case 0xE1:
    case 0xE2:
    case 0xE4:
    case 0xE3:
    case 0xE5:
    case 0x101:
      return "a";
    case 0xE8:
    case 0xE9:
    case 0xEA:
    case 0xEB:
    case 0x113:
      return "e";
    case 0xEC:
    case 0xED:
    case 0xEE:
    case 0xEF:
    case 0x12B:
      return "i";
    case 0xF2:
    case 0xF3:
    case 0xF4:
    case 0xF6:
    case 0xF5:
    case 0xF8:
    case 0x14D:
      return "o";
    case 0xF9:
    case 0xFA:
    case 0xFB:
    case 0xFC:
    case 0x16B:
      return "u";
    case 0xFD:
    case 0xFF:
      return "y";
    case 0xF1:
      return "n";
    case 0xE7:
      return "c";
    case 0xDF:
      return "ss";
    case 0xE6:
      return "ae";
    case 0x153:
      return "oe";
    case 0xF0:
      return "d";
    case 0xFE:
      return "th";
  }
  return {};
}

// Whether a character (after lower-casing and folding) stays in a slug as it is: "a"-"z",
// "0"-"9", "_", and "." for a repository. Compared as the whole code point, never its low
// byte: "š" (U+0161) is no "a" and "е" (U+0435) no "5"; they are separators.
bool slugKeeps(char32_t r, SlugKind kind) {
  return (r >= U'a' && r <= U'z') || (r >= U'0' && r <= U'9') || r == U'_' ||
         (r == U'.' && kind == SlugKind::kRepo);
}

std::string_view trim(std::string_view s, std::string_view cutset) {
  return base::TrimRightView(base::TrimLeftView(s, cutset), cutset);
}

}  // namespace

Status ValidUsername(std::string_view name) {
  auto first = [](char c) { return lower(c) || digit(c); };
  auto rest = [](char c) { return lower(c) || digit(c) || c == '_' || c == '-'; };
  if (!matches(name, first, rest) || reserved(name)) return Fail(fail("err.userName", name));
  return {};
}

Status ValidGroupPath(std::string_view path) {
  auto rest = [](char c) { return lower(c) || digit(c) || c == '_' || c == '-'; };
  if (!matches(path, lower, rest) || reserved(path)) return Fail(fail("err.groupPath", path));
  return {};
}

Status ValidRepoName(std::string_view name) {
  auto first = [](char c) { return lower(c) || upper(c) || digit(c); };
  auto rest = [](char c) {
    return lower(c) || upper(c) || digit(c) || c == '.' || c == '_' || c == '-';
  };
  if (!matches(name, first, rest) || base::ToLower(name).ends_with(".git")) {
    return Fail(fail("err.repoName", name));
  }
  return {};
}

Result<std::string> Slug(SlugKind kind, std::string_view display_name) {
  std::string slug;
  bool dash_due = false;
  auto keep = [&](char c) {
    if (dash_due && !slug.empty()) slug += '-';
    slug += c;
    dash_due = false;
  };
  auto take = [&](char32_t r) {
    std::string_view folded = foldLatin(r);
    if (!folded.empty()) {
      for (char c : folded) keep(c);
    } else if (slugKeeps(r, kind)) {
      keep(static_cast<char>(r));
    } else {
      dash_due = true;
    }
  };
  std::string_view s = base::TrimView(display_name);
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 0;
    char32_t next = 0;
    take(slugLower(base::DecodeRune(s.substr(i), &len), &next));
    if (next != 0) take(next);
    i += len;
  }
  std::string_view out = trim(slug, "._");
  if (out.size() >= 64) out = trim(out.substr(0, 63), "-._");
  Status valid = kind == SlugKind::kGroup ? ValidGroupPath(out) : ValidRepoName(out);
  if (!valid) return Fail(Error::Localised("err.slug"));
  return std::string(out);
}

Result<std::string> Slug(std::string_view kind, std::string_view display_name) {
  if (kind == "repo") return Slug(SlugKind::kRepo, display_name);
  if (kind == "group") return Slug(SlugKind::kGroup, display_name);
  return Fail(Error::Localised("err.slug"));
}

bool GitsOwnRefName(std::string_view name) {
  constexpr std::string_view kOthers[] = {"@",
                                          "HEAD",
                                          "AUTO_MERGE",
                                          "BISECT_EXPECTED_REV",
                                          "MERGE_AUTOSTASH",
                                          "NOTES_MERGE_PARTIAL",
                                          "NOTES_MERGE_REF"};
  if (std::find(std::begin(kOthers), std::end(kOthers), name) != std::end(kOthers)) return true;
  return name.ends_with("_HEAD") && std::all_of(name.begin(), name.end(), [](char c) {
           return upper(c) || c == '_' || c == '-';
         });
}

bool NamesAnotherRef(std::string_view name) {
  for (std::string_view prefix : {"refs/", "heads/", "tags/", "remotes/"})
    if (name.starts_with(prefix)) return true;
  return false;
}

bool SpellsObjectID(std::string_view name) {
  return (name.size() == 40 || name.size() == 64) &&
         std::all_of(name.begin(), name.end(), [](char c) {
           return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

Status ValidBranch(std::string_view name) {
  auto refuse = [&] { return Fail(fail("err.branchName", name)); };
  if (name.empty() || name.size() > 200 || name.starts_with('/') || name.ends_with('/') ||
      base::Contains(name, "..") || base::Contains(name, "//") || base::Contains(name, "@{") ||
      name.ends_with(".lock") || GitsOwnRefName(name) || NamesAnotherRef(name) ||
      SpellsObjectID(name)) {
    return refuse();
  }
  for (const std::string& seg : base::Split(name, "/")) {
    if (seg == "." || seg.starts_with('-') || seg.ends_with('.')) return refuse();
  }
  for (char c : name) {
    if (!(lower(c) || upper(c) || digit(c) || c == '-' || c == '.' || c == '_' || c == '/')) {
      return refuse();
    }
  }
  return {};
}

bool GitRefName(std::string_view name) {
  if (name.empty() || name == "@" || name.ends_with('.')) return false;
  if (base::Contains(name, "..") || base::Contains(name, "@{")) return false;
  for (char c : name) {
    unsigned char b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7f) return false;
    if (std::string_view("~^:?*[\\").find(c) != std::string_view::npos) return false;
  }
  // Splitting keeps empty components: a leading, trailing or doubled "/" gives one.
  for (const std::string& component : base::Split(name, "/")) {
    if (component.empty() || component.starts_with('.') || component.ends_with(".lock"))
      return false;
  }
  return true;
}

Status ValidTag(std::string_view name) {
  if (name.empty() || name.size() > 80 || name.starts_with('-') || base::Contains(name, "..") ||
      GitsOwnRefName(name) || SpellsObjectID(name)) {
    return Fail(fail("err.tag", name));
  }
  for (char c : name) {
    if (!(lower(c) || upper(c) || digit(c) || c == '-' || c == '.' || c == '_')) {
      return Fail(fail("err.tagChar", name));
    }
  }
  return {};
}

}  // namespace wendrix::names
