// The mail that tells the starter of a pipeline that it failed, sent through the account
// server's mailer: the subject, the failed jobs that were not allowed to fail, and a link to
// the pipeline. Each mail runs on its own task (MailQueue) under its own 20-second limit, so
// the job that ended the pipeline never waits for the account server. Uses store, i18n, ci
// and auth.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "runner/runner.h"
#include "store/repos.h"

namespace wendrix::server {

class Server;

// The tasks of the mails under way. Its owner keeps it alive while events can arrive;
// destroying it waits for the mails still being sent (each ends within its time limit).
class MailQueue {
 public:
  MailQueue() = default;
  ~MailQueue();
  MailQueue(const MailQueue&) = delete;
  MailQueue& operator=(const MailQueue&) = delete;

  // Runs the task on a thread of its own.
  void Start(std::function<void()> task);
  // Waits for every task started so far.
  void Wait();

 private:
  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::mutex mu_;
  std::vector<Task> tasks_;  // Guarded by mu_.
};

// For a "pipeline_failure" event while a mailer is configured: sends the failure mail on a
// task of the queue; failures are logged ("pipeline-mail"). Anything else is ignored.
void queueFailureMail(Server& s, MailQueue& q, const store::Repo& repo, const runner::Event& ev);

// Sends the failure mail of the event's pipeline to its actor in the actor's language. No
// mailer, no valid pipeline id or no actor: nothing is sent and that is no error.
Status sendFailureMail(Server& s, const base::Context& ctx, const store::Repo& repo,
                       const runner::Event& ev);

}  // namespace wendrix::server
