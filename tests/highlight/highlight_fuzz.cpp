// libFuzzer target (built by tests/fuzz): every line paints to a fragment made only of spans
// of the four classes around escaped text, and removing the spans and escapes gives the line
// back.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "highlight/highlight.h"

namespace {

using namespace wendrix;

// The first input byte picks a name by its remainder, so with these 17 names byte 0 and byte 17
// both give a.go.
constexpr const char* kNames[] = {"a.go",  "a.js",   "a.ts",   "a.py",       "a.rs",   "a.c",
                                  "a.rb",  "a.sh",   "a.sql",  "a.md",       "a.html", "a.yml",
                                  "a.css", "a.json", "a.toml", "Dockerfile", "a.txt"};

// Aborting makes libFuzzer report the input as a crash. The views carry no terminating null, so
// their lengths go to printf as precisions.
[[noreturn]] void fail(const char* what, std::string_view line, std::string_view html) {
  std::fprintf(stderr, "%s\nline: %.*s\nhtml: %.*s\n", what, static_cast<int>(line.size()),
               line.data(), static_cast<int>(html.size()), html.data());
  std::abort();
}

// The text of a fragment, or nothing when it holds anything but the painter's own markup.
bool unpaint(std::string_view html, std::string& text) {
  bool in_span = false;
  std::size_t i = 0;
  while (i < html.size()) {
    std::string_view rest = html.substr(i);
    if (rest.starts_with("<span class=\"hl-")) {
      // A full opening tag is 19 bytes: 16 of fixed prefix, the class letter at index 16, then the
      // closing quote and bracket. The size test comes first so that rest[16] stays in range. A
      // span inside a span is refused.
      if (in_span || rest.size() < 19 ||
          std::string_view("cskn").find(rest[16]) == std::string_view::npos ||
          rest.substr(17, 2) != "\">")
        return false;
      in_span = true;
      i += 19;
    } else if (rest.starts_with("</span>")) {
      if (!in_span) return false;
      in_span = false;
      i += 7;
    } else if (rest[0] == '&') {
      static constexpr std::pair<std::string_view, char> kRefs[] = {
          {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&#39;", '\''}, {"&#34;", '"'}};
      bool known = false;
      for (const auto& [ref, c] : kRefs) {
        if (rest.starts_with(ref)) {
          text += c;
          i += ref.size();
          known = true;
          break;
        }
      }
      // An ampersand must begin one of these five exact spellings, so a bare one fails.
      if (!known) return false;
    } else if (rest[0] == '<' || rest[0] == '>' || rest[0] == '"' || rest[0] == '\'') {
      return false;
    } else {
      text += rest[0];
      ++i;
    }
  }
  // A span still open at the end fails, so a block comment running over several lines must close
  // its span on each of them.
  return !in_span;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Without a first byte there is nothing to choose a name by.
  if (size == 0) return 0;
  const char* name = kNames[data[0] % std::size(kNames)];
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::vector<std::string> painted = highlight::Lines(name, text);
  std::string_view rest = text;
  // One final newline ends the last line and starts no further one: "x\n" is one line, "x\n\n" is
  // two.
  if (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
  for (const std::string& html : painted) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    std::string back;
    if (!unpaint(html, back)) fail("foreign markup", line, html);
    if (back != line) fail("the fragment does not give its line back", line, html);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // With no newline left, this was the last source line, so its fragment must be the last
    // element too; comparing addresses tells that without an index.
    if (nl == std::string_view::npos && &html != &painted.back())
      fail("too many lines", line, html);
  }
  return 0;
}
