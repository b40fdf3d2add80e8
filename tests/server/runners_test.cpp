// Separate runners through the whole handler: the runner protocol against a CI runner over the
// test's store (tokens, the long poll with a short window, log, artifacts, finish), the forms
// of the account, group and admin pages with the token shown once, and the management API.
#include "server/runners/runners.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "base/files.h"
#include "base/strings.h"
#include "http/form.h"
#include "runner/remote.h"
#include "runner/runner.h"
#include "server/ci/ci_area.h"
#include "server/runners/runner_protocol.h"
#include "site.h"
#include "store/ci/artifacts.h"
#include "store/ci/job_runs.h"
#include "store/ci/job_tokens.h"
#include "store/ci/jobs.h"
#include "store/ci/pipelines.h"
#include "store/ci/runners.h"
#include "store/groups.h"
#include "store/members.h"
#include "store/repos.h"
#include "store/tokens.h"
#include "store/users.h"
#include "support/backup_double.h"
#include "support/zerobomb.h"

namespace wendrix::server::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using json = nlohmann::json;

// Set during static initialisation, ahead of the test bodies. LC_CTYPE alone changes, so number
// formatting stays as it was; where the locale is missing, setlocale returns null and changes
// nothing.
const bool kLocale = std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr;

// A gzip tar of regular files, names as given (our own writer never makes unsafe ones).
std::string tarOf(const std::vector<std::pair<std::string, std::string>>& files) {
  std::vector<wendrix::testing::ArchiveEntry> entries;
  for (const auto& [name, content] : files) entries.push_back({name, content});
  return wendrix::testing::MakeTarGz(entries);
}

std::string messageOf(const http::Recorder& w) {
  // Parsing without exceptions gives a discarded value for broken text, which is no object, so the
  // raw body comes back and a failed check prints what the server really sent.
  auto v = json::parse(w.Body(), nullptr, false);
  return v.is_object() && v.contains("message") ? v["message"].get<std::string>() : w.Body();
}

// A site with CI on: its runner over the site's store and a storage folder of the test, the
// hand-off to separate runners, a repository of ann with one pipeline.
class Runners : public ::testing::Test {
 protected:
  // dir_ is declared before site_, so the folder exists by the time the site takes its path as
  // storage.
  Runners() : site_(Options{.storage = dir_.path()}) {
    ci_ = std::make_shared<runner::Runner>();
    ci_->Store = &site_.Store();
    ci_->Storage = dir_.path();
    ci_->BaseURL = "http://127.0.0.1:3000";
    ci_->Rows = runner::StoreRows(site_.Store());
    ci_->Separate = std::make_shared<runner::Remote>(*ci_);
    ciArea(site_.srv).Runner = ci_;
    // A poll that finds nothing ends after about 300 ms, in steps of 50 ms, which keeps the tests
    // for an empty answer short. Tests that need another window set it themselves.
    runnersArea(site_.srv).PollWindow = std::chrono::milliseconds(300);
    runnersArea(site_.srv).PollStep = std::chrono::milliseconds(50);
    annS_ = site_.SignIn("ann", base::Now() + std::chrono::hours(24));
    bobS_ = site_.SignIn("bob", base::Now() + std::chrono::hours(24));
    ann_ = *store::UserByUsername(site_.Store(), Ctx(), "ann");
    bob_ = *store::UserByUsername(site_.Store(), Ctx(), "bob");
    auto repo = store::CreateRepo(site_.Store(), Ctx(), store::RepoOwner::kUser, ann_.ID, "app", "",
                                  "main", "private");
    // EXPECT and not ASSERT, because googletest's fatal assertions return from the function and
    // cannot be used in a constructor.
    EXPECT_TRUE(repo) << repo.error().Text();
    repo_ = *repo;
  }

  // A runner registered for the owner; its record and token.
  store::Registered registered(store::RunnerOwner kind, std::int64_t owner,
                               const std::string& name) {
    // Takes the same two steps as a real registration: a registration token is made for the owner,
    // then traded for a runner with a token of its own. Global runners pass 0 as owner. A failing
    // step marks the test as failed and leaves a default record.
    auto reg = store::CreateRunnerRegToken(site_.Store(), Ctx(), kind, owner, ann_.ID);
    EXPECT_TRUE(reg) << reg.error().Text();
    auto made = store::RegisterRunner(site_.Store(), Ctx(), reg.value_or(""), name, "v1");
    EXPECT_TRUE(made) << made.error().Text();
    return made.value_or(store::Registered{});
  }

  // A queued job of ann's repository offered to the first tier (global runners come first).
  store::Job offeredJob(const std::string& name, std::vector<std::string> artifacts = {},
                        bool protect = false) {
    // Builds a pipeline of exactly one job, so the job can be picked out by its position. The
    // commit id is forty times the letter a.
    store::NewJob nj;
    nj.Name = name;
    nj.Stage = "test";
    nj.Script = "true";
    nj.ArtifactPaths = std::move(artifacts);
    nj.DoNotInterrupt = protect;
    auto p = store::CreatePipeline(site_.Store(), Ctx(), repo_.ID, std::string(40, 'a'),
                                   "refs/heads/main", "push", "ann", "t", {nj});
    EXPECT_TRUE(p) << p.error().Text();
    auto jobs = store::JobsByPipeline(site_.Store(), Ctx(), *p);
    EXPECT_TRUE(jobs && jobs->size() == 1u);
    store::Job j = (*jobs)[0];
    // The status is written straight to the table, so the job counts as queued without the
    // runner's own loop having to run.
    EXPECT_TRUE(
        site_.Store().Exec(Ctx(), "UPDATE jobs SET status = 'queued' WHERE id = ?", {j.ID}));
    // Tier 0, offered from now on. Tests that want a user's own runner to claim the job move the
    // offer to tier 1 afterwards.
    EXPECT_TRUE(
        store::SetJobOffer(site_.Store(), Ctx(), j.ID, 0, std::chrono::system_clock::now()));
    // This copy was read before the two updates, so its status is out of date. Use it for the id
    // and read the current state through job().
    return j;
  }

  // Reads the row afresh on each call, which is how the tests see what a request changed. A job
  // that cannot be read fails the test and gives a default record.
  store::Job job(std::int64_t id) {
    auto j = store::JobByID(site_.Store(), Ctx(), repo_.ID, id);
    EXPECT_TRUE(j) << j.error().Text();
    return j.value_or(store::Job{});
  }

  // Sends a request as an API client or runner would, with a bearer token and no session cookie. A
  // body without a content type is sent as JSON; the log and artifact calls pass their own type in
  // the extra headers, which is then kept.
  std::unique_ptr<http::Recorder> call(const std::string& method, const std::string& target,
                                       const std::string& token, const std::string& body = "",
                                       http::Headers more = {}) {
    if (!token.empty()) more.Add("Authorization", "Bearer " + token);
    if (!body.empty() && !more.Has("Content-Type")) more.Add("Content-Type", "application/json");
    return site_.Do(method, target, more, body);
  }

  // Claims the job for the runner through the long poll.
  std::int64_t claim(const std::string& token) {
    auto w = call("POST", "/api/v1/runner/jobs/request", token);
    EXPECT_EQ(w->Code(), 200) << w->Body();
    // An answer without a job_id gives 0, so the caller's comparison with the expected id fails.
    return json::parse(w->Body(), nullptr, false).value("job_id", std::int64_t{0});
  }

  // Declared first, so the folder is made before the site that stores in it and removed after the
  // site is gone.
  wendrix::testing::TempDir dir_;
  Site site_;
  // Shared with the CI area. A test turns CI off by clearing the area's pointer, and this one
  // still holds the runner then.
  std::shared_ptr<runner::Runner> ci_;
  store::Session annS_, bobS_;
  store::User ann_, bob_;
  store::Repo repo_;
};

TEST_F(Runners, TheTokenOfTheCallDecides) {
  auto box = registered(store::RunnerOwner::kUser, ann_.ID, "box");
  auto reg = store::CreateRunnerRegToken(site_.Store(), Ctx(), store::RunnerOwner::kUser, ann_.ID,
                                         ann_.ID);
  ASSERT_TRUE(reg);
  // The header is sent exactly as written, so these cases go through site_.Do and not through
  // call(), which would build the header itself.
  struct Case {
    std::string name, header;
    int want;
  };
  const Case kCases[] = {
      {"scheme in capitals, blanks around the token", "BEARER   " + box.token + "  ", 200},
      {"scheme in lower case", "bearer " + box.token, 200},
      {"another scheme", "Token " + box.token, 401},
      {"no blank after the scheme", "Bearer" + box.token, 401},
      {"a registration token", "Bearer " + *reg, 401},
      {"nothing", "", 401},
  };
  for (const auto& c : kCases) {
    http::Headers h;
    if (!c.header.empty()) h.Add("Authorization", c.header);
    // Refused calls send another version than accepted ones. The stored version is checked after
    // the loop, so a refused call that still wrote to the record would leave "forged" there.
    h.Add("X-Runner-Version", c.want == 200 ? "v2" : "forged");
    auto w = site_.Do("POST", "/api/v1/runner/heartbeat", h);
    EXPECT_EQ(w->Code(), c.want) << c.name << ": " << w->Body();
    if (c.want == 401) {
      EXPECT_EQ(messageOf(*w), "invalid runner token") << c.name;
    }
  }
  auto stored = store::RunnerByID(site_.Store(), Ctx(), box.runner.ID);
  EXPECT_EQ(stored->Version, "v2");
  EXPECT_FALSE(base::IsZero(stored->LastSeen));

  // Revoked: refused at once. With CI off a good token hears 503, a bad one still 401.
  auto other = registered(store::RunnerOwner::kUser, ann_.ID, "other");
  ASSERT_TRUE(
      store::RevokeRunner(site_.Store(), Ctx(), store::RunnerOwner::kUser, ann_.ID, box.runner.ID));
  // Nothing waits for a timeout: the same token worked in the loop above and fails on the first
  // call after the revocation.
  EXPECT_EQ(call("POST", "/api/v1/runner/heartbeat", box.token)->Code(), 401);
  ciArea(site_.srv).Runner = nullptr;
  auto off = call("POST", "/api/v1/runner/heartbeat", other.token);
  EXPECT_EQ(off->Code(), 503);
  EXPECT_EQ(messageOf(*off), "CI is disabled on this server");
  // The token is checked before the CI switch, so a revoked runner learns nothing about whether CI
  // is on.
  EXPECT_EQ(call("POST", "/api/v1/runner/heartbeat", box.token)->Code(), 401);
  // Registration works without CI, once per token.
  auto reg2 = store::CreateRunnerRegToken(site_.Store(), Ctx(), store::RunnerOwner::kUser, ann_.ID,
                                          ann_.ID);
  // Three clean-ups in one body: the blanks around the token are dropped, a name of blanks becomes
  // "runner", and a version of 200 characters is cut to 128.
  const std::string body = R"({"token": "  )" + *reg2 + R"(  ", "name": "  ", "version": ")" +
                           std::string(200, 'v') + R"("})";
  // No bearer token here: the registration token in the body is what lets the caller in.
  auto first = call("POST", "/api/v1/runners/register", "", body);
  ASSERT_EQ(first->Code(), 201) << first->Body();
  auto made = json::parse(first->Body());
  EXPECT_EQ(made["name"], "runner");
  EXPECT_THAT(made["token"].get<std::string>(), StartsWith("wxr_"));
  EXPECT_EQ(store::RunnerByID(site_.Store(), Ctx(), made["id"])->Version.size(), 128u);
  // The same body a second time fails because the first call used the token up.
  auto again = call("POST", "/api/v1/runners/register", "", body);
  EXPECT_EQ(again->Code(), 403);
  EXPECT_EQ(messageOf(*again), "registration token invalid or expired");
  // Without a body the request fails as bad JSON with 400, not as a bad token with 403.
  auto empty = call("POST", "/api/v1/runners/register", "");
  EXPECT_EQ(empty->Code(), 400);
  EXPECT_EQ(messageOf(*empty), "invalid JSON");
}

TEST_F(Runners, HeartbeatRenamesDrainsAndTellsThePause) {
  auto box = registered(store::RunnerOwner::kUser, ann_.ID, "box");
  auto w = call("POST", "/api/v1/runner/heartbeat", box.token);
  ASSERT_EQ(w->Code(), 200);
  // The whole body is compared, so the order of the keys and the newline at the end are part of
  // what is checked.
  EXPECT_EQ(w->Body(), R"({"id":)" + std::to_string(box.runner.ID) +
                           R"(,"name":"box","paused":false})" + "\n");
  w = call("POST", "/api/v1/runner/heartbeat", box.token, R"({"name": "  cube  "})");
  EXPECT_EQ(json::parse(w->Body())["name"], "cube");
  // A name that is too long does not fail the heartbeat: the answer is still 200, and the earlier
  // name "cube" stays.
  w = call("POST", "/api/v1/runner/heartbeat", box.token,
           R"({"name": ")" + std::string(64, 'n') + R"("})");
  EXPECT_EQ(w->Code(), 200);
  EXPECT_EQ(json::parse(w->Body())["name"], "cube") << "64 bytes is too long for a heartbeat";
  // The empty optional leaves the name alone, and true sets the pause.
  ASSERT_TRUE(store::UpdateRunner(site_.Store(), Ctx(), store::RunnerOwner::kUser, ann_.ID,
                                  box.runner.ID, std::nullopt, true));
  // One call tests both directions: the answer tells the runner that it is paused, and the
  // request's draining flag ends up in the store.
  w = call("POST", "/api/v1/runner/heartbeat", box.token, R"({"draining": true})");
  EXPECT_EQ(json::parse(w->Body())["paused"], true);
  EXPECT_TRUE(store::RunnerByID(site_.Store(), Ctx(), box.runner.ID)->Draining);
}

TEST_F(Runners, TheLongPollHandsOutAnOfferedJobOrNothing) {
  // A global runner, because offeredJob offers to the first tier, where global runners come first.
  auto global = registered(store::RunnerOwner::kGlobal, 0, "everyone");
  auto w = call("POST", "/api/v1/runner/jobs/request", global.token);
  EXPECT_EQ(w->Code(), 204) << "nothing offered within the window";
  EXPECT_EQ(w->Body(), "");

  // A job offered while the runner waits reaches it within a step.
  runnersArea(site_.srv).PollWindow = std::chrono::seconds(20);
  std::int64_t offered = 0;
  // The offer comes 100 ms after the thread starts, while the request is meant to be waiting
  // already. The window is 20 seconds, so a slow machine still gets the job within it.
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    offered = offeredJob("unit").ID;
  });
  w = call("POST", "/api/v1/runner/jobs/request", global.token);
  // Joined before the first ASSERT, since leaving the test with a running thread object would end
  // the whole program. The join also makes it valid to read the id the thread wrote.
  later.join();
  ASSERT_EQ(w->Code(), 200) << w->Body();
  // The plain json type sorts its keys, while ordered_json keeps the order of the text. Only so
  // can the check below tell that job_id comes first.
  auto pay = nlohmann::ordered_json::parse(w->Body());
  EXPECT_EQ(pay["job_id"], offered);
  EXPECT_EQ(pay.begin().key(), "job_id");
  EXPECT_EQ(job(offered).Status, store::JobStatus::kRunning);

  // A draining runner is never offered a job.
  offeredJob("next");
  // This poll is meant to run out, so the 20 seconds from above would be spent in full.
  runnersArea(site_.srv).PollWindow = std::chrono::milliseconds(200);
  call("POST", "/api/v1/runner/heartbeat", global.token, R"({"draining": true})");
  EXPECT_EQ(call("POST", "/api/v1/runner/jobs/request", global.token)->Code(), 204);
}

TEST_F(Runners, LogArtifactsAndFinishOfAJob) {
  auto global = registered(store::RunnerOwner::kGlobal, 0, "everyone");
  // Both runners are global, so the kind of runner cannot be what tells them apart: the stranger
  // is refused because it does not hold the job, and hears 404 as for a job that does not exist.
  auto stranger = registered(store::RunnerOwner::kGlobal, 0, "stranger");
  auto j = offeredJob("build", {"out/app.txt"});
  ASSERT_EQ(claim(global.token), j.ID);
  const std::string base = "/api/v1/runner/jobs/" + std::to_string(j.ID);

  EXPECT_EQ(call("POST", base + "/log", stranger.token, "x\n")->Code(), 404);
  EXPECT_EQ(messageOf(*call("POST", base + "/log", stranger.token, "x\n")), "job not found");
  // A 5 MiB post keeps its first 4 MiB.
  std::string big(5 << 20, 'a');
  // A newline ends each block of 1024 bytes, at 1023, 2047 and so on, so the log is made of lines.
  // 5 MiB are 5242880 bytes, of which 4194304 are kept.
  for (std::size_t i = 1023; i < big.size(); i += 1024) big[i] = '\n';
  // The content type is given here because call() would otherwise mark the log as JSON.
  auto w = call("POST", base + "/log", global.token, big, {{"Content-Type", "text/plain"}});
  ASSERT_EQ(w->Code(), 200) << w->Body();
  EXPECT_EQ(w->Body(), "{\"cancel\":false}\n");
  EXPECT_EQ(job(j.ID).Log.size(), std::size_t{4 << 20});

  auto put = [&](const std::string& tar) {
    return call("PUT", base + "/artifacts", global.token, tar,
                {{"Content-Type", "application/gzip"}});
  };
  // The undeclared file is left out without an error; the upload succeeds with the one declared
  // path.
  w = put(tarOf({{"out/app.txt", "built\n"}, {"secret.txt", "not declared"}}));
  ASSERT_EQ(w->Code(), 200) << w->Body();
  auto arts = store::ListArtifacts(site_.Store(), Ctx(), j.ID);
  ASSERT_TRUE(arts);
  ASSERT_EQ(arts->size(), 1u);
  EXPECT_EQ((*arts)[0].Path, "out/app.txt");
  EXPECT_EQ(put(tarOf({{"out/app.txt", "again\n"}}))->Code(), 400) << "once per run";

  // A refused archive is the run's one upload too: it cannot be sent again and again.
  for (const std::string bad : {"../x", "/etc/x"}) {
    // Each path needs a job of its own, because the refused archive uses up that job's upload.
    auto u = offeredJob("unsafe", {"out/app.txt"});
    ASSERT_EQ(claim(global.token), u.ID);
    const std::string target = "/api/v1/runner/jobs/" + std::to_string(u.ID) + "/artifacts";
    w = call("PUT", target, global.token, tarOf({{bad, "no"}}),
             {{"Content-Type", "application/gzip"}});
    EXPECT_EQ(w->Code(), 400) << bad;
    EXPECT_THAT(messageOf(*w), StartsWith("bad archive: unsafe path")) << bad;
    // This archive would be fine by itself, with just the declared file in it. It is refused
    // because of the attempt before it, as the message shows.
    w = call("PUT", target, global.token, tarOf({{"out/app.txt", "fine\n"}}),
             {{"Content-Type", "application/gzip"}});
    EXPECT_EQ(w->Code(), 400) << bad;
    EXPECT_EQ(messageOf(*w), "artifacts already uploaded for this run") << bad;
    EXPECT_TRUE(store::ListArtifacts(site_.Store(), Ctx(), u.ID)->empty()) << bad;
  }

  // Another job whose upload lacks its declared file.
  auto k = offeredJob("pack", {"out/pkg.tar"});
  ASSERT_EQ(claim(global.token), k.ID);
  // An undeclared file is skipped, as above, but here nothing declared is left, and that fails the
  // upload with a message naming the missing path.
  w = call("PUT", "/api/v1/runner/jobs/" + std::to_string(k.ID) + "/artifacts", global.token,
           tarOf({{"other.txt", "skipped"}}), {{"Content-Type", "application/gzip"}});
  EXPECT_EQ(w->Code(), 400) << "the declared file is missing";
  EXPECT_THAT(messageOf(*w), HasSubstr("out/pkg.tar"));

  // Finish: an empty body is no document; a canceled job stays canceled.
  EXPECT_EQ(call("POST", base + "/finish", global.token)->Code(), 400);
  ASSERT_TRUE(store::CancelJob(site_.Store(), Ctx(), j.ID));
  // Taken after the cancel and before the late post, so the comparison at the end shows that
  // "late" was not added.
  const std::string log = job(j.ID).Log;
  w = call("POST", base + "/log", global.token, "late\n");
  // The log call is how a running job hears of its cancellation: the same answer said false before
  // the cancel.
  EXPECT_EQ(w->Body(), "{\"cancel\":true}\n");
  // The runner gets a plain success, so it can end its work normally, while the stored status
  // stays canceled.
  w = call("POST", base + "/finish", global.token, R"({"status": "success"})");
  EXPECT_EQ(w->Code(), 200);
  EXPECT_EQ(w->Body(), "{\"ok\":true}\n");
  EXPECT_EQ(job(j.ID).Status, store::JobStatus::kCanceled);
  EXPECT_EQ(job(j.ID).Log, log);
  EXPECT_EQ(call("GET", base + "/inputs", global.token)->Code(), 409);
  // While the job ran, a second upload got 400 for being the second. Now it gets 409, so the job's
  // state is looked at before the used upload.
  EXPECT_EQ(put(tarOf({{"out/app.txt", "x"}}))->Code(), 409);
}

// The body of an upload as a runner streams it, counting what the server took.
class CountingBody : public http::Reader {
 public:
  // Keeps references to the bomb and the counter, so both must outlive the request that owns this
  // reader. stop is the number of bytes after which reading fails.
  CountingBody(wendrix::testing::ZeroBomb& bomb, std::int64_t& taken, std::int64_t stop)
      : bomb_(bomb), taken_(taken), stop_(stop) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    // A runner that gives up: keeps the test short should the server read on regardless.
    if (taken_ >= stop_) return Fail(Error("the runner stopped sending"));
    // A new piece is fetched only when the last one is used up. A piece of 10 bytes read with a
    // buffer of 4 goes out as 4, 4 and 2.
    if (piece_.empty()) piece_ = bomb_.Next();
    n = std::min(n, piece_.size());
    std::memcpy(buf, piece_.data(), n);
    piece_.remove_prefix(n);
    // Counts what was handed over, not what the bomb could give, so the test can tell how far the
    // server read.
    taken_ += static_cast<std::int64_t>(n);
    return n;
  }

 private:
  wendrix::testing::ZeroBomb& bomb_;
  std::int64_t& taken_;
  std::int64_t stop_;
  // The rest of the current piece, not yet handed over. It is a view, so the bytes belong to the
  // bomb.
  std::string_view piece_;
};

// An archive of 16 files of 2 GiB of zeros (33 MB sent), none of them declared: the upload is
// refused as too large after a small part of its body, without unpacking the rest.
TEST_F(Runners, AnArtifactBombIsRefusedEarly) {
  auto global = registered(store::RunnerOwner::kGlobal, 0, "everyone");
  auto j = offeredJob("bomb", {"out/app.txt"});
  ASSERT_EQ(claim(global.token), j.ID);
  // The cast matters: 2 shifted left by 30 is 2147483648, one more than a 32-bit int can hold.
  wendrix::testing::ZeroBomb bomb(16, std::int64_t{2} << 30);
  std::int64_t taken = 0;
  // Built by hand because site_.Do takes the body as a string, while this test has to watch how
  // much of a stream is read.
  http::Request::Init init;
  init.method = "PUT";
  init.target = "/api/v1/runner/jobs/" + std::to_string(j.ID) + "/artifacts";
  init.headers.Add("Authorization", "Bearer " + global.token);
  init.headers.Add("Content-Type", "application/gzip");
  // No length is given up front, so the refusal has to come from reading the stream.
  init.content_length = -1;
  // The reader gives up after a quarter of the archive. That lies well above the 1 MiB checked
  // below, so a server that reads on fails the test instead of stopping just under the limit.
  init.body = std::make_unique<CountingBody>(bomb, taken, bomb.Size() / 4);
  http::Request r(std::move(init));
  http::Recorder w;
  site_.handler(w, r);
  EXPECT_EQ(w.Code(), 400) << w.Body();
  EXPECT_EQ(messageOf(w),
            "bad archive: archive too large: it unpacks to more than 100 times its size");
  // The bound is what makes the refusal an early one: the error alone could also come after the
  // whole body was read.
  EXPECT_LT(taken, std::int64_t{1} << 20) << "of " << bomb.Size() << " bytes";
  EXPECT_TRUE(store::ListArtifacts(site_.Store(), Ctx(), j.ID)->empty());
}

TEST_F(Runners, TheInputsStreamTheEarlierJobsArtifacts) {
  auto global = registered(store::RunnerOwner::kGlobal, 0, "everyone");
  auto j = offeredJob("build", {"out/app.txt"});
  // The job has to be claimed first, since its inputs are asked for as the runner that holds it.
  ASSERT_EQ(claim(global.token), j.ID);
  auto w = call("GET", "/api/v1/runner/jobs/" + std::to_string(j.ID) + "/inputs", global.token);
  ASSERT_EQ(w->Code(), 200) << w->Body();
  EXPECT_EQ(w->SentHeaders().Get("Content-Type"), "application/gzip");
  // The pipeline has no other job, so there is nothing to pass on. The runner still gets 200 with
  // an archive, so it can unpack the answer without a special case.
  EXPECT_THAT(w->Body(), StartsWith("\x1f\x8b")) << "a gzip stream, empty as nothing is needed";
}

// The account page: the token shown once with its command, sealed in its cookie.
TEST_F(Runners, AccountFormsShowTheTokenOnce) {
  // A form post needs both the session cookie and that session's csrf value in the body.
  auto w = site_.Do("POST", "/settings/runners/token", {{"Cookie", "wendrix_session=" + annS_.ID}},
                    "csrf=" + annS_.CSRF);
  ASSERT_EQ(w->Code(), 303);
  EXPECT_EQ(w->SentHeaders().Get("Location"), "/settings#runners");
  // The new token travels in this cookie from the post to the page it redirects to. The checks
  // below fix its path, its life of 120 seconds and that scripts cannot read it.
  std::string set = SetCookieOf(*w, std::string(kRunnerOnceCookie));
  ASSERT_FALSE(set.empty());
  EXPECT_THAT(set, HasSubstr("Path=/settings"));
  EXPECT_THAT(set, HasSubstr("Max-Age=120"));
  EXPECT_THAT(set, HasSubstr("HttpOnly"));
  EXPECT_THAT(set, Not(HasSubstr("wxrr_"))) << "sealed";
  // Cuts the attributes off, leaving the name and value that a browser would send back.
  const std::string once = set.substr(0, set.find(';'));

  auto page =
      site_.Do("GET", "/settings", {{"Cookie", "wendrix_session=" + annS_.ID + "; " + once}});
  ASSERT_EQ(page->Code(), 200);
  EXPECT_THAT(page->Body(), HasSubstr("sudo wendrix-runner register --url http://127.0.0.1:3000 "
                                      "--token wxrr_"));
  // The page holds a token in clear text, so no cache may keep a copy.
  EXPECT_EQ(page->SentHeaders().Get("Cache-Control"), "no-store");
  EXPECT_THAT(SetCookieOf(*page, std::string(kRunnerOnceCookie)), HasSubstr("Max-Age"));
  // The second visit comes without the cookie and shows no token, so the page does not get it from
  // anywhere else.
  auto reload = site_.Do("GET", "/settings", {{"Cookie", "wendrix_session=" + annS_.ID}});
  EXPECT_THAT(reload->Body(), Not(HasSubstr("wxrr_")));
  // The cookie of a group's page shows nothing here (its path keeps it there), and a forged
  // value opens to nothing.
  auto forged =
      site_.Do("GET", "/settings",
               {{"Cookie", "wendrix_session=" + annS_.ID + "; " + std::string(kRunnerOnceCookie) +
                               "=wxrr_" + std::string(64, '1')}});
  // Looks for the whole option and not just the prefix. The forged value is an unsealed token, and
  // it must not end up in the shown command.
  EXPECT_THAT(forged->Body(), Not(HasSubstr("--token wxrr_")));
}

TEST_F(Runners, RevokingThroughFormsAndTheAPI) {
  auto box = registered(store::RunnerOwner::kUser, ann_.ID, "box");
  auto bobs = registered(store::RunnerOwner::kUser, bob_.ID, "bobs");
  // Ann is signed in and her csrf value is right, so only the owner of the runner stands in the
  // way.
  auto w = site_.Do("POST", "/settings/runners/delete", {{"Cookie", "wendrix_session=" + annS_.ID}},
                    "csrf=" + annS_.CSRF + "&id=" + std::to_string(bobs.runner.ID));
  ASSERT_EQ(w->Code(), 303);
  // Form errors do not change the status: the answer is a redirect, and the text waits in a
  // cookie. The value is percent-encoded there and has to be decoded before comparing.
  EXPECT_THAT(http::QueryUnescape(SetCookieOf(*w, "wendrix_error")).value_or(""),
              HasSubstr("That runner does not exist."));
  EXPECT_FALSE(store::RunnerByID(site_.Store(), Ctx(), bobs.runner.ID)->Revoked);

  // A runner that holds a doNotInterrupt job: the form refuses, the API refuses without force.
  auto global = registered(store::RunnerOwner::kGlobal, 0, "everyone");
  (void)global;
  ASSERT_TRUE(store::SetUserRunnerPref(site_.Store(), Ctx(), ann_.ID, "own_first"));
  // The last argument sets doNotInterrupt, which is what makes the two refusals below possible.
  auto j = offeredJob("deploy", {}, true);
  // Ann prefers her own runners, and the offer is moved to tier 1. With that, her own runner can
  // claim the job.
  ASSERT_TRUE(store::SetJobOffer(site_.Store(), Ctx(), j.ID, 1, std::chrono::system_clock::now()));
  ASSERT_EQ(claim(box.token), j.ID);
  w = site_.Do("POST", "/settings/runners/delete", {{"Cookie", "wendrix_session=" + annS_.ID}},
               "csrf=" + annS_.CSRF + "&id=" + std::to_string(box.runner.ID));
  EXPECT_THAT(http::QueryUnescape(SetCookieOf(*w, "wendrix_error")).value_or(""),
              HasSubstr("This runner is running \"deploy\""));
  auto tok = store::IssueToken(site_.Store(), Ctx(), ann_.ID, store::TokenRequest{"t", "api", {}});
  ASSERT_TRUE(tok);
  const std::string path = "/api/v1/user/runners/" + std::to_string(box.runner.ID);
  // The API answers 409 and names the job, so a caller can decide whether to repeat the request
  // with force.
  w = call("DELETE", path, tok->Token);
  EXPECT_EQ(w->Code(), 409);
  EXPECT_THAT(messageOf(*w), HasSubstr("\"deploy\""));
  w = call("DELETE", path + "?force=true", tok->Token);
  EXPECT_EQ(w->Code(), 204);
  // A forced revocation takes effect at once although the runner still holds the job: its token is
  // refused, and the owner no longer finds the runner.
  EXPECT_EQ(call("POST", "/api/v1/runner/heartbeat", box.token)->Code(), 401);
  EXPECT_EQ(call("GET", path, tok->Token)->Code(), 404);
}

// A revocation form tells of running jobs only for a runner of the form's own owner: an id
// that does not read as one, 0, none at all or another owner's runner is "That runner does not
// exist.", on the account, group and admin forms alike, whoever posts it.
TEST_F(Runners, RevokeFormsNameNoJobOfAnotherRunner) {
  auto box = registered(store::RunnerOwner::kUser, ann_.ID, "box");
  (void)registered(store::RunnerOwner::kGlobal, 0, "everyone");
  ASSERT_TRUE(store::SetUserRunnerPref(site_.Store(), Ctx(), ann_.ID, "own_first"));
  // The job's name is what must not leak. It is easy to spot, so the loop below can search the
  // shown text for part of it.
  auto j = offeredJob("secret-deploy-to-prod-db", {}, true);
  ASSERT_TRUE(store::SetJobOffer(site_.Store(), Ctx(), j.ID, 1, std::chrono::system_clock::now()));
  ASSERT_EQ(claim(box.token), j.ID);

  auto carol = site_.SignIn("carol", base::Now() + std::chrono::hours(24));
  // The admin form needs an administrator, and carol is made one straight in the table.
  ASSERT_TRUE(site_.Store().Exec(Ctx(), "UPDATE users SET instance_admin = 1 WHERE username = ?",
                                 {std::string("carol")}));
  // Bob creates the group, so he may use its forms. A refusal then concerns the runner and not his
  // role.
  auto crew = store::CreateGroup(site_.Store(), Ctx(), bob_.ID, "Crew", "crew", "", "developer");
  ASSERT_TRUE(crew) << crew.error().Text();
  struct Form {
    std::string path;
    // Points at a session that lives longer than the table.
    const store::Session* as;
  };
  const Form kForms[] = {{"/settings/runners/delete", &bobS_},
                         {"/groups/crew/runners/delete", &bobS_},
                         {"/admin/runners/delete", &carol}};
  // The empty entry sends no id field at all. In a form body a plus sign stands for a blank, so
  // the fifth id arrives with a blank before its digits. The last one is a correct id, but of
  // ann's runner.
  const std::string kIDs[] = {"&id=abc",
                              "&id=0",
                              "",
                              "&id=-1",
                              "&id=+" + std::to_string(box.runner.ID),
                              "&id=" + std::to_string(box.runner.ID)};
  for (const Form& f : kForms) {
    for (const std::string& id : kIDs) {
      auto w = site_.Do("POST", f.path, {{"Cookie", "wendrix_session=" + f.as->ID}},
                        "csrf=" + f.as->CSRF + id);
      ASSERT_EQ(w->Code(), 303) << f.path << id;
      // All combinations must give the same sentence: a different text for the existing runner
      // would tell the sender that it exists.
      const std::string shown = http::QueryUnescape(SetCookieOf(*w, "wendrix_error")).value_or("");
      EXPECT_THAT(shown, HasSubstr("That runner does not exist.")) << f.path << id;
      EXPECT_THAT(shown, Not(HasSubstr("secret-deploy"))) << f.path << id;
    }
  }
  EXPECT_FALSE(store::RunnerByID(site_.Store(), Ctx(), box.runner.ID)->Revoked);
  // Its owner still hears which job holds it.
  auto w = site_.Do("POST", "/settings/runners/delete", {{"Cookie", "wendrix_session=" + annS_.ID}},
                    "csrf=" + annS_.CSRF + "&id=" + std::to_string(box.runner.ID));
  // The same id that told the others nothing gives ann the job's name, so the refusals above come
  // from the owner check and not from an unusable id.
  EXPECT_THAT(http::QueryUnescape(SetCookieOf(*w, "wendrix_error")).value_or(""),
              HasSubstr("\"secret-deploy-to-prod-db\""));
}

TEST_F(Runners, TheManagementAPI) {
  auto tok = store::IssueToken(site_.Store(), Ctx(), ann_.ID, store::TokenRequest{"t", "api", {}});
  ASSERT_TRUE(tok);
  auto api = [&](const std::string& method, const std::string& path, const std::string& body = "") {
    return call(method, path, tok->Token, body);
  };
  auto box = registered(store::RunnerOwner::kUser, ann_.ID, "box");
  auto bobs = registered(store::RunnerOwner::kUser, bob_.ID, "bobs");
  const std::string mine = "/api/v1/user/runners/" + std::to_string(box.runner.ID);

  EXPECT_EQ(api("GET", "/api/v1/user/runners/" + std::to_string(bobs.runner.ID))->Code(), 404);
  // An id that is no number gives 404 too, the same as a runner of someone else.
  EXPECT_EQ(api("GET", "/api/v1/user/runners/x")->Code(), 404);
  auto bobTok =
      store::IssueToken(site_.Store(), Ctx(), bob_.ID, store::TokenRequest{"t", "api", {}});
  ASSERT_TRUE(bobTok);
  // Here it is 403: the admin list is closed to bob as a whole, whereas a single runner of another
  // owner is reported as missing.
  EXPECT_EQ(call("GET", "/api/v1/admin/runners", bobTok->Token)->Code(), 403);
  EXPECT_EQ(
      call("GET", "/api/v1/user/runners/" + std::to_string(box.runner.ID), bobTok->Token)->Code(),
      404)
      << "another owner's runner reads as a missing one";

  auto w = api("POST", "/api/v1/user/runners/registration-token");
  ASSERT_EQ(w->Code(), 201) << w->Body();
  auto t = json::parse(w->Body());
  // The warning is filled for global runners, as GlobalScope checks, and empty for a user's own.
  EXPECT_EQ(t["warning"], "");
  EXPECT_EQ(t["owner_kind"], "user");
  EXPECT_EQ(t["owner_id"], ann_.ID);
  // The command carries a placeholder for the token and not the token itself.
  EXPECT_EQ(t["register"], "wendrix-runner register --url http://127.0.0.1:3000 --token <token>");

  // Status: paused before draining before online and offline.
  struct Case {
    bool paused, draining, seen;
    std::string want;
  };
  // The third row shows that draining counts only while the runner is being seen: with an old
  // last_seen it reads as offline.
  const Case kStates[] = {{true, true, true, "paused"},
                          {false, true, true, "draining"},
                          {false, true, false, "offline"},
                          {false, false, true, "online"}};
  for (const auto& c : kStates) {
    // Written straight to the table, since the API offers no way here to set the time a runner was
    // last seen. The year 2001 is old enough to count as offline.
    ASSERT_TRUE(site_.Store().Exec(
        Ctx(), "UPDATE runners SET paused = ?, draining = ?, last_seen = ? WHERE id = ?",
        {c.paused ? 1 : 0, c.draining ? 1 : 0,
         c.seen ? base::FormatRFC3339(base::Now()) : std::string("2001-01-01T00:00:00Z"),
         box.runner.ID}));
    EXPECT_EQ(json::parse(api("GET", mine)->Body())["status"], c.want) << c.want;
  }

  w = api("PUT", mine, R"({"name": "  cube  ", "paused": false})");
  ASSERT_EQ(w->Code(), 200) << w->Body();
  EXPECT_EQ(json::parse(w->Body())["name"], "cube");
  // 81 is one more than the limit. Unlike the heartbeat, which ignores a long name, the API
  // refuses it with a message.
  w = api("PUT", mine, R"({"name": ")" + std::string(81, 'n') + R"("})");
  EXPECT_EQ(w->Code(), 400);
  EXPECT_EQ(messageOf(*w), "runner name must be 1-80 characters");
  EXPECT_EQ(json::parse(api("POST", mine + "/pause")->Body())["paused"], true);
  EXPECT_EQ(json::parse(api("POST", mine + "/resume")->Body())["paused"], false);

  // Preferences.
  EXPECT_EQ(api("PUT", "/api/v1/user/runner-settings", R"({"preference": "own_first "})")->Code(),
            400);
  // The call before this one differs by a blank after the value and gets 400, so a preference is
  // compared as it stands, while a runner's name is trimmed.
  w = api("PUT", "/api/v1/user/runner-settings", R"({"preference": "own_first"})");
  EXPECT_EQ(w->Body(), "{\"preference\":\"own_first\"}\n");

  // Jobs: limits out of range give at most 20.
  ASSERT_TRUE(store::SetUserRunnerPref(site_.Store(), Ctx(), ann_.ID, "own_first"));
  // 22 jobs are more than the 20 given by default and fewer than the 100 asked for later, so the
  // two results can be told apart.
  for (int i = 0; i < 22; ++i) {
    auto j = offeredJob("j" + std::to_string(i));
    // Ties the job to the runner without a claim. A job may already have its row in job_runs, and
    // then the upsert changes just the runner.
    ASSERT_TRUE(site_.Store().Exec(
        Ctx(),
        "INSERT INTO job_runs (job_id, runner_id, runner_name, offer_tier) VALUES (?, ?, 'box', 0) "
        "ON CONFLICT(job_id) DO UPDATE SET runner_id = excluded.runner_id",
        {j.ID, box.runner.ID}));
  }
  // One below the range, one above it and one that is no number: they do not fail the request but
  // fall back to 20.
  for (const std::string limit : {"0", "101", "abc"})
    EXPECT_EQ(json::parse(api("GET", mine + "/jobs?limit=" + limit)->Body()).size(), 20u) << limit;
  auto jobs = json::parse(api("GET", mine + "/jobs?limit=100")->Body());
  ASSERT_EQ(jobs.size(), 22u);
  EXPECT_EQ(jobs[0]["project"], "ann/app");
  EXPECT_THAT(jobs[0]["web_url"].get<std::string>(),
              StartsWith("http://127.0.0.1:3000/ann/app/-/pipelines/"));
}

TEST_F(Runners, GlobalScope) {
  // The token is issued after this update, and the admin routes accept it.
  ASSERT_TRUE(
      site_.Store().Exec(Ctx(), "UPDATE users SET instance_admin = 1 WHERE id = ?", {ann_.ID}));
  auto tok = store::IssueToken(site_.Store(), Ctx(), ann_.ID, store::TokenRequest{"t", "api", {}});
  ASSERT_TRUE(tok);
  auto w = call("POST", "/api/v1/admin/runners/registration-token", tok->Token);
  ASSERT_EQ(w->Code(), 201) << w->Body();
  auto t = json::parse(w->Body());
  // A global runner belongs to nobody, which is written as owner 0.
  EXPECT_EQ(t["owner_id"], 0);
  const std::string warning = t["warning"];
  EXPECT_EQ(warning,
            "A global runner receives jobs (code and that job's secrets) from every repository, "
            "public and private. Only register machines you fully trust.");

  // The admin form's rename: an empty name changes nothing and is still saved.
  auto g = registered(store::RunnerOwner::kGlobal, 0, "everyone");
  // The plus sign decodes to a blank, so the name is empty once trimmed. The empty paused value
  // means not paused.
  w = site_.Do("POST", "/admin/runners/update", {{"Cookie", "wendrix_session=" + annS_.ID}},
               "csrf=" + annS_.CSRF + "&id=" + std::to_string(g.runner.ID) + "&name=+&paused=");
  EXPECT_EQ(w->Code(), 303);
  EXPECT_EQ(w->SentHeaders().Get("Location"), "/admin/runner#global");
  auto after = store::RunnerByID(site_.Store(), Ctx(), g.runner.ID);
  EXPECT_EQ(after->Name, "everyone");
  EXPECT_FALSE(after->Paused);
  // This post has no name field at all; the pause is set without it.
  w = site_.Do("POST", "/admin/runners/update", {{"Cookie", "wendrix_session=" + annS_.ID}},
               "csrf=" + annS_.CSRF + "&id=" + std::to_string(g.runner.ID) + "&paused=1");
  EXPECT_TRUE(store::RunnerByID(site_.Store(), Ctx(), g.runner.ID)->Paused);
  // Not an administrator: 403.
  w = site_.Do("POST", "/admin/runners/token", {{"Cookie", "wendrix_session=" + bobS_.ID}},
               "csrf=" + bobS_.CSRF);
  // Bob's session and csrf value are good, so the 403 comes from his missing admin right.
  EXPECT_EQ(w->Code(), 403);
}

TEST_F(Runners, GroupFormsAndSettings) {
  auto group = store::CreateGroup(site_.Store(), Ctx(), ann_.ID, "Crew", "crew", "", "developer");
  ASSERT_TRUE(group) << group.error().Text();
  auto w = site_.Do("POST", "/groups/crew/runners/token",
                    {{"Cookie", "wendrix_session=" + annS_.ID}}, "csrf=" + annS_.CSRF);
  ASSERT_EQ(w->Code(), 303);
  EXPECT_EQ(w->SentHeaders().Get("Location"), "/groups/crew?tab=settings#runners");
  // The path keeps the cookie on this group's pages, as the account's cookie stays below
  // /settings.
  EXPECT_THAT(SetCookieOf(*w, std::string(kRunnerOnceCookie)), HasSubstr("Path=/groups/crew"));
  // Bob has no role: refused.
  w = site_.Do("POST", "/groups/crew/runners/options", {{"Cookie", "wendrix_session=" + bobS_.ID}},
               "csrf=" + bobS_.CSRF + "&builtin_first=1");
  EXPECT_EQ(w->Code(), 403);
  // Read before ann's post below, which sets the same option, so it shows that bob's refused post
  // changed nothing.
  EXPECT_FALSE(store::GroupBuiltinFirst(site_.Store(), Ctx(), group->ID));
  w = site_.Do("POST", "/groups/crew/runners/options", {{"Cookie", "wendrix_session=" + annS_.ID}},
               "csrf=" + annS_.CSRF + "&builtin_first=1");
  EXPECT_TRUE(store::GroupBuiltinFirst(site_.Store(), Ctx(), group->ID));
  w = site_.Do("POST", "/groups/crew/runners/optin", {{"Cookie", "wendrix_session=" + annS_.ID}},
               "csrf=" + annS_.CSRF + "&on=1");
  auto tok = store::IssueToken(site_.Store(), Ctx(), ann_.ID, store::TokenRequest{"t", "api", {}});
  ASSERT_TRUE(tok);
  // One answer confirms both forms above: the option ann saved and her own opt-in.
  w = call("GET", "/api/v1/groups/crew/runner-settings", tok->Token);
  EXPECT_EQ(w->Body(), "{\"builtin_first\":true,\"opted_in\":[\"ann\"]}\n");
  // An object without the field is an error and is not read as false, so an incomplete request
  // cannot switch the option off.
  EXPECT_EQ(call("PUT", "/api/v1/groups/crew/runner-settings", tok->Token, "{}")->Code(), 400);
  // The opt-in belongs to the caller: the body names no user, and the answer tells whose choice
  // was changed.
  w = call("PUT", "/api/v1/groups/crew/runner-optin", tok->Token, R"({"enabled": false})");
  EXPECT_EQ(w->Body(), "{\"enabled\":false,\"username\":\"ann\"}\n");
}

}  // namespace
}  // namespace wendrix::server::testing
