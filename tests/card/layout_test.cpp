// Walks tests/card/cases: each NAME.card describes a card and NAME.svg holds its document
// exactly. A .card file has one "Key: value" a line ("#" starts a comment line): Title, Kind,
// Theme, Initial, Fact (repeated), Description (repeated lines are joined by line feeds),
// Avatar (a PNG file beside it) or Fixed ("site" or "locked").
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/strings.h"
#include "card/card.h"
#include "support/casefiles.h"
#include "support/testutil.h"

namespace wendrix::card {
namespace {

std::string casesDir() { return testing::SourceDir() + "/tests/card/cases/"; }

// Faults in a case file are reported with ADD_FAILURE and EXPECT_TRUE, since gtest's ASSERT macros
// return without a value and can't be used in a function that returns a Render. Reading therefore
// goes on, and one run can report several bad lines.
Render readCard(const std::string& text) {
  Render r;
  bool described = false;
  for (const auto& line : base::Split(text, "\n")) {
    // A blank line is skipped, so an empty line inside a description has to be written as
    // "Description:" with nothing after it.
    if (line.empty() || line[0] == '#') continue;
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) {
      ADD_FAILURE() << "no key in " << line;
      continue;
    }
    // The split is at the first colon, so a value may hold more of them: "Title: a: b" gives the
    // key "Title" and the value "a: b".
    std::string key = line.substr(0, colon);
    std::string value = line.substr(colon + 1);
    // One blank at most is removed. Further ones belong to the value, which lets a description
    // keep its indentation.
    if (value.starts_with(' ')) value.erase(0, 1);
    if (key == "Title") {
      r.Title = value;
    } else if (key == "Kind") {
      r.Kind = value;
    } else if (key == "Theme") {
      r.Theme = value;
    } else if (key == "Initial") {
      r.Initial = value;
    } else if (key == "Fact") {
      r.Facts.push_back(value);
    } else if (key == "Description") {
      // The flag, not an empty Description, tells whether a line came before. With the values ""
      // and "x" the result must be "\nx"; a test for emptiness would lose that first line feed.
      if (described) r.Description += '\n';
      r.Description += value;
      described = true;
    } else if (key == "Avatar") {
      auto png = base::ReadFile(casesDir() + value);
      EXPECT_TRUE(png) << value;
      if (png) r.Avatar = *png;
    } else if (key == "Fixed" && value == "site") {
      // Replaces the Meta part of the Render as a whole, so a Title, Kind, Theme, Initial, Fact or
      // Description read earlier is lost; lines meant to alter a fixed card must follow this one.
      // The described flag is untouched: a first Description after it is appended to the fixed
      // text without a line feed.
      static_cast<Meta&>(r) = Site("https://x.test/", "https://x.test/i", "https://x.test/o");
    } else if (key == "Fixed" && value == "locked") {
      static_cast<Meta&>(r) = Locked("https://x.test/", "https://x.test/i", "https://x.test/o");
    } else {
      // Also reached by the known key Fixed when its value is neither "site" nor "locked".
      ADD_FAILURE() << "unknown key " << key;
    }
  }
  return r;
}

// One element a line, for a readable difference.
std::string elementLines(const std::string& svg) { return base::ReplaceAll(svg, "><", ">\n<"); }

TEST(LayoutCases, DocumentsMatchExpectedFiles) {
  auto names = testing::CaseNames(casesDir(), ".card");
  // Without a lower bound, a wrong directory that yields no names would let the loop run zero
  // times and the test pass.
  ASSERT_GE(names.size(), 3u);
  for (const auto& name : names) {
    auto card = base::ReadFile(casesDir() + name + ".card");
    auto want = base::ReadFile(casesDir() + name + ".svg");
    // A missing file ends the whole test here, whereas a differing document below is reported and
    // the next case still runs.
    ASSERT_TRUE(card && want) << name << ": missing .card or .svg";
    std::string got = SVG(readCard(*card));
    std::string w = *want;
    if (w.ends_with('\n')) w.pop_back();  // The file's own line end is not the document's.
    // The raw strings are compared; the line breaks put in by elementLines serve the message alone
    // and can't hide a difference.
    EXPECT_EQ(got, w) << name << ".svg differs:\n"
                      << testing::LineDiff(elementLines(w), elementLines(got));
  }
}

bool has(const std::string& svg, std::string_view part) {
  return svg.find(part) != std::string::npos;
}

TEST(Layout, IsOneLineAndDeterministic) {
  Render r;
  r.Title = "a\nb";
  r.Description = "x\r\ny";
  r.Kind = "file";
  std::string svg = SVG(r);
  EXPECT_EQ(svg.find('\n'), std::string::npos);
  EXPECT_EQ(svg, SVG(r));
  EXPECT_TRUE(svg.starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1200\""));
  EXPECT_TRUE(svg.ends_with("</svg>"));
}

TEST(Layout, EmptyThemeUsesTheDefaultAccent) {
  Render r;
  r.Kind = "user";
  r.Facts = {"1 repository"};
  std::string svg = SVG(r);
  // The accent must reach four places: the side bar, the badge disc, the kind label and the facts.
  // Each is matched separately, because one could take the empty Theme literally while the others
  // use the default.
  EXPECT_TRUE(has(svg, "<rect width=\"18\" height=\"630\" fill=\"#1f6feb\"/>"));
  EXPECT_TRUE(has(svg, "<circle cx=\"150\" cy=\"168\" r=\"52\" fill=\"#1f6feb\"/>"));
  EXPECT_TRUE(has(svg, "font-family=\"sans\" fill=\"#1f6feb\">User</text>"));
  EXPECT_TRUE(has(svg,
                  "<text x=\"100\" y=\"540\" font-size=\"26\" font-family=\"sans\" "
                  "fill=\"#1f6feb\">1 repository</text>"));
}

TEST(Layout, BadgeChoosesAvatarThenInitialThenIcon) {
  Render r;
  r.Kind = "file";
  r.Initial = "main.go";
  // These four bytes are no complete PNG: the layout embeds them undecoded, and 89 50 4E 47
  // becomes "iVBORw==". The image box is the square around the badge disc: 150 - 52 = 98, 168 - 52
  // = 116, and a side of 2 * 52 = 104.
  r.Avatar = "\x89PNG";
  std::string svg = SVG(r);
  EXPECT_TRUE(has(svg,
                  "<image href=\"data:image/png;base64,iVBORw==\" x=\"98\" y=\"116\" "
                  "width=\"104\" height=\"104\"/>"));
  EXPECT_FALSE(has(svg, "text-anchor"));
  // The same Render loses one source at a time, so each step shows the next choice while the lower
  // ones were already available.
  r.Avatar.clear();
  svg = SVG(r);
  // Of "main.go" the first letter alone is drawn, in upper case.
  EXPECT_TRUE(has(svg,
                  "<text x=\"150\" y=\"184\" font-size=\"48\" font-family=\"sans\" "
                  "fill=\"#ffffff\" text-anchor=\"middle\">M</text>"));
  EXPECT_FALSE(has(svg, "<rect x=\"136\""));
  r.Initial.clear();
  svg = SVG(r);
  EXPECT_TRUE(has(svg,
                  "<rect x=\"136\" y=\"148\" width=\"26\" height=\"32\" rx=\"3\" "
                  "fill=\"#ffffff\"/>"));
}

TEST(Layout, IconsByKind) {
  struct Case {
    const char* kind;
    const char* shapes;  // The icon's elements, in order.
  };
  // Kinds are matched by exact case: "Group" gets the single rect that "commit" has, not the three
  // circles of "group". The order of shapes matters because later ones paint over earlier ones, as
  // the dark dot does on the white disc of "issue".
  const Case kCases[] = {
      {"group",
       "<circle cx=\"134\" cy=\"160\" r=\"8\" fill=\"#ffffff\"/><circle cx=\"150\" cy=\"160\" "
       "r=\"8\" fill=\"#ffffff\"/><circle cx=\"142\" cy=\"174\" r=\"8\" fill=\"#ffffff\"/>"},
      {"issue",
       "<circle cx=\"146\" cy=\"162\" r=\"16\" fill=\"none\"/><circle cx=\"146\" cy=\"162\" "
       "r=\"14\" fill=\"#ffffff\"/><circle cx=\"146\" cy=\"162\" r=\"5\" fill=\"#071526\"/>"},
      {"locked",
       "<circle cx=\"146\" cy=\"154\" r=\"8\" fill=\"none\"/><rect x=\"135\" y=\"160\" "
       "width=\"22\" height=\"16\" rx=\"3\" fill=\"#ffffff\"/><circle cx=\"146\" cy=\"152\" "
       "r=\"7\" fill=\"#ffffff\"/>"},
      {"release",
       "<rect x=\"134\" y=\"154\" width=\"28\" height=\"20\" rx=\"4\" fill=\"#ffffff\"/>"
       "<circle cx=\"144\" cy=\"164\" r=\"4\" fill=\"#071526\"/>"},
      {"pipeline",
       "<rect x=\"132\" y=\"148\" width=\"8\" height=\"28\" rx=\"2\" fill=\"#ffffff\"/><rect "
       "x=\"144\" y=\"158\" width=\"8\" height=\"18\" rx=\"2\" fill=\"#ffffff\"/><rect x=\"156\" "
       "y=\"152\" width=\"8\" height=\"24\" rx=\"2\" fill=\"#ffffff\"/>"},
      {"merge_request",
       "<circle cx=\"134\" cy=\"152\" r=\"8\" fill=\"#ffffff\"/><circle cx=\"150\" cy=\"152\" "
       "r=\"8\" fill=\"#ffffff\"/><circle cx=\"142\" cy=\"172\" r=\"8\" fill=\"#ffffff\"/>"},
      {"commit",
       "<rect x=\"134\" y=\"154\" width=\"30\" height=\"22\" rx=\"3\" fill=\"#ffffff\"/>"},
      {"Group", "<rect x=\"134\" y=\"154\" width=\"30\" height=\"22\" rx=\"3\" fill=\"#ffffff\"/>"},
  };
  for (const auto& c : kCases) {
    Render r;
    // Avatar and Initial stay empty, or they would take the icon's place. Theme stays empty too,
    // so the badge ends in the default accent; with that before the shapes and the next text after
    // them, an extra or missing shape breaks the match.
    r.Kind = c.kind;
    std::string svg = SVG(r);
    // The icon follows the badge and comes before the product name.
    std::string want = std::string("fill=\"#1f6feb\"/>") + c.shapes + "<text x=\"224\"";
    EXPECT_TRUE(has(svg, want)) << c.kind << "\n" << svg;
  }
}

TEST(Layout, KindLabels) {
  // "site" shares its label with unknown and empty kinds, and "FILE" shows that case counts here
  // too.
  const std::pair<const char*, const char*> kCases[] = {
      {"file", "File"},
      {"user", "User"},
      {"group", "Group"},
      {"issue", "Issue"},
      {"commit", "Commit"},
      {"locked", "Private"},
      {"release", "Release"},
      {"pipeline", "Pipeline"},
      {"repository", "Repository"},
      {"merge_request", "Merge request"},
      {"site", "Wendrix"},
      {"FILE", "Wendrix"},
      {"", "Wendrix"},
  };
  for (const auto& [kind, label] : kCases) {
    Render r;
    r.Kind = kind;
    EXPECT_TRUE(has(SVG(r), std::string("<text x=\"360\" y=\"150\" font-size=\"28\" "
                                        "font-family=\"sans\" fill=\"#1f6feb\">") +
                                label + "</text>"))
        << kind;
  }
}

TEST(Layout, TitleWrapsIntoTwoLinesWithoutMark) {
  Render r;
  // Seventeen words of four letters. Six take 6 * 4 + 5 = 29 characters and fit on a line, a
  // seventh would make 34 and doesn't. Two lines hold twelve words; the rest, from "mmmm" on, is
  // dropped with no ellipsis.
  r.Title =
      "aaaa bbbb cccc dddd eeee ffff gggg hhhh iiii jjjj kkkk llll mmmm nnnn oooo pppp "
      "qqqq";
  std::string svg = SVG(r);
  EXPECT_TRUE(has(svg,
                  "y=\"214\" font-size=\"48\" font-family=\"sans\" "
                  "fill=\"#142033\">aaaa bbbb cccc dddd eeee ffff</text>"));
  EXPECT_TRUE(has(svg,
                  "y=\"272\" font-size=\"48\" font-family=\"sans\" "
                  "fill=\"#142033\">gggg hhhh iiii jjjj kkkk llll</text>"));
  EXPECT_FALSE(has(svg, "mmmm"));
  EXPECT_FALSE(has(svg, "\u2026"));

  // A single word longer than a line is neither broken nor cut.
  r.Title = std::string(40, 'w');
  svg = SVG(r);
  EXPECT_TRUE(has(svg, "fill=\"#142033\">" + std::string(40, 'w') + "</text>"));
}

TEST(Layout, SingleLineFileIsProse) {
  Render r;
  r.Kind = "file";
  // Kind "file" alone must not select the monospaced face: without a line feed the text is set
  // like the commit prose in the next test.
  r.Description = "just one line of a file";
  std::string svg = SVG(r);
  EXPECT_TRUE(has(svg,
                  "<text x=\"100\" y=\"340\" font-size=\"30\" font-family=\"sans\" "
                  "fill=\"#142033\">just one line of a file</text>"));
  EXPECT_FALSE(has(svg, "mono"));
}

TEST(Layout, ProseWrapsAtFiftyTwoIntoThreeLines) {
  Render r;
  r.Kind = "commit";
  r.Description = "line one\nstill the same paragraph";  // Line feeds are white space here.
  std::string svg = SVG(r);
  EXPECT_TRUE(has(svg,
                  "y=\"340\" font-size=\"30\" font-family=\"sans\" "
                  "fill=\"#142033\">line one still the same paragraph</text>"));
  r.Description.clear();
  // Each word has five characters and a blank, so eight take 47 and nine would take 53, one over
  // the limit. Three lines hold 24 of the 40 words.
  for (int i = 0; i < 40; ++i) r.Description += "word" + std::to_string(i % 10) + " ";
  svg = SVG(r);
  // Baselines are 42 apart: 340, 382, 424. A fourth line would stand at 466.
  EXPECT_TRUE(has(svg, "y=\"424\" font-size=\"30\""));
  EXPECT_FALSE(has(svg, "y=\"466\""));
}

TEST(Layout, QuotesAndAmpersandsAreEscaped) {
  Render r;
  r.Title = "Say \"hi\" & 'bye' <now>";
  std::string svg = SVG(r);
  // The ampersand must be escaped once, not again inside the other references. Escaped, the title
  // has 48 characters but stays on one line, so wrapping has to measure the unescaped text.
  EXPECT_TRUE(has(svg, ">Say &#34;hi&#34; &amp; &#39;bye&#39; &lt;now&gt;</text>"));
}

TEST(FixedCards, SiteAndLocked) {
  Meta s = Site("p", "i", "o");
  EXPECT_EQ(s.Title, "Wendrix");
  EXPECT_EQ(s.Description, "Git hosting with merge requests, issues and pipelines.");
  EXPECT_EQ(s.Theme, "#1f6feb");
  EXPECT_EQ(s.Kind, "site");
  EXPECT_EQ(s.Initial, "W");
  EXPECT_TRUE(s.Facts.empty());
  // Three different letters show that no two arguments are swapped.
  EXPECT_EQ(s.URL + s.Image + s.OEmbed, "pio");
  Meta l = Locked("p", "i", "o");
  EXPECT_EQ(l.Title, "Wendrix \u2013 inloggen vereist");
  EXPECT_EQ(l.Description, "This page is not public.");
  EXPECT_EQ(l.Theme, "#142033");
  EXPECT_EQ(l.Kind, "locked");
  // With no initial, the badge falls through to the icon for "locked".
  EXPECT_EQ(l.Initial, "");
  EXPECT_TRUE(l.Facts.empty());
}

}  // namespace
}  // namespace wendrix::card
