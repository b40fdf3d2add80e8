/*
 * Checks that langByName judges the last path component alone, by its extension in either letter
 * case or by a whole name such as Makefile, and gives an empty string for what it doesn't know.
 */
#include "card/lang.h"

#include <gtest/gtest.h>

namespace wendrix::card {
namespace {

TEST(LangByName, Cases) {
  struct Case {
    const char* path;
    const char* want;
  };
  const Case kCases[] = {
      {"src/Main.RB", "Ruby"},  {"main.go", "Go"},
      {"inc/x.h", "C"},         {"a/b/app.TSX", "TypeScript"},
      {"ci.yaml", "YAML"},      {"lib.cc", "C++"},
      {"Makefile", "Makefile"}, {"docs/Dockerfile", "Dockerfile"},
      {"Dockerfile.dev", ""},   {"README", ""},
      {"notes.txt", ""},        {"dir.go/README", ""},
      {".sh", "Shell"},         {"", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(langByName(c.path), c.want) << c.path;
}

}  // namespace
}  // namespace wendrix::card
