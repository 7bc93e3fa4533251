#pragma once

#include <string>

#include "queue_url.hpp"
#include "step_options.hpp"

// Runs the gate over a run's queue at `url` (`options.gate` says it): waits until
// every test of the list has a result, or the run's time limit, then
// checks and merges the results as the gate of a run's shards does, the
// queue's results as one shard. Returns the gate's exit status.
int runQueueGate(const StepOptions& options, const QueueUrl& url, const std::string& startedAt,
                 const std::string& hostname);
