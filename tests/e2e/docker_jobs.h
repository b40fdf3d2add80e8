// Job ids of their own for the tests on the shared docker engine.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <random>

#include "gitsite.h"
#include "store/ci/jobs.h"
#include "store/ci/pipelines.h"

namespace wendrix::e2e {

// A finished placeholder job with exactly the id; the database numbers later jobs after it.
inline void ReserveJobID(store::Store& db, std::int64_t repo_id, std::int64_t id) {
  store::NewJob placeholder;
  placeholder.Name = "placeholder";
  placeholder.Stage = "x";
  auto p = store::CreatePipeline(db, Ctx(), repo_id, "0000", "refs/heads/none", "push", "ann",
                                 "placeholder", {placeholder});
  ASSERT_TRUE(p) << p.error().Text();
  auto moved =
      db.Exec(Ctx(), "UPDATE jobs SET id = ?, status = 'success' WHERE pipeline_id = ?", {id, *p});
  ASSERT_TRUE(moved) << moved.error().Text();
  ASSERT_TRUE(db.Exec(Ctx(), "UPDATE pipelines SET status = 'success' WHERE id = ?", {*p}));
}

// Job ids of this test alone: the engine is shared with other tests, whose containers are named
// after their job ids too. A finished placeholder job takes a random id of `base` or above.
inline void ReserveJobIDs(store::Store& db, std::int64_t repo_id, std::int64_t base) {
  std::random_device rd;
  ReserveJobID(db, repo_id, base + static_cast<std::int64_t>(rd() % 1'000'000) * 1000);
}

}  // namespace wendrix::e2e
