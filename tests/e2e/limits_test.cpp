// The running server under abuse: many request bodies that trickle in while the health check
// must keep answering, and a server killed with SIGKILL in the middle of a push, after which
// the push must never land.
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/base64.h"
#include "base/slots.h"
#include "gitrepo/backends.h"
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
  // The push's processing, which follows its answer, runs git of its own: over before the
  // server's git processes are counted.
  ASSERT_TRUE(site.PushesProcessed());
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

// Clients that leave while the server reads a change for them end its git runs: a view of the
// commit page whose client closes its socket, a reader of the plain-text diff that gives up
// (curl's time limit), and a burst of views, more than there are places for large git reads,
// whose clients all leave. Each time every diff begun for them ends soon after, and no place
// stays taken: a last view, which takes its turn after every view before it, is answered. The
// burst takes its turns too: no more of its diffs run at once than the most places a machine
// gives large git reads (16). git is a wrapper that notes the process of each diff of a page (a
// diff with its lines) and holds it while the file "hold" exists; the server's own diffs after
// the push go through.
TEST(Limits, ClientsThatLeaveEndTheirGitRuns) {
  GitSite site;
  const std::string hold = site.dir.Sub("hold"), held = site.dir.Sub("held");
  const std::string git = site.dir.Write(
      "bin/git",
      "#!/bin/sh\nfor a in \"$@\"; do\n  if [ \"$a\" = --no-color ]; then\n    echo $$ >> '" +
          held + "'\n    while [ -e '" + hold + "' ]; do sleep 0.05; done\n  fi\ndone\n" +
          "exec git \"$@\"\n");
  ASSERT_EQ(::chmod(git.c_str(), 0755), 0);
  site.AddConfig("git:\n  binary: " + git + "\n");
  store::Repo repo;
  ASSERT_NO_FATAL_FAILURE(publicRepoWithACommit(site, repo));
  const std::string sha = site.Rev(repo, "refs/heads/main");
  ASSERT_FALSE(sha.empty());
  const std::string page = "/ann/open/-/commit/" + sha;
  const std::string get = "GET " + page + " HTTP/1.1\r\nHost: a\r\n\r\n";
  // The processes of the diffs begun so far, how many of them (from the one begun at "from" on)
  // still run, and whether one does.
  auto begun = [&] { return base::Fields(base::ReadFile(held).value_or("")); };
  auto alive = [&](std::size_t from = 0) {
    std::size_t n = 0;
    const std::vector<std::string> pids = begun();
    for (std::size_t i = from; i < pids.size(); ++i) {
      const std::string& pid = pids[i];
      auto stat = base::ReadFile("/proc/" + pid + "/stat");
      if (stat && stat->substr(stat->rfind(')') + 2, 1) != "Z") ++n;
    }
    return n;
  };
  auto running = [&] { return alive() > 0; };
  auto noDiffLeft = [&] { return wendrix::testing::WaitFor([&] { return !running(); }, 30s); };
  ASSERT_TRUE(base::WriteFileAtomic(hold, "", 0644));

  {
    RawConn view(site.port);
    ASSERT_TRUE(view.Send(get));
    ASSERT_TRUE(wendrix::testing::WaitFor([&] { return begun().size() == 1; }, 90s));
  }  // Closed: an orderly end, no reset.
  EXPECT_TRUE(noDiffLeft()) << "the commit page's git outlived its client";

  auto ann = store::UserByUsername(*site.db, Ctx(), "ann");
  ASSERT_TRUE(ann) << ann.error().Text();
  base::Command curl;
  curl.argv = {"curl",
               "-sS",
               "-o",
               "/dev/null",
               "--max-time",
               "3",
               "-H",
               "Authorization: Bearer " + site.Token(*ann),
               site.URL("/api/v1/repos/ann/open/commits/" + sha + "/diff")};
  auto reader = base::Process::Start(Ctx(), curl, {.in = false, .out = false, .err = false});
  ASSERT_TRUE(reader) << reader.error().Text();
  ASSERT_TRUE(wendrix::testing::WaitFor([&] { return begun().size() == 2; }, 90s));
  EXPECT_NE(reader->Wait().exit_code, 0) << "the plain-text diff came although git was held";
  EXPECT_TRUE(noDiffLeft()) << "the plain-text diff's git outlived its reader";

  // The most of the burst's diffs that run at once, watched until they have all ended.
  std::atomic<std::size_t> most{0};
  std::jthread watch([&, before = begun().size()](std::stop_token stop) {
    while (!stop.stop_requested()) {
      most = std::max(most.load(), alive(before));
      std::this_thread::sleep_for(20ms);
    }
  });
  {
    std::vector<std::unique_ptr<RawConn>> burst;
    for (int i = 0; i < 24; ++i) {
      burst.push_back(std::make_unique<RawConn>(site.port));
      ASSERT_TRUE(burst.back()->Send(get));
    }
    // A loaded machine takes a while for two dozen views' reads before their diffs.
    ASSERT_TRUE(wendrix::testing::WaitFor([&] { return begun().size() > 2; }, 90s))
        << site.server->Out();
  }
  EXPECT_TRUE(noDiffLeft()) << "git runs of a burst outlived their clients";
  watch.request_stop();
  watch.join();
  EXPECT_LE(most.load(), 16u) << "the burst's diffs ran side by side instead of taking turns";

  ASSERT_TRUE(base::RemoveAll(hold));
  CurlAnswer last = Curl(site.URL(page));
  EXPECT_EQ(last.code, 200) << last.body;
  EXPECT_TRUE(noDiffLeft());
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

// Requests whose bodies come slowly but above the server's minimum body rate (about 2 KiB a
// second each), sent from a task of their own until the end of the test; and what the server
// answered each of them.
class Drips {
 public:
  explicit Drips(int port) : port_(port) {}
  ~Drips() {
    stop_ = true;
    if (task_.joinable()) task_.join();
  }
  // A request from the address: its head, then a piece of its body every half second.
  void Add(const std::string& from, const std::string& head, std::function<std::string()> piece) {
    auto c = std::make_unique<RawConn>(port_, "127.0.0.1", false);
    ASSERT_TRUE(c->BindFrom(from.c_str()) && c->Connect()) << from;
    ASSERT_TRUE(c->Send(head + piece()));
    std::lock_guard lock(mu_);
    conns_.push_back({std::move(c), std::move(piece), false});
  }
  void Start() {
    task_ = std::thread([this] {
      while (!stop_) {
        {
          std::lock_guard lock(mu_);
          for (auto& d : conns_) {
            if (d.closed) continue;
            while (d.conn->ReadMore(0ms)) {
            }
            if (!d.conn->Send(d.piece()) || d.conn->WaitClosed(0ms)) d.closed = true;
          }
        }
        std::this_thread::sleep_for(500ms);
      }
    });
  }
  // How many the server let go.
  int Closed() {
    std::lock_guard lock(mu_);
    int n = 0;
    for (auto& d : conns_) n += d.closed ? 1 : 0;
    return n;
  }
  // How many were answered with this status ("503") or closed without an answer ("").
  int Answered(const std::string& status) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (auto& d : conns_) {
      const std::string& got = d.conn->buffer();
      if (status.empty() ? d.closed && got.empty() : got.starts_with("HTTP/1.1 " + status)) ++n;
    }
    return n;
  }

 private:
  struct Drip {
    std::unique_ptr<RawConn> conn;
    std::function<std::string()> piece;
    bool closed;
  };
  int port_;
  std::mutex mu_;
  std::vector<Drip> conns_;
  std::atomic<bool> stop_{false};
  std::thread task_;
};

// A pkt-line of git's protocol.
std::string pkt(const std::string& payload) {
  char len[5];
  std::snprintf(len, sizeof len, "%04zx", payload.size() + 4);
  return len + payload;
}

// Until the server's git processes stop growing (the drips hold the backends they got).
void waitSteady(pid_t serve) {
  int last = -1;
  ASSERT_TRUE(wendrix::testing::WaitFor(
      [&] {
        int now = descendants(serve);
        bool steady = now > 0 && now == last;
        last = now;
        if (!steady) std::this_thread::sleep_for(1s);
        return steady;
      },
      60s));
}

// Four networks send the bodies of fetches slowly, each as many as its share of the fetch
// backends, so together they hold all of them. A clone from a fifth network is not refused
// after its wait: the fetches whose bodies came slowest give their backends up.
TEST(Limits, SlowFetchesOfFourNetworksGiveWayToAWaitingClone) {
  GitSite site;
  store::Repo repo;
  ASSERT_NO_FATAL_FAILURE(publicRepoWithACommit(site, repo));
  const std::string tip = site.Rev(repo, "refs/heads/main");
  const int share =
      static_cast<int>(base::FairShare(gitrepo::Backends(gitrepo::Backend::kUpload).capacity()));

  // Wants of the branch's tip, again and again; http-backend takes the whole body (at most
  // 10 MB) before it starts upload-pack.
  const std::string want = pkt("want " + tip + "\n");
  auto piece = [want] {
    std::string out;
    while (out.size() < 1000) out += want;
    return out;
  };
  Drips drips(site.port);
  for (int n = 1; n <= 4; ++n) {
    for (int i = 0; i < share; ++i) {
      ASSERT_NO_FATAL_FAILURE(
          drips.Add("127.0.2" + std::to_string(n) + "." + std::to_string(i + 1),
                    "POST /ann/open.git/git-upload-pack HTTP/1.1\r\nHost: a\r\nContent-Type: "
                    "application/x-git-upload-pack-request\r\nContent-Length: 5000000\r\n\r\n",
                    piece));
    }
  }
  drips.Start();
  ASSERT_NO_FATAL_FAILURE(waitSteady(site.server->pid()));
  ASSERT_EQ(drips.Closed(), 0) << "every slow fetch holds a backend";

  auto clone = site.Git({"clone", "-q", site.URL(repo), site.dir.Sub("clone")});
  EXPECT_EQ(clone.exit_code, 0) << clone.err;
  EXPECT_EQ(base::ReadFile(site.dir.Sub("clone/README")).value_or(""), "hello\n");
  // The fetch that gave its backend up is let go while its body still comes.
  EXPECT_TRUE(wendrix::testing::WaitFor([&] { return drips.Closed() >= 1; }, 60s))
      << "no slow fetch gave its backend up";
}

// Four networks each fetch a large public repository as many times as their share of the fetch
// backends and then read the answers slowly, a little now and then: together they hold every
// fetch backend, their input long complete. A clone from a fifth network is not refused after
// its wait: the fetches whose clients took least give their backends up, their answers cut.
TEST(Limits, SlowReadersOfFourNetworksGiveWayToAWaitingClone) {
  GitSite site;
  store::User ann = site.User("ann");
  store::Repo repo = site.Repo(ann, "big", "public");
  site.Start();
  std::string work = site.dir.Sub("ann");
  ASSERT_EQ(site.Git({"init", "-q", "--initial-branch", "main", work}).exit_code, 0);
  // Far more than the pipes and socket buffers between git and a reader hold.
  WriteRandomFile(work + "/blob.bin", 16 << 20, 5);
  const std::string tip = CommitAll(site, work, "sixteen megabytes");
  ASSERT_EQ(
      site.Git({"push", "-q", site.URL(repo, "ann", site.Token(ann)), "main"}, work).exit_code, 0);
  // Packed, so that every fetch sends the stored pack data at once instead of compressing the
  // blob anew: the fetches then wait on their readers, not on git.
  ASSERT_EQ(site.Git({"-C", site.Bare(repo), "repack", "-adq"}).exit_code, 0);
  const int share =
      static_cast<int>(base::FairShare(gitrepo::Backends(gitrepo::Backend::kUpload).capacity()));

  const std::string body = pkt("want " + tip + "\n") + "0000" + pkt("done\n");
  const std::string request =
      "POST /ann/big.git/git-upload-pack HTTP/1.1\r\nHost: a\r\nContent-Type: "
      "application/x-git-upload-pack-request\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  std::vector<std::unique_ptr<RawConn>> readers;
  for (int n = 1; n <= 4; ++n) {
    for (int i = 0; i < share; ++i) {
      const std::string from = "127.0.4" + std::to_string(n) + "." + std::to_string(i + 1);
      auto c = std::make_unique<RawConn>(site.port, "127.0.0.1", false);
      ASSERT_TRUE(c->SetReceiveBuffer(4096) && c->BindFrom(from.c_str()) && c->Connect()) << from;
      ASSERT_TRUE(c->Send(request));
      readers.push_back(std::move(c));
    }
  }
  // Each reader takes half a KiB a second, until the test ends.
  std::mutex mu;
  std::atomic<bool> done{false};
  std::thread reading([&] {
    while (!done) {
      {
        std::lock_guard lock(mu);
        for (auto& c : readers) c->ReadUpTo(512);
      }
      std::this_thread::sleep_for(1s);
    }
  });
  // Every fetch has its backend and streams its pack.
  auto streaming = [&] {
    std::lock_guard lock(mu);
    for (auto& c : readers)
      if (c->buffer().find("PACK") == std::string::npos) return false;
    return true;
  };
  EXPECT_TRUE(wendrix::testing::WaitFor(streaming, 60s)) << "a fetch got no backend";

  auto clone = site.Git({"clone", "-q", site.URL(repo), site.dir.Sub("clone")});
  EXPECT_EQ(clone.exit_code, 0) << clone.err;
  auto size = base::Stat(site.dir.Sub("clone/blob.bin"));
  EXPECT_TRUE(size && size->size == std::int64_t{16} << 20);
  auto cut = [&] {
    std::lock_guard lock(mu);
    int n = 0;
    for (auto& c : readers) n += c->ended() ? 1 : 0;
    return n;
  };
  EXPECT_TRUE(wendrix::testing::WaitFor([&] { return cut() >= 1; }, 30s))
      << "no slow reader gave its backend up";
  EXPECT_LT(cut(), static_cast<int>(readers.size())) << "every slow reader was cut";
  done = true;
  reading.join();
}

// One user sends the bodies of pushes to their own repository slowly from four networks, more
// than the push backends one user may hold. Their extra pushes wait and are refused, and
// another user's push is served meanwhile.
TEST(Limits, SlowPushesOfOneUserLeaveOtherUsersTheirBackends) {
  GitSite site;
  const int capacity = static_cast<int>(gitrepo::Backends(gitrepo::Backend::kReceive).capacity());
  const int perUser = std::max(1, capacity / 2);
  site.AddConfig("git:\n  max_backends_per_user: " + std::to_string(perUser) + "\n");
  store::Repo repo;
  ASSERT_NO_FATAL_FAILURE(publicRepoWithACommit(site, repo));
  store::User ann = *store::UserByUsername(*site.db, Ctx(), "ann");
  store::User bob = site.User("bob");
  store::Repo bobs = site.Repo(bob, "own", "private");
  const std::string tip = site.Rev(repo, "refs/heads/main");
  const std::string auth = base::Base64Encode("ann:" + site.Token(ann));

  // Ref updates without end: receive-pack reads its commands on.
  auto counter = std::make_shared<std::atomic<int>>(0);
  auto piece = [tip, counter] {
    std::string out;
    while (out.size() < 1000)
      out += pkt(std::string(40, '0') + " " + tip + " refs/heads/drip" +
                 std::to_string(++*counter) + "\n");
    return out;
  };
  const int perNetwork = std::max(1, capacity / 4);
  Drips drips(site.port);
  for (int n = 1; n <= 4; ++n) {
    for (int i = 0; i < perNetwork; ++i) {
      ASSERT_NO_FATAL_FAILURE(drips.Add(
          "127.0.3" + std::to_string(n) + "." + std::to_string(i + 1),
          "POST /ann/open.git/git-receive-pack HTTP/1.1\r\nHost: a\r\nAuthorization: Basic " +
              auth +
              "\r\nContent-Type: application/x-git-receive-pack-request\r\nContent-Length: "
              "100000000\r\n\r\n",
          piece));
    }
  }
  drips.Start();
  const int extra = 4 * perNetwork - perUser;
  EXPECT_TRUE(wendrix::testing::WaitFor([&] { return drips.Answered("503") >= extra; }, 120s))
      << "the user's pushes beyond their bound were not refused: " << drips.Answered("503");

  std::string work = site.dir.Sub("bob");
  ASSERT_EQ(site.Git({"init", "-q", "--initial-branch", "main", work}).exit_code, 0);
  ASSERT_TRUE(base::WriteFileAtomic(work + "/README", "bob\n", 0644));
  std::string mine = CommitAll(site, work, "bob's first");
  auto push = site.Git({"push", site.URL(bobs, "bob", site.Token(bob)), "main"}, work);
  EXPECT_EQ(push.exit_code, 0) << push.err;
  EXPECT_EQ(site.Rev(bobs, "refs/heads/main"), mine);
  EXPECT_EQ(drips.Answered("503"), extra) << "the pushes that hold a backend keep it";
}

// Whether the process has ended, leaving it to be reaped by its owner.
bool ended(const base::Process& p) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(p.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == p.pid();
}

// The soft and hard descriptor limits of a process, from /proc ("Max open files").
std::pair<long, long> fileLimits(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(f, line)) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream values(line.substr(std::strlen("Max open files")));
    long soft = 0, hard = 0;
    values >> soft >> hard;
    return {soft, hard};
  }
  return {0, 0};
}

// serve started with a low soft descriptor limit below a low hard one raises the soft limit to
// the hard one. Two users' signed-in SSH connections (the real OpenSSH client, "ssh -N"), far
// more than the descriptors, sign in while each user is served two at a time: those beyond their
// turn wait within their share of the descriptors (an eighth of them, shared fairly between the
// two users), each further one is let go with a message the client shows, and anonymous pages
// and clones over HTTP go on meanwhile.
TEST(Limits, WaitingSSHConnectionsLeaveDescriptorsForPagesAndClones) {
  GitSite site;
  site.EnableSSH("  max_connections_per_user: 2\n  idle_timeout_seconds: 600\n");
  constexpr long kSoft = 128, kHard = 384;
  site.launcher = {"prlimit", "--nofile=" + std::to_string(kSoft) + ":" + std::to_string(kHard),
                   "--"};
  const std::vector<store::User> users = {site.User("bob"), site.User("cleo")};
  std::vector<std::string> keys;
  for (const store::User& u : users) keys.push_back(site.SSHKey(u));
  store::Repo repo;
  ASSERT_NO_FATAL_FAILURE(publicRepoWithACommit(site, repo));
  const pid_t serve = site.server->pid();
  EXPECT_EQ(fileLimits(serve), std::make_pair(kHard, kHard)) << "the soft limit was not raised";

  // Started a few at a time, so that the listener's queue never overflows; each either signs in
  // (its marker appears) or is let go.
  constexpr int kPerUser = 110, kBatch = 10;
  struct Held {
    std::size_t user;
    std::string marker, err;
    base::Process proc;
  };
  std::vector<Held> held;
  for (int i = 0; i < 2 * kPerUser; i += kBatch) {
    const std::size_t from = held.size();
    for (int j = i; j < i + kBatch; ++j) {
      const std::size_t user = static_cast<std::size_t>(j) % users.size();
      const std::string name = site.dir.Sub("conn" + std::to_string(j));
      std::vector<std::string> ssh = testing::SshClientArgs(keys[user], site.sshPort);
      ssh.insert(ssh.begin() + 1, {"-N", "-o", "LogLevel=INFO", "-o", "ConnectTimeout=30", "-o",
                                   "PermitLocalCommand=yes", "-o", "LocalCommand=touch " + name});
      ssh.push_back("git@127.0.0.1");
      base::Command cmd;
      cmd.argv = {"sh", "-c", "exec \"$@\" 2>\"$0\"", name + ".err"};
      cmd.argv.insert(cmd.argv.end(), ssh.begin(), ssh.end());
      auto p = base::Process::Start(Ctx(), cmd, {.in = false, .out = false, .err = false});
      ASSERT_TRUE(p) << p.error().Text();
      held.push_back({user, name, name + ".err", std::move(*p)});
    }
    ASSERT_TRUE(wendrix::testing::WaitFor(
        [&] {
          return std::all_of(held.begin() + static_cast<std::ptrdiff_t>(from), held.end(),
                             [](Held& h) { return base::Exists(h.marker) || ended(h.proc); });
        },
        60s))
        << "connections neither signed in nor let go";
  }
  // Each user's two served connections and the waiting ones of both stay; every other one was
  // let go, saying why.
  const int bound = static_cast<int>(kHard / 8);
  int open[2] = {0, 0}, let_go = 0;
  for (Held& h : held) {
    if (!ended(h.proc)) {
      ++open[h.user];
      continue;
    }
    ++let_go;
    EXPECT_THAT(base::ReadFile(h.err).value_or(""),
                HasSubstr("SSH connections are waiting for their turn"));
  }
  EXPECT_LE(open[0] + open[1], 2 * 2 + bound);
  EXPECT_GE(let_go, 2 * kPerUser - 2 * 2 - bound);
  for (int u : open) EXPECT_GE(u, 2 + bound / 4) << "the waiting places were shared";

  auto page = Curl(site.URL("/ann/open"), {"--max-time", "60"});
  EXPECT_EQ(page.code, 200);
  auto clone = site.Git({"clone", "-q", site.URL(repo), site.dir.Sub("clone")});
  EXPECT_EQ(clone.exit_code, 0) << clone.err;
  EXPECT_EQ(base::ReadFile(site.dir.Sub("clone/README")).value_or(""), "hello\n");
  EXPECT_THAT(site.server->Out(), Not(HasSubstr("open files")));
  for (Held& h : held) {
    h.proc.Kill();
    (void)h.proc.Wait();
  }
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
