/*
 * Keeps each shared expression behind an accessor with a function-local static, so the first call
 * compiles it, once even when threads race, and later calls return the same object. The text
 * helpers fetch their patterns through these accessors, so they also work before MustCompile has
 * run. A new pattern needs its accessor and a line in MustCompile; without the latter, a bad
 * expression would abort the program only at first use.
 */
#include "textpat/textpat.h"

#include <re2/re2.h>

#include <charconv>
#include <cstdlib>
#include <unordered_set>

#include "base/log.h"

namespace wendrix::textpat {
namespace {

const re2::RE2& compiled(const char* pattern) {
  re2::RE2::Options opts;
  // RE2 would log the error itself; it is silenced because the failure is reported below together
  // with the pattern.
  opts.set_log_errors(false);
  // Every use holds a static reference, so the expression lives as long as the program.
  auto* re = new re2::RE2(pattern, opts);
  if (!re->ok()) {
    // A broken built-in pattern is our own bug; the program must not start with it.
    base::Logger().Error("pattern", {{"pattern", pattern}, {"err", re->error()}});
    std::abort();
  }
  return *re;
}

}  // namespace

const re2::RE2& FullCommitID() {
  // Either 40 digits or 40 + 24 = 64; abbreviated ids and lengths in between do not match.
  static const re2::RE2& re = compiled("^[0-9a-f]{40}([0-9a-f]{24})?$");
  return re;
}

const re2::RE2& MarkdownLink() {
  static const re2::RE2& re = compiled(R"(\[([^\]]+)\]\([^)]*\))");
  return re;
}

const re2::RE2& HelpLink() {
  static const re2::RE2& re = compiled(R"(href="/help/([A-Za-z0-9_-]+)\.md(#[^"]*)?")");
  return re;
}

const re2::RE2& ClosingKeyword() {
  // The keyword must follow the start, whitespace or a colon, so "prefix #3" does not count, and
  // the closing \b rejects "#12a".
  static const re2::RE2& re = compiled(
      R"((?i)(?:^|[\s:])((?:close[sd]?|fix(?:e[sd])?|resolve[sd]?|implement(?:s|ed)?))\s+#(\d+)\b)");
  return re;
}

const re2::RE2& FencedCode() {
  // The lazy ".*?" ends at the nearest closing fence; a greedy one would swallow the prose between
  // two blocks.
  static const re2::RE2& re = compiled("(?s)```.*?```");
  return re;
}

const re2::RE2& InlineCode() {
  static const re2::RE2& re = compiled("`[^`\n]*`");
  return re;
}

const re2::RE2& SecretPlaceholder() {
  static const re2::RE2& re = compiled(R"(\{\{\s*secret\.([A-Za-z_][A-Za-z0-9_]*)\s*\}\})");
  return re;
}

void MustCompile() {
  FullCommitID();
  MarkdownLink();
  HelpLink();
  ClosingKeyword();
  FencedCode();
  InlineCode();
  SecretPlaceholder();
}

bool IsFullCommitID(std::string_view text) { return re2::RE2::FullMatch(text, FullCommitID()); }

std::vector<std::int64_t> ClosingNumbers(std::span<const std::string> texts) {
  std::vector<std::int64_t> out;
  std::unordered_set<std::int64_t> seen;
  for (const std::string& text : texts) {
    std::string rest = text;
    // Fences go before inline spans, since InlineCode would match two of a fence's three backticks
    // as an empty span and break the fence.
    re2::RE2::GlobalReplace(&rest, FencedCode(), " ");
    re2::RE2::GlobalReplace(&rest, InlineCode(), " ");
    re2::StringPiece input(rest);
    // Both are views into rest, which must stay unchanged while the loop runs.
    re2::StringPiece keyword, number;
    while (re2::RE2::FindAndConsume(&input, ClosingKeyword(), &keyword, &number)) {
      std::int64_t n = 0;
      auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), n);
      // A number too large for 64 bits sets ec. Skipping cannot loop forever, because
      // FindAndConsume has already moved input past the match.
      if (ec != std::errc() || end != number.data() + number.size() || n < 1) continue;
      if (seen.insert(n).second) out.push_back(n);
    }
  }
  return out;
}

std::vector<std::string> SecretNames(std::string_view text) {
  std::vector<std::string> out;
  re2::StringPiece input(text.data(), text.size());
  std::string name;
  while (re2::RE2::FindAndConsume(&input, SecretPlaceholder(), &name)) out.push_back(name);
  return out;
}

}  // namespace wendrix::textpat
