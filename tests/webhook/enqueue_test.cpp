// Events through the delivery queue: the raiser goes on while the delivery is still under way,
// an event that a full queue pushes out leaves a "dropped" row for each hook that would have
// had one and a log line, a user's groups and own repositories take one share, and a stop cuts
// the deliveries that outlive its limit and drops the events that never ran, with rows that
// say so. Nothing reaches the network: the receivers' host names go to a resolver of the
// test's own, which holds each lookup until the test lets it go or the delivery's context ends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "hookfixture.h"
#include "ssrf/testing.h"
#include "store/members.h"
#include "webhook/queue.h"

namespace wendrix::webhook {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::HookSpec;
using ::testing::IsEmpty;

// A name server that holds every question until it is let go (then it knows no such host) or
// the asking delivery ends.
class HoldingResolver {
 public:
  ssrf::Lookup Lookup() {
    return
        [this](const base::Context& ctx, std::string_view host) -> Result<std::vector<base::IP>> {
          std::unique_lock l(mu_);
          ++asked_;
          names_.emplace(host);
          cv_.notify_all();
          while (held_ && !ctx.Done()) cv_.wait_for(l, 5ms);
          if (ctx.Done()) return Fail(Error("lookup cut short"));
          return Fail(Error("no such host"));
        };
  }
  // Waits until n questions came; false after a minute with fewer.
  bool Asked(int n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 1min, [&] { return asked_ >= n; });
  }
  // Waits until the host was asked for; false after a minute without it.
  bool AskedFor(const std::string& host) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 1min, [&] { return names_.contains(host); });
  }
  bool WasAskedFor(const std::string& host) {
    std::lock_guard l(mu_);
    return names_.contains(host);
  }
  void Release() {
    std::lock_guard l(mu_);
    held_ = false;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::multiset<std::string> names_;
  int asked_ = 0;
  bool held_ = true;
};

constexpr const char* kNoHost = "0|dns for hooks.example: no such host";
constexpr const char* kFull = "0|dropped: the delivery queue was full";
constexpr const char* kShutdown = "0|dropped: the server was shutting down";

class EnqueueTest : public testing::HookFixture {
 protected:
  void SetUp() override {
    HookFixture::SetUp();
    d_.NewClient = [this] {
      ssrf::testing::Policy p;
      p.lookup = dns_.Lookup();
      p.timeout = 10min;  // Only the test or a stop ends a held lookup.
      return ssrf::testing::NewClient(p);
    };
  }

  static Event OfType(std::string type) {
    Event ev = Push("main");
    ev.Type = std::move(type);
    return ev;
  }

  // "type status|error" of the hook's rows, oldest first.
  std::vector<std::string> Typed(std::int64_t hook) {
    auto rows = store::RecentDeliveries(*st_, ctx(), hook);
    EXPECT_TRUE(rows) << rows.error().Text();
    std::vector<std::string> out;
    if (!rows) return out;
    for (auto it = rows->rbegin(); it != rows->rend(); ++it)
      out.push_back(it->EventType + " " + std::to_string(it->StatusCode) + "|" + it->Error);
    return out;
  }
  bool RowsCome(std::int64_t hook, std::size_t n) {
    return wendrix::testing::WaitFor([&] { return Rows(hook).size() >= n; }, 1min);
  }

  HoldingResolver dns_;
};

const std::vector<std::string> kThree = {"push", "issue", "merge_request"};

TEST_F(EnqueueTest, TheRaiserGoesOnWhileTheDeliveryIsUnderWay) {
  std::int64_t repo_hook = RepoHook({.url = "https://hooks.example/r"});
  std::int64_t group_hook = GroupHook({.url = "https://hooks.example/g"});
  Queue q({});
  Enqueue(d_, q, repo_.ID, Push("main"));
  // Both deliveries asked for the receiver's address and are held there: under way, not ended.
  ASSERT_TRUE(dns_.Asked(2));
  EXPECT_THAT(Rows(repo_hook), IsEmpty());
  EXPECT_THAT(Rows(group_hook), IsEmpty());
  dns_.Release();
  ASSERT_TRUE(RowsCome(repo_hook, 1) && RowsCome(group_hook, 1));
  q.Stop(1min);
  EXPECT_EQ(Row(repo_hook), kNoHost);
  EXPECT_EQ(Row(group_hook), kNoHost);
}

TEST_F(EnqueueTest, AFullQueueDropsTheOldestEventWithARowForEachHookThatWouldHaveHadOne) {
  std::int64_t all = RepoHook({.url = "https://hooks.example/a", .events = kThree});
  std::int64_t pushes = RepoHook({.url = "https://hooks.example/p", .events = {"push"}});
  std::int64_t broken =
      RepoHook({.url = "https://hooks.example/b", .events = kThree, .filter = "re:("});
  std::int64_t issues = RepoHook({.url = "https://hooks.example/i", .events = {"issue"}});
  std::int64_t off =
      RepoHook({.url = "https://hooks.example/o", .events = kThree, .active = false});
  Queue q({.capacity = 1, .workers = 1});
  Enqueue(d_, q, repo_.ID, Push("main"));
  ASSERT_TRUE(dns_.Asked(2)) << "the first push is under way to its two hooks";
  ASSERT_TRUE(RowsCome(broken, 1)) << "the filter fails before anything is sent";
  Enqueue(d_, q, repo_.ID, Push("next"));
  EXPECT_THAT(Rows(pushes), IsEmpty()) << "the second push waits";
  Enqueue(d_, q, repo_.ID, OfType("issue"));
  // The waiting push gave way to the newer event; the push under way was not touched.
  const std::string full = std::string("push ") + kFull;
  EXPECT_THAT(Typed(all), ElementsAre(full));
  EXPECT_THAT(Typed(pushes), ElementsAre(full));
  EXPECT_THAT(Typed(broken), ElementsAre("push 0|branchfilter: missing ): (", full))
      << "its filter would have failed on it: a row all the same";
  EXPECT_THAT(Rows(issues), IsEmpty()) << "it does not take pushes";
  auto lines = LogLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("level=WARN msg=\"webhookgebeurtenis niet afgeleverd\""));
  EXPECT_THAT(lines[0], HasSubstr("repo=team/app event=push reason=\"wachtrij vol\""));

  dns_.Release();
  ASSERT_TRUE(RowsCome(all, 3));
  q.Stop(1min);
  const std::string pushed = std::string("push ") + kNoHost,
                    issued = std::string("issue ") + kNoHost;
  EXPECT_THAT(Typed(all), ElementsAre(full, pushed, issued));
  EXPECT_THAT(Typed(pushes), ElementsAre(full, pushed));
  EXPECT_THAT(Typed(broken), ElementsAre("push 0|branchfilter: missing ): (", full, issued));
  EXPECT_THAT(Typed(issues), ElementsAre(issued));
  EXPECT_THAT(Rows(off), IsEmpty());
}

// rix owns the group "team" and the repository "rix/solo": the events of both, a push's batch
// included, take rix's one share of the queue, and another user's event is served beside them
// and never dropped for them.
TEST_F(EnqueueTest, AUsersGroupAndOwnRepositoriesTakeOneShare) {
  auto ann = store::UpsertUser(*st_, ctx(), 2, "ann", "", false);
  ASSERT_TRUE(ann) << ann.error().Text();
  auto own = store::CreateRepo(*st_, ctx(), store::RepoOwner::kUser, ann->ID, "own", "", "master",
                               "private");
  ASSERT_TRUE(own) << own.error().Text();
  std::int64_t app = RepoHook({.url = "https://app.example/h", .events = kThree});
  std::int64_t solo = AddHook(store::ScopeKind::kRepo, solo_.ID, {.url = "https://solo.example/h"});
  std::int64_t anns = AddHook(store::ScopeKind::kRepo, own->ID, {.url = "https://ann.example/h"});
  // One worker, and one spare for an owner below its share.
  Queue q({.capacity = 2, .workers = 1, .spare = 1});
  Enqueue(d_, q, repo_.ID, Push("main"));
  ASSERT_TRUE(dns_.AskedFor("app.example")) << "the group's push holds the worker";
  // rix holds the worker and is the only owner: the push of two refs to rix's own repository
  // waits, and so does the group's next event, which fills the queue.
  EnqueueAll(d_, q, solo_.ID, {Push("a"), Push("b")});
  Enqueue(d_, q, repo_.ID, OfType("issue"));
  // ann's event pushes rix's oldest waiting out and takes the spare worker at once.
  Enqueue(d_, q, own->ID, Push("main"));
  EXPECT_TRUE(dns_.AskedFor("ann.example")) << "ann's push waits behind rix's share";
  const std::string full = std::string("push ") + kFull;
  EXPECT_THAT(Typed(solo), ElementsAre(full, full));
  EXPECT_FALSE(dns_.WasAskedFor("solo.example"));
  EXPECT_THAT(Rows(anns), IsEmpty());

  dns_.Release();
  ASSERT_TRUE(RowsCome(app, 2) && RowsCome(anns, 1));
  q.Stop(1min);
  auto noHost = [](const std::string& type, const std::string& host) {
    return type + " 0|dns for " + host + ": no such host";
  };
  EXPECT_THAT(Typed(app),
              ElementsAre(noHost("push", "app.example"), noHost("issue", "app.example")));
  EXPECT_THAT(Typed(anns), ElementsAre(noHost("push", "ann.example")));

  EXPECT_THAT(Typed(solo), ElementsAre(full, full));
}

// A push's kept batch (the push queue's journal holds it) counts in the same share as every
// other event of its repository: rix's two-ref push to his own repository waits behind his
// group's push and gives way to ann's, who holds nothing.
TEST_F(EnqueueTest, AKeptBatchTakesItsRepositorysShare) {
  auto ann = store::UpsertUser(*st_, ctx(), 2, "ann", "", false);
  ASSERT_TRUE(ann) << ann.error().Text();
  auto own = store::CreateRepo(*st_, ctx(), store::RepoOwner::kUser, ann->ID, "own", "", "master",
                               "private");
  ASSERT_TRUE(own) << own.error().Text();
  std::int64_t app = RepoHook({.url = "https://app.example/h", .events = kThree});
  std::int64_t solo = AddHook(store::ScopeKind::kRepo, solo_.ID, {.url = "https://solo.example/h"});
  std::int64_t anns = AddHook(store::ScopeKind::kRepo, own->ID, {.url = "https://ann.example/h"});
  Queue q({.capacity = 2, .workers = 1, .spare = 1});
  Enqueue(d_, q, repo_.ID, Push("main"));
  ASSERT_TRUE(dns_.AskedFor("app.example")) << "the group's push holds the worker";
  bool finished = false;
  EnqueueKept(d_, q, solo_.ID, {Push("a"), Push("b")},
              {.finished = [&finished] { finished = true; }});
  Enqueue(d_, q, repo_.ID, OfType("issue"));
  Enqueue(d_, q, own->ID, Push("main"));
  EXPECT_TRUE(dns_.AskedFor("ann.example")) << "ann's push waits behind rix's share";
  const std::string full = std::string("push ") + kFull;
  EXPECT_THAT(Typed(solo), ElementsAre(full, full)) << "rix's oldest waiting batch gave way";
  EXPECT_TRUE(finished);
  dns_.Release();
  ASSERT_TRUE(RowsCome(app, 2) && RowsCome(anns, 1));
  q.Stop(1min);
}

// A kept batch's progress is recorded as soon as an event went, before its rows wait for the
// store: a kill in between would otherwise send the event to its hooks again at the next start.
TEST_F(EnqueueTest, AKeptBatchRecordsAnEventAsDeliveredBeforeItsRowsAreWritten) {
  std::int64_t hook = AddHook(store::ScopeKind::kRepo, solo_.ID, {.url = "https://solo.example/h"});
  Queue q({});
  std::mutex mu;
  std::vector<std::size_t> rows_then;
  EnqueueKept(d_, q, solo_.ID, {Push("a"), Push("b")}, {.progress = [&](const Lane&, std::size_t) {
                const std::size_t n = Rows(hook).size();
                std::lock_guard l(mu);
                rows_then.push_back(n);
              }});
  dns_.Release();
  ASSERT_TRUE(RowsCome(hook, 2));
  q.Stop(1min);
  std::lock_guard l(mu);
  EXPECT_THAT(rows_then, ElementsAre(0u, 1u)) << "rows written before the progress";
}

// rix made the group "team" and hands it to ann, whom he made a member: the group's events stay
// in rix's share, so ann's own push neither waits behind them nor gives way to them.
TEST_F(EnqueueTest, AGroupHandedToAnotherMemberStaysInItsMakersShare) {
  auto ann = store::UpsertUser(*st_, ctx(), 2, "ann", "", false);
  ASSERT_TRUE(ann) << ann.error().Text();
  ASSERT_TRUE(
      store::SetMember(*st_, ctx(), store::ScopeKind::kGroup, group_.ID, "ann", "reporter"));
  auto handed = store::TransferGroupOwner(*st_, ctx(), group_.ID, group_.CreatedBy, ann->ID);
  ASSERT_TRUE(handed) << handed.error().Text();
  auto own = store::CreateRepo(*st_, ctx(), store::RepoOwner::kUser, ann->ID, "own", "", "master",
                               "private");
  ASSERT_TRUE(own) << own.error().Text();
  std::int64_t app = RepoHook({.url = "https://app.example/h", .events = kThree});
  std::int64_t anns = AddHook(store::ScopeKind::kRepo, own->ID, {.url = "https://ann.example/h"});
  // One worker, and one spare for an owner below its share.
  Queue q({.capacity = 2, .workers = 1, .spare = 1});
  Enqueue(d_, q, repo_.ID, Push("main"));
  ASSERT_TRUE(dns_.AskedFor("app.example")) << "the group's push holds the worker";
  Enqueue(d_, q, repo_.ID, OfType("issue"));
  Enqueue(d_, q, repo_.ID, OfType("merge_request"));
  // ann's push pushes the group's oldest waiting event out and takes the spare worker at once.
  Enqueue(d_, q, own->ID, Push("main"));
  EXPECT_TRUE(dns_.AskedFor("ann.example")) << "ann's push waits behind the group's events";
  EXPECT_THAT(Typed(app), ElementsAre(std::string("issue ") + kFull));
  EXPECT_THAT(Rows(anns), IsEmpty());

  dns_.Release();
  ASSERT_TRUE(RowsCome(anns, 1));
  q.Stop(1min);
  EXPECT_THAT(Typed(anns), ElementsAre("push 0|dns for ann.example: no such host"));
}

TEST_F(EnqueueTest, AStopCutsWhatOutlivesItsLimitAndDropsWhatNeverRan) {
  std::int64_t a = RepoHook({.url = "https://hooks.example/a", .events = kThree});
  std::int64_t b = RepoHook({.url = "https://hooks.example/b", .events = kThree});
  Queue q({.workers = 1});
  Enqueue(d_, q, repo_.ID, Push("main"));
  ASSERT_TRUE(dns_.Asked(2));
  Enqueue(d_, q, repo_.ID, OfType("issue"));
  // Neither held delivery ends within the limit; the issue event waits behind them.
  q.Stop(50ms);
  for (std::int64_t h : {a, b}) {
    EXPECT_THAT(Typed(h),
                ElementsAre(std::string("push ") + kShutdown, std::string("issue ") + kShutdown))
        << h;
  }
  // An event raised after the stop is dropped the same way.
  Enqueue(d_, q, repo_.ID, OfType("merge_request"));
  EXPECT_THAT(Typed(a),
              ElementsAre(std::string("push ") + kShutdown, std::string("issue ") + kShutdown,
                          std::string("merge_request ") + kShutdown));
  auto lines = LogLines();
  ASSERT_EQ(lines.size(), 2u);
  for (const std::string& l : lines) EXPECT_THAT(l, HasSubstr("reason=afsluiten"));
}

}  // namespace
}  // namespace wendrix::webhook
