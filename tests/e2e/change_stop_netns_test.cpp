// Nothing a push owes is lost at a stop, clean (SIGTERM) or hard (SIGKILL), nothing delivered
// before it goes again, and no queued work reaches another repository: the real git and
// OpenSSH clients against the real wendrix serve, stopped and started again on the same state
// folder. A generic webhook delivers the events to a receiver on a documentation address inside
// network and mount namespaces of the test's own, as the address guard refuses loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "pushpair.h"
#include "store/merge_requests.h"
#include "store/mr_events.h"
#include "store/repos.h"

namespace wendrix::e2e {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// The delivered push events by ref, for refs with the prefix.
std::map<std::string, int> eventCounts(testing::Receiver& rx, const std::string& prefix,
                                       const std::string& target = "/push") {
  std::map<std::string, int> out;
  for (const testing::Seen& s : rx.Requests()) {
    if (s.target != target) continue;
    const json doc = json::parse(s.body, nullptr, false);
    const std::string ref = doc.is_object() ? doc.value("ref", "") : "";
    if (ref.starts_with(prefix)) ++out[ref];
  }
  return out;
}

// Stops the site's server with the signal and starts it again on the same state; what the
// stopped one logged.
std::string Restart(GitSite& site, int sig) {
  site.server->Signal(sig);
  EXPECT_TRUE(site.server->WaitExit(120s)) << "the server did not stop";
  const std::string out = site.server->Out();
  site.server.reset();
  site.Start();
  return out;
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Makes the branches "<prefix>NNN" at HEAD in the person's clone.
void makeBranches(const PushPerson& p, const std::string& prefix, int n) {
  std::string lines;
  for (int i = 0; i < n; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "%s%03d", prefix.c_str(), i);
    lines += "create refs/heads/" + std::string(name) + " HEAD\n";
  }
  base::Command make;
  make.argv = {"git", "update-ref", "--stdin"};
  make.env = p.env;
  make.dir = p.work;
  make.input = lines;
  EXPECT_EQ(testing::RunCommand(make).exit_code, 0);
}

TEST(ChangeStop, APushsEventsAndRowsComeOnceAfterAStopDuringItsProcessing) {
  if (!testing::InPrivateNetwork(kPushPairHosts, 15min)) return;
  // Enough that a stop comes while the processing is under way, whatever the machine's pace.
  constexpr int kBranches = 90;
  for (int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGKILL");
    PushPair pair;
    GitSite& site = pair.site;
    ASSERT_TRUE(pair.Start());
    ASSERT_FALSE(pair.Seed().empty()) << "the first push raised no event";
    ASSERT_TRUE(pair.Clone());
    const PushPerson& ann = pair.people[0];
    makeBranches(ann, "b", kBranches);
    // A merge request from each branch, which the push gives its "pushed" row.
    std::vector<store::MergeRequest> mrs;
    for (int i = 0; i < kBranches; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "b%03d", i);
      auto mr = store::CreateMergeRequest(*site.db, Ctx(), pair.repo.ID, pair.ann.ID, name, "",
                                          name, "main");
      ASSERT_TRUE(mr) << mr.error().Text();
      mrs.push_back(*mr);
    }
    auto pushedRows = [&](const store::MergeRequest& mr) {
      auto events = store::ListMREvents(*site.db, Ctx(), mr.ID);
      int n = 0;
      for (const store::MREvent& e : events ? *events : std::vector<store::MREvent>{})
        if (e.Kind == store::MREventKind::kPushed) ++n;
      return n;
    };
    ASSERT_EQ(pair.Git(ann, {"push", "-q", "origin", "refs/heads/b*:refs/heads/b*"}).exit_code, 0);
    // The stop comes a third of the way through.
    ASSERT_TRUE(testing::WaitFor([&] { return pushedRows(mrs[kBranches / 3]) > 0; }, 180s));
    const std::string before = Restart(site, sig);
    ASSERT_TRUE(site.PushesProcessed(300s));
    ASSERT_TRUE(testing::WaitFor(
        [&] { return eventCounts(pair.rx, "refs/heads/b").size() == std::size_t{kBranches}; },
        300s))
        << eventCounts(pair.rx, "refs/heads/b").size() << " of " << kBranches << "\n"
        << before << site.server->Out();
    std::this_thread::sleep_for(2s);  // Room for an event twice.
    std::vector<std::string> wrong;
    for (const auto& [ref, n] : eventCounts(pair.rx, "refs/heads/b"))
      if (n != 1) wrong.push_back(ref + " " + std::to_string(n));
    EXPECT_THAT(wrong, ::testing::IsEmpty()) << "push events not delivered exactly once";
    std::vector<std::string> rows;
    for (const store::MergeRequest& mr : mrs)
      if (int n = pushedRows(mr); n != 1) rows.push_back(mr.SourceBranch + " " + std::to_string(n));
    EXPECT_THAT(rows, ::testing::IsEmpty()) << "\"pushed\" rows not once per merge request";
  }
}

TEST(ChangeStop, PushEventsWaitingForTheirDeliveryComeOnceAfterAStop) {
  if (!testing::InPrivateNetwork(kPushPairHosts, 10min)) return;
  constexpr int kBranches = 20;
  for (int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGKILL");
    PushPair pair;
    GitSite& site = pair.site;
    // A receiver of the repository's issue events that answers only once the test lets it:
    // each delivery there holds the repository's deliveries until the server gives it up
    // (after ten seconds), and the events of kHeld issues hold them for as many turns.
    constexpr int kHeld = 30;
    store::Webhook slow;
    slow.Scope = store::ScopeKind::kRepo;
    slow.ScopeID = pair.repo.ID;
    slow.Name = "slow";
    slow.URLTemplate = pair.rx.URL("hooks.test", "/held");
    slow.Events = {"issue"};
    ASSERT_TRUE(store::CreateWebhook(*site.db, Ctx(), slow));
    ASSERT_TRUE(pair.Start());
    ASSERT_FALSE(pair.Seed().empty()) << "the first push raised no event";
    ASSERT_TRUE(pair.Clone());
    const PushPerson& ann = pair.people[0];
    makeBranches(ann, "c", kBranches);
    for (int i = 0; i < kHeld; ++i) {
      auto opened =
          Curl(site.URL("/api/v1/repos/ann/shared/issues"),
               {"-H", "PRIVATE-TOKEN: " + pair.token, "-H", "Content-Type: application/json",
                "--data-binary", R"({"title":"slow"})"});
      ASSERT_EQ(opened.code, 201) << opened.body;
    }
    ASSERT_TRUE(testing::WaitFor([&] { return pair.rx.held_now.load() >= 1; }, 60s));
    ASSERT_EQ(pair.Git(ann, {"push", "-q", "origin", "refs/heads/c*:refs/heads/c*"}).exit_code, 0);
    // Processed, its events waiting behind the held deliveries.
    ASSERT_TRUE(site.PushesProcessed(300s));
    std::size_t held = 0;
    for (const testing::Seen& s : pair.rx.Requests()) held += s.target == "/held" ? 1 : 0;
    ASSERT_LT(held, std::size_t{kHeld}) << "every held delivery ended before the stop";
    ASSERT_TRUE(eventCounts(pair.rx, "refs/heads/c").empty());
    const std::string before = Restart(site, sig);
    // The issues' events still owed, if the start sends them again, are answered now.
    pair.rx.Let();
    ASSERT_TRUE(testing::WaitFor(
        [&] { return eventCounts(pair.rx, "refs/heads/c").size() == std::size_t{kBranches}; },
        300s))
        << eventCounts(pair.rx, "refs/heads/c").size() << " of " << kBranches << "\n"
        << before << site.server->Out();
    std::this_thread::sleep_for(2s);
    std::vector<std::string> wrong;
    for (const auto& [ref, n] : eventCounts(pair.rx, "refs/heads/c"))
      if (n != 1) wrong.push_back(ref + " " + std::to_string(n));
    EXPECT_THAT(wrong, ::testing::IsEmpty()) << "push events not delivered exactly once";
  }
}

TEST(ChangeStop, ADeletedRepositorysQueuedWorkGoesOnceAndNeverReachesItsSuccessor) {
  if (!testing::InPrivateNetwork(kPushPairHosts, 10min)) return;
  // Deleted while bob's pushes wait; then the server goes on, stops cleanly, or is killed.
  for (int sig : {0, SIGTERM, SIGKILL}) {
    SCOPED_TRACE(sig == 0 ? "no stop" : sig == SIGTERM ? "SIGTERM" : "SIGKILL");
    PushPair pair;
    GitSite& site = pair.site;
    PeelHold holding(site.dir);
    site.AddConfig("git:\n  binary: " + holding.folder + "/git\n");
    ASSERT_TRUE(pair.Start());
    ASSERT_FALSE(pair.Seed().empty()) << "the first push raised no event";
    ASSERT_TRUE(pair.Clone());
    const PushPerson& bob = pair.people[1];
    // bob's large push waits at its first ref; his next one behind it.
    makeBranches(bob, "secret", 30);
    holding.HoldNext();
    ASSERT_EQ(
        pair.Git(bob, {"push", "-q", "origin", "refs/heads/secret*:refs/heads/secret*"}).exit_code,
        0);
    const bool held = testing::WaitFor([&] { return holding.Held(); }, 120s);
    if (!held) holding.Release();
    ASSERT_TRUE(held) << "the push's processing never started";
    ASSERT_EQ(pair.Git(bob, {"push", "-q", "origin", "HEAD:refs/heads/secret-more"}).exit_code, 0);

    // ann deletes the repository and makes another of the same name, with a hook of its own.
    CurlAnswer gone =
        Curl(site.URL("/api/v1/projects/ann/shared"),
             {"-X", "DELETE", "-H", "PRIVATE-TOKEN: " + pair.token, "-H",
              "Content-Type: application/json", "--data-binary", R"({"confirm":"shared"})"});
    ASSERT_EQ(gone.code, 204) << gone.body;
    CurlAnswer made =
        Curl(site.URL("/api/v1/projects"),
             {"-H", "PRIVATE-TOKEN: " + pair.token, "-H", "Content-Type: application/json",
              "--data-binary", R"({"name":"shared","visibility":"private"})"});
    ASSERT_EQ(made.code, 201) << made.body;
    auto next = store::RepoByPath(*site.db, Ctx(), "ann", "shared");
    ASSERT_TRUE(next);
    AddPushHook(site, *next, pair.rx, "/new");
    std::string logged;
    if (sig == SIGKILL) logged = Restart(site, sig);
    holding.Release();
    if (sig == SIGTERM) logged = Restart(site, sig);
    ASSERT_TRUE(site.PushesProcessed());
    // The new repository's own first push comes through; nothing of the old one's.
    const std::string seed = site.dir.Sub("seed");
    ASSERT_EQ(site.Git({"push", "-q", site.URL(*next, "ann", pair.token), "main"}, seed).exit_code,
              0);
    ASSERT_TRUE(testing::WaitFor([&] { return !eventCounts(pair.rx, "", "/new").empty(); }, 60s));
    ASSERT_TRUE(site.PushesProcessed());
    std::this_thread::sleep_for(2s);
    EXPECT_THAT(eventCounts(pair.rx, "", "/new"),
                ::testing::ElementsAre(::testing::Pair("refs/heads/main", 1)));
    logged += site.server->Out();
    EXPECT_EQ(count(logged, "after-push work dropped"), 1u) << logged;
  }
}

TEST(ChangeStop, APushEventDeliveredBeforeAKillIsNotSentAgain) {
  if (!testing::InPrivateNetwork(kPushPairHosts, 10min)) return;
  PushPair pair;
  GitSite& site = pair.site;
  // The default branch's step hands on its push event and then reads the pushed commits'
  // messages for the issues they close: that read is held, after the event was delivered.
  PeelHold holding(site.dir, "--format=%B");
  site.AddConfig("git:\n  binary: " + holding.folder + "/git\n");
  ASSERT_TRUE(pair.Start());
  ASSERT_FALSE(pair.Seed().empty()) << "the first push raised no event";
  ASSERT_TRUE(pair.Clone());
  const PushPerson& ann = pair.people[0];
  const std::string commit = CommitFile(site, ann.work, "a.txt", "a\n", "one more");
  auto delivered = [&] {
    int n = 0;
    for (const testing::Seen& s : pair.rx.Requests()) {
      const json doc = json::parse(s.body, nullptr, false);
      if (s.target == "/push" && doc.is_object() && doc.value("after", "") == commit) ++n;
    }
    return n;
  };
  auto batchesLeft = [&] {
    auto names = base::ListDir(site.state() + "/pushes");
    if (!names) return false;
    for (const std::string& name : *names)
      if (name.ends_with(".events")) return true;
    return false;
  };
  holding.HoldNext();
  ASSERT_EQ(pair.Git(ann, {"push", "-q", "origin", "main"}).exit_code, 0);
  const bool held = testing::WaitFor([&] { return holding.Held(); }, 120s);
  if (!held) holding.Release();
  ASSERT_TRUE(held) << "the default branch's step never read the commits";
  // Delivered, and its kept batch gone, while the step that handed it on is still under way.
  const bool sent = testing::WaitFor([&] { return delivered() == 1 && !batchesLeft(); }, 60s);
  if (!sent) holding.Release();
  ASSERT_TRUE(sent) << "the push event was not delivered while the step was held";
  const std::string before = Restart(site, SIGKILL);
  holding.Release();
  ASSERT_TRUE(site.PushesProcessed());
  std::this_thread::sleep_for(3s);  // Room for the event twice.
  EXPECT_EQ(delivered(), 1) << "the push event was delivered again after the restart\n"
                            << before << site.server->Out();
}

}  // namespace
}  // namespace wendrix::e2e
