/*
 * Prepares text for the cards. Excerpt strips Markdown with the patterns below, then passes the
 * first paragraph through cleanLine, joinWords and Clip; Meta::Blurb uses the last two for its
 * description. joinWords and wrap both build on words, which splits at Unicode white space.
 * ParseLines turns a line selector into a LineRange, and Snippet cuts those lines out of a source
 * text. Lengths are counted in code points, not bytes, and the compiled patterns are the only
 * state kept between calls.
 */
#include "card/text.h"

#include <re2/re2.h>

#include <charconv>
#include <cstdlib>
#include <limits>

#include "base/strings.h"
#include "base/utf8.h"
#include "card/card.h"

namespace wendrix::card {

namespace {

// The patterns work on bytes (Latin-1 mode): their delimiters are all ASCII, so a byte that is
// not UTF-8 inside a link text or a fence is matched like any other character instead of
// breaking the match.
const re2::RE2& compiled(const char* pattern) {
  re2::RE2::Options opts;
  opts.set_encoding(re2::RE2::Options::EncodingLatin1);
  opts.set_log_errors(false);
  // Held for the life of the program through static references; the patterns are fixed. Each
  // is compiled on its first use (some microseconds) rather than at start, where compiling
  // them kept the regular-expression library's code and their automata resident in every
  // process, also in one that never draws a card.
  auto* re = new re2::RE2(pattern, opts);
  if (!re->ok()) std::abort();  // A broken built-in pattern is our own bug.
  return *re;
}

// "(?s)" lets the dot cross line ends, and the lazy "*?" stops at the next fence, so text between
// two code blocks survives. A fence that is never closed does not match and stays in the text.
const re2::RE2& fencedCode() {
  static const re2::RE2& re = compiled("(?s)```.*?```");
  return re;
}
const re2::RE2& markdownImage() {
  static const re2::RE2& re = compiled(R"(!\[[^\]]*\]\([^)]*\))");
  return re;
}
const re2::RE2& markdownLink() {
  static const re2::RE2& re = compiled(R"(\[([^\]]*)\]\([^)]*\))");
  return re;
}
const re2::RE2& htmlTag() {
  static const re2::RE2& re = compiled("<[^>]+>");
  return re;
}
// Accepts "12", "L12" and "l12-20". The second group is empty when there is no end line, which
// ParseLines reads as a range of one line.
const re2::RE2& lineSelector() {
  static const re2::RE2& re = compiled(R"((?i)^L?(\d+)(?:-(\d+))?$)");
  return re;
}

std::string joinWords(std::string_view text) {
  std::string out;
  for (std::string_view w : words(text)) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

// Leading quote and list marks go only at the very start, while backticks, stars and underscores
// go everywhere. Excerpt passes a whole joined paragraph, so "- a - b" becomes "a - b", and a
// paragraph of nothing but marks, such as "---", becomes empty.
std::string cleanLine(std::string_view line) {
  std::size_t from = line.find_first_not_of(">*-_ ");
  line.remove_prefix(from == std::string_view::npos ? line.size() : from);
  std::string out;
  out.reserve(line.size());
  for (char c : line) {
    if (c != '`' && c != '*' && c != '_') out += c;
  }
  return out;
}

std::string_view xmlEscape(char32_t r) {
  switch (r) {
    case '"':
      return "&#34;";
    case '\'':
      return "&#39;";
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '\t':
      return "&#x9;";
    case '\n':
      return "&#xA;";
    case '\r':
      return "&#xD;";
    default:
      return {};
  }
}

// A decimal number of any length; one beyond 64 bits counts as the largest.
std::int64_t parseCount(std::string_view digits) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // from_chars leaves v untouched when the number is too large; without this line the result would
  // be 0, which ParseLines refuses.
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<std::int64_t>::max();
  return v;
}

}  // namespace

// The views point into text, so the caller must keep its storage alive while using them.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = std::string_view::npos;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t len = 0;
    char32_t r = base::DecodeRune(text.substr(i), &len);
    // kBadRune with length 1 stands for a byte that could not be decoded; it stays part of the
    // word around it.
    bool space = !(r == base::kBadRune && len == 1) && base::IsUnicodeSpace(r);
    if (space && start != std::string_view::npos) {
      out.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

// Fills lines greedily. A word longer than width is not cut but gets a line of its own, and an
// empty text or a limit of 0 gives no lines.
std::vector<std::string> wrap(std::string_view text, int width, int limit) {
  std::vector<std::string> lines;
  auto ws = words(text);
  if (ws.empty() || limit <= 0) return lines;
  std::string line(ws[0]);
  std::size_t count = base::RuneCount(line);
  for (std::size_t i = 1; i < ws.size(); ++i) {
    std::size_t n = base::RuneCount(ws[i]);
    // The 1 is the blank. At width 10, "hello world foo" needs 5 + 1 + 5 = 11 for two words, so
    // "world" starts a new line, where "foo" still fits with 5 + 1 + 3 = 9.
    if (static_cast<std::int64_t>(count + 1 + n) <= width) {
      line += ' ';
      line += ws[i];
      count += 1 + n;
      continue;
    }
    lines.push_back(std::move(line));
    // The words not yet placed are dropped here without an ellipsis.
    if (static_cast<int>(lines.size()) >= limit) return lines;
    line = std::string(ws[i]);
    count = n;
  }
  lines.push_back(std::move(line));
  return lines;
}

std::string xmlText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t len = 0;
    char32_t r = base::DecodeRune(text.substr(i), &len);
    std::string_view raw = text.substr(i, len);
    i += len;
    // Must come before the range test: tab, line feed and carriage return lie below 0x20 and would
    // be replaced there instead of escaped.
    if (std::string_view esc = xmlEscape(r); !esc.empty()) {
      out += esc;
      continue;
    }
    bool bad = r == base::kBadRune && len == 1;
    bool in_range = (r >= 0x20 && r <= 0xD7FF) || (r >= 0xE000 && r <= 0xFFFD) ||
                    (r >= 0x10000 && r <= 0x10FFFF);
    if (bad || !in_range) {
      base::AppendRune(out, base::kBadRune);
    } else {
      out += raw;
    }
  }
  return out;
}

std::string Meta::Blurb() const {
  // Line ends become " / " first, because joinWords would turn them into plain blanks. Only the
  // description is clipped; the facts are added afterwards in full, so the result can be longer
  // than kDescriptionLimit.
  std::string desc = Clip(joinWords(base::ReplaceAll(Description, "\n", " / ")), kDescriptionLimit);
  std::string facts;
  for (const auto& f : Facts) {
    if (!facts.empty()) facts += " \u00b7 ";
    facts += f;
  }
  if (desc.empty()) return facts;
  if (facts.empty()) return desc;
  return desc + " \u00b7 " + facts;
}

std::string Excerpt(std::string_view markdown, int n) {
  std::string text(markdown);
  // Code blocks go first, so that nothing inside them is taken for a link or a tag.
  re2::RE2::GlobalReplace(&text, fencedCode(), "\n");
  // Images must go before links: the link pattern also matches the part after the "!", and would
  // leave "!alt" behind for an image.
  re2::RE2::GlobalReplace(&text, markdownImage(), " ");
  re2::RE2::GlobalReplace(&text, markdownLink(), "\\1");
  re2::RE2::GlobalReplace(&text, htmlTag(), " ");

  std::string paragraph;  // The lines of the open paragraph, joined by blanks.
  bool open = false;
  auto close = [&]() -> std::string {
    std::string p = open ? joinWords(cleanLine(paragraph)) : std::string();
    paragraph.clear();
    open = false;
    return p;
  };
  std::size_t i = 0;
  // "<=" gives an empty text, or one that ends in a line feed, a last empty line, which closes the
  // open paragraph. Otherwise the close after the loop picks it up.
  while (i <= text.size()) {
    std::size_t nl = text.find('\n', i);
    if (nl == std::string::npos) nl = text.size();
    std::string_view line = base::TrimUnicodeSpace(std::string_view(text).substr(i, nl - i));
    i = nl + 1;
    // A line starting with "#" ends a paragraph just as an empty line does and is itself left out:
    // "# Title", "Intro", "more" gives "Intro more".
    if (!line.empty() && line[0] != '#') {
      if (open) paragraph += ' ';
      paragraph += line;
      open = true;
      continue;
    }
    // Only the first paragraph is wanted; later ones are never looked at.
    if (std::string p = close(); !p.empty()) return Clip(p, n);
  }
  if (std::string p = close(); !p.empty()) return Clip(p, n);
  return {};
}

std::string Clip(std::string_view text, int n) {
  // An n of 0 or less means no limit.
  if (n <= 0 || base::RuneCount(text) <= static_cast<std::size_t>(n)) return std::string(text);
  // One place is kept for the ellipsis: "abcdefg" with n = 5 becomes "abcd" and the ellipsis.
  // Trimming the cut end can make the result shorter still.
  std::string kept = base::CutRunes(text, static_cast<std::size_t>(n - 1));
  return std::string(base::TrimUnicodeSpace(kept)) + "\u2026";
}

LineRange ParseLines(std::string_view selector) {
  if (selector.starts_with('#')) selector.remove_prefix(1);
  selector = base::TrimUnicodeSpace(selector);
  re2::StringPiece first, second;
  if (!re2::RE2::FullMatch(re2::StringPiece(selector.data(), selector.size()), lineSelector(),
                           &first, &second)) {
    return {};
  }
  LineRange r;
  r.Start = parseCount({first.data(), first.size()});
  if (r.Start == 0) return {};
  r.End = second.empty() ? r.Start : parseCount({second.data(), second.size()});
  if (r.End < r.Start) return {};
  // At most 12 lines: "L10-50" becomes 10 to 21. The sum cannot overflow, as End is already larger
  // than it.
  if (r.End - r.Start > 11) r.End = r.Start + 11;
  r.OK = true;
  return r;
}

std::string Snippet(std::string_view source, const LineRange& range) {
  std::string text = base::ReplaceAll(source, "\r\n", "\n");
  std::vector<std::string_view> lines;
  std::size_t i = 0;
  while (true) {
    std::size_t nl = text.find('\n', i);
    if (nl == std::string::npos) {
      lines.push_back(std::string_view(text).substr(i));
      break;
    }
    lines.push_back(std::string_view(text).substr(i, nl - i));
    i = nl + 1;
  }
  // A final line feed leaves an empty piece behind it that is not a line. The loop has pushed at
  // least one piece, so back() is valid even for an empty source.
  if (lines.back().empty()) lines.pop_back();
  std::int64_t start = range.OK ? range.Start : 1;
  std::int64_t end = range.OK ? range.End : 8;
  if (start < 1) start = 1;
  std::string out;
  const auto count = static_cast<std::int64_t>(lines.size());
  // A range that starts past the last line gives an empty string, and one that ends past it stops
  // at the last line.
  for (std::int64_t n = start; n <= end && n <= count; ++n) {
    if (n > start) out += '\n';
    out += lines[static_cast<std::size_t>(n - 1)];
  }
  return out;
}

}  // namespace wendrix::card
