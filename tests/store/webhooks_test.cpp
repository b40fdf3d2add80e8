// Webhooks: defaults, scope isolation, updates and the bounded delivery log.
#include "store/webhooks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "repofixture.h"
#include "store/secrets.h"

namespace wendrix::store {
namespace {

using testing::Ctx;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

// Covers the life of a webhook, from creation through lookup, update and switching off to
// deletion, along with its delivery log and the copying of a webhook together with its secrets. A
// webhook is addressed by scope kind, scope id and its own id together, and the tests pass on the
// id that creation returned. Delivery rows hang on that id and go when the webhook goes. After a
// refused call the tests read the tables again, because a refusal must leave no partial result.
class WebhooksTest : public testing::RepoStoreTest {
 protected:
  // Leaves preset, method, headers and the active flag alone, so the stored webhook shows the
  // defaults. Returns 0 when creation fails, which callers can test for.
  std::int64_t MustCreate(ScopeKind kind, std::int64_t scope_id, const std::string& name = "w") {
    Webhook h;
    h.Scope = kind;
    h.ScopeID = scope_id;
    h.Name = name;
    h.URLTemplate = "https://hooks.example/{{secret.TOKEN}}";
    h.Events = {"push", "merge_request"};
    auto id = CreateWebhook(s(), Ctx(), h);
    // The message is evaluated only when the check fails, so error() is not reached on a success.
    EXPECT_TRUE(id) << id.error().Text();
    return id ? *id : 0;
  }
  // Counts the table itself and so would also see rows that the listing of recent deliveries
  // leaves out.
  std::int64_t Deliveries(std::int64_t hook) {
    return Count("SELECT COUNT(*) FROM webhook_deliveries WHERE webhook_id = ?", {hook});
  }
};

TEST_F(WebhooksTest, ANewWebhookIsActiveWithItsDefaults) {
  std::int64_t id = MustCreate(ScopeKind::kRepo, 1);
  auto h = WebhookByID(s(), Ctx(), ScopeKind::kRepo, 1, id);
  ASSERT_TRUE(h) << h.error().Text();
  EXPECT_EQ(h->ID, id);
  EXPECT_EQ(h->Scope, ScopeKind::kRepo);
  EXPECT_EQ(h->ScopeID, 1);
  EXPECT_EQ(h->Preset, "generic");
  EXPECT_EQ(h->Method, "POST");
  EXPECT_TRUE(h->Active);
  EXPECT_THAT(h->Headers, IsEmpty());
  EXPECT_THAT(h->Events, ElementsAre("push", "merge_request"));
  EXPECT_EQ(h->BodyTemplate, "");
  EXPECT_EQ(h->Fields, "");
  // Looks at the raw row: no headers are stored as an empty JSON object, not as an empty text or
  // NULL.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM webhooks WHERE scope_kind = 'repo' AND "
                  "headers_json = '{}' AND created_at != ''"),
            1);
}

TEST_F(WebhooksTest, AWebhookIsReachableOnlyThroughItsOwnScope) {
  // Both webhooks use scope id 3, so just the kind keeps them apart.
  std::int64_t group_hook = MustCreate(ScopeKind::kGroup, 3, "group's");
  std::int64_t repo_hook = MustCreate(ScopeKind::kRepo, 3, "repo's");
  struct Case {
    std::string_view name;
    ScopeKind kind;
    std::int64_t scope_id, id;
  };
  // Each row pairs a real webhook id with a scope that differs in one part, the kind or the scope
  // id.
  const Case kCases[] = {
      {"group hook as the repository's with the same id", ScopeKind::kRepo, 3, group_hook},
      {"group hook as another group's", ScopeKind::kGroup, 4, group_hook},
      {"repository hook as the group's with the same id", ScopeKind::kGroup, 3, repo_hook},
  };
  for (const Case& c : kCases) {
    EXPECT_TRUE(WebhookByID(s(), Ctx(), c.kind, c.scope_id, c.id).error().Is(ErrNotFound))
        << c.name;
    Webhook change;
    change.ID = c.id;
    change.Scope = c.kind;
    change.ScopeID = c.scope_id;
    change.Name = "hijacked";
    EXPECT_TRUE(UpdateWebhook(s(), Ctx(), change).error().Is(ErrNotFound)) << c.name;
    // Unlike update and delete, switching reports success when no row matches. That nothing was
    // switched off is seen only from the Active check further down.
    EXPECT_TRUE(SetWebhookActive(s(), Ctx(), c.kind, c.scope_id, c.id, false)) << c.name;
    EXPECT_TRUE(DeleteWebhook(s(), Ctx(), c.kind, c.scope_id, c.id).error().Is(ErrNotFound))
        << c.name;
  }
  // Nothing changed.
  const std::pair<ScopeKind, std::int64_t> kOwn[] = {{ScopeKind::kGroup, group_hook},
                                                     {ScopeKind::kRepo, repo_hook}};
  for (auto [kind, id] : kOwn) {
    auto h = *WebhookByID(s(), Ctx(), kind, 3, id);
    EXPECT_NE(h.Name, "hijacked");
    EXPECT_TRUE(h.Active);
  }
  // The group's webhook with the same scope id must not appear in this list.
  auto listed = *ListWebhooks(s(), Ctx(), ScopeKind::kRepo, 3);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].Name, "repo's");
  EXPECT_THAT(*ListWebhooks(s(), Ctx(), ScopeKind::kGroup, 4), IsEmpty());
}

TEST_F(WebhooksTest, AnUpdateRewritesTheDefinitionAndKeepsTheActiveFlag) {
  std::int64_t a = MustCreate(ScopeKind::kRepo, 1, "a");
  MustCreate(ScopeKind::kRepo, 1, "a");  // Names need not be unique.
  // Switched off first, so that the `true` set below would show if an update wrote the flag.
  ASSERT_TRUE(SetWebhookActive(s(), Ctx(), ScopeKind::kRepo, 1, a, false));
  Webhook h = *WebhookByID(s(), Ctx(), ScopeKind::kRepo, 1, a);
  h.Name = "chat";
  // An empty preset is stored as "generic", the same value a new webhook gets.
  h.Preset = "";
  h.Method = "PUT";
  h.Headers = {{"X-Token", "{{secret.T}}"}, {"A-First", "1"}};
  h.Events = {};
  h.BodyTemplate = "{\"text\": \"{{.Title}}\"}";
  h.BranchFilter = "re:^release/";
  h.Fields = "{\"channel\":\"ops\"}";
  h.Active = true;  // Not written by an update.
  ASSERT_TRUE(UpdateWebhook(s(), Ctx(), h));
  Webhook read = *WebhookByID(s(), Ctx(), ScopeKind::kRepo, 1, a);
  EXPECT_EQ(read.Name, "chat");
  EXPECT_EQ(read.Preset, "generic");
  EXPECT_EQ(read.Method, "PUT");
  // The headers come back ordered by name, not in the order they were assigned.
  EXPECT_THAT(read.Headers, ElementsAre(Pair("A-First", "1"), Pair("X-Token", "{{secret.T}}")));
  EXPECT_THAT(read.Events, IsEmpty());
  EXPECT_EQ(read.BodyTemplate, h.BodyTemplate);
  EXPECT_EQ(read.BranchFilter, "re:^release/");
  EXPECT_EQ(read.Fields, h.Fields);
  EXPECT_FALSE(read.Active);
  // The stored JSON is compact with sorted keys, and the placeholder for the secret is kept as
  // text.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM webhooks WHERE headers_json = "
                  "'{\"A-First\":\"1\",\"X-Token\":\"{{secret.T}}\"}'"),
            1);

  // The list follows creation, not the name: "chat" was created first and stays ahead of "a",
  // which would sort before it.
  std::vector<std::string> names;
  auto hooks = *ListWebhooks(s(), Ctx(), ScopeKind::kRepo, 1);
  for (const Webhook& w : hooks) names.push_back(w.Name);
  EXPECT_THAT(names, ElementsAre("chat", "a"));
}

TEST_F(WebhooksTest, UndecodableJSONInARowReadsAsEmpty) {
  std::int64_t id = MustCreate(ScopeKind::kRepo, 1);
  // Two different kinds of damage: `null` is valid JSON but no list, while the headers do not
  // parse at all. Neither may make the whole lookup fail.
  Exec("UPDATE webhooks SET events_json = 'null', headers_json = '{broken'");
  Webhook h = *WebhookByID(s(), Ctx(), ScopeKind::kRepo, 1, id);
  EXPECT_THAT(h.Events, IsEmpty());
  EXPECT_THAT(h.Headers, IsEmpty());
}

TEST_F(WebhooksTest, TheDeliveryLogKeepsTheNewestRowsOnly) {
  std::int64_t hook = MustCreate(ScopeKind::kRepo, 1);
  std::int64_t quiet = MustCreate(ScopeKind::kGroup, 1);
  ASSERT_TRUE(AddDelivery(s(), Ctx(), quiet, "push", 200, ""));
  for (int i = 1; i <= 12; ++i) {
    // The status code serves as a running number, so the codes read back tell which rows were
    // kept. Even numbers carry an error text, odd ones none.
    ASSERT_TRUE(AddDelivery(s(), Ctx(), hook, "push", i, i % 2 ? "" : "refused"));
  }
  auto recent = *RecentDeliveries(s(), Ctx(), hook);
  std::vector<int> codes;
  for (const Delivery& d : recent) codes.push_back(d.StatusCode);
  // Newest first: of the 12 deliveries the last eight are returned, so 1 to 4 are missing.
  EXPECT_THAT(codes, ElementsAre(12, 11, 10, 9, 8, 7, 6, 5));
  // The newest delivery is number 12, an even one, hence the error text.
  EXPECT_EQ(recent[0].Error, "refused");
  EXPECT_EQ(recent[0].EventType, "push");
  EXPECT_FALSE(base::IsZero(recent[0].CreatedAt));
  // The older rows are gone; another webhook's log is untouched.
  EXPECT_EQ(Deliveries(hook), static_cast<std::int64_t>(kDeliveriesKept));
  // Its single row is older than all twelve others and would be the first to go if the bound were
  // shared between webhooks.
  EXPECT_EQ(Deliveries(quiet), 1);

  // Deleting the webhook takes its log along.
  ASSERT_TRUE(DeleteWebhook(s(), Ctx(), ScopeKind::kRepo, 1, hook));
  EXPECT_EQ(Deliveries(hook), 0);
  // A second deletion finds no row and says so.
  EXPECT_TRUE(DeleteWebhook(s(), Ctx(), ScopeKind::kRepo, 1, hook).error().Is(ErrNotFound));
  // A delivery for a webhook that does not exist fails on its reference.
  EXPECT_FALSE(AddDelivery(s(), Ctx(), hook, "push", 200, ""));
  EXPECT_EQ(Deliveries(hook), 0);
}

TEST_F(WebhooksTest, ADeliveryErrorIsCutAtACharacter) {
  std::int64_t hook = MustCreate(ScopeKind::kRepo, 1);
  std::string long_error;
  // Each round adds one character of two bytes, 1600 bytes in all, well over what is kept.
  for (int i = 0; i < 800; ++i) long_error += "\xC3\xA9";
  ASSERT_TRUE(AddDelivery(s(), Ctx(), hook, "tag_push", 0, long_error));
  ASSERT_TRUE(AddDelivery(s(), Ctx(), hook, "push", 0, "bad \xff byte"));
  auto recent = *RecentDeliveries(s(), Ctx(), hook);
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent[1].Error, long_error.substr(0, 1000));  // 500 two-byte characters.
  // The byte 0xFF cannot occur in UTF-8. It is replaced by U+FFFD, which takes three bytes, and
  // the text around it stays.
  EXPECT_EQ(recent[0].Error, "bad \xEF\xBF\xBD byte");
}

TEST_F(WebhooksTest, ACopyStoresItsSecretsAndItsRowTogetherOrNothing) {
  ASSERT_TRUE(
      CreateSecret(s(), Ctx(), ScopeKind::kRepo, 1, "A", "a-value", true, SecretKind::kWriteOnly));
  ASSERT_TRUE(
      CreateSecret(s(), Ctx(), ScopeKind::kGroup, 4, "B", "b-value", false, SecretKind::kVisible));
  // Occupies the name "B" in the target, so that copying the second secret fails after the first
  // could already have been stored.
  ASSERT_TRUE(
      CreateSecret(s(), Ctx(), ScopeKind::kRepo, 2, "B", "taken", false, SecretKind::kVisible));
  Webhook copy;
  copy.Scope = ScopeKind::kRepo;
  copy.ScopeID = 2;
  copy.Name = "copy";
  copy.Active = false;
  copy.Events = {"push"};
  // The second secret's name is taken in the target: neither the first secret nor the row
  // stays.
  auto failed = CreateWebhookWithSecrets(s(), Ctx(), copy,
                                         {{ScopeKind::kRepo, 1, "A"}, {ScopeKind::kGroup, 4, "B"}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().AsLocalised()->key, "err.secretExists");
  // The one secret left is the "B" that was there before; a count of 2 would mean that "A" had
  // stayed behind.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM secrets WHERE scope_kind = 'repo' AND scope_id = 2"), 1);
  EXPECT_THAT(*ListWebhooks(s(), Ctx(), ScopeKind::kRepo, 2), IsEmpty());
  // A secret that its scope does not hold fails the same way.
  EXPECT_FALSE(CreateWebhookWithSecrets(s(), Ctx(), copy, {{ScopeKind::kRepo, 1, "NONE"}}));
  EXPECT_THAT(*ListWebhooks(s(), Ctx(), ScopeKind::kRepo, 2), IsEmpty());

  // The same webhook and secret "A" now go through, which would collide on the name if the failed
  // attempt had left "A" in the target.
  auto id = CreateWebhookWithSecrets(s(), Ctx(), copy, {{ScopeKind::kRepo, 1, "A"}});
  ASSERT_TRUE(id) << id.error().Text();
  auto h = WebhookByID(s(), Ctx(), ScopeKind::kRepo, 2, *id);
  ASSERT_TRUE(h);
  // Creation stores the flag it is given, whereas an update leaves it alone.
  EXPECT_FALSE(h->Active);
  // The copy holds the same ciphertext as its source, so the secret is carried over in its stored
  // form. The protected and write-only settings come along too.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM secrets WHERE scope_kind = 'repo' AND scope_id = 2 AND "
                  "name = 'A' AND protected = 1 AND invisible = 1 AND ciphertext = "
                  "(SELECT ciphertext FROM secrets WHERE scope_kind = 'repo' AND scope_id = 1 "
                  "AND name = 'A')"),
            1);
}

TEST_F(WebhooksTest, AScopeHoldsAtMostTwentyWebhooksAndACopyOverTheBoundLeavesNothing) {
  for (std::size_t i = 0; i < kWebhooksPerScope; ++i) MustCreate(ScopeKind::kRepo, 1);
  Webhook extra;
  extra.Scope = ScopeKind::kRepo;
  extra.ScopeID = 1;
  extra.Name = "one too many";
  extra.Events = {"push"};
  auto refused = CreateWebhook(s(), Ctx(), extra);
  ASSERT_FALSE(refused);
  // AsLocalised() can return null, so this has to stop the test before the pointer is used.
  ASSERT_NE(refused.error().AsLocalised(), nullptr);
  EXPECT_EQ(refused.error().AsLocalised()->key, "err.whLimit");
  // The number is written out here, so a change of kWebhooksPerScope also needs a change in this
  // line.
  EXPECT_EQ(refused.error().AsLocalised()->args, base::Args{20});
  EXPECT_EQ(ListWebhooks(s(), Ctx(), ScopeKind::kRepo, 1)->size(), kWebhooksPerScope);

  // A copy into the full scope copies none of its secrets either.
  ASSERT_TRUE(
      CreateSecret(s(), Ctx(), ScopeKind::kRepo, 2, "A", "a-value", false, SecretKind::kVisible));
  auto copied = CreateWebhookWithSecrets(s(), Ctx(), extra, {{ScopeKind::kRepo, 2, "A"}});
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().AsLocalised()->key, "err.whLimit");
  // The secret lives in repository 2 and the target is repository 1, so any row here would be a
  // leftover of the refused copy.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM secrets WHERE scope_kind = 'repo' AND scope_id = 1"), 0);

  // The bound is per scope: the group of the same id and another repository still take one;
  // a removal makes room again.
  EXPECT_NE(MustCreate(ScopeKind::kGroup, 1), 0);
  EXPECT_NE(MustCreate(ScopeKind::kRepo, 2), 0);
  // `auto` copies the webhook out of the temporary list, so its id is still valid in the next
  // statement.
  auto first = ListWebhooks(s(), Ctx(), ScopeKind::kRepo, 1)->front();
  ASSERT_TRUE(DeleteWebhook(s(), Ctx(), ScopeKind::kRepo, 1, first.ID));
  // After the removal 19 remain, and this one fills the scope again.
  EXPECT_TRUE(CreateWebhook(s(), Ctx(), extra));
}

}  // namespace
}  // namespace wendrix::store
