// The failure mail of a pipeline, sent to the account server's test double: the recipient and
// language, the subject (cut to 200 characters), the failed jobs that may not fail with their
// links, HTML escaping, the cases that send nothing, and one mail per failed pipeline when the
// runner raises the event.
#include "server/ci/failure_mail.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "auth/morvantil.h"
#include "base/utf8.h"
#include "runner/runner.h"
#include "site.h"
#include "store/ci/jobs.h"
#include "store/ci/pipeline_status.h"
#include "store/ci/pipelines.h"
#include "store/repos.h"
#include "store/users.h"
#include "support/account_double.h"

namespace wendrix::server::testing {
namespace {

using json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// The script never runs in these tests: Failed writes the end status straight into the store, and
// the runner test replaces Run. Only the name and the allow flag differ between jobs.
store::NewJob mailJob(std::string name, bool allow = false) {
  store::NewJob j;
  j.Name = std::move(name);
  j.Stage = "test";
  j.Image = "busybox";
  j.Script = "false";
  j.AllowFailure = allow;
  return j;
}

// One site with a real mailer that talks to the account server double, and the private repository
// ann/site. Tests build their own, so the list of mails starts empty and pipelines of other tests
// cannot add to it.
class MailSite {
 public:
  // The base URL ends in a slash on purpose: the links expected below have a single slash before
  // "ann", so the mail must join the two without doubling it.
  MailSite() : site({.base_url = "https://git.example.test/"}) {
    // The checks in this constructor are EXPECT because the ASSERT macros return from the
    // function, which a constructor does not allow.
    auto started = wendrix::testing::AccountServerDouble::Start("wendrix", "s3cret");
    EXPECT_TRUE(started);
    account = std::move(*started);
    // The account server mails only the users it knows.
    for (const char* name : {"ann", "bea", "gone"}) account->AddUser({++known, name});
    auto mailer = auth::NewMorvantil(account->BaseURL(), "wendrix", "s3cret", "test");
    EXPECT_TRUE(mailer) << mailer.error().Text();
    site.srv.Mail = *mailer;
    // The loop above counts from 1, so ann has the same number here as at the double. "gone" gets
    // no row in this store, and LanguageOfTheRecipient depends on that.
    auto owner = store::UpsertUser(site.Store(), Ctx(), 1, "ann", "", false);
    EXPECT_TRUE(owner);
    auto made = store::CreateRepo(site.Store(), Ctx(), store::RepoOwner::kUser, owner->ID, "site",
                                  "", "main", "private");
    EXPECT_TRUE(made);
    repo = *made;
  }

  // A pipeline by the actor whose jobs end in the given statuses.
  std::int64_t Failed(const std::string& actor, const std::vector<store::NewJob>& jobs,
                      const std::vector<std::string>& statuses,
                      const std::string& ref = "refs/heads/main") {
    // The counter gives pipelines of one site different commits: c1, then c2.
    auto p = store::OpenPipeline(
        site.Store(), Ctx(), {repo.ID, "c" + std::to_string(++n), ref, "push"}, actor, "t", jobs);
    EXPECT_TRUE(p);
    auto list = store::JobsByPipeline(site.Store(), Ctx(), p->ID);
    // Statuses pair with jobs by position, so a caller passes one status for each job, in the
    // order of the jobs.
    for (std::size_t i = 0; i < list->size(); ++i) {
      EXPECT_TRUE(site.Store().Exec(Ctx(), "UPDATE jobs SET status = ? WHERE id = ?",
                                    {statuses[i], (*list)[i].ID}));
    }
    // The update above changes only the job rows. The pipeline's own status is worked out from
    // them here, so this must come after the loop.
    EXPECT_TRUE(store::RefreshPipelineStatus(site.Store(), Ctx(), p->ID));
    return p->ID;
  }

  // The event carries the pipeline id as text, which lets NothingSent put "12x" or "-3" in its
  // place.
  runner::Event Event(std::int64_t id) {
    runner::Event ev;
    ev.Type = "pipeline_failure";
    ev.PipelineID = std::to_string(id);
    return ev;
  }

  // Parsing throws on a body that is not JSON, so a malformed mail fails the test that reads it.
  std::vector<json> Mails() {
    std::vector<json> out;
    for (const auto& m : account->Mails()) out.push_back(json::parse(m));
    return out;
  }

  // Members are destroyed in reverse order, so the double goes before the site whose mailer points
  // at it. A test that queues mails has to wait for them before it ends.
  Site site;
  std::unique_ptr<wendrix::testing::AccountServerDouble> account;
  store::Repo repo;
  int n = 0;
  std::int64_t known = 0;
};

// The four jobs cover a plain failure, an allowed failure, a failure whose name needs escaping and
// a success. Only the first and third belong in the mail, hence jobs[0] and jobs[2] below.
TEST(FailureMail, ListsOnlyTheFailedJobsThatMayNotFail) {
  MailSite m;
  auto p = m.Failed(
      "ann", {mailJob("build"), mailJob("lint", true), mailJob("<b>x</b> & 'y'"), mailJob("docs")},
      {"failed", "failed", "failed", "success"}, "refs/tags/v1.0");
  // The direct call has delivered the mail by the time it returns, so the mails are read without
  // waiting. Only the queue needs Wait.
  ASSERT_TRUE(sendFailureMail(m.site.srv, Ctx(), m.repo, m.Event(p)));
  auto mails = m.Mails();
  ASSERT_EQ(mails.size(), 1u);
  const json& mail = mails[0];
  EXPECT_EQ(mail["username"], "ann");
  EXPECT_EQ(mail["client_id"], "wendrix");
  const std::string id = std::to_string(p);
  EXPECT_EQ(mail["subject"], "Pipeline #" + id + " in ann/site failed");
  auto jobs = *store::JobsByPipeline(m.site.Store(), Ctx(), p);
  const std::string url = "https://git.example.test/ann/site/-/pipelines/" + id;
  // The whole body is compared, so an extra list item for "lint" or "docs" would fail too. The tag
  // refs/tags/v1.0 appears by its short name, v1.0.
  EXPECT_EQ(mail["html"], "<p>Pipeline #" + id +
                              " in ann/site on v1.0 failed.</p>"
                              "<p>Failed jobs</p><ul>"
                              "<li><a href=\"" +
                              url + "/jobs/" + std::to_string(jobs[0].ID) +
                              "\">build</a></li>"
                              "<li><a href=\"" +
                              url + "/jobs/" + std::to_string(jobs[2].ID) +
                              "\">&lt;b&gt;x&lt;/b&gt; &amp; &#39;y&#39;</a></li>"
                              "</ul><p><a href=\"" +
                              url + "\">Open the pipeline</a></p>");
}

TEST(FailureMail, NoJobListWhenEveryFailureWasAllowed) {
  MailSite m;
  // Failed through a canceled job, with the allowed failure the only failed one.
  auto p = m.Failed("ann", {mailJob("lint", true), mailJob("build")}, {"failed", "canceled"});
  // Neither job qualifies for the list: "lint" was allowed to fail and "build" was canceled, not
  // failed. The mail still goes out, without an empty list in it.
  ASSERT_TRUE(sendFailureMail(m.site.srv, Ctx(), m.repo, m.Event(p)));
  auto mails = m.Mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_THAT(mails[0]["html"].get<std::string>(), Not(HasSubstr("<ul>")));
  EXPECT_THAT(mails[0]["html"].get<std::string>(), HasSubstr(" on main failed."));
}

TEST(FailureMail, SubjectCutToTwoHundredCharacters) {
  MailSite m;
  auto p = m.Failed("ann", {mailJob("build")}, {"failed"});
  // Only this copy is renamed. The pipeline is still found because the copy keeps the repository's
  // id.
  store::Repo longName = m.repo;
  longName.Name = "";
  for (int i = 0; i < 250; ++i) longName.Name += "\xc3\xa9";  // é, two bytes each.
  ASSERT_TRUE(sendFailureMail(m.site.srv, Ctx(), longName, m.Event(p)));
  auto mails = m.Mails();
  ASSERT_EQ(mails.size(), 1u);
  const std::string subject = mails[0]["subject"];
  // With a one-digit id the text before the name has 19 characters, so the uncut subject would
  // have 19 + 250 + 7 = 276. A cut at 200 bytes would leave 181 bytes for two-byte letters and
  // split the last one, which the next check would catch.
  EXPECT_EQ(base::RuneCount(subject), 200u);
  EXPECT_TRUE(base::ValidUTF8(subject)) << "never cut inside a character";
  EXPECT_TRUE(subject.starts_with("Pipeline #" + std::to_string(p) + " in ann/\xc3\xa9"));
}

TEST(FailureMail, LanguageOfTheRecipient) {
  MailSite m;
  auto bea = store::UpsertUser(m.site.Store(), Ctx(), 2, "bea", "", false);
  ASSERT_TRUE(bea);
  ASSERT_TRUE(store::SetLanguage(m.site.Store(), Ctx(), bea->ID, "de"));
  auto p = m.Failed("bea", {mailJob("build")}, {"failed"});
  auto q = m.Failed("  gone  ", {mailJob("build")}, {"failed"});
  ASSERT_TRUE(sendFailureMail(m.site.srv, Ctx(), m.repo, m.Event(p)));
  ASSERT_TRUE(sendFailureMail(m.site.srv, Ctx(), m.repo, m.Event(q)));
  auto mails = m.Mails();
  ASSERT_EQ(mails.size(), 2u);
  EXPECT_EQ(mails[0]["username"], "bea");
  EXPECT_EQ(mails[0]["subject"],
            i18n::T(i18n::Lang("de"), "mail.fail.subject", p, std::string("ann/site")));
  // If the German text were missing and T fell back to English, the comparison above would still
  // pass. This line rules that out.
  EXPECT_NE(mails[0]["subject"], "Pipeline #" + std::to_string(p) + " in ann/site failed");
  EXPECT_EQ(mails[1]["username"], "gone") << "trimmed; an unknown user reads English";
  EXPECT_EQ(mails[1]["subject"], "Pipeline #" + std::to_string(q) + " in ann/site failed");
}

TEST(FailureMail, NothingSent) {
  // The defaults describe a case that would send a mail, so each row spoils one thing. An error is
  // expected only where a well-formed id finds no pipeline in the repository; the other rows
  // succeed silently.
  struct Case {
    const char* name;
    std::string actor = "ann";
    std::string pipelineID;  // Empty: the pipeline's own.
    std::string type = "pipeline_failure";
    bool mailer = true;
    bool err = false;
  };
  const Case kCases[] = {
      {"no actor", "  "},
      {"no mailer", "ann", "", "pipeline_failure", false},
      {"an id that is no number", "ann", "12x"},
      {"id 0", "ann", "0"},
      {"a negative id", "ann", "-3"},
      {"a pipeline of another repository", "ann", "9999", "pipeline_failure", true, true},
  };
  for (const auto& c : kCases) {
    // A fresh site for each row keeps its mail count apart from the other rows.
    MailSite m;
    auto p = m.Failed(c.actor, {mailJob("build")}, {"failed"});
    if (!c.mailer) m.site.srv.Mail.reset();
    runner::Event ev = m.Event(p);
    if (!c.pipelineID.empty()) ev.PipelineID = c.pipelineID;
    auto sent = sendFailureMail(m.site.srv, Ctx(), m.repo, ev);
    EXPECT_EQ(!sent, c.err) << c.name;
    EXPECT_TRUE(m.Mails().empty()) << c.name;
  }
  // The queue ignores other events and works without a mailer.
  MailSite m;
  auto p = m.Failed("ann", {mailJob("build")}, {"failed"});
  MailQueue q;
  runner::Event ok = m.Event(p);
  // The pipeline itself did fail and the mailer is still set, so the event type alone must stop
  // this mail.
  ok.Type = "pipeline_success";
  queueFailureMail(m.site.srv, q, m.repo, ok);
  m.site.srv.Mail.reset();
  queueFailureMail(m.site.srv, q, m.repo, m.Event(p));
  // Without the wait, a mail still on its way would be missed and the check below would pass too
  // early.
  q.Wait();
  EXPECT_TRUE(m.Mails().empty());
}

TEST(FailureMail, OncePerFailedPipelineFromTheRunner) {
  MailSite m;
  wendrix::testing::TempDir data;
  MailQueue mails;
  runner::Runner r;
  r.Store = &m.site.Store();
  r.Storage = data.path();
  r.BaseURL = "https://git.example.test";
  r.Rows = runner::StoreRows(m.site.Store());
  // Every job fails at the same moment on its own task.
  r.Run = [](const base::Context&, const store::Pipeline&, const store::Job&) {
    runner::RunOutcome out;
    out.Err = Fail(Error("exit status 1"));
    out.ExitCode = 1;
    return out;
  };
  r.OnEvent = [&](std::int64_t repo_id, const runner::Event& ev) {
    auto repo = store::RepoByID(m.site.Store(), Ctx(), repo_id);
    ASSERT_TRUE(repo);
    queueFailureMail(m.site.srv, mails, *repo, ev);
  };
  // Four slots for three jobs let them all run at once, so they can finish together and compete to
  // be the one that ends the pipeline.
  r.makeSlots(4);
  auto p = store::OpenPipeline(m.site.Store(), Ctx(), {m.repo.ID, "c1", "refs/heads/main", "push"},
                               "ann", "t", {mailJob("one"), mailJob("two"), mailJob("three")});
  ASSERT_TRUE(p);
  auto finished = [&] {
    auto pipe = store::PipelineByID(m.site.Store(), Ctx(), m.repo.ID, p->ID);
    return pipe && pipe->Status == store::PipelineStatus::kFailed;
  };
  // At most 500 rounds of 20 ms, about ten seconds of sleep, before the test gives up.
  for (int i = 0; i < 500 && !finished(); ++i) {
    r.Tick(Ctx());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(finished());
  // The jobs are joined before the queue is waited for, because the failed status can be visible
  // in the store before the event is raised. In the other order a late event could queue a mail
  // after Wait had returned.
  r.JoinJobs();
  mails.Wait();
  auto sent = m.Mails();
  ASSERT_EQ(sent.size(), 1u);
  const std::string html = sent[0]["html"];
  // The angle brackets match the name as the text of a link, so all three jobs must be listed in
  // the single mail.
  for (const char* name : {">one<", ">two<", ">three<"}) EXPECT_THAT(html, HasSubstr(name));
}

}  // namespace
}  // namespace wendrix::server::testing
