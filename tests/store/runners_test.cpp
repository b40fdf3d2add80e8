// The runner registry and the offer records of jobs: registration with a single-use token,
// contact and the online window, owners' changes, preferences, opt-ins, offers to the
// nanosecond, the exclusive claim and the log appends a runner is allowed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "accounts.h"
#include "base/crypto.h"
#include "store/ci/ci_internal.h"
#include "store/ci/job_runs.h"

namespace wendrix::store {
namespace {

using testing::Ctx;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// Drives the runner store functions against a database holding one user, one repository and one
// pipeline, and checks the results both through the API and by raw SQL. Runners come from a
// registration token that is exchanged for a runner token. Jobs are inserted directly and then
// offered, claimed, logged to and listed. Two tests race claims from several threads, and they
// join those threads before reading any result.
class Runners : public testing::AccountTest {
 protected:
  // The base fixture must be set up first, since signing in needs its store. Repository 1 and
  // pipeline 7 have fixed ids because addJob and several queries name them literally.
  void SetUp() override {
    AccountTest::SetUp();
    ann_ = signIn(1, "ann").ID;
    exec(
        "INSERT INTO repos (id, owner_kind, owner_id, name, default_branch, created_at) "
        "VALUES (1, 'user', ?, 'site', 'main', '2026-01-01T00:00:00Z')",
        {ann_});
    exec(
        "INSERT INTO pipelines (id, repo_id, commit_sha, ref, status, created_at) "
        "VALUES (7, 1, 'c0ffee', 'refs/heads/main', 'created', '2026-01-01T00:00:00Z')");
  }
  // Inserts the job row alone, so no job_runs record exists until an offer, a runner or a claim is
  // written. An empty group means the job shares no resource with others.
  std::int64_t addJob(const std::string& name, const std::string& status = "queued",
                      const std::string& group = "") {
    exec(
        "INSERT INTO jobs (pipeline_id, repo_id, name, stage, position, status, image, script, "
        "needs_json, needs_set, variables_json, artifact_paths, resource_group) "
        "VALUES (7, 1, ?, 'test', 0, ?, 'alpine', 'true', '[]', 0, '{}', '[]', ?)",
        {name, status, group});
    // The row just inserted has the highest id, which holds as long as jobs are added from one
    // thread.
    return std::stoll(one("SELECT MAX(id) FROM jobs"));
  }
  // Goes through both steps, token and registration, as a real runner would. Owner 0 stands for
  // ann. A failure is recorded without stopping the test, and the caller then gets an empty
  // Registered.
  Registered registered(RunnerOwner kind = RunnerOwner::kUser, std::int64_t owner = 0,
                        const std::string& name = "box") {
    auto reg = CreateRunnerRegToken(s(), Ctx(), kind, owner ? owner : ann_, ann_);
    EXPECT_TRUE(reg) << reg.error().Text();
    auto r = RegisterRunner(s(), Ctx(), reg ? *reg : "", name, "v1");
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : Registered{};
  }
  std::int64_t ann_ = 0;
};

TEST_F(Runners, RegistrationTokenRegistersOneRunnerWithinADay) {
  auto reg = CreateRunnerRegToken(s(), Ctx(), RunnerOwner::kGlobal, 0, ann_);
  ASSERT_TRUE(reg) << reg.error().Text();
  EXPECT_THAT(*reg, MatchesRegex("wxrr_[0-9a-f]{64}"));
  // The table keeps the SHA-256 of the token, so the plain text exists only in the returned value.
  EXPECT_EQ(one("SELECT token_hash FROM runner_reg_tokens"), base::Sha256Hex(*reg));

  // Blanks and tabs around the name are trimmed, while the space inside it stays.
  auto first = RegisterRunner(s(), Ctx(), *reg, "  build box \t", "1.2.3");
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_THAT(first->token, MatchesRegex("wxr_[0-9a-f]{64}"));
  EXPECT_EQ(first->runner.OwnerKind, RunnerOwner::kGlobal);
  EXPECT_EQ(first->runner.Name, "build box");
  EXPECT_EQ(first->runner.Version, "1.2.3");
  EXPECT_EQ(one("SELECT created_by FROM runners"), std::to_string(ann_));
  EXPECT_EQ(one("SELECT token_hash FROM runners"), base::Sha256Hex(first->token));
  auto found = RunnerByToken(s(), Ctx(), first->token);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->ID, first->runner.ID);
  EXPECT_TRUE(found->Online(base::Now()));

  // The first registration spent the token, so the same text is refused now and no second runner
  // row appears.
  auto second = RegisterRunner(s(), Ctx(), *reg, "again", "");
  EXPECT_TRUE(!second && second.error().Is(ErrRegistrationToken));
  EXPECT_EQ(second.error().Text(), "registration token invalid or expired");
  EXPECT_EQ(count("runners"), 1);

  auto old = CreateRunnerRegToken(s(), Ctx(), RunnerOwner::kUser, ann_, ann_);
  ASSERT_TRUE(old);
  // The first token is already marked used, so this condition reaches just the new one.
  exec("UPDATE runner_reg_tokens SET expires_at = '2020-01-01T00:00:00Z' WHERE used = 0");
  EXPECT_TRUE(RegisterRunner(s(), Ctx(), *old, "late", "").error().Is(ErrRegistrationToken));
  // An expiry that does not parse counts as expired, not as unlimited.
  exec("UPDATE runner_reg_tokens SET expires_at = 'soon' WHERE used = 0");
  EXPECT_TRUE(RegisterRunner(s(), Ctx(), *old, "late", "").error().Is(ErrRegistrationToken));
  // A refused registration leaves the token unspent.
  EXPECT_EQ(one("SELECT used FROM runner_reg_tokens WHERE expires_at = 'soon'"), "0");
  EXPECT_EQ(count("runners"), 1);
}

TEST_F(Runners, RegisteredNames) {
  struct Case {
    std::string name, in, want;
  };
  // Registration repairs names instead of refusing them: a blank one becomes "runner" and a long
  // one is cut to at most 80 bytes. In the last case 79 + 2 = 81 bytes, so the whole character
  // goes and 79 remain.
  const Case kCases[] = {
      {"blank", "   ", "runner"},
      {"long ASCII", std::string(100, 'a'), std::string(80, 'a')},
      // 79 letters and a two-byte character: the character does not fit whole.
      {"cut before a character", std::string(79, 'a') + "é", std::string(79, 'a')},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(registered(RunnerOwner::kUser, 0, c.in).runner.Name, c.want) << c.name;
}

TEST_F(Runners, OnlineWindow) {
  base::Time now = base::ParseStoredTime("2026-12-14T12:00:00Z");
  struct Case {
    std::string name;
    int seen_ago;  // Seconds; -1: never.
    bool revoked, paused, draining, want;
  };
  // The window is open at its far end: 89 seconds is online, 90 is not. Revocation overrides a
  // recent contact, while pausing and draining leave the runner online.
  const Case kCases[] = {
      {"89 seconds", 89, false, false, false, true}, {"90 seconds", 90, false, false, false, false},
      {"revoked", 1, true, false, false, false},     {"paused", 10, false, true, false, true},
      {"draining", 10, false, false, true, true},    {"never seen", -1, false, false, false, false},
  };
  for (const auto& c : kCases) {
    Runner r;
    // The zero time stands for a runner that has never made contact.
    r.LastSeen = c.seen_ago < 0 ? base::Time{} : now - std::chrono::seconds(c.seen_ago);
    r.Revoked = c.revoked;
    r.Paused = c.paused;
    r.Draining = c.draining;
    EXPECT_EQ(r.Online(now), c.want) << c.name;
  }
}

TEST_F(Runners, ContactRevocationAndChanges) {
  auto r = registered();
  // Moves the last contact far back so that the next touch makes a visible difference even within
  // the same second.
  exec("UPDATE runners SET last_seen = '2020-01-01T00:00:00Z'");
  // An empty version keeps the stored one and still refreshes last_seen.
  ASSERT_TRUE(TouchRunner(s(), Ctx(), r.runner.ID, ""));
  EXPECT_EQ(one("SELECT version FROM runners"), "v1");
  EXPECT_NE(one("SELECT last_seen FROM runners"), "2020-01-01T00:00:00Z");
  ASSERT_TRUE(TouchRunner(s(), Ctx(), r.runner.ID, "v2"));
  EXPECT_EQ(one("SELECT version FROM runners"), "v2");
  ASSERT_TRUE(SetRunnerDraining(s(), Ctx(), r.runner.ID, true));
  EXPECT_TRUE(RunnerByToken(s(), Ctx(), r.token)->Draining);

  // Another owner's view of the runner changes nothing.
  EXPECT_TRUE(
      RevokeRunner(s(), Ctx(), RunnerOwner::kGroup, ann_, r.runner.ID).error().Is(ErrNotFound));
  // Kind and id must both match the owner. The call above has ann's id under the wrong kind, this
  // one the right kind with another id.
  EXPECT_TRUE(UpdateRunner(s(), Ctx(), RunnerOwner::kUser, ann_ + 1, r.runner.ID, "x", true)
                  .error()
                  .Is(ErrNotFound));
  // A bad name writes nothing, the paused flag included.
  auto bad =
      UpdateRunner(s(), Ctx(), RunnerOwner::kUser, ann_, r.runner.ID, std::string(81, 'a'), true);
  EXPECT_TRUE(!bad && bad.error().Is(ErrRunnerName));
  // Joins both columns into one value: paused is still 0 and the name still "box". Unlike
  // registration, an update refuses 81 letters instead of cutting them.
  EXPECT_EQ(one("SELECT paused || name FROM runners"), "0box");
  auto good = UpdateRunner(s(), Ctx(), RunnerOwner::kUser, ann_, r.runner.ID, " big box ", true);
  ASSERT_TRUE(good) << good.error().Text();
  EXPECT_EQ(good->Name, "big box");
  EXPECT_TRUE(good->Paused);

  auto listed = ListRunners(s(), Ctx(), RunnerOwner::kUser, ann_);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1u);
  ASSERT_TRUE(RevokeRunner(s(), Ctx(), RunnerOwner::kUser, ann_, r.runner.ID));
  // Revoking twice succeeds, so a repeated request is harmless.
  ASSERT_TRUE(RevokeRunner(s(), Ctx(), RunnerOwner::kUser, ann_, r.runner.ID)) << "again";
  EXPECT_TRUE(ListRunners(s(), Ctx(), RunnerOwner::kUser, ann_)->empty());
  EXPECT_TRUE(RunnerByToken(s(), Ctx(), r.token).error().Is(ErrNotFound));
  // Revocation keeps the row: lookup by id still finds it, though the owner's list and the token
  // lookup no longer do.
  auto byID = RunnerByID(s(), Ctx(), r.runner.ID);
  ASSERT_TRUE(byID);
  EXPECT_TRUE(byID->Revoked);
  EXPECT_FALSE(byID->Online(base::Now()));
  // A revoked runner cannot be changed even by its owner. The nullopt passes no new name.
  EXPECT_TRUE(UpdateRunner(s(), Ctx(), RunnerOwner::kUser, ann_, r.runner.ID, std::nullopt, false)
                  .error()
                  .Is(ErrNotFound));
}

TEST_F(Runners, PreferencesAndOptIns) {
  EXPECT_EQ(UserRunnerPref(s(), Ctx(), ann_), RunnerPref::kBuiltinFirst);
  ASSERT_TRUE(SetUserRunnerPref(s(), Ctx(), ann_, "own_first"));
  EXPECT_EQ(UserRunnerPref(s(), Ctx(), ann_), RunnerPref::kOwnFirst);
  // Matching is case-sensitive, and an unknown value is not an error: it is stored as the default
  // and replaces the earlier own_first.
  ASSERT_TRUE(SetUserRunnerPref(s(), Ctx(), ann_, "OWN_FIRST"));
  EXPECT_EQ(one("SELECT runner_pref FROM users WHERE id = ?", {ann_}), "builtin_first");
  // A user that does not exist gets the default preference too.
  EXPECT_EQ(UserRunnerPref(s(), Ctx(), 999), RunnerPref::kBuiltinFirst);

  exec(
      "INSERT INTO groups (id, path, name, created_by, created_at) "
      "VALUES (5, 'team', 'team', ?, '2026-01-01T00:00:00Z')",
      {ann_});
  EXPECT_FALSE(GroupBuiltinFirst(s(), Ctx(), 5));
  ASSERT_TRUE(SetGroupBuiltinFirst(s(), Ctx(), 5, true));
  EXPECT_TRUE(GroupBuiltinFirst(s(), Ctx(), 5));
  EXPECT_FALSE(GroupBuiltinFirst(s(), Ctx(), 6));

  // User 3 opts in twice but is listed once, and the ids come back ascending whatever the order of
  // insertion.
  for (std::int64_t u : {9, 3, 3}) ASSERT_TRUE(SetRunnerOptIn(s(), Ctx(), 5, u, true));
  EXPECT_THAT(*RunnerOptIns(s(), Ctx(), 5), ElementsAre(3, 9));
  // The second removal finds nothing to remove and still succeeds.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(SetRunnerOptIn(s(), Ctx(), 5, 9, false));
  EXPECT_THAT(*RunnerOptIns(s(), Ctx(), 5), ElementsAre(3));
}

TEST_F(Runners, OfferInstantsKeepTheirFraction) {
  std::int64_t job = addJob("unit");
  using namespace std::chrono;
  // The parsed time has whole seconds; converting it to the system clock's time point makes room
  // for the fractions added below.
  auto noon = system_clock::time_point(sys_seconds(base::ParseStoredTime("2026-12-14T12:00:00Z")));
  struct Case {
    std::string name;
    system_clock::time_point at;
    std::string stored;
  };
  // The stored text drops trailing zeros, so 250 ms becomes .25, and a whole second has no
  // fraction at all. The one-nanosecond case needs a system clock with nanosecond ticks.
  const Case kCases[] = {
      {"quarter", noon + milliseconds(250), "2026-12-14T12:00:00.25Z"},
      {"whole", noon, "2026-12-14T12:00:00Z"},
      {"nanosecond", noon + nanoseconds(1), "2026-12-14T12:00:00.000000001Z"},
  };
  for (const auto& c : kCases) {
    // Each round offers the same job again, so a later offer replaces the earlier instant in the
    // job's record.
    ASSERT_TRUE(SetJobOffer(s(), Ctx(), job, 2, c.at));
    EXPECT_EQ(one("SELECT offer_at FROM job_runs WHERE job_id = ?", {job}), c.stored) << c.name;
    auto run = JobRunOf(s(), Ctx(), job);
    EXPECT_EQ(run.OfferAt, c.at) << c.name;
    EXPECT_EQ(run.OfferTier, 2) << c.name;
  }
  ASSERT_TRUE(SetJobRunner(s(), Ctx(), job, 0, "Built-in"));
  EXPECT_EQ(JobRunOf(s(), Ctx(), job).RunnerName, "Built-in");
  EXPECT_EQ(JobRunOf(s(), Ctx(), job).OfferTier, 2) << "the offer stays";
  // Clearing resets the offer instant to the zero time and leaves the runner's name alone.
  ASSERT_TRUE(ClearJobOffer(s(), Ctx(), job));
  EXPECT_EQ(JobRunOf(s(), Ctx(), job).OfferAt, system_clock::time_point{});
  EXPECT_EQ(JobRunOf(s(), Ctx(), job).RunnerName, "Built-in");
  EXPECT_EQ(JobRunOf(s(), Ctx(), job + 100).RunnerName, "") << "no row: the zero record";
}

TEST_F(Runners, ClaimIsExclusiveAndKeepsTheTier) {
  std::int64_t job = addJob("unit");
  ASSERT_TRUE(SetJobOffer(s(), Ctx(), job, 1, std::chrono::system_clock::now()));
  auto offered = OfferedJobs(s(), Ctx());
  ASSERT_TRUE(offered);
  ASSERT_EQ(offered->jobs.size(), 1u);
  EXPECT_EQ(offered->runs[job].OfferTier, 1);

  // Many claims at once: exactly one wins, and the record names it.
  constexpr int kClaimers = 6;
  // Holds int, not bool: a vector of bool packs its elements into shared words, and threads
  // writing neighbouring elements would race.
  std::vector<int> won(kClaimers, 0);
  {
    // The threads join when this vector goes out of scope, so the closing brace must come before
    // won is read.
    std::vector<std::jthread> claimers;
    for (int i = 0; i < kClaimers; ++i)
      claimers.emplace_back([&, i] {
        // An error counts as a lost claim, just like a plain false.
        auto r = ClaimJob(s(), Ctx(), job, 10 + i, "box" + std::to_string(i));
        won[static_cast<std::size_t>(i)] = r && *r ? 1 : 0;
      });
  }
  // Without a winner this would be 6, and the count on the next line reports that case.
  int winner = static_cast<int>(std::find(won.begin(), won.end(), 1) - won.begin());
  EXPECT_EQ(std::count(won.begin(), won.end(), 1), 1);
  auto run = JobRunOf(s(), Ctx(), job);
  EXPECT_EQ(run.RunnerID, 10 + winner);
  EXPECT_EQ(run.OfferTier, 1);
  // The claim ends the offer by resetting its instant, but the tier stays as a record of how the
  // job was offered.
  EXPECT_EQ(run.OfferAt, std::chrono::system_clock::time_point{});
  EXPECT_TRUE(OfferedJobs(s(), Ctx())->jobs.empty());
  EXPECT_EQ(one("SELECT status FROM jobs WHERE id = ?", {job}), "running");
  // Claiming the job also moves its pipeline from created to running.
  EXPECT_EQ(one("SELECT status FROM pipelines WHERE id = 7"), "running");

  auto held = RemoteRunningJobs(s(), Ctx());
  ASSERT_TRUE(held);
  ASSERT_EQ(held->size(), 1u);
  EXPECT_EQ((*held)[0].RunnerID, 10 + winner);
  EXPECT_EQ((*held)[0].job.ID, job);
  EXPECT_TRUE(JobForRunner(s(), Ctx(), 10 + winner, job));
  // Picks a different claimer and wraps around: if 5 won, (5 + 1) % 6 gives 0, so runner 10 asks
  // and is refused.
  EXPECT_TRUE(JobForRunner(s(), Ctx(), 10 + (winner + 1) % kClaimers, job).error().Is(ErrNotFound));
  EXPECT_TRUE(RunnerRunsRepo(s(), Ctx(), 10 + winner, 1));
  // Runner id 0 marks the built-in runner. The job is still running, yet asking as runner 0 must
  // not find it.
  ASSERT_TRUE(SetJobRunner(s(), Ctx(), job, 0, "Built-in"));
  EXPECT_TRUE(JobForRunner(s(), Ctx(), 0, job).error().Is(ErrNotFound)) << "the built-in runner";
}

TEST_F(Runners, ClaimsNeverRunTwoJobsOfOneResourceGroup) {
  std::int64_t a = addJob("a", "queued", "deploy");
  std::int64_t b = addJob("b", "queued", "deploy");
  std::int64_t other = addJob("c", "queued", "");
  bool won_a = false, won_b = false;
  {
    // Each thread writes its own flag, and both are joined at the end of the block. A claim that
    // returns an error counts as lost.
    std::jthread ta([&] { won_a = ClaimJob(s(), Ctx(), a, 1, "one").value_or(false); });
    std::jthread tb([&] { won_b = ClaimJob(s(), Ctx(), b, 2, "two").value_or(false); });
  }
  EXPECT_NE(won_a, won_b) << "exactly one job of the group runs";
  EXPECT_EQ(one("SELECT COUNT(*) FROM jobs WHERE resource_group = 'deploy' AND status = "
                "'running'"),
            "1");
  std::int64_t loser = won_a ? b : a;
  EXPECT_EQ(one("SELECT COUNT(*) FROM job_runs WHERE job_id = ?", {loser}), "0")
      << "a lost claim writes nothing";
  EXPECT_TRUE(*ClaimJob(s(), Ctx(), other, 1, "one")) << "no group: no wait";
  // Only a running job blocks its group, so finishing the winner lets the loser be claimed, with
  // no new offer needed.
  exec("UPDATE jobs SET status = 'success' WHERE id = ?", {won_a ? a : b});
  EXPECT_TRUE(*ClaimJob(s(), Ctx(), loser, 2, "two")) << "the group is free again";
}

TEST_F(Runners, OnlyTheHoldingRunnerAppendsToARunningJob) {
  std::int64_t job = addJob("unit");
  ASSERT_TRUE(*ClaimJob(s(), Ctx(), job, 4, "box"));
  // The inner value tells whether the text was taken: a refusal is a successful call that returns
  // false.
  EXPECT_TRUE(*AppendRunnerLog(s(), Ctx(), 4, job, "one\n"));
  EXPECT_FALSE(*AppendRunnerLog(s(), Ctx(), 5, job, "thief\n"));
  // Runner 4 still holds the job's record here, so it is the finished status alone that causes the
  // next refusal.
  exec("UPDATE jobs SET status = 'success' WHERE id = ?", {job});
  EXPECT_FALSE(*AppendRunnerLog(s(), Ctx(), 4, job, "late\n"));
  EXPECT_EQ(
      one("SELECT " + std::string(detail::kJobLogExpr) + " FROM jobs j WHERE j.id = ?", {job}),
      "one\n");
}

TEST_F(Runners, HistoryLimits) {
  // 105 jobs are more than the largest accepted limit, so a result of 100 comes from the limit and
  // not from a lack of rows.
  for (int i = 0; i < 105; ++i) {
    std::int64_t job = addJob("j" + std::to_string(i), "success");
    ASSERT_TRUE(SetJobRunner(s(), Ctx(), job, 3, "box"));
  }
  struct Case {
    int limit;
    std::size_t want;
  };
  // Limits outside the range fall back to 20 and are not clamped: 101 gives 20, while 100 is still
  // accepted.
  for (const Case& c : {Case{0, 20}, Case{101, 20}, Case{100, 100}, Case{5, 5}}) {
    auto jobs = RunnerJobs(s(), Ctx(), 3, c.limit);
    ASSERT_TRUE(jobs);
    EXPECT_EQ(jobs->size(), c.want) << c.limit;
  }
  auto newest = RunnerJobs(s(), Ctx(), 3, 2);
  EXPECT_GT((*newest)[0].JobID, (*newest)[1].JobID);
  EXPECT_EQ((*newest)[0].Status, JobStatus::kSuccess);
  // These jobs were inserted as finished without a start time, which reads back as the zero time.
  EXPECT_TRUE(base::IsZero((*newest)[0].StartedAt));
}

}  // namespace
}  // namespace wendrix::store
