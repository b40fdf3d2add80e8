// Escaping and trimming, shared by every part of the renderer.
#include <array>

#include "base/utf8.h"
#include "markdown/internal.h"

namespace wendrix::markdown {
namespace {

// The replacement of each byte that needs one; empty for the rest.
constexpr std::array<std::string_view, 256> kEscapes = [] {
  std::array<std::string_view, 256> t{};
  t['&'] = "&amp;";
  t['<'] = "&lt;";
  t['>'] = "&gt;";
  t['"'] = "&#34;";
  // Both quote characters are replaced, so escaped text can also stand inside a quoted attribute
  // value, as in writeHidden.
  t['\''] = "&#39;";
  return t;
}();

bool isASCIISpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

// Copies unchanged stretches in one piece; run marks where the pending stretch begins. In "a<b"
// the "<" at 1 flushes "a", adds "&lt;" and sets run to 2, and the last append writes "b".
void escapeTo(std::string& out, std::string_view s) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The cast keeps bytes above 0x7F from becoming negative indexes.
    std::string_view rep = kEscapes[static_cast<unsigned char>(s[i])];
    if (rep.empty()) continue;
    out.append(s.data() + run, i - run);
    out.append(rep);
    run = i + 1;
  }
  out.append(s.data() + run, s.size() - run);
}

std::string escapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  escapeTo(out, s);
  return out;
}

std::string_view trimLeftSpace(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    auto c = static_cast<unsigned char>(s[b]);
    if (c < 0x80) {
      if (!isASCIISpace(c)) break;
      ++b;
      continue;
    }
    std::size_t len;
    char32_t r = base::DecodeRune(s.substr(b), &len);
    // In UTF-8 a character that starts with a byte above 0x7F takes at least two bytes, so a
    // shorter length ends the trimming and the byte stays.
    if (len < 2 || !base::IsUnicodeSpace(r)) break;
    b += len;
  }
  return s.substr(b);
}

std::string_view trimRightSpace(std::string_view s) {
  std::size_t e = s.size();
  while (e > 0) {
    auto c = static_cast<unsigned char>(s[e - 1]);
    if (c < 0x80) {
      if (!isASCIISpace(c)) break;
      --e;
      continue;
    }
    // The last character begins at most three continuation bytes back.
    std::size_t start = e - 1;
    // Steps back over continuation bytes (10xxxxxx) to the lead byte: for C2 A0 start moves once,
    // from A0 to C2.
    while (start > 0 && e - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    std::size_t len;
    char32_t r = base::DecodeRune(s.substr(start, e - start), &len);
    // The decoded character must end exactly at e; otherwise the tail is not one whole character
    // and is kept.
    if (len < 2 || start + len != e || !base::IsUnicodeSpace(r)) break;
    e = start;
  }
  return s.substr(0, e);
}

// The result is a view into s, never a copy; rewriteTask depends on this to work out an offset.
std::string_view trimSpace(std::string_view s) { return trimRightSpace(trimLeftSpace(s)); }

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// Folds s alone, so the prefix must already be in lower case or its capitals will never match.
bool startsWithFold(std::string_view s, std::string_view lower_prefix) {
  if (s.size() < lower_prefix.size()) return false;
  for (std::size_t i = 0; i < lower_prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_prefix[i]) return false;
  }
  return true;
}

bool endsWithFold(std::string_view s, std::string_view lower_suffix) {
  return s.size() >= lower_suffix.size() &&
         startsWithFold(s.substr(s.size() - lower_suffix.size()), lower_suffix);
}

// Changes ASCII letters only, so the length and every byte of multi-byte characters stay as they
// were.
std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool isASCIIWord(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace wendrix::markdown
