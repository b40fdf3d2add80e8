// The driver that bench/markup.sh runs beside the peer programs: writes a generated document,
// or renders a file to standard output the way the repository pages do.
//   markup_render md-doc <bytes>   a Markdown document
//   markup_render c-src <bytes>    a C source
//   markup_render md <file>        the file rendered as a README
//   markup_render hl <file>        the file's lines highlighted, one fragment a line
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "highlight/highlight.h"
#include "markdown/markdown.h"
#include "markup_docs.h"

int main(int argc, char** argv) {
  using namespace wendrix;
  if (argc != 3) {
    std::cerr << "usage: markup_render md-doc|c-src <bytes> | md|hl <file>\n";
    return 2;
  }
  std::string cmd = argv[1];
  if (cmd == "md-doc" || cmd == "c-src") {
    std::size_t size = std::stoul(argv[2]);
    std::string doc = cmd == "md-doc" ? bench::MarkdownDocument(size) : bench::CSource(size);
    std::fwrite(doc.data(), 1, doc.size(), stdout);
    return 0;
  }
  std::ifstream in(argv[2], std::ios::binary | std::ios::ate);
  if (!in) {
    std::cerr << "markup_render: cannot read " << argv[2] << "\n";
    return 1;
  }
  std::string text(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (cmd == "md") {
    std::string out = markdown::RenderTasks(text, "/team/app/-/blob/", "main", "/team/app", {});
    std::fwrite(out.data(), 1, out.size(), stdout);
  } else if (cmd == "hl") {
    for (const auto& line : highlight::Lines(argv[2], text)) {
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fputc('\n', stdout);
    }
  } else {
    std::cerr << "markup_render: unknown command " << cmd << "\n";
    return 2;
  }
  return 0;
}
