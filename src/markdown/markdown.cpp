// The block level: lines, code fences, tables, headings, bullet lists and paragraphs.
//
// What callers pass (the link base, revision and repository path only matter to the spans):
//   README and Markdown files   "/owner/repo/-/blob/<folder>/"  the revision  "/owner/repo"
//   help pages                  "/help/"                        empty         empty
//   issues, merge requests and their comments, issue rows and the preview: empty link base
//   and revision, "/owner/repo"; task boxes are forms where the page lets the viewer edit.
#include <algorithm>
#include <string>

#include "markdown/internal.h"

namespace wendrix::markdown {
namespace {

constexpr std::string_view kFence = "```";

// The heading level of a trimmed line, or 0.
int headingLevel(std::string_view t) {
  std::size_t n = 0;
  while (n < t.size() && t[n] == '#') ++n;
  // Seven or more "#" and forms such as "#tag" give 0, so nextBlock goes on to its later cases for
  // them. A bare "##" is a heading with empty text.
  if (n == 0 || n > 6) return 0;
  if (n < t.size() && t[n] != ' ') return 0;
  return static_cast<int>(n);
}

// Tells whether line j may join the paragraph above it. A leading "#" ends the paragraph even when
// headingLevel would give 0, so "#tag" on its own line opens a new paragraph.
bool continuesParagraph(const Lines& lines, std::size_t j) {
  std::string_view t = trimSpace(lines[j]);
  return !t.empty() && !startsWith(t, kFence) && !startsWith(t, "#") && !isList(t) &&
         !isTableStart(lines, j);
}

// A text whose line ends are "\n" only.
std::string_view normalise(std::string_view source, std::string& buffer) {
  // Without "\r\n" the source itself is returned and buffer stays unused. Otherwise the result is
  // a view of buffer, so the caller must keep both alive as long as the lines cut from it. A lone
  // "\r" is left in place.
  if (source.find("\r\n") == std::string_view::npos) return source;
  buffer.reserve(source.size());
  std::size_t i = 0;
  while (i < source.size()) {
    std::size_t cr = source.find("\r\n", i);
    if (cr == std::string_view::npos) cr = source.size();
    buffer.append(source.data() + i, cr - i);
    if (cr == source.size()) break;
    buffer += '\n';
    i = cr + 2;
  }
  return buffer;
}

// Collects the rows first, because the count line stands before the list and needs the totals of
// the whole block. The totals are per list, while each task's index comes from the map and runs on
// through the text.
void writeList(std::string& out, const Lines& lines, const Block& b, const TaskMap& tasks,
               const LinkContext& lc, const TaskOptions& options) {
  struct Row {
    std::string_view text;
    bool task = false, checked = false;
    int index = 0;
  };
  std::vector<Row> rows;
  rows.reserve(b.end - b.begin);
  int done = 0, total = 0;
  for (std::size_t j = b.begin; j < b.end; ++j) {
    std::string_view text = trimSpace(lines[j]);
    if (startsWith(text, "- ")) text.remove_prefix(2);
    if (startsWith(text, "* ")) text.remove_prefix(2);
    Row row{text};
    // The map is keyed by line number, so it must have been built from these same lines.
    auto hit = tasks.find(j);
    if (hit != tasks.end() && text.size() >= 3) {
      // Drops the three bytes of the box, "[ ]" or "[x]", and the space after them.
      row = Row{trimSpace(text.substr(3)), true, hit->second.checked, hit->second.index};
      ++total;
      if (row.checked) ++done;
    }
    rows.push_back(row);
  }
  if (total > 0) {
    out += "<p class=\"taskcount\">";
    out += taskCountFmt(options.CountFmt, done, total);
    out += "</p>\n<ul class=\"tasks\">\n";
  } else {
    out += "<ul>\n";
  }
  for (const Row& row : rows) {
    out += "<li>";
    if (row.task) taskBox(out, row.checked, row.index, options);
    renderInline(out, row.text, lc);
    out += "</li>\n";
  }
  out += "</ul>\n";
}

}  // namespace

bool isList(std::string_view trimmed) {
  return startsWith(trimmed, "- ") || startsWith(trimmed, "* ");
}

// The views point into text, which must outlive them. A final "\n" yields a last empty line and an
// empty text yields one empty line, so joining the lines with "\n" restores the text exactly;
// SetTask relies on that.
Lines splitLines(std::string_view text) {
  Lines lines;
  lines.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  std::size_t i = 0;
  for (;;) {
    std::size_t nl = text.find('\n', i);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(i));
      return lines;
    }
    lines.push_back(text.substr(i, nl - i));
    i = nl + 1;
  }
}

// Both rendering and task numbering walk the text through this function, so they agree on where
// blocks begin and end. The end is at least n + 1, which guarantees progress. The order of the
// tests matters: "- a | b" above a rule line is a table, not a list.
Block nextBlock(const Lines& lines, std::size_t n) {
  std::string_view t = trimSpace(lines[n]);
  if (t.empty()) return {BlockKind::kBlank, n, n + 1};
  if (startsWith(t, kFence)) {
    std::size_t j = n + 1;
    while (j < lines.size() && !startsWith(trimSpace(lines[j]), kFence)) ++j;
    // The closing fence belongs to the block; an unclosed fence runs to the end of the text.
    return {BlockKind::kFence, n, j < lines.size() ? j + 1 : j};
  }
  if (isTableStart(lines, n)) {
    // Skips header and rule. The conditions of this loop must stay the same as those in table(),
    // or rows would be lost or rendered twice.
    std::size_t j = n + 2;
    while (j < lines.size() && lines[j].find('|') != std::string_view::npos &&
           !trimSpace(lines[j]).empty())
      ++j;
    return {BlockKind::kTable, n, j};
  }
  if (headingLevel(t) > 0) return {BlockKind::kHeading, n, n + 1};
  if (isList(t)) {
    std::size_t j = n + 1;
    while (j < lines.size() && isList(trimSpace(lines[j]))) ++j;
    return {BlockKind::kList, n, j};
  }
  // The first line is taken without a test, so a line that no other case accepts still becomes a
  // paragraph.
  std::size_t j = n + 1;
  while (j < lines.size() && continuesParagraph(lines, j)) ++j;
  return {BlockKind::kParagraph, n, j};
}

std::string RenderTasks(std::string_view source, std::string_view link_base,
                        std::string_view revision, std::string_view repo_path,
                        const TaskOptions& options) {
  std::string out;
  if (source.empty()) return out;
  std::string buffer;
  // The lines are views into source or buffer, so buffer is declared out here to live through the
  // whole rendering.
  Lines lines = splitLines(normalise(source, buffer));
  TaskMap tasks = indexTasks(lines);
  LinkContext lc{link_base, revision, repo_path};
  // Markup makes the text grow; pages of a reservation that stay unused cost nothing.
  out.reserve(source.size() * 2 + 64);
  std::string joined;
  std::size_t n = 0;
  while (n < lines.size()) {
    Block b = nextBlock(lines, n);
    switch (b.kind) {
      case BlockKind::kBlank:
        break;
      case BlockKind::kFence: {
        out += "<pre><code>";
        std::size_t last = b.end;
        if (last > b.begin + 1 && last <= lines.size() &&
            startsWith(trimSpace(lines[last - 1]), kFence))
          --last;  // The closing line.
        for (std::size_t j = b.begin + 1; j < last; ++j) {
          if (j > b.begin + 1) out += '\n';
          escapeTo(out, lines[j]);
        }
        out += "</code></pre>\n";
        break;
      }
      case BlockKind::kTable: {
        // table() advances its argument, so it gets a copy; n itself moves to b.end below.
        std::size_t at = n;
        table(out, lines, at, lc);
        break;
      }
      case BlockKind::kHeading: {
        std::string_view t = trimSpace(lines[n]);
        int level = headingLevel(t);
        // One digit is enough, as nextBlock reports a heading only for levels 1 to 6.
        char digit = static_cast<char>('0' + level);
        out += "<h";
        out += digit;
        out += '>';
        renderInline(out, trimSpace(t.substr(static_cast<std::size_t>(level))), lc);
        out += "</h";
        out += digit;
        out += ">\n";
        break;
      }
      case BlockKind::kList:
        writeList(out, lines, b, tasks, lc, options);
        break;
      case BlockKind::kParagraph: {
        // Lines are joined before the spans are rendered, so a span may run across a line end.
        // Clearing the string lets its storage be reused.
        joined.clear();
        for (std::size_t j = b.begin; j < b.end; ++j) {
          if (j > b.begin) joined += ' ';
          joined += trimSpace(lines[j]);
        }
        out += "<p>";
        renderInline(out, joined, lc);
        out += "</p>\n";
        break;
      }
    }
    n = b.end;
  }
  return out;
}

std::string Render(std::string_view source, std::string_view link_base) {
  return RenderTasks(source, link_base, "", "", TaskOptions{});
}

}  // namespace wendrix::markdown
