// Checks of the built-in catalog files: they parse, every translated key exists in English,
// translations are never empty and keep the English verbs in the same order, the four languages
// hold exactly the keys English has in the same files, and the texts other behaviour relies on
// keep their form.
#include "i18n/catalog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <set>

#include "base/format.h"
#include "base/strings.h"
#include "embedded/embedded.h"
#include "i18n/cuneiform.h"
#include "i18n/i18n.h"

namespace wendrix::i18n {
namespace {

constexpr const char* kLangs[] = {"en", "nl", "de", "fr"};

std::string verbs(std::string_view text) {
  std::string out;
  for (const base::Verb& v : base::Verbs(text)) out += v.verb;
  return out;
}

// Every key English has: the reference the other languages are held to.
std::set<std::string> keyList() {
  std::set<std::string> keys;
  for (const auto& [key, t] : Builtin().at("en")) keys.emplace(key);
  return keys;
}

// Up to ten entries of a set, for a failure message.
std::string some(const std::vector<std::string>& keys) {
  std::vector<std::string> head(keys.begin(),
                                keys.begin() + std::min<std::size_t>(keys.size(), 10));
  return std::to_string(keys.size()) + ": " + base::Join(head, ", ");
}

std::string text(const char* lang, const std::string& key) {
  const Catalog& c = Builtin().at(lang);
  auto it = c.find(key);
  return it == c.end() ? std::string() : std::string(it->second);
}

TEST(BuiltinCatalogs, FilesParseAndHoldEveryLanguage) {
  const Catalogs& c = Builtin();
  for (const char* lang : {"en", "nl", "de", "fr"}) {
    ASSERT_TRUE(c.count(lang)) << lang;
    EXPECT_FALSE(c.at(lang).empty()) << lang;
  }
  EXPECT_FALSE(c.count("cuneiform"));
  // Every file is a JSON object of texts: assembling it alone yields keys.
  for (const std::string& path : embedded::List("catalogs/")) {
    auto bytes = embedded::Open(path);
    ASSERT_TRUE(bytes) << path;
    Catalogs one = Assemble({{path, *bytes}});
    ASSERT_EQ(one.size(), 1u) << path;
    EXPECT_FALSE(one.begin()->second.empty()) << path;
  }
  EXPECT_GE(c.at("en").size(), 800u);
}

TEST(BuiltinCatalogs, TranslationsMatchEnglish) {
  const Catalogs& c = Builtin();
  const Catalog& en = c.at("en");
  for (const auto& [key, text] : en) EXPECT_FALSE(text.empty()) << "en " << key;
  for (const char* lang : {"nl", "de", "fr"}) {
    for (const auto& [key, text] : c.at(lang)) {
      auto it = en.find(key);
      ASSERT_NE(it, en.end()) << lang << " has a key English lacks: " << key;
      EXPECT_FALSE(text.empty()) << lang << " " << key;
      EXPECT_EQ(verbs(text), verbs(it->second)) << lang << " " << key << ": " << text;
      EXPECT_NE(text, key) << lang;
    }
  }
}

TEST(BuiltinCatalogs, EveryLanguageHoldsExactlyTheKeysOfEnglish) {
  const std::set<std::string> listed = keyList();
  ASSERT_GE(listed.size(), 1500u);
  for (const char* lang : kLangs) {
    const Catalog& c = Builtin().at(lang);
    std::vector<std::string> missing, extra, bad;
    for (const std::string& key : listed) {
      auto it = c.find(key);
      if (it == c.end()) {
        missing.push_back(key);
      } else if (it->second.empty() || it->second == key ||
                 it->second.find_first_of("\r\n") != std::string::npos ||
                 base::Contains(it->second, "%%") || base::Contains(it->second, "%[")) {
        // Empty, the key itself, a line break, an escaped percent or an argument index.
        bad.push_back(key);
      }
    }
    for (const auto& [key, t] : c) {
      if (!listed.count(std::string(key))) extra.emplace_back(key);
    }
    EXPECT_TRUE(missing.empty()) << lang << " lacks " << some(missing);
    EXPECT_TRUE(extra.empty()) << lang << " has keys English lacks, " << some(extra);
    EXPECT_TRUE(bad.empty()) << lang << " has unusable texts, " << some(bad);
  }
  // Same verbs in the same order in all four languages.
  std::vector<std::string> differ;
  for (const std::string& key : listed) {
    const std::string want = verbs(text("en", key));
    for (const char* lang : {"nl", "de", "fr"}) {
      if (verbs(text(lang, key)) != want) differ.push_back(std::string(lang) + " " + key);
    }
  }
  EXPECT_TRUE(differ.empty()) << "verbs differ from English, " << some(differ);
}

TEST(BuiltinCatalogs, EachFamilyLivesInOneFileThatEveryLanguageHas) {
  // file name -> language -> keys of that file.
  std::map<std::string, std::map<std::string, std::set<std::string>>> files;
  for (const std::string& path : embedded::List("catalogs/")) {
    auto bytes = embedded::Open(path);
    ASSERT_TRUE(bytes) << path;
    Catalogs one = Assemble({{path, *bytes}});
    ASSERT_EQ(one.size(), 1u) << path;
    const std::string name = path.substr(path.rfind('/') + 1);
    for (const auto& [key, t] : one.begin()->second) files[name][one.begin()->first].emplace(key);
  }
  ASSERT_TRUE(files.count("base.json"));
  std::map<std::string, std::string> family_file;  // "err" -> "errors.json"
  for (const auto& [name, langs] : files) {
    ASSERT_EQ(langs.size(), 4u) << name << " is not in every language";
    for (const char* lang : kLangs) {
      ASSERT_TRUE(langs.count(lang)) << name << " lacks " << lang;
      std::vector<std::string> diff;
      std::set_symmetric_difference(langs.at(lang).begin(), langs.at(lang).end(),
                                    langs.at("en").begin(), langs.at("en").end(),
                                    std::back_inserter(diff));
      EXPECT_TRUE(diff.empty()) << lang << "/" << name << " differs from en/" << name << " in "
                                << some(diff);
    }
    for (const std::string& key : langs.at("en")) {
      const std::string family = key.substr(0, key.find('.'));
      auto [it, fresh] = family_file.emplace(family, name);
      EXPECT_TRUE(fresh || it->second == name)
          << "family " << family << " is split over " << it->second << " and " << name;
    }
  }
  // No key is given by two files: the merged catalog is as large as the files together.
  std::size_t total = 0;
  for (const auto& [name, langs] : files) total += langs.at("en").size();
  EXPECT_EQ(total, Builtin().at("en").size());
}

TEST(BuiltinCatalogs, TextsThatOtherBehaviourReliesOn) {
  struct Case {
    const char* name;
    const char* key;
    const char* lang;
    const char* want;  // The whole text; nullptr when only the checks below apply.
  };
  const Case exact[] = {
      // The merge request's header sentence closes with a verb in Dutch and German only.
      {"header tail en", "mr.wantsTail", "en", "-"},
      {"header tail fr", "mr.wantsTail", "fr", "-"},
      {"header tail nl", "mr.wantsTail", "nl", "mergen"},
      {"header tail de", "mr.wantsTail", "de", "mergen"},
      {"archive link", "tag.tgz", "nl", "tar.gz"},
      {"archive link", "tag.tgz", "de", "tar.gz"},
      {"archive link", "tag.tgz", "fr", "tar.gz"},
      {"archive link", "tag.zip", "nl", "zip"},
      {"archive link", "tag.zip", "de", "zip"},
      {"archive link", "tag.zip", "fr", "zip"},
      {"replaced secret rule", "err.secretForm", "en",
       "secret name %q must match [A-Za-z_][A-Za-z0-9_]*"},
      {"event summary", "hook.push", "en", "%s pushed to %s in %s"},
      {"empty role", "role.", "en", "None"},
  };
  for (const Case& c : exact) EXPECT_EQ(text(c.lang, c.key), c.want) << c.name;

  for (const char* lang : kLangs) {
    // The hidden upstream shows the same word as the fork button.
    EXPECT_EQ(text(lang, "fork.hidden"), text(lang, "fork.button")) << lang;
    // Task counts are formatted with two numbers; the run-time recommendation with one value.
    EXPECT_EQ(verbs(text(lang, "tpl.tasks")), "dd") << lang;
    EXPECT_EQ(verbs(text(lang, "rui.rec")), "v") << lang;
    // Shown without arguments: the placeholder syntax stays as written.
    EXPECT_TRUE(base::Contains(text(lang, "info.tpl.lead"), "%{source_branch}")) << lang;
  }
  // Patterns a page script completes: looked up with "%s" as the argument, they keep exactly
  // one "%s", in cuneiform too.
  for (const char* key : {"own.confirm", "branch.deleteAsk", "branch.renameAsk", "tag.confirm"}) {
    for (const char* lang : {"en", "nl", "de", "fr", "cuneiform"}) {
      const std::string pattern = T(Lang(lang), key, "%s");
      EXPECT_EQ(verbs(pattern), "s") << lang << " " << key << ": " << pattern;
    }
  }
}

// The French catalog writes its apostrophes as ’ throughout, and an error text that English
// begins in lower case (it may follow a colon) begins so in Dutch and French too, unless its
// first word is an abbreviation ("JSON").
TEST(BuiltinCatalogs, TypographyOfTranslations) {
  std::vector<std::string> straight, capital;
  for (const auto& [key, t] : Builtin().at("fr")) {
    if (t.find('\'') != std::string_view::npos) straight.emplace_back(key);
  }
  const Catalog& en = Builtin().at("en");
  for (const char* lang : {"nl", "fr"}) {
    for (const auto& [key, t] : Builtin().at(lang)) {
      auto english = en.find(key);
      if (!std::string_view(key).starts_with("err.") || english == en.end()) continue;
      const std::string_view e = english->second;
      const bool lowerInEnglish = !e.empty() && e[0] >= 'a' && e[0] <= 'z';
      const bool capitalWord =
          t.size() > 1 && t[0] >= 'A' && t[0] <= 'Z' && !(t[1] >= 'A' && t[1] <= 'Z');
      if (lowerInEnglish && capitalWord)
        capital.push_back(std::string(lang) + " " + std::string(key));
    }
  }
  EXPECT_TRUE(straight.empty()) << "French texts with a straight apostrophe, " << some(straight);
  EXPECT_TRUE(capital.empty()) << "error texts that begin upper-case unlike English, "
                               << some(capital);
}

TEST(BuiltinCatalogs, CoreKeysAreTranslated) {
  std::vector<std::string> keys = {
      "err.roleMissing", "err.roleUnknown", "err.hook.nowrite", "err.hook.branch",
      "err.hook.protected", "err.hook.tag", "err.hook.empty", "err.tag", "err.tagChar",
      "err.tagRef", "err.tagExists", "err.tagLong", "err.tagMissing", "err.secretLen",
      "err.secretForm", "err.scopeName", "err.userName", "err.groupPath", "err.repoName",
      "err.slug", "err.branchName", "ago.just", "ago.minute", "ago.minutes", "ago.hour",
      "ago.hours", "ago.day", "ago.days", "ago.weeks", "ago.months", "ago.year", "ago.years",
      "heat.none.day", "heat.one.day", "heat.many.day", "heat.none.year", "heat.one.year",
      "heat.many.year", "lang.pick", "err.notFound", "err.mergeConflict", "err.gitInit",
      "err.forbidden", "err.json",
      // The store's refusals.
      "err.badForm", "err.branchMissing", "err.emptyValue", "err.groupNeedsName",
      "err.groupNotEmpty", "err.issueBody", "err.mrTitle", "err.noteEmpty", "err.noteParent",
      "err.ownerKind", "err.ownerMember", "err.ownerOnly", "err.ownerRole", "err.ownerSame",
      "err.pathAbsent", "err.pathAbsolute", "err.pathDir", "err.pathFree", "err.pathGroup",
      "err.pathMissing", "err.pathNewline", "err.pathRead", "err.pathSpace", "err.pathUser",
      "err.pathWrite", "err.pattern", "err.releaseVisibility", "err.repoExists", "err.scope",
      "err.secretExists", "err.secretHidden", "err.secretVisible", "err.sshDup", "err.sugLines",
      "err.tokenExpired", "err.tokenNeedsName", "err.userGroupClash", "err.userTaken",
      "err.visibility"};
  for (int m = 1; m <= 12; ++m) {
    keys.push_back("month." + std::to_string(m));
    keys.push_back("month.s." + std::to_string(m));
  }
  const Catalogs& c = Builtin();
  for (const char* lang : {"en", "nl", "de", "fr"}) {
    for (const std::string& key : keys) {
      auto it = c.at(lang).find(key);
      EXPECT_TRUE(it != c.at(lang).end() && !it->second.empty()) << lang << " " << key;
    }
  }
  // The final text of a key that the feature catalogs replace.
  EXPECT_EQ(c.at("en").at("err.secretForm"), "secret name %q must match [A-Za-z_][A-Za-z0-9_]*");
}

}  // namespace
}  // namespace wendrix::i18n
