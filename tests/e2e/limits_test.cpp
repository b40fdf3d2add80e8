// The running server under abuse: many request bodies that trickle in while the health check
// must keep answering, and a server killed with SIGKILL in the middle of a push, after which
// the push must never land.
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "gitsite.h"
#include "http/rawconn.h"

namespace wendrix::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using wendrix::testing::RawConn;
using namespace std::chrono_literals;

// Each live process's parent, from /proc.
std::map<pid_t, pid_t> parents() {
  std::map<pid_t, pid_t> out;
  DIR* d = opendir("/proc");
  while (dirent* e = readdir(d)) {
    pid_t pid = atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(f, line)) continue;
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (state != "Z") out[pid] = ppid;
  }
  closedir(d);
  return out;
}

// How many processes descend from pid.
int descendants(pid_t pid) {
  auto all = parents();
  int n = 0;
  for (const auto& [p, parent] : all) {
    for (pid_t up = parent; up > 1; up = all.count(up) ? all[up] : 0) {
      if (up == pid) {
        ++n;
        break;
      }
    }
  }
  return n;
}

int threads(pid_t pid) {
  int n = 0;
  if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/task").c_str())) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// Starts the site with ann's public repository "open", main holding one commit.
void publicRepoWithACommit(GitSite& site, store::Repo& repo) {
  store::User ann = site.User("ann");
  repo = site.Repo(ann, "open", "public");
  site.Start();
  std::string work = site.dir.Sub("ann");
  ASSERT_EQ(site.Git({"init", "-q", "--initial-branch", "main", work}).exit_code, 0);
  ASSERT_TRUE(base::WriteFileAtomic(work + "/README", "hello\n", 0644));
  CommitAll(site, work, "first");
  ASSERT_EQ(site.Git({"push", site.URL(repo, "ann", site.Token(ann)), "main"}, work).exit_code, 0);
}

// 300 connections send their bodies at half a byte a second, 220 of them to an anonymous
// fetch of a public repository. The health check answers all along (how fast is measured by
// bench/slow_bodies.sh, away from the other tests' load); git processes stay within their
// bound although there are more fetches than it; and once the bodies have fallen below the
// minimum rate for their grace, every one of them is cut.
TEST(Limits, SlowBodiesNeitherStarveTheServerNorHoldGitProcesses) {
  GitSite site;
  store::Repo repo;
  ASSERT_NO_FATAL_FAILURE(publicRepoWithACommit(site, repo));
  const pid_t serve = site.server->pid();

  constexpr int kFetches = 220, kForms = 80;
  std::atomic<bool> done{false};
  std::atomic<int> checks{0}, failed{0};
  std::atomic<long> worst_ms{0};
  std::thread health([&] {
    while (!done) {
      auto start = std::chrono::steady_clock::now();
      RawConn h(site.port);
      h.Send("GET /healthz HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
      // A starved server never answers; a busy machine only answers late.
      auto r = h.ReadResponse(false, 15s);
      long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - start)
                    .count();
      ++checks;
      if (!r.ok || r.body != "ok\n") ++failed;
      worst_ms = std::max(worst_ms.load(), ms);
      std::this_thread::sleep_for(200ms);
    }
  });

  std::vector<std::unique_ptr<RawConn>> slow;
  for (int i = 0; i < kFetches + kForms; ++i) {
    auto c = std::make_unique<RawConn>(site.port);
    if (!c->connected()) {
      ADD_FAILURE() << "connection " << i << " refused";
      break;
    }
    // A pkt-line that announces 4092 bytes, so git waits for the rest of it.
    std::string head =
        i < kFetches ? "POST /ann/open.git/git-upload-pack HTTP/1.1\r\nHost: a\r\nContent-Type: "
                       "application/x-git-upload-pack-request\r\nContent-Length: 100000\r\n\r\n"
                       "1000want "
                     : "POST /-/lang HTTP/1.1\r\nHost: a\r\nContent-Type: "
                       "application/x-www-form-urlencoded\r\nContent-Length: 100000\r\n\r\nlang=";
    c->Send(head);
    slow.push_back(std::move(c));
    if (i % 10 == 9) std::this_thread::sleep_for(200ms);  // Fifty a second.
  }

  int most_threads = 0, most_children = 0;
  // Every body is cut about 30 s after it began (a fetch that waits 10 s for a backend, then
  // 20 s of grace while its body is discarded); the rest of the bound is for a loaded machine.
  auto end = std::chrono::steady_clock::now() + 90s;
  std::size_t open = slow.size();
  while (std::chrono::steady_clock::now() < end && open > 0) {
    open = 0;
    for (auto& c : slow) {
      if (!c) continue;
      // A byte each, every two seconds; a connection the server closed is done.
      if (!c->Send("a") || c->WaitClosed(1ms)) {
        c.reset();
        continue;
      }
      ++open;
    }
    most_threads = std::max(most_threads, threads(serve));
    most_children = std::max(most_children, descendants(serve));
    std::this_thread::sleep_for(2s);
  }
  done = true;
  health.join();

  EXPECT_EQ(open, 0u) << "connections still open although their bodies trickle";
  EXPECT_GE(checks.load(), 5) << "the health check hardly ran while the bodies trickled";
  EXPECT_EQ(failed.load(), 0) << "health checks unanswered; the slowest answer took "
                              << worst_ms.load() << " ms";
  // Every connection had its thread, and there were few others.
  EXPECT_LE(most_threads, kFetches + kForms + 100);
  // A backend and its upload-pack for each of at most 64 fetches at once, whatever the
  // number of callers.
  EXPECT_LE(most_children, 2 * 64);
  EXPECT_LT(most_children, kFetches);
  EXPECT_TRUE(wendrix::testing::WaitFor([&] { return descendants(serve) == 0; }, 20s))
      << "git processes left behind";
}

// Ten addresses of one network (loopback addresses of one /24) drip the bodies of eighty
// fetches, more than there are git backends: together they hold one client's share, and a
// clone from another network gets its backends instead of a 503 after waiting for one.
TEST(Limits, DrippingFetchesOfOneNetworkLeaveOtherNetworksTheirBackends) {
  GitSite site;
  store::Repo repo;
  ASSERT_NO_FATAL_FAILURE(publicRepoWithACommit(site, repo));
  const pid_t serve = site.server->pid();

  std::vector<std::unique_ptr<RawConn>> drips;
  for (int a = 1; a <= 10; ++a) {
    const std::string from = "127.0.5." + std::to_string(a);
    for (int i = 0; i < 8; ++i) {
      auto c = std::make_unique<RawConn>(site.port, "127.0.0.1", false);
      ASSERT_TRUE(c->BindFrom(from.c_str()) && c->Connect()) << from;
      // A pkt-line that announces 4092 bytes, so git waits for the rest of it.
      c->Send(
          "POST /ann/open.git/git-upload-pack HTTP/1.1\r\nHost: a\r\nContent-Type: "
          "application/x-git-upload-pack-request\r\nContent-Length: 100000\r\n\r\n1000want ");
      drips.push_back(std::move(c));
    }
  }
  // The drips hold the backends they got once the server's git processes stop growing.
  int last = -1;
  ASSERT_TRUE(wendrix::testing::WaitFor(
      [&] {
        int now = descendants(serve);
        bool steady = now > 0 && now == last;
        last = now;
        if (!steady) std::this_thread::sleep_for(500ms);
        return steady;
      },
      30s));

  auto clone = site.Git({"clone", "-q", site.URL(repo), site.dir.Sub("clone")});
  EXPECT_EQ(clone.exit_code, 0) << clone.err;
  EXPECT_EQ(base::ReadFile(site.dir.Sub("clone/README")).value_or(""), "hello\n");
}

// The pack has arrived and the pre-receive hook runs when serve is killed. The client is told
// the push failed, so the branch must not move afterwards; a restart removes the objects the
// killed push left, and the next push works.
TEST(Limits, PushThatWasCutByAKilledServerNeverLands) {
  GitSite site;
  std::string mark = site.dir.Sub("hook-started");
  std::string hook =
      site.dir.Write("slow-hook", "#!/bin/sh\ntouch '" + mark + "'\nsleep 3\nexec '" +
                                      testing::WendrixBinary() + "' \"$@\"\n");
  ASSERT_EQ(::chmod(hook.c_str(), 0755), 0);
  site.AddConfig("git:\n  hook_binary: " + hook + "\n");
  store::User ann = site.User("ann");
  store::Repo repo = site.Repo(ann, "big", "private");
  const std::string url = site.URL(repo, "ann", site.Token(ann));
  site.Start();

  std::string work = site.dir.Sub("ann");
  ASSERT_EQ(site.Git({"init", "-q", "--initial-branch", "main", work}).exit_code, 0);
  ASSERT_TRUE(base::WriteFileAtomic(work + "/README", "hello\n", 0644));
  std::string first = CommitAll(site, work, "first");
  ASSERT_EQ(site.Git({"push", url, "main"}, work).exit_code, 0);
  ASSERT_EQ(site.Rev(repo, "refs/heads/main"), first);
  ASSERT_TRUE(base::RemoveAll(mark));

  WriteRandomFile(work + "/blob.bin", 20 << 20, 11);
  CommitAll(site, work, "twenty megabytes");
  auto push = std::async(std::launch::async, [&] { return site.Git({"push", url, "main"}, work); });
  ASSERT_TRUE(wendrix::testing::WaitFor([&] { return base::Exists(mark); }, 120s))
      << "the hook never started";
  site.server->Signal(SIGKILL);
  ASSERT_TRUE(site.server->WaitExit(20s));
  auto pushed = push.get();
  EXPECT_NE(pushed.exit_code, 0) << "the client was told the push worked";

  // The hook's pause is long over when this gives up; the branch must still be where it was.
  EXPECT_FALSE(
      wendrix::testing::WaitFor([&] { return site.Rev(repo, "refs/heads/main") != first; }, 8s))
      << "the push landed after the server died";
  EXPECT_EQ(site.Rev(repo, "refs/heads/main"), first);

  // What a killed push leaves in objects/ goes at the next start.
  std::string objects = site.Bare(repo) + "/objects";
  ASSERT_TRUE(base::MakeDirs(objects + "/incoming-left/pack", 0755));
  site.Start();
  auto left = base::ListDir(objects);
  ASSERT_TRUE(left);
  for (const std::string& name : *left) EXPECT_THAT(name, Not(HasSubstr("incoming-"))) << name;

  auto again = site.Git({"push", url, "main"}, work);
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_NE(site.Rev(repo, "refs/heads/main"), first);
}

}  // namespace
}  // namespace wendrix::e2e
