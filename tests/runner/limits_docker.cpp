// What a job may do to the machine, on the real engine: its variables reach the container
// exactly and only it, the default process limit stops a job that forks without end, the
// engine's refusal to run a container is the runner's failure, and the start-up sweep removes
// the containers and networks of this installation that no running job owns, leaving other
// installations' and running jobs' alone.
// The engine is started when it is not running; these tests carry the label "docker".
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "fixture.h"
#include "runner/docker.h"
#include "runnercfg/settings.h"
#include "support/dockerengine.h"

namespace wendrix::runner {
namespace {

using ::testing::Contains;
using testing::Ctx;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::JobSpec;
using ::testing::Not;
using testing::OutcomeText;
using testing::Site;
namespace support = wendrix::testing;

class Limits : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st = support::EnsureBusyboxImage();
    ASSERT_TRUE(st) << st.error().Text();
  }
  // Job ids and installation names of this test alone: the engine is shared.
  static std::int64_t FreshIDs() {
    std::random_device rd;
    return 3'000'000 + static_cast<std::int64_t>(rd() % 1'000'000'000) * 100;
  }
  static std::string FreshInstall() {
    std::random_device rd;
    return "/tmp/wendrix-test-install-" + std::to_string(rd());
  }
  // An installation's id as the state folder's "instance_id" holds one.
  static std::string FreshInstallID() {
    std::random_device rd;
    std::string id;
    while (id.size() < 32) id += base::Sprintf("%08x", static_cast<unsigned>(rd()));
    return id;
  }
};

// The hexadecimal bytes of a text, as busybox "od -An -tx1" prints them without blanks.
std::string hex(std::string_view s) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

TEST_F(Limits, VariablesReachTheContainerExactly) {
  Site site;
  site.JobIDsFrom(FreshIDs());
  site.runner().Docker = "docker";
  const std::map<std::string, std::string> kVars = {
      {"MULTI", "first line\n  'second' \"line\"\r\nthird"},
      // The docker client is a Go program: in its own environment this would make it print
      // its start-up trace into the job log.
      {"GODEBUG", "inittrace=1"},
      {"SPACED", "  lead = and trail  "},
      {"UNICODE", "caf\u00e9 \u2713"},
  };
  JobSpec spec;
  spec.name = "vars";
  spec.vars = kVars;
  for (const auto& [name, value] : kVars)
    spec.script +=
        "echo \"" + name + "=$(printf '%s' \"$" + name + "\" | od -An -tx1 | tr -d ' \\n')\"\n";
  store::Pipeline p = site.AddPipeline();
  store::Job j = site.AddJob(p, spec);
  RunOutcome out = site.runner().runOne(Ctx(), p, j);
  ASSERT_TRUE(out.Err) << OutcomeText(out) << "\n" << site.Log(j.ID);
  auto log = site.LogTexts(j.ID);
  for (const auto& [name, value] : kVars)
    EXPECT_THAT(log, Contains(name + "=" + hex(value))) << site.Log(j.ID);
  EXPECT_THAT(log, Not(Contains(::testing::StartsWith("init ")))) << "the client read GODEBUG";
}

// Without settings a job container may hold 4096 processes; the engine refuses the next fork,
// and the job fails instead of filling the host's process table.
TEST_F(Limits, AJobForkingPastTheDefaultLimitIsRefused) {
  Site site;
  site.JobIDsFrom(FreshIDs());
  site.runner().Docker = "docker";
  JobSpec spec;
  spec.name = "forks";
  // Subshells that wait on a pipe nobody writes: a fork each, no program started.
  spec.script =
      "mkfifo /tmp/hold\n"
      "i=0; while [ $i -lt 5000 ]; do (read x < /tmp/hold) & i=$((i+1)); done\n"
      "echo \"all $i started\"";
  store::Pipeline p = site.AddPipeline();
  store::Job j = site.AddJob(p, spec);
  RunOutcome out = site.runner().runOne(Ctx(), p, j);
  EXPECT_FALSE(out.Err) << site.Log(j.ID);
  EXPECT_NE(out.ExitCode, 0);
  std::string log = site.Log(j.ID);
  EXPECT_THAT(log, HasSubstr("can't fork")) << log;
  EXPECT_THAT(log, Not(HasSubstr("all 5000 started")));
}

// The engine's refusal to create or start a job container is the runner's failure, never the
// script's: a name in use, a network that does not exist. A script that exits with the
// client's own status 125 stays the script's failure. What holds a name the job needs (a
// container, or a network with a container on it, made by hand) is not the run's, so it stays.
TEST_F(Limits, TheEnginesRefusalIsTheRunnersFailure) {
  Site site;
  site.JobIDsFrom(FreshIDs());
  Runner& r = site.runner();
  r.Docker = "docker";
  r.InstallID = FreshInstallID();
  enum class Held { kNothing, kContainer, kNetwork };
  struct Case {
    std::string name, script, network;
    Held held;  // What holds a name of the job already.
    store::JobReason want;
  };
  const Case kCases[] = {
      {"container name in use", "echo never", "", Held::kContainer,
       store::JobReason::kRunnerSystemFailure},
      {"network name in use", "echo never", "", Held::kNetwork,
       store::JobReason::kRunnerSystemFailure},
      {"no such network", "echo never", "wendrix-test-no-such-network", Held::kNothing,
       store::JobReason::kRunnerSystemFailure},
      {"script exits 125", "echo ran; exit 125", "", Held::kNothing,
       store::JobReason::kScriptFailure},
  };
  store::Pipeline p = site.AddPipeline();
  for (const auto& c : kCases) {
    JobSpec spec{.name = c.name, .script = c.script};
    if (c.held == Held::kNetwork)
      spec.services = {{support::kBusyboxImage, "svc", {"sleep", "300"}, {}, {}}};
    store::Job j = site.AddJob(p, spec);
    const std::string container = jobContainer(r.InstallID, j.ID);
    const std::string network = serviceNetwork(r.InstallID, j.ID);
    std::vector<std::string> ids;  // What was made by hand, by id.
    if (c.held == Held::kNetwork) {
      auto net = support::Docker({"network", "create", network});
      ASSERT_TRUE(net) << net.error().Text();
      ids.push_back(base::Trim(*net));
    }
    if (c.held != Held::kNothing) {
      std::vector<std::string> run{"run", "-d", "--name", container};
      if (c.held == Held::kNetwork) run = {"run", "-d", "--network", network};
      for (const char* a : {support::kBusyboxImage, "sleep", "300"}) run.push_back(a);
      auto held = support::Docker(run);
      ASSERT_TRUE(held) << held.error().Text();
      ids.push_back(base::Trim(*held));
    }
    r.Network = c.network;
    RunOutcome out = r.runOne(Ctx(), p, j);
    ASSERT_FALSE(out.Err) << c.name;
    EXPECT_EQ(classifyFailure(out.Err.error()), c.want) << c.name << ": " << OutcomeText(out);
    if (c.held == Held::kContainer || c.network != "") {
      EXPECT_THAT(OutcomeText(out), HasSubstr("docker: Error response from daemon")) << c.name;
    }
    for (const auto& id : ids) {
      auto there = support::Docker({"inspect", "--format", "{{.Id}}", id});
      EXPECT_TRUE(there) << c.name << ": " << id << " was removed";
    }
    if (c.held == Held::kContainer) {
      auto running = support::Docker({"inspect", "--format", "{{.State.Running}}", ids[0]});
      EXPECT_EQ(base::Trim(running.value_or("")), "true") << c.name;
    }
    (void)support::Docker({"rm", "-f", container});
    if (c.held == Held::kNetwork) {
      (void)support::Docker({"rm", "-f", ids[1]});
      (void)support::Docker({"network", "rm", ids[0]});
    }
  }
}

// An image that is not on the machine while the settings forbid pulls is the job's own fault,
// as its script is: the container's error with docker's status 125 and docker's own line in the
// log, so a retry for script failures applies and one for runner failures does not. A client
// that cannot reach the engine stays the runner's failure.
TEST_F(Limits, AMissingImageUnderPullNeverIsTheJobsFailure) {
  Site site;
  site.JobIDsFrom(FreshIDs());
  Runner& r = site.runner();
  r.Docker = "docker";
  r.InstallID = FreshInstallID();
  runnercfg::Settings settings = runnercfg::Defaults();
  settings.PullPolicy = "never";
  r.Configure(settings, std::nullopt);
  store::Pipeline p = site.AddPipeline();
  JobSpec spec{.name = "missing", .image = "wendrix-test/no-such-image:1", .script = "echo never"};
  store::Job j = site.AddJob(p, spec);
  RunOutcome out = r.runOne(Ctx(), p, j);
  ASSERT_FALSE(out.Err);
  EXPECT_EQ(OutcomeText(out), "container ended with an error: exit status 125");
  EXPECT_EQ(classifyFailure(out.Err.error()), store::JobReason::kScriptFailure);
  const std::string log = site.Log(j.ID);
  EXPECT_THAT(log, HasSubstr("docker: Error response from daemon: No such image: "
                             "wendrix-test/no-such-image:1"))
      << log;
  EXPECT_THAT(log, Not(HasSubstr("echo never")));

  // The same job where the client finds no engine at all.
  const char* before = std::getenv("DOCKER_HOST");
  const std::string saved = before ? before : "";
  const support::TempDir none;
  ::setenv("DOCKER_HOST", ("unix://" + none.Sub("no.sock")).c_str(), 1);
  store::Job again = site.AddJob(p, JobSpec{.name = "no-engine", .script = "echo never"});
  RunOutcome unreachable = r.runOne(Ctx(), p, again);
  if (before) {
    ::setenv("DOCKER_HOST", saved.c_str(), 1);
  } else {
    ::unsetenv("DOCKER_HOST");
  }
  ASSERT_FALSE(unreachable.Err);
  EXPECT_EQ(classifyFailure(unreachable.Err.error()), store::JobReason::kRunnerSystemFailure)
      << OutcomeText(unreachable);
  EXPECT_THAT(OutcomeText(unreachable), HasSubstr("Cannot connect to the Docker daemon"));
}

// The sweep sees only its own installation's objects and keeps those of running jobs. Another
// installation's are left alone, also when it labels them with the same state folder.
TEST_F(Limits, TheStartSweepRemovesOnlyUnownedObjectsOfItsInstallation) {
  const std::string mine = FreshInstall(), other = FreshInstall();
  const std::string mineID = FreshInstallID(), otherID = FreshInstallID();
  const std::int64_t base = FreshIDs();
  const std::int64_t running = base, gone = base + 1, foreign = base + 2, twin = base + 3;
  auto start = [&](const std::string& install, const std::string& id, std::int64_t job) {
    const RunMark mark{install, id, job, "0011223344556677"};
    std::vector<std::string> net{"network", "create"};
    for (auto& l : jobLabels(mark)) net.push_back(l);
    net.push_back(serviceNetwork(id, job));
    auto made = support::Docker(net);
    ASSERT_TRUE(made) << made.error().Text();
    std::vector<std::string> run{"run", "-d", "--name", jobContainer(id, job)};
    for (auto& l : jobLabels(mark)) run.push_back(l);
    run.push_back("--network");
    run.push_back(serviceNetwork(id, job));
    for (const char* a : {support::kBusyboxImage, "sleep", "300"}) run.push_back(a);
    auto started = support::Docker(run);
    ASSERT_TRUE(started) << started.error().Text();
  };
  start(mine, mineID, running);
  start(mine, mineID, gone);
  start(other, otherID, foreign);
  // An installation elsewhere whose state folder has the same path.
  start(mine, otherID, twin);
  auto names = [](const std::string& install) {
    std::vector<std::string> out;
    std::string filter = "label=wendrix.install=" + install;
    auto c = support::Docker({"ps", "-a", "--filter", filter, "--format", "{{.Names}}"});
    auto n = support::Docker({"network", "ls", "--filter", filter, "--format", "{{.Name}}"});
    EXPECT_TRUE(c && n);
    for (auto& x : base::Fields(c.value_or("") + "\n" + n.value_or(""))) out.push_back(x);
    std::sort(out.begin(), out.end());
    return out;
  };
  ASSERT_EQ(names(mine).size(), 6u);

  auto removed = RemoveLeftovers(Ctx(), "docker", mine, mineID, {running});
  ASSERT_TRUE(removed) << removed.error().Text();
  EXPECT_EQ(*removed, 2);
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(names(mine), sorted({serviceNetwork(mineID, running), jobContainer(mineID, running),
                                 serviceNetwork(otherID, twin), jobContainer(otherID, twin)}));
  EXPECT_EQ(names(other),
            sorted({serviceNetwork(otherID, foreign), jobContainer(otherID, foreign)}));

  // Once nothing runs, everything of the installation goes; an empty one touches nothing.
  EXPECT_EQ(RemoveLeftovers(Ctx(), "docker", "", mineID, {}).value_or(-1), 0);
  EXPECT_EQ(RemoveLeftovers(Ctx(), "docker", mine, "", {}).value_or(-1), 0);
  EXPECT_EQ(RemoveLeftovers(Ctx(), "docker", mine, mineID, {}).value_or(-1), 2);
  EXPECT_EQ(names(mine), sorted({serviceNetwork(otherID, twin), jobContainer(otherID, twin)}));
  EXPECT_EQ(RemoveLeftovers(Ctx(), "docker", mine, otherID, {}).value_or(-1), 2);
  EXPECT_THAT(names(mine), IsEmpty());
  EXPECT_EQ(RemoveLeftovers(Ctx(), "docker", other, otherID, {}).value_or(-1), 2);
  EXPECT_THAT(names(other), IsEmpty());
}

}  // namespace
}  // namespace wendrix::runner
