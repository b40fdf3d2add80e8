// Tables: a header row, a rule of dashes and colons, and body rows split at "|".
#include "markdown/internal.h"

namespace wendrix::markdown {

// Outer bars are optional and whole runs of them are dropped, so "| a | b |" and "a | b" both give
// "a" and "b". An empty cell between others stays, as in "a||b". A line of nothing but bars and
// spaces gives no cells.
std::vector<std::string_view> splitRow(std::string_view line) {
  std::string_view t = trimSpace(line);
  while (!t.empty() && t.front() == '|') t.remove_prefix(1);
  while (!t.empty() && t.back() == '|') t.remove_suffix(1);
  std::vector<std::string_view> cells;
  if (trimSpace(t).empty()) return cells;
  for (;;) {
    std::size_t bar = t.find('|');
    cells.push_back(trimSpace(t.substr(0, bar)));
    if (bar == std::string_view::npos) return cells;
    t.remove_prefix(bar + 1);
  }
}

// Each cell needs at least one dash, as in "|:--|--:|". The number of cells is not compared with
// the header's.
bool isRule(std::string_view line) {
  auto cells = splitRow(line);
  if (cells.empty()) return false;
  for (std::string_view c : cells) {
    if (c.empty() || c.find('-') == std::string_view::npos) return false;
    for (char b : c)
      if (b != '-' && b != ':' && b != ' ') return false;
  }
  return true;
}

bool isTableStart(const Lines& lines, std::size_t n) {
  return n + 1 < lines.size() && lines[n].find('|') != std::string_view::npos &&
         isRule(lines[n + 1]);
}

// Expects isTableStart to hold at n and leaves n on the first line after the table. Rows are
// written with the cells they have, neither padded nor cut to the header's width.
void table(std::string& out, const Lines& lines, std::size_t& n, const LinkContext& lc) {
  out += "<table class=\"md\">\n<thead><tr>";
  for (std::string_view cell : splitRow(lines[n])) {
    out += "<th>";
    renderInline(out, cell, lc);
    out += "</th>";
  }
  out += "</tr></thead>\n<tbody>\n";
  n += 2;
  while (n < lines.size() && lines[n].find('|') != std::string_view::npos &&
         !trimSpace(lines[n]).empty()) {
    out += "<tr>";
    for (std::string_view cell : splitRow(lines[n])) {
      out += "<td>";
      renderInline(out, cell, lc);
      out += "</td>";
    }
    out += "</tr>\n";
    ++n;
  }
  out += "</tbody></table>\n";
}

}  // namespace wendrix::markdown
