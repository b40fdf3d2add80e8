// CI secrets: values sealed with the instance key, the visible and write-only kinds, the
// protected and expand flags, and copies between scopes.
#include "store/secrets.h"

#include <SQLiteCpp/Database.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "repofixture.h"
#include "secretbox/secretbox.h"

namespace wendrix::store {
namespace {

using testing::Ctx;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::KeyOf;
using ::testing::Not;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// Exercises the secret functions on the fixture's store, where a secret is identified by scope
// kind, scope id and name. Values go in through create, update, put, replace and copy, and come
// back along two paths: RevealSecret for one visible value, and SecretValues for a whole scope,
// filtered by a selection. Where the public functions hide something, the tests go to the table
// itself with Column and Exec, to look at the sealed bytes, damage them or backdate a row.
// Refusals are recognised by their message key or by ErrNotFound.
constexpr ScopeKind kRepo = ScopeKind::kRepo;
constexpr ScopeKind kGroup = ScopeKind::kGroup;

class SecretsTest : public testing::RepoStoreTest {
 protected:
  // The assertion ends this helper and not the calling test, which continues with the failure
  // recorded; the name in the message tells which secret it was.
  void MustCreate(ScopeKind kind, std::int64_t id, const std::string& name,
                  const std::string& value, bool is_protected = false,
                  SecretKind secret_kind = SecretKind::kVisible) {
    auto st = CreateSecret(s(), Ctx(), kind, id, name, value, is_protected, secret_kind);
    ASSERT_TRUE(st) << name << ": " << st.error().Text();
  }
  // Reads one stored column of a repository secret, past the functions under test. The column name
  // is joined into the SQL because identifiers cannot be bound as parameters. Bytes keeps zero
  // bytes, which sealed data may contain; a failed read records a failure and gives an empty
  // string.
  std::string Column(const std::string& column, const std::string& name, std::int64_t id = 1) {
    auto row = s().QueryRow(Ctx(),
                            "SELECT " + column +
                                " FROM secrets WHERE scope_kind = 'repo' AND "
                                "scope_id = ? AND name = ?",
                            {id, name});
    EXPECT_TRUE(row) << row.error().Text();
    return row ? row->Bytes(0) : "";
  }
  // Counts the whole table, across scopes, so that a row written to the wrong scope is noticed as
  // well.
  std::int64_t Rows() { return Count("SELECT COUNT(*) FROM secrets"); }
};

TEST_F(SecretsTest, AValueIsStoredSealedAndOpensOnlyWithItsKey) {
  MustCreate(kRepo, 1, "DEPLOY_KEY", "  hunter2 with blanks  ");
  std::string sealed = Column("ciphertext", "DEPLOY_KEY");
  std::string nonce = Column("nonce", "DEPLOY_KEY");
  // The sealed value is the 23 bytes of the text plus a 16-byte authentication tag, 39 in total. A
  // stored value cut by trimming would be shorter.
  EXPECT_EQ(sealed.size(), std::string("  hunter2 with blanks  ").size() + 16);
  EXPECT_EQ(nonce.size(), 12u);
  EXPECT_THAT(sealed, Not(HasSubstr("hunter2")));
  // Decrypts without RevealSecret, which pins down the stored form itself: the nonce in its own
  // column and the tag at the end of the ciphertext.
  EXPECT_EQ(*secretbox::Decrypt(testing::TestKey(), nonce, sealed), "  hunter2 with blanks  ");
  // The blanks around the value stay: only the emptiness test trims.
  EXPECT_EQ(*RevealSecret(s(), Ctx(), kRepo, 1, "DEPLOY_KEY"), "  hunter2 with blanks  ");

  // Under another instance key the same row does not open, and the whole scope fails.
  auto other = Store::Open(dbPath(), std::string(32, 'x'));
  // Opening with the wrong key succeeds; the mismatch only comes to light when a value is
  // decrypted.
  ASSERT_TRUE(other);
  auto revealed = RevealSecret(**other, Ctx(), kRepo, 1, "DEPLOY_KEY");
  ASSERT_FALSE(revealed);
  EXPECT_EQ(revealed.error().Text(), "geheim ontcijferen mislukt");
  EXPECT_FALSE(SecretValues(**other, Ctx(), kRepo, 1, {}));
}

// If equal values were sealed alike, anyone reading the table could tell which secrets share a
// value.
TEST_F(SecretsTest, TheSameValueWrittenTwiceIsSealedDifferently) {
  MustCreate(kRepo, 1, "A", "same");
  MustCreate(kRepo, 1, "B", "same");
  EXPECT_NE(Column("nonce", "A"), Column("nonce", "B"));
  EXPECT_NE(Column("ciphertext", "A"), Column("ciphertext", "B"));
  std::string nonce = Column("nonce", "A");
  // Even writing the same value again has to change the nonce, as the next check shows.
  ASSERT_TRUE(UpdateSecret(s(), Ctx(), kRepo, 1, "A", "same", false));
  EXPECT_NE(Column("nonce", "A"), nonce);  // Every write draws a new nonce.
  EXPECT_THAT(*SecretValues(s(), Ctx(), kRepo, 1, {}),
              UnorderedElementsAre(Pair("A", "same"), Pair("B", "same")));
}

TEST_F(SecretsTest, AChangedByteInTheRowFailsToOpen) {
  struct Case {
    std::string_view name, column;
    std::size_t at;  // Byte to flip.
  };
  // "secret" takes 6 bytes and the tag the 16 after it, so offset 6 + 10 = 16 falls inside the
  // tag. Offset 11 is the last byte of the 12-byte nonce.
  const Case kCases[] = {
      {"first byte of the sealed value", "ciphertext", 0},
      {"byte of the tag", "ciphertext", 6 + 10},
      {"byte of the nonce", "nonce", 11},
  };
  for (const Case& c : kCases) {
    MustCreate(kRepo, 7, "TOKEN", "secret");
    MustCreate(kRepo, 7, "OTHER", "fine");
    std::string bytes = Column(std::string(c.column), "TOKEN", 7);
    // Flipping one bit guarantees a different byte, whereas writing a fixed value could happen to
    // equal the one already there.
    bytes[c.at] = static_cast<char>(bytes[c.at] ^ 0x01);
    Exec("UPDATE secrets SET " + std::string(c.column) +
             " = ? WHERE scope_id = 7 AND name = 'TOKEN'",
         {Blob{bytes}});
    auto revealed = RevealSecret(s(), Ctx(), kRepo, 7, "TOKEN");
    ASSERT_FALSE(revealed) << c.name;
    EXPECT_EQ(revealed.error().Text(), "geheim ontcijferen mislukt") << c.name;
    // One damaged value fails its whole scope: a job never runs with part of its secrets.
    auto values = SecretValues(s(), Ctx(), kRepo, 7, {.Protected = true, .WriteOnly = true});
    ASSERT_FALSE(values) << c.name;
    EXPECT_EQ(values.error().Text(), "geheim ontcijferen mislukt") << c.name;
    // The damage stays with its own row when secrets are read one by one; the neighbour still
    // opens.
    EXPECT_EQ(*RevealSecret(s(), Ctx(), kRepo, 7, "OTHER"), "fine") << c.name;
    // Empties the table so that the next round can create the same two names again.
    Exec("DELETE FROM secrets");
  }
  // A nonce of the wrong length (only damage makes one) is an error, not a crash.
  MustCreate(kRepo, 7, "TOKEN", "secret");
  // Two bytes instead of 12. No WHERE is needed, since the last round left the table empty and
  // TOKEN is its only row.
  Exec("UPDATE secrets SET nonce = x'0102'");
  EXPECT_EQ(RevealSecret(s(), Ctx(), kRepo, 7, "TOKEN").error().Text(),
            "geheim ontcijferen mislukt");
}

TEST_F(SecretsTest, RefusalsWriteNothing) {
  MustCreate(kRepo, 1, "VISIBLE", "v");
  MustCreate(kRepo, 1, "HIDDEN", "h", false, SecretKind::kWriteOnly);
  // Taken once both secrets exist. The calls below, refused or missing, must leave the data equal
  // to this.
  std::string before = testing::DataText(dbPath());
  struct Case {
    std::string_view name;
    Status got;
    std::string_view key;
  };
  // The calls run while this table is being built, before the loop looks at their results. The
  // last two rows show that the kinds are kept apart: update is for visible secrets and replace
  // for write-only ones, and neither converts the other.
  const Case kCases[] = {
      {"empty name", CreateSecret(s(), Ctx(), kRepo, 1, "", "x", false, SecretKind::kVisible),
       "err.secretLen"},
      {"name of 81 bytes",
       CreateSecret(s(), Ctx(), kRepo, 1, std::string(81, 'A'), "x", false, SecretKind::kVisible),
       "err.secretLen"},
      {"name not trimmed",
       CreateSecret(s(), Ctx(), kRepo, 1, " NAME", "x", false, SecretKind::kVisible),
       "err.secretForm"},
      {"digit first", PutSecret(s(), Ctx(), kRepo, 1, "1ST", "x", false), "err.secretForm"},
      {"blank value",
       CreateSecret(s(), Ctx(), kRepo, 1, "NEW", " \t\n", false, SecretKind::kVisible),
       "err.emptyValue"},
      {"blank value on put", PutSecret(s(), Ctx(), kRepo, 1, "VISIBLE", "  ", false),
       "err.emptyValue"},
      {"name taken",
       CreateSecret(s(), Ctx(), kRepo, 1, "VISIBLE", "x", false, SecretKind::kWriteOnly),
       "err.secretExists"},
      {"update of a write-only secret", UpdateSecret(s(), Ctx(), kRepo, 1, "HIDDEN", "x", true),
       "err.secretHidden"},
      {"replace of a visible secret", ReplaceSecret(s(), Ctx(), kRepo, 1, "VISIBLE", "x", true),
       "err.secretVisible"},
  };
  for (const Case& c : kCases) {
    ASSERT_FALSE(c.got) << c.name;
    EXPECT_EQ(KeyOf(c.got), c.key) << c.name;
  }
  // The refused name travels as the message's argument.
  auto taken = CreateSecret(s(), Ctx(), kRepo, 1, "VISIBLE", "x", false, SecretKind::kVisible);
  EXPECT_EQ(taken.error().AsLocalised()->args.at(0).Text(), "VISIBLE");

  // The fourth case uses a name and id that do exist, but under a repository, so the scope kind
  // has to be part of the lookup.
  const std::pair<std::string_view, Status> kMissing[] = {
      {"update", UpdateSecret(s(), Ctx(), kRepo, 1, "NOPE", "x", false)},
      {"replace", ReplaceSecret(s(), Ctx(), kRepo, 1, "NOPE", "x", false)},
      {"delete", DeleteSecret(s(), Ctx(), kRepo, 1, "NOPE")},
      {"delete in the other scope kind", DeleteSecret(s(), Ctx(), kGroup, 1, "VISIBLE")},
      {"copy", CopySecret(s(), Ctx(), kRepo, 1, "NOPE", kGroup, 1)},
  };
  // A success has no error to ask about, so the result is tested first.
  for (const auto& [name, got] : kMissing) {
    EXPECT_TRUE(!got && got.error().Is(ErrNotFound)) << name;
  }
  EXPECT_TRUE(RevealSecret(s(), Ctx(), kRepo, 1, "NOPE").error().Is(ErrNotFound));
  EXPECT_EQ(testing::DataText(dbPath()), before);
}

TEST_F(SecretsTest, AWriteOnlyValueNeverComesBackToAPerson) {
  MustCreate(kRepo, 1, "HIDDEN", "first", false, SecretKind::kWriteOnly);
  auto revealed = RevealSecret(s(), Ctx(), kRepo, 1, "HIDDEN");
  EXPECT_EQ(KeyOf(revealed), "err.secretHidden");
  // The refusal must not carry the value in its own text, from where it could reach a page or a
  // log.
  EXPECT_THAT(revealed.error().Text(), Not(HasSubstr("first")));
  // Only a selection that asks for write-only values (jobs, webhooks, masking) opens it.
  EXPECT_THAT(*SecretValues(s(), Ctx(), kRepo, 1, {.Protected = true}), IsEmpty());
  EXPECT_THAT(*SecretValues(s(), Ctx(), kRepo, 1, {.WriteOnly = true}),
              ElementsAre(Pair("HIDDEN", "first")));

  // Replacing it, or putting a value over it, keeps it write-only and keeps its creation time.
  Exec("UPDATE secrets SET created_at = '2020-01-02T03:04:05Z', expand = 1");
  // Replace sets the protected flag and put clears it again, so the later check on Protected shows
  // that the last write decides. Expand is not an argument of either call and must keep the 1 set
  // above.
  ASSERT_TRUE(ReplaceSecret(s(), Ctx(), kRepo, 1, "HIDDEN", "second", true));
  ASSERT_TRUE(PutSecret(s(), Ctx(), kRepo, 1, "HIDDEN", "third", false));
  auto list = *ListSecrets(s(), Ctx(), kRepo, 1);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0].WriteOnly());
  EXPECT_FALSE(list[0].Protected);
  EXPECT_TRUE(list[0].Expand);
  // The backdated time differs from the moment of the test, so a write that renewed it would show.
  EXPECT_EQ(base::FormatRFC3339(list[0].CreatedAt), "2020-01-02T03:04:05Z");
  EXPECT_EQ(KeyOf(RevealSecret(s(), Ctx(), kRepo, 1, "HIDDEN")), "err.secretHidden");
  EXPECT_EQ(SecretValues(s(), Ctx(), kRepo, 1, {.WriteOnly = true})->at("HIDDEN"), "third");
}

TEST_F(SecretsTest, ProtectedValuesOnlyWhenAskedFor) {
  // Five secrets, of which the last two share neither id nor kind with repository 1 in full: one
  // has the same kind and another id, one the same id and another kind. Neither may turn up in its
  // results.
  MustCreate(kRepo, 1, "PLAIN", "p");
  MustCreate(kRepo, 1, "GUARDED", "g", true);
  MustCreate(kRepo, 1, "HIDDEN", "h", false, SecretKind::kWriteOnly);
  MustCreate(kRepo, 2, "ELSEWHERE", "e");
  MustCreate(kGroup, 1, "GROUP", "gr");
  // The two flags of a selection work independently: this one lets in the write-only value and
  // still leaves out GUARDED.
  EXPECT_THAT(*SecretValues(s(), Ctx(), kRepo, 1, {.WriteOnly = true}),
              UnorderedElementsAre(Pair("PLAIN", "p"), Pair("HIDDEN", "h")));
  EXPECT_THAT(*SecretValues(s(), Ctx(), kRepo, 1, {.Protected = true, .WriteOnly = true}),
              UnorderedElementsAre(Pair("PLAIN", "p"), Pair("GUARDED", "g"), Pair("HIDDEN", "h")));
  // An update sets the protected flag anew with every value.
  ASSERT_TRUE(UpdateSecret(s(), Ctx(), kRepo, 1, "GUARDED", "g2", false));
  EXPECT_THAT(*SecretValues(s(), Ctx(), kRepo, 1, {}),
              UnorderedElementsAre(Pair("PLAIN", "p"), Pair("GUARDED", "g2")));
}

TEST_F(SecretsTest, ListsByNameInByteOrderWithoutValues) {
  for (std::string name : {"b", "_a", "B", "a"}) MustCreate(kRepo, 1, name, "v");
  std::vector<std::string> names;
  auto list = *ListSecrets(s(), Ctx(), kRepo, 1);
  for (const SecretMeta& m : list) {
    names.push_back(m.Name);
    EXPECT_FALSE(base::IsZero(m.CreatedAt));
  }
  // Byte order puts capitals (B is 0x42) before the underscore (0x5F) and that before small
  // letters (a is 0x61). A sort that ignored case would put the two forms of b together.
  EXPECT_THAT(names, ElementsAre("B", "_a", "a", "b"));
  EXPECT_THAT(*ListSecrets(s(), Ctx(), kGroup, 1), IsEmpty());
}

TEST_F(SecretsTest, ExpandFlags) {
  MustCreate(kRepo, 1, "A", "$B/x");
  MustCreate(kRepo, 1, "B", "y");
  ASSERT_TRUE(SetSecretExpand(s(), Ctx(), kRepo, 1, "A", true));
  // Setting the flag for a name that does not exist counts as success, unlike update and delete,
  // which answer ErrNotFound.
  EXPECT_TRUE(SetSecretExpand(s(), Ctx(), kRepo, 1, "MISSING", true));
  // The flags come back for secrets that were not touched as well; B reads false because a new
  // secret does not expand.
  EXPECT_THAT(*SecretExpandFlags(s(), Ctx(), kRepo, 1),
              ElementsAre(Pair("A", true), Pair("B", false)));
  ASSERT_TRUE(SetSecretExpand(s(), Ctx(), kRepo, 1, "A", false));
  EXPECT_FALSE(SecretExpandFlags(s(), Ctx(), kRepo, 1)->at("A"));
}

// Both secrets have the same name and the same id, so only the scope kind tells them apart. A
// delete that ignored it would take the group's secret along.
TEST_F(SecretsTest, DeleteRemovesOnlyThatScopesSecret) {
  MustCreate(kRepo, 1, "A", "r");
  MustCreate(kGroup, 1, "A", "g");
  ASSERT_TRUE(DeleteSecret(s(), Ctx(), kRepo, 1, "A"));
  EXPECT_TRUE(DeleteSecret(s(), Ctx(), kRepo, 1, "A").error().Is(ErrNotFound));
  EXPECT_EQ(*RevealSecret(s(), Ctx(), kGroup, 1, "A"), "g");
}

TEST_F(SecretsTest, ACopyKeepsItsKindAndProtectionAndOpensInTheTarget) {
  MustCreate(kGroup, 4, "HIDDEN", "h-value", true, SecretKind::kWriteOnly);
  MustCreate(kGroup, 4, "SHOWN", "s-value");
  // The source gets an expand flag and an old creation time so that a copy taking them over can be
  // told from one that starts afresh.
  ASSERT_TRUE(SetSecretExpand(s(), Ctx(), kGroup, 4, "HIDDEN", true));
  Exec("UPDATE secrets SET created_at = '2020-01-01T00:00:00Z'");

  ASSERT_TRUE(CopySecret(s(), Ctx(), kGroup, 4, "HIDDEN", kRepo, 9));
  ASSERT_TRUE(CopySecret(s(), Ctx(), kGroup, 4, "SHOWN", kGroup, 5));
  auto copied = *ListSecrets(s(), Ctx(), kRepo, 9);
  ASSERT_EQ(copied.size(), 1u);
  EXPECT_TRUE(copied[0].WriteOnly());
  EXPECT_TRUE(copied[0].Protected);
  // Expansion is not copied although the source has it set, and the creation time is that of the
  // copy. Kind and protection do travel, so copying cannot turn a write-only value into a readable
  // one.
  EXPECT_FALSE(copied[0].Expand);
  EXPECT_NE(base::FormatRFC3339(copied[0].CreatedAt), "2020-01-01T00:00:00Z");
  EXPECT_EQ(KeyOf(RevealSecret(s(), Ctx(), kRepo, 9, "HIDDEN")), "err.secretHidden");
  EXPECT_EQ(
      SecretValues(s(), Ctx(), kRepo, 9, {.Protected = true, .WriteOnly = true})->at("HIDDEN"),
      "h-value");
  EXPECT_EQ(*RevealSecret(s(), Ctx(), kGroup, 5, "SHOWN"), "s-value");

  // A second copy reports the name the target already has; the target keeps its value.
  auto again = CopySecret(s(), Ctx(), kGroup, 4, "SHOWN", kGroup, 5);
  EXPECT_EQ(KeyOf(again), "err.secretExists");
  EXPECT_EQ(again.error().AsLocalised()->args.at(0).Text(), "SHOWN");
  // Copying a secret onto its own scope gets the same answer, as its name is already taken there.
  EXPECT_EQ(KeyOf(CopySecret(s(), Ctx(), kGroup, 4, "SHOWN", kGroup, 4)), "err.secretExists");
  // Two sources and two copies; the refused copies added no row.
  EXPECT_EQ(Rows(), 4);
}

TEST(ScopeKinds, TextAtTheBoundary) {
  EXPECT_EQ(*ParseScopeKind("repo"), ScopeKind::kRepo);
  EXPECT_EQ(*ParseScopeKind("group"), ScopeKind::kGroup);
  // The match is exact: no change of case, no trimming and no default for empty text. "user" is a
  // valid owner kind for a repository but not a scope for secrets.
  for (std::string_view bad : {"", "Repo", "user", "group "}) {
    EXPECT_EQ(KeyOf(ParseScopeKind(bad)), "err.scope") << bad;
  }
  EXPECT_EQ(ScopeKindText(ScopeKind::kRepo), "repo");
  EXPECT_EQ(ScopeKindText(ScopeKind::kGroup), "group");
}

}  // namespace
}  // namespace wendrix::store
