// The pipeline pages of the real wendrix serve with CI on and its built-in runner paused: a git
// push and the run form each start a pipeline, and the list shows them newest first, pending,
// with their places in the one queue of the installation, the web pipeline's chip, the filter
// and the jump to an id; the JSON documents of both routes follow.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gitsite.h"
#include "store/ci/jobs.h"
#include "store/ci/pipelines.h"

namespace wendrix::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Nothing may run: the runner is paused, and its docker program does nothing.
constexpr const char* kListCI = "ci:\n  enabled: true\n  docker_binary: /bin/false\n";

constexpr const char* kPipelineFile =
    "stages: [build, test]\n"
    "compile:\n  stage: build\n  image: busybox\n  script: [make]\n"
    "unit:\n  stage: test\n  image: busybox\n  script: [make test]\n";

// The text between the first marker and the next closing text.
std::string part(const std::string& body, const std::string& marker, const std::string& closing) {
  std::size_t at = body.find(marker);
  if (at == std::string::npos) return "";
  std::size_t end = body.find(closing, at);
  return body.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

TEST(PipelinePages, PushAndRunFormListedWithTheirQueuePlaces) {
  GitSite site;
  auto ann = site.User("ann");
  auto repo = site.Repo(ann, "site", "private");
  site.AddConfig(kListCI);
  ASSERT_TRUE(
      base::WriteFileAtomic(site.state() + "/runner-settings.json", R"({"paused": true})", 0600));
  site.Start();

  std::string work = site.dir.Sub("work");
  ASSERT_EQ(site.Git({"init", "-q", "--initial-branch", "main", work}).exit_code, 0);
  CommitFile(site, work, "wend-ci-cd.yml", kPipelineFile, "ci");
  auto pushed = site.Git({"push", site.URL(repo, "ann", site.Token(ann)), "main"}, work);
  ASSERT_EQ(pushed.exit_code, 0) << pushed.err << site.server->Out();
  // The push's pipeline is planned by the work after the push, which follows its answer.
  ASSERT_TRUE(site.PushesProcessed());
  auto ran = PostForm(site, ann, "/ann/site/-/pipelines", {{"ref", ""}});
  EXPECT_EQ(ran.code, 303);
  EXPECT_EQ(CurlHeader(ran, "Location"), "/ann/site/-/pipelines");

  auto stored = store::ListPipelines(*site.db, Ctx(), repo.ID);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 2u) << site.server->Out();
  const store::Pipeline& web = (*stored)[0];
  const store::Pipeline& push = (*stored)[1];
  EXPECT_EQ(web.Source, "web");
  EXPECT_EQ(push.Source, "push");
  auto jobsOf = [&](const store::Pipeline& p) {
    return *store::JobsByPipeline(*site.db, Ctx(), p.ID);
  };
  const auto pushJobs = jobsOf(push), webJobs = jobsOf(web);

  const WebSession session = SessionOf(site, ann);
  auto list = Curl(site.URL("/ann/site/-/pipelines"), {"-b", session.cookie});
  ASSERT_EQ(list.code, 200);
  const std::string rows = part(list.body, "<tbody>", "</tbody>");
  const std::string webRow =
      part(rows, "<tr data-pipe=\"" + std::to_string(web.ID) + "\"", "</tr>");
  const std::string pushRow =
      part(rows, "<tr data-pipe=\"" + std::to_string(push.ID) + "\"", "</tr>");
  ASSERT_FALSE(webRow.empty()) << rows;
  ASSERT_FALSE(pushRow.empty()) << rows;
  EXPECT_LT(rows.find(webRow), rows.find(pushRow)) << "newest first";
  for (const std::string& row : {webRow, pushRow})
    EXPECT_THAT(row, HasSubstr("<span class=\"status pending\" data-pipe-status><span "
                               "data-pipe-label>Pending</span></span>"));
  // The ready build jobs hold places 1 (older pipeline) and 2 (newer); the test stage waits.
  auto item = [](const std::string& row, std::int64_t job) {
    return part(row, "<li data-job=\"" + std::to_string(job) + "\"", "</li>");
  };
  EXPECT_THAT(item(pushRow, pushJobs[0].ID), HasSubstr("data-queue>In queue (#1)<"));
  EXPECT_THAT(item(webRow, webJobs[0].ID), HasSubstr("data-queue>In queue (#2)<"));
  EXPECT_THAT(item(pushRow, pushJobs[1].ID), Not(HasSubstr("data-queue")));
  EXPECT_THAT(item(webRow, webJobs[1].ID), Not(HasSubstr("data-queue")));
  EXPECT_THAT(webRow, HasSubstr("<span class=\"chip source\">Web</span>"));
  EXPECT_THAT(pushRow, Not(HasSubstr("chip source")));
  EXPECT_THAT(list.body, HasSubstr("data-live=\"/ann/site/-/pipelines\" data-live-on=\"1\""));

  // The filter, given with blanks and capitals, keeps the web row and stays in the live URL.
  auto filtered = Curl(site.URL("/ann/site/-/pipelines?q=%20WEB%20"), {"-b", session.cookie});
  EXPECT_THAT(filtered.body, HasSubstr("data-live=\"/ann/site/-/pipelines?q=WEB\""));
  EXPECT_THAT(filtered.body, HasSubstr("<tr data-pipe=\"" + std::to_string(web.ID) + "\""));
  EXPECT_THAT(filtered.body, Not(HasSubstr("<tr data-pipe=\"" + std::to_string(push.ID) + "\"")));

  auto jump = Curl(site.URL("/ann/site/-/pipelines?show=42"), {"-b", session.cookie});
  EXPECT_EQ(jump.code, 303);
  EXPECT_EQ(CurlHeader(jump, "Location"), "/ann/site/-/pipelines/42");
  auto notANumber = Curl(site.URL("/ann/site/-/pipelines?show=abc"), {"-b", session.cookie});
  EXPECT_EQ(notANumber.code, 200);
  EXPECT_THAT(notANumber.body, HasSubstr("<table class=\"pipes\">"));

  // The documents of both routes, asked as the page script asks.
  const std::vector<std::string> asJSON = {"-b", session.cookie, "-H", "Accept: application/json"};
  auto doc = Curl(site.URL("/ann/site/-/pipelines"), asJSON);
  EXPECT_EQ(doc.code, 200);
  EXPECT_EQ(CurlHeader(doc, "Content-Type"), "application/json");
  EXPECT_EQ(CurlHeader(doc, "Cache-Control"), "no-store");
  EXPECT_TRUE(doc.body.starts_with("{\"active\":true,\"rows\":[{\"id\":" + std::to_string(web.ID) +
                                   ",\"status\":\"pending\",\"label\":\"Pending\",\"duration\":"))
      << doc.body;
  EXPECT_THAT(doc.body, HasSubstr("\"queue\":\"In queue (#2)\""));
  EXPECT_TRUE(doc.body.ends_with("}]}\n"));
  auto none = Curl(site.URL("/ann/site/-/pipelines?q=nothing-like-it"), asJSON);
  EXPECT_EQ(none.body, "{\"active\":false,\"rows\":[]}\n");
  auto detail = Curl(site.URL("/ann/site/-/pipelines/" + std::to_string(push.ID)), asJSON);
  EXPECT_EQ(CurlHeader(detail, "Cache-Control"), "no-store");
  EXPECT_TRUE(detail.body.starts_with("{\"active\":true,\"duration\":\"")) << detail.body;
  EXPECT_THAT(detail.body,
              HasSubstr("\"jobs\":[{\"id\":" + std::to_string(pushJobs[0].ID) +
                        ",\"name\":\"compile\",\"status\":\"pending\",\"label\":"
                        "\"Pending\",\"stage\":\"build\",\"queue\":\"In queue (#1)\"}"));
  EXPECT_TRUE(detail.body.ends_with(",\"status\":\"pending\"}\n")) << detail.body;
}

}  // namespace
}  // namespace wendrix::e2e
