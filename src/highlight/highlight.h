// Per-line syntax highlighting for the file view, diffs and the pipeline-file editor: each
// line becomes an HTML fragment whose comments, strings, keywords and numbers are spans of the
// classes "hl-c", "hl-s", "hl-k" and "hl-n"; all text is escaped. The language comes from the
// file name; one bit of state (inside a block comment) carries from line to line. Uses nothing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace wendrix::highlight {

// The language tag of a file name ("go", "js", "ts", "py", "rs", "c", "rb", "sh", "sql", "md",
// "html", "yml", "css", "json", "toml"), or "" for an unknown type.
std::string_view langOf(std::string_view file_name);

struct Painted {
  std::string html;
  bool in_comment = false;  // A block comment is still open after the line.
};
// Paints one line of a language, starting inside a block comment or not.
Painted paint(std::string_view lang, std::string_view line, bool in_comment);

// The lines of one file, painted in order.
class Painter {
 public:
  std::string Line(std::string_view line);

 private:
  friend Painter NewPainter(std::string_view file_name);
  std::size_t lang_ = 0;  // Index into the language table.
  bool in_comment_ = false;
};
Painter NewPainter(std::string_view file_name);

// The text split at line feeds (a final line feed ends the last line; the empty text is one
// empty line), one HTML fragment per line.
std::vector<std::string> Lines(std::string_view file_name, std::string_view text);

}  // namespace wendrix::highlight
