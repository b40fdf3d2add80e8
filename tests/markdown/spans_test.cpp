// The bracket index behind links against the plain reading of the rule, on many small texts.
#include <gtest/gtest.h>

#include <random>

#include "markdown/internal.h"

namespace wendrix::markdown {
namespace {

// The rule read literally: count "[" and "]" from the "[" (a backslash hides the next byte),
// then "(" right after, then count parentheses to the matching ")", then a non-empty target.
std::optional<SpanScan::Link> naiveLink(std::string_view t, std::size_t p, std::size_t e) {
  int depth = 0;
  std::size_t close = std::string_view::npos;
  for (std::size_t i = p; i < e; ++i) {
    if (t[i] == '\\') {
      ++i;
      continue;
    }
    if (t[i] == '[') ++depth;
    if (t[i] == ']' && --depth == 0) {
      close = i;
      break;
    }
  }
  if (close == std::string_view::npos || close + 1 >= e || t[close + 1] != '(') return {};
  int parens = 1;
  std::size_t end = std::string_view::npos;
  for (std::size_t i = close + 2; i < e; ++i) {
    if (t[i] == '(') ++parens;
    if (t[i] == ')' && --parens == 0) {
      end = i;
      break;
    }
  }
  if (end == std::string_view::npos) return {};
  std::string_view target = trimSpace(t.substr(close + 2, end - close - 2));
  if (target.empty()) return {};
  auto tb = static_cast<std::size_t>(target.data() - t.data());
  return SpanScan::Link{p + 1, close, tb, tb + target.size(), end + 1};
}

TEST(BracketLink, AgreesWithThePlainRule) {
  const char kAlphabet[] = "[[]]()\\ a";
  std::mt19937 rng(11);
  for (int round = 0; round < 20000; ++round) {
    std::string text(1 + rng() % 24, ' ');
    for (char& c : text) c = kAlphabet[rng() % (sizeof(kAlphabet) - 1)];
    SpanScan sc(text, LinkContext{});
    for (std::size_t p = 0; p < text.size(); ++p) {
      if (text[p] != '[') continue;
      for (std::size_t e : {text.size(), text.size() - text.size() / 3}) {
        if (p >= e) continue;
        auto want = naiveLink(text, p, e);
        auto got = sc.bracketLink(p, e);
        ASSERT_EQ(got.has_value(), want.has_value()) << text << " at " << p << " to " << e;
        if (!got) continue;
        EXPECT_EQ(got->label_end, want->label_end) << text;
        EXPECT_EQ(got->target_begin, want->target_begin) << text;
        EXPECT_EQ(got->target_end, want->target_end) << text;
        EXPECT_EQ(got->end, want->end) << text;
      }
    }
  }
}

}  // namespace
}  // namespace wendrix::markdown
