// Link and image targets: schemes, repository paths, the raw view, dimensions and bare URLs.
#include <gtest/gtest.h>

#include "markdown/internal.h"

namespace wendrix::markdown {
namespace {

// Ends at the folder of the file being shown, not at the file, so "guide.md" lands in docs/ and
// "../README.md" in the repository root.
constexpr std::string_view kBlob = "/team/app/-/blob/docs/";

// A refused target becomes "#", so the link stays but leads nowhere. Allowed schemes are returned
// as written, as "MailTo:a@b" shows.
TEST(ResolveLink, Targets) {
  struct Case {
    std::string_view name, url, base, rev, want;
  };
  // Repository paths are decoded before their dot segments are resolved, and climbing stops at the
  // root: "..%2F..%2F..%2Fx" ends as "x" below blob/. The revision goes into a query value, so its
  // slash becomes %2F, and the fragment must come after that query. An empty revision adds no
  // query.
  const Case kCases[] = {
      {"sibling", "guide.md", kBlob, "main", "/team/app/-/blob/docs/guide.md?rev=main"},
      {"up with fragment", "../README.md#top", kBlob, "main",
       "/team/app/-/blob/README.md?rev=main#top"},
      {"rooted", "/src/app.txt", kBlob, "main", "/team/app/-/blob/src/app.txt?rev=main"},
      {"escaped name", "my%20notes.md", kBlob, "main",
       "/team/app/-/blob/docs/my%20notes.md?rev=main"},
      {"never above the root", "../../../../etc/x", kBlob, "main",
       "/team/app/-/blob/etc/x?rev=main"},
      {"encoded climb stays inside", "..%2F..%2F..%2Fx", kBlob, "main",
       "/team/app/-/blob/x?rev=main"},
      {"fragment only", "#install", kBlob, "main", "#install"},
      {"javascript", "javascript:alert(1)", kBlob, "main", "#"},
      {"javascript in capitals", " JavaScript:alert(1) ", "", "", "#"},
      {"data", "data:text/html,x", "", "", "#"},
      {"other scheme", "ftp://x/y", "", "", "#"},
      {"mailto", "MailTo:a@b", "", "", "MailTo:a@b"},
      {"https", "https://e.org/x", kBlob, "main", "https://e.org/x"},
      {"protocol-relative", "//x/y", "", "", "//x/y"},
      {"revision with slash", "a.md", kBlob, "feature/x",
       "/team/app/-/blob/docs/a.md?rev=feature%2Fx"},
      {"query dropped in repository links", "a.md?x=1", kBlob, "", "/team/app/-/blob/docs/a.md"},
      {"issue text stays relative", "docs/x.md", "", "", "docs/x.md"},
      {"one leading ./ removed", "./a.md", "", "", "a.md"},
      {"help page", "CI.md", "/help/", "", "/help/CI.md"},
      {"colon after slash is a path", "a/b:c", "", "", "a/b:c"},
      // With an empty link base, "./" must not uncover a scheme.
      {"dot-slash javascript", "./javascript:alert(1)", "", "", "#"},
      {"dot-slash data", "./DATA:text/html,x", "", "", "#"},
      {"dot-slash javascript under help", "./javascript:x", "/help/", "", "/help/javascript:x"},
      {"control byte before scheme", "\x01javascript:x", "", "", "#"},
  };
  for (const auto& c : kCases) EXPECT_EQ(resolveLink(c.url, c.base, c.rev), c.want) << c.name;
}

TEST(CleanRepoPathFrag, Paths) {
  struct Case {
    std::string_view name, folder, ref, path, fragment;
  };
  // The fragment starts at the first "#" and keeps it, so "#f#g" stays whole, while a "?" ends the
  // path. The path is decoded and escaped again, byte by byte: "ü" becomes %C3%BC. In "%zz" the
  // percent sign is no valid escape and is itself escaped, to %25zz. A "+" is an ordinary
  // character here, not a blank.
  const Case kCases[] = {
      {"joined", "docs/", "a/b.md", "docs/a/b.md", ""},
      {"dots", "docs/", "./x/../y.md#f#g", "docs/y.md", "#f#g"},
      {"escaped bytes", "", "a b/ü?.md", "a%20b/%C3%BC", ""},
      {"kept punctuation", "", "$&+:=@~.md", "$&+:=@~.md", ""},
      {"bad escape kept as written", "", "%zz", "%25zz", ""},
      {"plus stays", "", "a+b%2Bc", "a+b+c", ""},
      {"root", "docs/", "..", "", ""},
      {"trailing slash", "", "dir/", "dir", ""},
  };
  for (const auto& c : kCases) {
    RepoPath p = cleanRepoPathFrag(c.folder, c.ref);
    EXPECT_EQ(p.path, c.path) << c.name;
    EXPECT_EQ(p.fragment, c.fragment) << c.name;
  }
}

TEST(ImageSrc, Sources) {
  struct Case {
    std::string_view name, src;
    LinkContext lc;
    std::string_view want;
  };
  // The four contexts differ in where a relative image can come from: the raw view at a revision,
  // the raw view of the repository without one, a plain prefix, or nowhere, which gives an empty
  // result.
  const LinkContext blob{kBlob, "main", "/team/app"};
  const LinkContext issue{"", "", "/team/app"};
  const LinkContext help{"/help/", "", ""};
  const LinkContext none{"", "", ""};
  // An empty want means the source is refused. SVG files from the repository get "as=img", joined
  // with "&" after a revision and with "?" when there is none. The NUL case passes its length, 7,
  // because a string_view made from the bare literal would stop after "a". In the last case the
  // blank in the revision becomes "+" and the slash %2F.
  const Case kCases[] = {
      {"relative", "img/logo.png", blob, "/team/app/-/raw/docs/img/logo.png?rev=main"},
      {"svg asks for an image", "../diagram.SVG", blob,
       "/team/app/-/raw/diagram.SVG?rev=main&as=img"},
      {"issue image", "shot.png", issue, "/team/app/-/raw/shot.png"},
      {"issue svg", "pic.svg", issue, "/team/app/-/raw/pic.svg?as=img"},
      {"repository path with slashes", "a.png", {"", "", "/team/app/"}, "/team/app/-/raw/a.png"},
      {"help", "./img/a.png", help, "/help/img/a.png"},
      {"no place for it", "a.png", none, ""},
      {"https", " <https://e.org/a b.png> ", none, "https://e.org/a%20b.png"},
      {"http refused", "http://e.org/a.png", blob, ""},
      {"protocol-relative refused", "//e.org/a.png", blob, ""},
      {"raster data kept", "data:image/png;base64,AAAA", none, "data:image/png;base64,AAAA"},
      {"svg data refused", "Data:Image/SVG+xml,x", blob, ""},
      {"javascript refused", "javascript:alert(1)", blob, ""},
      {"fragment refused", "#x.png", blob, ""},
      {"quote refused", "https://e.org/a\".png", none, ""},
      {"backslash refused", "a\\b.png", blob, ""},
      {"tab refused", "a\tb.png", blob, ""},
      {"NUL refused", std::string_view("a\0b.png", 7), blob, ""},
      {"empty path", "..", blob, ""},
      {"empty", "  ", blob, ""},
      {"fragment dropped", "a.png#x", blob, "/team/app/-/raw/docs/a.png?rev=main"},
      {"revision escaped", "a.png", {kBlob, "v 1/x", ""}, "/team/app/-/raw/docs/a.png?rev=v+1%2Fx"},
  };
  for (const auto& c : kCases) EXPECT_EQ(imageSrc(c.src, c.lc), c.want) << c.name;
}

TEST(Dimension, Values) {
  struct Case {
    std::string_view in, want;
  };
  // Accepted are one to four digits, with outer blanks and a lower-case "px" removed. So "9999"
  // passes and "12345" does not; a refused value gives an empty text.
  const Case kCases[] = {{"120px", "120"}, {" 33 ", "33"}, {"50%", ""},      {"12345", ""},
                         {"", ""},         {"px", ""},     {"9999", "9999"}, {"1e3", ""},
                         {"-1", ""},       {"12PX", ""}};
  for (const auto& c : kCases) EXPECT_EQ(dimension(c.in), c.want) << c.in;
}

TEST(SplitTitle, Targets) {
  struct Case {
    std::string_view in, url, title;
  };
  // The URL ends at the first blank or tab. What follows is a title only between two matching
  // quotes; a lone quote, a mixed pair or bare words are dropped, and the URL is kept.
  const Case kCases[] = {
      {"x.md", "x.md", ""},
      {"x.png 'Title'", "x.png", "Title"},
      {"x.png \"A 'b'\"", "x.png", "A 'b'"},
      {"x.png\t'T'", "x.png", "T"},
      {"x.png 'mixed\"", "x.png", ""},
      {"x.png '", "x.png", ""},
      {"a b c", "a", ""},
  };
  for (const auto& c : kCases) {
    TitleSplit s = splitTitle(c.in);
    EXPECT_EQ(s.url, c.url) << c.in;
    EXPECT_EQ(s.title, c.title) << c.in;
  }
}

// A colon counts only when no "/", "?" or "#" comes before it: "a:b/c" has a scheme, "a/b:c" is a
// path. Whether the scheme is allowed is not asked here; "javascript:x" is true as well.
TEST(HasScheme, Texts) {
  EXPECT_TRUE(hasScheme("javascript:x"));
  EXPECT_TRUE(hasScheme("a:b/c"));
  EXPECT_FALSE(hasScheme("a/b:c"));
  EXPECT_FALSE(hasScheme("a?b:c"));
  EXPECT_FALSE(hasScheme("#a:c"));
  EXPECT_FALSE(hasScheme("plain"));
}

TEST(ParsesWithHost, URLs) {
  EXPECT_TRUE(parsesWithHost("https://e.org/a.png"));
  EXPECT_TRUE(parsesWithHost("https://u:p@e.org:443/a%20b.png?x#y"));
  EXPECT_TRUE(parsesWithHost("https://[2001:db8::1]:8/a.png"));
  EXPECT_TRUE(parsesWithHost("https://bücher.example/a.png"));
  EXPECT_FALSE(parsesWithHost("https:///a.png"));
  EXPECT_FALSE(parsesWithHost("https://e.org:x/a.png"));
  EXPECT_FALSE(parsesWithHost("https://e.org/a%2.png"));
  EXPECT_FALSE(parsesWithHost("https://e.org/a\x01.png"));
  EXPECT_FALSE(parsesWithHost("https://e^org/a.png"));
  EXPECT_FALSE(parsesWithHost("https://[zz]/a.png"));
  EXPECT_FALSE(parsesWithHost("https://u@/a.png"));
}

}  // namespace
}  // namespace wendrix::markdown
