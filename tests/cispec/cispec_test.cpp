// The pipeline file reference: its sections in order with their entries, what changes with
// the language and what does not, the presets as given, and the JSON form.
#include "cispec/cispec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "i18n/i18n.h"

namespace wendrix::cispec {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using OJson = nlohmann::ordered_json;

// The ordered JSON type keeps members in the order they were read, so this list shows the key
// order of the emitted text. A sorting JSON type would hide a changed order from the ElementsAre
// checks.
std::vector<std::string> keysOf(const OJson& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

// Goes through the emitted text rather than the Doc, so the callers compare what a reader of the
// JSON would get. Exactly one line feed may occur, the closing one: those inside the example,
// eleven in the English document, have to be written as escapes.
OJson parsed(const Doc& doc) {
  const std::string text = Marshal(doc);
  EXPECT_TRUE(text.ends_with("}\n"));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << "compact, one closing line feed";
  return OJson::parse(text);
}

TEST(CISpec, SectionsInOrderWithTheirEntries) {
  const Doc doc = Build("en");
  EXPECT_EQ(doc.File, "wend-ci-cd.yml");
  EXPECT_EQ(doc.Example.size(), 162u);
  EXPECT_EQ(std::count(doc.Example.begin(), doc.Example.end(), '\n'), 11);
  EXPECT_THAT(doc.Example, HasSubstr("  image: wendrix/node\n"));

  // Expected sizes per section. A list that does not belong to the section's kind must be empty,
  // so "variables" has 39 variables but 0 items and 0 lines. The zeros of "presets" say nothing
  // about its own list, which PresetsAsGiven checks.
  struct Want {
    std::string id, kind;
    std::size_t items, variables, lines;
  };
  const Want kWant[] = {
      {"pipeline", "keywords", 10, 0, 0}, {"jobs", "keywords", 23, 0, 0},
      {"rules", "keywords", 4, 0, 0},     {"variables", "variables", 0, 39, 0},
      {"differences", "list", 0, 0, 12},  {"presets", "presets", 0, 0, 0},
  };
  // Fatal on purpose: the loop uses one index for both lists, and the checks after it address
  // sections by number up to 5.
  ASSERT_EQ(doc.Sections.size(), std::size(kWant));
  for (std::size_t i = 0; i < doc.Sections.size(); ++i) {
    const Section& s = doc.Sections[i];
    SCOPED_TRACE(kWant[i].id);
    EXPECT_EQ(s.ID, kWant[i].id);
    EXPECT_EQ(s.Kind, kWant[i].kind);
    EXPECT_EQ(s.Items.size(), kWant[i].items);
    EXPECT_EQ(s.Variables.size(), kWant[i].variables);
    EXPECT_EQ(s.Lines.size(), kWant[i].lines);
    for (const Item& item : s.Items) {
      // Every text is in the catalog: a missing one would show as its key.
      EXPECT_EQ(item.Summary, i18n::T(i18n::Lang("en"), "info.kw." + item.Name));
      // The comparison above cannot find a missing text by itself, because both sides would then
      // show the same key. The prefix check catches that case.
      EXPECT_FALSE(item.Summary.starts_with("info.")) << item.Name;
    }
  }
  EXPECT_EQ(doc.Sections[0].Items.front().Name, "stages");
  EXPECT_EQ(doc.Sections[0].Items.back().Name, "jobs");
  EXPECT_EQ(doc.Sections[1].Items.front().Name, "stage");
  EXPECT_EQ(doc.Sections[1].Items.back().Name, "extends");
  EXPECT_EQ(doc.Sections[2].Items.back().Name, "when");
  // A keyword of two sections has one text.
  EXPECT_EQ(doc.Sections[1].Items[9].Name, "when");
  // Index 3 is the last of the four rules keywords, the "when" checked above.
  EXPECT_EQ(doc.Sections[1].Items[9].Summary, doc.Sections[2].Items[3].Summary);

  const auto& vars = doc.Sections[3].Variables;
  EXPECT_EQ(vars.front().Name, "CI");
  EXPECT_EQ(vars[20].Name, "CI_API_URL");
  EXPECT_EQ(vars.back().Name, "CI_MERGE_REQUEST_PROJECT_URL");
  const auto count = [&vars](const std::string& scope) {
    return std::count_if(vars.begin(), vars.end(),
                         [&](const Variable& v) { return v.Scope == scope; });
  };
  // The three scopes add up to the 39 variables of the table, 21 + 9 + 9, so no variable can carry
  // another scope. A new variable changes one of these counts and the 39.
  EXPECT_EQ(count("both"), 21);
  EXPECT_EQ(count("container"), 9);
  EXPECT_EQ(count("mr"), 9);
  for (const Variable& v : vars) {
    EXPECT_EQ(v.Where, i18n::T(i18n::Lang("en"), "info.where." + v.Scope)) << v.Name;
    EXPECT_FALSE(v.Summary.starts_with("info.")) << v.Name;
  }
  EXPECT_EQ(doc.Sections[4].Lines.front(), i18n::T(i18n::Lang("en"), "info.diff.file"));
  EXPECT_EQ(doc.Sections[4].Lines.back(), i18n::T(i18n::Lang("en"), "info.diff.images"));
  // The presets intro: the two texts joined by one blank.
  EXPECT_EQ(doc.Sections[5].Intro, i18n::T(i18n::Lang("en"), "info.presets.intro") + " " +
                                       i18n::T(i18n::Lang("en"), "info.presets.config"));
}

// ElementsAre compares position by position, so the order of the keys is fixed as well as their
// names. A section without an intro has no "intro" key at all, as in sections 0, 3 and 4, and each
// section checked carries just the list of its own kind.
TEST(CISpec, JSONKeysAndEscapes) {
  const OJson j = parsed(Build("en"));
  EXPECT_THAT(keysOf(j), ElementsAre("file", "example", "sections"));
  const auto& s = j["sections"];
  EXPECT_THAT(keysOf(s[0]), ElementsAre("id", "title", "kind", "items"));
  EXPECT_THAT(keysOf(s[2]), ElementsAre("id", "title", "intro", "kind", "items"));
  EXPECT_THAT(keysOf(s[3]), ElementsAre("id", "title", "kind", "variables"));
  EXPECT_THAT(keysOf(s[4]), ElementsAre("id", "title", "kind", "lines"));
  EXPECT_THAT(keysOf(s[5]), ElementsAre("id", "title", "intro", "kind", "presets"));
  EXPECT_THAT(keysOf(s[0]["items"][0]), ElementsAre("name", "summary"));
  EXPECT_THAT(keysOf(s[3]["variables"][0]), ElementsAre("name", "scope", "where", "summary"));
  EXPECT_THAT(keysOf(s[5]["presets"][0]), ElementsAre("name", "runtime", "from", "tools", "mode"));
  EXPECT_EQ(j["example"], Build("en").Example);

  // The rules intro holds "&&", written escaped.
  const std::string text = Marshal(Build("en"));
  // The premise of the next check: without "&&" in the catalog text there would be no pair of
  // escapes to look for.
  ASSERT_THAT(i18n::T(i18n::Lang("en"), "info.rules.intro"), HasSubstr("&&"));
  EXPECT_THAT(text, HasSubstr("\\u0026\\u0026"));
  // Looks through the whole document, not just the intro: the three characters may not stand
  // unescaped in any text or name.
  for (char c : {'<', '>', '&'}) EXPECT_EQ(text.find(c), std::string::npos) << c;

  // Empty values at the top level stay in the output, "example" as an empty string and "sections"
  // as an empty list, unlike a section's intro, whose key is left out.
  Doc odd{"a<b>&c", "", {}};
  EXPECT_EQ(Marshal(odd),
            "{\"file\":\"a\\u003cb\\u003e\\u0026c\",\"example\":\"\",\"sections\":[]}\n");
}

TEST(CISpec, PresetsAsGiven) {
  // The two presets stand for the two modes: the one with a Dockerfile must come out as
  // "dockerfile", the one with Direct as "image". Neither sets Tools, which the check for an empty
  // list below relies on.
  images::Preset built{.Name = "wendrix/go", .From = "debian:12", .Runtime = "Go 1.22"};
  images::Preset ready{
      .Name = "tools", .From = "alpine:3", .Runtime = "alpine:3", .Direct = "alpine:3"};
  built.Dockerfile = "FROM debian:12\n";
  const Doc doc = Build("en", {built, ready});
  const auto& presets = doc.Sections[5].Presets;
  ASSERT_EQ(presets.size(), 2u);
  EXPECT_EQ(presets[0].Mode, "dockerfile");
  EXPECT_EQ(presets[0].Runtime, "Go 1.22");
  EXPECT_EQ(presets[0].From, "debian:12");
  EXPECT_EQ(presets[1].Mode, "image");
  const OJson j = parsed(doc);
  // No tools is an empty list, never null.
  EXPECT_EQ(j["sections"][5]["presets"][0]["tools"], OJson::array());
  EXPECT_EQ(j["sections"][5]["presets"][1]["mode"], "image");

  // A given empty list: the section stays, without its list; no list: the built-in presets.
  const OJson none = parsed(Build("en", {}));
  EXPECT_EQ(none["sections"].size(), 6u);
  EXPECT_FALSE(none["sections"][5].contains("presets"));
  const Doc builtin = Build("en");
  const auto want = images::Builtin();
  // With no built-in presets the loop below would pass without comparing anything.
  ASSERT_FALSE(want.empty());
  ASSERT_EQ(builtin.Sections[5].Presets.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(builtin.Sections[5].Presets[i].Name, want[i].Name);
    EXPECT_EQ(builtin.Sections[5].Presets[i].Mode, "dockerfile");
    EXPECT_EQ(builtin.Sections[5].Presets[i].Tools, want[i].Tools);
  }
}

// The document with every translated text blanked: what must be the same in every language.
OJson skeleton(OJson j) {
  for (auto& s : j["sections"]) {
    s["title"] = "";
    // Blanked only where present. Assigning through operator[] would add a missing key, and a
    // language that lacks the intro would then look the same as one that has it. The checks for
    // the lists and for "where" are there for the same reason.
    if (s.contains("intro")) s["intro"] = "";
    for (const char* list : {"items", "variables"}) {
      if (!s.contains(list)) continue;
      for (auto& e : s[list]) {
        e["summary"] = "";
        if (e.contains("where")) e["where"] = "";
      }
    }
    // Each line is blanked in place, so the number of lines still counts in the comparison.
    if (s.contains("lines"))
      for (auto& l : s["lines"]) l = "";
  }
  return j;
}

// Names, scopes, kinds, presets, the example and all list lengths survive skeleton and must match
// English. The titles and "where" texts are then compared separately to show that a translation
// really took place.
TEST(CISpec, OnlyTextsDifferBetweenLanguages) {
  const OJson en = parsed(Build("en"));
  const OJson base = skeleton(en);
  for (const char* lang : {"nl", "de", "fr", "cuneiform", "xx"}) {
    SCOPED_TRACE(lang);
    const OJson other = parsed(Build(lang));
    EXPECT_EQ(skeleton(other), base);
    // "xx" stands for an unknown language, which falls back to English. Comparing each equality
    // with this flag tests both directions: "xx" must give the English text, while the other four,
    // "cuneiform" included, must give a different one.
    const bool english = std::string(lang) == "xx";
    EXPECT_EQ(other["sections"][3]["title"] == en["sections"][3]["title"], english);
    EXPECT_EQ(
        other["sections"][3]["variables"][0]["where"] == en["sections"][3]["variables"][0]["where"],
        english);
  }
  EXPECT_EQ(parsed(Build("nl"))["sections"][0]["title"],
            i18n::T(i18n::Lang("nl"), "info.sec.pipeline"));
}

}  // namespace
}  // namespace wendrix::cispec
