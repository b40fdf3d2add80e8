// Inline HTML: the attribute grammar, character references, the tag reach, and the shared
// bookkeeping that keeps runs of refused tags linear.
#include <gtest/gtest.h>

#include <random>

#include "markdown/entities.h"
#include "markdown/internal.h"

namespace wendrix::markdown {
namespace {

// An empty optional means the attribute text is refused as a whole, unlike an empty list, which is
// valid for a tag without attributes.
TEST(ParseAttrs, Grammar) {
  struct Case {
    std::string_view name, in;
    bool valid;
    Attrs want;
  };
  // Blanks around "=" are not symmetrical: " a= b" gives two empty attributes, while a blank
  // before "=" refuses the text. Values come back with references decoded, names in lower case.
  const Case kCases[] = {
      {"empty", "", true, {}},
      {"blanks only", " \t\n", true, {}},
      {"quoted and bare", " src='a.png' width=120px", true, {{"src", "a.png"}, {"width", "120px"}}},
      {"lower-cased names", " SRC=\"x\" Data-X:Y_1", true, {{"src", "x"}, {"data-x:y_1", ""}}},
      {"later duplicate wins", " a=1 a=2", true, {{"a", "2"}}},
      {"name after a quote", " a='1'b=2", true, {{"a", "1"}, {"b", "2"}}},
      {"equals then blank", " a= b", true, {{"a", ""}, {"b", ""}}},
      {"equals at the end", " a=", true, {{"a", ""}}},
      {"bare value keeps quotes", " a=x'y\"z", true, {{"a", "x'y\"z"}}},
      {"references decoded", " t=\"&lt;&#65;&amp\"", true, {{"t", "<A&"}}},
      {"blank before equals", " src = 'a.png'", false, {}},
      {"unclosed quote", " a='x", false, {}},
      {"junk name", " a <b", false, {}},
      {"carriage return is no blank", " a\rb", false, {}},
      {"junk after a name", " a!", false, {}},
  };
  for (const auto& c : kCases) {
    auto got = parseAttrs(c.in);
    // Checked before the contents, so the empty want of a refused case is not compared.
    ASSERT_EQ(got.has_value(), c.valid) << c.name;
    if (got) {
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

TEST(UnescapeAttr, References) {
  struct Case {
    std::string_view name, in, want;
  };
  // A legacy name without a semicolon is decoded only if no letter, digit or "=" follows: "&not x"
  // changes, "&copy2024" and "&amp=x" stay. Numbers 128 to 159 go through windows-1252, so 128
  // gives U+20AC, but 0x81 has no mapping there and stays U+0081. Zero, surrogates and values
  // above U+10FFFF become U+FFFD.
  const Case kCases[] = {
      {"named", "&lt;&gt;&amp;&quot;&apos;", "<>&\"'"},
      {"longest name wins", "&notin;", "\u2209"},
      {"legacy name without semicolon", "&copy2024 &not x", "&copy2024 \u00AC x"},
      {"legacy name before equals stays", "&amp=x", "&amp=x"},
      {"unknown name", "&bogus; & &;", "&bogus; & &;"},
      {"two characters", "&NotEqualTilde;", "\u2242\u0338"},
      {"decimal", "&#106;&#0000097", "ja"},
      {"hexadecimal", "&#x6A;&#X41", "jA"},
      {"zero and out of range", "&#0;&#x110000;&#99999999999;", "\uFFFD\uFFFD\uFFFD"},
      {"surrogate", "&#xD800;", "\uFFFD"},
      {"windows-1252 range", "&#128;&#x9F;&#x81;", "\u20AC\u0178\u0081"},
      {"no digits", "&#;&#x;", "&#;&#x;"},
      {"colon", "javascript&colon;x", "javascript:x"},
      {"tab", "jav&Tab;ascript", "jav\tascript"},
  };
  for (const auto& c : kCases) EXPECT_EQ(UnescapeAttr(c.in), c.want) << c.name;
}

TEST(EntityTable, SortedAndComplete) {
  ASSERT_EQ(kNamedEntityCount, 2231u);
  // The strict comparison of neighbours rejects duplicates as well as wrong order.
  for (std::size_t i = 1; i < kNamedEntityCount; ++i)
    ASSERT_LT(std::string_view(kNamedEntities[i - 1].name),
              std::string_view(kNamedEntities[i].name));
}

// The reach is counted from "<" to ">". In near, three bytes and 3997 blanks put ">" at offset
// 4000, which is accepted; one more blank puts it at 4001, and the whole tag becomes text.
TEST(HtmlTag, ReachOf4000Bytes) {
  LinkContext lc{};
  std::string near = "<br" + std::string(3997, ' ') + ">x";
  EXPECT_EQ(renderInline(near, lc), "<br>x");
  std::string far = "<br" + std::string(3998, ' ') + ">x";
  EXPECT_EQ(renderInline(far, lc), "&lt;br" + std::string(3998, ' ') + "&gt;x");
}

// In the first case "**" ends the strong span while the anchor is still open, so "</a>" is written
// before "</strong>". The later "</a>" in the source then has nothing to close and leaves no
// output.
TEST(HtmlTag, AnchorsCloseWithinTheirSpan) {
  LinkContext lc{};
  EXPECT_EQ(renderInline("**<a href=x>b**</a>", lc),
            "<strong><a href=\"x\" rel=\"noopener noreferrer\">b</a></strong>");
  // An anchor opened inside an open one is refused and shows as text: no link in a link.
  EXPECT_EQ(renderInline("<a href=x><a href=y>z</a>", lc),
            "<a href=\"x\" rel=\"noopener noreferrer\">&lt;a href=y&gt;z</a>");
}

// The renderer decides each tag with bookkeeping shared by every "<" before the same ">";
// a scan built afresh for each tag must reach the same verdicts.
TEST(HtmlTag, SharedBookkeepingAgreesWithFreshScans) {
  const std::string_view kPieces[] = {"<", ">",   " ",     "a",      "p",     "img", "href",
                                      "=", "'",   "\"",    "x:y",    "/",     "\t",  "src",
                                      "h", "<a ", "<p x=", " href=", "&#58;", "br"};
  // The fixed seed and plain remainders, in place of a library distribution, give the same texts
  // on every platform, so a failure can be repeated.
  std::mt19937 rng(7);
  LinkContext lc{"/team/app/-/blob/", "main", "/team/app"};
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    int n = 1 + static_cast<int>(rng() % 40);
    for (int k = 0; k < n; ++k) text += kPieces[rng() % std::size(kPieces)];
    SpanScan shared(text, lc);
    for (std::size_t p = 0; p < text.size(); ++p) {
      if (text[p] != '<') continue;
      std::size_t gt = text.find('>', p + 1);
      // With no ">" after this "<", there is none after any later one either, so the round can
      // end.
      if (gt == std::string::npos) break;
      int anchors_a = 0, anchors_b = 0;
      std::string out_a, out_b;
      SpanScan fresh(text, lc);
      std::size_t a = shared.htmlTag(p, gt, anchors_a, false, out_a);
      std::size_t b = fresh.htmlTag(p, gt, anchors_b, false, out_b);
      ASSERT_EQ(a, b) << text << " at " << p;
      ASSERT_EQ(out_a, out_b) << text << " at " << p;
      // A tag is accepted exactly when its attributes parse (and, for an anchor, its href).
      std::string_view inside(text.data() + p + 1, gt - p - 1);
      // Zero means the tag was refused. The check below covers only accepted tags, since parseable
      // attributes alone do not make an anchor valid.
      if (a == 0) continue;
      // Cuts the tag down to its attribute text: a leading "/", outer blanks, one trailing "/" and
      // the name go. For "<a href=x/>" this leaves " href=x".
      if (!inside.empty() && inside[0] == '/') inside.remove_prefix(1);
      inside = trimSpace(inside);
      if (!inside.empty() && inside.back() == '/') inside.remove_suffix(1);
      std::size_t blank = inside.find_first_of(" \t\n");
      std::string_view rest = blank == std::string_view::npos ? "" : inside.substr(blank);
      ASSERT_TRUE(parseAttrs(rest).has_value()) << text << " at " << p;
    }
  }
}

}  // namespace
}  // namespace wendrix::markdown
