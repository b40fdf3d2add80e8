// The start of the docker engine that the docker-labelled tests share, with stand-ins for the
// docker client and dockerd on PATH: a dockerd that cannot start fails the start at once with
// the end of its log, and the later starts of the same test run fail with that reason without
// trying again; another run tries afresh, and an engine that answers clears the memory. Pid
// files left by a killed engine stand in the way of no start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "base/files.h"
#include "base/strings.h"
#include "support/dockerengine.h"

namespace wendrix::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class DockerStart : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tools the start uses, and nothing else of the machine: the real engine stays out of
    // reach whatever the stand-ins do.
    ASSERT_TRUE(base::MakeDirs(dir_.Sub("tools"), 0755));
    for (const char* tool : {"bash", "sh", "timeout", "flock", "setsid", "nohup", "head", "tail",
                             "mv", "rm", "cat", "sleep"}) {
      const std::string from = std::string("/usr/bin/") + tool;
      ASSERT_TRUE(base::Exists(from)) << from;
      ASSERT_EQ(::symlink(from.c_str(), dir_.Sub(std::string("tools/") + tool).c_str()), 0);
    }
    // The client answers only once "up" exists; dockerd counts its starts and dies as an
    // engine without its firewall tools does.
    script("docker", "[ -f " + dir_.Sub("up") + " ] && exit 0\n" +
                         "echo 'Cannot connect to the Docker daemon' >&2\nexit 1\n");
    script("dockerd", "echo start >>" + dir_.Sub("starts") + "\n" +
                          "echo 'level=info msg=\"Starting up\"'\n"
                          "echo 'failed to start daemon: Error initializing network controller: "
                          "iptables not found' >&2\nexit 1\n");
  }
  void script(const std::string& name, const std::string& body) {
    std::string path = dir_.Write("bin/" + name, "#!/bin/sh\n" + body);
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  }
  EngineStart traces(const std::string& run_key, const std::string& path_head = "") {
    EngineStart s;
    s.marker = dir_.Sub("engine-failed");
    s.run_key = run_key;
    s.log = dir_.Sub("dockerd.log");
    s.lock = dir_.Sub("lock");
    s.pidfile = dir_.Sub("docker.pid");
    s.containerd_pidfile = dir_.Sub("containerd.pid");
    s.env = base::Env::FromProcess();
    s.env->Set("PATH", (path_head.empty() ? dir_.Sub("bin") : path_head) + ":" + dir_.Sub("tools"));
    return s;
  }
  int starts() const {
    return static_cast<int>(base::Fields(base::ReadFile(dir_.Sub("starts")).value_or("")).size());
  }

  TempDir dir_;
};

TEST_F(DockerStart, AFailedStartIsRememberedForTheRun) {
  auto first = StartDockerEngine(traces("run-1"));
  ASSERT_FALSE(first);
  // Seen as an exit, not after the whole wait, with the engine's own reason.
  EXPECT_THAT(first.error().Text(), HasSubstr("dockerd exited while starting"));
  EXPECT_THAT(first.error().Text(), HasSubstr("iptables not found"));
  EXPECT_EQ(starts(), 1);

  // The rest of the run fails with the same reason and leaves the engine alone.
  for (int i = 0; i < 2; ++i) {
    auto again = StartDockerEngine(traces("run-1"));
    ASSERT_FALSE(again);
    EXPECT_THAT(again.error().Text(), HasSubstr("did not start earlier in this test run"));
    EXPECT_THAT(again.error().Text(), HasSubstr("iptables not found"));
  }
  EXPECT_EQ(starts(), 1);

  // A new run tries again.
  EXPECT_FALSE(StartDockerEngine(traces("run-2")));
  EXPECT_EQ(starts(), 2);

  // An engine that answers (started by someone else meanwhile) is used, and the memory goes.
  ASSERT_TRUE(base::WriteFileAtomic(dir_.Sub("up"), "", 0644));
  auto up = StartDockerEngine(traces("run-2"));
  EXPECT_TRUE(up) << up.error().Text();
  EXPECT_EQ(starts(), 2);
  EXPECT_FALSE(base::Exists(dir_.Sub("engine-failed")));
}

TEST_F(DockerStart, NoEngineInstalledIsRememberedToo) {
  // A PATH whose docker client finds no daemon and which holds no dockerd.
  TempDir only_client;
  std::string path = only_client.Write("docker", "#!/bin/sh\nexit 1\n");
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  auto first = StartDockerEngine(traces("run-1", only_client.path()));
  ASSERT_FALSE(first);
  EXPECT_THAT(first.error().Text(), HasSubstr("dockerd is not installed"));
  auto again = StartDockerEngine(traces("run-1", only_client.path()));
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().Text(),
              HasSubstr("earlier in this test run: dockerd is not installed"));
  EXPECT_THAT(again.error().Text(), Not(HasSubstr("exited")));
}

// A dockerd as the real one treats its pid file: it refuses to start while the file names a
// process that exists, else writes its own number there, comes up after $DELAY seconds and runs
// until the test leaves a "stop" (at most a minute).
class DockerStartPidFiles : public DockerStart {
 protected:
  void SetUp() override {
    DockerStart::SetUp();
    script("dockerd", "echo start >>" + dir_.Sub("starts") + "\n" +
                          "pf=$2\n"
                          "p=$(cat \"$pf\" 2>/dev/null)\n"
                          "if [ -n \"$p\" ] && [ -d \"/proc/$p\" ]; then\n"
                          "  echo \"failed to start daemon: pid file found, ensure docker is not "
                          "running or delete $pf\" >&2; exit 1\n"
                          "fi\n"
                          "echo $$ >\"$pf\"\n"
                          "sleep ${DELAY:-0}\n"
                          ": >" +
                          dir_.Sub("up") + "\n" +
                          "i=0\n"
                          "until [ -f " +
                          dir_.Sub("stop") +
                          " ] || [ $i -ge 600 ]; do\n"
                          "  sleep 0.1; i=$((i+1))\n"
                          "done\n");
  }
  void TearDown() override { ASSERT_TRUE(base::WriteFileAtomic(dir_.Sub("stop"), "", 0644)); }
};

TEST_F(DockerStartPidFiles, FilesLeftByAKilledEngineWhoseNumbersWentToOtherProcessesAreCleared) {
  // This test program holds the numbers now: it exists, but it is no engine.
  const std::string ours = std::to_string(::getpid());
  ASSERT_TRUE(base::WriteFileAtomic(dir_.Sub("docker.pid"), ours, 0644));
  ASSERT_TRUE(base::WriteFileAtomic(dir_.Sub("containerd.pid"), ours, 0644));

  auto up = StartDockerEngine(traces("run-1"));
  ASSERT_TRUE(up) << up.error().Text();
  EXPECT_EQ(starts(), 1);
  EXPECT_NE(base::ReadFile(dir_.Sub("docker.pid")).value_or(ours), ours);
  EXPECT_FALSE(base::Exists(dir_.Sub("containerd.pid")));
}

TEST_F(DockerStartPidFiles, AnEngineOnItsWayUpIsWaitedForNotStartedTwice) {
  const std::string dockerd = dir_.Sub("bin/dockerd");
  const std::string pidfile = dir_.Sub("docker.pid");
  const pid_t engine = ::fork();
  ASSERT_GE(engine, 0);
  if (engine == 0) {
    ::setenv("DELAY", "1", 1);
    ::execl(dockerd.c_str(), "dockerd", "--pidfile", pidfile.c_str(), nullptr);
    ::_exit(127);
  }
  ASSERT_TRUE(WaitFor([&] { return !base::Trim(base::ReadFile(pidfile).value_or("")).empty(); },
                      std::chrono::seconds(10)));

  auto up = StartDockerEngine(traces("run-1"));
  EXPECT_TRUE(up) << up.error().Text();
  EXPECT_EQ(starts(), 1);
  EXPECT_EQ(base::Trim(base::ReadFile(pidfile).value_or("")), std::to_string(engine));

  ASSERT_TRUE(base::WriteFileAtomic(dir_.Sub("stop"), "", 0644));
  int status = 0;
  EXPECT_EQ(::waitpid(engine, &status, 0), engine);
}

}  // namespace
}  // namespace wendrix::testing
