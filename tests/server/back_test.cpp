// Every return address taken from a form passes one check before a redirect goes there.
#include "server/core/back.h"

#include <gtest/gtest.h>

#include <string>

namespace wendrix::server {
namespace {

// An accepted address must come back unchanged, query included; a refused one is replaced whole by
// the fallback, never trimmed or repaired.
TEST(LocalBack, OnlyPathsOfThisSite) {
  struct Case {
    const char* name;
    std::string in, want;
  };
  // Browsers read a backslash as a slash and drop tabs, so "/\\evil.example" and
  // "/\t/evil.example" would both lead to another host despite their single leading slash.
  const Case kCases[] = {
      {"a page", "/ann/site/-/tree", "/ann/site/-/tree"},
      {"a page with a query", "/ann/site?tab=files", "/ann/site?tab=files"},
      {"the root", "/", "/"},
      {"empty", "", "/fallback"},
      {"another site", "https://evil.example/", "/fallback"},
      {"scheme-relative", "//evil.example", "/fallback"},
      {"a backslash after the slash", "/\\evil.example", "/fallback"},
      {"a tab after the slash", "/\t/evil.example", "/fallback"},
      {"a line feed", "/a\nb", "/fallback"},
      {"a space", "/a b", "/fallback"},
      {"a backslash further on", "/ann\\site", "/fallback"},
      {"relative", "ann/site", "/fallback"},
      {"another site in the query", "/groups/g?next=http://x", "/fallback"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, and the name tells which row failed.
  for (const auto& c : kCases) EXPECT_EQ(localBack(c.in, "/fallback"), c.want) << c.name;
}

}  // namespace
}  // namespace wendrix::server
