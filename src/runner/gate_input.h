// What the gate sees of a stored pipeline (scheduler.cpp): each job as a definition carrying
// only the fields the start decision reads, and every job's stored status by name. The
// scheduler and the queue positions of the pages decide from the same input. Uses ci and the
// store's job family.
#pragma once

#include <vector>

#include "ci/ci.h"
#include "store/ci/jobs.h"

namespace wendrix::runner {

struct GateInput {
  std::vector<ci::Job> defs;  // In the stored order (position, then id).
  ci::Statuses statuses;      // Job name to stored status text.
};
GateInput GateInputOf(const std::vector<store::Job>& jobs);

}  // namespace wendrix::runner
