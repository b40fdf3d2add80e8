// runOne with the real git and store and a recording stand-in for the docker client: the
// argument lists, what reaches the client's environment and the container, the log, secrets,
// caches and artifacts confined to the workspace, time limits and the failures of each step.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "base/files.h"
#include "base/strings.h"
#include "fakedocker.h"
#include "fixture.h"
#include "runner/docker.h"
#include "runner/folders.h"
#include "store/patterns.h"
#include "store/secrets.h"

namespace wendrix::runner {
namespace {

using ::testing::Contains;
using testing::Ctx;
using ::testing::ElementsAre;
using testing::FakeDocker;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::JobSpec;
using ::testing::Not;
using testing::Site;

// A success prints as "<ok>" so that error() is not called on it, and a comparison with an
// expected failure text then shows plainly that the run succeeded.
std::string runText(const RunOutcome& o) { return o.Err ? "<ok>" : o.Err.error().Text(); }

// The lines between two markers of the log, exclusive.
std::vector<std::string> between(const std::vector<std::string>& lines, std::string_view from,
                                 std::string_view to) {
  // Returns an empty list when the from marker is absent, and everything up to the end of the log
  // when the to marker is.
  std::vector<std::string> out;
  bool in = false;
  for (const auto& l : lines) {
    // The end test comes first and the start test last, so neither marker line lands in the
    // result. An end marker seen before the start marker is ignored.
    if (l.starts_with(to) && in) break;
    if (in) out.push_back(l);
    if (l.starts_with(from)) in = true;
  }
  return out;
}

// Follows one full run and compares the fake client's recorded calls, the two env files, the mask
// list and the log by position. A new docker call or log line in runOne shifts the indices used
// below.
TEST(RunOne, ArgumentListsEnvironmentAndLog) {
  // The repository belongs to a group here, so secrets of the group scope, stored under OwnerID,
  // apply to its jobs.
  Site site(/*group=*/true);
  FakeDocker docker;
  // The first line is the image's ID and the second its repository digest. The log line "Using
  // docker image ... with digest ..." is built from these two.
  docker.Image("wendrix-test/busybox:1", "sha256:jobimage\nwendrix-test/busybox@sha256:d1\n");
  Runner& r = site.runner();
  r.Docker = docker.path();
  r.ctl.set = true;
  r.ctl.pull = "never";
  // These arguments must turn up unchanged in the job container's command, between the workspace
  // options and "--pull never".
  r.ctl.runArgs = {"--cpus", "1.5", "--memory", "256m"};
  r.Install = "/srv/wendrix/state";
  r.InstallID = "0123456789abcdef0123456789abcdef";
  // Put in the test process's own environment to show that the docker client does not inherit it.
  setenv("SERVER_ONLY_SECRET", "server-secret-value", 1);

  using store::ScopeKind;
  // SHARED exists for the group and again for the repository. The job must see the repository's
  // value, yet the group's value is masked as well because it was read.
  ASSERT_TRUE(store::CreateSecret(site.st(), Ctx(), ScopeKind::kGroup, site.repo().OwnerID,
                                  "SHARED", "group-value-1234", false,
                                  store::SecretKind::kVisible));
  ASSERT_TRUE(store::CreateSecret(site.st(), Ctx(), ScopeKind::kGroup, site.repo().OwnerID, "GONLY",
                                  "group-only-5678", false, store::SecretKind::kWriteOnly));
  ASSERT_TRUE(store::CreateSecret(site.st(), Ctx(), ScopeKind::kRepo, site.repo().ID, "SHARED",
                                  "repo-value-12345", false, store::SecretKind::kVisible));
  ASSERT_TRUE(store::CreateSecret(site.st(), Ctx(), ScopeKind::kRepo, site.repo().ID, "EXP",
                                  "$CI_PROJECT_PATH/x", false, store::SecretKind::kVisible));
  // With expansion on, the stored "$CI_PROJECT_PATH/x" reaches the job as "team/site/x", and that
  // expanded text is what must be masked.
  ASSERT_TRUE(
      store::SetSecretExpand(site.st(), Ctx(), ScopeKind::kRepo, site.repo().ID, "EXP", true));
  ASSERT_TRUE(store::CreateSecret(site.st(), Ctx(), ScopeKind::kRepo, site.repo().ID, "PROT",
                                  "protected-value-9", true, store::SecretKind::kVisible));
  // The job defines a variable of the same name, which must win over this secret.
  ASSERT_TRUE(store::CreateSecret(site.st(), Ctx(), ScopeKind::kRepo, site.repo().ID, "OVERRIDE",
                                  "secret-overridden", false, store::SecretKind::kVisible));

  store::Pipeline p = site.AddPipeline();
  JobSpec spec;
  // Colon, blanks and brackets are there to test the folder name: each becomes an underscore, so
  // "build: [a b]" gives "build___a_b_".
  spec.name = "build: [a b]";
  spec.stage = "build";
  spec.before = "echo preparing";
  // Prints the values as the script sees them, which lets the log checks cover precedence,
  // expansion and masking together.
  spec.script =
      "echo \"shared=$SHARED\"\necho \"gonly=$GONLY\"\necho \"exp=$EXP\"\necho \"prot=$PROT\"\n"
      "echo \"override=$OVERRIDE sha=$CI_COMMIT_SHA node=$CI_NODE_INDEX\"\n"
      "echo \"job=$CI_JOB_NAME stage=$CI_JOB_STAGE url=$CI_JOB_URL\"\n"
      "echo \"envurl=$CI_ENVIRONMENT_URL\"\n"
      "echo \"count=$GIT_CONFIG_COUNT\"";
  // OVERRIDE must arrive with "$SHARED" unexpanded. The "fake" commit must lose to the real one,
  // while CI_NODE_INDEX may be set by the job. PATH and HTTPS_PROXY must reach the container
  // without changing the docker client's own environment.
  spec.vars = {{"OVERRIDE", "$SHARED-plain"},
               {"CI_COMMIT_SHA", "fake"},
               {"CI_NODE_INDEX", "2"},
               {"PATH", "/job/bin:/usr/bin:/bin"},
               {"HTTPS_PROXY", "http://proxy.test"}};
  spec.env_name = "review";
  spec.env_url = "https://$CI_JOB_STAGE.example.test/${CI_PROJECT_PATH}";
  // In order: image, network alias, command, entrypoint and variables. Docker's --entrypoint takes
  // a single word, so "-x" has to move behind the image, ahead of the command "postgres".
  spec.services = {{"wendrix-test/db:2",
                    "db",
                    {"postgres"},
                    {"docker-entrypoint.sh", "-x"},
                    {{"POSTGRES_PASSWORD", "pw-secret-123"}}}};
  store::Job j = site.AddJob(p, spec);

  RunOutcome out = r.runOne(Ctx(), p, j);
  // Removed straight after the run, before an assertion can leave the test, so that later tests in
  // this process do not see it.
  unsetenv("SERVER_ONLY_SECRET");
  ASSERT_TRUE(out.Err) << runText(out) << "\n" << site.Log(j.ID);
  EXPECT_EQ(out.ExitCode, 0);

  std::string work =
      base::JoinPath(site.storage(), "work/" + std::to_string(p.ID) + "/build___a_b_");
  // Every name carries the installation's id before the job's.
  std::string id = r.InstallID + "-" + std::to_string(j.ID);
  // The nine calls are two image inspections, the network, the service, the job, then an
  // inspection and a removal for the service and again for the network.
  auto calls = docker.Calls();
  std::vector<std::string> lines = docker.CallLines();
  ASSERT_EQ(lines.size(), 9u) << base::Join(lines, "\n");
  // The stand-in keeps one argument a line, so the format's line feeds read as blanks here.
  const std::string kFormat = "--format {{.Id}} {{range .RepoDigests}}{{.}} {{end}}";
  EXPECT_EQ(lines[0], "image inspect " + kFormat + " wendrix-test/busybox:1");
  EXPECT_EQ(lines[1], "image inspect " + kFormat + " wendrix-test/db:2");
  // Everything the job starts carries the installation's, the job's and the run's labels; the
  // run's token is random, the same on everything of the run.
  ASSERT_GE(calls[2].args.size(), 10u) << lines[2];
  // After "network create" the four labels take two arguments each, at 2 to 9, so index 9 is the
  // value of the last one, the run's label. It is read from the call because the token cannot be
  // known beforehand.
  const std::string runLabel = calls[2].args[9];
  EXPECT_THAT(runLabel, ::testing::MatchesRegex("wendrix\\.run=[0-9a-f]{16}"));
  const std::string labels =
      "--label wendrix.install=/srv/wendrix/state --label "
      "wendrix.install-id=" +
      r.InstallID + " --label wendrix.job=" + std::to_string(j.ID) + " --label " + runLabel;
  EXPECT_EQ(lines[2], "network create " + labels + " wendrix-" + id);
  // The 23 arguments are 4 up to the name, 8 for labels, 4 for network and alias, 2 for the env
  // file and 5 from --entrypoint on. The env file's path, at 17, is not compared.
  const auto& svc = calls[3].args;
  ASSERT_EQ(svc.size(), 23u) << lines[3];
  EXPECT_EQ(base::Join(std::vector<std::string>(svc.begin(), svc.begin() + 16), " "),
            "run -d --name wendrix-svc-" + id + "-0 " + labels + " --network wendrix-" + id +
                " --network-alias db");
  EXPECT_EQ(svc[16], "--env-file");
  EXPECT_THAT(
      std::vector<std::string>(svc.begin() + 18, svc.end()),
      ElementsAre("--entrypoint", "docker-entrypoint.sh", "wendrix-test/db:2", "-x", "postgres"));
  // An exact match: the service gets its own variables and none of the job's secrets.
  EXPECT_EQ(calls[3].envfile, "POSTGRES_PASSWORD=pw-secret-123\n");
  EXPECT_THAT(calls[3].env, Not(HasSubstr("POSTGRES_PASSWORD")));
  // Nothing is removed by name before the job container runs.
  // The job container: no value on the command line, the client's own variables in a file.
  const auto& run = calls[4].args;
  // 24 arguments are fixed: 4 up to the name, 8 for labels, 2 for the network, 4 for mount and
  // working folder, 4 from runArgs and 2 for the pull policy. The remaining 6 start with the env
  // file.
  std::vector<std::string> head(run.begin(), run.begin() + 24);
  EXPECT_EQ(base::Join(head, " "), "run --rm --name wendrix-job-" + id + " " + labels +
                                       " --network wendrix-" + id + " -v " + base::AbsPath(work) +
                                       ":/workspace -w /workspace --cpus 1.5 --memory 256m "
                                       "--pull never");
  std::vector<std::string> tail(run.begin() + 24, run.end());
  ASSERT_EQ(tail.size(), 6u) << lines[4];
  EXPECT_EQ(tail[0], "--env-file");
  EXPECT_EQ(tail[1].rfind("/", 0), 0u) << "the env file's path";
  // The script is handed over as a path inside the mounted workspace, so its text does not appear
  // on the command line either.
  EXPECT_THAT(
      std::vector<std::string>(tail.begin() + 2, tail.end()),
      ElementsAre("--entrypoint", "sh", "wendrix-test/busybox:1", "/workspace/.wendrix-job.sh"));
  // Every variable in the env file, none in the client's own environment.
  for (const char* line : {"SHARED=repo-value-12345", "GONLY=group-only-5678", "EXP=team/site/x",
                           "PROT=protected-value-9", "CI_COMMIT_SHA=", "CI_ENVIRONMENT_NAME=review",
                           "GIT_CONFIG_COUNT=", "CI_NODE_INDEX=2", "HTTPS_PROXY=http://proxy.test",
                           "PATH=/job/bin:/usr/bin:/bin", "CI_JOB_TOKEN=wxj_"})
    EXPECT_THAT(calls[4].envfile, HasSubstr(std::string("\n") + line)) << line;
  EXPECT_THAT(calls[4].env, Not(HasSubstr("server-secret-value")));
  // The job's PATH must not decide how the client process finds its own programs.
  EXPECT_THAT(calls[4].env, Not(HasSubstr("/job/bin")));
  // The leading line feed ties each name to the start of a line, so a longer name that merely ends
  // the same way does not count.
  for (const char* name : {"SHARED=", "CI_JOB_TOKEN=", "CI_COMMIT_SHA=", "HTTPS_PROXY="})
    EXPECT_THAT(calls[4].env, Not(HasSubstr(std::string("\n") + name))) << name;
  EXPECT_THAT(calls[3].env, Not(HasSubstr("SHARED=")));
  // "--rm" removed the job container when the client ended by itself; the services and the
  // network go after it, each once the engine showed it carries the run's labels.
  const std::string kLabels =
      "{{index .Config.Labels \"wendrix.install-id\"}}\t{{index "
      ".Config.Labels \"wendrix.run\"}}";
  // The inspection asks for the ID and both labels in one call, and it has to come before the
  // removal. A container that only shares the name could otherwise be deleted.
  EXPECT_EQ(calls[5].args,
            (std::vector<std::string>{"inspect", "--type", "container", "--format",
                                      "{{.Id}}\t" + kLabels, "--", "wendrix-svc-" + id + "-0"}));
  EXPECT_EQ(lines[6], "rm -f wendrix-svc-" + id + "-0");
  EXPECT_THAT(lines[7], ::testing::StartsWith("inspect --type network "));
  // The network goes last, since docker refuses to remove one that still has containers attached.
  EXPECT_EQ(lines[8], "network rm wendrix-" + id);
  for (const auto& line : lines)
    for (const char* secret : {"repo-value-12345", "group-only-5678", "pw-secret-123", "wxj_"})
      EXPECT_THAT(line, Not(HasSubstr(secret))) << "no secret on a command line";

  // The mask list: every secret read, the expanded value and the token last.
  ASSERT_FALSE(out.Mask.empty());
  // The token is recognised by its prefix, as its value differs from run to run.
  EXPECT_TRUE(out.Mask.back().starts_with("wxj_"));
  // main is protected (every default branch is), so the protected secret is read too.
  for (const char* v : {"group-value-1234", "group-only-5678", "repo-value-12345", "team/site/x",
                        "protected-value-9"})
    EXPECT_THAT(out.Mask, Contains(v));

  std::vector<std::string> log = site.LogTexts(j.ID);
  ASSERT_GE(log.size(), 4u) << site.Log(j.ID);
  EXPECT_EQ(log[0], "section_start:prepare:Preparing the docker executor");
  EXPECT_EQ(log[1], "Using docker image wendrix-test/busybox:1 ...");
  EXPECT_EQ(log[2],
            "Using docker image sha256:jobimage for wendrix-test/busybox:1 with digest "
            "wendrix-test/busybox@sha256:d1 ...");
  EXPECT_EQ(log[3], "Using docker image wendrix-test/db:2 ...");
  // The text after the tab is the section's duration, so just its beginning is compared.
  EXPECT_TRUE(log[4].starts_with("section_end:prepare:done\t00:0")) << log[4];
  EXPECT_EQ(log[5], "section_start:before:Preparing environment");
  EXPECT_EQ(
      log[6], "Running on Test runner via " + [] {
        // The buffer starts zeroed and its last byte is withheld from gethostname, so the name
        // stays terminated even when it is cut off.
        char h[256] = {};
        ::gethostname(h, sizeof h - 1);
        return std::string(h);
      }() + "...");
  EXPECT_EQ(log[8], "Pipeline #" + std::to_string(p.ID) + ", job #" + std::to_string(j.ID));
  // Secret values appear as [MASKED], while "$SHARED-plain" is printed literally because the
  // reference was never expanded. The real commit replaces "fake".
  EXPECT_THAT(
      between(log, "section_start:script", "section_end:script"),
      ElementsAre("shared=[MASKED]", "gonly=[MASKED]", "exp=[MASKED]", "prot=[MASKED]",
                  "override=$SHARED-plain sha=" + site.commit() + " node=2",
                  "job=build: [a b] stage=build url=https://git.test/team/site/-/pipelines/" +
                      std::to_string(p.ID) + "/jobs/" + std::to_string(j.ID),
                  "envurl=https://build.example.test/team/site", "count=3"));
  EXPECT_TRUE(log.back().starts_with("section_end:after:After script\t")) << log.back();
  std::string stored = site.Log(j.ID);
  for (const char* secret : {"repo-value-12345", "group-only-5678", "team/site/x"})
    EXPECT_THAT(stored, Not(HasSubstr(secret)));
  EXPECT_FALSE(base::Exists(work)) << "the work folder is removed";
  EXPECT_FALSE(base::Exists(base::DirName(work))) << "and the pipeline's folder once empty";
}

// Runs the same script on three refs and reads from its output which secrets arrived. A withheld
// secret shows as an empty value, not as a failure.
TEST(RunOne, ForkRefsGetNoSecretsAndProtectedOnesNeedAProtectedRef) {
  Site site;
  FakeDocker docker;
  site.runner().Docker = docker.path();
  using store::ScopeKind;
  ASSERT_TRUE(store::CreateSecret(site.st(), Ctx(), ScopeKind::kRepo, site.repo().ID, "PLAIN",
                                  "plain-value-123", false, store::SecretKind::kVisible));
  ASSERT_TRUE(store::CreateSecret(site.st(), Ctx(), ScopeKind::kRepo, site.repo().ID, "PROT",
                                  "protected-value-9", true, store::SecretKind::kVisible));
  struct Case {
    std::string ref, want;
  };
  // main gets both secrets, feature loses the protected one, and the fork's branch loses both. The
  // masked text proves that a value was present without printing it.
  const Case kCases[] = {
      {"refs/heads/main", "plain=[MASKED] prot=[MASKED]"},
      {"refs/heads/feature", "plain=[MASKED] prot="},
      {"refs/heads/forks/12/feature", "plain= prot="},
  };
  // Protected or not, a fork's branch gets no secrets.
  ASSERT_TRUE(store::AddProtected(site.st(), Ctx(), site.repo().ID, "forks/12/feature"));
  for (const Case& c : kCases) {
    store::Pipeline p = site.AddPipeline(c.ref);
    // Each ref gets a pipeline and job of its own, so the log read below belongs to that case
    // alone.
    store::Job j = site.AddJob(p, {.name = "show", .script = "echo \"plain=$PLAIN prot=$PROT\""});
    RunOutcome out = site.runner().runOne(Ctx(), p, j);
    ASSERT_TRUE(out.Err) << runText(out);
    EXPECT_THAT(site.LogTexts(j.ID), Contains(c.want)) << c.ref << "\n" << site.Log(j.ID);
  }
}

// When the lookup of protected branches fails, runOne must stop instead of guessing that the ref
// is protected or not. The empty mask shows that no secret had been taken up yet.
TEST(RunOne, UndecidableProtectionFailsBeforeTheContainer) {
  Site site;
  FakeDocker docker;
  site.runner().Docker = docker.path();
  store::Pipeline p = site.AddPipeline();
  store::Job j = site.AddJob(p, {.name = "job", .script = "echo hi"});
  // Dropped after the pipeline and job are stored, so that the run itself is what meets the
  // missing table.
  ASSERT_TRUE(site.st().Exec(Ctx(), "DROP TABLE protected_branches"));
  RunOutcome out = site.runner().runOne(Ctx(), p, j);
  ASSERT_FALSE(out.Err);
  EXPECT_TRUE(out.Mask.empty());
  EXPECT_THAT(docker.CallLines(), IsEmpty()) << "no docker call at all";
  EXPECT_THAT(site.LogTexts(j.ID),
              ElementsAre("section_start:prepare:Preparing the docker executor",
                          ::testing::StartsWith("section_end:prepare:done\t")));
}

// The script's status 3 must come back both as ExitCode and in the error text, and the after
// script must still run without hiding that failure.
TEST(RunOne, AFailingScriptEndsTheJobWithItsStatus) {
  Site site;
  FakeDocker docker;
  site.runner().Docker = docker.path();
  store::Pipeline p = site.AddPipeline();
  store::Job j =
      site.AddJob(p, {.name = "job", .script = "echo out\nexit 3", .after = "echo after"});
  RunOutcome out = site.runner().runOne(Ctx(), p, j);
  ASSERT_FALSE(out.Err);
  EXPECT_EQ(runText(out), "container ended with an error: exit status 3");
  EXPECT_EQ(out.ExitCode, 3);
  auto log = site.LogTexts(j.ID);
  EXPECT_THAT(between(log, "section_start:script", "section_end:script"), ElementsAre("out"));
  EXPECT_THAT(log, Contains("after"));
  // The prepare section may be closed once only: a failure later in the job must not write its end
  // a second time.
  EXPECT_EQ(
      std::count_if(log.begin(), log.end(),
                    [](const std::string& l) { return l.starts_with("section_end:prepare"); }),
      1);
}

// Without a docker client the job fails as a system failure and is not run on the host instead.
// The image line is logged before the client is needed, so the log holds the section's start, the
// image and the section's end.
TEST(RunOne, DockerMissing) {
  Site site;
  site.runner().Docker = "/nonexistent/docker";
  store::Pipeline p = site.AddPipeline();
  store::Job j = site.AddJob(p, {.name = "job", .image = "alpine:3.20", .script = "true"});
  RunOutcome out = site.runner().runOne(Ctx(), p, j);
  EXPECT_EQ(runText(out),
            "runner_system_failure: docker (/nonexistent/docker) is not available; the job only "
            "runs in a container");
  EXPECT_FALSE(out.Mask.empty()) << "the environment existed";
  auto log = site.LogTexts(j.ID);
  ASSERT_EQ(log.size(), 3u) << site.Log(j.ID);
  EXPECT_EQ(log[1], "Using docker image alpine:3.20 ...");
  EXPECT_TRUE(log[2].starts_with("section_end:prepare:done\t"));

  // A preset name is resolved before docker is called, so the log names its base image even though
  // the run then fails.
  store::Job preset = site.AddJob(p, {.name = "preset", .image = "wendrix/node", .script = "true"});
  out = site.runner().runOne(Ctx(), p, preset);
  EXPECT_THAT(runText(out), HasSubstr("is not available"));
  EXPECT_THAT(site.LogTexts(preset.ID)[1],
              ::testing::StartsWith("Using image preset wendrix/node based on "));
}

// Killing the client does not stop the container it started, so here "--rm" cannot be relied on
// and runOne has to remove the job container by name too. The cleanup must work although the job's
// own context has already expired.
TEST(RunOne, TimeLimitKillsTheClientAndRemovesContainersAndNetwork) {
  Site site;
  FakeDocker docker;
  site.runner().Docker = docker.path();
  store::Pipeline p = site.AddPipeline();
  store::Job j = site.AddJob(p, {.name = "slow",
                                 .script = "echo started\nsleep 300",
                                 .services = {{"svc:1", "svc", {}, {}, {}}}});
  // Long enough for the stand-in engine's calls on a busy machine; far shorter than the script.
  auto [ctx, cancel] = base::WithTimeout(Ctx(), std::chrono::seconds(8));
  RunOutcome out = site.runner().runOne(ctx, p, j);
  cancel();
  ASSERT_FALSE(out.Err);
  // The cause stays recognisable through the added text, so callers can tell a time limit from a
  // failing script.
  EXPECT_TRUE(out.Err.error().Is(base::ErrDeadlineExceeded)) << runText(out);
  EXPECT_EQ(runText(out), "container ended with an error: context deadline exceeded");
  std::string id = std::to_string(j.ID);
  auto lines = docker.CallLines();
  ASSERT_GE(lines.size(), 6u);
  using ::testing::StartsWith;
  // The last six calls are three pairs of inspection and removal: job container, service, network.
  // This test sets no InstallID, and the names carry the job's ID alone.
  EXPECT_THAT(std::vector<std::string>(lines.end() - 6, lines.end()),
              ElementsAre(StartsWith("inspect --type container "), "rm -f wendrix-job-" + id,
                          StartsWith("inspect --type container "), "rm -f wendrix-svc-" + id + "-0",
                          StartsWith("inspect --type network "), "network rm wendrix-" + id));
  EXPECT_THAT(site.LogTexts(j.ID), Contains("started"));
  // The script was cut off, so its section is left without an end marker.
  EXPECT_THAT(site.LogTexts(j.ID), Not(Contains(HasSubstr("section_end:script"))));
}

// Three failures before the job container starts, each with its own rule for cleaning up: a name
// already taken, a service that does not start and a network that cannot be created.
TEST(RunOne, ServiceAndNetworkFailures) {
  Site site;
  FakeDocker docker;
  site.runner().Docker = docker.path();
  store::Pipeline p = site.AddPipeline();
  std::vector<store::Service> two = {{"svc:1", "a", {}, {}, {}}, {"svc:2", "b", {}, {}, {}}};

  // A network that holds the name already fails the job and is left alone, whoever made it.
  docker.Flag("fail-network-once");
  store::Job left = site.AddJob(p, {.name = "left", .script = "echo ok", .services = two});
  RunOutcome out = site.runner().runOne(Ctx(), p, left);
  std::string lid = std::to_string(left.ID);
  EXPECT_EQ(runText(out), "runner_system_failure: docker network: network with name wendrix-" +
                              lid + " already exists");
  auto lines = docker.CallLines();
  // The refused creation is the last call, so neither a service nor the job was started after it.
  EXPECT_TRUE(lines.back().starts_with("network create ")) << base::Join(lines, "\n");
  for (const auto& l : lines)
    EXPECT_FALSE(l.starts_with("rm ") || l.starts_with("network rm")) << "nothing removed: " << l;

  docker.Flag("fail-service");
  store::Job svc = site.AddJob(p, {.name = "svc", .script = "echo never", .services = two});
  out = site.runner().runOne(Ctx(), p, svc);
  EXPECT_EQ(runText(out), "runner_system_failure: service svc:1: svc boom");
  std::string sid = std::to_string(svc.ID);
  lines = docker.CallLines();
  // The failed service is still inspected and removed, because a failed "docker run" can leave a
  // created container behind. The second service was not started, so no call for "-1" appears
  // among these four.
  EXPECT_THAT(
      std::vector<std::string>(lines.end() - 4, lines.end()),
      ElementsAre(::testing::StartsWith("inspect --type container "),
                  "rm -f wendrix-svc-" + sid + "-0",
                  ::testing::StartsWith("inspect --type network "), "network rm wendrix-" + sid));
  EXPECT_THAT(site.LogTexts(svc.ID), Not(Contains("never")));

  docker.Flag("fail-network");
  store::Job net = site.AddJob(p, {.name = "net", .script = "echo never", .services = two});
  out = site.runner().runOne(Ctx(), p, net);
  EXPECT_EQ(runText(out), "runner_system_failure: docker network: network boom");
  EXPECT_TRUE(site.LogTexts(net.ID).back().starts_with("section_end:prepare:done"));
}

// Runs several jobs of one pipeline in turn, since the later ones depend on what the first left in
// the cache and the artifact store. The file outside the workspace must be neither copied out nor
// changed.
TEST(RunOne, CachesAndArtifactsStayInsideTheWorkspace) {
  Site site(false, {{"README", "hi\n"}});
  FakeDocker docker;
  site.runner().Docker = docker.path();
  site.dir().Write("outside/secret", "server secret");
  std::string outside = site.dir().Sub("outside/secret");
  store::Pipeline p = site.AddPipeline();

  JobSpec first;
  first.name = "first";
  first.stage = "build";
  // Makes two ordinary files and two links to the outside file, one of them within the cached
  // folder.
  first.script =
      "mkdir -p out deps\necho built > out/app\necho cached > deps/lib\n"
      "ln -s " +
      outside + " linked\nln -s " + outside + " deps/link";
  first.artifacts = {"out/app"};
  // The link is offered twice, by its own path and through its folder "deps", so both ways of
  // collecting must leave it out.
  first.cache_paths = {"deps/lib", "deps/link", "deps"};
  first.cache_key = "node modules!";
  store::Job a = site.AddJob(p, first);
  RunOutcome out = site.runner().runOne(Ctx(), p, a);
  ASSERT_TRUE(out.Err) << runText(out) << site.Log(a.ID);
  std::string cache = site.runner().cacheDir(site.repo().ID, "node modules!");
  // The blank and the exclamation mark are dropped from the key, so "node modules!" is stored
  // under "nodemodules".
  EXPECT_EQ(cache, base::JoinPath(site.storage(),
                                  "cache/" + std::to_string(site.repo().ID) + "/nodemodules"));
  EXPECT_EQ(*base::ReadFile(cache + "/deps/lib"), "cached\n");
  EXPECT_FALSE(base::Lstat(cache + "/deps/link")->exists) << "a link out is not cached";
  std::string stored =
      base::JoinPath(site.storage(), "artifacts/" + std::to_string(a.ID) + "/out/app");
  EXPECT_EQ(*base::ReadFile(stored), "built\n");
  auto row = site.st().QueryRow(
      Ctx(), "SELECT path, storage_path, size, expires_at IS NULL FROM artifacts");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Text(0), "out/app");
  EXPECT_EQ(row->Text(1), base::AbsPath(stored));
  // Six bytes: "built" and the line feed that echo adds.
  EXPECT_EQ(row->Int(2), 6);
  EXPECT_EQ(row->Int(3), 1);
  // Calling runOne directly leaves the status to the test. It must be set here because later
  // stages take artifacts from successful jobs.
  site.SetStatus(a.ID, "success");

  // A link at the artifact path counts as missing.
  JobSpec linked;
  linked.name = "linked";
  linked.stage = "build";
  linked.script = "ln -s " + outside + " leak";
  linked.artifacts = {"leak"};
  store::Job l = site.AddJob(p, linked);
  out = site.runner().runOne(Ctx(), p, l);
  // The message is Dutch for "artifact leak is missing". The link exists, but its target's content
  // must not be stored.
  EXPECT_EQ(runText(out), "artifact leak ontbreekt");
  JobSpec folder = linked;
  folder.name = "folder";
  folder.script = "mkdir -p dist";
  // The folder is created but left empty, and that is reported as missing too.
  folder.artifacts = {"dist"};
  store::Job f = site.AddJob(p, folder);
  out = site.runner().runOne(Ctx(), p, f);
  EXPECT_EQ(runText(out), "artifact dist ontbreekt");

  // A later stage gets the artifact of the successful job and the cache.
  JobSpec second;
  second.name = "second";
  second.stage = "test";
  second.script = "cat out/app deps/lib";
  second.cache_paths = {"deps/lib"};
  // Already in the cleaned form of the first job's key, so it leads to the same cache folder.
  second.cache_key = "nodemodules";
  store::Job b = site.AddJob(p, second);
  out = site.runner().runOne(Ctx(), p, b);
  ASSERT_TRUE(out.Err) << runText(out) << site.Log(b.ID);
  EXPECT_THAT(between(site.LogTexts(b.ID), "section_start:script", "section_end:script"),
              ElementsAre("built", "cached"));
  EXPECT_EQ(*base::ReadFile(outside), "server secret");

  // needs: [] wants nothing.
  JobSpec none = second;
  none.name = "none";
  // needs_set without any needs tells an explicitly empty list from an absent one, which would
  // take the earlier stage's artifacts.
  none.needs_set = true;
  // Succeeds only when the artifact was not restored. The cache is still asked for, as the spec is
  // copied from the second job.
  none.script = "test ! -e out/app && echo nothing";
  store::Job n = site.AddJob(p, none);
  out = site.runner().runOne(Ctx(), p, n);
  ASSERT_TRUE(out.Err) << runText(out) << site.Log(n.ID);
  EXPECT_THAT(site.LogTexts(n.ID), Contains("nothing"));
}

// The checkout brings in links where the runner later writes its own files. Writing through either
// one would change a file outside the workspace with the runner's rights.
TEST(RunOne, LinksCommittedInTheRepositoryAreReplacedNotWrittenThrough) {
  wendrix::testing::TempDir victim_dir;
  std::string victim = victim_dir.Write("victim", "original");
  Site site;
  FakeDocker docker;
  site.runner().Docker = docker.path();
  // A cache file the repository's checkout will meet as a link, in the repository's own folder.
  ASSERT_TRUE(claimFolder(site.runner().cacheRoot(site.repo().ID), repoMark(site.repo())));
  std::string cache = site.runner().cacheDir(site.repo().ID, "");
  ASSERT_TRUE(base::MakeDirs(cache, 0755));
  ASSERT_TRUE(base::WriteFileAtomic(cache + "/target", "from cache\n"));
  // A commit whose tree holds a link named like the cache path and like the job script.
  wendrix::testing::RepoBuilder b(site.dir().Sub("linked"));
  b.Write("README", "x");
  // This link sits where the cached file is restored, and the next where the job script is
  // written.
  ASSERT_EQ(::symlink(victim.c_str(), site.dir().Sub("linked/target").c_str()), 0);
  ASSERT_EQ(::symlink(victim.c_str(), site.dir().Sub("linked/.wendrix-job.sh").c_str()), 0);
  std::string sha = b.Commit("links", 1'700'000'100);
  // Pushed into the stored repository under its own branch, so the run's clone can find the commit
  // the pipeline names.
  wendrix::testing::Git(
      {"push", "-q", *gitrepo::Dir(site.storage(), "ann", "site"), "HEAD:refs/heads/links"},
      b.work());
  store::Pipeline p = site.AddPipeline("refs/heads/links", sha);
  store::Job j = site.AddJob(p, {.name = "job", .script = "cat target", .cache_paths = {"target"}});
  RunOutcome out = site.runner().runOne(Ctx(), p, j);
  ASSERT_TRUE(out.Err) << runText(out) << site.Log(j.ID);
  // Together with the unchanged victim, this shows that the link was replaced by a regular file
  // holding the cached content.
  EXPECT_THAT(site.LogTexts(j.ID), Contains("from cache"));
  EXPECT_EQ(*base::ReadFile(victim), "original");
}

// "a b" and "a_b" both turn into "a_b" as folder names, so two jobs running at once would share a
// folder if nothing kept them apart.
TEST(RunOne, WorkFoldersOfCollidingNamesAndKeptFolders) {
  Site site;
  FakeDocker docker;
  site.runner().Docker = docker.path();
  store::Pipeline p = site.AddPipeline();
  // The pause keeps both jobs alive at the same time, without which the second could simply reuse
  // the name after the first was gone.
  store::Job a = site.AddJob(p, {.name = "a b", .script = "pwd\nsleep 1\ntouch mine\nls"});
  store::Job b = site.AddJob(p, {.name = "a_b", .script = "pwd\nsleep 1\ntouch mine\nls"});
  RunOutcome oa, ob;
  // Each thread writes its own outcome, and both are joined before either is read.
  std::thread ta([&] { oa = site.runner().runOne(Ctx(), p, a); });
  std::thread tb([&] { ob = site.runner().runOne(Ctx(), p, b); });
  ta.join();
  tb.join();
  ASSERT_TRUE(oa.Err) << runText(oa);
  ASSERT_TRUE(ob.Err) << runText(ob);
  auto dirOf = [&](std::int64_t id) {
    // pwd is the first command, so the first line of the script section is the job's folder.
    return between(site.LogTexts(id), "section_start:script", "section_end:script").front();
  };
  EXPECT_NE(dirOf(a.ID), dirOf(b.ID));

  // Kept folders stay and are cleared by the next run of the same job.
  site.runner().ctl.keep = true;
  // Fails if the marker is already there, so a second success proves that the kept folder was
  // emptied first.
  store::Job k = site.AddJob(p, {.name = "kept", .script = "test ! -e marker && touch marker"});
  ASSERT_TRUE(site.runner().runOne(Ctx(), p, k).Err);
  std::string work = base::JoinPath(site.storage(), "work/" + std::to_string(p.ID) + "/kept");
  EXPECT_TRUE(base::Exists(work + "/marker"));
  RunOutcome again = site.runner().runOne(Ctx(), p, k);
  EXPECT_TRUE(again.Err) << runText(again) << site.Log(k.ID);
}

// An unknown repository is found before the log is opened, so not even the start of the prepare
// section is written.
TEST(RunOne, MissingRepositoryWritesNothing) {
  Site site;
  store::Pipeline p = site.AddPipeline();
  store::Job j = site.AddJob(p, {.name = "job", .script = "true"});
  // Changes just the copy handed to runOne; the stored pipeline keeps its repository.
  p.RepoID = 999;
  RunOutcome out = site.runner().runOne(Ctx(), p, j);
  ASSERT_FALSE(out.Err);
  EXPECT_TRUE(out.Err.error().Is(store::ErrNotFound));
  EXPECT_EQ(site.Log(j.ID), "");
}

// The two git steps fail with their own prefix. Only the prefix is compared, because git's message
// follows it.
TEST(RunOne, CloneAndCheckoutFailures) {
  Site site;
  FakeDocker docker;
  site.runner().Docker = docker.path();
  // Well formed as a commit ID but absent from the repository, so the clone succeeds and the
  // checkout fails.
  store::Pipeline p = site.AddPipeline("refs/heads/main", std::string(40, 'f'));
  store::Job j = site.AddJob(p, {.name = "job", .script = "true"});
  RunOutcome out = site.runner().runOne(Ctx(), p, j);
  EXPECT_THAT(runText(out), ::testing::StartsWith("checkout " + std::string(40, 'f') + ": "));
  EXPECT_THAT(site.LogTexts(j.ID).back(), ::testing::StartsWith("section_end:prepare:done"));

  // The folder goes but the database row stays, so this run gets past the repository lookup and
  // fails at the clone.
  ASSERT_TRUE(base::RemoveAll(*gitrepo::Dir(site.storage(), "ann", "site")));
  store::Job k = site.AddJob(p, {.name = "k", .script = "true"});
  out = site.runner().runOne(Ctx(), p, k);
  EXPECT_THAT(runText(out), ::testing::StartsWith("clone: "));
}

}  // namespace
}  // namespace wendrix::runner
