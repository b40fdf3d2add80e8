// The built-in runner's panel on the real wendrix serve, whose docker program is a fake that
// records its calls: the forms as an administrator (form token, 303 with the outcome in the
// address), a saved limit on the next job's "docker run", the jobs listed while they run and
// after, the JSON rows (status, settings, pause and resume) against the settings file, a
// hand-edited file that does not validate, and the status of a daemon that is down or hangs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "gitsite.h"
#include "runnercfg/hardware.h"
#include "store/ci/pipelines.h"
#include "support/fakedocker.h"

namespace wendrix::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;

class RunnerPanel : public ::testing::Test {
 protected:
  RunnerPanel() {
    site_.AddConfig("ci:\n  enabled: true\n  docker_binary: " + docker_.path() +
                    "\nrunner:\n  name: Box one\n");
    admin_ = site_.User("root");  // The first user is the installation's administrator.
    bob_ = site_.User("bob");
    repo_ = site_.Repo(admin_, "app", "private");
    // A commit on main made with git's plumbing, so no hook runs.
    const std::string bare = site_.Bare(repo_);
    std::string tree = base::Trim(testing::Git({"--git-dir", bare, "mktree"}));
    sha_ = base::Trim(testing::Git({"--git-dir", bare, "commit-tree", tree, "-m", "one"}));
    testing::Git({"--git-dir", bare, "update-ref", "refs/heads/main", sha_});
  }

  std::string settingsPath() const { return site_.state() + "/runner-settings.json"; }
  std::string settingsText() const { return base::ReadFile(settingsPath()).value_or(""); }
  json settings() const { return json::parse(settingsText(), nullptr, false); }

  // A JSON row of the admin API with a token of scope "runners".
  CurlAnswer api(const std::string& method, const std::string& path, const std::string& body = "",
                 const store::User* as = nullptr) {
    std::vector<std::string> args{
        "-X", method, "-H", "Authorization: Bearer " + site_.Token(as ? *as : admin_, "runners")};
    if (method != "GET") {
      for (const char* a : {"-H", "Content-Type: application/json", "--data-binary"})
        args.push_back(a);
      args.push_back(body);
    }
    return Curl(site_.URL("/api/v1/admin/runner" + path), args);
  }
  json apiJSON(const std::string& method, const std::string& path, const std::string& body = "") {
    CurlAnswer a = api(method, path, body);
    EXPECT_EQ(a.code, 200) << method << " " << path << ": " << a.body;
    return json::parse(a.body, nullptr, false);
  }
  CurlAnswer page(const store::User& u, const std::string& query = "") {
    return Curl(site_.URL("/admin/runner" + query), {"-b", SessionOf(site_, u).cookie});
  }

  // A pipeline of its own (a branch per call) whose jobs run alpine:3.20; their ids.
  std::vector<std::int64_t> queue(const std::vector<std::string>& names) {
    std::vector<store::NewJob> jobs;
    for (const auto& n : names) {
      store::NewJob j;
      j.Name = n;
      j.Stage = "build";
      j.Image = "alpine:3.20";
      j.Script = "true";
      jobs.push_back(j);
    }
    auto p = store::OpenPipeline(
        *site_.db, Ctx(),
        {repo_.ID, sha_, "refs/heads/b" + std::to_string(++pipelines_), "push", 0, ""}, "root",
        "one", jobs);
    EXPECT_TRUE(p) << p.error().Text();
    std::vector<std::int64_t> ids;
    if (!p) return ids;
    auto made = store::JobsByPipeline(*site_.db, Ctx(), p->ID);
    EXPECT_TRUE(made) << made.error().Text();
    for (const auto& j : made.value_or(std::vector<store::Job>{})) ids.push_back(j.ID);
    return ids;
  }

  // The job containers started so far.
  std::vector<std::vector<std::string>> jobRuns() const {
    std::vector<std::vector<std::string>> out;
    for (auto& c : docker_.CallsOf("run"))
      if (c.size() > 1 && c[1] == "--rm") out.push_back(std::move(c));
    return out;
  }

  testing::FakeDocker docker_;
  GitSite site_;
  store::User admin_, bob_;
  store::Repo repo_;
  std::string sha_;
  int pipelines_ = 0;
};

// The value after flag in the arguments, or "(none)".
std::string after(const std::vector<std::string>& args, const std::string& flag) {
  auto it = std::find(args.begin(), args.end(), flag);
  return it == args.end() || it + 1 == args.end() ? "(none)" : *(it + 1);
}

std::vector<std::int64_t> idsOf(const json& list) {
  std::vector<std::int64_t> ids;
  if (!list.is_array()) return ids;
  for (const auto& j : list) ids.push_back(j.value("id", std::int64_t{0}));
  return ids;
}

TEST_F(RunnerPanel, TheFormsSaveAndTheNextJobRunsWithTheLimits) {
  site_.Start();
  CurlAnswer shown = page(admin_);
  ASSERT_EQ(shown.code, 200) << shown.body;
  EXPECT_THAT(shown.body, HasSubstr(R"(<span class="rui-state rui-badge ok">online</span>)"))
      << "the fake daemon answers";

  auto saved = PostForm(site_, admin_, "/admin/runner/settings",
                        {{"concurrency", ""},
                         {"max_images", ""},
                         {"cpus", "1,5"},
                         {"memory_mb", "512"},
                         {"pids_limit", "100"},
                         {"cleanup_work", "1"},
                         {"prune_cache_gb", "10"}});
  EXPECT_EQ(saved.code, 303) << saved.body;
  EXPECT_EQ(CurlHeader(saved, "Location"), "/admin/runner?ok=rui.ok.saved");
  json s = settings();
  EXPECT_EQ(s["concurrency"], 1);
  EXPECT_EQ(s["max_images"], 20);
  EXPECT_EQ(s["cpus"], 1.5);
  EXPECT_EQ(s["memory_mb"], 512);
  EXPECT_EQ(s["prune_dangling"], false) << "an unticked box sends nothing";
  EXPECT_THAT(page(admin_, "?ok=rui.ok.saved").body, HasSubstr("Settings saved."));

  // Refused values, a wrong or missing form token, and visitors who are not administrators
  // change nothing.
  const std::string before = settingsText();
  auto refused = PostForm(site_, admin_, "/admin/runner/settings", {{"concurrency", "abc"}});
  EXPECT_EQ(refused.code, 303);
  EXPECT_EQ(CurlHeader(refused, "Location"), "/admin/runner?err=rui.err.number%7Cabc");
  EXPECT_THAT(page(admin_, "?err=rui.err.number%7Cabc").body,
              HasSubstr("abc is not a whole number."));
  const std::string cookie = SessionOf(site_, admin_).cookie;
  for (const char* body : {"csrf=wrong&concurrency=7", "concurrency=7"}) {
    auto forged = Curl(
        site_.URL("/admin/runner/settings"),
        {"-b", cookie, "--data", body, "-H", "Content-Type: application/x-www-form-urlencoded"});
    EXPECT_EQ(forged.code, 403) << body;
    EXPECT_EQ(base::Trim(forged.body), "csrf") << body;
  }
  EXPECT_EQ(PostForm(site_, bob_, "/admin/runner/pause", {}).code, 403);
  EXPECT_EQ(page(bob_).code, 403);
  auto anonymous = Curl(site_.URL("/admin/runner"));
  EXPECT_EQ(anonymous.code, 302);
  EXPECT_EQ(CurlHeader(anonymous, "Location"), "/login");
  EXPECT_EQ(settingsText(), before) << "nothing saved";

  // The next job's container carries the saved limits; it is listed while it runs and after.
  docker_.Hold();
  auto ids = queue({"build"});
  ASSERT_EQ(ids.size(), 1u);
  ASSERT_TRUE(testing::WaitFor([&] { return !jobRuns().empty(); })) << site_.server->Out();
  auto run = jobRuns().front();
  EXPECT_EQ(after(run, "--cpus"), "1.5");
  EXPECT_EQ(after(run, "--memory"), "512m");
  EXPECT_EQ(after(run, "--pids-limit"), "100");
  EXPECT_EQ(run.back(), "/workspace/.wendrix-job.sh");
  EXPECT_THAT(run, ::testing::Contains("alpine:3.20"));

  json jobs = apiJSON("GET", "/jobs");
  ASSERT_EQ(idsOf(jobs["active"]), ids) << jobs.dump();
  EXPECT_EQ(jobs["active"][0]["status"], "running");
  EXPECT_EQ(jobs["active"][0]["project"], "root/app");
  EXPECT_EQ(jobs["active"][0]["image"], "alpine:3.20");
  EXPECT_EQ(jobs["active"][0]["finished_at"], "0001-01-01T00:00:00Z");
  const std::string url = jobs["active"][0].value("url", "");
  EXPECT_EQ(url, site_.URL("/root/app/-/pipelines/" +
                           std::to_string(jobs["active"][0].value("pipeline", 0)) + "/jobs/" +
                           std::to_string(ids[0])));
  EXPECT_EQ(Curl(url, {"-b", SessionOf(site_, admin_).cookie}).code, 200) << "the job's page";
  EXPECT_EQ(jobs["recent"], json::array());
  EXPECT_EQ(jobs["safe_to_upgrade"], false);
  EXPECT_THAT(page(admin_).body, HasSubstr("#" + std::to_string(ids[0]) + " build"));

  docker_.Release();
  ASSERT_TRUE(testing::WaitFor([&] { return !apiJSON("GET", "/jobs")["recent"].empty(); }));
  jobs = apiJSON("GET", "/jobs");
  EXPECT_EQ(jobs["active"], json::array());
  ASSERT_EQ(idsOf(jobs["recent"]), ids) << jobs.dump();
  EXPECT_EQ(jobs["recent"][0]["status"], "success") << site_.server->Out();
  EXPECT_NE(jobs["recent"][0]["finished_at"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(jobs["safe_to_upgrade"], true);
}

TEST_F(RunnerPanel, TheJSONRowsAgainstTheFile) {
  // The server starts on one processor of the machine (as under `taskset -c`): it counts that
  // one, not the machine's.
  cpu_set_t all, one;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  // Children are started by the process's spawner threads: every thread of the test gets the
  // one processor while the server starts, then the whole set again.
  auto pinEveryThread = [](const cpu_set_t& set) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      const pid_t tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
      (void)::sched_setaffinity(tid, sizeof set, &set);
    }
  };
  pinEveryThread(one);
  site_.Start();
  pinEveryThread(all);
  json st = apiJSON("GET", "/status");
  const runnercfg::Hardware hw = runnercfg::Detect(site_.storage());
  EXPECT_EQ(st["hardware"]["CPUs"], 1) << st.dump();
  EXPECT_EQ(st["hardware"]["MemoryMB"], hw.MemoryMB);
  EXPECT_EQ(st["hardware"]["DiskSize"], hw.DiskSize);
  EXPECT_EQ(st["status"]["kind"], "builtin");
  EXPECT_EQ(st["status"]["name"], "Box one");
  EXPECT_EQ(st["status"]["online"], true);
  EXPECT_EQ(st["status"]["docker"], json::parse(R"({"reachable": true})"));
  EXPECT_EQ(st["paused"], false);
  ASSERT_FALSE(docker_.CallsOf("info").empty());
  EXPECT_EQ(docker_.CallsOf("info").back(),
            (std::vector<std::string>{"info", "--format", "{{.ServerVersion}}"}));

  // Only the concurrency changes; a refused value and a body that is no JSON change nothing.
  json was = apiJSON("GET", "/settings");
  json now = apiJSON("PUT", "/settings", R"({"concurrency": 4})");
  json want = was;
  want["concurrency"] = 4;
  EXPECT_EQ(now, want);
  EXPECT_EQ(settings(), want);
  CurlAnswer zero = api("PUT", "/settings", R"({"concurrency": 0})");
  EXPECT_EQ(zero.code, 422);
  EXPECT_EQ(zero.body, "{\"error\":\"Jobs at the same time must be between 1 and 64.\"}\n");
  CurlAnswer garbled = api("PUT", "/settings", "concurrency=5");
  EXPECT_EQ(garbled.code, 400);
  EXPECT_EQ(garbled.body, "{\"error\":\"invalid JSON\"}\n");
  CurlAnswer bob = api("POST", "/pause", "", &bob_);
  EXPECT_EQ(bob.code, 403);
  EXPECT_EQ(bob.body, "{\"message\":\"instance admin only\"}\n");
  EXPECT_EQ(settings(), want);

  // A job that runs when the runner pauses goes on to its end (the runner drains).
  docker_.Hold();
  auto first = queue({"first"});
  ASSERT_TRUE(testing::WaitFor([&] { return jobRuns().size() == 1; })) << site_.server->Out();
  CurlAnswer paused = api("POST", "/pause");
  EXPECT_EQ(paused.body, "{\"active_jobs\":1,\"paused\":true,\"safe_to_upgrade\":false}\n");
  EXPECT_EQ(settings()["paused"], true);
  EXPECT_EQ(api("POST", "/pause").body, paused.body) << "a second pause answers the same";
  EXPECT_THAT(page(admin_).body, HasSubstr(R"(<span class="rui-state rui-badge warn">draining)"));
  docker_.Release();
  ASSERT_TRUE(testing::WaitFor([&] { return idsOf(apiJSON("GET", "/jobs")["recent"]) == first; }));
  EXPECT_EQ(apiJSON("GET", "/jobs")["recent"][0]["status"], "success");
  EXPECT_EQ(apiJSON("GET", "/status")["paused"], true);

  // Resumed, the runner takes the jobs queued meanwhile, as many at once as the concurrency.
  docker_.Hold();
  auto two = queue({"a", "b"});
  json resumed = apiJSON("POST", "/resume");
  EXPECT_EQ(resumed["paused"], false) << resumed.dump();
  EXPECT_EQ(settings()["paused"], false);
  want["paused"] = false;
  EXPECT_EQ(settings(), want) << "pause and resume touch only the flag";
  ASSERT_TRUE(testing::WaitFor([&] { return apiJSON("GET", "/jobs")["active"].size() == 2; }))
      << site_.server->Out();
  json active = apiJSON("GET", "/jobs")["active"];
  auto ids = idsOf(active);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, two);
  docker_.Release();
  EXPECT_TRUE(testing::WaitFor([&] { return apiJSON("GET", "/jobs")["recent"].size() == 3; }));
}

TEST_F(RunnerPanel, AHandEditedFileThatDoesNotValidateIsLoggedAndNotApplied) {
  ASSERT_TRUE(base::WriteFileAtomic(
      settingsPath(), R"({"name": "Bad box", "concurrency": 0, "memory_mb": 512})", 0600));
  site_.Start();
  EXPECT_THAT(site_.server->Out(),
              HasSubstr("level=ERROR msg=runner-instellingen err=rui.err.concurrency"));
  EXPECT_EQ(apiJSON("GET", "/status")["status"]["name"], "Box one") << "not applied";
  auto ids = queue({"build"});
  ASSERT_TRUE(testing::WaitFor([&] { return !jobRuns().empty(); })) << site_.server->Out();
  EXPECT_EQ(after(jobRuns().front(), "--memory"), "(none)") << "the built-in limits stand";
  EXPECT_EQ(after(jobRuns().front(), "--pids-limit"), "4096");

  // The panel still opens; its first save replaces the file and applies.
  EXPECT_EQ(page(admin_).code, 200);
  auto saved = PostForm(site_, admin_, "/admin/runner/settings",
                        {{"name", "Good box"}, {"concurrency", "2"}, {"memory_mb", "256"}});
  EXPECT_EQ(CurlHeader(saved, "Location"), "/admin/runner?ok=rui.ok.saved");
  EXPECT_EQ(settings()["concurrency"], 2);
  EXPECT_EQ(apiJSON("GET", "/status")["status"]["name"], "Good box");
}

TEST_F(RunnerPanel, ADaemonThatIsDownOrHangs) {
  const std::string down =
      "Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker daemon "
      "running?";
  docker_.DaemonDown(down);
  site_.Start();
  json st = apiJSON("GET", "/status")["status"];
  EXPECT_EQ(st["online"], false);
  EXPECT_EQ(st["docker"]["reachable"], false);
  EXPECT_EQ(st["docker"]["error"], down);
  EXPECT_THAT(page(admin_).body, HasSubstr(R"(<span class="rui-state rui-badge bad">offline)"));

  // A client that never answers is given up after 3 seconds, whatever it left running: after
  // its minute it would answer, so the check's time limit is what ends it.
  docker_.DaemonHangs();
  auto started = std::chrono::steady_clock::now();
  st = apiJSON("GET", "/status")["status"];
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2900));
  EXPECT_EQ(st["online"], false);
  EXPECT_EQ(st["docker"]["reachable"], false);
  EXPECT_EQ(st["docker"].value("error", ""), "context deadline exceeded");
  EXPECT_THAT(page(admin_).body, HasSubstr(R"(<span class="rui-state rui-badge bad">offline)"));
}

}  // namespace
}  // namespace wendrix::e2e
