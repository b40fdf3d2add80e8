// Separate runners, played by the test: the tiers of a repository, the movement of an offer
// with an injected clock, claims (exclusive, only from the current tier), the payload, log,
// inputs, artifacts and finish of a run, a thief with a finished job's tokens, and the reaping
// of silent and removed runners; then the same through the scheduling loop: offers written by
// its passes, the built-in runner after the window, retries starting over at the first tier,
// reaping on each pass, and the protected-ref note.
#include "runner/remote.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "fixture.h"
#include "runner/routing.h"
#include "store/ci/artifacts.h"
#include "store/ci/job_runs.h"
#include "store/ci/job_tokens.h"
#include "store/ci/runners.h"
#include "store/members.h"
#include "store/users.h"

namespace wendrix::runner {
namespace {

using testing::Ctx;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::system_clock;

// Returns 0 when the user cannot be stored, after recording the failure. The helper uses EXPECT
// because GoogleTest's ASSERT macros return without a value and so do not compile in a function
// that returns one.
std::int64_t addUser(store::Store& st, std::int64_t auth_id, const std::string& name) {
  auto u = store::UpsertUser(st, Ctx(), auth_id, name, "", false);
  EXPECT_TRUE(u) << u.error().Text();
  return u ? u->ID : 0;
}

// A registered runner of that owner, seen just now.
store::Registered addRunner(store::Store& st, store::RunnerOwner kind, std::int64_t owner,
                            const std::string& name) {
  // Registration takes two steps: the owner gets a registration token, and the runner is
  // registered with it. The result carries the runner row the tests pass on as the caller's
  // identity.
  auto reg = store::CreateRunnerRegToken(st, Ctx(), kind, owner, 1);
  EXPECT_TRUE(reg) << reg.error().Text();
  auto r = store::RegisterRunner(st, Ctx(), reg ? *reg : "", name, "v1");
  EXPECT_TRUE(r) << r.error().Text();
  return r ? *r : store::Registered{};
}

// Reduces tiers to nested lists of names so that one comparison checks the tiers, their order and
// the order of runners inside a tier. The built-in tier becomes the single name "builtin", so no
// test runner may carry that name.
std::vector<std::vector<std::string>> names(const std::vector<Tier>& tiers) {
  std::vector<std::vector<std::string>> out;
  for (const auto& t : tiers) {
    if (t.Builtin) {
      out.push_back({"builtin"});
      continue;
    }
    std::vector<std::string> step;
    for (const auto& r : t.Runners) step.push_back(r.Name);
    out.push_back(step);
  }
  return out;
}

// The scheduler's step for a job waiting in separate-runner tiers: where its offer stands now,
// written when Advance says so.
Advanced offer(testing::Site& site, const store::Job& j, Clock::time_point now,
               bool builtin_free = false) {
  // The tiers are computed with the protected flag set, so a developer's machine would be missing
  // here. The tests that use this helper work with the repository owner's machines and
  // instance-wide ones, which stay in.
  auto tiers = Tiers(Ctx(), site.st(), true, site.repo());
  EXPECT_TRUE(tiers) << tiers.error().Text();
  auto run = store::JobRunOf(site.st(), Ctx(), j.ID);
  auto a = Advance(*tiers, run.OfferTier, run.OfferAt, builtin_free, now);
  // When record is false nothing is written, so the stored time still marks the start of the
  // window. Writing on each call would restart the window and the offer would not move on.
  if (a.record) {
    EXPECT_TRUE(store::SetJobOffer(site.st(), Ctx(), j.ID, a.index, now));
  }
  return a;
}

// ASSERT in a void helper leaves only the helper: the calling test runs on, with the failure
// recorded.
void writeFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  ASSERT_TRUE(base::WriteFileAtomic(path, text));
}

// Gives a marker text for a file that cannot be read, so a comparison shows a plain mismatch and
// needs no separate check.
std::string readFile(const std::string& path) {
  auto b = base::ReadFile(path);
  return b ? *b : "<missing>";
}

// Builds a group repository with one runner for each reason to be in or out: instance-wide,
// paused, of the group, draining, and of members with different roles. Paused "resting" and
// draining "leaving" appear in none of the expected lists.
TEST(RunnerTiers, OrderOfAGroupRepository) {
  testing::Site site(/*group=*/true);
  store::Store& st = site.st();
  std::int64_t group = site.repo().OwnerID;
  std::int64_t bob = addUser(st, 2, "bob"), carl = addUser(st, 3, "carl"),
               dora = addUser(st, 4, "dora"), eve = addUser(st, 5, "eve");
  ASSERT_TRUE(store::SetMember(st, Ctx(), store::ScopeKind::kGroup, group, "bob", "developer"));
  ASSERT_TRUE(store::SetMember(st, Ctx(), store::ScopeKind::kGroup, group, "carl", "reporter"));
  ASSERT_TRUE(store::SetMember(st, Ctx(), store::ScopeKind::kGroup, group, "dora", "maintainer"));
  addRunner(st, store::RunnerOwner::kGlobal, 0, "everyone");
  auto paused = addRunner(st, store::RunnerOwner::kGlobal, 0, "resting");
  ASSERT_TRUE(store::UpdateRunner(st, Ctx(), store::RunnerOwner::kGlobal, 0, paused.runner.ID,
                                  std::nullopt, true));
  addRunner(st, store::RunnerOwner::kGroup, group, "team box");
  auto draining = addRunner(st, store::RunnerOwner::kGroup, group, "leaving");
  ASSERT_TRUE(store::SetRunnerDraining(st, Ctx(), draining.runner.ID, true));
  auto b = addRunner(st, store::RunnerOwner::kUser, bob, "bob box");
  auto c = addRunner(st, store::RunnerOwner::kUser, carl, "carl box");
  auto d = addRunner(st, store::RunnerOwner::kUser, dora, "dora box");
  addRunner(st, store::RunnerOwner::kUser, eve, "eve box");  // Eve is no member.
  // All four users opt in, so that a missing machine is explained by its owner's role or
  // membership and not by a missing opt-in.
  for (std::int64_t u : {bob, carl, dora, eve})
    ASSERT_TRUE(store::SetRunnerOptIn(st, Ctx(), group, u, true));

  using N = std::vector<std::vector<std::string>>;
  auto open = Tiers(Ctx(), st, false, site.repo());
  ASSERT_TRUE(open) << open.error().Text();
  // Carl only reads the repository: his machine gets none of its jobs.
  EXPECT_EQ(names(*open), (N{{"everyone"}, {"team box"}, {"bob box", "dora box"}, {"builtin"}}));
  // The same question for a protected ref. Bob is a developer and drops out, Dora is a maintainer
  // and stays; the instance-wide and group tiers do not change.
  auto prot = Tiers(Ctx(), st, true, site.repo());
  ASSERT_TRUE(prot);
  EXPECT_EQ(names(*prot), (N{{"everyone"}, {"team box"}, {"dora box"}, {"builtin"}}));
  // Carl is listed although an unprotected ref excludes him too, while Eve, who is no member, is
  // left out. The list is therefore not simply the difference between the two tier lists above.
  EXPECT_THAT(ExcludedForProtected(Ctx(), st, site.repo()), ElementsAre("bob box", "carl box"));

  // The group's setting moves the built-in runner ahead of the group's and members' runners, but
  // not ahead of the instance-wide ones.
  ASSERT_TRUE(store::SetGroupBuiltinFirst(st, Ctx(), group, true));
  EXPECT_EQ(names(*Tiers(Ctx(), st, false, site.repo())),
            (N{{"everyone"}, {"builtin"}, {"team box"}, {"bob box", "dora box"}}));

  // mayRun answers for one runner what Tiers answers for the repository, and both must agree: a
  // runner outside the tiers must be refused here as well. The flag after the context is the
  // protected one.
  Remote remote(site.runner());
  EXPECT_TRUE(remote.mayRun(Ctx(), false, b.runner, site.repo()));
  EXPECT_FALSE(remote.mayRun(Ctx(), true, b.runner, site.repo())) << "protected ref";
  EXPECT_TRUE(remote.mayRun(Ctx(), true, d.runner, site.repo()));
  EXPECT_FALSE(remote.mayRun(Ctx(), false, c.runner, site.repo())) << "a reporter";
}

// A member's machine serves the group's repositories on the roles the group gave them there:
// lowered to a reader in the group, or gone from it, it serves none.
TEST(RunnerTiers, AMemberLoweredOrGoneLendsNoMore) {
  testing::Site site(/*group=*/true);
  store::Store& st = site.st();
  std::int64_t group = site.repo().OwnerID;
  std::int64_t bob = addUser(st, 2, "bob");
  ASSERT_TRUE(store::SetMember(st, Ctx(), store::ScopeKind::kGroup, group, "bob", "developer"));
  // This repository is created after bob joined the group, which shows that his role reaches
  // repositories that did not exist when it was given.
  auto later =
      store::CreateRepo(st, Ctx(), store::RepoOwner::kGroup, group, "later", "", "main", "private");
  ASSERT_TRUE(later) << later.error().Text();
  auto b = addRunner(st, store::RunnerOwner::kUser, bob, "bob box");
  ASSERT_TRUE(store::SetRunnerOptIn(st, Ctx(), group, bob, true));
  using N = std::vector<std::vector<std::string>>;
  Remote remote(site.runner());
  // Without instance-wide or group runners those tiers are left out of the list and not kept as
  // empty steps, so a tier's index depends on which runners exist.
  EXPECT_EQ(names(*Tiers(Ctx(), st, false, *later)), (N{{"bob box"}, {"builtin"}}));
  EXPECT_TRUE(remote.mayRun(Ctx(), false, b.runner, *later));

  ASSERT_TRUE(store::SetMember(st, Ctx(), store::ScopeKind::kGroup, group, "bob", "readonly"));
  EXPECT_EQ(names(*Tiers(Ctx(), st, false, *later)), (N{{"builtin"}}));
  EXPECT_FALSE(remote.mayRun(Ctx(), false, b.runner, *later));
  // Bob is raised to developer again before he is removed. Otherwise the empty result below could
  // still come from the lowered role and would say nothing about removal.
  ASSERT_TRUE(store::SetMember(st, Ctx(), store::ScopeKind::kGroup, group, "bob", "developer"));
  ASSERT_TRUE(store::RemoveMember(st, Ctx(), store::ScopeKind::kGroup, group, "bob"));
  EXPECT_EQ(names(*Tiers(Ctx(), st, false, *later)), (N{{"builtin"}}));
  EXPECT_FALSE(remote.mayRun(Ctx(), false, b.runner, *later));
}

// A user's repository starts with the built-in runner and puts the owner's machines after it; the
// preference "own_first" swaps the two. The last check sets the protected flag and the owner's own
// machine still stands.
TEST(RunnerTiers, OrderOfAUserRepository) {
  testing::Site site;
  store::Store& st = site.st();
  using N = std::vector<std::vector<std::string>>;
  EXPECT_EQ(names(*Tiers(Ctx(), st, false, site.repo())), (N{{"builtin"}}));
  addRunner(st, store::RunnerOwner::kUser, site.repo().OwnerID, "mine");
  EXPECT_EQ(names(*Tiers(Ctx(), st, false, site.repo())), (N{{"builtin"}, {"mine"}}));
  ASSERT_TRUE(store::SetUserRunnerPref(st, Ctx(), site.repo().OwnerID, "own_first"));
  EXPECT_EQ(names(*Tiers(Ctx(), st, true, site.repo())), (N{{"mine"}, {"builtin"}}));
}

TEST(RunnerTiers, Advance) {
  // Advance gets the time as an argument, so a fixed moment makes the ages in the table exact and
  // the test independent of the real clock.
  const auto now = Clock::time_point(std::chrono::seconds(1'800'000'000));
  const auto ago = [&](int s) { return now - std::chrono::seconds(s); };
  store::Runner online, offline;
  online.Name = "up";
  // LastSeen holds whole seconds, hence the floor. A runner seen 30 seconds ago must count as
  // online and one seen 90 seconds ago as offline, so the limit lies between the two.
  online.LastSeen = std::chrono::floor<std::chrono::seconds>(ago(30));
  offline.Name = "down";
  offline.LastSeen = std::chrono::floor<std::chrono::seconds>(ago(90));
  const Tier up{false, {online}}, down{false, {offline}}, builtin{true, {}};
  // The zero time point stands for a job that has not been offered yet, the same value the store
  // gives back for a withdrawn offer.
  const Clock::time_point none{};

  // One row: the stored offer (index and offered), whether the built-in runner has a free slot,
  // and the wanted step. In want the first value is the new tier index, the second says that the
  // built-in runner takes the job now, and the third that the offer must be written.
  struct Case {
    std::string name;
    std::vector<Tier> tiers;
    int index;
    Clock::time_point offered;
    bool free;
    Advanced want;
  };
  // The window is 20 seconds: at 19 nothing is written, at 20 the job moves on. With {up, builtin}
  // and a free slot that gives {1, true, true}; without a slot the offer goes back to index 0 with
  // a new start. An index of 7 in a list of two counts as tier 0, and 5 seconds is still inside
  // the window there. An offline tier is left at once, even after 1 second.
  const Case kCases[] = {
      {"no tiers", {}, 3, none, true, {0, false, false}},
      {"first offer", {up, builtin}, 0, none, false, {0, false, true}},
      {"inside the window", {up, builtin}, 0, ago(19), false, {0, false, false}},
      {"window passed, slot free", {up, builtin}, 0, ago(20), true, {1, true, true}},
      {"window passed, no slot: renewed at the same tier",
       {up, builtin},
       0,
       ago(25),
       false,
       {0, false, true}},
      {"index out of range starts over", {up, builtin}, 7, ago(5), false, {0, false, false}},
      {"offline tier left at once", {down, up, builtin}, 0, ago(1), false, {1, false, true}},
      {"built-in first without a slot", {builtin, up}, 0, none, false, {1, false, true}},
      {"built-in with a slot", {builtin, up}, 0, none, true, {0, true, true}},
      {"the next tier keeps the job without a window of its own",
       {up, up},
       0,
       ago(21),
       false,
       {1, false, true}},
      {"nobody can take it: renewed where it was",
       {down, builtin, down},
       1,
       ago(3),
       false,
       {1, false, true}},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the row's name tells which one
  // failed.
  for (const auto& c : kCases)
    EXPECT_EQ(Advance(c.tiers, c.index, c.offered, c.free, now), c.want) << c.name;
}

// Drives Remote directly, without a scheduling pass: the test writes offers through offer() and
// then calls Remote as a runner's request would. The clock is now_, which the tests move by hand.
class Handoff : public ::testing::Test {
 protected:
  Handoff() : remote_(site_.runner()) {
    // The callback reads now_ through this on each call, so adding seconds to now_ moves the clock
    // of remote_ at once. A copy of the value would freeze it.
    remote_.Now = [this] { return now_; };
    owner_ = site_.repo().OwnerID;
    // Puts the owner's machines ahead of the built-in runner, so that box stands in tier 0 unless
    // a test adds an instance-wide runner. EXPECT is used because ASSERT cannot return from a
    // constructor.
    EXPECT_TRUE(store::SetUserRunnerPref(site_.st(), Ctx(), owner_, "own_first"));
    box_ = addRunner(site_.st(), store::RunnerOwner::kUser, owner_, "box");
    p_ = site_.AddPipeline();
  }
  // The job is stored as queued from the start, so no pass is needed to bring it there. It becomes
  // claimable once an offer is written for it.
  store::Job queued(const std::string& name, const std::string& stage = "test",
                    std::vector<std::string> artifacts = {}) {
    testing::JobSpec spec;
    spec.name = name;
    spec.stage = stage;
    spec.script = "make " + name;
    spec.artifacts = std::move(artifacts);
    spec.status = "queued";
    return site_.AddJob(p_, spec);
  }
  std::string status(std::int64_t job) {
    return std::string(store::JobStatusText(site_.Job(job).Status));
  }

  // The order of these members matters: remote_ is built from the runner inside site_, so site_
  // must be constructed before it and destroyed after it.
  testing::Site site_;
  Remote remote_;
  // Starts at the real time because registering a runner is given no clock. With a start far from
  // the real time a freshly registered box would not look online, and the offers would skip its
  // tier.
  Clock::time_point now_ = Clock::now();
  std::int64_t owner_ = 0;
  store::Registered box_;
  store::Pipeline p_;
};

// Follows two jobs from offer to finish. The refused claims come first on purpose: the successful
// claim after them shows that a refusal leaves the offer in place.
TEST_F(Handoff, PipelineRunsThroughASeparateRunner) {
  store::Store& st = site_.st();
  std::int64_t bob = addUser(st, 2, "bob");
  auto stranger = addRunner(st, store::RunnerOwner::kUser, bob, "stranger");
  auto build = queued("build", "build", {"out/app.txt"});
  auto test = queued("test");

  EXPECT_EQ(offer(site_, build, now_), (Advanced{0, false, true}));
  // A claim has two layers: the outer result carries errors, the optional inside it the job. No
  // work is a successful call with an empty optional, so both layers are checked before the
  // payload is used.
  auto none = remote_.Claim(Ctx(), stranger.runner);
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_FALSE(*none) << "a runner outside the job's tiers gets nothing";
  remote_.Hold = [](const store::Pipeline&) { return true; };
  EXPECT_FALSE(*remote_.Claim(Ctx(), box_.runner)) << "a held pipeline's jobs stay";
  remote_.Hold = nullptr;
  // Frozen sits on the runner and Hold on Remote, yet a claim obeys both. The two are reset to
  // null so that the claim below can go through.
  site_.runner().Frozen = [] { return true; };
  EXPECT_FALSE(*remote_.Claim(Ctx(), box_.runner)) << "nothing is offered while a restore waits";
  site_.runner().Frozen = nullptr;

  auto got = remote_.Claim(Ctx(), box_.runner);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_TRUE(*got);
  // Refers into got, which must stay unchanged as long as pay is used; the second claim below
  // therefore gets a variable of its own.
  const RemotePayload& pay = **got;
  EXPECT_EQ(pay.JobID, build.ID);
  EXPECT_EQ(status(build.ID), "running");
  EXPECT_EQ(store::JobRunOf(st, Ctx(), build.ID).RunnerName, "box");

  // ordered_json keeps the keys in the order of the text, while the plain json type would sort
  // them. The check below covers the order of the fields as well as their names.
  auto json = nlohmann::ordered_json::parse(PayloadJSON(pay));
  std::vector<std::string> keys;
  for (const auto& [k, v] : json.items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("job_id", "pipeline_id", "repo_id", "job", "clone_url", "sha",
                                "script", "env", "mask", "timeout_seconds"));
  EXPECT_EQ(json["clone_url"], "https://git.test/ann/site.git");
  EXPECT_EQ(json["sha"], site_.commit());
  EXPECT_EQ(json["timeout_seconds"], 0);
  // The first key, the last key and the count pin the shape of the job object without listing it
  // in full. A field added to or taken from the job's JSON changes the count of 38 and fails here.
  const auto& job = json["job"];
  EXPECT_EQ(job.begin().key(), "ID");
  EXPECT_EQ(std::prev(job.end()).key(), "FinishedAt");
  EXPECT_EQ(job.size(), 38u);
  // The payload shows the job as it was before the claim, although the store already says running.
  // StartedAt is therefore still the unset time, written as year 1. An empty Needs list is written
  // as null, not as an empty array.
  EXPECT_EQ(job["Status"], "queued") << "as listed before the claim";
  EXPECT_EQ(job["StartedAt"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(job["Needs"], nullptr);
  EXPECT_EQ(job["ArtifactPaths"], nlohmann::ordered_json::array({"out/app.txt"}));
  // The job token is in the environment and must also be in the mask list. It is accepted for this
  // repository while the job runs and refused once the job has finished, which is checked after
  // RemoteFinish.
  const std::string token = json["env"]["CI_JOB_TOKEN"];
  EXPECT_THAT(json["mask"], ::testing::Contains(token));
  EXPECT_THAT(pay.Script, HasSubstr("Running on box via box..."));
  EXPECT_TRUE(store::RunningJobByToken(st, Ctx(), token, site_.repo().ID));

  // The log, masked; the job's inputs; the artifacts, once.
  auto cancel = remote_.RemoteLog(Ctx(), box_.runner, build.ID, "token " + token + "\n");
  ASSERT_TRUE(cancel) << cancel.error().Text();
  // The value of RemoteLog tells the runner whether to stop: false while the job is running, true
  // once it has ended.
  EXPECT_FALSE(*cancel);
  EXPECT_EQ(site_.Log(build.ID), "token [MASKED]\n");
  EXPECT_TRUE(
      remote_.RemoteLog(Ctx(), stranger.runner, build.ID, "x\n").error().Is(store::ErrNotFound));
  std::string work = site_.dir().Sub("runner-build");
  std::filesystem::create_directories(work);
  ASSERT_TRUE(remote_.RemoteInputs(Ctx(), work, box_.runner, build.ID));
  writeFile(base::JoinPath(work, "out/app.txt"), "built\n");
  auto up = remote_.RemoteArtifacts(Ctx(), work, box_.runner, build.ID);
  ASSERT_TRUE(up) << up.error().Text();
  EXPECT_TRUE(
      remote_.RemoteArtifacts(Ctx(), work, box_.runner, build.ID).error().Is(ErrArtifactsTaken));
  EXPECT_EQ(store::ListArtifacts(st, Ctx(), build.ID)->size(), 1u);
  ASSERT_TRUE(remote_.RemoteFinish(Ctx(), box_.runner, build.ID, "success", ""));
  EXPECT_EQ(status(build.ID), "success");
  EXPECT_FALSE(store::RunningJobByToken(st, Ctx(), token, site_.repo().ID));

  // The next stage: the earlier job's artifact arrives as the job's input.
  EXPECT_EQ(offer(site_, test, now_), (Advanced{0, false, true}));
  auto second = remote_.Claim(Ctx(), box_.runner);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->JobID, test.ID);
  // A fresh directory, so the file found in it after RemoteInputs can only have come from the
  // stored artifact of the build job and not from the first job's work directory.
  std::string work2 = site_.dir().Sub("runner-test");
  std::filesystem::create_directories(work2);
  auto in = remote_.RemoteInputs(Ctx(), work2, box_.runner, test.ID);
  ASSERT_TRUE(in) << in.error().Text();
  EXPECT_EQ(readFile(base::JoinPath(work2, "out/app.txt")), "built\n");
  // The text before the colon becomes the job's reason and the rest its log line:
  // "job_execution_timeout: took too long" ends as kJobExecutionTimeout with "took too long" in
  // the log.
  ASSERT_TRUE(remote_.RemoteFinish(Ctx(), box_.runner, test.ID, "failed",
                                   "job_execution_timeout: took too long"));
  auto ended = site_.Job(test.ID);
  EXPECT_EQ(ended.Status, store::JobStatus::kFailed);
  EXPECT_EQ(ended.Reason, store::JobReason::kJobExecutionTimeout);
  EXPECT_THAT(site_.LogTexts(test.ID), ElementsAre("took too long"));
  // No scheduling pass runs in this test, so the pipeline's failed status must come from the
  // finish of its last job.
  auto rolled = store::PipelineByID(st, Ctx(), site_.repo().ID, p_.ID);
  ASSERT_TRUE(rolled);
  EXPECT_EQ(rolled->Status, store::PipelineStatus::kFailed);
}

// Claims go by the tier stored with the offer. Box belongs to a tier of this job throughout, but
// gets it only when the stored index reaches 1; from then on the runner of tier 0 is refused.
TEST_F(Handoff, OnlyTheCurrentTierClaims) {
  store::Store& st = site_.st();
  auto global = addRunner(st, store::RunnerOwner::kGlobal, 0, "everyone");
  auto job = queued("unit");
  // Tiers: everyone; box; built-in. The job starts with the instance-wide runners.
  EXPECT_EQ(offer(site_, job, now_), (Advanced{0, false, true}));
  EXPECT_FALSE(*remote_.Claim(Ctx(), box_.runner)) << "box stands in the next tier";
  // 21 seconds is past the window of 20, and the runners, seen about 21 seconds ago by this clock,
  // still count as online. The job moves one tier and does not skip box.
  now_ += std::chrono::seconds(21);
  EXPECT_EQ(offer(site_, job, now_), (Advanced{1, false, true}));
  EXPECT_FALSE(*remote_.Claim(Ctx(), global.runner)) << "the offer moved on";
  auto got = remote_.Claim(Ctx(), box_.runner);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->JobID, job.ID);
}

TEST_F(Handoff, APayloadThatCannotBeBuiltFailsItsJobAndTheNextIsHandedOut) {
  store::Store& st = site_.st();
  // A secret that does not unseal: the job's environment cannot be made.
  ASSERT_TRUE(st.Exec(Ctx(),
                      "INSERT INTO secrets (scope_kind, scope_id, name, ciphertext, nonce, "
                      "created_at) VALUES ('repo', ?, 'KEY', x'00', x'00', ?)",
                      {site_.repo().ID, store::now()}));
  auto broken = queued("broken");
  // The offer for the broken job is written first, and one Claim must then deal with both: fail
  // this job, go on, and return the other one.
  offer(site_, broken, now_);
  auto other =
      store::CreateRepo(st, Ctx(), store::RepoOwner::kUser, owner_, "other", "", "main", "private");
  ASSERT_TRUE(other) << other.error().Text();
  auto p2 = site_.AddPipeline();
  // The second pipeline and its job are moved to another repository, because the bad secret
  // belongs to the first one and would spoil this payload too. Both rows must name the same
  // repository.
  ASSERT_TRUE(st.Exec(Ctx(), "UPDATE pipelines SET repo_id = ? WHERE id = ?", {other->ID, p2.ID}));
  testing::JobSpec spec;
  spec.name = "fine";
  spec.status = "queued";
  auto fine = site_.AddJob(p2, spec);
  ASSERT_TRUE(st.Exec(Ctx(), "UPDATE jobs SET repo_id = ? WHERE id = ?", {other->ID, fine.ID}));
  // The offer is written by hand since offer() asks for the tiers of the fixture's repository.
  // Tier 0 is right here: the other repository has the same owner, whose own machines come first.
  ASSERT_TRUE(store::SetJobOffer(st, Ctx(), fine.ID, 0, now_));

  auto got = remote_.Claim(Ctx(), box_.runner);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_TRUE(*got);
  EXPECT_EQ((*got)->JobID, fine.ID);
  auto failed = site_.Job(broken.ID);
  EXPECT_EQ(failed.Status, store::JobStatus::kFailed);
  EXPECT_EQ(failed.Reason, store::JobReason::kRunnerSystemFailure);
  ASSERT_EQ(site_.LogTexts(broken.ID).size(), 1u);
  // Only the beginning of the line is fixed; the rest is the text of the error that stopped the
  // payload. The size is asserted before the first element is read.
  EXPECT_THAT(site_.LogTexts(broken.ID)[0], ::testing::StartsWith("runner_system_failure: "));
}

TEST_F(Handoff, TwoRunnersClaimingAtOnce) {
  store::Store& st = site_.st();
  // Both runners are instance-wide and so share tier 0. In different tiers one of them would be
  // refused by its tier, and the race would not be tested.
  auto one = addRunner(st, store::RunnerOwner::kGlobal, 0, "one");
  auto two = addRunner(st, store::RunnerOwner::kGlobal, 0, "two");
  for (int round = 0; round < 5; ++round) {
    auto job = queued("unit" + std::to_string(round));
    offer(site_, job, now_);
    // The barrier releases both threads together so that their claims overlap, and five rounds
    // give the race more chances to show. Each thread writes its own element of got, so no lock is
    // needed.
    std::barrier start(2);
    std::optional<RemotePayload> got[2];
    {
      std::jthread a([&] {
        start.arrive_and_wait();
        got[0] = remote_.Claim(Ctx(), one.runner).value_or(std::nullopt);
      });
      std::jthread b([&] {
        start.arrive_and_wait();
        got[1] = remote_.Claim(Ctx(), two.runner).value_or(std::nullopt);
      });
    }
    // Exactly one claim may win: the two has_value results must differ. The jthreads have joined
    // at the end of the block above, so both elements are final when they are read.
    EXPECT_NE(got[0].has_value(), got[1].has_value()) << "round " << round;
    auto winner = got[0] ? one : two;
    EXPECT_EQ(store::JobRunOf(st, Ctx(), job.ID).RunnerID, winner.runner.ID);
    ASSERT_TRUE(remote_.RemoteFinish(Ctx(), winner.runner, job.ID, "success", ""));
  }
  // With two jobs on offer each runner gets one of them.
  auto x = queued("x"), y = queued("y");
  offer(site_, x, now_);
  offer(site_, y, now_);
  std::optional<RemotePayload> got[2];
  {
    std::jthread a([&] { got[0] = remote_.Claim(Ctx(), one.runner).value_or(std::nullopt); });
    std::jthread b([&] { got[1] = remote_.Claim(Ctx(), two.runner).value_or(std::nullopt); });
  }
  // Both must hold a payload before they are dereferenced. Different job ids show that losing the
  // race for one job does not send a runner away empty while another job is on offer.
  ASSERT_TRUE(got[0] && got[1]);
  EXPECT_NE(got[0]->JobID, got[1]->JobID);
}

// The run's one upload is taken before its body is read: a refused one (an archive bomb, a
// broken stream) counts, so it cannot be repeated at will, and nothing is stored.
TEST_F(Handoff, ARefusedArtifactUploadIsTheRunsOneUpload) {
  store::Store& st = site_.st();
  auto job = queued("build", "build", {"app.txt"});
  offer(site_, job, now_);
  auto got = remote_.Claim(Ctx(), box_.runner);
  ASSERT_TRUE(got && *got);
  std::string work = site_.dir().Sub("upload");
  // Counts how often the unpacking callback runs. That shows whether a refusal came before or
  // after the upload's body was touched.
  int unpacked = 0;
  // The last argument is the step that unpacks the body into work. Here it leaves a file at the
  // job's artifact path and then fails, so an implementation that stored files in spite of the
  // error would be caught by the empty list at the end.
  auto refused = remote_.RemoteArtifacts(Ctx(), work, box_.runner, job.ID, [&]() -> Status {
    ++unpacked;
    writeFile(base::JoinPath(work, "app.txt"), "half\n");
    return Fail(Error("bad archive: archive too large"));
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "bad archive: archive too large");
  auto again = remote_.RemoteArtifacts(Ctx(), work, box_.runner, job.ID, [&]() -> Status {
    ++unpacked;
    return {};
  });
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrArtifactsTaken)) << again.error().Text();
  EXPECT_EQ(unpacked, 1) << "the second upload is refused before its body is read";
  EXPECT_TRUE(store::ListArtifacts(st, Ctx(), job.ID)->empty());
}

TEST_F(Handoff, ASecretCutBetweenTwoPostsIsStillMasked) {
  auto job = queued("build");
  offer(site_, job, now_);
  auto got = remote_.Claim(Ctx(), box_.runner);
  ASSERT_TRUE(got && *got);
  const std::string token = (*got)->Env.at("CI_JOB_TOKEN");
  // Neither half equals the token, so masking each post on its own would let the token through. It
  // can be found only when the line is whole again.
  const std::string head = token.substr(0, token.size() / 2);
  const std::string rest = token.substr(token.size() / 2);

  ASSERT_TRUE(remote_.RemoteLog(Ctx(), box_.runner, job.ID, "one\ntoken " + head));
  EXPECT_EQ(site_.Log(job.ID), "one\n") << "the unfinished line waits";
  // The rest completes the held line, which is masked as one piece and written. The text "two"
  // after the line break is now held in its turn.
  ASSERT_TRUE(remote_.RemoteLog(Ctx(), box_.runner, job.ID, rest + " end\ntwo"));
  EXPECT_EQ(site_.Log(job.ID), "one\ntoken [MASKED] end\n");
  // A line longer than the held maximum goes as it is.
  std::string long_line(kLogTail + 1, 'x');
  // The held "two" and the kLogTail + 1 new characters are more than may be held, so they are
  // written at once without a line break. This bounds what is kept for a runner that sends no line
  // end.
  ASSERT_TRUE(remote_.RemoteLog(Ctx(), box_.runner, job.ID, long_line));
  EXPECT_EQ(site_.Log(job.ID), "one\ntoken [MASKED] end\ntwo" + long_line);
  // The last unfinished line ends the log at the finish.
  ASSERT_TRUE(remote_.RemoteLog(Ctx(), box_.runner, job.ID, "last " + head));
  // The finish writes the held text and adds the missing line break. The half token shows as it
  // was sent, since only the whole token is on the mask list.
  ASSERT_TRUE(remote_.RemoteFinish(Ctx(), box_.runner, job.ID, "success", ""));
  EXPECT_THAT(site_.Log(job.ID), ::testing::EndsWith(long_line + "last " + head + "\n"));
  EXPECT_EQ(status(job.ID), "success");
}

TEST_F(Handoff, AFinishedJobsTokensChangeNothing) {
  store::Store& st = site_.st();
  auto job = queued("build", "build", {"app.txt"});
  offer(site_, job, now_);
  auto got = remote_.Claim(Ctx(), box_.runner);
  ASSERT_TRUE(got && *got);
  std::string work = site_.dir().Sub("w");
  writeFile(base::JoinPath(work, "app.txt"), "real\n");
  ASSERT_TRUE(remote_.RemoteArtifacts(Ctx(), work, box_.runner, job.ID));
  ASSERT_TRUE(remote_.RemoteLog(Ctx(), box_.runner, job.ID, "done\n"));
  ASSERT_TRUE(remote_.RemoteFinish(Ctx(), box_.runner, job.ID, "success", ""));
  // The log and the list of artifacts are kept from before the late calls, so the checks below can
  // compare them with what is stored afterwards.
  const std::string log = site_.Log(job.ID);
  auto stored = store::ListArtifacts(st, Ctx(), job.ID);
  ASSERT_TRUE(stored && stored->size() == 1u);

  // Whoever holds the runner's token and the job's id afterwards.
  writeFile(base::JoinPath(work, "app.txt"), "forged\n");
  auto cancel = remote_.RemoteLog(Ctx(), box_.runner, job.ID, "forged line\n");
  ASSERT_TRUE(cancel);
  EXPECT_TRUE(*cancel) << "told to stop";
  EXPECT_TRUE(
      remote_.RemoteArtifacts(Ctx(), work, box_.runner, job.ID).error().Is(ErrJobNotRunning));
  EXPECT_TRUE(remote_.RemoteInputs(Ctx(), work, box_.runner, job.ID).error().Is(ErrJobNotRunning));
  // A late finish is answered as a success but changes nothing: the status stays success and the
  // text "forged" does not reach the log.
  ASSERT_TRUE(remote_.RemoteFinish(Ctx(), box_.runner, job.ID, "failed", "forged"));
  EXPECT_EQ(status(job.ID), "success");
  EXPECT_EQ(site_.Log(job.ID), log);
  EXPECT_EQ(store::ListArtifacts(st, Ctx(), job.ID)->size(), 1u);
  // The artifact was stored apart from the work directory, so overwriting app.txt there does not
  // change it.
  EXPECT_EQ(readFile((*stored)[0].StoragePath), "real\n");
  EXPECT_FALSE(
      store::RunningJobByToken(st, Ctx(), (*got)->Env.at("CI_JOB_TOKEN"), site_.repo().ID));

  // Retried and taken by another runner: the first runner's token reaches nothing.
  auto other = addRunner(st, store::RunnerOwner::kUser, owner_, "other");
  // The status is set to failed by hand so that the job can be retried. The other runner has the
  // same owner as box and stands in the same tier, so it may claim the new attempt.
  ASSERT_TRUE(st.Exec(Ctx(), "UPDATE jobs SET status = 'failed' WHERE id = ?", {job.ID}));
  ASSERT_TRUE(*store::RetryJob(st, Ctx(), job.ID));
  offer(site_, job, now_);
  auto again = remote_.Claim(Ctx(), other.runner);
  ASSERT_TRUE(again && *again);
  // The two refusals differ: while the ended job was still box's own the answer was
  // ErrJobNotRunning; now that it belongs to another runner it is ErrNotFound, as for a job that
  // box never had.
  EXPECT_TRUE(remote_.RemoteLog(Ctx(), box_.runner, job.ID, "x\n").error().Is(store::ErrNotFound));
  EXPECT_TRUE(
      remote_.RemoteArtifacts(Ctx(), work, box_.runner, job.ID).error().Is(store::ErrNotFound));
  EXPECT_TRUE(remote_.RemoteFinish(Ctx(), box_.runner, job.ID, "success", "")
                  .error()
                  .Is(store::ErrNotFound));
  EXPECT_EQ(status(job.ID), "running");
}

TEST_F(Handoff, SilentAndRemovedRunnersLoseTheirJobs) {
  store::Store& st = site_.st();
  auto plain = queued("plain"), careful = queued("careful"), gone = queued("gone");
  // Gives one job the do-not-interrupt flag and a limit of 60 seconds, so that it follows the
  // second rule for silent runners while the plain job follows the first.
  ASSERT_TRUE(st.Exec(Ctx(),
                      "UPDATE jobs SET do_not_interrupt = 1, timeout_seconds = 60 WHERE id = ?",
                      {careful.ID}));
  auto other = addRunner(st, store::RunnerOwner::kUser, owner_, "other");
  // Box claims twice and holds both jobs at once, so a single silence later meets both rules in
  // the same pass.
  for (const auto& j : {plain, careful}) {
    offer(site_, j, now_);
    ASSERT_TRUE(*remote_.Claim(Ctx(), box_.runner));
  }
  ASSERT_TRUE(store::SetJobOffer(st, Ctx(), gone.ID, 0, now_));
  ASSERT_TRUE(*remote_.Claim(Ctx(), other.runner));

  remote_.reapRemote(Ctx());
  EXPECT_EQ(status(plain.ID), "running") << "seen just now";
  // Removal needs no silence: the clock has not moved since the pass above, and this pass fails
  // the job.
  ASSERT_TRUE(store::RevokeRunner(st, Ctx(), store::RunnerOwner::kUser, owner_, other.runner.ID));
  remote_.reapRemote(Ctx());
  EXPECT_EQ(status(gone.ID), "failed");
  EXPECT_EQ(site_.Job(gone.ID).Reason, store::JobReason::kRunnerSystemFailure);
  EXPECT_THAT(site_.LogTexts(gone.ID), ElementsAre("runner_system_failure: runner was removed"));

  // Five minutes and a second of silence: the plain job fails, the do-not-interrupt one waits
  // for its limit plus the grace.
  now_ += std::chrono::seconds(301);
  // Puts the start 300 seconds before the test's clock. The limit is 60 seconds and the job still
  // runs at this pass, so the grace is not over; 61 seconds later its age is about 361 seconds and
  // the job is ended.
  ASSERT_TRUE(st.Exec(Ctx(), "UPDATE jobs SET started_at = ? WHERE id = ?",
                      {base::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(
                           now_ - std::chrono::seconds(300))),
                       careful.ID}));
  remote_.reapRemote(Ctx());
  EXPECT_EQ(status(plain.ID), "failed");
  EXPECT_EQ(site_.Job(plain.ID).Reason, store::JobReason::kRunnerSystemFailure);
  EXPECT_THAT(site_.LogTexts(plain.ID),
              ElementsAre("runner_system_failure: runner box stopped responding"));
  EXPECT_EQ(status(careful.ID), "running");
  now_ += std::chrono::seconds(61);
  remote_.reapRemote(Ctx());
  EXPECT_EQ(status(careful.ID), "failed");
  // The reason is the execution timeout and not a system failure, and the log text differs as
  // well: this job ended because its time was up, not because of the silence alone.
  EXPECT_EQ(site_.Job(careful.ID).Reason, store::JobReason::kJobExecutionTimeout);
  EXPECT_THAT(site_.LogTexts(careful.ID), ElementsAre("no result from runner box"));
}

// The scheduling loop with its hand-off: the repository's owner prefers the own runner "box",
// the built-in runner's jobs are played by the test, and the offers follow the test's clock.
class LoopHandoff : public ::testing::Test {
 protected:
  explicit LoopHandoff(bool group = false) : site_(group) {
    Runner& r = site_.runner();
    remote_ = std::make_shared<Remote>(r);
    remote_->Now = [this] { return now_; };
    // Hands the result of a separate runner's job to the runner's own complete, so that retries
    // and the pipeline's status are handled there. The callback holds a reference to the runner
    // inside site_.
    remote_->Complete = [&r](store::JobStatus status, const std::string& text,
                             store::JobReason reason, const store::Pipeline& p, const store::Job& j,
                             const store::Pipeline& before) {
      r.complete(status, text, reason, p, j, before);
    };
    r.Separate = remote_;
    // Takes the place of real execution: it notes the job's name and returns a default outcome,
    // which counts as success. It runs on the built-in runner's job tasks, hence the lock.
    r.Run = [this](const base::Context&, const store::Pipeline&, const store::Job& j) {
      std::lock_guard lock(mu_);
      local_.push_back(j.Name);
      return RunOutcome{};
    };
    r.makeSlots(2);
    owner_ = site_.repo().OwnerID;
    p_ = site_.AddPipeline();
  }
  // Waits for running jobs before the members go. mu_ and local_ are declared after site_ and are
  // destroyed before it, so a job still inside Run would otherwise use them after their end.
  ~LoopHandoff() override { site_.runner().JoinJobs(); }

  store::Job queued(const std::string& name, const store::Pipeline& p) {
    testing::JobSpec spec;
    spec.name = name;
    spec.script = "make " + name;
    spec.status = "queued";
    return site_.AddJob(p, spec);
  }
  std::string status(std::int64_t job) {
    return std::string(store::JobStatusText(site_.Job(job).Status));
  }
  // Returns a copy made under the lock, so a test can compare it while jobs may still be adding
  // names.
  std::vector<std::string> local() {
    std::lock_guard lock(mu_);
    return local_;
  }
  // Passes until the job has the status; jobs of the built-in runner end on their own tasks.
  bool tickUntil(std::int64_t job, const std::string& want) {
    // Gives up after 500 passes with 10 milliseconds between them, about 5 seconds or a little
    // more. The test's clock does not move here, so a window that must pass has to be stepped over
    // before the call.
    for (int i = 0; i < 500; ++i) {
      site_.runner().Tick(Ctx());
      if (status(job) == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  testing::Site site_;
  std::shared_ptr<Remote> remote_;
  Clock::time_point now_ = Clock::now();
  std::int64_t owner_ = 0;
  store::Pipeline p_;
  std::mutex mu_;
  std::vector<std::string> local_;  // Guarded by mu_.
};

TEST_F(LoopHandoff, OfferedToTheOwnRunnerThenTheBuiltinRunnerAfterTheWindow) {
  store::Store& st = site_.st();
  ASSERT_TRUE(store::SetUserRunnerPref(st, Ctx(), owner_, "own_first"));
  auto box = addRunner(st, store::RunnerOwner::kUser, owner_, "box");
  Runner& r = site_.runner();

  // Tiers: box; built-in. The pass offers the job to box and keeps no slot for it.
  auto build = queued("build", p_);
  r.Tick(Ctx());
  EXPECT_EQ(status(build.ID), "queued");
  // Tier 0 together with a set OfferAt marks a live offer. Active stays at 0 because a job waiting
  // for a separate runner must not use up one of the two built-in slots.
  auto run = store::JobRunOf(st, Ctx(), build.ID);
  EXPECT_EQ(run.OfferTier, 0);
  EXPECT_EQ(run.OfferAt, now_);
  EXPECT_EQ(r.Active(), 0);
  // One second short of the window. An unchanged OfferAt proves that a pass does not restart the
  // window, since otherwise frequent passes would keep the job at box.
  const auto offered = now_;
  now_ += std::chrono::seconds(19);
  r.Tick(Ctx());
  EXPECT_EQ(store::JobRunOf(st, Ctx(), build.ID).OfferAt, offered) << "inside the window";

  auto got = remote_->Claim(Ctx(), box.runner);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_TRUE(*got);
  EXPECT_EQ((*got)->JobID, build.ID);
  EXPECT_EQ(status(build.ID), "running");
  r.Tick(Ctx());
  EXPECT_EQ(status(build.ID), "running") << "a pass leaves a separate runner's job alone";
  ASSERT_TRUE(remote_->RemoteLog(Ctx(), box.runner, build.ID, "compiled\n"));
  ASSERT_TRUE(remote_->RemoteFinish(Ctx(), box.runner, build.ID, "success", ""));
  EXPECT_EQ(status(build.ID), "success");
  EXPECT_EQ(site_.Log(build.ID), "compiled\n");

  // Nobody claims within the window: the built-in runner takes the job, records itself and
  // withdraws the offer.
  auto late = queued("late", p_);
  r.Tick(Ctx());
  EXPECT_EQ(store::JobRunOf(st, Ctx(), late.ID).OfferAt, now_);
  // Exactly 20 seconds after the offer is already enough for the next tier, as in the table of the
  // Advance test.
  now_ += std::chrono::seconds(20);
  ASSERT_TRUE(tickUntil(late.ID, "success"));
  EXPECT_THAT(local(), ElementsAre("late"));
  run = store::JobRunOf(st, Ctx(), late.ID);
  // The built-in runner is recorded with id 0 and its name. The offer time is back at zero, so box
  // can no longer claim the job.
  EXPECT_EQ(run.RunnerID, 0);
  EXPECT_EQ(run.RunnerName, "Test runner");
  EXPECT_EQ(run.OfferAt, Clock::time_point{});
  EXPECT_FALSE(*remote_->Claim(Ctx(), box.runner));

  // A paused built-in runner passes its turn: the offer returns to box with a new window.
  r.Jobs = std::make_shared<runnercfg::Tracker>();
  r.Jobs->SetPaused(true);
  auto waiting = queued("waiting", site_.AddPipeline());
  r.Tick(Ctx());
  // The 25 seconds have passed, but a paused runner has no slot to give. The job stays queued at
  // tier 0 with OfferAt set to the present time, so box gets a full new window.
  now_ += std::chrono::seconds(25);
  r.Tick(Ctx());
  run = store::JobRunOf(st, Ctx(), waiting.ID);
  EXPECT_EQ(run.OfferTier, 0);
  EXPECT_EQ(run.OfferAt, now_);
  EXPECT_EQ(status(waiting.ID), "queued");
  EXPECT_THAT(local(), ElementsAre("late"));
}

TEST_F(LoopHandoff, ARetryStartsOverAtTheFirstTierAndPassesReapSilentRunners) {
  store::Store& st = site_.st();
  ASSERT_TRUE(store::SetUserRunnerPref(st, Ctx(), owner_, "own_first"));
  auto everyone = addRunner(st, store::RunnerOwner::kGlobal, 0, "everyone");
  auto box = addRunner(st, store::RunnerOwner::kUser, owner_, "box");
  Runner& r = site_.runner();
  auto flaky = queued("flaky", p_);
  // One retry is allowed: the first failure, reported by box, uses it up, and the second one,
  // found by a pass, is final.
  ASSERT_TRUE(st.Exec(Ctx(), "UPDATE jobs SET retry_max = 1 WHERE id = ?", {flaky.ID}));

  // Tiers: everyone; box; built-in. After the window box gets the job.
  r.Tick(Ctx());
  now_ += std::chrono::seconds(21);
  r.Tick(Ctx());
  EXPECT_EQ(store::JobRunOf(st, Ctx(), flaky.ID).OfferTier, 1);
  EXPECT_FALSE(*remote_->Claim(Ctx(), everyone.runner));
  ASSERT_TRUE(*remote_->Claim(Ctx(), box.runner));
  ASSERT_TRUE(remote_->RemoteFinish(Ctx(), box.runner, flaky.ID, "failed",
                                    "runner_system_failure: the machine rebooted"));
  // The retry happens within the finish, before another pass: the job is queued again with attempt
  // 1, tier 0 and no offer time. Box cannot claim it until a pass writes a new offer.
  auto retried = site_.Job(flaky.ID);
  EXPECT_EQ(retried.Status, store::JobStatus::kQueued);
  EXPECT_EQ(retried.Attempt, 1);
  EXPECT_THAT(site_.Log(flaky.ID), HasSubstr("retrying (1/1) after runner_system_failure"));
  auto run = store::JobRunOf(st, Ctx(), flaky.ID);
  EXPECT_EQ(run.OfferTier, 0);
  EXPECT_EQ(run.OfferAt, Clock::time_point{});

  // The next pass offers it to the first tier again; the instance-wide runner takes it and
  // falls silent, and a later pass fails the job (no retries left).
  r.Tick(Ctx());
  EXPECT_EQ(store::JobRunOf(st, Ctx(), flaky.ID).OfferAt, now_);
  // Box ran the first attempt but has no claim on the second, because the offer is back at the
  // first tier.
  EXPECT_FALSE(*remote_->Claim(Ctx(), box.runner));
  ASSERT_TRUE(*remote_->Claim(Ctx(), everyone.runner));
  r.Tick(Ctx());
  EXPECT_EQ(status(flaky.ID), "running");
  // 301 seconds is one more than the five minutes of silence allowed. Here the ordinary pass does
  // the reaping, with no direct call to reapRemote.
  now_ += std::chrono::seconds(301);
  r.Tick(Ctx());
  auto ended = site_.Job(flaky.ID);
  EXPECT_EQ(ended.Status, store::JobStatus::kFailed);
  EXPECT_EQ(ended.Reason, store::JobReason::kRunnerSystemFailure);
  // The log still holds the lines of the first attempt, so only the last line is compared.
  EXPECT_EQ(site_.LogTexts(flaky.ID).back(),
            "runner_system_failure: runner everyone stopped responding");
  EXPECT_EQ(store::PipelineByID(st, Ctx(), site_.repo().ID, p_.ID)->Status,
            store::PipelineStatus::kFailed);
  EXPECT_TRUE(local().empty());
}

// A class of its own because TEST_F builds its fixture without arguments. With the flag set,
// owner_ holds the id of the group and not that of a user.
class LoopHandoffGroup : public LoopHandoff {
 protected:
  LoopHandoffGroup() : LoopHandoff(/*group=*/true) {}
};

TEST_F(LoopHandoffGroup, AProtectedRefSkipsMembersRunnersAndSaysSoOnce) {
  store::Store& st = site_.st();
  std::int64_t bob = addUser(st, 2, "bob");
  ASSERT_TRUE(store::SetMember(st, Ctx(), store::ScopeKind::kGroup, owner_, "bob", "developer"));
  addRunner(st, store::RunnerOwner::kUser, bob, "bob box");
  ASSERT_TRUE(store::SetRunnerOptIn(st, Ctx(), owner_, bob, true));
  // Compared as a whole line below, so a change of the wording or of how the skipped machines are
  // listed has to be made here too.
  const std::string kNote =
      "Protected branch: this job only runs on the built-in runner, global runners, group "
      "runners and account runners of maintainers. Skipped: bob box";

  // main is protected: bob's machine stands in no tier, so the built-in runner alone takes the
  // job, without an offer; it fails once and is retried, and the note stays single.
  auto job = queued("deploy", p_);
  ASSERT_TRUE(st.Exec(Ctx(), "UPDATE jobs SET retry_max = 1 WHERE id = ?", {job.ID}));
  std::atomic<int> runs = 0;
  // Replaces the fixture's Run: the first call fails with a reason that is retried, the second
  // succeeds. The counter is atomic because the calls come from job tasks while the test reads it.
  site_.runner().Run = [&](const base::Context&, const store::Pipeline&, const store::Job&) {
    RunOutcome out;
    if (++runs == 1) out.Err = Fail(Error("runner_system_failure: docker gone"));
    return out;
  };
  ASSERT_TRUE(tickUntil(job.ID, "success")) << site_.Log(job.ID);
  EXPECT_EQ(runs, 2);
  std::vector<std::string> lines = base::Split(site_.Log(job.ID), "\n");
  // Two attempts ran but the note stands once, and as the first line. The exact comparison also
  // shows that it is written without a time stamp in front.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), kNote), 1) << site_.Log(job.ID);
  EXPECT_EQ(lines[0], kNote) << "no time stamp";
  auto run = store::JobRunOf(st, Ctx(), job.ID);
  EXPECT_EQ(run.RunnerName, "Test runner");
  EXPECT_EQ(run.OfferAt, Clock::time_point{});

  // Another branch is not protected: the job waits for bob's machine, and no note is written.
  auto feature = site_.AddPipeline("refs/heads/feature");
  auto lint = queued("lint", feature);
  // One pass writes the offer for bob's machine and leaves the job queued. The built-in runner
  // does not take it, because the group's default order puts members' machines first.
  site_.runner().Tick(Ctx());
  EXPECT_EQ(status(lint.ID), "queued");
  EXPECT_EQ(store::JobRunOf(st, Ctx(), lint.ID).OfferAt, now_);
  EXPECT_EQ(site_.Log(lint.ID), "");
}

}  // namespace
}  // namespace wendrix::runner
