// ANSI colour spans of job log lines.
#include "server/ci/ansi.h"

#include <charconv>
#include <cstdint>

namespace wendrix::server {

namespace {

// Turns one log line into spans by walking its bytes once with a current rendition and a buffer of
// pending text. ansiSpans finds the escape sequences; those that end in "m" go to
// ansiState::apply, which splits the parameters with number and changes the state, asking
// ansiExtended about the codes 38 and 48. The buffer must be flushed before the state changes,
// because a span takes its classes from the state at the moment of the flush.
constexpr char kEsc = 27;
constexpr char kBel = 7;

constexpr std::string_view kColours[] = {"black", "red",     "green", "yellow",
                                         "blue",  "magenta", "cyan",  "white"};

// The index must be 0 to 7, as it is used on kColours unchecked; the callers' range tests see to
// that. Code 31 gives index 1, "red", and 91 gives "bright-red".
std::string colour(int index, bool bright) {
  std::string name(kColours[index]);
  return bright ? "bright-" + name : name;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A piece that is not a decimal number counts as 0, which resets; one too large for any code
// has no effect.
int number(std::string_view piece) {
  // from_chars accepts no leading blank, so " 31" would count as 0 without this.
  piece = trimBlanks(piece);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
  // Tested before the general failure below, which would turn a huge number into a reset. No
  // branch of apply matches -1.
  if (ec == std::errc::result_out_of_range) return -1;
  if (piece.empty() || ec != std::errc() || end != piece.data() + piece.size()) return 0;
  return v < -1 || v > 1000 ? -1 : static_cast<int>(v);
}

}  // namespace

std::string ansiState::classes() const {
  std::string out;
  auto add = [&](std::string_view c) {
    if (!out.empty()) out += ' ';
    out += c;
  };
  if (bold) add("ansi-bold");
  if (dim) add("ansi-dim");
  if (italic) add("ansi-italic");
  if (underline) add("ansi-underline");
  // apply fills fg and bg from kColours only, so no text of the log gets into a class name.
  if (!fg.empty()) add("ansi-fg-" + fg);
  if (!bg.empty()) add("ansi-bg-" + bg);
  return out;
}

void ansiState::apply(std::string_view params) {
  if (params.empty()) {
    *this = ansiState{};
    return;
  }
  std::vector<int> values;
  for (std::size_t start = 0;;) {
    const std::size_t semi = params.find(';', start);
    // On the last piece semi is npos, and substr cuts the oversized length to what is left. "1;"
    // gives the pieces "1" and "", so it sets bold and then resets.
    values.push_back(number(params.substr(start, semi - start)));
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    const int v = values[i];
    if (v == 0) {
      *this = ansiState{};
    } else if (v == 1) {
      bold = true;
      dim = false;
    } else if (v == 2) {
      dim = true;
    } else if (v == 3) {
      italic = true;
    } else if (v == 4) {
      underline = true;
    } else if (v == 22) {
      bold = dim = false;
    } else if (v == 23) {
      italic = false;
    } else if (v == 24) {
      underline = false;
    } else if (v >= 30 && v <= 37) {
      fg = colour(v - 30, false);
    } else if (v == 39) {
      fg.clear();
    } else if (v >= 40 && v <= 47) {
      bg = colour(v - 40, false);
    } else if (v == 49) {
      bg.clear();
    } else if (v >= 90 && v <= 97) {
      fg = colour(v - 90, true);
    } else if (v >= 100 && v <= 107) {
      bg = colour(v - 100, true);
    } else if (v == 38 || v == 48) {
      const ansiColour c = ansiExtended(std::span<const int>(values).subspan(i + 1));
      if (c.name) (v == 38 ? fg : bg) = *c.name;
      // Skips the values that belong to the colour, even when it has no name; otherwise they would
      // be read as codes. In "38;5;9;1" used is 2, so the loop goes on at the 1: bright red, then
      // bold.
      i += c.used;
    }
  }
}

// Values start after the 38 or 48. The form 5;n names a colour for n from 0 to 15 (9 is index 1,
// bright); other n, and the form 2;r;g;b, are consumed without a name, so the old colour stays. A
// form cut short consumes nothing.
ansiColour ansiExtended(std::span<const int> values) {
  if (values.size() >= 2 && values[0] == 5) {
    const int index = values[1];
    if (index >= 0 && index <= 7) return {colour(index, false), 2};
    if (index >= 8 && index <= 15) return {colour(index - 8, true), 2};
    return {std::nullopt, 2};
  }
  if (values.size() >= 4 && values[0] == 2) return {std::nullopt, 4};
  return {};
}

std::vector<LogSpan> ansiSpans(std::string_view text) {
  std::vector<LogSpan> spans;
  ansiState state;
  std::string pending;
  auto flush = [&] {
    if (pending.empty()) return;
    spans.push_back({state.classes(), std::move(pending)});
    pending.clear();
  };
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == kEsc && i + 1 < text.size() && text[i + 1] == '[') {
      // Parameters and intermediates, then one final byte.
      std::size_t j = i + 2;
      while (j < text.size() && static_cast<unsigned char>(text[j]) >= 32 &&
             static_cast<unsigned char>(text[j]) <= 63)
        ++j;
      if (j < text.size() && static_cast<unsigned char>(text[j]) >= 64 &&
          static_cast<unsigned char>(text[j]) <= 126) {
        // Also runs for sequences that are only removed, so text on both sides of an erase becomes
        // two spans with equal classes.
        flush();
        // In "ESC[31m" at i = 0 the final byte is at j = 4, so substr(2, 2) hands over "31".
        if (text[j] == 'm') state.apply(text.substr(i + 2, j - i - 2));
        i = j + 1;
        continue;
      }
    } else if (c == kEsc && i + 1 < text.size() && text[i + 1] == ']') {
      // An operating-system command ends at BEL or at ESC "\".
      std::size_t end = std::string_view::npos;
      for (std::size_t j = i + 2; j < text.size(); ++j) {
        if (text[j] == kBel) {
          end = j + 1;
          break;
        }
        if (text[j] == kEsc && j + 1 < text.size() && text[j + 1] == '\\') {
          end = j + 2;
          break;
        }
      }
      if (end != std::string_view::npos) {
        flush();
        i = end;
        continue;
      }
    }
    // Any other byte, and an escape that begins nothing complete, is text.
    pending += c;
    ++i;
  }
  // The text after the last sequence is still pending here and would be lost without this.
  flush();
  if (spans.empty()) spans.push_back({});
  return spans;
}

}  // namespace wendrix::server
