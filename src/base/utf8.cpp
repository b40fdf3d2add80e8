#include "base/utf8.h"

#include <locale.h>
#include <wctype.h>

namespace wendrix::base {

char32_t DecodeRune(std::string_view s, std::size_t* len) {
  if (s.empty()) {
    *len = 0;
    return kBadRune;
  }
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  *len = 1;
  if (c < 0x80) return c;
  std::size_t n;
  char32_t r;
  char32_t min;
  if (c >= 0xC2 && c <= 0xDF)
    n = 2, r = c & 0x1F, min = 0x80;
  else if (c >= 0xE0 && c <= 0xEF)
    n = 3, r = c & 0x0F, min = 0x800;
  else if (c >= 0xF0 && c <= 0xF4)
    n = 4, r = c & 0x07, min = 0x10000;
  else
    return kBadRune;
  if (s.size() < n) return kBadRune;
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return kBadRune;
    r = (r << 6) | (b(i) & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return kBadRune;
  *len = n;
  return r;
}

void AppendRune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kBadRune;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool ValidUTF8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    char32_t r = DecodeRune(s.substr(i), &len);
    if (r == kBadRune && len == 1) return false;
    i += len;
  }
  return true;
}

std::string MakeValidUTF8(std::string_view s) {
  if (ValidUTF8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len;
    char32_t r = DecodeRune(s.substr(i), &len);
    if (r == kBadRune && len == 1) {
      AppendRune(out, kBadRune);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0, i = 0;
  while (i < s.size()) {
    std::size_t len;
    DecodeRune(s.substr(i), &len);
    i += len;
    ++n;
  }
  return n;
}

std::string CutRunes(std::string_view s, std::size_t n) {
  std::string v = MakeValidUTF8(s);
  std::size_t i = 0, count = 0;
  while (i < v.size() && count < n) {
    std::size_t len;
    DecodeRune(std::string_view(v).substr(i), &len);
    i += len;
    ++count;
  }
  v.resize(i);
  return v;
}

bool IsUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
  }
  return r >= 0x2000 && r <= 0x200A;
}

std::string_view TrimUnicodeSpace(std::string_view s) {
  std::size_t i = 0, start = s.size(), end = 0;
  while (i < s.size()) {
    std::size_t len;
    char32_t r = DecodeRune(s.substr(i), &len);
    // A bad byte decodes as U+FFFD, which is no white space.
    if (!IsUnicodeSpace(r)) {
      if (start == s.size()) start = i;
      end = i + len;
    }
    i += len;
  }
  if (start == s.size()) return s.substr(s.size());
  return s.substr(start, end - start);
}

bool IsPrintable(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r < 0xA0) return false;
  if (r == 0xAD) return false;
  if (r >= 0x200B && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202E) return false;
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r == 0xFEFF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // Private use.
  if ((r & 0xFFFE) == 0xFFFE) return false;      // Noncharacters.
  return true;
}

bool IsFormatChar(char32_t r) {
  // The code points of category Cf in Unicode 15.
  switch (r) {
    case 0xAD:
    case 0x61C:
    case 0x6DD:
    case 0x70F:
    case 0x8E2:
    case 0x180E:
    case 0xFEFF:
    case 0x110BD:
    case 0x110CD:
    case 0xE0001:
      return true;
  }
  return (r >= 0x600 && r <= 0x605) || (r >= 0x890 && r <= 0x891) ||
         (r >= 0x200B && r <= 0x200F) || (r >= 0x202A && r <= 0x202E) ||
         (r >= 0x2060 && r <= 0x2064) || (r >= 0x2066 && r <= 0x206F) ||
         (r >= 0xFFF9 && r <= 0xFFFB) || (r >= 0x13430 && r <= 0x1343F) ||
         (r >= 0x1BCA0 && r <= 0x1BCA3) || (r >= 0x1D173 && r <= 0x1D17A) ||
         (r >= 0xE0020 && r <= 0xE007F);
}

bool ShowsAsNothing(std::string_view s) {
  for (std::size_t i = 0, len = 0; i < s.size(); i += len) {
    // A bad byte decodes as U+FFFD, which shows.
    char32_t r = DecodeRune(s.substr(i), &len);
    if (!IsUnicodeSpace(r) && !IsFormatChar(r)) return false;
  }
  return true;
}

bool IsBidiControl(char32_t r) {
  return r == 0x061C || r == 0x200E || r == 0x200F || (r >= 0x202A && r <= 0x202E) ||
         (r >= 0x2066 && r <= 0x2069);
}

bool HasBidiControl(std::string_view s) {
  for (std::size_t i = 0, len = 0; i < s.size(); i += len) {
    if (IsBidiControl(DecodeRune(s.substr(i), &len))) return true;
  }
  return false;
}

std::string_view CutBytes(std::string_view s, std::size_t n) {
  if (s.size() <= n) return s;
  auto continuation = [&](std::size_t i) {
    return (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80;
  };
  // Step back over the continuation bytes to the start of the character the cut would split;
  // a run of stray continuation bytes longer than any character is cut where it stands.
  std::size_t end = n;
  for (int k = 0; k < 3 && end > 0 && continuation(end); ++k) --end;
  if (continuation(end)) end = n;
  return s.substr(0, end);
}

std::string LowerText(std::string_view s) {
  // newlocale once: the table lookup itself is thread-safe.
  static const locale_t kUTF8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A'))
                                         : static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t len = 0;
    const char32_t r = DecodeRune(s.substr(i), &len);
    if (r != kBadRune && kUTF8 != static_cast<locale_t>(0)) {
      AppendRune(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), kUTF8)));
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

}  // namespace wendrix::base
