// The commit graph beside a repository's overview: the layout of the newest commits of every
// branch and tag into coloured lanes with edges to their parents and ref labels (Layout), its
// drawing as an SVG element (SVG), and the process-wide cache of laid-out graphs (cache.h).
// Colours are references to custom properties of the style sheet, never literal colours.
// Layout and SVG are plain functions of their arguments. Uses base.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace wendrix::gitgraph {

// One commit of the history, newest first by commit date and never a parent before a child.
struct Commit {
  std::string SHA;
  std::string Short;  // Abbreviated id; Layout fills an empty one from SHA.
  std::string Author;
  std::string Email;
  std::string Subject;
  std::int64_t Unix = 0;             // Author time in seconds.
  std::vector<std::string> Parents;  // First parent first; none for a root commit.
};

// A branch or tag; SHA is the commit it points at (an annotated tag's peeled commit).
struct Ref {
  std::string Name;  // Without "refs/heads/" or "refs/tags/".
  std::string SHA;
  std::string Kind;  // "branch" or "tag".
};

// A ref shown on a row.
struct Label {
  std::string Name;      // Display name: at most 18 characters, a longer one cut with "…".
  std::string Ref;       // The ref's name as received.
  std::string Kind;      // "branch" or "tag".
  std::string Color;     // Colour token.
  std::string Class;     // Style class of the colour.
  std::string Short;     // The last path segment of the name.
  bool Default = false;  // The default branch.
};

// One commit's row.
struct Row : Commit {
  int Lane = 0;  // 0-based column.
  std::string Color;
  std::string Class;
  std::string Branch;  // The branch the row is attributed to; may be empty.
  std::vector<Label> Labels;
  std::string Avatar, Initial, UserURL;  // Empty here; filled per page view on a copy.
  double NodeX = 0;                      // x of the node's centre in pixels.
  int NodeLeft = 0;  // Pixels from the row's left edge, label column included, to the node.
  std::string Tip;   // Tooltip.
};

// A line segment between two node positions.
struct Edge {
  int FromRow = 0, FromLane = 0, ToRow = 0, ToLane = 0;
  std::string Color;
  std::string Branch;
};

struct Graph {
  std::vector<Row> Rows;
  std::vector<Edge> Edges;
  int Lanes = 0;              // Columns drawn.
  int Width = 0, Height = 0;  // Pixels of the drawing.
  int TextX = 0;              // Pixels from the drawing's left edge to the text column.
  int PanelWidth = 0;         // Label column, drawing and text column.
  std::string CommitBase;     // Prefix of commit links; empty here.
};

// Geometry in pixels.
inline constexpr int kLaneWidth = 28;
inline constexpr int kRowHeight = 28;
inline constexpr int kNodeRadius = 9;
inline constexpr int kLabelWidth = 78;

// Lays out the commits (fills an empty Short in the caller's list from SHA). No commits give
// an empty graph.
Graph Layout(std::vector<Commit>& commits, const std::vector<Ref>& refs,
             const std::string& default_branch);

// "var(--blue)" for the primary branch itself, else one of "var(--graph-0)" to
// "var(--graph-7)" by the name's hash (letter case and surrounding blanks do not matter).
std::string Color(std::string_view name, std::string_view primary);
// "is-main", "c0" to "c7", or "" for any other token.
std::string ColorClass(std::string_view token);
// The last path segment of a ref name ("refs/heads/" and "refs/tags/" removed first); a name
// that ends in "/" stays whole.
std::string LeafLabel(std::string_view name);
// Subject, short id and author, trimmed, the empty ones left out, joined by " · ".
std::string CommitTip(const Row& row);
// The cache key of a graph: the repository id, ":" and 32 hex digits of a digest of the id,
// the limit (40 for 0 or less), the branch and the sorted ref map.
std::string Key(std::int64_t repo, const std::map<std::string, std::string>* refs,
                std::string_view branch, int limit);

// The drawing: one svg element with the edges as rounded orthogonal paths, then the nodes as
// links with an avatar or an initial. Empty for a graph without rows or lanes.
std::string SVG(const Graph& g);

// Internal pieces, open to tests.
std::int64_t hashName(std::string_view name);
std::string shortName(std::string_view name);
std::string orthogonalPath(double x1, double y1, double x2, double y2, double r);
std::string safeColor(std::string_view token);
std::string nodeInitial(std::string_view text);

}  // namespace wendrix::gitgraph
