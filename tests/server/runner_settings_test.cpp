// The built-in runner's saved settings reaching the CI runner at start: where the file is
// read, what wins over the configuration, the presets' Dockerfiles, and the runner's own values
// kept when the file cannot be used.
#include "server/ci/runner_settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "runner/runner.h"
#include "runnercfg/tracker.h"
#include "server/ci/ci_area.h"
#include "server/core/server.h"
#include "support/testutil.h"

namespace wendrix::server {
namespace {

using ::testing::ElementsAre;
using wendrix::testing::TempDir;

// Each test gets a server configured with concurrency 4 and one preset, and a runner named "Tovel"
// that has no tracker yet. A test writes the settings file, calls ApplyRunnerSettings and reads
// the outcome back through controls().
class RunnerSettings : public ::testing::Test {
 protected:
  // Also called by hand in the loop over unusable files: it replaces ci_ and the area's pointer
  // with a fresh runner, so a pause or limit from one case cannot reach the next. tmp_ and srv_
  // stay the same objects.
  void SetUp() override {
    srv_.StateDir = tmp_.Sub("state");
    srv_.Cfg.CI.Enabled = true;
    srv_.Cfg.CI.Concurrency = 4;
    srv_.Cfg.CI.Presets["team/base"] = {"busybox:1", "", ""};
    ASSERT_TRUE(base::MakeDirs(srv_.StateDir, 0750));
    srv_.AdoptStorage(tmp_.Sub("storage"));
    ci_ = std::make_shared<runner::Runner>();
    ci_->Name = "Tovel";
    ciArea(srv_).Runner = ci_;
  }
  void writeSettings(const std::string& text) {
    ASSERT_TRUE(base::WriteFileAtomic(srv_.StateDir + "/runner-settings.json", text, 0600));
  }

  TempDir tmp_;
  Server srv_;
  std::shared_ptr<runner::Runner> ci_;
};

TEST_F(RunnerSettings, WithoutAFileTheConfiguredConcurrencyApplies) {
  ASSERT_EQ(ci_->Jobs, nullptr);
  ASSERT_TRUE(ApplyRunnerSettings(srv_));
  ASSERT_NE(ci_->Jobs, nullptr) << "the runner gets a tracker";
  auto ctl = ci_->controls();
  EXPECT_TRUE(ctl.set);
  EXPECT_EQ(ctl.limit, 4);
  EXPECT_EQ(ctl.pull, "if-not-present");
  EXPECT_FALSE(ctl.keep);
  EXPECT_EQ(ctl.timeout, 0);
  EXPECT_THAT(ctl.runArgs, ElementsAre("--pids-limit", "4096")) << "the default process limit";
  ASSERT_TRUE(ctl.presets);
  EXPECT_EQ((*ctl.presets)["team/base"].Image, "busybox:1") << "the configured presets stay";
  EXPECT_EQ(ci_->name(), "Tovel") << "no saved name keeps the configured one";
  EXPECT_FALSE(ci_->Paused());
  EXPECT_FALSE(base::Exists(srv_.StateDir + "/runner-settings.json")) << "applying writes no file";

  // The loop's start keeps the applied limit.
  ci_->makeSlots(9);
  // 9 differs from the configured 4, so a limit overwritten by makeSlots would show here.
  EXPECT_EQ(ci_->controls().limit, 4);
}

TEST_F(RunnerSettings, TheFileWinsOverTheConfiguration) {
  // The test keeps its own pointer to the tracker, so it can tell later whether the runner still
  // has this object and see the pause through it.
  auto tracker = std::make_shared<runnercfg::Tracker>();
  ci_->Jobs = tracker;
  // The values differ from the fixture's, so each check tells the file from the configuration: 2
  // jobs against 4, alpine against busybox. cleanup_work false comes out as keep true, and the
  // blanks around the name are trimmed.
  writeSettings(R"({"name": "  Nightly box ", "concurrency": 2, "paused": true,
      "cleanup_work": false, "job_timeout_min": 15, "pull_policy": "never", "cpus": 2,
      "memory_mb": 512, "presets": [
        {"name": "team/tools", "dockerfile": "FROM alpine:3.20\nRUN apk add make"},
        {"name": "team/base", "image": "alpine:3.20"}]})");
  ASSERT_TRUE(ApplyRunnerSettings(srv_));
  EXPECT_EQ(ci_->Jobs, tracker) << "a tracker the runner has stays";
  auto ctl = ci_->controls();
  EXPECT_EQ(ctl.limit, 2);
  EXPECT_EQ(ctl.pull, "never");
  EXPECT_TRUE(ctl.keep);
  EXPECT_EQ(ctl.timeout, 15);
  // ElementsAre compares the order too. 512 MB turns into "512m", and the default process limit
  // stays because the file says nothing about it.
  EXPECT_THAT(ctl.runArgs, ElementsAre("--cpus", "2", "--memory", "512m", "--pids-limit", "4096"));
  EXPECT_EQ(ci_->name(), "Nightly box");
  EXPECT_EQ(ci_->BuiltinName(), "Nightly box");
  EXPECT_TRUE(tracker->Paused());
  EXPECT_TRUE(ci_->Paused());

  ASSERT_TRUE(ctl.presets);
  // The slash in the preset's name becomes two underscores, so "team/tools" takes one folder, not
  // two nested ones.
  std::string dockerfile = tmp_.Sub("storage/runner/presets/team__tools/Dockerfile");
  EXPECT_EQ((*ctl.presets)["team/tools"].Dockerfile, dockerfile);
  // The saved text has no newline at its end; writing the Dockerfile adds one.
  EXPECT_EQ(base::ReadFile(dockerfile).value_or(""), "FROM alpine:3.20\nRUN apk add make\n");
  EXPECT_EQ((*ctl.presets)["team/base"].Image, "alpine:3.20") << "an own preset replaces one";
}

TEST_F(RunnerSettings, AFileThatCannotBeUsedLeavesTheRunnerAsBuilt) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
  };
  // The files ask for a pause, a limit of 2 or both, so settings applied halfway would show in the
  // checks below.
  const Case kCases[] = {
      {"malformed", [&] { writeSettings(R"({"concurrency": 2, "paused": tru)"); }},
      {"a wrong type", [&] { writeSettings(R"({"concurrency": "2", "paused": true})"); }},
      {"a Dockerfile that cannot be written",
       [&] {
         writeSettings(
             R"({"paused": true, "presets": [{"name": "team/t", "dockerfile": "FROM a"}]})");
         // A file where the presets' folder must go.
         ASSERT_TRUE(base::MakeDirs(tmp_.Sub("storage/runner"), 0755));
         ASSERT_TRUE(base::WriteFileAtomic(tmp_.Sub("storage/runner/presets"), "x", 0644));
       }},
  };
  for (const auto& c : kCases) {
    SetUp();
    c.arrange();
    auto applied = ApplyRunnerSettings(srv_);
    EXPECT_FALSE(applied) << c.name;
    EXPECT_FALSE(ci_->controls().set) << c.name;
    EXPECT_EQ(ci_->name(), "Tovel") << c.name;
    // The tracker is there even after a failure, unlike the settings.
    ASSERT_NE(ci_->Jobs, nullptr) << c.name;
    EXPECT_FALSE(ci_->Paused()) << c.name;
    // Nothing was applied, so the limit passed here counts, unlike in the first test, where
    // makeSlots(9) left the applied 4 alone.
    ci_->makeSlots(static_cast<int>(srv_.Cfg.CI.Concurrency));
    EXPECT_EQ(ci_->controls().limit, 4) << c.name << ": the loop's configured limit";
    (void)base::RemoveAll(tmp_.Sub("storage/runner"));
  }
}

TEST_F(RunnerSettings, WhereTheFileAndThePresetsLive) {
  // Without a storage path the presets go below the state directory.
  srv_.AdoptStorage("");
  writeSettings(R"({"presets": [{"name": "team/t", "dockerfile": "FROM a"}]})");
  ASSERT_TRUE(ApplyRunnerSettings(srv_));
  EXPECT_TRUE(base::Exists(srv_.StateDir + "/runner/presets/team__t/Dockerfile"));

  // Without a state directory the file is read from the storage path.
  srv_.StateDir = "";
  srv_.AdoptStorage(tmp_.Sub("storage"));
  EXPECT_EQ(runnerSettingsFile(srv_).Path(), tmp_.Sub("storage") + "/runner-settings.json");
  ASSERT_TRUE(base::MakeDirs(tmp_.Sub("storage"), 0755));
  ASSERT_TRUE(base::WriteFileAtomic(tmp_.Sub("storage/runner-settings.json"),
                                    R"({"concurrency": 3})", 0600));
  ASSERT_TRUE(ApplyRunnerSettings(srv_));
  // The file read first names no concurrency, so 3 can come only from the one in the storage path.
  EXPECT_EQ(ci_->controls().limit, 3);
}

// The text is broken on purpose: with a runner present such a file makes ApplyRunnerSettings fail,
// so success here shows that the missing runner decides first.
TEST_F(RunnerSettings, WithoutACIRunnerNothingHappens) {
  ciArea(srv_).Runner = nullptr;
  writeSettings("{broken");
  EXPECT_TRUE(ApplyRunnerSettings(srv_));
  EXPECT_TRUE(applyBuiltin(srv_, runnercfg::Defaults()));
}

}  // namespace
}  // namespace wendrix::server
