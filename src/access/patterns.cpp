#include "access/patterns.h"

#include <optional>

#include "base/strings.h"
#include "base/utf8.h"

namespace wendrix::access {
namespace {

struct Range {
  char32_t lo, hi;
};

// One element of a parsed glob.
struct Token {
  enum Kind { kLiteral, kAny, kStar, kClass } kind;
  char32_t ch = 0;            // kLiteral
  bool negated = false;       // kClass
  std::vector<Range> ranges;  // kClass
};

char32_t nextRune(std::string_view s, std::size_t& i) {
  std::size_t len = 0;
  char32_t r = base::DecodeRune(s.substr(i), &len);
  i += len;
  return r;
}

// One character of a class, escapes resolved. An unescaped "-" or "]" cannot stand here, and
// the class must not end inside it.
std::optional<char32_t> classChar(std::string_view p, std::size_t& i) {
  if (i >= p.size() || p[i] == '-' || p[i] == ']') return std::nullopt;
  if (p[i] == '\\') {
    ++i;
    if (i >= p.size()) return std::nullopt;
  }
  return nextRune(p, i);
}

// The whole pattern as tokens, or nothing when it is malformed anywhere.
std::optional<std::vector<Token>> parse(std::string_view p) {
  std::vector<Token> out;
  std::size_t i = 0;
  while (i < p.size()) {
    char c = p[i];
    if (c == '*') {
      ++i;
      if (out.empty() || out.back().kind != Token::kStar) out.push_back({Token::kStar});
    } else if (c == '?') {
      ++i;
      out.push_back({Token::kAny});
    } else if (c == '\\') {
      ++i;
      if (i >= p.size()) return std::nullopt;
      out.push_back({Token::kLiteral, nextRune(p, i)});
    } else if (c == '[') {
      ++i;
      Token t{Token::kClass};
      if (i < p.size() && p[i] == '^') {
        t.negated = true;
        ++i;
      }
      while (true) {
        if (i < p.size() && p[i] == ']' && !t.ranges.empty()) {
          ++i;
          break;
        }
        auto lo = classChar(p, i);
        if (!lo) return std::nullopt;
        char32_t hi = *lo;
        if (i < p.size() && p[i] == '-') {
          ++i;
          auto h = classChar(p, i);
          if (!h) return std::nullopt;
          hi = *h;
        }
        t.ranges.push_back({*lo, hi});
      }
      out.push_back(std::move(t));
    } else {
      out.push_back({Token::kLiteral, nextRune(p, i)});
    }
  }
  return out;
}

bool matchOne(const Token& t, char32_t r) {
  switch (t.kind) {
    case Token::kLiteral:
      return t.ch == r;
    case Token::kAny:
      return r != '/';
    case Token::kClass: {
      bool in = false;
      for (const Range& g : t.ranges) {
        if (g.lo <= r && r <= g.hi) in = true;
      }
      return in != t.negated;
    }
    case Token::kStar:
      break;
  }
  return false;
}

}  // namespace

bool GlobMatch(std::string_view pattern, std::string_view name) {
  auto tokens = parse(pattern);
  if (!tokens) return false;
  std::vector<char32_t> runes;
  for (std::size_t i = 0; i < name.size();) runes.push_back(nextRune(name, i));

  // ok[j]: the tokens seen so far match the first j characters. One row per token keeps the
  // work at tokens × characters whatever the pattern looks like.
  const std::size_t n = runes.size();
  std::vector<char> ok(n + 1, 0), next(n + 1, 0);
  ok[0] = 1;
  for (const Token& t : *tokens) {
    std::fill(next.begin(), next.end(), 0);
    if (t.kind == Token::kStar) {
      for (std::size_t j = 0; j <= n; ++j) {
        next[j] = ok[j] || (j > 0 && next[j - 1] && runes[j - 1] != '/');
      }
    } else {
      for (std::size_t j = 1; j <= n; ++j) next[j] = ok[j - 1] && matchOne(t, runes[j - 1]);
    }
    ok.swap(next);
  }
  return ok[n];
}

bool BranchProtected(const std::vector<std::string>& patterns, std::string_view name) {
  for (const std::string& raw : patterns) {
    std::string_view p = base::TrimView(raw);
    if (p.empty()) continue;
    if (p == name || GlobMatch(p, name)) return true;
  }
  return false;
}

}  // namespace wendrix::access
