// Clients that shut their sending side once their request is out (HTTP/1.0 clients, `nc`, a
// script's socket.shutdown) against the real wendrix serve: each gets the answer it would get
// with the connection left open, the job-token calls of the API and the plain pages alike.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "gitsite.h"
#include "http/rawconn.h"
#include "store/ci/job_tokens.h"
#include "store/ci/jobs.h"
#include "store/ci/pipelines.h"

namespace wendrix::e2e {
namespace {

using ::testing::HasSubstr;

TEST(HalfClosedClient, GetsTheAnswerOfEveryKindOfCall) {
  GitSite site;
  auto ann = site.User("ann");
  auto repo = site.Repo(ann, "site", "private");
  site.Repo(ann, "open", "public");
  const std::string annToken = site.Token(ann);
  site.Start();

  // A running job of the private repository, and its token.
  store::NewJob job;
  job.Name = "talk";
  job.Stage = "test";
  auto pipeline = store::CreatePipeline(*site.db, Ctx(), repo.ID, "c0ffee", "refs/heads/main",
                                        "push", "ann", "talk", {job});
  ASSERT_TRUE(pipeline) << pipeline.error().Text();
  auto jobs = store::JobsByPipeline(*site.db, Ctx(), *pipeline);
  ASSERT_TRUE(jobs && jobs->size() == 1u);
  const std::int64_t job_id = jobs->front().ID;
  ASSERT_TRUE(site.db->Exec(Ctx(), "UPDATE jobs SET status = 'running', log = 'hello' WHERE id = ?",
                            {job_id}));
  ASSERT_TRUE(
      site.db->Exec(Ctx(), "UPDATE pipelines SET status = 'running' WHERE id = ?", {*pipeline}));
  auto jobToken = store::CreateJobToken(*site.db, Ctx(), job_id);
  ASSERT_TRUE(jobToken) << jobToken.error().Text();

  struct Case {
    std::string name, request;
    int status;
    std::string body;  // A part of the body.
  };
  const std::string jobAuth = "Authorization: Bearer " + *jobToken + "\r\n";
  const std::string annAuth = "PRIVATE-TOKEN: " + annToken + "\r\n";
  const Case kCases[] = {
      {"a job reads its project, HTTP/1.0",
       "GET /api/v1/projects/ann/site HTTP/1.0\r\nHost: x\r\n" + jobAuth + "\r\n", 200,
       "\"name\":\"site\""},
      {"a job reads its project, HTTP/1.1",
       "GET /api/v1/projects/ann/site HTTP/1.1\r\nHost: x\r\n" + jobAuth + "\r\n", 200,
       "\"name\":\"site\""},
      {"a job reads its log as text",
       "GET /api/v1/repos/ann/site/jobs/" + std::to_string(job_id) +
           "/log HTTP/1.0\r\nHost: x\r\n" + jobAuth + "\r\n",
       200, "hello"},
      {"a personal token lists issues",
       "GET /api/v1/repos/ann/site/issues HTTP/1.0\r\nHost: x\r\n" + annAuth + "\r\n", 200, "[]"},
      {"a personal token reads the project",
       "GET /api/v1/projects/ann/site HTTP/1.1\r\nHost: x\r\n" + annAuth + "\r\n", 200,
       "\"name\":\"site\""},
      {"a page of a public repository", "GET /ann/open HTTP/1.0\r\nHost: x\r\n\r\n", 200,
       "ann/open"},
  };
  // The end of the input used to cancel the request's store calls whenever it won the race;
  // each call runs several times so that one lucky run proves nothing.
  for (const Case& c : kCases) {
    for (int round = 0; round < 8; ++round) {
      testing::RawConn conn(site.port);
      ASSERT_TRUE(conn.connected());
      ASSERT_TRUE(conn.Send(c.request));
      conn.ShutdownWrite();
      auto res = conn.ReadFinalResponse(false, std::chrono::seconds(30));
      ASSERT_TRUE(res.ok) << c.name << ", round " << round << ": " << conn.buffer();
      EXPECT_THAT(res.status_line, HasSubstr(" " + std::to_string(c.status) + " "))
          << c.name << ", round " << round << ": " << res.body;
      EXPECT_THAT(res.body, HasSubstr(c.body)) << c.name << ", round " << round;
    }
  }
  EXPECT_THAT(site.server->Out(), ::testing::Not(HasSubstr("context canceled")));
}

}  // namespace
}  // namespace wendrix::e2e
