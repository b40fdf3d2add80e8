// The commit graph's layout on small histories (lanes, colours, branches, edges, metrics) and its
// drawing, with the exact paths and elements of the worked examples.
#include "gitgraph/graph.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace wendrix::gitgraph {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A 40-character id made from a short name, so tests read well.
std::string id(const std::string& name) { return name + std::string(40 - name.size(), '0'); }

// Parents are given by short name and padded by id() like the commit's own name, so the two match
// when one commit names another. Names may have at most 40 characters, or the padding length in
// id() would wrap round. An empty subject falls back to the name.
Commit commit(const std::string& name, std::vector<std::string> parents,
              const std::string& subject = "") {
  Commit c;
  c.SHA = id(name);
  for (std::string& p : parents) p = id(p);
  c.Parents = std::move(parents);
  c.Subject = subject.empty() ? name : subject;
  c.Author = "Ann";
  return c;
}

// The second argument is a commit's short name, padded the same way as in commit(), so the ref
// points at the row made from that name.
Ref branch(const std::string& name, const std::string& at) { return {name, id(at), "branch"}; }
Ref tag(const std::string& name, const std::string& at) { return {name, id(at), "tag"}; }

// Every row as "lane colour branch" and every edge as "fromRow,fromLane>toRow,toLane".
std::vector<std::string> rows(const Graph& g) {
  std::vector<std::string> out;
  for (const Row& r : g.Rows)
    out.push_back(std::to_string(r.Lane) + " " + r.Color + " " + r.Branch);
  return out;
}
std::vector<std::string> edges(const Graph& g) {
  std::vector<std::string> out;
  for (const Edge& e : g.Edges) {
    out.push_back(std::to_string(e.FromRow) + "," + std::to_string(e.FromLane) + ">" +
                  std::to_string(e.ToRow) + "," + std::to_string(e.ToLane));
  }
  return out;
}

TEST(GraphNames, HashColourAndClass) {
  // Worked out in base 33 from the character codes: 97*33*33 + 98*33 + 99 = 108966. Outer blanks
  // and letter case do not count, so the next line gives the same number.
  EXPECT_EQ(hashName("abc"), 108966);
  EXPECT_EQ(hashName(" ABC "), 108966);
  // 108966 leaves 6 when divided by 8, which picks hue 6 of the hues 0 to 7.
  EXPECT_EQ(Color("abc", "main"), "var(--graph-6)");
  EXPECT_EQ(Color("ABC", "main"), "var(--graph-6)");
  EXPECT_EQ(Color("main", "main"), "var(--blue)");
  EXPECT_EQ(Color(" main", "main"), Color("main", ""));
  // An empty name does not count as the default branch even when the default is empty too; it gets
  // the first hue, not blue.
  EXPECT_EQ(Color("", ""), "var(--graph-0)");
  struct Case {
    std::string_view in, want;
  };
  // The whole value must match. Hue 8 is one past the last, and graph-33 must not pass for hue 3
  // because it starts alike. What is not recognised gives an empty class, and the drawing then
  // leaves the class attribute out.
  const Case kClasses[] = {{"var(--blue)", "is-main"},
                           {"var(--graph-3)", "c3"},
                           {"var(--graph-8)", ""},
                           {"var(--muted)", ""},
                           {"red", ""},
                           {"var(--graph-33)", ""}};
  for (const Case& c : kClasses) EXPECT_EQ(ColorClass(c.in), c.want) << c.in;
}

TEST(GraphNames, ShortAndLeafNames) {
  // The limit is 18 characters after the refs/heads/ prefix is gone. A name of 19 keeps its first
  // 17 and gets an ellipsis, so the result is 18 long again.
  EXPECT_EQ(shortName("refs/heads/abcdefghijklmnopqr"), "abcdefghijklmnopqr");   // 18.
  EXPECT_EQ(shortName("abcdefghijklmnopqrs"), "abcdefghijklmnopq\xE2\x80\xA6");  // 19.
  // Length is counted in characters, not bytes. An é takes two bytes in UTF-8, so a cut at byte 17
  // would fall inside a character and give broken text.
  EXPECT_EQ(shortName("ééééééééééééééééééé"), "ééééééééééééééééé\xE2\x80\xA6");
  EXPECT_EQ(LeafLabel("refs/heads/feature/login"), "login");
  EXPECT_EQ(LeafLabel("refs/tags/v1"), "v1");
  // Nothing follows the last slash, so the name is kept whole rather than shown as an empty label.
  EXPECT_EQ(LeafLabel("odd/"), "odd/");
  EXPECT_EQ(LeafLabel("plain"), "plain");
}

TEST(GraphNames, TipAndKey) {
  Row r;
  r.Subject = "  Fix it ";
  r.Short = "abc";
  r.Author = "";
  // The subject is trimmed, and the empty author drops out together with its separator, so no dot
  // is left hanging at the end.
  EXPECT_EQ(CommitTip(r), "Fix it \xC2\xB7 abc");
  // The repository id comes first, before the colon, because the cache reads it back from there
  // with RepoOfKey to drop a repository's graphs. A changed format here would break that.
  EXPECT_EQ(Key(7, nullptr, "main", 40), "7:45b975a7ced24d8b65236954b19d464e");
  // A limit of 0 means the default of 40, so both requests share one cache entry.
  EXPECT_EQ(Key(7, nullptr, "main", 0), Key(7, nullptr, "main", 40));
  std::map<std::string, std::string> refs{{"b", "2"}, {"a", "1"}};
  // A null pointer means no refs were given, which must not share a key with a graph made for
  // known refs. The map sorts by name, so the order of insertion plays no part in the key.
  EXPECT_NE(Key(7, &refs, "main", 40), Key(7, nullptr, "main", 40));
}

TEST(GraphLayout, NoCommits) {
  std::vector<Commit> none;
  // The branch points at a commit that is not in the list; that alone makes no row, lane or edge.
  Graph g = Layout(none, {branch("main", "x")}, "main");
  EXPECT_TRUE(g.Rows.empty());
  EXPECT_TRUE(g.Edges.empty());
  EXPECT_EQ(g.Lanes, 0);
  EXPECT_EQ(SVG(g), "");
}

TEST(GraphLayout, OneRootCommit) {
  std::vector<Commit> cs = {commit("a", {})};
  Graph g = Layout(cs, {branch("main", "a")}, "main");
  ASSERT_EQ(g.Rows.size(), 1u);
  EXPECT_EQ(cs[0].Short, "a000000000");  // Filled in the caller's list.
  EXPECT_EQ(g.Rows[0].Lane, 0);
  EXPECT_TRUE(g.Edges.empty());
  EXPECT_EQ(g.Lanes, 1);
  // Lanes and rows are 28 wide and high, with the node in the middle at 14. Text starts 8 past the
  // drawing, at 28 + 8 = 36, and the panel is 1*28 + 266 = 294 wide.
  EXPECT_EQ(g.Width, 28);
  EXPECT_EQ(g.Height, 28);
  EXPECT_EQ(g.TextX, 36);
  EXPECT_EQ(g.PanelWidth, 294);
  EXPECT_EQ(g.Rows[0].NodeX, 14.0);
  EXPECT_EQ(g.Rows[0].NodeLeft, 83);
  EXPECT_EQ(g.Rows[0].Tip, "a \xC2\xB7 a000000000 \xC2\xB7 Ann");
}

TEST(GraphLayout, Cases) {
  struct Case {
    std::string name;
    std::vector<Commit> commits;
    std::vector<Ref> refs;
    std::string def;
    std::vector<std::string> rows, edges;
  };
  const std::string blue = "var(--blue)";
  // Hues of other branches come from the hash of the name, so the expected values are computed,
  // not written out.
  const std::string feat = Color("feature", "main");
  const std::string side = Color("side", "main");
  // Lane 0 belongs to the default branch. In "two side branches", s takes lane 1 from a, the first
  // child to ask for it, and b's edge joins it there. In "octopus merge", the first parent stays
  // in lane 0 while q and r open lanes 1 and 2: such an edge turns into its lane within one row,
  // then runs straight down, as in 0,0>1,2 and 1,2>3,2. A first parent outside the window gets an
  // edge that ends on the last row, as in 1,1>1,0.
  const Case kCases[] = {
      {"linear history",
       {commit("c", {"b"}), commit("b", {"a"}), commit("a", {})},
       {branch("main", "c")},
       "main",
       {"0 " + blue + " main", "0 " + blue + " main", "0 " + blue + " main"},
       {"0,0>1,0", "1,0>2,0"}},
      {"feature on the tip",
       {commit("f", {"m"}), commit("m", {"r"}), commit("r", {})},
       {branch("main", "m"), branch("feature", "f")},
       "main",
       {"1 " + feat + " feature", "0 " + blue + " main", "0 " + blue + " main"},
       {"0,1>1,0", "1,0>2,0"}},
      {"tip older than the window",
       {commit("x", {"y"}), commit("y", {"old"})},
       {branch("main", "old"), branch("side", "x")},
       "main",
       {"1 " + side + " side", "1 " + side + " side"},
       {"0,1>1,1", "1,1>1,0"}},
      {"two side branches of one commit",
       {commit("a", {"s"}), commit("b", {"s"}), commit("s", {"m"}), commit("m", {})},
       {branch("main", "m"), branch("a", "a"), branch("b", "b")},
       "main",
       {"1 " + Color("a", "main") + " a", "2 " + Color("b", "main") + " b",
        "1 " + Color("a", "main") + " a", "0 " + blue + " main"},
       {"0,1>2,1", "1,2>2,1", "2,1>3,0"}},
      {"octopus merge",
       {commit("M", {"p", "q", "r"}), commit("p", {}), commit("q", {}), commit("r", {})},
       {branch("main", "M")},
       "main",
       {"0 " + blue + " main", "0 " + blue + " main", "1 " + Color(id("q"), "main") + " ",
        "2 " + Color(id("r"), "main") + " "},
       {"0,0>1,0", "0,0>1,1", "1,1>2,1", "0,0>1,2", "1,2>3,2"}},
      {"parents outside the window on the last row",
       {commit("x", {"y", "z"})},
       {},
       "",
       {"0 var(--graph-0) "},
       {"0,0>0,0", "0,0>1,1"}},
  };
  for (const Case& c : kCases) {
    // Layout writes the short ids into the list it is given, so it works on a copy of the constant
    // case.
    std::vector<Commit> commits = c.commits;
    Graph g = Layout(commits, c.refs, c.def);
    EXPECT_EQ(rows(g), c.rows) << c.name;
    EXPECT_EQ(edges(g), c.edges) << c.name;
    EXPECT_EQ(g.TextX, g.Width + 8) << c.name;
    EXPECT_EQ(g.PanelWidth, g.Lanes * 28 + 266) << c.name;
  }
}

TEST(GraphLayout, TipOlderThanTheWindowKeepsLaneZeroAndNoMainColour) {
  std::vector<Commit> cs = {commit("x", {"y"}), commit("y", {"old"})};
  // The tip of main is not among the commits, yet its lane and its blue stay reserved. Otherwise x
  // and y would look like commits of main.
  Graph g = Layout(cs, {branch("main", "old")}, "main");
  for (const Row& r : g.Rows) {
    EXPECT_NE(r.Lane, 0);
    EXPECT_NE(r.Color, "var(--blue)");
  }
}

TEST(GraphLayout, LabelsSortedDefaultBranchesThenTags) {
  std::vector<Commit> cs = {commit("a", {})};
  // The refs come in mixed order so that the sorting shows. The one with an empty id points at no
  // commit and is left out: six refs give five labels.
  Graph g = Layout(cs,
                   {tag("v2", "a"),
                    branch("zeta", "a"),
                    tag("v1", "a"),
                    branch("main", "a"),
                    branch("alpha", "a"),
                    {"ignored", "", "branch"}},
                   "main");
  std::vector<std::string> names;
  for (const Label& l : g.Rows[0].Labels) names.push_back(l.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"main", "alpha", "zeta", "v1", "v2"}));
  const Label& main = g.Rows[0].Labels[0];
  EXPECT_TRUE(main.Default);
  EXPECT_EQ(main.Class, "is-main");
  const Label& v1 = g.Rows[0].Labels[3];
  // Tags get one fixed muted colour, whatever their name hashes to.
  EXPECT_EQ(v1.Color, "var(--muted)");
  EXPECT_EQ(v1.Class, "is-tag");
  EXPECT_EQ(v1.Kind, "tag");
}

TEST(GraphLayout, UnlabelledCommitOffTheMainline) {
  // Lane colour from the branch tip above it.
  std::vector<Commit> cs = {commit("f", {"g"}), commit("g", {"m"}), commit("m", {})};
  // Only f carries a label. Its branch passes down through first parents, so g belongs to feature
  // as well, until m is reached, which is main's.
  Graph g = Layout(cs, {branch("main", "m"), branch("feature", "f")}, "main");
  EXPECT_EQ(g.Rows[1].Color, Color("feature", "main"));
  EXPECT_EQ(g.Rows[1].Branch, "feature");
  // No default branch name: a commit of no branch gets the first hue.
  std::vector<Commit> lone = {commit("k", {})};
  // In the octopus case above, with a default branch, a commit of no branch takes its hue from the
  // hash of its own id; without a default there is no such hashing.
  EXPECT_EQ(Layout(lone, {}, "").Rows[0].Color, "var(--graph-0)");
}

TEST(GraphSVG, OrthogonalPaths) {
  EXPECT_EQ(orthogonalPath(14, 14, 14, 42, 5), "M 14.0 14.0 V 42.0");
  // The turn lies 14 below the start, at y 28, and not halfway to the end, which would be 42. The
  // radius of 5 cuts each corner: down to 28 - 5 = 23, along from 37 to 14 + 5 = 19, then on from
  // 33.
  EXPECT_EQ(orthogonalPath(42, 14, 14, 70, 5),
            "M 42.0 14.0 V 23.0 Q 42.0 28.0, 37.0 28.0 H 19.0 Q 14.0 28.0, 14.0 33.0 V 70.0");
  EXPECT_EQ(orthogonalPath(14, 14, 42, 14, 5), "M 14.0 14.0 H 42.0");
  // The same turn to the right: the corner offsets change sign in x, so the level part runs from
  // 19 to 37.
  EXPECT_EQ(orthogonalPath(14, 14, 42, 42, 5),
            "M 14.0 14.0 V 23.0 Q 14.0 28.0, 19.0 28.0 H 37.0 Q 42.0 28.0, 42.0 33.0 V 42.0");
}

TEST(GraphSVG, OneRootCommitExactly) {
  std::vector<Commit> cs = {commit("c0ffee", {}, "Init")};
  Graph g = Layout(cs, {branch("main", "c0ffee")}, "main");
  g.Rows[0].Initial = "A";
  // Layout is not told any address. The link is this base followed directly by the full id, so the
  // base must end in a slash.
  g.CommitBase = "/ann/app/-/commit/";
  // Compared as one whole string, so the order of attributes and elements counts too. The link
  // holds the full id, the label and title just its first ten characters.
  EXPECT_EQ(SVG(g),
            "<svg class=\"commitgraph-svg\" width=\"28\" height=\"28\" aria-hidden=\"true\">"
            "<a class=\"commitgraph-node is-main\" href=\"/ann/app/-/commit/" +
                id("c0ffee") +
                "\" data-branch=\"main\" aria-label=\"Init \xC2\xB7 c0ffee0000 \xC2\xB7 Ann\">"
                "<title>Init \xC2\xB7 c0ffee0000 \xC2\xB7 Ann</title>"
                "<circle cx=\"14.0\" cy=\"14.0\" r=\"9\" fill=\"var(--blue)\" class=\"is-main\"/>"
                "<text x=\"14.0\" y=\"14.0\" text-anchor=\"middle\" dominant-baseline=\"central\" "
                "fill=\"#fff\" font-size=\"9\" font-weight=\"700\">A</text></a></svg>");
}

TEST(GraphSVG, EdgesAvatarsAndEscaping) {
  std::vector<Commit> cs = {commit("f", {"m"}), commit("m", {})};
  // The branch name holds the characters that could end an attribute or open a tag. It reaches the
  // output through data-branch, where it must appear escaped.
  Graph g = Layout(cs, {branch("main", "m"), branch("a&<\"b", "f")}, "main");
  // Only row 1 gets an avatar. Its centre is at x 14 and y 14 + 28 = 42, so with a radius of 9 the
  // image starts at 5 and 33 and is 18 on each side. The row index also ends the id of its clip
  // path.
  g.Rows[1].Avatar = "/users/ann/avatar?s=1&x=\"";
  // An edge added by hand, with a colour outside the palette and no branch: it is drawn in the
  // muted colour, without the class and data-branch attributes.
  g.Edges.push_back({0, 0, 1, 0, "red", ""});
  std::string svg = SVG(g);
  EXPECT_THAT(svg, HasSubstr("<path d=\"M 42.0 14.0 V 23.0 Q 42.0 28.0, 37.0 28.0 H 19.0 Q 14.0 "
                             "28.0, 14.0 33.0 V 42.0\" fill=\"none\" stroke=\"" +
                             Color("a&<\"b", "main") +
                             "\" stroke-width=\"2\" stroke-linecap=\"round\" "
                             "stroke-linejoin=\"round\" class=\"" +
                             ColorClass(Color("a&<\"b", "main")) +
                             "\" data-branch=\"a&amp;&lt;&#34;b\"/>"));
  EXPECT_THAT(svg, HasSubstr("<path d=\"M 14.0 14.0 V 42.0\" fill=\"none\" stroke=\"var(--muted)\" "
                             "stroke-width=\"2\" stroke-linecap=\"round\" "
                             "stroke-linejoin=\"round\"/>"));
  EXPECT_THAT(svg, Not(HasSubstr("a&<")));
  // One defs element before the first node, with the avatar row's clip path.
  std::size_t defs = svg.find(
      "<defs><clipPath id=\"cg-a-1\"><circle cx=\"14.0\" cy=\"42.0\" "
      "r=\"9\"/></clipPath></defs>");
  ASSERT_NE(defs, std::string::npos);
  EXPECT_LT(defs, svg.find("<a "));
  EXPECT_THAT(svg, HasSubstr("<image href=\"/users/ann/avatar?s=1&amp;x=&#34;\" x=\"5.0\" "
                             "y=\"33.0\" width=\"18\" height=\"18\" clip-path=\"url(#cg-a-1)\" "
                             "preserveAspectRatio=\"xMidYMid slice\"/>"));
}

TEST(GraphSVG, SafeColourAndInitial) {
  // Blanks around the value are dropped; after that it must be a known colour, or the muted one
  // takes its place. Arbitrary text therefore never reaches an attribute by this way.
  EXPECT_EQ(safeColor(" var(--graph-7) "), "var(--graph-7)");
  EXPECT_EQ(safeColor("var(--graph-9)"), "var(--muted)");
  EXPECT_EQ(safeColor("red;x"), "var(--muted)");
  // Takes the first character after the blanks, both bytes of the é, not just its first byte.
  EXPECT_EQ(nodeInitial(" élan"), "é");
  // The result is already escaped, so whoever writes it into the drawing must not escape it again.
  EXPECT_EQ(nodeInitial("<b"), "&lt;");
  EXPECT_EQ(nodeInitial("  "), "");
}

}  // namespace
}  // namespace wendrix::gitgraph
