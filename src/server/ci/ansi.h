// Terminal colours in job logs (ansi.cpp): one log line's text read into spans of plain text,
// each with the CSS classes of the colours and attributes its select-graphic-rendition
// sequences set; every other escape sequence (cursor, erase, window title, hyperlink) is
// removed. Each line starts from the plain state. pipeline.js has a twin for the lines it
// appends to a running job's log. Pure; uses nothing else.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wendrix::server {

// One piece of a rendered line: its classes, separated by one blank ("" for plain text), and
// its text.
struct LogSpan {
  std::string Class;
  std::string Text;
  bool operator==(const LogSpan&) const = default;
};

// The rendition while a line is read.
struct ansiState {
  bool bold = false;
  bool dim = false;
  bool italic = false;
  bool underline = false;
  std::string fg;  // A colour name ("red", "bright-red"); empty for the terminal's default.
  std::string bg;

  // "ansi-bold", "ansi-dim", "ansi-italic", "ansi-underline", "ansi-fg-<fg>", "ansi-bg-<bg>"
  // for what is set, in that order, joined by one blank.
  std::string classes() const;
  // Changes the state by the parameters of one SGR sequence (the text between "[" and "m").
  void apply(std::string_view params);
};

// The colour after 38 or 48: its name, if one was found, and how many of the values it took.
struct ansiColour {
  std::optional<std::string> name;
  std::size_t used = 0;
};
ansiColour ansiExtended(std::span<const int> values);

// The spans of one line's text; a line of nothing but escape sequences, or none at all, is one
// span without class or text.
std::vector<LogSpan> ansiSpans(std::string_view text);

}  // namespace wendrix::server
