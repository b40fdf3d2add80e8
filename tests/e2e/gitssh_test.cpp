// git over SSH with the real git and OpenSSH clients against the real wendrix serve: clone, fetch
// and push with registered keys, a large pack, the pre-receive hook's refusal reaching the
// client (an environment the client sends changes nothing), the refusals of the listener, the
// host key kept across a restart, a host key that cannot be used leaving the site up, a push
// whose client stalls holding up neither the repository's API commits nor its other pushes, nor
// a stream of API commits holding up a push, and pushes that stall from many networks holding
// up no other user's pushes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <thread>
#include <tuple>
#include <vector>

#include "base/slots.h"
#include "gitrepo/backends.h"
#include "gitsite.h"

namespace wendrix::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// git with GIT_SSH_COMMAND running ssh with the key and the extra options.
base::Output gitSSH(GitSite& site, const std::string& key, const std::vector<std::string>& args,
                    const std::string& in_dir = "", const std::vector<std::string>& options = {}) {
  // ssh keeps the first value of an option: the extra ones go first.
  std::vector<std::string> ssh = testing::SshClientArgs(key, site.sshPort);
  ssh.insert(ssh.begin() + 1, options.begin(), options.end());
  base::Command cmd;
  cmd.argv = {"git"};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.env = testing::GitTestEnv();
  cmd.env->Set("HOME", site.dir.Sub("home"));
  cmd.env->Set("GIT_SSH_COMMAND", base::Join(ssh, " "));
  cmd.dir = in_dir;
  cmd.timeout = std::chrono::minutes(5);
  return testing::RunCommand(cmd);
}

base::Output ssh(GitSite& site, const std::string& key, const std::string& command,
                 const std::vector<std::string>& options = {}) {
  base::Command cmd;
  cmd.argv = testing::SshClientArgs(key, site.sshPort);
  cmd.argv.insert(cmd.argv.begin() + 1, options.begin(), options.end());
  cmd.argv.push_back("git@127.0.0.1");
  if (!command.empty()) cmd.argv.push_back(command);
  cmd.timeout = std::chrono::minutes(1);
  return testing::RunCommand(cmd);
}

void startWithSSH(GitSite& site) {
  site.Start();
  ASSERT_TRUE(testing::WaitFor([&] { return testing::PortAnswers(site.sshPort); }))
      << site.server->Out();
}

TEST(GitSSH, CloneFetchAndPushThroughTheRealClient) {
  GitSite site;
  store::User ann = site.User("ann");
  store::User dev = site.User("dev");
  store::Repo repo = site.Repo(ann, "site", "private");
  site.Member(repo, "dev", "developer");
  site.EnableSSH();
  const std::string annKey = site.SSHKey(ann), devKey = site.SSHKey(dev);
  startWithSSH(site);
  const std::string url = site.SSHURL(repo);

  // The owner fills the empty repository; the after-push processing records the push.
  std::string work = site.dir.Sub("ann");
  ASSERT_EQ(site.Git({"init", "-q", "--initial-branch", "main", work}).exit_code, 0);
  std::string first = CommitFile(site, work, "README", "hello\n", "first");
  auto pushed = gitSSH(site, annKey, {"push", url, "main"}, work);
  ASSERT_EQ(pushed.exit_code, 0) << pushed.err << site.server->Out();
  EXPECT_EQ(site.Rev(repo, "refs/heads/main"), first);
  ASSERT_TRUE(site.PushesProcessed());
  auto stored = store::RepoByID(*site.db, Ctx(), repo.ID);
  ASSERT_TRUE(stored);
  EXPECT_FALSE(base::IsZero(stored->PushedAt)) << "the after-push processing ran";

  // A developer clones and pushes a branch of their own.
  std::string clone = site.dir.Sub("dev");
  auto cloned = gitSSH(site, devKey, {"clone", "-q", url, clone});
  ASSERT_EQ(cloned.exit_code, 0) << cloned.err;
  EXPECT_EQ(base::ReadFile(clone + "/README").value_or(""), "hello\n");
  ASSERT_EQ(site.Git({"checkout", "-q", "-b", "feature"}, clone).exit_code, 0);
  std::string feature = CommitFile(site, clone, "idea.txt", "idea\n", "idea");
  auto branch = gitSSH(site, devKey, {"push", "origin", "feature"}, clone);
  ASSERT_EQ(branch.exit_code, 0) << branch.err;
  EXPECT_EQ(site.Rev(repo, "refs/heads/feature"), feature);

  // The protected default branch refuses the developer, whatever role the client claims.
  auto refused = gitSSH(site, devKey, {"push", "origin", "feature:main"}, clone,
                        {"-o", "SetEnv=WENDRIX_ROLE=maintainer"});
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_THAT(refused.err, HasSubstr("remote: "));
  EXPECT_THAT(refused.err, HasSubstr("protected"));
  EXPECT_THAT(refused.err, HasSubstr("pre-receive hook declined"));
  EXPECT_EQ(site.Rev(repo, "refs/heads/main"), first) << "the ref is unchanged";

  // A pack of 100 MB that does not compress goes up, and comes down whole by fetch and clone.
  WriteRandomFile(work + "/blob.bin", 100 << 20, 11);
  std::string big = CommitFile(site, work, "small.txt", "more\n", "a hundred megabytes");
  auto large = gitSSH(site, annKey, {"push", url, "main"}, work);
  ASSERT_EQ(large.exit_code, 0) << large.err << site.server->Out();
  EXPECT_EQ(site.Rev(repo, "refs/heads/main"), big);
  auto fsck = site.Git({"-C", site.Bare(repo), "fsck", "--no-progress"});
  EXPECT_EQ(fsck.exit_code, 0) << fsck.err;

  auto fetched = gitSSH(site, devKey, {"fetch", "-q", "origin"}, clone);
  ASSERT_EQ(fetched.exit_code, 0) << fetched.err;
  EXPECT_EQ(base::Trim(site.Git({"rev-parse", "origin/main"}, clone).out), big);
  std::string fresh = site.dir.Sub("fresh");
  auto full = gitSSH(site, devKey, {"clone", "-q", "--bare", url, fresh});
  ASSERT_EQ(full.exit_code, 0) << full.err;
  EXPECT_EQ(site.Git({"-C", fresh, "fsck", "--no-progress"}).exit_code, 0);
  EXPECT_EQ(base::Trim(site.Git({"-C", fresh, "rev-parse", "main"}).out), big);
  EXPECT_THAT(site.server->Out(), Not(HasSubstr("level=ERROR")));
}

TEST(GitSSH, RefusalsAndAHostKeyThatSurvivesARestart) {
  GitSite site;
  store::User ann = site.User("ann");
  site.Repo(ann, "site", "private");
  site.EnableSSH();
  const std::string annKey = site.SSHKey(ann);
  const std::string stranger = site.dir.Sub("stranger");
  testing::MakeClientKey(stranger);
  startWithSSH(site);

  auto unknown = ssh(site, stranger, "git-upload-pack 'ann/site.git'");
  EXPECT_EQ(unknown.exit_code, 255);
  EXPECT_THAT(unknown.err, HasSubstr("Permission denied (publickey)"));

  auto escape = ssh(site, annKey, "git-upload-pack 'owner/../x'");
  EXPECT_EQ(escape.exit_code, 1);
  EXPECT_EQ(escape.err, "ongeldig repositorypad\n");

  auto forward = ssh(site, annKey, "", {"-W", "127.0.0.1:" + std::to_string(site.port)});
  EXPECT_EQ(forward.exit_code, 255);
  EXPECT_THAT(forward.err, HasSubstr("stdio forwarding failed"));

  // The "api" command answers as the key's user.
  auto api = ssh(site, annKey, "api get user");
  EXPECT_EQ(api.exit_code, 0) << api.err;
  EXPECT_EQ(api.err, "status 200\n");
  EXPECT_THAT(api.out, HasSubstr("\"username\":\"ann\""));

  // The key the client learns on its first visit is the one it meets after a restart.
  const std::string knownHosts = site.dir.Sub("known_hosts");
  auto first =
      ssh(site, annKey, "api get user",
          {"-o", "StrictHostKeyChecking=accept-new", "-o", "UserKnownHostsFile=" + knownHosts});
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_THAT(base::ReadFile(knownHosts).value_or(""), HasSubstr("ssh-ed25519 "));
  auto keyFile = base::Stat(site.state() + "/ssh/host_ed25519");
  ASSERT_TRUE(keyFile && keyFile->exists);
  EXPECT_EQ(keyFile->mode & 0777, 0600);

  site.server->Signal(SIGTERM);
  ASSERT_TRUE(site.server->WaitExit(std::chrono::seconds(30)));
  startWithSSH(site);
  auto again = ssh(site, annKey, "api get user",
                   {"-o", "StrictHostKeyChecking=yes", "-o", "UserKnownHostsFile=" + knownHosts});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.err, "status 200\n");
}

TEST(GitSSH, AnUnusableHostKeyIsLoggedAndTheSiteServes) {
  GitSite site;
  site.EnableSSH();
  ASSERT_TRUE(base::MakeDirs(site.state() + "/ssh", 0700));
  ASSERT_TRUE(base::WriteFileAtomic(site.state() + "/ssh/host_ed25519", "garbage\n", 0600));
  site.Start();
  ASSERT_TRUE(site.server->WaitLog("level=ERROR msg=ssh err=")) << site.server->Out();
  EXPECT_EQ(Curl(site.URL("/healthz")).code, 200);
  EXPECT_FALSE(testing::PortAnswers(site.sshPort));
  EXPECT_EQ(base::ReadFile(site.state() + "/ssh/host_ed25519").value_or(""), "garbage\n");
}

TEST(GitSSH, GitDiesWithTheServer) {
  GitSite site;
  store::User ann = site.User("ann");
  // The row alone: with no bare repository the start touches nothing of it.
  ASSERT_TRUE(store::CreateRepo(*site.db, Ctx(), store::RepoOwner::kUser, ann.ID, "site", "",
                                "main", "private"));
  const std::string pidFile = site.dir.Sub("git.pid");
  const std::string git = site.dir.Write("git",
                                         // upload-pack comes after the settings the listener pins.
                                         "#!/bin/sh\ncase \" $* \" in *\" upload-pack \"*) ;; *) "
                                         "exec git \"$@\" ;; esac\necho $$ > '" +
                                             pidFile + ".tmp' && mv '" + pidFile + ".tmp' '" +
                                             pidFile + "'\nexec sleep 300\n");
  ASSERT_EQ(::chmod(git.c_str(), 0755), 0);
  site.EnableSSH("git:\n  binary: " + git + "\n");
  const std::string key = site.SSHKey(ann);
  startWithSSH(site);

  base::Command cmd;
  cmd.argv = testing::SshClientArgs(key, site.sshPort);
  cmd.argv.push_back("git@127.0.0.1");
  cmd.argv.push_back("git-upload-pack 'ann/site.git'");
  auto client = base::Process::Start(Ctx(), cmd, {});
  ASSERT_TRUE(client) << client.error().Text();
  ASSERT_TRUE(testing::WaitFor([&] { return base::Exists(pidFile); })) << site.server->Out();
  const pid_t gitPid = std::stoi(base::ReadFile(pidFile).value_or("0"));
  ASSERT_GT(gitPid, 0);
  ASSERT_EQ(::kill(gitPid, 0), 0);

  site.server->Signal(SIGKILL);
  ASSERT_TRUE(site.server->WaitExit(std::chrono::seconds(30)));
  // Gone, or a zombie nobody has reaped yet.
  auto ended = [&] {
    auto stat = base::ReadFile("/proc/" + std::to_string(gitPid) + "/stat");
    if (!stat) return true;
    std::size_t paren = stat->rfind(')');
    return paren != std::string::npos && stat->substr(paren + 2, 1) == "Z";
  };
  EXPECT_TRUE(testing::WaitFor(ended)) << "git outlived the server";
  if (!ended()) ::kill(gitPid, SIGKILL);
  client->Kill();
  client->Wait();
}

// ann's private repository "site" served over SSH, with her key, her token and a work tree
// whose first commit Seed pushes.
struct AnnsSite {
  GitSite site;
  store::User ann = site.User("ann");
  store::Repo repo = site.Repo(ann, "site", "private");
  std::string key, token, url, work;
  AnnsSite() {
    site.EnableSSH();
    key = site.SSHKey(ann);
    token = site.Token(ann);
    startWithSSH(site);
    url = site.SSHURL(repo);
    work = site.dir.Sub("ann");
  }
  bool Seed() {
    if (site.Git({"init", "-q", "--initial-branch", "main", work}).exit_code != 0) return false;
    CommitFile(site, work, "README", "hello\n", "first");
    return gitSSH(site, key, {"push", url, "main"}, work).exit_code == 0 && site.PushesProcessed();
  }
};

TEST(GitSSH, APushWhoseClientStallsLeavesTheRepositorysCommitsAndPushesAnswered) {
  AnnsSite a;
  ASSERT_TRUE(a.Seed()) << a.site.server->Out();
  GitSite& site = a.site;
  const store::Repo& repo = a.repo;
  const std::string &key = a.key, &token = a.token, &url = a.url, &work = a.work;

  // A push whose client reads the advertisement and then sends nothing, its session open: no
  // bound of the listener ends a command that runs.
  base::Command cmd;
  cmd.argv = testing::SshClientArgs(key, site.sshPort);
  cmd.argv.push_back("git@127.0.0.1");
  cmd.argv.push_back("git-receive-pack 'ann/site.git'");
  auto stalled = base::Process::Start(Ctx(), cmd, {});
  ASSERT_TRUE(stalled) << stalled.error().Text();
  std::string advert;
  ASSERT_TRUE(testing::WaitFor([&] {
    pollfd p{stalled->stdout_fd(), POLLIN, 0};
    if (::poll(&p, 1, 100) == 1) {
      char buf[4096];
      const ssize_t n = ::read(stalled->stdout_fd(), buf, sizeof buf);
      if (n > 0) advert.append(buf, static_cast<std::size_t>(n));
    }
    return advert.find("refs/heads/main") != std::string::npos;
  })) << site.server->Out();

  // A commit of the API waits for the pushes landing there, but not for one that never ends;
  // the ones after it do not wait for it again, and other pushes land beside it.
  testing::TempDir tmp;
  for (int i = 0; i < 2; ++i) {
    const std::string name = "api" + std::to_string(i) + ".txt";
    const std::string body =
        R"({"branch":"main","commit_message":"api","actions":[{"file_path":")" + name +
        R"(","content":"x"}]})";
    ASSERT_TRUE(base::WriteFileAtomic(tmp.Sub("body.json"), body, 0600));
    CurlAnswer made =
        Curl(site.URL("/api/v1/projects/ann/site/repository/commits"),
             {"--max-time", "150", "-H", "PRIVATE-TOKEN: " + token, "-H",
              "Content-Type: application/json", "--data-binary", "@" + tmp.Sub("body.json")});
    EXPECT_EQ(made.code, 201) << made.body << site.server->Out();
  }
  // A merge request opened beside it waits for the landing push no longer either.
  ASSERT_TRUE(base::WriteFileAtomic(
      tmp.Sub("topic.json"),
      R"({"branch":"topic","start_branch":"main","commit_message":"topic","actions":[)"
      R"({"file_path":"topic.txt","content":"t"}]})",
      0600));
  CurlAnswer topic =
      Curl(site.URL("/api/v1/projects/ann/site/repository/commits"),
           {"--max-time", "150", "-H", "PRIVATE-TOKEN: " + token, "-H",
            "Content-Type: application/json", "--data-binary", "@" + tmp.Sub("topic.json")});
  EXPECT_EQ(topic.code, 201) << topic.body;
  ASSERT_TRUE(base::WriteFileAtomic(
      tmp.Sub("mr.json"), R"({"source_branch":"topic","target_branch":"main","title":"topic"})",
      0600));
  CurlAnswer opened =
      Curl(site.URL("/api/v1/projects/ann/site/merge_requests"),
           {"--max-time", "150", "-H", "PRIVATE-TOKEN: " + token, "-H",
            "Content-Type: application/json", "--data-binary", "@" + tmp.Sub("mr.json")});
  EXPECT_EQ(opened.code, 201) << opened.body << site.server->Out();
  ASSERT_EQ(gitSSH(site, key, {"pull", "-q", "--no-rebase", url, "main"}, work).exit_code, 0);
  CommitFile(site, work, "more.txt", "more\n", "more");
  auto pushed = gitSSH(site, key, {"push", url, "main"}, work);
  EXPECT_EQ(pushed.exit_code, 0) << pushed.err << site.server->Out();
  EXPECT_EQ(site.Rev(repo, "refs/heads/main"),
            base::Trim(site.Git({"rev-parse", "HEAD"}, work).out));
  EXPECT_THAT(site.server->Out(),
              HasSubstr("push queue: a change goes ahead of pushes still landing"));
  stalled->Kill();
  stalled->Wait();
  EXPECT_TRUE(site.PushesProcessed());
}

TEST(GitSSH, APushTakesItsTurnBesideAStreamOfAPICommits) {
  AnnsSite a;
  ASSERT_TRUE(a.Seed()) << a.site.server->Out();
  GitSite& site = a.site;
  const store::Repo& repo = a.repo;
  const std::string &key = a.key, &token = a.token, &url = a.url, &work = a.work;

  // Commits of the API, each caller on a branch of its own, one after another without a gap;
  // the stream ends when the push is answered, or after kMost commits.
  constexpr int kCallers = 12, kMost = 400;
  std::atomic<bool> pushed{false};
  std::atomic<int> made{0};
  testing::TempDir tmp;
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      const std::string file = tmp.Sub("body" + std::to_string(c) + ".json");
      for (int n = 0; !pushed && made < kMost; ++n) {
        const std::string body = R"({"branch":"s)" + std::to_string(c) +
                                 R"(","start_branch":"main","commit_message":"api","actions":[)" +
                                 R"({"action":")" + (n == 0 ? "create" : "update") +
                                 R"(","file_path":"f.txt","content":")" + std::to_string(n) +
                                 R"("}]})";
        if (!base::WriteFileAtomic(file, body, 0600)) return;
        CurlAnswer a = Curl(site.URL("/api/v1/projects/ann/site/repository/commits"),
                            {"-H", "PRIVATE-TOKEN: " + token, "-H",
                             "Content-Type: application/json", "--data-binary", "@" + file});
        if (a.code == 201) ++made;
      }
    });
  }
  ASSERT_TRUE(testing::WaitFor([&] { return made >= kCallers * 2; }, 120s));
  CommitFile(site, work, "more.txt", "more\n", "more");
  auto answered = gitSSH(site, key, {"push", url, "main"}, work);
  const int made_by_then = made;
  pushed = true;
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(answered.exit_code, 0) << answered.err << site.server->Out();
  EXPECT_LT(made_by_then, kMost) << "the push waited for the whole stream";
  EXPECT_EQ(site.Rev(repo, "refs/heads/main"),
            base::Trim(site.Git({"rev-parse", "HEAD"}, work).out));
  EXPECT_TRUE(site.PushesProcessed());
}

// An SSH git command run by the real OpenSSH client, its input held open; what it writes on
// its output and error streams is gathered as it comes.
class Stalled {
 public:
  Stalled(GitSite& site, const std::string& key, const std::string& from,
          const std::string& command) {
    base::Command cmd;
    cmd.argv = testing::SshClientArgs(key, site.sshPort);
    cmd.argv.insert(cmd.argv.begin() + 1, {"-b", from});
    cmd.argv.push_back("git@127.0.0.1");
    cmd.argv.push_back(command);
    auto p = base::Process::Start(Ctx(), cmd, {});
    EXPECT_TRUE(p) << p.error().Text();
    if (p) proc_.emplace(std::move(*p));
  }
  // Takes what has come on both streams; true once the output ended (the command was let go).
  bool Drain() {
    if (!proc_) return true;
    for (auto [fd, text, open] : {std::tuple{proc_->stdout_fd(), &out, &outOpen_},
                                  std::tuple{proc_->stderr_fd(), &err, &errOpen_}}) {
      pollfd p{fd, POLLIN, 0};
      while (*open && ::poll(&p, 1, 0) == 1) {
        char buf[4096];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) {
          *open = false;
          break;
        }
        text->append(buf, static_cast<std::size_t>(n));
      }
    }
    return !outOpen_;
  }
  void End() {
    if (!proc_) return;
    proc_->Kill();
    proc_->Wait();
  }

  std::string out, err;

 private:
  std::optional<base::Process> proc_;
  bool outOpen_ = true, errOpen_ = true;
};

// Receive-packs over SSH whose clients read the advertisement and then send nothing, from four
// networks and of users who each stay within their bound of backends, take every push backend.
// Another user's pushes over SSH and over HTTP from a network of their own go through: the
// stalled commands give their backends up, each client told why, and those whose clients send
// nothing keep no more than half of the backends, whatever network they come from.
TEST(GitSSH, PushesThatStallFromManyNetworksGiveWayToAnotherUsersPushes) {
  GitSite site;
  const int capacity = static_cast<int>(gitrepo::Backends(gitrepo::Backend::kReceive).capacity());
  const int share = static_cast<int>(base::FairShare(static_cast<std::size_t>(capacity)));
  // Four backends a user at most (the default bound), so enough users to fill the pool.
  const int users = (capacity + 3) / 4;
  site.EnableSSH();
  std::vector<store::User> stalling;
  std::vector<std::string> keys;
  for (int u = 0; u < users; ++u) {
    stalling.push_back(site.User("stall" + std::to_string(u)));
    keys.push_back(site.SSHKey(stalling.back()));
  }
  // A repository of its own for each: the first pushes into one repository land one at a time.
  for (int i = 0; i < capacity; ++i)
    site.Repo(stalling[static_cast<std::size_t>(i % users)], "own" + std::to_string(i), "private");
  store::User olga = site.User("olga");
  store::Repo mine = site.Repo(olga, "mine", "private");
  const std::string olgaKey = site.SSHKey(olga), olgaToken = site.Token(olga);
  startWithSSH(site);

  std::vector<std::unique_ptr<Stalled>> stalls;
  for (int i = 0; i < capacity; ++i) {
    const int u = i % users;
    const std::string from = "127.0.1" + std::to_string(i / share) + "." + std::to_string(i + 1);
    stalls.push_back(std::make_unique<Stalled>(
        site, keys[static_cast<std::size_t>(u)], from,
        "git-receive-pack '/stall" + std::to_string(u) + "/own" + std::to_string(i) + ".git'"));
  }
  ASSERT_TRUE(testing::WaitFor([&] {
    int advertised = 0;
    for (auto& s : stalls) {
      s->Drain();
      advertised += s->out.find("report-status") != std::string::npos ? 1 : 0;
    }
    return advertised == capacity;
  })) << "every stalled receive-pack holds a backend: " << [&] {
    std::string all;
    for (auto& s : stalls) all += std::to_string(s->out.size()) + " " + s->err + "\n";
    return all;
  }() << site.server->Out();

  std::string work = site.dir.Sub("olga");
  ASSERT_EQ(site.Git({"init", "-q", "--initial-branch", "main", work}).exit_code, 0);
  const std::string first = CommitFile(site, work, "README", "hello\n", "first");
  auto overSSH = gitSSH(site, olgaKey, {"push", site.SSHURL(mine), "main"}, work);
  EXPECT_EQ(overSSH.exit_code, 0) << overSSH.err << site.server->Out();
  EXPECT_EQ(site.Rev(mine, "refs/heads/main"), first);
  const std::string second = CommitFile(site, work, "README", "again\n", "second");
  auto overHTTP = site.Git({"push", site.URL(mine, "olga", olgaToken), "main"}, work);
  EXPECT_EQ(overHTTP.exit_code, 0) << overHTTP.err << site.server->Out();
  EXPECT_EQ(site.Rev(mine, "refs/heads/main"), second);

  // Half of the stalls at least are let go, whether or not anyone waits, each saying why.
  auto letGo = [&] {
    int n = 0;
    for (auto& s : stalls) n += s->Drain() ? 1 : 0;
    return n;
  };
  EXPECT_TRUE(testing::WaitFor([&] { return letGo() >= capacity - capacity / 2; },
                                std::chrono::seconds(60)))
      << letGo() << " of " << capacity << " stalls let go";
  for (auto& s : stalls) {
    if (s->Drain()) {
      EXPECT_THAT(s->err, HasSubstr("git-proces gestopt")) << s->err;
    }
    s->End();
  }
  EXPECT_TRUE(site.PushesProcessed());
}

}  // namespace
}  // namespace wendrix::e2e
