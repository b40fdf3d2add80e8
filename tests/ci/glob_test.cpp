// Path patterns of `changes:` and `exists:`.
#include <gtest/gtest.h>

#include "ci/ci.h"
#include "ci/parse.h"

namespace wendrix::ci {
namespace {

TEST(Glob, Consequences) {
  struct Case {
    std::string_view pattern, path;
    bool want;
  };
  const Case kCases[] = {
      {"docs/**/*.md", "docs/a.md", true},
      {"docs/**/*.md", "docs/x/y/a.md", true},
      {"docs/**/*.md", "docs/a.txt", false},
      {"docs/**/*.md", "other/docs/a.md", false},
      {"**/*.c", "a.c", true},
      {"**/*.c", "x/a.c", true},
      {"**", "any/thing/at/all", true},
      {"src/**", "src/a/b", true},
      {"src/*", "src/a", true},
      {"src/*", "src/a/b", false},
      {"src/?.go", "src/a.go", true},
      {"src/?.go", "src/ab.go", false},
      {"a?c", "a/c", false},
      {"*.md", "docs/a.md", true},  // No slash: matches by name in any folder.
      {"*.md", "a.md", true},
      {"Dockerfile", "build/Dockerfile", true},
      {"Dockerfile", "build/Dockerfile.dev", false},
      {"build", "build/", true},      // Trailing slashes do not count for the name.
      {"/src/*.c", "src/a.c", true},  // One leading slash dropped on either side.
      {"src/*.c", "/src/a.c", true},
      {"", "", true},  // An empty pattern matches only an empty path.
      {"", "a", false},
      {".", "", true},  // The name of the empty path is ".".
      {"*", "", true},
      // No character classes, braces or alternatives: they stand for themselves.
      {"[ab].txt", "a.txt", false},
      {"[ab].txt", "[ab].txt", true},
      {"{a,b}.txt", "a.txt", false},
      {"{a,b}.txt", "x/{a,b}.txt", true},
      {"a.c", "abc", false},  // A dot is a dot.
      {"a+b", "a+b", true},
      {"(x)|y", "(x)|y", true},
      {"^a$", "^a$", true},
      {"caf\xc3\xa9?", "caf\xc3\xa9s", true},
      {"\xff*",
       "\xff"
       "abc",
       true},  // Not UTF-8: matched byte by byte.
      {"tab\there", "tab\there", true},
  };
  for (const Case& c : kCases)
    EXPECT_EQ(Glob(c.pattern, c.path), c.want) << "'" << c.pattern << "' '" << c.path << "'";
}

TEST(Glob, Translation) {
  EXPECT_EQ(globRegexp("docs/**/*.md"), "^docs/.*[^/]*\\.md$");
  EXPECT_EQ(globRegexp("a?[b]{c}"), "^a[^/]\\[b\\]\\{c\\}$");
  EXPECT_EQ(globRegexp("***"), "^.*[^/]*$");
}

TEST(Glob, ListsOfPatterns) {
  std::vector<std::string> files = {"go.mod", "cmd/app/Dockerfile", "README.md"};
  EXPECT_TRUE(allExist({"Dockerfile", "go.mod"}, files));
  EXPECT_FALSE(allExist({"Dockerfile", "go.sum"}, files));
  EXPECT_TRUE(allExist({}, files));
  EXPECT_TRUE(anyGlob({"*.c", "*.md"}, files));
  EXPECT_FALSE(anyGlob({"*.c"}, files));
  EXPECT_FALSE(anyGlob({"*.md"}, {}));
}

}  // namespace
}  // namespace wendrix::ci
