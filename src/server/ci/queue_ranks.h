// Queue positions (queue_ranks.cpp): the place of every queued job that could start now in one
// queue across the installation, older pipelines first, for the stage dots and job pages. The
// numbers show the work in front of a job as the store holds it now; the scheduler decides the
// real order on its own. Uses the store's pipeline and job families and the gate.
#pragma once

#include <vector>

#include "base/context.h"
#include "server/ci/pipeline_rows.h"
#include "store/ci/jobs.h"

namespace wendrix::server {

class Server;

// The places of the active pipelines' jobs; empty when they cannot be read.
QueueRanks queueRanks(Server& srv, const base::Context& ctx);
// The places over the jobs of each active pipeline, oldest pipeline first: a queued job counts
// when the gate says it may start and its resource group is not held by a running job of the
// same repository.
QueueRanks rankQueue(const std::vector<std::vector<store::Job>>& snapshots);

}  // namespace wendrix::server
