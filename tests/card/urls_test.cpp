/*
 * Checks how a page's address turns into the absolute addresses of its preview: the page itself,
 * its picture and its oEmbed record. urlsFor gives all three for a page, while siteRender and
 * lockedRender put theirs into a Render. Expected addresses are written out in full, so parameter
 * order and escaping are checked as well. A line selection can come from the query or the
 * fragment, and imageFor and lineBounds rank the two differently.
 */
#include "card/urls.h"

#include <gtest/gtest.h>

#include "http/form.h"

namespace wendrix::card {
namespace {

constexpr std::string_view kBase = "https://git.example.org";

TEST(AbsURL, Cases) {
  struct Case {
    std::string_view base, path, want;
  };
  // Trailing slashes of the base are dropped, however many, and a slash is put before a path that
  // has none, so the two parts meet in a single slash.
  const Case kCases[] = {
      {"https://git.example.org", "/o/r", "https://git.example.org/o/r"},
      {"https://git.example.org/", "/o/r", "https://git.example.org/o/r"},
      {"https://git.example.org///", "/o/r", "https://git.example.org/o/r"},
      {"https://git.example.org", "o/r", "https://git.example.org/o/r"},
      {"https://git.example.org", "", "https://git.example.org/"},
      {"https://x.test/sub/", "/-/card.png?locked=1", "https://x.test/sub/-/card.png?locked=1"},
  };
  for (const auto& c : kCases) EXPECT_EQ(absURL(c.base, c.path), c.want) << c.base << c.path;
}

// Parameters come out as L, path, rev, whatever their order in the query. Empty values and other
// names are left out. The query's L beats the fragment here, the reverse of lineBounds.
TEST(ImageFor, CarriesPathLineRangeAndRevision) {
  struct Case {
    const char* name;
    std::string_view path, query, fragment, want;
  };
  const Case kCases[] = {
      {"query's L and rev", "/o/r/-/blob/a.go", "rev=main&L=3-5", "",
       "https://git.example.org/-/card.png?L=3-5&path=%2Fo%2Fr%2F-%2Fblob%2Fa.go&rev=main"},
      {"fragment when the query has no L", "/o/r/-/blob/a.go", "", "#L7",
       "https://git.example.org/-/card.png?L=L7&path=%2Fo%2Fr%2F-%2Fblob%2Fa.go"},
      {"query's L wins over the fragment", "/o/r/-/blob/a.go", "L=2", "L9",
       "https://git.example.org/-/card.png?L=2&path=%2Fo%2Fr%2F-%2Fblob%2Fa.go"},
      {"fragment that is no selector", "/o/r", "", "#readme",
       "https://git.example.org/-/card.png?path=%2Fo%2Fr"},
      {"fragment trimmed", "/o/r", "", " L4-6 ",
       "https://git.example.org/-/card.png?L=L4-6&path=%2Fo%2Fr"},
      {"other query values are left out", "/o/r", "tab=x&rev=&L=", "",
       "https://git.example.org/-/card.png?path=%2Fo%2Fr"},
      {"a malformed query keeps what parsed", "/o/r", "rev=v1&x=%zz&L=1", "",
       "https://git.example.org/-/card.png?L=1&path=%2Fo%2Fr&rev=v1"},
      {"first values only", "/o/r", "rev=a&rev=b", "",
       "https://git.example.org/-/card.png?path=%2Fo%2Fr&rev=a"},
      {"blanks and symbols escaped", "/o/r", "rev=a b/c", "",
       "https://git.example.org/-/card.png?path=%2Fo%2Fr&rev=a+b%2Fc"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(imageFor(kBase, c.path, c.query, c.fragment), c.want) << c.name;
  }
}

TEST(OEmbedFor, EscapesThePageURL) {
  // The page's own & must become %26, or L=1 would be read as a parameter of the oEmbed address.
  EXPECT_EQ(oembedFor(kBase, "https://git.example.org/o/r?tab=x&L=1"),
            "https://git.example.org/api/v1/oembed?url=https%3A%2F%2Fgit.example.org%2Fo%2Fr%3Ftab%"
            "3Dx%26L%3D1");
}

TEST(URLsFor, PageKeepsTheRawQuery) {
  URLs u = urlsFor(kBase, "/o/r", "tab=x", "");
  EXPECT_EQ(u.Page, "https://git.example.org/o/r?tab=x");
  // The picture's address leaves out tab=x, which the page address keeps.
  EXPECT_EQ(u.Image, "https://git.example.org/-/card.png?path=%2Fo%2Fr");
  EXPECT_EQ(u.OEmbed, oembedFor(kBase, u.Page));
  // No question mark is left at the end when the query is empty.
  EXPECT_EQ(urlsFor(kBase, "/o/r", "", "").Page, "https://git.example.org/o/r");
}

TEST(FixedRenders, SiteAndLockedURLs) {
  Render site = siteRender("https://git.example.org/", "/", "");
  EXPECT_EQ(site.Kind, "site");
  EXPECT_EQ(site.URL, "https://git.example.org/");
  EXPECT_EQ(site.Image, "https://git.example.org/-/card.png?path=%2F");
  EXPECT_EQ(site.OEmbed,
            "https://git.example.org/api/v1/oembed?url=https%3A%2F%2Fgit.example.org%2F");
  EXPECT_TRUE(site.Avatar.empty());
  site = siteRender(kBase, "/help", "q=1");
  EXPECT_EQ(site.URL, "https://git.example.org/help?q=1");

  Render locked = lockedRender("https://git.example.org/");
  EXPECT_EQ(locked.Kind, "locked");
  EXPECT_EQ(locked.URL, "https://git.example.org/");
  EXPECT_EQ(locked.Image, "https://git.example.org/-/card.png?locked=1");
  EXPECT_EQ(locked.OEmbed, "https://git.example.org/api/v1/oembed?locked=1");
  // Every locked card is the same document, so its picture is drawn and cached once.
  EXPECT_EQ(SVG(locked), SVG(lockedRender(kBase)));
}

TEST(LineBounds, FragmentBeforeQuery) {
  // lineBounds takes parsed values, where imageFor takes the raw query text, hence this helper.
  auto values = [](std::string_view q) {
    http::Values v;
    (void)http::ParseQueryInto(q, v);
    return v;
  };
  EXPECT_EQ(lineBounds(values("L=3-5"), "#L7"), (LineRange{7, 7, true}));
  EXPECT_EQ(lineBounds(values("L=3-5"), "#top"), (LineRange{3, 5, true}));
  EXPECT_EQ(lineBounds(values("L=3-40"), ""), (LineRange{3, 14, true}));
  // The first L decides: x is no selector, and the valid second value is not tried.
  EXPECT_EQ(lineBounds(values("L=x&L=4"), ""), LineRange{});
  EXPECT_EQ(lineBounds(values("rev=main"), ""), LineRange{});
}

}  // namespace
}  // namespace wendrix::card
