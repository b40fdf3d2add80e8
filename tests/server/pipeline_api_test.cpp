// The reading rows of the pipeline API through the whole handler chain with a bearer token:
// the filtered, paged list with its display fields, one pipeline, its jobs, one job, the log
// masked with today's secret values, the artifact list and downloads that are attachments.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "site.h"
#include "store/ci/artifacts.h"
#include "store/ci/jobs.h"
#include "store/ci/pipelines.h"
#include "store/merge_requests.h"
#include "store/repos.h"
#include "store/secrets.h"
#include "store/tokens.h"

namespace wendrix::server::testing {
namespace {

using json = nlohmann::json;

// Only the name varies, because the literal expectations further down spell out the rest:
// ObjectsAreMapsAndUnknownStatusesStand expects stage "test" and, with When left unset here,
// "when":"on_success".
store::NewJob newJob(std::string name) {
  store::NewJob j;
  j.Name = std::move(name);
  j.Stage = "test";
  j.Image = "busybox";
  j.Script = "true";
  return j;
}

// GoogleTest builds a new fixture object for each test, so each test has its own storage and
// database content. Absolute expectations such as an X-Total of 3 rely on that.
class PipelineAPI : public ::testing::Test {
 protected:
  // The user has to come first, since the repository and the token both take ann's ID. The
  // repository is private, so the reads below depend on the bearer token being accepted as hers.
  PipelineAPI() : site_({.storage = dir_.Sub("storage")}) {
    auto ann = store::UpsertUser(st(), Ctx(), 1, "ann", "", false);
    EXPECT_TRUE(ann);
    auto repo = store::CreateRepo(st(), Ctx(), store::RepoOwner::kUser, ann->ID, "site", "", "main",
                                  "private");
    EXPECT_TRUE(repo);
    repo_ = *repo;
    auto t = store::CreateToken(st(), Ctx(), ann->ID, "t");
    EXPECT_TRUE(t);
    token_ = *t;
  }
  store::Store& st() { return site_.Store(); }
  // Makes one job per name and returns the pipeline's ID, or 0 after recording a failure if the
  // store refuses. Source "push" and actor "ann" are fixed here and reappear in the byte-for-byte
  // expectations.
  std::int64_t pipe(const std::string& sha, const std::string& ref,
                    std::vector<std::string> jobs = {"unit"}) {
    std::vector<store::NewJob> list;
    for (auto& j : jobs) list.push_back(newJob(j));
    auto p = store::CreatePipeline(st(), Ctx(), repo_.ID, sha, ref, "push", "ann", "t", list);
    EXPECT_TRUE(p);
    return p ? *p : 0;
  }
  std::vector<store::Job> jobs(std::int64_t p) { return *store::JobsByPipeline(st(), Ctx(), p); }
  // Writes to the tables directly, for states a test wants at once without running a job, or which
  // the code does not know at all.
  void exec(const std::string& sql, const store::Args& args) {
    EXPECT_TRUE(st().Exec(Ctx(), sql, args));
  }
  std::unique_ptr<http::Recorder> get(const std::string& path) {
    return site_.Do("GET", "/api/v1/projects/ann/site" + path,
                    {{"Authorization", "Bearer " + token_}});
  }
  // Parsing runs with exceptions off, so a body that is not JSON yields a discarded value instead
  // of a parse error. The status check comes first and prints the path and the body, which shows
  // what the server really answered.
  json getJSON(const std::string& path, int want = 200) {
    auto w = get(path);
    EXPECT_EQ(w->Code(), want) << path << ": " << w->Body();
    return json::parse(w->Body(), nullptr, false);
  }

  // Must stay declared before site_: members are built in declaration order, and site_ takes its
  // storage path from dir_. Destruction runs in reverse, so the site is gone before the directory
  // object.
  wendrix::testing::TempDir dir_;
  Site site_;
  store::Repo repo_;
  std::string token_;
};

// Full hashes of 7 + 33 = 40 characters. The seven equal letters in front give a prefix of exactly
// the shortest length the sha filter accepts.
const std::string kA = "aaaaaaa" + std::string(33, '1');
const std::string kB = "bbbbbbb" + std::string(33, '2');

TEST_F(PipelineAPI, ListFilters) {
  // The three rows overlap on purpose: p1 and p2 share the short name main as branch and tag,
  // while p2 and p3 share a hash. A filter that looks at the wrong column returns the wrong set.
  const auto p1 = pipe(kA, "refs/heads/main");
  const auto p2 = pipe(kB, "refs/tags/main");
  const auto p3 = pipe(kB, "refs/heads/feat");
  auto mr = store::CreateMergeRequest(st(), Ctx(), repo_.ID, 1, "m", "", "feat", "main");
  ASSERT_TRUE(mr);
  // Keeps the order of the answer, so the comparisons below check the sorting, newest first, as
  // well as which pipelines are listed.
  auto ids = [&](const std::string& query) {
    std::vector<std::int64_t> out;
    for (const auto& p : getJSON("/pipelines" + query)) out.push_back(p["id"]);
    return out;
  };
  EXPECT_EQ(ids(""), (std::vector<std::int64_t>{p3, p2, p1}));
  // The stored hash is in lower case, so this also shows that the prefix is compared without
  // regard to case.
  EXPECT_EQ(ids("?sha=AAAAAAA"), (std::vector<std::int64_t>{p1}));
  // A short name matches the branch and the tag alike; the full ref on the next line narrows it to
  // the branch.
  EXPECT_EQ(ids("?ref=main"), (std::vector<std::int64_t>{p2, p1}));
  EXPECT_EQ(ids("?ref=refs/heads/main"), (std::vector<std::int64_t>{p1}));
  EXPECT_EQ(ids("?mr=1"), (std::vector<std::int64_t>{p3}));
  // The sha rows sit just outside the limits: 6 characters, 41 characters, and 7 with a "g" that
  // is not hex. For mr, a value that is no positive number is a 400, while 7 is well formed but
  // names no merge request and is a 404.
  const struct {
    std::string query;
    int status;
    std::string message;
  } kBad[] = {
      {"?sha=aaaaaa", 400, "Give sha as 7 to 40 hex characters."},
      {"?sha=" + kA + "1", 400, "Give sha as 7 to 40 hex characters."},
      {"?sha=aaaaaag", 400, "Give sha as 7 to 40 hex characters."},
      {"?mr=0", 400, "not found"},
      {"?mr=-1", 400, "not found"},
      {"?mr=abc", 400, "not found"},
      {"?mr=7", 404, "not found"},
      {"?mr=1&ref=main", 400, "Use either ref or mr, not both."},
  };
  for (const auto& c : kBad) {
    EXPECT_EQ(getJSON("/pipelines" + c.query, c.status)["message"], c.message) << c.query;
  }
  // A page past the end is an empty array and not an error, and X-Total still counts the three
  // pipelines.
  auto w = get("/pipelines?page=9");
  EXPECT_EQ(w->Body(), "[]\n");
  EXPECT_EQ(w->SentHeaders().Get("X-Total"), "3");
  const json first = getJSON("/pipelines")[0];
  // Counts the keys, so adding or dropping a field of the pipeline object has to be matched here
  // and in the literal of the map test.
  EXPECT_EQ(first.size(), 13u);
  EXPECT_EQ(first["web_url"], "http://127.0.0.1:3000/ann/site/-/pipelines/" + std::to_string(p3));
}

TEST_F(PipelineAPI, CancelReasonsJobsAndLogs) {
  const auto old = pipe(kA, "refs/heads/main", {"unit", "lint"});
  const auto stopped = pipe(kA, "refs/heads/main");
  const auto other = pipe(kB, "refs/heads/main");
  // Both pipelines end up canceled and differ only in the failure_reason of their jobs. That alone
  // decides between "superseded" and "manual" below.
  exec(
      "UPDATE jobs SET status = 'canceled', failure_reason = 'canceled_by_newer_pipeline' "
      "WHERE pipeline_id = ?",
      {old});
  exec("UPDATE jobs SET status = 'canceled', failure_reason = '' WHERE pipeline_id = ?", {stopped});
  // The pipeline rows are set by hand as well, because this test does not call the status refresh
  // after changing the jobs.
  exec("UPDATE pipelines SET status = 'canceled' WHERE id IN (?, ?)", {old, stopped});
  const json o = getJSON("/pipelines/" + std::to_string(old));
  // The stored status stays "canceled"; only the display status turns into "obsolete" for a
  // pipeline replaced by a newer one.
  EXPECT_EQ(o["status"], "canceled");
  EXPECT_EQ(o["display_status"], "obsolete");
  EXPECT_EQ(o["cancel_reason"], "superseded");
  EXPECT_TRUE(o["waiting_for"].is_null());
  EXPECT_EQ(getJSON("/pipelines/" + std::to_string(stopped))["cancel_reason"], "manual");
  EXPECT_EQ(getJSON("/pipelines/x", 404)["message"], "not found");

  const json list = getJSON("/pipelines/" + std::to_string(old) + "/jobs");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["display_status"], "obsolete");
  EXPECT_EQ(list[0].size(), 13u);
  // This job exists in the same repository but belongs to another pipeline. Under the path of old
  // it must be a 404, under its own pipeline it is found, so the lookup has to check both IDs
  // together.
  const std::int64_t job = jobs(other)[0].ID;
  EXPECT_EQ(
      getJSON("/pipelines/" + std::to_string(old) + "/jobs/" + std::to_string(job), 404)["message"],
      "not found");
  EXPECT_EQ(getJSON("/pipelines/" + std::to_string(other) + "/jobs/" + std::to_string(job))["id"],
            job);

  const std::string log =
      "/pipelines/" + std::to_string(other) + "/jobs/" + std::to_string(job) + "/log";
  // A job that has written nothing has an empty log with status 200, not a 404.
  auto empty = get(log);
  EXPECT_EQ(empty->Code(), 200);
  EXPECT_EQ(empty->Body(), "");
  ASSERT_TRUE(store::AppendJobLog(st(), Ctx(), job, "token is hunter2-secret-value\n"));
  // A secret set after the job ran is hidden when the log is read.
  ASSERT_TRUE(store::CreateSecret(st(), Ctx(), store::ScopeKind::kRepo, repo_.ID, "TOKEN",
                                  "hunter2-secret-value", true, store::SecretKind::kWriteOnly));
  // Only the value itself is replaced; the words before it and the line break stay as they were
  // stored.
  auto masked = get(log);
  EXPECT_EQ(masked->SentHeaders().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(masked->Body(), "token is [MASKED]\n");
}

// Pipeline and job objects are maps: their keys come out in ascending byte order, checked here on
// the bytes the server sends. A stored status the code does not know is shown as it stands.
TEST_F(PipelineAPI, ObjectsAreMapsAndUnknownStatusesStand) {
  const auto p = pipe(kA, "refs/heads/main");
  // The creation time is pinned because the expected text contains it. The job never starts, so
  // started_at and finished_at stay null.
  exec(
      "UPDATE pipelines SET created_at = '2026-03-04T05:06:07Z', status = 'on_hold_by_ops' "
      "WHERE id = ?",
      {p});
  const std::int64_t job = jobs(p)[0].ID;
  const std::string id = std::to_string(p), jid = std::to_string(job);
  // The expected text is written out and compared with the raw body, since parsing into
  // nlohmann::json would sort the keys and hide a wrong order.
  const std::string pipeline =
      R"({"actor":"ann","cancel_reason":null,"created_at":"2026-03-04T05:06:07Z",)"
      R"("display_status":"on_hold_by_ops","finished_at":null,"id":)" +
      id + R"(,"ref":"refs/heads/main","sha":")" + kA +
      R"(","source":"push","started_at":null,"status":"on_hold_by_ops","waiting_for":null,)"
      R"("web_url":"http://127.0.0.1:3000/ann/site/-/pipelines/)" +
      id + R"("})";
  EXPECT_EQ(get("/pipelines/" + id)->Body(), pipeline + "\n");
  // The list holds the same object in brackets, with the single line break after the closing
  // bracket and none inside.
  EXPECT_EQ(get("/pipelines")->Body(), "[" + pipeline + "]\n");
  // The job keeps its own status "queued" although the pipeline row was changed to an unknown one.
  const std::string jobObject =
      R"({"allow_failure":false,"cancel_reason":null,"display_status":"queued",)"
      R"("do_not_interrupt":false,"failure_reason":null,"finished_at":null,"id":)" +
      jid +
      R"(,"name":"unit","runner":null,"stage":"test","started_at":null,)"
      R"("status":"queued","when":"on_success"})";
  EXPECT_EQ(get("/pipelines/" + id + "/jobs/" + jid)->Body(), jobObject + "\n");
  EXPECT_EQ(get("/pipelines/" + id + "/jobs")->Body(), "[" + jobObject + "]\n");
}

TEST_F(PipelineAPI, Artifacts) {
  const auto p = pipe(kA, "refs/heads/main");
  const std::int64_t job = jobs(p)[0].ID;
  // The stored copies lie in the artifacts folder of the data disk, where the runner puts them.
  const std::string folder = "storage/artifacts/" + std::to_string(job) + "/";
  // The file is written first, and the path that Write returns is what AddArtifact records. The
  // recorded sizes, 25 and 5, are the byte lengths of the two texts.
  const std::string report = dir_.Write(folder + "out/report.html", "<script>alert(1)</script>");
  const std::string notes = dir_.Write(folder + "notes.txt", "hello");
  ASSERT_TRUE(store::AddArtifact(st(), Ctx(), job, "out/report.html", report, 25, std::nullopt));
  ASSERT_TRUE(store::AddArtifact(st(), Ctx(), job, "notes.txt", notes, 5, std::nullopt));
  const std::string base = "/pipelines/" + std::to_string(p) + "/jobs/" + std::to_string(job);
  const json list = getJSON(base + "/artifacts");
  ASSERT_EQ(list.size(), 2u);
  // notes.txt was added second but sorts first by path. Comparing whole objects also shows that an
  // entry carries nothing besides path and size, so the place on disk is not sent.
  EXPECT_EQ(list[0], (json{{"path", "notes.txt"}, {"size", 5}}));

  // An HTML artifact goes out as a plain byte stream, as an attachment and with nosniff, so a
  // browser saves it and does not run its script in the site's origin. The file name is only the
  // last part of the path.
  auto html = get(base + "/artifacts/out/report.html");
  EXPECT_EQ(html->Code(), 200);
  EXPECT_EQ(html->SentHeaders().Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(html->SentHeaders().Get("Content-Disposition"), "attachment; filename=\"report.html\"");
  EXPECT_EQ(html->SentHeaders().Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(html->Body(), "<script>alert(1)</script>");
  auto txt = get(base + "/artifacts/notes.txt");
  EXPECT_EQ(txt->SentHeaders().Get("Content-Type"), "text/plain; charset=utf-8");
  // The router itself cleans "a/../b"; two dots inside a name still count.
  EXPECT_EQ(getJSON(base + "/artifacts/out/x..y", 400)["message"], "that file is not available");
  // The lookup needs the full recorded path: the file is known as out/report.html, so its bare
  // name finds nothing.
  EXPECT_EQ(getJSON(base + "/artifacts/report.html", 404)["message"], "not found");
}

}  // namespace
}  // namespace wendrix::server::testing
