// The start of the docker engine that the docker-labelled tests share, with stand-ins for the
// docker client and dockerd on PATH: a dockerd that cannot start fails the start at once with
// the end of its log, and the later starts of the same test run fail with that reason without
// trying again; another run tries afresh, and an engine that answers clears the memory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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

}  // namespace
}  // namespace wendrix::testing
