// The store of form drafts: a draft is taken once, only by its user on its page, and not after
// its time; its limits drop a draft that is too large and the oldest drafts first.
#include "server/core/drafts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "http/request.h"
#include "http/response.h"
#include "server/core/pipeline.h"
#include "site.h"

namespace wendrix::server::testing {
namespace {

FormDraft typed(std::string form, std::string text) {
  FormDraft d{std::move(form), {}};
  d.Fields.Add("title", std::move(text));
  return d;
}

struct DraftClock {
  base::Time now = base::FromUnix(1'700'000'000);
  std::function<base::Time()> fn() {
    return [this] { return now; };
  }
};

TEST(DraftStore, TakenOnceByItsUserOnItsPage) {
  DraftClock clock;
  DraftStore store(clock.fn());
  auto id = store.Put(7, "/ann/app/-/issues/new", typed("issue", "Keep me"));
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 64u);
  // Another user and another page leave it where it is.
  EXPECT_FALSE(store.Take(*id, 8, "/ann/app/-/issues/new"));
  EXPECT_FALSE(store.Take(*id, 7, "/ann/app/-/issues"));
  auto got = store.Take(*id, 7, "/ann/app/-/issues/new");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Form, "issue");
  EXPECT_EQ(got->Fields.Get("title"), "Keep me");
  EXPECT_FALSE(store.Take(*id, 7, "/ann/app/-/issues/new"));
  EXPECT_EQ(store.Count(), 0u);
  EXPECT_EQ(store.Bytes(), 0u);
}

TEST(DraftStore, GoneAfterItsTime) {
  DraftClock clock;
  DraftStore store(clock.fn());
  auto id = store.Put(7, "/p", typed("f", "x"));
  ASSERT_TRUE(id);
  clock.now += std::chrono::seconds(DraftStore::kLifeSeconds - 1);
  EXPECT_EQ(store.Count(), 1u);
  clock.now += std::chrono::seconds(1);
  EXPECT_FALSE(store.Take(*id, 7, "/p"));
  EXPECT_EQ(store.Bytes(), 0u);
}

TEST(DraftStore, Limits) {
  DraftClock clock;
  DraftStore store(clock.fn());
  // A draft past the size limit is not kept; one just below is, a long description included.
  EXPECT_FALSE(store.Put(7, "/p", typed("f", std::string(DraftStore::kMaxDraftBytes, 'a'))));
  auto big = store.Put(7, "/p", typed("f", std::string(DraftStore::kMaxDraftBytes - 64, 'a')));
  ASSERT_TRUE(big);

  // A second draft of the same user and page replaces the first.
  auto again = store.Put(7, "/p", typed("f", "short"));
  ASSERT_TRUE(again);
  EXPECT_FALSE(store.Take(*big, 7, "/p"));
  EXPECT_EQ(store.Count(), 1u);

  // One user's drafts past their number push out that user's oldest, no one else's.
  auto other = store.Put(9, "/q", typed("f", "theirs"));
  ASSERT_TRUE(other);
  std::vector<std::string> mine;
  for (std::size_t i = 0; i < DraftStore::kMaxPerUser; ++i) {
    auto id = store.Put(7, "/page/" + std::to_string(i), typed("f", "n"));
    ASSERT_TRUE(id);
    mine.push_back(*id);
  }
  EXPECT_FALSE(store.Take(*again, 7, "/p"));
  EXPECT_TRUE(store.Take(mine.front(), 7, "/page/0"));
  EXPECT_TRUE(store.Take(*other, 9, "/q"));

  // All drafts together stay within the total: the oldest go first.
  DraftStore small(clock.fn());
  const std::size_t each = DraftStore::kMaxDraftBytes - 64;
  std::vector<std::string> ids;
  for (std::size_t total = 0; total <= DraftStore::kMaxTotalBytes; total += each) {
    auto id = small.Put(static_cast<std::int64_t>(ids.size() + 1), "/p",
                        typed("f", std::string(each - 16, 'b')));
    ASSERT_TRUE(id);
    ids.push_back(*id);
  }
  EXPECT_LE(small.Bytes(), DraftStore::kMaxTotalBytes);
  EXPECT_FALSE(small.Take(ids.front(), 1, "/p"));
  EXPECT_TRUE(small.Take(ids.back(), static_cast<std::int64_t>(ids.size()), "/p"));
}

// The round trip through the cookie: only the fields the form named come back, never the form
// token, and only to the page of the redirect's target for the user who sent the form.
TEST(FormDraftCookie, OnlyNamedFieldsForThePageAndUser) {
  Site site;
  store::Session ann = site.SignIn("ann", base::Now() + std::chrono::hours(1));
  store::Session bob = site.SignIn("bob", base::Now() + std::chrono::hours(1));
  auto as = [&](const store::Session& s, http::Request& r) {
    principal p;
    p.User.ID = s.UserID;
    p.Session = s;
    p.OK = true;
    setPrincipal(r, p);
  };
  auto post = http::Request::Make("POST", "/ann/app/-/things",
                                  {{"Content-Type", "application/x-www-form-urlencoded"}},
                                  "csrf=tok&title=T1&password=pw&event_push=1&event_x=1&other=o");
  as(ann, post);
  ASSERT_TRUE(post.ParseForm());
  keepDraft(post, "thing", {"title", "csrf", "event_*"});
  http::Recorder sent;
  saveDraft(site.srv, sent, post, "/ann/app/-/things/new?tab=a#part");
  const std::string cookie = SetCookieOf(sent, "wendrix_draft");
  ASSERT_THAT(cookie, ::testing::HasSubstr("Path=/ann/app/-/things/new;"));
  const std::string pair = cookie.substr(0, cookie.find(';'));

  auto page = [&](const store::Session& s, const std::string& path) {
    auto r = http::Request::Make("GET", path, {{"Cookie", pair}});
    as(s, r);
    http::Recorder w;
    return takeDraft(site.srv, w, r);
  };
  EXPECT_FALSE(page(ann, "/ann/app/-/things"));
  EXPECT_FALSE(page(bob, "/ann/app/-/things/new"));
  auto got = page(ann, "/ann/app/-/things/new");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Form, "thing");
  EXPECT_EQ(got->Fields.Encode(), "event_push=1&event_x=1&title=T1");
  EXPECT_FALSE(page(ann, "/ann/app/-/things/new"));

  // Without a wish, or without a signed-in user, nothing is kept.
  auto plain = http::Request::Make("POST", "/x", {}, "");
  as(ann, plain);
  http::Recorder none;
  saveDraft(site.srv, none, plain, "/y");
  EXPECT_EQ(SetCookieOf(none, "wendrix_draft"), "");
  auto anonymous = http::Request::Make("POST", "/x", {}, "");
  keepDraft(anonymous, "thing", {"title"});
  saveDraft(site.srv, none, anonymous, "/y");
  EXPECT_EQ(SetCookieOf(none, "wendrix_draft"), "");
}

}  // namespace
}  // namespace wendrix::server::testing
