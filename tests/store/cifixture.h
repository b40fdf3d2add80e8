// Fixture for the CI row tests: a fresh store with two repositories (ids 1 and 2) made by plain
// inserts, job definitions built in one line, pipelines opened through the store, and job and
// pipeline columns read back directly.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "accounts.h"
#include "store/ci/ci_internal.h"
#include "store/ci/jobs.h"
#include "store/ci/pipeline_status.h"
#include "store/ci/pipelines.h"

namespace wendrix::store::testing {

class CIStoreTest : public AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    for (int repo = 1; repo <= 2; ++repo)
      exec(
          "INSERT INTO repos (id, owner_kind, owner_id, name, default_branch, created_at) "
          "VALUES (?, 'user', 1, ?, 'main', '2026-01-01T00:00:00Z')",
          {repo, "r" + std::to_string(repo)});
  }

  // A job of a stage; needs, when and flags are set on the result where a test needs them.
  static NewJob job(const std::string& name, const std::string& stage = "test", int position = 0) {
    NewJob j;
    j.Name = name;
    j.Stage = stage;
    j.Position = position;
    j.Image = "alpine:3.20";
    j.Script = "echo " + name;
    return j;
  }
  static NewJob needing(NewJob j, std::vector<std::string> needs) {
    j.Needs = std::move(needs);
    j.NeedsSet = true;
    return j;
  }
  static NewJob when(NewJob j, const std::string& mode, bool allow_failure = false) {
    j.When = mode;
    j.AllowFailure = allow_failure;
    return j;
  }

  static PipelineKey trigger(const std::string& commit, const std::string& ref = "refs/heads/main",
                             const std::string& source = "push", std::int64_t mr = 0,
                             const std::string& target = "", std::int64_t repo = 1) {
    return PipelineKey{repo, commit, ref, source, mr, target};
  }

  OpenedPipeline open(const PipelineKey& k, const std::vector<NewJob>& jobs) {
    auto p = OpenPipeline(s(), Ctx(), k, "ann", "a title", jobs);
    EXPECT_TRUE(p) << p.error().Text();
    return p ? *p : OpenedPipeline{};
  }
  std::int64_t pipeline(const std::vector<NewJob>& jobs, const std::string& commit = "c1",
                        const std::string& ref = "refs/heads/main") {
    return open(trigger(commit, ref), jobs).ID;
  }

  std::int64_t jobID(std::int64_t pipeline_id, const std::string& name) {
    return std::stoll(
        one("SELECT id FROM jobs WHERE pipeline_id = ? AND name = ?", {pipeline_id, name}));
  }
  void setJob(std::int64_t pipeline_id, const std::string& name, const std::string& status) {
    exec("UPDATE jobs SET status = ? WHERE pipeline_id = ? AND name = ?",
         {status, pipeline_id, name});
  }
  std::string jobStatus(std::int64_t pipeline_id, const std::string& name) {
    return one("SELECT status FROM jobs WHERE pipeline_id = ? AND name = ?", {pipeline_id, name});
  }
  // "log" reads the whole log as the store's readers see it.
  std::string jobColumn(std::int64_t job_id, const std::string& column) {
    std::string expr = column == "log" ? std::string(detail::kJobLogExpr) : "j." + column;
    return one("SELECT " + expr + " FROM jobs j WHERE j.id = ?", {job_id});
  }
  std::string pipeColumn(std::int64_t pipeline_id, const std::string& column) {
    return one("SELECT " + column + " FROM pipelines WHERE id = ?", {pipeline_id});
  }
};

}  // namespace wendrix::store::testing
