// Publishing releases with a new tag through the JSON API: a running job of a pipeline with
// successful jobs' artifacts, and maintainers with personal tokens. Requests and answers as
// tables, with what each leaves behind: tags, rows, files, audit lines.
#include "server/releases/release_publish.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/exec.h"
#include "base/files.h"
#include "gitrepo/bare.h"
#include "release_site.h"
#include "server/api_openapi.h"
#include "server/api_table.h"
#include "server/releases/release_existing.h"
#include "store/ci/artifacts.h"
#include "store/ci/job_tokens.h"
#include "store/ci/jobs.h"
#include "store/ci/pipelines.h"
#include "store/patterns.h"
#include "support/gitfixture.h"
#include "support/openapi_check.h"
#include "support/testutil.h"

namespace wendrix::server::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// ann's public repository "app" with one commit, dev a developer; a pipeline on a ref by an
// actor whose jobs "build" (succeeded, with artifacts) and "publish" (running, with a token).
class Publish : public ::testing::Test {
 protected:
  Publish() {
    repo_ = rs_.Repo("app", "public", "");
    commit_ = rs_.Tags(repo_, {"old"});
  }

  struct Job {
    std::int64_t pipeline = 0;
    std::int64_t build = 0;
    std::string token;
  };
  // The pipeline, with the build job's artifacts written on the data disk.
  Job Pipeline(const std::string& ref, const std::string& actor,
               const std::map<std::string, std::string>& artifacts = {{"dist/app.tar.gz", "tar"}},
               const std::string& source = "push") {
    std::vector<store::NewJob> jobs{{.Name = "build", .Stage = "build", .Script = "x"},
                                    {.Name = "publish", .Stage = "deploy", .Script = "x"}};
    auto id = store::CreatePipeline(rs_.st(), Ctx(), repo_.ID, commit_, ref, source, actor, "first",
                                    jobs);
    EXPECT_TRUE(id);
    auto rows = store::JobsByPipeline(rs_.st(), Ctx(), *id);
    EXPECT_TRUE(rows && rows->size() == 2u);
    Job j{*id, (*rows)[0].ID, ""};
    EXPECT_TRUE(rs_.st().Exec(Ctx(), "UPDATE jobs SET status = 'success' WHERE id = ?", {j.build}));
    EXPECT_TRUE(
        rs_.st().Exec(Ctx(), "UPDATE jobs SET status = 'running' WHERE id = ?", {(*rows)[1].ID}));
    for (const auto& [path, content] : artifacts) {
      const std::string file = rs_.Storage() + "/artifacts/" + std::to_string(j.build) + "/" + path;
      EXPECT_TRUE(base::MakeDirs(base::DirName(file), 0755));
      EXPECT_TRUE(base::WriteFileAtomic(file, content, 0644));
      EXPECT_TRUE(store::AddArtifact(rs_.st(), Ctx(), j.build, path, file,
                                     static_cast<std::int64_t>(content.size()), std::nullopt));
    }
    auto token = store::CreateJobToken(rs_.st(), Ctx(), (*rows)[1].ID);
    EXPECT_TRUE(token);
    j.token = token ? *token : "";
    return j;
  }

  std::unique_ptr<http::Recorder> Post(const std::string& path, const std::string& bearer,
                                       const nlohmann::json& body) {
    http::Headers h;
    if (!bearer.empty()) h.Set("Authorization", "Bearer " + bearer);
    h.Set("Content-Type", "application/json");
    return rs_.site.site->Do("POST", path, h, body.dump());
  }
  std::string Personal(const std::string& who) {
    auto t = store::CreateToken(rs_.st(), Ctx(), rs_.people[who].UserID, "t");
    EXPECT_TRUE(t);
    return t ? *t : "";
  }
  std::string TagTarget(const std::string& tag) {
    return wendrix::testing::Git({"-C", *gitrepo::Dir(rs_.Storage(), "ann", "app"), "rev-parse",
                                  "refs/tags/" + tag + "^{}"});
  }

  ReleaseSite rs_;
  store::Repo repo_;
  std::string commit_;
  const std::string jobs_path_ = "/api/v1/repos/ann/app/releases";
  const std::string users_path_ = "/api/v1/projects/ann/app/releases";
};

TEST_F(Publish, AJobPublishesAtAnAbbreviatedCommitWithItsArtifact) {
  Job j = Pipeline("refs/heads/main", "ann");
  const std::string short_commit = commit_.substr(0, 7);
  auto res = Post(jobs_path_, j.token,
                  {{"tag", "v1"},
                   {"commit", short_commit},
                   {"assets", {{{"job", "build"}, {"path", "dist/app.tar.gz"}}}}});
  ASSERT_EQ(res->Code(), 201) << res->Body();
  auto answer = nlohmann::json::parse(res->Body());
  EXPECT_EQ(answer["tag"], "v1");
  EXPECT_EQ(answer["commit"], short_commit);
  auto rel = store::ReleaseByTag(rs_.st(), Ctx(), repo_.ID, "v1");
  ASSERT_TRUE(rel);
  EXPECT_EQ(rel->Name, "v1");
  EXPECT_EQ(rel->CommitSHA, short_commit);
  ASSERT_EQ(rel->Assets.size(), 1u);
  EXPECT_EQ(rel->Assets[0].Name, "app.tar.gz");
  EXPECT_EQ(rel->Assets[0].StoragePath, rs_.AssetPath(repo_, "v1", "app.tar.gz"));
  EXPECT_EQ(base::ReadFile(rel->Assets[0].StoragePath).value_or(""), "tar");
  EXPECT_EQ(TagTarget("v1"), commit_ + "\n");
  const std::string tagger = wendrix::testing::Git(
      {"-C", *gitrepo::Dir(rs_.Storage(), "ann", "app"), "for-each-ref",
       "--format=%(objecttype) %(taggername) %(contents:subject)", "refs/tags/v1"});
  EXPECT_EQ(tagger, "tag ann v1\n");
  // Nothing is left in the staging folders.
  auto staged = base::ListDir(rs_.Storage() + "/releases/.incoming");
  EXPECT_TRUE(!staged || staged->empty());

  // The same job token is not a personal token on the users' path, nor on a second release.
  EXPECT_EQ(Post(users_path_, j.token, {{"tag", "v2"}, {"commit", commit_}})->Code(), 401);
  auto again = Post(jobs_path_, j.token, {{"tag", "v1"}, {"commit", commit_}});
  EXPECT_EQ(again->Code(), 409);
  EXPECT_THAT(again->Body(), HasSubstr("tag v1 already exists"));
}

TEST_F(Publish, RefusalsChangeNothing) {
  Job j = Pipeline("refs/heads/main", "ann", {{"dist/app.tar.gz", "tar"}, {"dist/b", "b"}});
  Job fork = Pipeline("refs/heads/forks/x/main", "ann");
  Job by_dev = Pipeline("refs/heads/main", "dev");
  ASSERT_TRUE(store::AddProtectedTag(rs_.st(), Ctx(), repo_.ID, "rel-*"));
  // A link among the artifacts, pointing at a file outside the data disk.
  const std::string link = rs_.Storage() + "/artifacts/" + std::to_string(j.build) + "/dist/l";
  ASSERT_EQ(::symlink("/etc/hostname", link.c_str()), 0);
  ASSERT_TRUE(store::AddArtifact(rs_.st(), Ctx(), j.build, "dist/l", link, 5, std::nullopt));
  const std::string ann = Personal("ann");
  const std::string dev = Personal("dev");
  auto asset = [](std::string path, std::string name = "") {
    return nlohmann::json{{"job", "build"}, {"path", path}, {"name", name}};
  };
  struct Case {
    std::string name;
    std::string path;
    std::string token;
    nlohmann::json body;
    int status;
    std::string text;
  };
  const Case kCases[] = {
      {"short commit",
       jobs_path_,
       j.token,
       {{"tag", "v1"}, {"commit", commit_.substr(0, 6)}},
       400,
       "commit is missing"},
      {"unknown commit",
       jobs_path_,
       j.token,
       {{"tag", "v1"}, {"commit", std::string(40, 'a')}},
       400,
       "commit is not in this repository"},
      {"bad tag", jobs_path_, j.token, {{"tag", "-v"}, {"commit", commit_}}, 400, "-v"},
      {"a name git refuses",
       jobs_path_,
       j.token,
       {{"tag", "v1.lock"}, {"commit", commit_}},
       400,
       "v1.lock"},
      {"a name git keeps for its own refs",
       jobs_path_,
       j.token,
       {{"tag", "HEAD"}, {"commit", commit_}},
       400,
       "cannot be used"},
      {"long name",
       jobs_path_,
       j.token,
       {{"tag", "v1"}, {"commit", commit_}, {"name", std::string(201, 'n')}},
       400,
       "the release text is too long"},
      {"long notes",
       users_path_,
       ann,
       {{"tag", "v1"}, {"commit", commit_}, {"body", std::string(65537, 'b')}},
       400,
       "the release text is too long"},
      {"existing tag",
       jobs_path_,
       j.token,
       {{"tag", "old"}, {"commit", commit_}},
       409,
       "tag old already exists"},
      {"replace by a person",
       users_path_,
       ann,
       {{"tag", "old"}, {"commit", commit_}, {"replace", true}},
       403,
       "only a job token can replace a release"},
      {"assets of a person",
       users_path_,
       ann,
       {{"tag", "v1"}, {"commit", commit_}, {"assets", {asset("dist/b")}}},
       400,
       "assets belong with a job token"},
      {"developer's token",
       users_path_,
       dev,
       {{"tag", "v1"}, {"commit", commit_}},
       403,
       "only a maintainer"},
      // The jobs' path says what it takes, and where a personal token publishes.
      {"personal token on the jobs' path",
       jobs_path_,
       ann,
       {{"tag", "v1"}, {"commit", commit_}},
       401,
       "{\"message\":\"a job token is required; with a personal access token, publish through "
       "/api/v1/projects/{owner}/{repo}/releases\"}"},
      // And the other way round: a running job's token on the personal path is told the jobs'.
      {"job token on the personal path",
       users_path_,
       j.token,
       {{"tag", "v1"}, {"commit", commit_}},
       401,
       "{\"message\":\"a personal access token is required; with a job token, publish through "
       "/api/v1/repos/{owner}/{repo}/releases\"}"},
      {"no token",
       jobs_path_,
       "",
       {{"tag", "v1"}, {"commit", commit_}},
       401,
       "{\"message\":\"a job token is required; with a personal access token, publish through "
       "/api/v1/projects/{owner}/{repo}/releases\"}"},
      {"fork's pipeline",
       jobs_path_,
       fork.token,
       {{"tag", "v1"}, {"commit", commit_}},
       403,
       "{\"message\":\"no access\"}"},
      {"protected tag by a developer's pipeline",
       jobs_path_,
       by_dev.token,
       {{"tag", "rel-1"}, {"commit", commit_}},
       403,
       "tag rel-1 is protected"},
      {"asset name a/b",
       jobs_path_,
       j.token,
       {{"tag", "v1"}, {"commit", commit_}, {"assets", {asset("dist/b", "a/b")}}},
       400,
       "asset name"},
      {"asset name x..y",
       jobs_path_,
       j.token,
       {{"tag", "v1"}, {"commit", commit_}, {"assets", {asset("dist/b", "x..y")}}},
       400,
       "asset name"},
      {"asset name .",
       jobs_path_,
       j.token,
       {{"tag", "v1"}, {"commit", commit_}, {"assets", {asset("dist/b", ".")}}},
       400,
       "asset name"},
      {"control character",
       jobs_path_,
       j.token,
       {{"tag", "v1"}, {"commit", commit_}, {"assets", {asset("dist/b", "a\x01")}}},
       400,
       "asset name"},
      {"asset name of blanks",
       jobs_path_,
       j.token,
       {{"tag", "v1"}, {"commit", commit_}, {"assets", {asset("dist/b", "   ")}}},
       400,
       "asset name"},
      {"asset name turned round",
       jobs_path_,
       j.token,
       {{"tag", "v1"}, {"commit", commit_}, {"assets", {asset("dist/b", "b\u202etxt.exe")}}},
       400,
       "asset name"},
      {"two assets, one name",
       jobs_path_,
       j.token,
       {{"tag", "v1"},
        {"commit", commit_},
        {"assets", {asset("dist/app.tar.gz", "b"), asset("dist/b")}}},
       400,
       "asset name"},
      {"missing artifact",
       jobs_path_,
       j.token,
       {{"tag", "v1"}, {"commit", commit_}, {"assets", {asset("dist/none")}}},
       400,
       "artifact not found: build dist/none"},
      {"symlinked artifact",
       jobs_path_,
       j.token,
       {{"tag", "v1"}, {"commit", commit_}, {"assets", {asset("dist/l")}}},
       400,
       "artifact is not a regular file"},
  };
  for (const Case& c : kCases) {
    auto res = Post(c.path, c.token, c.body);
    EXPECT_EQ(res->Code(), c.status) << c.name << ": " << res->Body();
    EXPECT_THAT(res->Body(), HasSubstr(c.text)) << c.name;
  }
  for (const char* tag : {"v1", "rel-1", "-v", "v1.lock", "HEAD"}) {
    EXPECT_FALSE(rs_.HasTag(repo_, tag)) << tag;
    EXPECT_FALSE(rs_.HasRelease(repo_, tag)) << tag;
  }
  EXPECT_FALSE(base::Exists(rs_.Storage() + "/releases/ann"));
}

TEST_F(Publish, AMaintainersPersonalTokenPublishesWithoutAssets) {
  auto res = Post(users_path_, Personal("ann"),
                  {{"tag", "v2"}, {"commit", commit_}, {"name", "Second"}, {"body", "notes"}});
  ASSERT_EQ(res->Code(), 201) << res->Body();
  auto rel = store::ReleaseByTag(rs_.st(), Ctx(), repo_.ID, "v2");
  ASSERT_TRUE(rel);
  EXPECT_EQ(rel->Name, "Second");
  EXPECT_EQ(rel->Body, "notes");
  EXPECT_TRUE(rel->Assets.empty());
  EXPECT_TRUE(rs_.HasTag(repo_, "v2"));

  // A name of 200 characters (400 bytes) and notes of 64 KiB are the most a release may have.
  std::string name;
  for (int i = 0; i < 200; ++i) name += "\xc3\xa9";
  res =
      Post(users_path_, Personal("ann"),
           {{"tag", "v3"}, {"commit", commit_}, {"name", name}, {"body", std::string(65536, 'b')}});
  ASSERT_EQ(res->Code(), 201) << res->Body();
  EXPECT_EQ(store::ReleaseByTag(rs_.st(), Ctx(), repo_.ID, "v3")->Name, name);

  // The SSH caller reaches the jobs' path too, as itself.
  auto ann = store::UserByUsername(rs_.st(), Ctx(), "ann");
  ASSERT_TRUE(ann);
  APIResult ssh = CallAPI(rs_.site.srv(), Ctx(), "POST", jobs_path_, *ann,
                          nlohmann::json{{"tag", "v4"}, {"commit", commit_}}.dump());
  EXPECT_EQ(ssh.status, 201) << ssh.body;
  EXPECT_TRUE(rs_.HasRelease(repo_, "v4"));
}

// What both publication routes answer is what the API document gives them: 201 with the
// release's id, tag and commit, and a refusal as the document's error.
TEST_F(Publish, AnswersHoldToTheDocument) {
  const nlohmann::json doc = openAPIDoc();
  // Read from a copy, so that a response the document lacks is an empty schema, not a crash.
  auto schemaOf = [&doc](const std::string& path, const std::string& code) {
    nlohmann::json responses = doc["paths"][path]["post"]["responses"];
    return responses[code]["content"]["application/json"]["schema"];
  };
  for (const char* path : {"/projects/{owner}/{repo}/releases", "/repos/{owner}/{repo}/releases"})
    EXPECT_FALSE(doc["paths"][path]["post"]["responses"].contains("200")) << path;

  auto res = Post(users_path_, Personal("ann"), {{"tag", "v2"}, {"commit", commit_}});
  ASSERT_EQ(res->Code(), 201) << res->Body();
  EXPECT_THAT(
      wendrix::testing::CheckValue(doc, schemaOf("/projects/{owner}/{repo}/releases", "201"),
                                   nlohmann::json::parse(res->Body())),
      ::testing::IsEmpty())
      << res->Body();
  Job j = Pipeline("refs/heads/main", "ann");
  res = Post(jobs_path_, j.token, {{"tag", "v3"}, {"commit", commit_}});
  ASSERT_EQ(res->Code(), 201) << res->Body();
  EXPECT_THAT(wendrix::testing::CheckValue(doc, schemaOf("/repos/{owner}/{repo}/releases", "201"),
                                           nlohmann::json::parse(res->Body())),
              ::testing::IsEmpty())
      << res->Body();
  res = Post(jobs_path_, Personal("ann"), {{"tag", "v4"}, {"commit", commit_}});
  ASSERT_EQ(res->Code(), 401) << res->Body();
  EXPECT_THAT(
      wendrix::testing::CheckValue(doc, schemaOf("/repos/{owner}/{repo}/releases", "default"),
                                   nlohmann::json::parse(res->Body())),
      ::testing::IsEmpty())
      << res->Body();
}

// A job replaces its branch's own release: the old row, files and tag go only once the new
// files are copied, and one audit line says so. From a protected branch it may not.
TEST_F(Publish, AJobReplacesItsOwnReleaseFromAnUnprotectedBranch) {
  Job first = Pipeline("refs/heads/topic", "ann", {{"dist/a", "one"}});
  auto body = [&](const std::string& path) {
    return nlohmann::json{{"tag", "v3"},
                          {"commit", commit_},
                          {"replace", true},
                          {"assets", {{{"job", "build"}, {"path", path}}}}};
  };
  ASSERT_EQ(Post(jobs_path_, first.token, body("dist/a"))->Code(), 201);
  auto old = store::ReleaseByTag(rs_.st(), Ctx(), repo_.ID, "v3");
  ASSERT_TRUE(old);
  auto old_job = store::ReleaseJobID(rs_.st(), Ctx(), old->ID);
  ASSERT_TRUE(old_job);

  Job second = Pipeline("refs/heads/topic", "ann", {{"dist/a", "two"}});
  // A missing second asset leaves the old release whole.
  auto broken = body("dist/a");
  broken["assets"].push_back({{"job", "build"}, {"path", "dist/none"}});
  EXPECT_EQ(Post(jobs_path_, second.token, broken)->Code(), 400);
  EXPECT_EQ(base::ReadFile(rs_.AssetPath(repo_, "v3", "a")).value_or(""), "one");
  EXPECT_TRUE(rs_.HasTag(repo_, "v3"));

  rs_.logged.clear();
  auto res = Post(jobs_path_, second.token, body("dist/a"));
  ASSERT_EQ(res->Code(), 201) << res->Body();
  auto now = store::ReleaseByTag(rs_.st(), Ctx(), repo_.ID, "v3");
  ASSERT_TRUE(now);
  auto job = store::ReleaseJobID(rs_.st(), Ctx(), now->ID);
  ASSERT_TRUE(job);
  EXPECT_NE(*job, *old_job);
  // The replacing release is a new release: a new id, also where the replaced row had the
  // highest id (the database would hand that id out again), and the answer says so.
  EXPECT_GT(now->ID, old->ID);
  EXPECT_EQ(nlohmann::json::parse(res->Body())["id"], now->ID);
  EXPECT_EQ(base::ReadFile(rs_.AssetPath(repo_, "v3", "a")).value_or(""), "two");
  EXPECT_THAT(rs_.logged, HasSubstr("release audit"));
  EXPECT_THAT(rs_.logged, HasSubstr("action=replace"));

  ASSERT_TRUE(store::AddProtected(rs_.st(), Ctx(), repo_.ID, "main"));
  Job guarded = Pipeline("refs/heads/main", "ann", {{"dist/a", "three"}});
  auto refused = Post(jobs_path_, guarded.token, body("dist/a"));
  EXPECT_EQ(refused->Code(), 403);
  EXPECT_THAT(refused->Body(), HasSubstr("release replace is only allowed"));
  EXPECT_EQ(base::ReadFile(rs_.AssetPath(repo_, "v3", "a")).value_or(""), "two");
}

TEST_F(Publish, StagingFoldersNoRowPointsIntoAreRemovedAtStart) {
  auto kept = stagingFolder(rs_.Storage());
  auto orphan = stagingFolder(rs_.Storage());
  ASSERT_TRUE(kept && orphan);
  ASSERT_TRUE(base::WriteFileAtomic(*kept + "/a", "a", 0644));
  ASSERT_TRUE(base::WriteFileAtomic(*orphan + "/a", "a", 0644));
  ASSERT_TRUE(store::CreateRelease(rs_.st(), Ctx(), repo_.ID, "v9", commit_, "v9", "", 0, 0,
                                   {{"a", *kept + "/a", 1}}));
  removeOrphanedStaging(rs_.site.srv());
  EXPECT_TRUE(base::Exists(*kept + "/a"));
  EXPECT_FALSE(base::Exists(*orphan));
}

// Publishing for a tag that exists: only a running job of that tag's push pipeline, files in
// one staging folder of their own, the tag left alone, one audit line.
TEST_F(Publish, ATagPipelinesJobPublishesForItsTag) {
  Job j = Pipeline("refs/tags/old", "ann", {{"dist/app.tar.gz", "tar"}, {"dist/b", "b"}});
  Job web = Pipeline("refs/tags/old", "ann", {}, "web");
  Job by_dev = Pipeline("refs/tags/old", "dev", {});
  // A link among the artifacts, pointing at a file of the data disk.
  const std::string link = rs_.Storage() + "/artifacts/" + std::to_string(j.build) + "/dist/l";
  ASSERT_EQ(::symlink((rs_.Storage() + "/artifacts/" + std::to_string(j.build) + "/dist/b").c_str(),
                      link.c_str()),
            0);
  ASSERT_TRUE(store::AddArtifact(rs_.st(), Ctx(), j.build, "dist/l", link, 1, std::nullopt));
  const std::string path = "/api/v1/repos/ann/app/releases/old/assets";
  const std::string before = TagTarget("old");
  auto asset = nlohmann::json{{"job", "build"}, {"path", "dist/app.tar.gz"}};
  std::string upper = commit_;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string name;
    std::string token;
    nlohmann::json body;
    int status;
    std::string text;
  };
  const Case kCases[] = {
      {"replace false",
       j.token,
       {{"commit", commit_}, {"replace", false}},
       400,
       "replace is not part of this request"},
      {"replace null",
       j.token,
       {{"commit", commit_}, {"replace", nullptr}},
       400,
       "replace is not part of this request"},
      {"another tag",
       j.token,
       {{"commit", commit_}, {"tag", "v1"}},
       400,
       "this tag cannot be published"},
      {"long name",
       j.token,
       {{"commit", commit_}, {"name", std::string(201, 'n')}},
       400,
       "the release text is too long"},
      {"long body",
       j.token,
       {{"commit", commit_}, {"body", std::string(65537, 'b')}},
       400,
       "the release text is too long"},
      {"asset name of blanks",
       j.token,
       {{"commit", commit_}, {"assets", {{{"job", "build"}, {"path", "dist/b"}, {"name", " "}}}}},
       400,
       "asset name"},
      {"asset name turned round",
       j.token,
       {{"commit", commit_},
        {"assets", {{{"job", "build"}, {"path", "dist/b"}, {"name", "b\u202etxt.exe"}}}}},
       400,
       "asset name"},
      {"33 assets",
       j.token,
       {{"commit", commit_}, {"assets", std::vector(33, asset)}},
       400,
       "too many assets"},
      {"same name twice",
       j.token,
       {{"commit", commit_},
        {"assets", {asset, {{"job", "build"}, {"path", "dist/b"}, {"name", "app.tar.gz"}}}}},
       400,
       "asset name"},
      {"abbreviated commit",
       j.token,
       {{"commit", commit_.substr(0, 7)}},
       400,
       "commit must be the full id"},
      {"other commit",
       j.token,
       {{"commit", std::string(40, 'a')}},
       409,
       "the commit does not match the tag"},
      {"a web pipeline's job",
       web.token,
       {{"commit", commit_}},
       403,
       "the pipeline must be a push of this tag"},
      {"symlinked artifact",
       j.token,
       {{"commit", commit_}, {"assets", {{{"job", "build"}, {"path", "dist/l"}}}}},
       400,
       "artifact is not a regular file"},
      {"a developer's tag pipeline",
       by_dev.token,
       {{"commit", commit_}},
       403,
       "the pipeline actor must be a maintainer"},
      {"a personal token", Personal("ann"), {{"commit", commit_}}, 401, "job token is invalid"},
  };
  for (const Case& c : kCases) {
    auto res = Post(path, c.token, c.body);
    EXPECT_EQ(res->Code(), c.status) << c.name << ": " << res->Body();
    EXPECT_THAT(res->Body(), HasSubstr(c.text)) << c.name;
  }
  EXPECT_FALSE(rs_.HasRelease(repo_, "old"));
  auto staged = base::ListDir(rs_.Storage() + "/releases/.incoming");
  EXPECT_TRUE(!staged || staged->empty());

  rs_.logged.clear();
  auto res = Post(
      path, j.token,
      {{"commit", upper}, {"tag", "old"}, {"name", std::string(200, 'n')}, {"assets", {asset}}});
  ASSERT_EQ(res->Code(), 201) << res->Body();
  EXPECT_EQ(nlohmann::json::parse(res->Body())["commit"], commit_);
  const nlohmann::json doc = openAPIDoc();
  nlohmann::json responses =
      doc["paths"]["/repos/{owner}/{repo}/releases/{tag}/assets"]["post"]["responses"];
  EXPECT_THAT(wendrix::testing::CheckValue(doc,
                                           responses["201"]["content"]["application/json"]["schema"],
                                           nlohmann::json::parse(res->Body())),
              ::testing::IsEmpty())
      << res->Body();
  auto rel = store::ReleaseByTag(rs_.st(), Ctx(), repo_.ID, "old");
  ASSERT_TRUE(rel);
  ASSERT_EQ(rel->Assets.size(), 1u);
  const std::string file = rel->Assets[0].StoragePath;
  EXPECT_THAT(file, ::testing::StartsWith(rs_.Storage() + "/releases/.incoming/pub-"));
  EXPECT_EQ(base::ReadFile(file).value_or(""), "tar");
  EXPECT_EQ(TagTarget("old"), before);
  EXPECT_THAT(rs_.logged, HasSubstr("action=create"));

  // A second publication finds the first and leaves no folder behind.
  auto again = Post(path, j.token, {{"commit", commit_}});
  EXPECT_EQ(again->Code(), 409);
  EXPECT_THAT(again->Body(), HasSubstr("a release for old already exists"));
  staged = base::ListDir(rs_.Storage() + "/releases/.incoming");
  ASSERT_TRUE(staged);
  EXPECT_EQ(staged->size(), 1u);
}

// The largest body and the most assets a publication for a tag may have are accepted.
TEST_F(Publish, ATagsReleaseAtTheLimits) {
  Job j = Pipeline("refs/tags/edge", "ann");
  wendrix::testing::Git({"-C", *gitrepo::Dir(rs_.Storage(), "ann", "app"), "tag", "edge", commit_});
  nlohmann::json assets = nlohmann::json::array();
  for (int i = 0; i < 32; ++i)
    assets.push_back(
        {{"job", "build"}, {"path", "dist/app.tar.gz"}, {"name", "a" + std::to_string(i)}});
  auto res = Post("/api/v1/repos/ann/app/releases/edge/assets", j.token,
                  {{"commit", commit_}, {"body", std::string(65536, 'b')}, {"assets", assets}});
  ASSERT_EQ(res->Code(), 201) << res->Body();
  auto rel = store::ReleaseByTag(rs_.st(), Ctx(), repo_.ID, "edge");
  ASSERT_TRUE(rel);
  EXPECT_EQ(rel->Body.size(), 65536u);
  ASSERT_EQ(rel->Assets.size(), 32u);
  auto files = base::ListDir(base::DirName(rel->Assets[0].StoragePath));
  ASSERT_TRUE(files);
  EXPECT_EQ(files->size(), 32u);
  EXPECT_EQ(base::ReadFile(rel->Assets[31].StoragePath).value_or(""), "tar");
}

// The tag's ref is held from the first check to the insert: a push moving or deleting it
// meanwhile fails and the release is stored whole; once the hold is given up the same pushes
// go through. A tag moved before the hold is taken gives "the tag changed" and leaves nothing.
TEST_F(Publish, TheHeldTagCannotMoveAndAMovedTagIsRefused) {
  Job j = Pipeline("refs/tags/old", "ann");
  const std::string dir = *gitrepo::Dir(rs_.Storage(), "ann", "app");
  const std::string path = "/api/v1/repos/ann/app/releases/old/assets";
  const std::string tree =
      wendrix::testing::Git({"-C", dir, "rev-parse", commit_ + "^{tree}"}).substr(0, 40);
  // A clone with a newer commit to push over the tag.
  const std::string clone = rs_.site.dir.Sub("pusher");
  wendrix::testing::Git({"clone", "-q", dir, clone});
  wendrix::testing::Git({"-C", clone, "-c", "user.name=ann", "-c", "user.email=ann@example.test",
                         "commit", "-q", "--allow-empty", "-m", "newer"});
  auto push = [&](const std::string& refspec) -> std::string {
    base::Command cmd;
    cmd.argv = {"git", "-C", clone, "push", "-q", "--force", "origin", refspec};
    auto out = base::Run(Ctx(), cmd);
    return out && out->exit_code == 0 ? "pushed" : "refused";
  };
  std::map<std::string, std::string> while_held;
  releaseSteps(rs_.site.srv()).CheckBeforeInsert = [&](const base::Context&) -> Status {
    while_held["move"] = push("HEAD:refs/tags/old");
    while_held["delete"] = push(":refs/tags/old");
    base::Command cmd;
    cmd.argv = {"git", "-C", dir, "tag", "-f", "old", tree};
    auto out = base::Run(Ctx(), cmd);
    while_held["tag -f"] = out && out->exit_code == 0 ? "pushed" : "refused";
    return {};
  };
  auto res =
      Post(path, j.token,
           {{"commit", commit_}, {"assets", {{{"job", "build"}, {"path", "dist/app.tar.gz"}}}}});
  ASSERT_EQ(res->Code(), 201) << res->Body();
  EXPECT_EQ(while_held, (std::map<std::string, std::string>{
                            {"move", "refused"}, {"delete", "refused"}, {"tag -f", "refused"}}));
  EXPECT_EQ(TagTarget("old"), commit_ + "\n");
  auto rel = store::ReleaseByTag(rs_.st(), Ctx(), repo_.ID, "old");
  ASSERT_TRUE(rel);
  ASSERT_EQ(rel->Assets.size(), 1u);
  EXPECT_EQ(base::ReadFile(rel->Assets[0].StoragePath).value_or(""), "tar");
  // The hold is gone with the request.
  EXPECT_EQ(push("HEAD:refs/tags/old"), "pushed");
  EXPECT_EQ(push(":refs/tags/old"), "pushed");

  Job k = Pipeline("refs/tags/next", "ann");
  wendrix::testing::Git({"-C", dir, "tag", "next", commit_});
  releaseSteps(rs_.site.srv()).CheckBeforeInsert = [](const base::Context&) -> Status {
    return {};
  };
  releaseSteps(rs_.site.srv()).CheckBeforeHold = [&](const base::Context&) -> Status {
    wendrix::testing::Git({"-C", dir, "tag", "-f", "-a", "-m", "moved", "next", commit_});
    return {};
  };
  auto moved =
      Post("/api/v1/repos/ann/app/releases/next/assets", k.token,
           {{"commit", commit_}, {"assets", {{{"job", "build"}, {"path", "dist/app.tar.gz"}}}}});
  EXPECT_EQ(moved->Code(), 409) << moved->Body();
  EXPECT_THAT(moved->Body(), HasSubstr("the tag changed"));
  EXPECT_FALSE(rs_.HasRelease(repo_, "next"));
  auto staged = base::ListDir(rs_.Storage() + "/releases/.incoming");
  ASSERT_TRUE(staged);
  EXPECT_EQ(*staged,
            std::vector<std::string>{base::BaseName(base::DirName(rel->Assets[0].StoragePath))});
}

// Two publications of one tag at the same time end with one release: the second, started
// while the first holds the tag, takes the hold only after the first gave it up, finds the
// first's release and leaves no staging folder behind.
TEST_F(Publish, TwoPublicationsOfOneTagEndWithOneRelease) {
  Job j = Pipeline("refs/tags/old", "ann");
  const std::string path = "/api/v1/repos/ann/app/releases/old/assets";
  const nlohmann::json body{{"commit", commit_},
                            {"assets", {{{"job", "build"}, {"path", "dist/app.tar.gz"}}}}};
  std::mutex mu;
  std::condition_variable cv;
  int before_hold = 0;
  int before_insert = 0;
  std::unique_ptr<http::Recorder> second;
  std::thread other;
  ReleaseSteps& steps = releaseSteps(rs_.site.srv());
  steps.CheckBeforeHold = [&](const base::Context&) -> Status {
    std::lock_guard lock(mu);
    ++before_hold;
    cv.notify_all();
    return {};
  };
  steps.CheckBeforeInsert = [&](const base::Context&) -> Status {
    std::unique_lock lock(mu);
    if (++before_insert > 1) return {};
    other = std::thread([&] { second = Post(path, j.token, body); });
    // The second request is about to take the hold the first still has.
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return before_hold == 2; }));
    return {};
  };
  auto first = Post(path, j.token, body);
  if (other.joinable()) other.join();
  EXPECT_EQ(first->Code(), 201) << first->Body();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Code(), 409) << second->Body();
  EXPECT_THAT(second->Body(), HasSubstr("a release for old already exists"));
  EXPECT_EQ(before_insert, 2) << "the second request held the tag after the first";
  auto rel = store::ReleaseByTag(rs_.st(), Ctx(), repo_.ID, "old");
  ASSERT_TRUE(rel);
  ASSERT_EQ(rel->Assets.size(), 1u);
  EXPECT_EQ(base::ReadFile(rel->Assets[0].StoragePath).value_or(""), "tar");
  auto staged = base::ListDir(rs_.Storage() + "/releases/.incoming");
  ASSERT_TRUE(staged);
  EXPECT_EQ(*staged,
            std::vector<std::string>{base::BaseName(base::DirName(rel->Assets[0].StoragePath))});
}

TEST(ReleaseAssetRules, NamesPathsAndContainment) {
  struct NameCase {
    std::string name, path, want;  // want empty: refused.
  };
  const NameCase kNames[] = {
      {"", "dist/app.tar.gz", "app.tar.gz"},
      {"", "dist\\win\\app.exe", "app.exe"},
      {"", "dist/", "dist"},
      {"", "", ""},
      {std::string(255, 'a'), "x", std::string(255, 'a')},
      {std::string(256, 'a'), "x", ""},
      {"a\\b", "x", ""},
      {"..", "x", ""},
      {"tab\tname", "x", ""},
      {"caf\xc3\xa9", "x", "caf\xc3\xa9"},
      // Nothing to see, and names shown as other names.
      {"   ", "x", ""},
      {"\xc2\xa0\xe3\x80\x80", "x", ""},  // No-break and ideographic spaces.
      {"", "dist/ ", ""},
      {"report\xe2\x80\xaetxt.exe", "x", ""},  // U+202E: shows as "reportexe.txt".
      {"a\xe2\x81\xa6"
       "b",
       "x", ""},  // U+2066, an isolate.
      {"a\xe2\x80\x8f"
       "b",
       "x", ""},  // U+200F, a mark.
      {"a\xd8\x9c"
       "b",
       "x", ""},  // U+061C, the Arabic letter mark.
      {" padded.txt", "x", " padded.txt"},
      // Only invisible format characters, alone or with blanks: shown as nothing.
      {"\xe2\x80\x8b", "x", ""},                      // U+200B, the zero-width space.
      {"\xe2\x81\xa0\xe2\x81\xa0", "x", ""},          // U+2060, the word joiner.
      {"\xef\xbb\xbf", "x", ""},                      // U+FEFF, the byte order mark.
      {"\xe1\xa0\x8e", "x", ""},                      // U+180E, the Mongolian vowel separator.
      {" \xc2\xad \xe2\x80\x8b", "x", ""},            // Soft hyphen and zero-width space.
      {"\xf3\xa0\x80\x81\xf3\xa0\x81\xa1", "x", ""},  // Tag characters.
      {"", "dist/\xe2\x80\x8b", ""},                  // From the path.
      // Visible text with a format character inside stays as it is.
      {"app\xe2\x80\x8b.zip", "x", "app\xe2\x80\x8b.zip"},
      // Letters and patterns that draw nothing, and marks with no character to sit on.
      {"\xe3\x85\xa4", "x", ""},               // U+3164, the Hangul filler.
      {"\xe3\x85\xa4\xe3\x85\xa4 ", "x", ""},  // Two of them and a blank.
      {"\xef\xbe\xa0", "x", ""},               // U+FFA0, its halfwidth form.
      {"\xe1\x85\x9f\xe1\x85\xa0", "x", ""},   // U+115F and U+1160, the jamo fillers.
      {"\xe2\xa0\x80", "x", ""},               // U+2800, the blank Braille pattern.
      {"\xcc\x81", "x", ""},                   // U+0301, a combining accent alone.
      {"\xcc\x81\xe2\x83\x9d", "x", ""},       // An accent and an enclosing circle.
      {"\xe0\xa4\x83", "x", ""},               // U+0903, a spacing mark alone.
      {"\xef\xb8\x8f\xe2\x80\x8d", "x", ""},   // A variation selector and a joiner.
      {"", "dist/\xe2\xa0\x80", ""},           // From the path.
      // A visible base character with them is a name.
      {"e\xcc\x81.txt", "x", "e\xcc\x81.txt"},
      {"\xe2\xa0\x81", "x", "\xe2\xa0\x81"},  // U+2801, a Braille pattern with a dot.
      {"\xea\xb0\x80", "x", "\xea\xb0\x80"},  // U+AC00, a Hangul syllable.
  };
  for (const NameCase& c : kNames) {
    auto got = releaseAssetName(c.name, c.path);
    EXPECT_EQ(got.value_or(""), c.want) << c.name << " " << c.path;
  }
  struct KeyCase {
    std::string path;
    bool ok;
  };
  const KeyCase kKeys[] = {{"dist/a", true},
                           {std::string(512, 'a'), true},
                           {std::string(513, 'a'), false},
                           {"/etc/passwd", false},
                           {"a/../b", false},
                           {"..", false},
                           {"a/..", false},
                           {"a\\b", false},
                           {"a\x7f", false},
                           {"", false}};
  for (const KeyCase& c : kKeys) EXPECT_EQ(validArtifactKey(c.path), c.ok) << c.path;
  EXPECT_TRUE(pathInside("/s", "/s"));
  EXPECT_TRUE(pathInside("/s/", "/s/a/b"));
  EXPECT_FALSE(pathInside("/s", "/s/../t"));
  EXPECT_FALSE(pathInside("/s", "/st"));
}

// A copy larger than the pieces sent to the disk early arrives whole, as a new file of its
// own: an existing target or a linked source is refused.
TEST(ReleaseCopy, LargeFilesArriveWholeAndOnlyAsNewFiles) {
  wendrix::testing::TempDir dir;
  std::string content((std::size_t{70} << 20) + 12345, '\0');
  std::uint64_t x = 88172645463325252ull;
  for (char& c : content) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  const std::string src = dir.Write("src.bin", content);
  const std::string target = dir.Sub("target.bin");
  ASSERT_TRUE(copyReleaseExclusive(src, target));
  EXPECT_TRUE(base::ReadFile(target).value_or("") == content) << "the copy differs";
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_FALSE(copyReleaseExclusive(src, target)) << "the target exists";
  const std::string link = dir.Sub("link.bin");
  ASSERT_EQ(::symlink(src.c_str(), link.c_str()), 0);
  EXPECT_FALSE(copyReleaseExclusive(link, dir.Sub("other.bin")));
  EXPECT_FALSE(base::Exists(dir.Sub("other.bin")));
}

}  // namespace
}  // namespace wendrix::server::testing
