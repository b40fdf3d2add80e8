/*
 * Replaces the character references in an attribute value and copies everything else unchanged.
 * UnescapeAttr leaps from one & to the next and hands each to decodeOne, which appends the decoded
 * text and reports how many bytes it used up. Numeric references go through numericValue, named
 * ones through a search of the table declared in the header. Output is not scanned again, so
 * &amp;lt; ends as &lt; and not as a bare less-than sign.
 */
#include "markdown/entities.h"

#include <algorithm>
#include <cstring>

#include "base/utf8.h"

namespace wendrix::markdown {
namespace {

constexpr std::size_t kLongestName = 32;  // "CounterClockwiseContourIntegral;"

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlnum(char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A binary search: it relies on the byte order of the table, and an entry out of place could be
// missed.
const NamedEntity* findName(std::string_view name) {
  const NamedEntity* first = kNamedEntities;
  const NamedEntity* last = kNamedEntities + kNamedEntityCount;
  auto it = std::lower_bound(first, last, name, [](const NamedEntity& e, std::string_view n) {
    return std::string_view(e.name) < n;
  });
  if (it != last && std::string_view(it->name) == name) return it;
  return nullptr;
}

// Code points 0x80 to 0x9F as windows-1252 reads them; 0 where the standard keeps the value.
constexpr char32_t kC1[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

char32_t numericValue(std::uint32_t v) {
  if (v == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return base::kBadRune;
  if (v >= 0x80 && v <= 0x9F && kC1[v - 0x80] != 0) return kC1[v - 0x80];
  return v;
}

// Decodes the reference at s[i] == '&'; returns the bytes it took (0 when it is none).
std::size_t decodeOne(std::string_view s, std::size_t i, std::string& out) {
  std::size_t j = i + 1;
  if (j < s.size() && s[j] == '#') {
    ++j;
    bool hex = j < s.size() && (s[j] == 'x' || s[j] == 'X');
    if (hex) ++j;
    std::size_t digits = j;
    std::uint32_t v = 0;
    while (j < s.size() && (hex ? isHex(s[j]) : isDigit(s[j]))) {
      // Saturates: anything past U+10FFFF decodes the same.
      if (v <= 0x10FFFF) v = v * (hex ? 16 : 10) + (hex ? hexValue(s[j]) : s[j] - '0');
      ++j;
    }
    // Without a digit, as in &#x; this is no reference and the text stays.
    if (j == digits) return 0;
    if (j < s.size() && s[j] == ';') ++j;
    base::AppendRune(out, numericValue(v));
    return j - i;
  }
  // The longest name from the table that the text begins with.
  std::size_t run = 0;
  while (j + run < s.size() && run < kLongestName && isAlnum(s[j + run])) ++run;
  if (run == 0) return 0;
  std::size_t max = run;
  if (j + run < s.size() && s[j + run] == ';' && run < kLongestName) ++max;
  // Tries the longest candidate first, with its semicolon if there is one. For &notit; the first
  // hit is "not", but an "i" follows, so the whole reference stays as written; a shorter name
  // would be followed by a letter or digit too, hence the return instead of a further search.
  for (std::size_t len = max; len >= 2; --len) {
    const NamedEntity* e = findName(s.substr(j, len));
    if (!e) continue;
    bool semicolon = s[j + len - 1] == ';';
    std::size_t next = j + len;
    if (!semicolon && next < s.size() && (s[next] == '=' || isAlnum(s[next]))) return 0;
    out += e->value;
    return next - i;
  }
  return 0;
}

}  // namespace

std::string UnescapeAttr(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const void* amp = std::memchr(s.data() + i, '&', s.size() - i);
    std::size_t at = amp ? static_cast<const char*>(amp) - s.data() : s.size();
    out.append(s.data() + i, at - i);
    i = at;
    if (i == s.size()) break;
    std::size_t took = decodeOne(s, i, out);
    if (took == 0) {
      // Stepping over the & alone guarantees progress and lets the bytes after it be copied as
      // text.
      out += '&';
      ++i;
    } else {
      i += took;
    }
  }
  return out;
}

}  // namespace wendrix::markdown
