// Link previews asked again: a card is built from the store and what the cards hold of git, so
// neither the card picture nor the card of a page runs git a second time, with or without a
// read cache; a change of what a card shows (refs moved, a title edited, a request closed, the
// repository made private, its owner renamed) gives a fresh card all the same.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "base/files.h"
#include "http/form.h"
#include "push_site.h"
#include "readcache/readcache.h"
#include "server/admin/admin_cache.h"
#include "server/cards/held_facts.h"
#include "server/cards/social.h"
#include "server/repo/gitcache.h"
#include "store/merge_requests.h"
#include "store/repos.h"
#include "support/testutil.h"

namespace wendrix::server::testing {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// ann's public repository "site": main with a README and a Go file, the branch feat with one
// more file, and an open merge request from feat. Its git is a wrapper that notes each run.
class CardFactsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    push_.Commit({{"README.md", "# site\n\nA garden of plants.\n"}, {"main.go", "package main\n"}});
    push_.Send("main");
    feat_ = push_.Feature("feat", {{"feat.txt", "a\nb\n"}});
    mr_ = push_.Open("feat");
    ASSERT_TRUE(store::UpdateRepo(push_.site_.Store(), Ctx(), push_.repo_.ID, "", "public"));
    runs_ = tmp_.Sub("runs");
    const std::string git =
        tmp_.Write("bin/git", "#!/bin/sh\necho \"$*\" >> '" + runs_ + "'\nexec git \"$@\"\n");
    ASSERT_EQ(::chmod(git.c_str(), 0755), 0);
    push_.site_.srv.Git = git;
    settle();
  }

  // The refresh that follows a push runs git in the background: it ends before counting.
  void settle() {
    ASSERT_TRUE(repoArea(push_.site_.srv).Refresher().WaitIdle(std::chrono::seconds(60)));
  }
  std::string runLog() { return base::ReadFile(runs_).value_or(""); }
  std::size_t runs() {
    const std::string log = runLog();
    return static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
  }
  card::Render cardOf(const std::string& path, const std::string& query = "") {
    return cardForPath(push_.site_.srv, Ctx(), path, query, "");
  }
  // The card picture of the page; its X-Card-Cache, "" when it was not answered 200.
  std::string picture(const std::string& path, const std::string& query = "") {
    std::string target = "/-/card.png?path=" + http::QueryEscape(path);
    if (!query.empty()) target += "&" + query;
    auto w = push_.site_.Do("GET", target);
    EXPECT_EQ(w->Code(), 200) << target << ": " << w->Body();
    return w->Code() == 200 ? w->SentHeaders().Get("X-Card-Cache") : "";
  }
  std::string mrPage() { return "/ann/site/-/merge-requests/" + std::to_string(mr_.Number); }
  // A commit on the branch with the files, pushed; its head. Leaves main checked out.
  std::string onBranch(const std::string& branch, const Files& files) {
    push_.work_.Checkout(branch);
    const std::string head = push_.Commit(files);
    push_.Send(branch);
    push_.work_.Checkout("main");
    settle();
    return head;
  }

  PushSite push_;
  wendrix::testing::TempDir tmp_;
  std::string runs_, feat_;
  store::MergeRequest mr_;
};

TEST_F(CardFactsTest, ACardAskedAgainRunsNoGit) {
  struct Case {
    std::string name, path, query;
    std::string fact;  // Something of the card that only git can tell.
  };
  const std::string main8 =
      gitrepo::RefID(Ctx(), "git", push_.bare_, "refs/heads/main").value_or("").substr(0, 8);
  ASSERT_EQ(main8.size(), 8u);
  const Case kCases[] = {
      {"repository", "/ann/site", "", main8 + " change 1"},
      {"file at a revision", "/ann/site/-/blob/feat.txt", "L=2&rev=feat", "b"},
      {"commit by an abbreviated id", "/ann/site/-/commit/" + feat_.substr(0, 10), "",
       "+2 \u22120"},
      {"merge request", mrPage(), "", "+2 \u22120"},
  };
  for (bool cached : {false, true}) {
    if (cached) {
      auto cache = readcache::Cache::Open(tmp_.Sub("cache"), 0);
      ASSERT_TRUE(cache) << cache.error().Text();
      SetReadCache(push_.site_.srv, *cache);
    }
    for (const Case& c : kCases) {
      const std::string name = c.name + (cached ? ", read cache" : ", no read cache");
      (void)picture(c.path, c.query);
      const std::size_t before = runs();
      EXPECT_EQ(picture(c.path, c.query), "hit") << name;
      const card::Render again = cardOf(c.path, c.query);
      EXPECT_THAT(again.Blurb(), HasSubstr(c.fact)) << name;
      EXPECT_EQ(runs(), before) << name << ": git ran for a card asked again:\n" << runLog();
    }
  }
}

TEST_F(CardFactsTest, AChangeGivesAFreshCard) {
  const std::string mr = mrPage();
  EXPECT_EQ(picture(mr), "miss");
  EXPECT_THAT(cardOf(mr).Facts, Contains("+2 \u22120"));

  onBranch("feat", {{"more.txt", "c\nd\ne\n"}});
  EXPECT_THAT(cardOf(mr).Facts, Contains("+5 \u22120")) << "the source branch moved";
  EXPECT_EQ(picture(mr), "miss");

  // What the store tells is read again for every card; what git told still holds.
  const std::size_t before = runs();
  ASSERT_TRUE(store::UpdateMergeRequest(push_.site_.Store(), Ctx(), mr_.ID, "Plants", "", ""));
  EXPECT_EQ(cardOf(mr).Title, "!" + std::to_string(mr_.Number) + " Plants");
  EXPECT_EQ(picture(mr), "miss");
  push_.SetStatus(mr_, store::MRStatus::kClosed);
  const card::Render closed = cardOf(mr);
  ASSERT_FALSE(closed.Facts.empty());
  EXPECT_EQ(closed.Facts[0], "closed");
  EXPECT_THAT(closed.Facts, Contains("+5 \u22120"));
  EXPECT_EQ(runs(), before) << runLog();

  const std::string repo = "/ann/site";
  EXPECT_EQ(picture(repo), "miss");
  const std::string head = onBranch("main", {{"lib.go", "package lib\n"}});
  EXPECT_THAT(cardOf(repo).Facts, Contains(StartsWith(head.substr(0, 8)))) << "main moved";
  EXPECT_EQ(picture(repo), "miss");

  ASSERT_TRUE(store::UpdateRepo(push_.site_.Store(), Ctx(), push_.repo_.ID, "", "private"));
  for (const std::string& page : {repo, mr, std::string("/ann/site/-/blob/main.go")})
    EXPECT_EQ(cardOf(page).Kind, "locked") << page;
  ASSERT_TRUE(store::UpdateRepo(push_.site_.Store(), Ctx(), push_.repo_.ID, "", "public"));

  // Refs moved behind the server's back (by hand on the bare repository): clearing the read
  // cache lets go of what the cards hold of git too.
  ASSERT_TRUE(
      gitrepo::run(Ctx(), "git", {}, {"-C", push_.bare_, "update-ref", "refs/heads/main", feat_}));
  clearReadCache(push_.site_.srv);
  EXPECT_THAT(cardOf(repo).Facts, Contains(StartsWith(feat_.substr(0, 8))));
  ASSERT_TRUE(
      gitrepo::run(Ctx(), "git", {}, {"-C", push_.bare_, "update-ref", "refs/heads/main", head}));
  clearReadCache(push_.site_.srv);

  // The owner renamed, and the repository's folder moved with the name: its cards answer to
  // its new path only.
  ASSERT_TRUE(store::UpsertUser(push_.site_.Store(), Ctx(), 1, "anna", "", false));
  ASSERT_EQ(::rename(push_.dir_.Sub("storage/repos/ann").c_str(),
                     push_.dir_.Sub("storage/repos/anna").c_str()),
            0);
  EXPECT_EQ(cardOf(repo).Kind, "site");
  const card::Render renamed = cardOf("/anna/site");
  EXPECT_EQ(renamed.Title, "anna/site");
  EXPECT_THAT(renamed.Facts, Contains(StartsWith(head.substr(0, 8))));
}

TEST(HeldFacts, BoundTypesAndReplacement) {
  HeldFacts facts(4000);
  facts.Put<std::string>("a", "x", 100);
  EXPECT_EQ(facts.Get<int>("a"), nullptr) << "another type";
  ASSERT_NE(facts.Get<std::string>("a"), nullptr);
  EXPECT_EQ(*facts.Get<std::string>("a"), "x");
  facts.Put<std::string>("a", "y", 200);
  EXPECT_EQ(*facts.Get<std::string>("a"), "y");
  EXPECT_EQ(facts.Count(), 1u);
  EXPECT_EQ(facts.Bytes(), 201u) << "the value's estimate and its key";
  facts.Put<std::string>("big", "z", 1000);
  EXPECT_EQ(facts.Get<std::string>("big"), nullptr) << "more than a quarter of the bound";
  for (int i = 0; i < 40; ++i) {
    facts.Put<int>("n" + std::to_string(i), i, 200);
    (void)facts.Get<std::string>("a");  // Kept recent.
  }
  EXPECT_LE(facts.Bytes(), 4000u);
  EXPECT_NE(facts.Get<std::string>("a"), nullptr) << "the recently used stay";
  EXPECT_EQ(facts.Get<int>("n0"), nullptr) << "the least recently used go first";
  ASSERT_NE(facts.Get<int>("n39"), nullptr);
  EXPECT_EQ(*facts.Get<int>("n39"), 39);
}

}  // namespace
}  // namespace wendrix::server::testing
