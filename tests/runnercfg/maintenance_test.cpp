// The runner's machine: the recommendation for measured hardware, the job tracker with an
// injected clock, the trimming of the job cache (sparse files), the cleanup with a recording
// stand-in for the docker client, and the docker check.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/files.h"
#include "base/strings.h"
#include "runnercfg/cleanup.h"
#include "runnercfg/hardware.h"
#include "runnercfg/tracker.h"
#include "support/fakedocker.h"
#include "support/testutil.h"

namespace wendrix::runnercfg {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

TEST(Recommend, FitsTheMachine) {
  struct Case {
    Hardware hw;
    std::int64_t jobs;
    double cpus;
    std::int64_t mem, images, disk, cache;
  };
  const Case kCases[] = {
      {{8, 16384, 200, 400}, 3, 2, 5120, 50, 120, 20},
      {{2, 4096, 30, 60}, 1, 1, 3072, 15, 18, 3},
      {{64, 262144, 4000, 8000}, 8, 7.5, 32512, 50, 2400, 400},
      {{4, 8192, 8, 16}, 1, 3, 7168, 5, 5, 2},
      {{1, 0, 0, 0}, 1, 1, 0, 20, 0, 10},
      {{2, 900, 0, 0}, 1, 1, 512, 20, 0, 10},
  };
  for (const auto& c : kCases) {
    Settings s = Recommend(c.hw);
    std::string name = std::to_string(c.hw.CPUs) + " cpus";
    EXPECT_EQ(s.Concurrency, c.jobs) << name;
    EXPECT_DOUBLE_EQ(s.CPUs, c.cpus) << name;
    EXPECT_EQ(s.MemoryMB, c.mem) << name;
    EXPECT_EQ(s.PidsLimit, 4096) << name;
    EXPECT_EQ(s.MaxImages, c.images) << name;
    EXPECT_EQ(s.MaxDiskGB, c.disk) << name;
    EXPECT_EQ(s.PruneCacheGB, c.cache) << name;
    EXPECT_TRUE(s.Validate()) << name;
  }
}

TEST(Detect, MeasuresTheNearestExistingFolder) {
  testing::TempDir dir;
  Hardware here = Detect(dir.path());
  Hardware missing = Detect(dir.Sub("not/yet/made"));
  EXPECT_GT(here.CPUs, 0);
  EXPECT_GT(here.MemoryMB, 0);
  EXPECT_GT(here.DiskSize, 0);
  EXPECT_EQ(missing.DiskSize, here.DiskSize);
  Hardware none = Detect("");
  EXPECT_EQ(none.DiskFree, 0);
  EXPECT_EQ(none.DiskSize, 0);
}

class TrackerClock : public ::testing::Test {
 protected:
  TrackerClock() {
    t_.Now = [this] { return now_; };
  }
  void start(std::int64_t id, const std::string& image) {
    JobInfo j;
    j.ID = id;
    j.Name = "job" + std::to_string(id);
    j.Image = image;
    t_.Start(j);
  }
  Tracker t_;
  Instant now_ = std::chrono::system_clock::now();
};

TEST_F(TrackerClock, JobsMoveFromActiveToRecentOnce) {
  EXPECT_TRUE(t_.SafeToUpgrade());
  t_.SetPaused(true);
  start(1, "alpine");
  EXPECT_FALSE(t_.SafeToUpgrade()) << "a job runs, paused or not";
  start(1, "alpine");
  ASSERT_EQ(t_.Active().size(), 1u);
  t_.Finish(1, "success");
  t_.Finish(1, "failed");
  ASSERT_EQ(t_.Recent().size(), 1u);
  EXPECT_EQ(t_.Recent()[0].Status, "success");
  for (int i = 2; i <= 27; ++i) {
    now_ += 1s;
    start(i, "");
    t_.Finish(i, "failed");
  }
  auto recent = t_.Recent();
  ASSERT_EQ(recent.size(), 25u);
  EXPECT_EQ(recent.front().ID, 27);
  EXPECT_EQ(recent.back().ID, 3);
  EXPECT_EQ(t_.Images().size(), 1u) << "jobs without an image record none";

  // Active: oldest start first; the JSON of a running job has the zero finish.
  now_ += 10s;
  start(40, "x");
  now_ -= 5s;
  start(41, "y");
  auto active = t_.Active();
  ASSERT_EQ(active.size(), 2u);
  EXPECT_EQ(active[0].ID, 41);
  auto j = JobInfoJSON(active[0]);
  EXPECT_EQ(j["finished_at"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(j["status"], "running");
  EXPECT_FALSE(j.contains("url"));
}

TEST_F(TrackerClock, StaleImagesKeepTheNewestAndThoseInUse) {
  const auto base = now_;
  for (int h : {3, 2, 1, 0}) {
    now_ = base - std::chrono::hours(h);
    start(100 + h, "img" + std::to_string(h));
    if (h != 2) t_.Finish(100 + h, "success");
  }
  EXPECT_THAT(t_.StaleImages(2), ElementsAre("img3"));
  EXPECT_EQ(t_.Images().count("img2"), 1u) << "the image in use stays known";
  EXPECT_EQ(t_.Images().count("img3"), 0u);
  EXPECT_THAT(t_.StaleImages(0), ElementsAre("img0", "img1")) << "all but the one in use";
}

TEST(FormatInstant, KeepsTheFractionWithoutTrailingZeros) {
  using namespace std::chrono;
  Instant t = sys_days{2026y / 12 / 15} + 9h + 250ms;
  EXPECT_EQ(FormatInstant(t), "2026-12-15T09:00:00.25Z");
  EXPECT_EQ(FormatInstant(sys_days{2026y / 12 / 15}), "2026-12-15T00:00:00Z");
}

// A sparse file of that size, its modification time that many hours ago.
void sparse(const std::string& path, std::int64_t bytes, int hours_ago) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  { std::ofstream made(path); }
  ASSERT_EQ(::truncate(path.c_str(), bytes), 0) << path;
  auto when = std::filesystem::file_time_type::clock::now() - std::chrono::hours(hours_ago);
  std::filesystem::last_write_time(path, when);
}

void ageFolder(const std::string& path, int hours_ago) {
  std::filesystem::last_write_time(
      path, std::filesystem::file_time_type::clock::now() - std::chrono::hours(hours_ago));
}

TEST(TrimFolder, RemovesTheOldestUntilTheRestFits) {
  testing::TempDir dir;
  const std::int64_t gib = std::int64_t{1} << 30;
  sparse(dir.Sub("cache/1/a.bin"), 3 * gib, 3);
  sparse(dir.Sub("cache/2/b.bin"), 4 * gib, 2);
  sparse(dir.Sub("cache/3/c.bin"), 5 * gib, 1);
  ageFolder(dir.Sub("cache/1"), 3);
  ageFolder(dir.Sub("cache/2"), 2);
  ageFolder(dir.Sub("cache/3"), 1);
  EXPECT_THAT(TrimFolder(dir.Sub("cache"), 12 * gib), IsEmpty()) << "a limit at the total";
  EXPECT_THAT(TrimFolder(dir.Sub("cache"), 10 * gib), ElementsAre("cache rm 1"));
  EXPECT_FALSE(base::Exists(dir.Sub("cache/1")));
  EXPECT_TRUE(base::Exists(dir.Sub("cache/2/b.bin")));
  std::filesystem::create_directories(dir.Sub("empty"));
  EXPECT_THAT(TrimFolder(dir.Sub("empty"), 0), IsEmpty());
  EXPECT_THAT(TrimFolder(dir.Sub("absent"), 0), IsEmpty());
}

// A docker client that records its calls (one line each) and fails "image rm" of a reference
// named in the file "fail"; when the file "slow" exists it sleeps a minute and then records
// "finished".
class FakeClient {
 public:
  FakeClient() {
    path_ = dir_.Write(
        "docker", "#!/bin/sh\nd='" + dir_.path() +
                      "'\n"
                      "echo \"$*\" >> \"$d/calls\"\n"
                      "if [ -f \"$d/slow\" ]; then sleep 60; echo finished >> \"$d/calls\"; fi\n"
                      "if [ \"$1 $2\" = 'image rm' ] && grep -qx \"$4\" \"$d/fail\" "
                      "2>/dev/null; then echo nope >&2; exit 1; fi\n"
                      "if [ \"$1\" = info ]; then echo 'daemon gone' >&2; exit 1; fi\n"
                      "exit 0\n");
    ::chmod(path_.c_str(), 0755);
  }
  std::vector<std::string> calls() const {
    auto text = base::ReadFile(dir_.Sub("calls")).value_or("");
    auto lines = base::Split(base::TrimRightView(text, "\n"), "\n");
    return text.empty() ? std::vector<std::string>{} : lines;
  }
  const std::string& path() const { return path_; }
  testing::TempDir dir_;

 private:
  std::string path_;
};

TEST(Cleanup, RemovesStaleImagesPrunesAndTrims) {
  FakeClient docker;
  docker.dir_.Write("fail", "broken:1\n");
  Tracker t;
  Instant now = std::chrono::system_clock::now();
  t.Now = [&now] { return now; };
  for (std::string img : {"-rf", "broken:1", "old:1", "new:1"}) {
    now += 1s;
    JobInfo j;
    j.ID = static_cast<std::int64_t>(now.time_since_epoch().count());
    j.Image = img;
    t.Start(j);
    t.Finish(j.ID, "success");
  }
  testing::TempDir cache;
  Settings s = Defaults();
  s.MaxImages = 1;
  s.PruneCacheGB = 1;
  sparse(cache.Sub("7/big"), std::int64_t{2} << 30, 1);
  auto done = Cleanup(base::Context::Background(), docker.path(), &t, cache.path(), s);
  EXPECT_THAT(done, ElementsAre("image rm old:1", "image prune", "cache rm 7"));
  EXPECT_THAT(docker.calls(),
              ElementsAre("image rm -- old:1", "image rm -- broken:1", "image prune -f"))
      << "a reference like an option never reaches docker";
  EXPECT_EQ(t.Images().count("broken:1"), 1u) << "tried again next time";
  EXPECT_EQ(t.Images().count("-rf"), 0u);

  // Without a docker program only the cache is trimmed.
  FakeClient quiet;
  sparse(cache.Sub("8/big"), std::int64_t{2} << 30, 1);
  EXPECT_THAT(Cleanup(base::Context::Background(), "", &t, cache.path(), s),
              ElementsAre("cache rm 8"));
}

TEST(Cleanup, ADeadlineStopsTheDockerCommands) {
  FakeClient docker;
  docker.dir_.Write("slow", "");
  Settings s = Defaults();
  s.PruneCacheGB = 0;
  // Seconds, so that a loaded machine still starts the client and it records its call; far
  // short of the client's minute.
  auto done = Cleanup(base::Context::Background(), docker.path(), nullptr, "", s, 5s);
  EXPECT_THAT(done, IsEmpty()) << "the prune ran out of time";
  EXPECT_THAT(docker.calls(), ElementsAre("image prune -f")) << "ended before its minute was over";
}

TEST(PingDocker, TellsWhyNot) {
  FakeClient docker;
  DockerStatus st = PingDocker(base::Context::Background(), docker.path());
  EXPECT_FALSE(st.Reachable);
  EXPECT_EQ(st.Error, "daemon gone");
  // A record: its keys in field order.
  EXPECT_EQ(DockerStatusJSON(st).dump(), R"({"reachable":false,"error":"daemon gone"})");
  DockerStatus missing = PingDocker(base::Context::Background(), docker.dir_.Sub("none"));
  EXPECT_FALSE(missing.Reachable);
  EXPECT_FALSE(missing.Error.empty());
  EXPECT_EQ(DockerStatusJSON({true, ""}).dump(), R"({"reachable":true})");
}

// A client that never answers (its child keeps the output open) is given up after 3 seconds;
// after its minute it would answer, so the check's own time limit is what ends it.
TEST(PingDocker, GivesUpOnAClientThatHangs) {
  testing::FakeDocker docker;
  docker.DaemonHangs();
  auto started = std::chrono::steady_clock::now();
  DockerStatus st = PingDocker(base::Context::Background(), docker.path());
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2900ms);
  EXPECT_FALSE(st.Reachable);
  EXPECT_EQ(st.Error, "context deadline exceeded");
  EXPECT_THAT(docker.CallsOf("info"),
              ElementsAre(std::vector<std::string>{"info", "--format", "{{.ServerVersion}}"}));

  // A context that ends first ends the check with it: cancelled once the client runs, so the
  // check ends as cancelled, not at its own limit.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread canceller([&docker, cancel = cancel] {
    EXPECT_TRUE(testing::WaitFor([&] { return docker.CallsOf("info").size() == 2; }));
    cancel();
  });
  st = PingDocker(ctx, docker.path());
  canceller.join();
  EXPECT_FALSE(st.Reachable);
  EXPECT_EQ(st.Error, "context canceled");
}

// The real client against a daemon that is not there: its own error text.
TEST(PingDocker, TheRealClientWithoutItsDaemon) {
  if (::access("/usr/bin/docker", X_OK) != 0) GTEST_SKIP() << "no docker client";
  const char* before = std::getenv("DOCKER_HOST");
  std::string saved = before ? before : "";
  testing::TempDir dir;
  ::setenv("DOCKER_HOST", ("unix://" + dir.Sub("none.sock")).c_str(), 1);
  DockerStatus st = PingDocker(base::Context::Background(), " ");
  if (before) {
    ::setenv("DOCKER_HOST", saved.c_str(), 1);
  } else {
    ::unsetenv("DOCKER_HOST");
  }
  EXPECT_FALSE(st.Reachable);
  EXPECT_THAT(st.Error, ::testing::HasSubstr("none.sock"));
}

}  // namespace
}  // namespace wendrix::runnercfg
