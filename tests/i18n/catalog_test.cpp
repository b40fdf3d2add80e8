// Checks of the built-in catalog files: they parse, every translated key exists in English,
// translations are never empty and keep the English verbs in the same order, and the keys the
// core uses today are translated everywhere.
#include "i18n/catalog.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "embedded/embedded.h"
#include "i18n/i18n.h"

namespace wendrix::i18n {
namespace {

std::string verbs(std::string_view text) {
  std::string out;
  for (const base::Verb& v : base::Verbs(text)) out += v.verb;
  return out;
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
