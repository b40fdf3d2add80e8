/*
 * Pins down how role names, token scopes and secret names are read and what each one permits. Most
 * tests walk a table of inputs against expected answers and print the input on failure, so a wrong
 * row can be found at once. Roles and scopes each have a lenient way in for text as it stands,
 * which never reports an error, and a strict parser, which returns either a normalised value or a
 * localised error. Errors are checked by key and arguments, not by their English text.
 */
#include <gtest/gtest.h>

#include "access/roles.h"
#include "access/scopes.h"
#include "support/testutil.h"

namespace wendrix::access {
namespace {

using wendrix::testing::KeyOf;

TEST(Role, RanksLabelsAndCapabilities) {
  struct Case {
    const char* role;
    int rank;
    const char* label;
    // read, create issue, triage, write code, secrets, settings, push/merge unprotected,
    // push/merge protected
    bool caps[8];
  };
  // Role takes its text exactly: "Maintainer" with a capital ranks 0 and may do nothing, just like
  // an empty or unknown name.
  const Case cases[] = {
      {"", 0, "None", {0, 0, 0, 0, 0, 0, 0, 0}},
      {"Maintainer", 0, "None", {0, 0, 0, 0, 0, 0, 0, 0}},
      {"owner", 0, "None", {0, 0, 0, 0, 0, 0, 0, 0}},
      {"readonly", 1, "Readonly", {1, 1, 0, 0, 0, 0, 0, 0}},
      {"reporter", 2, "Reporter", {1, 1, 1, 0, 0, 0, 0, 0}},
      {"developer", 3, "Developer", {1, 1, 1, 1, 0, 0, 1, 0}},
      {"maintainer", 4, "Maintainer", {1, 1, 1, 1, 1, 1, 1, 1}},
  };
  for (const auto& c : cases) {
    Role r(c.role);
    EXPECT_EQ(r.Rank(), c.rank) << c.role;
    EXPECT_EQ(r.Label(), c.label) << c.role;
    // The order must stay that of the caps columns, since the two arrays are compared by index.
    bool got[8] = {
        r.CanRead(),          r.CanCreateIssue(),    r.CanTriageIssue(),     r.CanWriteCode(),
        r.CanManageSecrets(), r.CanManageSettings(), r.CanPushBranch(false), r.CanPushBranch(true)};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(got[i], c.caps[i]) << c.role << " capability " << i;
    EXPECT_EQ(r.CanMerge(false), r.CanPushBranch(false)) << c.role;
    EXPECT_EQ(r.CanMerge(true), r.CanPushBranch(true)) << c.role;
  }
}

TEST(Role, AtLeast) {
  EXPECT_TRUE(Role("reporter").AtLeast(Role("readonly")));
  EXPECT_TRUE(Role("readonly").AtLeast(Role("")));
  EXPECT_FALSE(Role("").AtLeast(Role("readonly")));
  EXPECT_FALSE(Role("developer").AtLeast(Role("maintainer")));
  // Both names rank 0, so an unknown role on the right is met even by no role at all.
  EXPECT_TRUE(Role("").AtLeast(Role("bogus")));
}

TEST(ParseRole, FoldsCaseAndBlanksAndKeepsTheCallersText) {
  auto r = ParseRole(" Maintainer ");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Value(), "maintainer");

  auto unknown = ParseRole(" Owner");
  ASSERT_FALSE(unknown);
  ASSERT_NE(unknown.error().AsLocalised(), nullptr);
  EXPECT_EQ(unknown.error().AsLocalised()->key, "err.roleUnknown");
  // The error carries the text as given, leading blank included, although matching ignores blanks
  // and case.
  EXPECT_EQ(unknown.error().AsLocalised()->args, base::Args{" Owner"});

  auto missing = ParseRole("   ");
  ASSERT_FALSE(missing);
  EXPECT_EQ(KeyOf(missing.error()), "err.roleMissing");
  EXPECT_TRUE(missing.error().AsLocalised()->args.empty());
}

TEST(ParseScopes, StoredTextAndErrors) {
  // The blank is trimmed, the second "api" and the empty entry drop out, and the rest is sorted
  // and joined with commas.
  auto p = ParseScopes({" write_repository", "api", "api", ""});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->stored, "api,write_repository");
  EXPECT_EQ(p->scopes.List(), (std::vector<std::string>{"api", "write_repository"}));

  // A list holding nothing but blanks counts as no choice and yields "api", the scope that allows
  // every class in the table further down.
  for (const auto& blank : std::vector<std::vector<std::string>>{{}, {""}, {"", " "}}) {
    auto b = ParseScopes(blank);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->stored, "api");
    EXPECT_EQ(b->scopes.List(), std::vector<std::string>{"api"});
  }

  auto all = ParseScopes({"runners", "read_repository", "read_api", "write_repository", "api"});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->stored, "api,read_api,read_repository,runners,write_repository");

  auto bad = ParseScopes({"api", " admin "});
  ASSERT_FALSE(bad);
  EXPECT_EQ(KeyOf(bad.error()), "err.scopeName");
  // Unlike the role error above, this one names the scope with its blanks trimmed.
  EXPECT_EQ(bad.error().AsLocalised()->args, base::Args{"admin"});
}

TEST(StoredScopes, EmptyMeansApiAndUnknownNamesStay) {
  EXPECT_EQ(StoredScopes("").List(), std::vector<std::string>{"api"});
  EXPECT_EQ(StoredScopes(" , ").List(), std::vector<std::string>{"api"});
  // An unknown stored name is kept, not refused; it grants nothing, but its presence stops the
  // fallback to "api".
  EXPECT_EQ(StoredScopes("read_api,bogus").List(), (std::vector<std::string>{"bogus", "read_api"}));
  EXPECT_EQ(StoredScopes(" read_api , runners ").List(),
            (std::vector<std::string>{"read_api", "runners"}));
}

TEST(Scopes, AllowsEveryClass) {
  // Classes 0..7 in order, then -1 and 8.
  struct Case {
    const char* stored;
    bool api_write, api_read, repo_write, repo_read;
    bool classes[8];
  };
  // Scopes add up: the last row is the union of the read_api and read_repository rows. Class 0 is
  // open to every row, even "bogus".
  const Case cases[] = {
      {"api", 1, 1, 1, 1, {1, 1, 1, 1, 1, 1, 1, 1}},
      {"read_api", 0, 1, 0, 0, {1, 1, 0, 1, 0, 0, 1, 0}},
      {"read_repository", 0, 0, 0, 1, {1, 0, 0, 1, 0, 0, 0, 0}},
      {"write_repository", 0, 0, 1, 1, {1, 0, 0, 1, 1, 0, 0, 0}},
      {"runners", 0, 0, 0, 0, {1, 0, 0, 0, 0, 0, 1, 1}},
      {"read_api,bogus", 0, 1, 0, 0, {1, 1, 0, 1, 0, 0, 1, 0}},
      {"bogus", 0, 0, 0, 0, {1, 0, 0, 0, 0, 0, 0, 0}},
      {"read_api,read_repository", 0, 1, 0, 1, {1, 1, 0, 1, 0, 0, 1, 0}},  // job tokens
  };
  for (const auto& c : cases) {
    Scopes s = StoredScopes(c.stored);
    EXPECT_EQ(s.APIWrite(), c.api_write) << c.stored;
    EXPECT_EQ(s.APIRead(), c.api_read) << c.stored;
    EXPECT_EQ(s.RepoWrite(), c.repo_write) << c.stored;
    EXPECT_EQ(s.RepoRead(), c.repo_read) << c.stored;
    for (int k = 0; k < 8; ++k) {
      EXPECT_EQ(s.Allows(static_cast<ScopeClass>(k)), c.classes[k]) << c.stored << " class " << k;
    }
    // Values outside 0 to 7 are refused even for "api".
    EXPECT_FALSE(s.Allows(static_cast<ScopeClass>(-1))) << c.stored;
    EXPECT_FALSE(s.Allows(static_cast<ScopeClass>(8))) << c.stored;
  }
}

TEST(ValidSecretName, Cases) {
  struct Case {
    std::string name;
    const char* want;  // "" for valid
  };
  // Length runs from 1 to 80 bytes, and an empty name reports its length, not its form. A trailing
  // newline breaks the form.
  const Case cases[] = {
      {"_TOKEN", ""},
      {"deploy_key", ""},
      {"a", ""},
      {std::string(80, 'A'), ""},
      {"1X", "err.secretForm"},
      {"A-B", "err.secretForm"},
      {"A\n", "err.secretForm"},
      {"Ä", "err.secretForm"},
      {"", "err.secretLen"},
      {std::string(81, 'A'), "err.secretLen"},
  };
  for (const auto& c : cases) {
    Status s = ValidSecretName(c.name);
    EXPECT_EQ(s ? "" : KeyOf(s.error()), c.want) << c.name;
    if (!s && std::string(c.want) == "err.secretForm") {
      EXPECT_EQ(s.error().AsLocalised()->args, base::Args{c.name});
    }
  }
}

}  // namespace
}  // namespace wendrix::access
