/*
 * Checks how image presets come out of the built-in list and a set of overrides. Builtin gives the
 * base list; Effective takes entries of an alias with an Override of image, dockerfile path and
 * from, in that order, and returns the whole list or an error text. The tests look at the result
 * through names and find, and compare Dockerfiles and tags by means of rewriteFrom and tagFor.
 * Where a dockerfile path is needed, a TempDir holds the file. The last test calls the alias and
 * reference checks directly.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "images/images.h"
#include "support/testutil.h"

namespace wendrix::images {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Keeps the order of the list, so a comparison of two results checks order as well as content.
std::vector<std::string> names(const std::vector<Preset>& presets) {
  std::vector<std::string> out;
  for (const auto& p : presets) out.push_back(p.Name);
  return out;
}

// The result is a reference into the given list, so that list must outlive it. Callers therefore
// hold the list in a variable and don't pass a temporary such as Builtin().
const Preset& find(const std::vector<Preset>& presets, const std::string& name) {
  for (const auto& p : presets)
    if (p.Name == name) return p;
  // Returned by reference on a miss, so it has to be static. ADD_FAILURE marks the test as failed
  // but lets it run on with this default preset.
  static const Preset none;
  ADD_FAILURE() << "no preset " << name;
  return none;
}

TEST(Builtin, SevenPresetsWithTheirImages) {
  auto presets = Builtin();
  struct Want {
    const char* name;
    const char* from;
    const char* runtime;
  };
  const Want wants[] = {
      {"wendrix/base", "alpine:3.20", "Alpine 3.20"},
      {"wendrix/node", "node:22-alpine", "Node.js 22"},
      {"wendrix/python", "python:3.12-alpine", "Python 3.12"},
      {"wendrix/go", "golang:1.26-alpine", "Go 1.26"},
      {"wendrix/rust", "rust:1.81-alpine", "Rust 1.81"},
      {"wendrix/java", "eclipse-temurin:21-jdk-alpine", "Java 21"},
      {"wendrix/dotnet", "mcr.microsoft.com/dotnet/sdk:8.0", ".NET SDK 8"},
  };
  // An ASSERT because the loop indexes wants by the preset's position; a longer preset list would
  // read past the end of the array.
  ASSERT_EQ(presets.size(), std::size(wants));
  for (std::size_t i = 0; i < presets.size(); ++i) {
    const Preset& p = presets[i];
    EXPECT_EQ(p.Name, wants[i].name);
    EXPECT_EQ(p.From, wants[i].from) << p.Name;
    EXPECT_EQ(p.Runtime, wants[i].runtime) << p.Name;
    EXPECT_EQ(p.Direct, "") << p.Name;
    EXPECT_THAT(p.Dockerfile, HasSubstr("# runtime: ")) << p.Name;
    // ElementsAre wants the exact list in this order, so git-daemon showing up in another preset,
    // or missing from this one, fails the test.
    if (p.Name == "wendrix/go") {
      EXPECT_THAT(p.Tools, ElementsAre("bash", "ca-certificates", "curl", "git", "git-daemon"));
      EXPECT_THAT(p.Dockerfile, HasSubstr("git-http-backend"));
    } else {
      EXPECT_THAT(p.Tools, ElementsAre("bash", "ca-certificates", "curl", "git")) << p.Name;
    }
  }
  // With no overrides the names must match Builtin in content and order; the other fields are not
  // compared here.
  auto noOverrides = Effective({});
  ASSERT_TRUE(noOverrides.has_value());
  EXPECT_EQ(names(*noOverrides), names(presets));
}

TEST(Effective, AddedAliasesComeAfterTheBuiltinsSortedByName) {
  testing::TempDir dir;
  // The expected tools further down are jq and make, so reading the RUN line has to leave out the
  // option -y and end the package list at &&.
  std::string df = dir.Write("Dockerfile",
                             "# runtime: Tools 1\nFROM debian:12\n"
                             "RUN apt-get install -y jq make && true\n");
  // One entry for each way to add an alias: a dockerfile alone, an image alone, and a dockerfile
  // whose base is replaced by from. They are given out of name order, so the order checked below
  // can't come from the order of writing.
  auto presets = Effective({{"team/tools", {"", df, ""}},
                            {"b/x", {"b-image:1", "", ""}},
                            {"a/y", {"", df, "debian:13"}}});
  ASSERT_TRUE(presets.has_value()) << presets.error().Text();
  auto got = names(*presets);
  // Seven built-ins and three added aliases. The size is asserted first because begin() + 7 is
  // only valid with at least seven elements.
  ASSERT_EQ(got.size(), 10u);
  EXPECT_THAT(std::vector<std::string>(got.begin() + 7, got.end()),
              ElementsAre("a/y", "b/x", "team/tools"));
  const Preset& tools = find(*presets, "team/tools");
  EXPECT_EQ(tools.From, "debian:12");
  EXPECT_EQ(tools.Runtime, "Tools 1");
  EXPECT_THAT(tools.Tools, ElementsAre("jq", "make"));
  // The from value wins over the file's own FROM debian:12, while team/tools, which uses the same
  // file without from, keeps debian:12.
  EXPECT_EQ(find(*presets, "a/y").From, "debian:13");
  EXPECT_EQ(find(*presets, "b/x").Direct, "b-image:1");
}

TEST(Effective, FromOverrideOfABuiltinRewritesOnlyTheFromLine) {
  auto presets = Effective({{"wendrix/node", {"", "", "node:20-alpine"}}});
  ASSERT_TRUE(presets.has_value()) << presets.error().Text();
  const Preset& node = find(*presets, "wendrix/node");
  auto builtins = Builtin();
  const Preset& builtin = find(builtins, "wendrix/node");
  EXPECT_EQ(node.From, "node:20-alpine");
  EXPECT_EQ(node.Runtime, "Node.js 22");  // The comment is not changed.
  // Ties Effective to rewriteFrom: the overridden Dockerfile must equal what that function makes
  // of the built-in text. The next check pins the line itself, so the two can't agree on an
  // unchanged file.
  EXPECT_EQ(node.Dockerfile, rewriteFrom(builtin.Dockerfile, "node:20-alpine"));
  EXPECT_THAT(node.Dockerfile, HasSubstr("\nFROM node:20-alpine\n"));
  // The tag has to change with the FROM line, otherwise an image built for the built-in could pass
  // for the overridden one.
  EXPECT_NE(tagFor(node), tagFor(builtin));
  auto again = Builtin();
  EXPECT_EQ(tagFor(builtin), tagFor(find(again, "wendrix/node")));  // Stable per content.
}

// An image override takes the place of the whole preset: the given reference fills From, Runtime
// and Direct, and since there is nothing to build, the tools and the Dockerfile are empty.
TEST(Effective, ImageOverrideIsDirect) {
  auto presets = Effective({{"wendrix/node", {"node:20", "", ""}}});
  ASSERT_TRUE(presets.has_value());
  const Preset& node = find(*presets, "wendrix/node");
  EXPECT_EQ(node.From, "node:20");
  EXPECT_EQ(node.Runtime, "node:20");
  EXPECT_EQ(node.Direct, "node:20");
  EXPECT_TRUE(node.Tools.empty());
  EXPECT_TRUE(node.Dockerfile.empty());
  // Ensure answers the image without running docker at all.
  auto image = node.Ensure(base::Context::Background(), "/nonexistent/docker");
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(image->ref, "node:20");
  EXPECT_FALSE(image->built);
}

TEST(Effective, OverrideErrors) {
  testing::TempDir dir;
  std::string empty = dir.Write("empty/Dockerfile", "");
  std::string noFrom = dir.Write("nofrom/Dockerfile", "# just a comment\n");
  // The directory that holds the empty Dockerfile. It exists, so it gets past the stat that stops
  // the absent path, and fails on reading instead.
  std::string folder = dir.Sub("empty");
  // alias and o form the single entry passed to Effective; err is the expected start of the error
  // text.
  struct Case {
    const char* name;
    std::string alias;
    Override o;
    std::string err;
  };
  // The image and dockerfile case points at the empty file, which alone gives "geen dockerfile";
  // getting the exclusion message shows that this rule is reported before the file's content. A
  // tab inside a value is expected in escaped form, as backslash and t.
  const Case cases[] = {
      {"capitals",
       "Team/Tools",
       {"a", "", ""},
       "ci.presets \"Team/Tools\": de naam moet een image-alias zijn, zoals team/tools"},
      {"one part",
       "team",
       {"a", "", ""},
       "ci.presets \"team\": de naam moet een image-alias zijn, zoals team/tools"},
      {"empty part",
       "team//tools",
       {"a", "", ""},
       "ci.presets \"team//tools\": de naam moet een image-alias zijn, zoals team/tools"},
      {"image and from",
       "wendrix/node",
       {"node:20", "", "node:21"},
       "ci.presets wendrix/node: image sluit dockerfile en from uit"},
      {"image and dockerfile",
       "team/x",
       {"a", empty, ""},
       "ci.presets team/x: image sluit dockerfile en from uit"},
      {"nothing", "team/x", {"", "", ""}, "ci.presets team/x: geef image, dockerfile of from"},
      {"from for an added alias",
       "team/tools",
       {"", "", "alpine"},
       "ci.presets team/tools: from hoort bij een ingebouwde preset of een dockerfile"},
      {"image with trailing space",
       "team/x",
       {"alpine ", "", ""},
       "ci.presets team/x: image \"alpine \" is ongeldig"},
      {"from with inner tab",
       "wendrix/go",
       {"", "", "golang:1\t2"},
       "ci.presets wendrix/go: from \"golang:1\\t2\" is ongeldig"},
      {"missing dockerfile",
       "team/x",
       {"", dir.Sub("absent"), ""},
       "ci.presets team/x: dockerfile " + dir.Sub("absent") + ": stat " + dir.Sub("absent") +
           ": no such file or directory"},
      {"unreadable dockerfile", "team/x", {"", folder, ""}, "ci.presets team/x: read " + folder},
      {"empty dockerfile", "team/x", {"", empty, ""}, "ci.presets team/x: geen dockerfile"},
      {"dockerfile without FROM",
       "team/x",
       {"", noFrom, ""},
       "ci.presets team/x: dockerfile mist FROM"},
  };
  for (const auto& c : cases) {
    auto presets = Effective({{c.alias, c.o}});
    ASSERT_FALSE(presets.has_value()) << c.name;
    // Compares the start of the text, so a longer error still passes. The unreadable dockerfile
    // case relies on this: its expected text ends at the path, before the system's reason.
    EXPECT_EQ(presets.error().Text().substr(0, c.err.size()), c.err) << c.name;
  }
}

TEST(ValidAliasAndRef, Cases) {
  // The accepted names have lower-case parts split by slashes, with dots, hyphens and underscores
  // inside a part. The refused ones show that a part can't be empty, start with a hyphen, end in a
  // dot or hold a double hyphen.
  for (const char* ok : {"team/tools", "team/tools-1.x", "a/b/c", "wendrix/node", "t_1/x.y"})
    EXPECT_TRUE(validAlias(ok)) << ok;
  for (const char* bad : {"Team/Tools", "team", "team//tools", "/team/x", "team/x/", "team/-x",
                          "team/x--y", "team/x.", "team/x y", ""})
    EXPECT_FALSE(validAlias(bad)) << bad;
  EXPECT_TRUE(validRef("alpine:3.20"));
  EXPECT_TRUE(validRef("registry.example:5000/a/b@sha256:00"));
  // White space is refused at either end and in the middle, and so is an empty reference.
  // ValidateOverride still accepts empty fields below, so it doesn't put an absent value through
  // this check.
  for (const char* bad : {"", " alpine", "alpine ", "al pine", "al\tpine", "alpine\n"})
    EXPECT_FALSE(validRef(bad)) << bad;
  // An empty from is simply not given.
  EXPECT_TRUE(ValidateOverride("wendrix/node", "node:20", "", "", true).has_value());
}

}  // namespace
}  // namespace wendrix::images
