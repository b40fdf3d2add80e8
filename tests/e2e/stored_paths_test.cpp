// Paths read from the store against the real wendrix serve: release asset and artifact rows
// that point outside their folder of the data disk (at a file standing for /etc/shadow, at the
// server's own configuration file, through a link inside the folder, by "..") are answered 404
// and never with the file, each logged as a warning naming the row; rows that point at their
// own files are served as before.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "gitsite.h"
#include "store/ci/artifacts.h"
#include "store/ci/jobs.h"
#include "store/ci/pipelines.h"
#include "store/releases.h"

namespace wendrix::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kShadow = "root:$6$secret-hash:19000:0:99999:7:::\n";

struct Hostile {
  std::string name;  // The asset's name, or the artifact's declared path.
  std::string path;  // Its stored path.
};

class StoredPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    ann_ = site_.User("ann");
    repo_ = site_.Repo(ann_, "pub", "public");
    shadow_ = site_.dir.Write("etc/shadow", kShadow);
    ASSERT_TRUE(base::MakeDirs(site_.storage() + "/releases/ann/pub/v9", 0755));
    ASSERT_TRUE(base::MakeDirs(site_.storage() + "/artifacts", 0755));
  }

  // The rows every case shares, under folder (the releases or the artifacts folder): a link
  // inside it to the secret, a linked folder on the way to it, and ".." out of it.
  std::vector<Hostile> hostile(const std::string& folder, const std::string& own) {
    const std::string link = own + "/linked.txt";
    EXPECT_EQ(::symlink(shadow_.c_str(), link.c_str()), 0);
    EXPECT_EQ(::symlink(site_.dir.Sub("etc").c_str(), (own + "/hop").c_str()), 0);
    return {{"shadow.txt", shadow_},
            {"config.yml", site_.config},
            {"linked.txt", link},
            {"through.txt", own + "/hop/shadow"},
            {"dotdot.txt", folder + "/../../etc/shadow"}};
  }

  GitSite site_;
  store::User ann_;
  store::Repo repo_;
  std::string shadow_;
};

TEST_F(StoredPaths, ReleaseAssetsOutsideTheReleasesFolderAre404ForEveryone) {
  const std::string folder = site_.storage() + "/releases";
  const std::string own = folder + "/ann/pub/v9";
  std::vector<Hostile> rows = hostile(folder, own);
  const std::string good = site_.dir.Write("storage/releases/ann/pub/v9/good.txt", "the asset");
  std::vector<store::ReleaseAsset> assets{{"good.txt", good, 9}};
  for (const Hostile& h : rows) assets.push_back({h.name, h.path, 40});
  auto rel = store::CreateRelease(*site_.db, Ctx(), repo_.ID, "v9", std::string(40, 'a'), "v9", "",
                                  ann_.ID, 0, assets);
  ASSERT_TRUE(rel) << rel.error().Text();
  site_.Start();

  auto fine = Curl(site_.URL("/ann/pub/-/releases/v9/assets/good.txt"));
  EXPECT_EQ(fine.code, 200);
  EXPECT_EQ(fine.body, "the asset");
  const std::string config = base::ReadFile(site_.config).value_or("");
  ASSERT_FALSE(config.empty());
  for (const Hostile& h : rows) {
    for (const std::string& url : {"/ann/pub/-/releases/v9/assets/" + h.name,
                                   "/api/v1/projects/ann/pub/releases/v9/assets/" + h.name}) {
      auto got = Curl(site_.URL(url));
      EXPECT_EQ(got.code, 404) << h.name << " " << url;
      EXPECT_THAT(got.body, Not(HasSubstr("secret-hash"))) << h.name << " " << url;
      EXPECT_THAT(got.body, Not(HasSubstr("state_path"))) << h.name << " " << url;
    }
    EXPECT_TRUE(site_.server->WaitLog("asset=" + std::to_string(*rel) + "/" + h.name))
        << h.name << ": no warning naming the row\n"
        << site_.server->Out();
  }
  EXPECT_THAT(site_.server->Out(), HasSubstr("level=WARN"));

  // Deleting the release removes its own file and nothing its rows point at elsewhere.
  auto token = site_.Token(ann_);
  auto gone = Curl(site_.URL("/api/v1/projects/ann/pub/releases/v9"),
                   {"-X", "DELETE", "-H", "Authorization: Bearer " + token});
  EXPECT_EQ(gone.code, 204) << gone.body;
  EXPECT_FALSE(base::Exists(good));
  EXPECT_EQ(base::ReadFile(shadow_).value_or(""), kShadow);
  EXPECT_EQ(base::ReadFile(site_.config).value_or(""), config);
}

TEST_F(StoredPaths, ArtifactsOutsideTheArtifactsFolderAre404) {
  store::NewJob j;
  j.Name = "build";
  j.Stage = "build";
  j.Image = "busybox";
  j.Script = "true";
  auto p = store::CreatePipeline(*site_.db, Ctx(), repo_.ID, std::string(40, 'a'),
                                 "refs/heads/main", "push", "ann", "t", {j});
  ASSERT_TRUE(p) << p.error().Text();
  auto jobs = store::JobsByPipeline(*site_.db, Ctx(), *p);
  ASSERT_TRUE(jobs && jobs->size() == 1u);
  const std::int64_t job = jobs->front().ID;
  const std::string folder = base::AbsPath(site_.storage() + "/artifacts");
  const std::string own = folder + "/" + std::to_string(job) + "/out";
  ASSERT_TRUE(base::MakeDirs(own, 0755));
  std::vector<Hostile> rows = hostile(folder, own);
  const std::string good =
      site_.dir.Write("storage/artifacts/" + std::to_string(job) + "/out/good.txt", "the artifact");
  ASSERT_TRUE(store::AddArtifact(*site_.db, Ctx(), job, "out/good.txt", good, 12, std::nullopt));
  for (const Hostile& h : rows)
    ASSERT_TRUE(
        store::AddArtifact(*site_.db, Ctx(), job, "out/" + h.name, h.path, 40, std::nullopt));
  auto listed = store::ListArtifacts(*site_.db, Ctx(), job);
  ASSERT_TRUE(listed);
  site_.Start();

  const std::string base = "/api/v1/projects/ann/pub/pipelines/" + std::to_string(*p) + "/jobs/" +
                           std::to_string(job) + "/artifacts/";
  auto fine = Curl(site_.URL(base + "out/good.txt"));
  EXPECT_EQ(fine.code, 200);
  EXPECT_EQ(fine.body, "the artifact");
  for (const store::Artifact& a : *listed) {
    if (a.Path == "out/good.txt") continue;
    auto got = Curl(site_.URL(base + a.Path));
    EXPECT_EQ(got.code, 404) << a.Path;
    EXPECT_THAT(got.body, Not(HasSubstr("secret-hash"))) << a.Path;
    EXPECT_THAT(got.body, Not(HasSubstr("state_path"))) << a.Path;
    EXPECT_TRUE(site_.server->WaitLog("artifact=" + std::to_string(a.ID) + " "))
        << a.Path << ": no warning naming the row\n"
        << site_.server->Out();
  }
}

}  // namespace
}  // namespace wendrix::e2e
