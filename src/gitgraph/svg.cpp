// The commit graph drawn as an SVG element placed inside the page.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/strings.h"
#include "base/utf8.h"
#include "gitgraph/graph.h"

namespace wendrix::gitgraph {

namespace {

// Every number of the drawing carries one decimal.
std::string num(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

std::string esc(std::string_view s) { return base::HTMLEscape(s); }

// Lanes and rows lie on the same grid of 28 units, and this gives the middle of cell n: 0 gives
// 14, 1 gives 42, 2 gives 70. Edges, circles and clip paths all take their positions from here,
// which keeps them aligned.
double centre(int n) { return n * 28 + 14; }

// Writes one link per row. The row's index gives both its height in the drawing and the number in
// its clip path id, so rows must be the same list, in the same order, as the one SVG makes the
// clip paths from.
void writeSVGNodes(std::string& b, const std::vector<Row>& rows, const std::string& base) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    const double cx = centre(row.Lane), cy = centre(static_cast<int>(i));
    b += "<a class=\"commitgraph-node";
    if (!row.Class.empty()) b += " " + esc(row.Class);
    b += "\"";
    // The two parts are joined with nothing between them, so base has to end in its own separator.
    // Without either part the anchor stays, but leads nowhere.
    if (!base.empty() && !row.SHA.empty()) b += " href=\"" + esc(base + row.SHA) + "\"";
    if (!row.Branch.empty()) b += " data-branch=\"" + esc(row.Branch) + "\"";
    if (!row.Tip.empty()) b += " aria-label=\"" + esc(row.Tip) + "\"";
    b += ">";
    if (!row.Tip.empty()) b += "<title>" + esc(row.Tip) + "</title>";
    b += "<circle cx=\"" + num(cx) + "\" cy=\"" + num(cy) + "\" r=\"9\" fill=\"" +
         safeColor(row.Color) + "\"";
    if (std::string cls = ColorClass(row.Color); !cls.empty()) b += " class=\"" + cls + "\"";
    b += "/>";
    // A picture wins over an initial; a row with neither stays a plain dot.
    if (!row.Avatar.empty()) {
      // The box of 18 by 18 covers exactly the circle of radius 9: around a centre of 14 it runs
      // from 5 to 23. The clip path then cuts off its corners.
      b += "<image href=\"" + esc(row.Avatar) + "\" x=\"" + num(cx - 9) + "\" y=\"" + num(cy - 9) +
           "\" width=\"18\" height=\"18\" clip-path=\"url(#cg-a-" + std::to_string(i) +
           ")\" preserveAspectRatio=\"xMidYMid slice\"/>";
    } else if (std::string initial = nodeInitial(row.Initial); !initial.empty()) {
      // nodeInitial has escaped the text already; escaping it again would show an ampersand as its
      // entity.
      b += "<text x=\"" + num(cx) + "\" y=\"" + num(cy) +
           "\" text-anchor=\"middle\" dominant-baseline=\"central\" fill=\"#fff\" "
           "font-size=\"9\" font-weight=\"700\">" +
           initial + "</text>";
    }
    b += "</a>";
  }
}

}  // namespace

// Lets through only a fixed set of tokens, as the result goes straight into a fill or stroke
// attribute; anything else turns into the muted colour.
std::string safeColor(std::string_view token) {
  std::string_view t = base::TrimUnicodeSpace(token);
  if (t == "var(--blue)" || t == "var(--muted)") return esc(t);
  // The prefix is 12 characters long, so the digit sits at index 12 and the bracket at 13; the
  // size test comes first to keep both in range. "var(--graph-3)" passes, "var(--graph-8)" and
  // "var(--graph-10)" do not.
  if (t.size() == 14 && t.starts_with("var(--graph-") && t[12] >= '0' && t[12] <= '7' &&
      t[13] == ')') {
    return esc(t);
  }
  return "var(--muted)";
}

// Takes the first code point rather than the first byte, so a letter of several bytes is not cut
// in half.
std::string nodeInitial(std::string_view text) {
  std::string_view t = base::TrimUnicodeSpace(text);
  if (t.empty()) return "";
  std::size_t len = 0;
  base::DecodeRune(t, &len);
  return esc(t.substr(0, len));
}

std::string orthogonalPath(double x1, double y1, double x2, double y2, double r) {
  if (std::fabs(x1 - x2) < 0.05) return "M " + num(x1) + " " + num(y1) + " V " + num(y2);
  if (std::fabs(y1 - y2) < 0.05) return "M " + num(x1) + " " + num(y1) + " H " + num(x2);
  // The crossing from lane to lane runs 14 below the start, on the border between two rows; when
  // the end is too near for that, it runs halfway. From (14, 14) to (42, 70) with r 5, f is 28:
  // down to 23, a curve to (19, 28), across to 37, a curve to (42, 33), down to 70.
  double f = y1 + 14;
  if (y2 > y1 && f > y2 - 1) f = (y1 + y2) / 2;
  // Both corners share the horizontal stretch, so each gets at most half of it, and neither may be
  // longer than its vertical leg.
  double radius = std::min({r, std::fabs(x2 - x1) / 2, std::fabs(f - y1), std::fabs(y2 - f)});
  if (radius < 1) {
    return "M " + num(x1) + " " + num(y1) + " V " + num(f) + " H " + num(x2) + " V " + num(y2);
  }
  double s = x1 > x2 ? -radius : radius;
  return "M " + num(x1) + " " + num(y1) + " V " + num(f - radius) + " Q " + num(x1) + " " + num(f) +
         ", " + num(x1 + s) + " " + num(f) + " H " + num(x2 - s) + " Q " + num(x2) + " " + num(f) +
         ", " + num(x2) + " " + num(f + radius) + " V " + num(y2);
}

std::string SVG(const Graph& g) {
  if (g.Rows.empty() || g.Lanes <= 0) return "";
  std::string b = "<svg class=\"commitgraph-svg\" width=\"" + std::to_string(g.Width) +
                  "\" height=\"" + std::to_string(g.Height) + "\" aria-hidden=\"true\">";
  for (const Edge& e : g.Edges) {
    b += "<path d=\"" +
         orthogonalPath(centre(e.FromLane), centre(e.FromRow), centre(e.ToLane), centre(e.ToRow),
                        5) +
         "\" fill=\"none\" stroke=\"" + safeColor(e.Color) +
         "\" stroke-width=\"2\" stroke-linecap=\"round\" stroke-linejoin=\"round\"";
    if (std::string cls = ColorClass(e.Color); !cls.empty()) b += " class=\"" + cls + "\"";
    if (!e.Branch.empty()) b += " data-branch=\"" + esc(e.Branch) + "\"";
    b += "/>";
  }
  std::string clips;
  // Rows without a picture are skipped but still counted, so the ids match those that
  // writeSVGNodes refers to.
  for (std::size_t i = 0; i < g.Rows.size(); ++i) {
    const Row& row = g.Rows[i];
    if (row.Avatar.empty()) continue;
    clips += "<clipPath id=\"cg-a-" + std::to_string(i) + "\"><circle cx=\"" +
             num(centre(row.Lane)) + "\" cy=\"" + num(centre(static_cast<int>(i))) +
             "\" r=\"9\"/></clipPath>";
  }
  if (!clips.empty()) b += "<defs>" + clips + "</defs>";
  // The nodes come after the edges because SVG paints in document order: the circles cover the
  // line ends.
  writeSVGNodes(b, g.Rows, g.CommitBase);
  b += "</svg>";
  return b;
}

}  // namespace wendrix::gitgraph
