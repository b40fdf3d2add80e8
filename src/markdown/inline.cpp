// The span level: one walk over the text of a block, trying at each byte, in this order, a
// code span, strong, emphasis, an image, a link, inline HTML, a bare image URL and an issue or
// merge-request reference; anything else is escaped text. Strong, emphasis and link labels
// render their inside by a nested walk. Text inside a link (a link's label, or what follows an
// inline anchor until it closes) is never linked again: no link, anchor or reference opens
// there, and a bare image URL shows its image without a link of its own.
#include <array>
#include <cstring>
#include <limits>
#include <string>

#include "markdown/internal.h"

namespace wendrix::markdown {
namespace {

constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

// Bytes that may start a rule or need escaping; every other byte is copied as it is.
constexpr std::array<bool, 256> kSpecial = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : std::string_view("`*![<h#&>\"'")) t[c] = true;
  return t;
}();

// The first position at or after `pos` and before `end` holding c, remembering the answer so
// that a walk asking again from further on never scans the same bytes twice.
struct Finder {
  bool valid = false;
  std::size_t from = 0, at = 0;  // No c in [from, at); at == end means none.
  std::size_t next(std::string_view t, char c, std::size_t pos, std::size_t end) {
    if (valid && pos >= from && pos <= at) return at;
    const void* hit = pos < end ? std::memchr(t.data() + pos, c, end - pos) : nullptr;
    valid = true;
    from = pos;
    at = hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - t.data()) : end;
    return at;
  }
};

// Like Finder, for the first "**" that begins at or after `pos` and ends before `end`.
struct PairFinder {
  bool valid = false;
  std::size_t from = 0, at = 0;
  std::size_t next(std::string_view t, std::size_t pos, std::size_t end) {
    if (valid && pos >= from && pos <= at) return at;
    std::size_t j = pos;
    for (;;) {
      const void* hit = j < end ? std::memchr(t.data() + j, '*', end - j) : nullptr;
      if (!hit) {
        j = end;
        break;
      }
      j = static_cast<std::size_t>(static_cast<const char*>(hit) - t.data());
      if (j + 1 < end && t[j + 1] == '*') break;
      ++j;
    }
    valid = true;
    from = pos;
    at = j;
    return at;
  }
};

// "#12" or "!3" at p: the length taken, or 0.
std::size_t refLink(std::string_view t, std::size_t s, std::size_t p, std::size_t e,
                    std::string_view repo, std::string& out) {
  if (repo.empty()) return 0;
  if (p > s && isASCIIWord(t[p - 1])) return 0;
  std::size_t d = p + 1;
  while (d < e && t[d] >= '0' && t[d] <= '9') ++d;
  if (d == p + 1) return 0;
  if (d < e && isASCIIWord(t[d])) return 0;
  while (!repo.empty() && repo.front() == '/') repo.remove_prefix(1);
  while (!repo.empty() && repo.back() == '/') repo.remove_suffix(1);
  std::string_view digits = t.substr(p + 1, d - p - 1);
  out += "<a href=\"/";
  escapeTo(out, repo);
  out += t[p] == '#' ? "/-/issues/" : "/-/merge-requests/";
  out += digits;
  out += "\">";
  out += t[p];
  out += digits;
  out += "</a>";
  return d - p;
}

void walk(SpanScan& sc, std::size_t s, std::size_t e, int depth, bool in_link,
          std::string& out) {
  std::string_view t = sc.text();
  if (depth > kMaxSpanDepth) {
    escapeTo(out, t.substr(s, e - s));
    return;
  }
  const LinkContext& lc = sc.links();
  Finder ticks, stars, closers;
  PairFinder pairs;
  int anchors = 0;
  std::size_t i = s;
  while (i < e) {
    const bool linked = in_link || anchors > 0;
    std::size_t plain = i;
    while (plain < e && !kSpecial[static_cast<unsigned char>(t[plain])]) ++plain;
    if (plain > i) {
      out.append(t.data() + i, plain - i);
      i = plain;
      if (i == e) break;
    }
    char c = t[i];
    switch (c) {
      case '`': {
        std::size_t j = ticks.next(t, '`', i + 1, e);
        if (j < e) {
          out += "<code>";
          escapeTo(out, t.substr(i + 1, j - i - 1));
          out += "</code>";
          i = j + 1;
          continue;
        }
        break;
      }
      case '*': {
        if (i + 1 < e && t[i + 1] == '*') {
          std::size_t j = pairs.next(t, i + 2, e);
          if (j < e) {
            out += "<strong>";
            walk(sc, i + 2, j, depth + 1, linked, out);
            out += "</strong>";
            i = j + 2;
            continue;
          }
        }
        std::size_t j = stars.next(t, '*', i + 1, e);
        if (j < e && j != i + 1) {
          out += "<em>";
          walk(sc, i + 1, j, depth + 1, linked, out);
          out += "</em>";
          i = j + 1;
          continue;
        }
        break;
      }
      case '!': {
        if (i + 1 < e && t[i + 1] == '[') {
          if (auto link = sc.bracketLink(i + 1, e)) {
            TitleSplit ts =
                splitTitle(t.substr(link->target_begin, link->target_end - link->target_begin));
            std::string alt =
                plainText(t.substr(link->label_begin, link->label_end - link->label_begin));
            imageTag(out, ts.url, alt, ts.title, "", "", lc);
            i = link->end;
            continue;
          }
        }
        if (std::size_t n = linked ? 0 : refLink(t, s, i, e, lc.repo, out)) {
          i += n;
          continue;
        }
        break;
      }
      case '[': {
        if (auto link = linked ? std::nullopt : sc.bracketLink(i, e)) {
          TitleSplit ts =
              splitTitle(t.substr(link->target_begin, link->target_end - link->target_begin));
          out += "<a href=\"";
          escapeTo(out, resolveLink(ts.url, lc.base, lc.revision));
          out += "\">";
          walk(sc, link->label_begin, link->label_end, depth + 1, true, out);
          out += "</a>";
          i = link->end;
          continue;
        }
        break;
      }
      case '<': {
        std::size_t gt = closers.next(t, '>', i + 1, e);
        if (gt < e) {
          if (std::size_t n = sc.htmlTag(i, gt, anchors, linked, out)) {
            i += n;
            continue;
          }
        }
        break;
      }
      case 'h': {
        static constexpr std::string_view kNotBefore = "_/\"'";
        if (i == s || (!isASCIIWord(t[i - 1]) && kNotBefore.find(t[i - 1]) == kNotBefore.npos)) {
          if (std::size_t n = sc.bareImage(i, e, linked, out)) {
            i += n;
            continue;
          }
        }
        out += 'h';
        ++i;
        continue;
      }
      case '#': {
        if (std::size_t n = linked ? 0 : refLink(t, s, i, e, lc.repo, out)) {
          i += n;
          continue;
        }
        break;
      }
      default:
        break;
    }
    escapeTo(out, t.substr(i, 1));
    ++i;
  }
  for (; anchors > 0; --anchors) out += "</a>";
}

}  // namespace

void SpanScan::buildBrackets() {
  brackets_built_ = true;
  const std::size_t n = text_.size();
  close_bracket_.assign(n, kNone);
  close_paren_.assign(n, kNone);
  // A "[" closes at the "]" that brings its count back to zero; a backslash makes the byte
  // after it count for nothing. Counting from any "[" starts afresh after it, just as the scan
  // from the text's start does, so one pass with a stack answers for every "[": the plain
  // ones match as usual, and one whose backslash hides it from that pass still closes at the
  // first "]" that would take the stack below the height it saw.
  std::vector<std::uint32_t> opens;
  struct Hidden {
    std::size_t height;
    std::uint32_t pos;
  };
  std::vector<Hidden> hidden;
  std::vector<std::uint32_t> parens;
  auto at = [](std::size_t i) { return static_cast<std::uint32_t>(i); };
  auto closeParen = [&](std::size_t i) {
    if (parens.empty()) return;
    close_paren_[parens.back()] = at(i);
    parens.pop_back();
  };
  for (std::size_t i = 0; i < n; ++i) {
    switch (text_[i]) {
      case '(':
        parens.push_back(at(i));
        break;
      case ')':
        closeParen(i);
        break;
      case '\\':
        if (i + 1 < n) {
          // Parentheses count whatever stands before them.
          char next = text_[++i];
          if (next == '[') hidden.push_back({opens.size(), at(i)});
          if (next == '(') parens.push_back(at(i));
          if (next == ')') closeParen(i);
        }
        break;
      case '[':
        opens.push_back(at(i));
        break;
      case ']':
        while (!hidden.empty() && hidden.back().height == opens.size()) {
          close_bracket_[hidden.back().pos] = at(i);
          hidden.pop_back();
        }
        if (!opens.empty()) {
          close_bracket_[opens.back()] = at(i);
          opens.pop_back();
        }
        break;
      default:
        break;
    }
  }
}

std::optional<SpanScan::Link> SpanScan::bracketLink(std::size_t p, std::size_t e) {
  if (!brackets_built_) buildBrackets();
  std::uint32_t close = close_bracket_[p];
  if (close == kNone || close >= e || close + 1 >= e || text_[close + 1] != '(') return {};
  std::uint32_t open = close + 1;
  std::uint32_t end = close_paren_[open];
  if (end == kNone || end >= e) return {};
  auto known = targets_.find(open);
  if (known == targets_.end()) {
    std::string_view target = trimSpace(text_.substr(open + 1, end - open - 1));
    auto b = static_cast<std::uint32_t>(target.data() - text_.data());
    known =
        targets_.emplace(open, std::pair{b, b + static_cast<std::uint32_t>(target.size())}).first;
  }
  auto [tb, te] = known->second;
  if (tb == te) return {};
  return Link{p + 1, close, tb, te, static_cast<std::size_t>(end) + 1};
}

void renderInline(std::string& out, std::string_view text, const LinkContext& lc) {
  // Positions are kept in 32 bits; a text this long is far beyond anything callers pass (they
  // cut at 200 KB) and is shown as plain text.
  if (text.size() >= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    escapeTo(out, text);
    return;
  }
  SpanScan sc(text, lc);
  walk(sc, 0, text.size(), 0, false, out);
}

std::string renderInline(std::string_view text, const LinkContext& lc) {
  std::string out;
  renderInline(out, text, lc);
  return out;
}

TitleSplit splitTitle(std::string_view target) {
  target = trimSpace(target);
  std::size_t gap = target.find_first_of(" \t");
  if (gap == std::string_view::npos) return {target, {}};
  std::string_view rest = trimSpace(target.substr(gap));
  TitleSplit out{target.substr(0, gap), {}};
  if (rest.size() >= 2 && (rest.front() == '"' || rest.front() == '\'') &&
      rest.back() == rest.front())
    out.title = rest.substr(1, rest.size() - 2);
  return out;
}

std::string plainText(std::string_view label) {
  std::string out;
  out.reserve(label.size());
  for (char c : label)
    if (c != '*' && c != '`') out += c;
  return out;
}

}  // namespace wendrix::markdown
