// The documents that the Markdown and highlighter benchmarks render: generated, deterministic,
// and shaped like what the repository pages show (READMEs and issue texts; C sources).
#pragma once

#include <cstdint>
#include <string>

namespace wendrix::bench {

// A linear congruential generator that relies on unsigned wraparound. Each new object starts from
// seed 1 and repeats the same sequence, so an added, removed or moved draw changes all the text
// after it.
class Rand {
 public:
  std::uint32_t operator()(std::uint32_t n) {
    seed_ = seed_ * 1103515245u + 12345u;
    // Takes the upper 16 bits, as the low bits of such a generator repeat after short periods. The
    // result is below n, and n must not be 0. The first draw gives 1103527590 >> 16 = 16838, so
    // r(9) is 8.
    return (seed_ >> 16) % n;
  }

 private:
  std::uint32_t seed_ = 1;
};

inline const char* const kWords[] = {
    "the",    "repository", "build",  "pipeline", "merge",   "request", "branch",
    "commit", "runner",     "cache",  "image",    "release", "tag",     "issue",
    "review", "deploy",     "config", "service",  "client",  "server",  "and",
    "of",     "to",         "with",   "a",        "is",      "for",     "when"};

inline std::string word(Rand& r) { return kWords[r(sizeof(kWords) / sizeof(kWords[0]))]; }

// A line of text with the spans people write: strong, emphasis, code, links, references.
inline std::string textLine(Rand& r) {
  std::string line;
  // 8 to 14 words a line.
  int n = 8 + static_cast<int>(r(7));
  for (int i = 0; i < n; ++i) {
    if (i > 0) line += ' ';
    std::string w = word(r);
    // Of 40 outcomes, 9 make a span or reference; the other 31 leave the word plain.
    switch (r(40)) {
      case 0:
      case 1:
        line += "**" + w + "**";
        break;
      case 2:
      case 3:
        line += "*" + w + "*";
        break;
      case 4:
      case 5:
        line += "`" + w + "()`";
        break;
      case 6:
        line += "[" + w + "](docs/" + w + ".md)";
        break;
      case 7:
        // Adding 1 gives numbers from #1 to #300, never #0.
        line += "#" + std::to_string(1 + r(300));
        break;
      case 8:
        line += "[" + w + "](https://example.org/" + w + ")";
        break;
      default:
        line += w;
    }
  }
  return line;
}

// About `size` bytes of Markdown: headings, paragraphs, lists with tasks, tables, code fences.
inline std::string MarkdownDocument(std::size_t size) {
  Rand r;
  std::string doc;
  int section = 0;
  // The size is checked only between blocks, so no fence or table is cut off. The result can
  // exceed size by part of a block, and size 0 gives an empty text.
  while (doc.size() < size) {
    switch (r(9)) {
      case 0:
        doc += "## Section " + std::to_string(++section) + " " + word(r) + "\n\n";
        break;
      case 1:
      case 2:
      case 3: {
        int lines = 3 + static_cast<int>(r(4));
        for (int i = 0; i < lines; ++i) doc += textLine(r) + "\n";
        // The blank line ends the paragraph; without it, a paragraph drawn next would join this
        // one.
        doc += "\n";
        break;
      }
      case 4: {
        int items = 3 + static_cast<int>(r(5));
        // Drawn once per list, so a list has checkboxes on all its items or on none; whether a box
        // is ticked is drawn per item.
        bool tasks = r(2) == 0;
        for (int i = 0; i < items; ++i) {
          doc += "- ";
          if (tasks) doc += r(2) ? "[x] " : "[ ] ";
          doc += textLine(r) + "\n";
        }
        doc += "\n";
        break;
      }
      case 5: {
        // The delimiter row needs as many cells as the header, or GFM does not read the lines as a
        // table.
        doc += "| Name | Value | Notes |\n|---|:---:|---|\n";
        for (int i = 0; i < 5; ++i)
          doc += "| " + word(r) + " | " + std::to_string(r(1000)) + " | " + textLine(r) + " |\n";
        doc += "\n";
        break;
      }
      case 6: {
        doc += "```sh\n";
        int lines = 4 + static_cast<int>(r(7));
        // The quotes, angle brackets and ampersands give the renderer characters to escape inside
        // the fence.
        for (int i = 0; i < lines; ++i)
          doc += "run --" + word(r) + " \"" + word(r) + "\" <" + word(r) + "> && echo $x\n";
        doc += "```\n\n";
        break;
      }
      case 7:
        doc += "![" + word(r) + "](img/" + word(r) + ".png) " + textLine(r) + "<br>\n" +
               textLine(r) + "\n\n";
        break;
      default:
        doc += "# " + word(r) + " " + word(r) + "\n\n";
    }
  }
  return doc;
}

// About `size` bytes of C with comments, strings, numbers and keywords.
inline std::string CSource(std::size_t size) {
  Rand r;
  std::string src;
  int n = 0;
  while (src.size() < size) {
    ++n;
    // The running number keeps function names distinct, and as a suffix it turns a drawn word such
    // as "for" into an identifier, for_3, instead of a keyword.
    std::string id = std::to_string(n);
    src += "/* " + word(r) + " " + word(r) + ": the " + word(r) + " of module " + id + "\n";
    src += " * spans more than one line */\n";
    src += "static int " + word(r) + "_" + id + "(const char *name, int count) {\n";
    src += "  // " + word(r) + " " + word(r) + " " + word(r) + "\n";
    // The generated C holds escaped quotes, as in "value \"cache\" 7", so a highlighter must not
    // end the string at the first inner quote.
    src += "  char buf[64] = \"value \\\"" + word(r) + "\\\" " + id + "\";\n";
    src += "  for (int i = 0; i < count; i++) {\n";
    src += "    if (name[i] == '\\n') return 0x1F + 3.14 * " + std::to_string(r(100)) + ";\n";
    src += "  }\n  return count * " + id + "; /* done */\n}\n\n";
  }
  return src;
}

}  // namespace wendrix::bench
