/*
 * Tests the formatter, the quoting of text and the listing of a format's verbs, mostly by tables
 * that pair a result with the text wanted. Mistakes in a format are not errors here: they show up
 * as notes within the result, so the tables spell those out as well.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include "base/error.h"

namespace wendrix::base {
namespace {

TEST(Format, Verbs) {
  struct Case {
    const char* name;
    std::string got, want;
  };
  // Explicit indexes count from 1, so %[0]s is a bad index; it uses up no argument, and x is then
  // reported as extra too. The float 2.25 lies exactly between 2.2 and 2.3 and goes to the even
  // digit, 2.2.
  const Case cases[] = {
      {"text", Sprintf("tag %s already exists", "v1"), "tag v1 already exists"},
      {"number as %s", Sprintf("%s days", 3), "3 days"},
      {"decimal", Sprintf("%d of %d", 2, -7), "2 of -7"},
      {"quoted", Sprintf("tag %q cannot be used", "a b"), "tag \"a b\" cannot be used"},
      {"value", Sprintf("%v|%v|%v", true, 2.5, "x"), "true|2.5|x"},
      {"error %w", Sprintf("config: %w", Error("bad")), "config: bad"},
      {"error %s", Sprintf("%s", Error("bad")), "bad"},
      {"percent", Sprintf("100%% done"), "100% done"},
      {"width", Sprintf("[%5s][%-4d][%03d]", "ab", 7, 5), "[   ab][7   ][005]"},
      {"hex", Sprintf("%x %X %02x", 255, 255, 10), "ff FF 0a"},
      {"explicit index", Sprintf("%[2]s before %[1]s", "a", "b"), "b before a"},
      {"index reuse", Sprintf("%[1]q=%[1]s", "k"), "\"k\"=k"},
      {"missing arg", Sprintf("%s and %d", "x"), "x and %!d(MISSING)"},
      {"bad verb for type", Sprintf("%d", "hi"), "%!d(string=hi)"},
      {"extra args", Sprintf("only", 1, "x"), "only%!(EXTRA int=1, string=x)"},
      {"no verb at end", Sprintf("ends %"), "ends %!(NOVERB)"},
      {"bad index", Sprintf("%[0]s", "x"), "%!s(BADINDEX)%!(EXTRA string=x)"},
      {"precision on text", Sprintf("%.2s", "abc"), "ab"},
      {"float", Sprintf("%.1f", 2.25), "2.2"},
      {"rune", Sprintf("%c", 0x1F600), "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(Format, TextIsNeverAFormatForTheMachine) {
  // A catalog text with stray verbs and no arguments would crash a printf-family call;
  // here it only shows the notation.
  EXPECT_EQ(Sprintf("%s%s%n%p"), "%!s(MISSING)%!s(MISSING)%!n(MISSING)%!p(MISSING)");
}

TEST(Quote, EscapesLikeTheCatalogsExpect) {
  struct Case {
    const char* name;
    std::string in, want;
  };
  // Readable characters beyond ASCII stay as they are, while control characters, the line
  // separator and bytes that are no valid UTF-8 are escaped. The literal with \xff is split before
  // b because a hex escape takes in every hex digit that follows.
  const Case cases[] = {
      {"plain", "main", "\"main\""},
      {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"controls", "a\nb\tc\r\x01\x7f", "\"a\\nb\\tc\\r\\x01\\x7f\""},
      {"unicode stays", "caf\xC3\xA9 \xE2\x9C\x93", "\"caf\xC3\xA9 \xE2\x9C\x93\""},
      {"invalid utf-8 byte", std::string("a\xff" "b"), "\"a\\xffb\""},
      {"line separator", "a\xE2\x80\xA8", "\"a\\u2028\""},
      {"bell etc", "\a\b\f\v", "\"\\a\\b\\f\\v\""},
      {"empty", "", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.name;
}

TEST(Verbs, FindsArgumentIndexes) {
  // Doubled percent signs give no entry, and arg counts from 0. An explicit index also moves the
  // count on: %[3]w takes argument 2, so the plain %d after it takes argument 3, not 1.
  auto v = Verbs("%s %% %[3]w %d");
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[0].verb, 's');
  EXPECT_EQ(v[0].arg, 0u);
  EXPECT_EQ(v[1].verb, 'w');
  EXPECT_EQ(v[1].arg, 2u);
  EXPECT_EQ(v[2].verb, 'd');
  EXPECT_EQ(v[2].arg, 3u);
}

}  // namespace
}  // namespace wendrix::base
