/*
 * Checks how a Dockerfile is read and changed as plain lines, without running docker.
 * ParseDockerfile yields the base image, a runtime label and the tools found in RUN lines;
 * packages and packageTokens are also tested alone, on one line at a time. RewriteFrom swaps the
 * base image and must leave the remaining lines untouched.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "images/images.h"

namespace wendrix::images {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(ParseDockerfile, Cases) {
  struct Case {
    const char* name;
    const char* content;
    // Also decides which half of the result is checked: the error text, or the three parsed
    // fields.
    const char* err;  // Null: parses.
    const char* from;
    const char* runtime;
    std::vector<std::string> tools;
  };
  // Without a runtime comment the label is the base image, and "AS build" is not part of either.
  // Comments and blank lines may come before FROM. Any other first instruction, or a FROM with no
  // image, gives one error, and a file with no instruction at all gives another. In the
  // continuation case the backslash is kept as a tool and "y" on the next line is not seen.
  const Case cases[] = {
      {"runtime comment and tools",
       "# runtime: Tools 2\nFROM debian:12\nRUN apk add jq\n",
       nullptr,
       "debian:12",
       "Tools 2",
       {"jq"}},
      {"no runtime: base image",
       "FROM alpine:3.20 AS build\n",
       nullptr,
       "alpine:3.20",
       "alpine:3.20",
       {}},
      {"lower-case from, indented, CRLF",
       "\r\n  from  alpine:3\r\n",
       nullptr,
       "alpine:3",
       "alpine:3",
       {}},
      {"later runtime comment wins",
       "# runtime: A\nFROM x\n# runtime:   B  \n",
       nullptr,
       "x",
       "B",
       {}},
      {"runtime comment needs the exact prefix",
       "# Runtime: A\n#runtime: B\nFROM x\n",
       nullptr,
       "x",
       "x",
       {}},
      {"second FROM is an ordinary line",
       "FROM a\nFROM b\nRUN apk add c\n",
       nullptr,
       "a",
       "a",
       {"c"}},
      {"continuation lines are not joined",
       "FROM a\nRUN apk add x \\\n    y\n",
       nullptr,
       "a",
       "a",
       {"x", "\\"}},
      {"RUN first", "RUN true\nFROM a\n", "dockerfile moet met FROM beginnen", "", "", {}},
      {"FROM alone", "FROM\n", "dockerfile moet met FROM beginnen", "", "", {}},
      {"only comments", "# a\n\n# runtime: x\n", "dockerfile mist FROM", "", "", {}},
      {"empty", "", "dockerfile mist FROM", "", "", {}},
  };
  for (const auto& c : cases) {
    auto info = ParseDockerfile(c.content);
    if (c.err) {
      // ASSERT ends the whole test here, because error() may only be read when there is no value.
      ASSERT_FALSE(info.has_value()) << c.name;
      EXPECT_EQ(info.error().Text(), c.err) << c.name;
      continue;
    }
    ASSERT_TRUE(info.has_value()) << c.name << ": " << info.error().Text();
    EXPECT_EQ(info->From, c.from) << c.name;
    EXPECT_EQ(info->Runtime, c.runtime) << c.name;
    EXPECT_EQ(info->Tools, c.tools) << c.name;
  }
}

TEST(Packages, Lines) {
  // Words starting with a dash are dropped and the list ends at "&&", so "rm" and its arguments
  // are not taken for packages.
  EXPECT_THAT(packages("RUN apk add --no-cache jq && rm -rf /tmp/x"), ElementsAre("jq"));
  // Only the option word itself is dropped, not its value: "b" after "--virtual" counts as a
  // package.
  EXPECT_THAT(packages("RUN apt-get install -y a && apk add --virtual b c"),
              ElementsAre("b", "c", "a"));  // apk packages first.
  EXPECT_THAT(packages("RUN apt-get update && apt-get install -y --no-install-recommends git "
                       "curl && rm -rf /var/lib/apt/lists/*"),
              ElementsAre("git", "curl"));
  // Only the first "apk add" of a line is read.
  EXPECT_THAT(packages("RUN apk add x && apk add y"), ElementsAre("x"));
  EXPECT_THAT(packages("RUN make install"), IsEmpty());
  EXPECT_THAT(packageTokens("  -y  a\tb --c "), ElementsAre("a", "b"));
}

TEST(RewriteFrom, OnlyTheFirstInstruction) {
  struct Case {
    const char* name;
    const char* in;
    const char* want;
  };
  // The whole FROM line is written anew, so "AS build" is lost and "from" becomes upper case. A
  // text is returned unchanged when its first instruction is not "FROM" followed by a blank; a tab
  // does not count. A missing final line feed is not added.
  const Case cases[] = {
      {"keeps other bytes", "# runtime: N\n\nFROM node:22 AS build\nRUN x\n",
       "# runtime: N\n\nFROM node:20\nRUN x\n"},
      {"lower-case from", "from node:22\n", "FROM node:20\n"},
      {"first instruction is not FROM", "RUN a\nFROM node:22\n", "RUN a\nFROM node:22\n"},
      {"FROM with a tab", "FROM\tnode:22\n", "FROM\tnode:22\n"},
      {"no instruction", "# only\n", "# only\n"},
      {"no final line feed", "FROM a", "FROM node:20"},
  };
  for (const auto& c : cases) EXPECT_EQ(rewriteFrom(c.in, "node:20"), c.want) << c.name;
}

}  // namespace
}  // namespace wendrix::images
