#include "issueops/text.h"

#include <locale.h>
#include <wctype.h>

#include "base/utf8.h"

namespace wendrix::issueops::detail {

namespace {

// glibc's built-in C.UTF-8 locale carries the simple Unicode case mappings; it is used through
// the _l functions so the process locale stays as it is.
locale_t utf8Locale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

char32_t lowerRune(char32_t r) {
  if (locale_t loc = utf8Locale())
    return static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), loc));
  return (r >= 'A' && r <= 'Z') ? r - 'A' + 'a' : r;
}

char32_t upperRune(char32_t r) {
  if (locale_t loc = utf8Locale())
    return static_cast<char32_t>(towupper_l(static_cast<wint_t>(r), loc));
  return (r >= 'a' && r <= 'z') ? r - 'a' + 'A' : r;
}

// Upper then lower case puts every member of a folding orbit (k, K and the Kelvin sign; s, S
// and the long s) on one character.
char32_t foldRune(char32_t r) { return lowerRune(upperRune(r)); }

}  // namespace

std::string lowerText(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    std::size_t n = 0;
    base::AppendRune(out, lowerRune(base::DecodeRune(s, &n)));
    s.remove_prefix(n);
  }
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    std::size_t na = 0, nb = 0;
    char32_t ra = base::DecodeRune(a, &na);
    char32_t rb = base::DecodeRune(b, &nb);
    if (ra != rb && foldRune(ra) != foldRune(rb)) return false;
    a.remove_prefix(na);
    b.remove_prefix(nb);
  }
  return a.empty() && b.empty();
}

}  // namespace wendrix::issueops::detail
