// runOne with the real git and the real docker engine: a pipeline file parsed and selected,
// its jobs stored and run stage by stage as the gate allows (jobs of one wave in parallel), a
// time limit that leaves nothing behind, an image pulled from a registry and a preset built;
// a separate runner's machine running a payload the server handed out; and a pipeline that
// waits for its manual job until a person plays it through the server's job operation, run by
// the scheduler to the end.
// The engine is started when it is not running; these tests carry the label "docker".
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "base/files.h"
#include "base/strings.h"
#include "ci/ci.h"
#include "ci/vars.h"
#include "fixture.h"
#include "gitrepo/bare.h"
#include "runner/remote.h"
#include "runner/workspace.h"
#include "server/ci/ci_ops.h"
#include "server/core/server.h"
#include "store/ci/job_runs.h"
#include "store/ci/pipeline_status.h"
#include "store/ci/pipelines.h"
#include "store/ci/runners.h"
#include "store/secrets.h"
#include "store/users.h"
#include "support/dockerengine.h"

namespace wendrix::runner {
namespace {

using ::testing::Contains;
using testing::Ctx;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::JobSpec;
using ::testing::Not;
using testing::OutcomeText;
using testing::Site;
using ::testing::StartsWith;
namespace support = wendrix::testing;

// Each test needs the busybox image on a running engine. The fatal assertion in SetUp keeps the
// test body from running without it.
class Engine : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st = support::EnsureBusyboxImage();
    ASSERT_TRUE(st) << st.error().Text();
  }
  // Job ids of this test alone, so that tests running at once on the engine never share a
  // container or network name.
  static std::int64_t FreshIDs() {
    std::random_device rd;
    // Draws are spread 100 apart, so two tests with different draws do not overlap while each uses
    // fewer than a hundred ids: a draw of 7 gives 1000700, a draw of 8 gives 1000800.
    return 1'000'000 + static_cast<std::int64_t>(rd() % 1'000'000'000) * 100;
  }
};

// What the engine still holds of a job: containers and networks named after its id.
std::vector<std::string> leftovers(std::int64_t job_id) {
  std::vector<std::string> out;
  std::string id = std::to_string(job_id);
  auto containers = support::Docker({"ps", "-a", "--format", "{{.Names}}"});
  EXPECT_TRUE(containers) << containers.error().Text();
  // The dash after the id matters for service containers, whose names go on behind it: without it
  // job 12 would also match those of job 123. The job's own container is compared whole.
  for (const auto& n : base::Fields(containers.value_or("")))
    if (n == "wendrix-job-" + id || n.starts_with("wendrix-svc-" + id + "-")) out.push_back(n);
  auto networks = support::Docker({"network", "ls", "--format", "{{.Name}}"});
  EXPECT_TRUE(networks) << networks.error().Text();
  for (const auto& n : base::Fields(networks.value_or("")))
    if (n == "wendrix-" + id) out.push_back(n);
  return out;
}

// Two stages whose jobs prove what passes between them. build waits for its service by the alias
// web, at most 100 tries 0.2 seconds apart, then leaves an artifact and a cached file; test prints
// both, so its log shows that they arrived. DEPLOY_TOKEN is not defined here: it comes from the
// secret the test stores. deploy is manual and lies in the second stage, so playing it early must
// not start it early.
constexpr const char* kPipelineFile = R"YAML(
stages: [build, test]
variables:
  GREETING: hello
default:
  image: wendrix-test/busybox:1
build:
  stage: build
  services:
    - name: wendrix-test/busybox:1
      alias: web
      entrypoint: ["sh", "-c"]
      command: ["mkdir -p /www && echo service-ok > /www/index.html && exec httpd -f -p 8080 -h /www"]
  cache:
    key: deps
    paths: [deps/list.txt]
  before_script:
    - mkdir -p out deps
  script:
    - i=0; until wget -q -O out/page.html http://web:8080/; do i=$((i+1)); [ $i -lt 100 ] || exit 1; sleep 0.2; done
    - cat out/page.html
    - echo "artifact from build" > out/app.txt
    - echo "cached list" > deps/list.txt
    - echo "token is $DEPLOY_TOKEN"
  after_script:
    - echo "after build"
  artifacts:
    paths: [out/app.txt]
lint:
  stage: build
  script:
    - echo "lint says $GREETING"
test:
  stage: test
  needs: [build]
  cache:
    key: deps
    paths: [deps/list.txt]
  script:
    - cat out/app.txt
    - cat deps/list.txt
deploy:
  stage: test
  when: manual
  script:
    - echo deploying
)YAML";

// The stored form of a selected job, as planning stores it.
JobSpec stored(const ci::Pipeline& file, const ci::Job& j) {
  JobSpec s;
  s.name = j.Name;
  s.stage = j.Stage;
  s.image = j.Image;
  // The lists of commands become one text each, a command per line.
  s.before = base::Join(j.Before, "\n");
  s.script = base::Join(j.Script, "\n");
  s.after = base::Join(j.After, "\n");
  s.needs = j.Needs;
  s.needs_set = j.NeedsSet;
  // The file's variables go in first and the job's own are written over them, so on a shared name
  // the job's value wins.
  s.vars = file.Variables;
  for (const auto& [k, v] : j.Variables) s.vars[k] = v;
  s.artifacts = j.Artifacts.Paths;
  s.cache_paths = j.Cache.Paths;
  s.cache_key = j.Cache.Key;
  for (const auto& svc : j.Services)
    s.services.push_back({svc.Name, svc.Alias, svc.Command, svc.Entrypoint, svc.Variables});
  // An empty when counts as on_success. The status follows from it: manual jobs wait as "manual",
  // all others start out "queued".
  s.when = j.When.empty() ? "on_success" : j.When;
  s.status = s.when == "manual" ? "manual" : "queued";
  return s;
}

// Plays the scheduler by hand: each round reads the statuses from the store, asks the gate which
// queued jobs may run, runs those in parallel and stores their results for the next round.
TEST_F(Engine, APipelineRunsStageByStage) {
  Site site(false, {{"wend-ci-cd.yml", kPipelineFile}, {"README", "hello\n"}});
  site.JobIDsFrom(FreshIDs());
  site.runner().Docker = "docker";
  // Stored before any job runs, so that build receives the value and its log has something to
  // mask.
  ASSERT_TRUE(store::CreateSecret(site.st(), Ctx(), store::ScopeKind::kRepo, site.repo().ID,
                                  "DEPLOY_TOKEN", "s3cr3t-deploy-token", false,
                                  store::SecretKind::kWriteOnly));

  auto file = ci::ParseIn(kPipelineFile, nullptr);
  ASSERT_TRUE(file) << file.error().Text();
  ci::RunInfo info;
  info.SHA = site.commit();
  info.Ref = "refs/heads/main";
  info.DefaultBranch = "main";
  auto selected = file->Select(ci::Variables(info), nullptr, nullptr, false);
  ASSERT_TRUE(selected) << selected.error().Text();
  store::Pipeline p = site.AddPipeline();
  std::map<std::string, store::Job> jobs;
  std::vector<ci::Job> defs = *selected;
  for (const auto& j : defs) jobs[j.Name] = site.AddJob(p, stored(*file, j));
  // The manual job is selected as well; it only starts out with another status.
  ASSERT_EQ(jobs.size(), 4u);

  // Somebody plays the manual job at once; it still waits for the first stage.
  site.SetStatus(jobs["deploy"].ID, "queued");

  // Waves: every queued job the gate lets through runs, the wave's jobs in parallel.
  std::map<std::string, RunOutcome> outcomes;
  std::vector<std::vector<std::string>> waves;
  // Two waves are expected and the third round should find nothing ready. The bound ends the loop
  // even if the gate kept letting jobs through.
  for (int round = 0; round < 4; ++round) {
    ci::Statuses statuses;
    for (auto& [name, j] : jobs) {
      // Read afresh each round, since the copies in jobs keep the status they were added with.
      auto row = site.st().QueryRow(Ctx(), "SELECT status FROM jobs WHERE id = ?", {j.ID});
      statuses[name] = row ? row->Text(0) : "";
    }
    // Filled in the order of defs, which makes the order inside a wave fixed and lets the check
    // below compare it exactly.
    std::vector<std::string> ready;
    for (const auto& d : defs)
      if (statuses[d.Name] == "queued" && ci::Gate(defs, statuses, d) == ci::Decision::kReady)
        ready.push_back(d.Name);
    if (ready.empty()) break;
    waves.push_back(ready);
    std::vector<std::thread> threads;
    std::mutex mu;
    for (const auto& name : ready) {
      // Set before the thread starts, so the job is no longer queued by the time it runs.
      site.SetStatus(jobs[name].ID, "running");
      threads.emplace_back([&, name] {
        RunOutcome o = site.runner().runOne(Ctx(), p, jobs[name]);
        // The wave's threads insert into the same map, so the insertion is locked; the run itself
        // stays outside the lock, or the jobs would go one after another.
        std::lock_guard lock(mu);
        outcomes[name] = o;
      });
    }
    // All jobs of the wave end before any result is stored, so the next round's gate sees the
    // whole wave finished.
    for (auto& t : threads) t.join();
    for (const auto& name : ready)
      site.SetStatus(jobs[name].ID, outcomes[name].Err ? "success" : "failed");
  }
  // deploy was queued from the start and still comes only in the second wave, which shows that the
  // gate held it back for the build stage.
  ASSERT_THAT(waves, ElementsAre(ElementsAre("build", "lint"), ElementsAre("test", "deploy")));
  for (auto& [name, o] : outcomes) {
    EXPECT_TRUE(o.Err) << name << ": " << OutcomeText(o) << "\n" << site.Log(jobs[name].ID);
    EXPECT_EQ(o.ExitCode, 0) << name;
  }

  auto build = site.LogTexts(jobs["build"].ID);
  EXPECT_EQ(build.front(), "section_start:prepare:Preparing the docker executor");
  EXPECT_THAT(build, Contains("Using docker image wendrix-test/busybox:1 ..."));
  EXPECT_THAT(build, Contains(StartsWith("Using docker image sha256:")));
  EXPECT_THAT(build, Contains(StartsWith("section_end:prepare:done\t")));
  EXPECT_THAT(build, Contains(StartsWith("section_end:before:Preparing environment\t")));
  EXPECT_THAT(build, Contains(StartsWith("section_end:script:Running script\t")));
  EXPECT_THAT(build, Contains(StartsWith("section_end:after:After script\t")));
  EXPECT_THAT(build, Contains("service-ok")) << "the service answered by its alias";
  EXPECT_THAT(build, Contains("token is [MASKED]"));
  EXPECT_THAT(build, Contains("after build"));
  // Searches the raw log as well, so the secret may not turn up in any other line either.
  EXPECT_THAT(site.Log(jobs["build"].ID), Not(HasSubstr("s3cr3t-deploy-token")));
  EXPECT_THAT(site.LogTexts(jobs["lint"].ID), Contains("lint says hello"));
  auto test = site.LogTexts(jobs["test"].ID);
  // out/app.txt was written in build's container, so the text can only be here if the artifact was
  // carried over; the next check does the same for the cache.
  EXPECT_THAT(test, Contains("artifact from build")) << site.Log(jobs["test"].ID);
  EXPECT_THAT(test, Contains("cached list"));
  EXPECT_THAT(site.LogTexts(jobs["deploy"].ID), Contains("deploying"));

  // Checked for every job once all have run: no container or network is left, and the pipeline's
  // work folder is gone too.
  for (auto& [name, j] : jobs) EXPECT_THAT(leftovers(j.ID), IsEmpty()) << name;
  EXPECT_FALSE(base::Exists(base::JoinPath(site.storage(), "work/" + std::to_string(p.ID))));
}

// Unlike the test above, this one leaves the choice of jobs to the runner: repeated Tick calls
// start them, and the test only watches the pipeline's status and plays the manual job in between.
TEST_F(Engine, AManualJobPlayedByAPersonFinishesThePipeline) {
  constexpr const char* kFile =
      "stages: [build, deploy]\n"
      "default:\n  image: wendrix-test/busybox:1\n"
      "build:\n  stage: build\n  script: [echo built]\n"
      "deploy:\n  stage: deploy\n  when: manual\n  script: [echo deploying]\n";
  Site site(false, {{"wend-ci-cd.yml", kFile}});
  site.JobIDsFrom(FreshIDs());
  site.runner().Docker = "docker";
  site.runner().makeSlots(2);
  auto file = ci::ParseIn(kFile, nullptr);
  ASSERT_TRUE(file) << file.error().Text();
  ci::RunInfo info;
  info.SHA = site.commit();
  info.Ref = "refs/heads/main";
  info.DefaultBranch = "main";
  auto selected = file->Select(ci::Variables(info), nullptr, nullptr, false);
  ASSERT_TRUE(selected) << selected.error().Text();
  store::Pipeline p = site.AddPipeline();
  std::map<std::string, store::Job> jobs;
  for (const auto& j : *selected) jobs[j.Name] = site.AddJob(p, stored(*file, j));
  ASSERT_EQ(jobs.size(), 2u);
  // The jobs were added as plain rows, so the pipeline's status is worked out from them once
  // before the first pass.
  ASSERT_TRUE(store::RefreshPipelineStatus(site.st(), Ctx(), p.ID));

  auto status = [&] {
    auto got = store::PipelineByID(site.st(), Ctx(), site.repo().ID, p.ID);
    EXPECT_TRUE(got) << got.error().Text();
    // A failed read gives kUnknown, which matches neither status waited for, so the loop goes on
    // until its deadline.
    return got ? got->Status : store::PipelineStatus::kUnknown;
  };
  // The scheduler's passes until the pipeline reaches the status or a minute passes.
  auto runUntil = [&](store::PipelineStatus want) {
    auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (status() != want && std::chrono::steady_clock::now() < end) {
      site.runner().Tick(Ctx());
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The status can be reached, or the minute be over, while a job's thread is still finishing.
    // Joining first means the status returned and the logs read afterwards are final.
    site.runner().JoinJobs();
    return status();
  };

  ASSERT_EQ(runUntil(store::PipelineStatus::kManual), store::PipelineStatus::kManual)
      << site.Log(jobs["build"].ID);
  EXPECT_EQ(site.Job(jobs["build"].ID).Status, store::JobStatus::kSuccess);
  // The pipeline stops at manual with build done and deploy untouched: passes alone never start a
  // manual job.
  EXPECT_EQ(site.Job(jobs["deploy"].ID).Status, store::JobStatus::kManual);
  EXPECT_THAT(site.LogTexts(jobs["build"].ID), Contains("built"));

  // The owner plays the manual job as the forms and the API do.
  server::Server web;
  // The server works on the same store as the runner, which is how the played job becomes visible
  // to the next Tick.
  web.Store = &site.st();
  auto ann = store::UserByUsername(site.st(), Ctx(), "ann");
  ASSERT_TRUE(ann) << ann.error().Text();
  auto played = server::opJobActionForce(web, Ctx(), *ann, site.repo(), p.ID, jobs["deploy"].ID,
                                         "play", false);
  ASSERT_TRUE(played) << played.error().Text();
  // Playing only queues the job; it takes the passes below to run it.
  EXPECT_EQ(played->Status, store::JobStatus::kQueued);

  ASSERT_EQ(runUntil(store::PipelineStatus::kSuccess), store::PipelineStatus::kSuccess)
      << site.Log(jobs["deploy"].ID);
  EXPECT_THAT(site.LogTexts(jobs["deploy"].ID), Contains("deploying"));
  for (auto& [name, j] : jobs) EXPECT_THAT(leftovers(j.ID), IsEmpty()) << name;
}

TEST_F(Engine, AJobStoppedMidScriptLeavesNoContainerOrNetwork) {
  Site site;
  site.JobIDsFrom(FreshIDs());
  site.runner().Docker = "docker";
  store::Pipeline p = site.AddPipeline();
  // The script would run far longer than the test; it is stopped once it has printed, however
  // long a busy machine took to start the service and the job's container.
  JobSpec spec{.name = "slow", .script = "echo started\nsleep 600"};
  // The entrypoint and the command together make "sleep 600", so the service is still up when the
  // job is stopped and has to be removed as well.
  spec.services = {{support::kBusyboxImage, "idle", {"600"}, {"sleep"}, {}}};
  store::Job j = site.AddJob(p, spec);
  // The cancel function goes to the stopper thread while runOne holds the context, so the stop
  // comes from outside the run, in the middle of the script.
  auto [ctx, cancel] = base::WithCancel(Ctx());
  std::atomic<bool> finished{false};
  std::thread stopper([&, cancel = cancel] {
    // Three ways out of the wait: the script has printed, the run has ended by itself, or three
    // minutes are over. Each leads to the cancel, so runOne cannot go on for the script's full ten
    // minutes.
    auto end = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (!finished.load() && std::chrono::steady_clock::now() < end &&
           site.Log(j.ID).find("started") == std::string::npos)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel();
  });
  RunOutcome out = site.runner().runOne(ctx, p, j);
  // Set before the join: if the run failed before printing, the stopper would otherwise wait out
  // its three minutes.
  finished = true;
  stopper.join();
  ASSERT_FALSE(out.Err);
  EXPECT_TRUE(out.Err.error().Is(base::ErrCanceled)) << OutcomeText(out);
  EXPECT_EQ(OutcomeText(out), "container ended with an error: context canceled");
  EXPECT_THAT(site.LogTexts(j.ID), Contains("started")) << site.Log(j.ID);
  // Looked up right after runOne has returned, so the removal must be complete by then, although
  // the run's own context was already cancelled.
  EXPECT_THAT(leftovers(j.ID), IsEmpty());
}

TEST_F(Engine, APulledImageAndABuiltPreset) {
  support::LocalRegistry registry;
  ASSERT_TRUE(registry.Start());
  std::string remote = registry.host() + "/wendrix-test/pulled:1";
  ASSERT_TRUE(support::Docker({"tag", support::kBusyboxImage, remote}));
  ASSERT_TRUE(support::Docker({"push", "-q", remote}));
  // Removes the local tag after the push, so that the name can only be resolved by pulling from
  // the registry.
  ASSERT_TRUE(support::Docker({"rmi", remote}));

  Site site;
  site.JobIDsFrom(FreshIDs());
  site.runner().Docker = "docker";
  site.runner().ctl.set = true;
  site.runner().ctl.pull = "always";
  // A preset of our own on top of the test image; its content is new on every run, so it is
  // built now.
  std::string nonce = std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  // The nonce is part of the RUN line, so docker's build cache has no matching layer and the
  // preset is really built.
  std::string dockerfile =
      site.dir().Write("preset/Dockerfile", "FROM " + std::string(support::kBusyboxImage) +
                                                "\nRUN echo preset-" + nonce + " > /preset.txt\n");
  site.runner().ctl.presets =
      std::map<std::string, images::Override>{{"team/tools", {.Dockerfile = dockerfile}}};

  store::Pipeline p = site.AddPipeline();
  store::Job pulled =
      site.AddJob(p, {.name = "pulled", .image = remote, .script = "echo ran pulled"});
  store::Job preset =
      site.AddJob(p, {.name = "preset", .image = "team/tools", .script = "cat /preset.txt"});
  // Each thread writes only its own outcome, and both are read after the joins, so no lock is
  // needed.
  RunOutcome a, b;
  std::thread ta([&] { a = site.runner().runOne(Ctx(), p, pulled); });
  std::thread tb([&] { b = site.runner().runOne(Ctx(), p, preset); });
  ta.join();
  tb.join();

  ASSERT_TRUE(a.Err) << OutcomeText(a) << site.Log(pulled.ID);
  auto log = site.LogTexts(pulled.ID);
  EXPECT_EQ(log[1], "Using docker image " + remote + " ...");
  EXPECT_THAT(log[2], StartsWith("Using docker image sha256:"));
  EXPECT_THAT(log[2], HasSubstr(" for " + remote + " with digest " + registry.host() +
                                "/wendrix-test/pulled@sha256:"));
  EXPECT_THAT(log, Contains("ran pulled"));

  ASSERT_TRUE(b.Err) << OutcomeText(b) << site.Log(preset.ID);
  log = site.LogTexts(preset.ID);
  EXPECT_EQ(log[1], "Building image preset team/tools ...");
  EXPECT_EQ(log[2], "Using image preset team/tools based on wendrix-test/busybox:1");
  EXPECT_THAT(log[3], StartsWith("Using docker image team/tools:"));
  // The base image may carry a digest (when a test pushed it somewhere) or none.
  EXPECT_THAT(log, Contains(StartsWith("Underlying image wendrix-test/busybox:1 ")));
  // The text comes from the file the RUN line made, so the job ran in the built image and not in
  // its base.
  EXPECT_THAT(log, Contains("preset-" + nonce));
  // Removes the built image, whose tag is known only from the log. "Using docker image " has 19
  // characters and " ..." has 4, so 23 come off: from "Using docker image team/tools:ab ...", 36
  // long, the 13 characters "team/tools:ab" remain.
  for (const auto& l : log)
    if (l.starts_with("Using docker image team/tools:"))
      (void)support::Docker({"rmi", l.substr(19, l.size() - 23)});
  (void)support::Docker({"rmi", remote});
}

// Covers both sides of a handed-out job: the server's side registers a runner, offers it a job and
// lets it claim the payload; then a second Runner with its own storage folder runs that payload.
TEST_F(Engine, ASeparateRunnersMachineRunsAHandedOutJob) {
  Site site;
  site.JobIDsFrom(FreshIDs());
  store::Store& st = site.st();
  std::int64_t owner = site.repo().OwnerID;
  ASSERT_TRUE(store::SetUserRunnerPref(st, Ctx(), owner, "own_first"));
  // Registration takes two steps: a token made for the repository's owner, then the runner that
  // registers with it.
  auto reg = store::CreateRunnerRegToken(st, Ctx(), store::RunnerOwner::kUser, owner, 1);
  ASSERT_TRUE(reg) << reg.error().Text();
  auto box = store::RegisterRunner(st, Ctx(), *reg, "box", "v1");
  ASSERT_TRUE(box) << box.error().Text();
  store::Pipeline p = site.AddPipeline();
  JobSpec spec{.name = "remote", .script = "cat README\nmkdir -p out\necho made > out/app.txt"};
  spec.artifacts = {"out/app.txt"};
  // The job has to be queued and offered before the claim below can hand it out.
  spec.status = "queued";
  store::Job j = site.AddJob(p, spec);
  ASSERT_TRUE(store::SetJobOffer(st, Ctx(), j.ID, 0, std::chrono::system_clock::now()));
  Remote server(site.runner());
  auto got = server.Claim(Ctx(), box->runner);
  // Two checks in one: the claim did not fail, and it did return a job.
  ASSERT_TRUE(got && *got);

  // Shares nothing with the site's runner: it gets the job through the payload, the log function
  // and the checkout function alone.
  Runner machine;
  machine.Docker = "docker";
  machine.Storage = site.dir().Sub("machine");
  std::string bare = *gitrepo::Dir(site.storage(), site.repo().OwnerPath, site.repo().Name);
  std::string dir = site.dir().Sub("machine/work/remote");
  std::vector<std::string> lines;
  auto ran = machine.RunRemote(
      Ctx(), **got, dir, [&lines](const std::string& line) { lines.push_back(line); },
      [&bare](const base::Context& c, const std::string& d) -> Status {
        // Stands in for a fetch from the server by cloning the bare repository from disk. A failed
        // clone is returned to RunRemote, and "--" keeps git from reading the path as an option.
        TRY(execOut(c, "git", {"clone", "--quiet", "--", bare, d}));
        return {};
      },
      nullptr);
  // Joined without a separator, since each line already ends in its own line feed.
  std::string log = base::Join(lines, "");
  ASSERT_TRUE(ran) << ran.error().Text() << "\n" << log;
  // The tab ends the time stamp, so this matches a line that consists of "hi" alone.
  EXPECT_THAT(log, HasSubstr("\thi\n")) << "the README of the checkout";
  EXPECT_THAT(log, HasSubstr("Using docker image sha256:"));
  // The artifact is read from the machine's work folder after the run, so what the container wrote
  // has reached the host and is still there.
  EXPECT_EQ(base::ReadFile(base::JoinPath(dir, "out/app.txt")).value_or(""), "made\n");
  EXPECT_THAT(leftovers(j.ID), IsEmpty());
}

}  // namespace
}  // namespace wendrix::runner
