// The failure mail of a pipeline.
#include "server/ci/failure_mail.h"

#include <chrono>
#include <string>

#include "auth/provider.h"
#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "ci/vars.h"
#include "i18n/i18n.h"
#include "server/core/api_fields.h"
#include "server/core/server.h"
#include "store/ci/jobs.h"
#include "store/ci/pipelines.h"
#include "store/users.h"

namespace wendrix::server {

namespace {

// Mails the person who started a pipeline when it fails. queueFailureMail filters the events and
// hands the work to a MailQueue, which runs each mail on its own thread; there sendFailureMail
// loads the pipeline and its jobs and builds the message. The queued task keeps a reference to the
// server, so the queue has to be waited for or destroyed while the server still exists.
constexpr auto kMailTimeLimit = std::chrono::seconds(20);
// Mail subjects longer than this many characters are cut.
constexpr std::size_t kMaxSubjectChars = 200;

// Used on each piece of text and each link put into the HTML body, since job, branch and project
// names may hold markup characters.
std::string esc(std::string_view s) { return base::HTMLEscape(s); }

}  // namespace

MailQueue::~MailQueue() { Wait(); }

// The task must not throw, as an exception leaving a thread's function ends the process.
void MailQueue::Start(std::function<void()> task) {
  std::lock_guard lock(mu_);
  // Tasks that have ended are joined here, so the list holds only the mails under way.
  std::erase_if(tasks_, [](Task& t) { return t.done->load(); });
  // The flag is shared by the list entry and the thread. It is set as the thread's last step, so
  // joining a thread marked done hardly waits.
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back({done, std::jthread([done, task = std::move(task)] {
                      task();
                      done->store(true);
                    })});
}

void MailQueue::Wait() {
  std::vector<Task> running;
  {
    // The list is taken over under the lock and joined without it, so Start isn't blocked
    // meanwhile. A task started after the swap is not waited for by this call.
    std::lock_guard lock(mu_);
    running.swap(tasks_);
  }
  for (auto& t : running)
    if (t.thread.joinable()) t.thread.join();
}

void queueFailureMail(Server& s, MailQueue& q, const store::Repo& repo, const runner::Event& ev) {
  if (!s.Mail || ev.Type != "pipeline_failure") return;
  // The repository and event are copied because the task may outlive the caller's own. The
  // background context likewise keeps the mail independent of the caller's.
  q.Start([&s, repo, ev] {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kMailTimeLimit);
    if (auto sent = sendFailureMail(s, ctx, repo, ev); !sent && s.Log)
      s.Log->Error("pipeline-mail", {base::ErrAttr(sent.error())});
    cancel();
  });
}

Status sendFailureMail(Server& s, const base::Context& ctx, const store::Repo& repo,
                       const runner::Event& ev) {
  if (!s.Mail) return {};
  const auto id = pathID(ev.PipelineID);
  // An unusable id, like a blank actor below, ends in success without a mail, so nothing is
  // logged.
  if (!id || *id <= 0) return {};
  const store::Pipeline p = TRY(store::PipelineByID(*s.Store, ctx, repo.ID, *id));
  const std::string to = base::Trim(p.Actor);
  if (to.empty()) return {};
  i18n::Lang lang;
  // An unknown user is no error; the default language is used.
  if (auto u = store::UserByUsername(*s.Store, ctx, to)) lang = i18n::Parse(u->Language);
  const std::vector<store::Job> jobs = TRY(store::JobsByPipeline(*s.Store, ctx, p.ID));

  std::string refName = ci::SplitRef(p.Ref).name;
  if (refName.empty()) refName = p.Ref;
  const std::string project = repo.OwnerPath + "/" + repo.Name;
  const std::string pipeURL = std::string(base::TrimRightView(s.Cfg.BaseURL, "/")) + "/" + project +
                              "/-/pipelines/" + std::to_string(p.ID);

  // The subject is plain text and is not escaped, unlike the body.
  const std::string subject =
      base::CutRunes(i18n::T(lang, "mail.fail.subject", p.ID, project), kMaxSubjectChars);
  std::string body = "<p>" + esc(i18n::T(lang, "mail.fail.intro", p.ID, project, refName)) + "</p>";
  std::string items;
  for (const auto& j : jobs) {
    // Jobs allowed to fail are left out: with three failed jobs, one of them allowed to, two are
    // listed. If none remain, the heading is dropped too.
    if (j.Status != store::JobStatus::kFailed || j.AllowFailure) continue;
    items += "<li><a href=\"" + esc(pipeURL + "/jobs/" + std::to_string(j.ID)) + "\">" +
             esc(j.Name) + "</a></li>";
  }
  if (!items.empty())
    body += "<p>" + esc(i18n::T(lang, "mail.fail.jobs")) + "</p><ul>" + items + "</ul>";
  body +=
      "<p><a href=\"" + esc(pipeURL) + "\">" + esc(i18n::T(lang, "mail.fail.open")) + "</a></p>";
  return s.Mail->SendEmail(ctx, to, subject, body);
}

}  // namespace wendrix::server
