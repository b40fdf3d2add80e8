// The listener in this process, driven by the real OpenSSH client and git: the "api" command
// against a stand-in for the API gateway, the refusals, authentication, what a session refuses
// (shells, terminals, forwarding, environment), the push environment and the after-push call
// (with a stand-in git that reports what it was given), and the bounds.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "sshd/internal.h"
#include "sshsite.h"
#include "store/patterns.h"

namespace wendrix::sshd {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

const bool kSigpipeIgnored = (base::IgnoreSigpipe(), true);

struct APICall {
  std::string user, method, path, body;
};

// A stand-in for the JSON API gateway that records its calls.
class GatewayDouble {
 public:
  APIFunc Func() {
    return [this](const base::Context&, const store::User& user, const std::string& method,
                  const std::string& path, const std::string& body) {
      std::lock_guard lock(mu_);
      calls_.push_back({user.Username, method, path, body});
      if (method == "POST") return APIAnswer{201, R"({"id":1})"};
      if (path == "user") return APIAnswer{200, R"({"username":")" + user.Username + R"("})"};
      return APIAnswer{404, R"({"message":"404 Not Found"})"};
    };
  }
  std::vector<APICall> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::vector<APICall> calls_;
};

TEST(APICommand, RunsOneRequestAsTheKeyOwner) {
  SSHSite site;
  store::User ann = site.User("ann");
  std::string key = site.Key(ann);
  GatewayDouble gateway;
  site.srv.API = gateway.Func();
  site.srv.SetStorage("");  // The API needs no data disk.
  site.Start();

  auto ok = site.Ssh(key, "api get user");
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_EQ(ok.out, R"({"username":"ann"})");
  EXPECT_EQ(ok.err, "status 200\n");

  auto missing = site.Ssh(key, "api get projects");
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.out, R"({"message":"404 Not Found"})");
  EXPECT_EQ(missing.err, "status 404\n");

  // Input beyond 1 MiB is not part of the body.
  std::string big(2 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
  auto posted = site.Ssh(key, "api POST projects", big);
  EXPECT_EQ(posted.exit_code, 0) << posted.err;
  EXPECT_EQ(posted.err, "status 201\n");

  auto usage = site.Ssh(key, "api get");
  EXPECT_EQ(usage.exit_code, 1);
  EXPECT_EQ(usage.err, "gebruik: api METHOD pad\n");
  EXPECT_THAT(usage.out, IsEmpty());

  auto calls = gateway.calls();
  ASSERT_EQ(calls.size(), 3u) << "the usage error calls nothing";
  EXPECT_EQ(calls[0].user, "ann");
  EXPECT_EQ(calls[0].method, "GET");
  EXPECT_EQ(calls[0].path, "user");
  EXPECT_EQ(calls[0].body, "");
  EXPECT_EQ(calls[1].path, "projects");
  EXPECT_EQ(calls[2].method, "POST");
  EXPECT_EQ(calls[2].body.size(), std::size_t{1} << 20);
  EXPECT_TRUE(calls[2].body == big.substr(0, 1 << 20)) << "the first MiB, unchanged";
}

TEST(APICommand, WithoutAGatewaySaysSo) {
  SSHSite site;
  std::string key = site.Key(site.User("ann"));
  site.Start();
  auto out = site.Ssh(key, "api get user");
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_EQ(out.err, "api niet beschikbaar\n");
  EXPECT_THAT(out.out, IsEmpty());
}

TEST(GitCommand, RefusalsReachTheErrorStreamWithStatusOne) {
  SSHSite site;
  store::User ann = site.User("ann");
  store::User rita = site.User("rita");
  store::User nina = site.User("nina");
  store::Repo priv = site.Repo(ann, "site", "private");
  site.Repo(ann, "open", "public");
  site.Member(priv, "rita", "reporter");
  const std::string annKey = site.Key(ann), ritaKey = site.Key(rita), ninaKey = site.Key(nina);
  site.Start();

  struct Case {
    std::string name, key, command;
    std::string_view want;
  };
  const Case kCases[] = {
      {"fetch without a role", ninaKey, "git-upload-pack 'ann/site.git'", kNoRead},
      {"push by a reporter", ritaKey, "git-receive-pack 'ann/site.git'", kNoWrite},
      {"push to a public repository without a role", ninaKey, "git-receive-pack 'ann/open.git'",
       kNoWrite},
      {"path leaving its folder", annKey, "git-upload-pack 'owner/../x'", kBadPath},
      {"nested path", annKey, "git-upload-pack ann/sub/site", kBadPath},
      {"upper-case suffix", annKey, "git-upload-pack 'ann/site.GIT'", kRepoNotFound},
      {"no such owner", annKey, "git-upload-pack 'bob/site.git'", kRepoNotFound},
      {"extra word", annKey, "git-upload-pack ann/site extra", kOnlyGit},
      {"another program", annKey, "cat /etc/passwd", kOnlyGit},
  };
  for (const auto& c : kCases) {
    auto out = site.Ssh(c.key, c.command);
    EXPECT_EQ(out.exit_code, 1) << c.name << ": " << out.err;
    EXPECT_EQ(out.err, std::string(c.want) + "\n") << c.name;
    EXPECT_THAT(out.out, IsEmpty()) << c.name;
  }

  // Without a data disk every git command gets the storage message.
  site.srv.SetStorage("");
  auto none = site.Ssh(annKey, "git-upload-pack 'ann/site.git'");
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.err, std::string(kNoStorage) + "\n");
}

// Adds a file to a working repository and commits it; the new commit.
std::string commitFile(const std::string& work, const std::string& name,
                       const std::string& content) {
  EXPECT_TRUE(base::WriteFileAtomic(work + "/" + name, content, 0644));
  testing::Git({"add", "-A"}, work);
  testing::Git({"commit", "-q", "-m", name}, work);
  return base::Trim(testing::Git({"rev-parse", "HEAD"}, work));
}

TEST(GitCommand, FetchAndPushWithTheRealGitClient) {
  SSHSite site;
  store::User ann = site.User("ann");
  store::User rita = site.User("rita");
  store::User nina = site.User("nina");
  store::Repo priv = site.Repo(ann, "site", "private");
  store::Repo pub = site.Repo(ann, "open", "public");
  site.Member(priv, "rita", "reporter");
  const std::string annKey = site.Key(ann), ritaKey = site.Key(rita), ninaKey = site.Key(nina);
  struct Push {
    std::string repo, pusher;
    RefMap before, after;
  };
  std::vector<Push> pushes;
  std::mutex mu;
  site.srv.OnPush = [&](const store::Repo& r, const store::User& u, const RefMap& before,
                        const RefMap& after) {
    std::lock_guard lock(mu);
    pushes.push_back({r.FullPath(), u.Username, before, after});
  };
  site.Start();

  const std::string work = site.dir.Sub("work");
  testing::Git({"init", "-q", "--initial-branch", "main", work});
  std::string first = commitFile(work, "README", "hello\n");
  for (const auto& r : {priv, pub}) {
    auto pushed = site.Git(annKey, {"push", "-q", site.URL(r), "main"}, work);
    ASSERT_EQ(pushed.exit_code, 0) << pushed.err;
  }
  ASSERT_EQ(pushes.size(), 2u);
  EXPECT_EQ(pushes[0].repo, "ann/site");
  EXPECT_EQ(pushes[0].pusher, "ann");
  EXPECT_TRUE(pushes[0].before.empty());
  EXPECT_EQ(pushes[0].after, (RefMap{{"refs/heads/main", first}}));

  // A push that moves nothing calls nothing.
  ASSERT_EQ(site.Git(annKey, {"push", "-q", site.URL(priv), "main"}, work).exit_code, 0);
  EXPECT_EQ(pushes.size(), 2u);

  auto ritaClone = site.Git(ritaKey, {"clone", "-q", site.URL(priv), site.dir.Sub("rita")});
  EXPECT_EQ(ritaClone.exit_code, 0) << ritaClone.err;
  EXPECT_EQ(base::ReadFile(site.dir.Sub("rita/README")).value_or(""), "hello\n");

  auto ninaPrivate = site.Git(ninaKey, {"clone", "-q", site.URL(priv), site.dir.Sub("nina1")});
  EXPECT_NE(ninaPrivate.exit_code, 0);
  EXPECT_THAT(ninaPrivate.err, HasSubstr("geen leesrechten"));
  auto ninaPublic = site.Git(ninaKey, {"clone", "-q", site.URL(pub), site.dir.Sub("nina2")});
  EXPECT_EQ(ninaPublic.exit_code, 0) << ninaPublic.err;
}

// A repository whose name holds two dots ("a..b") is reached like any other: pushed to and
// cloned with the real git client.
TEST(GitCommand, ARepositoryNamedWithTwoDotsIsReached) {
  SSHSite site;
  store::User ann = site.User("ann");
  store::Repo repo = site.Repo(ann, "a..b", "private");
  const std::string key = site.Key(ann);
  site.Start();

  const std::string work = site.dir.Sub("work");
  testing::Git({"init", "-q", "--initial-branch", "main", work});
  const std::string first = commitFile(work, "README", "hello\n");
  auto pushed = site.Git(key, {"push", "-q", site.URL(repo), "main"}, work);
  ASSERT_EQ(pushed.exit_code, 0) << pushed.err;
  auto cloned = site.Git(key, {"clone", "-q", site.URL(repo), site.dir.Sub("clone")});
  ASSERT_EQ(cloned.exit_code, 0) << cloned.err;
  EXPECT_EQ(base::Trim(testing::Git({"rev-parse", "HEAD"}, site.dir.Sub("clone"))), first);
}

// A user at their bound of git backends (one here), held by a push whose client sent a byte and
// then nothing more: the same user's next push over SSH waits, its client told so on its error
// stream, and as nothing comes free it is refused after the wait (as long as git over HTTP
// waits) saying why; the holder whose client has sent something keeps its backend.
TEST(GitCommand, ACommandThatWaitsForABackendIsToldAndRefusedInTime) {
  SSHSite site;
  store::User dan = site.User("dan");
  store::Repo repo = site.Repo(dan, "own", "private");
  const std::string key = site.Key(dan);
  site.srv.Bounds.max_backends_per_user = 1;
  site.Start();

  base::Command cmd;
  cmd.argv = site.SshArgs(key);
  cmd.argv.push_back("git@127.0.0.1");
  cmd.argv.push_back("git-receive-pack 'dan/own.git'");
  auto held = base::Process::Start(Ctx(), cmd, {});
  ASSERT_TRUE(held) << held.error().Text();
  std::string advert;
  auto drain = [&] {
    pollfd p{held->stdout_fd(), POLLIN, 0};
    while (::poll(&p, 1, 0) == 1) {
      char buf[4096];
      const ssize_t n = ::read(held->stdout_fd(), buf, sizeof buf);
      if (n <= 0) return false;
      advert.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  };
  ASSERT_TRUE(testing::WaitFor([&] {
    return drain() && advert.find("report-status") != std::string::npos;
  })) << "the first push holds the user's backend";
  ASSERT_EQ(::write(held->stdin_fd(), "0", 1), 1);

  const std::string work = site.dir.Sub("work");
  testing::Git({"init", "-q", "--initial-branch", "main", work});
  commitFile(work, "README", "hello\n");
  auto waited = site.Git(key, {"push", site.URL(repo), "main"}, work);
  EXPECT_NE(waited.exit_code, 0);
  const std::size_t told =
      waited.err.find("wachten op een vrij git-proces (opgegeven na 10 s waarin er geen vrijkomt)");
  const std::size_t refused = waited.err.find(std::string(kNoBackend));
  EXPECT_NE(told, std::string::npos) << waited.err;
  EXPECT_NE(refused, std::string::npos) << waited.err;
  EXPECT_LT(told, refused) << waited.err;
  EXPECT_TRUE(drain()) << "the holder that sent something kept its backend";
  held->Kill();
  held->Wait();
}

TEST(Authentication, OnlyStoredKeysOfExistingUsersGetIn) {
  SSHSite site;
  store::User ann = site.User("ann");
  store::User gone = site.User("gone");
  std::string annKey = site.Key(ann);
  std::string goneKey = site.Key(gone);
  std::string strangerKey = site.NewKeyFile();
  GatewayDouble gateway;
  site.srv.API = gateway.Func();
  site.Start();

  auto stranger = site.Ssh(strangerKey, "api get user");
  EXPECT_EQ(stranger.exit_code, 255);
  EXPECT_THAT(stranger.err, HasSubstr("Permission denied (publickey)"));

  // The key row stays while its user is gone (as when the user is deleted between the two).
  {
    auto lease = site.db->Acquire(Ctx());
    ASSERT_TRUE(lease);
    ASSERT_TRUE((*lease)->Exec(Ctx(), "PRAGMA foreign_keys=OFF"));
    ASSERT_TRUE((*lease)->Exec(Ctx(), "DELETE FROM users WHERE id = ?", {gone.ID}));
    ASSERT_TRUE((*lease)->Exec(Ctx(), "PRAGMA foreign_keys=ON"));
  }
  auto orphan = site.Ssh(goneKey, "api get user");
  EXPECT_EQ(orphan.exit_code, 255);
  EXPECT_THAT(orphan.out, IsEmpty());

  auto known = site.Ssh(annKey, "api get user");
  EXPECT_EQ(known.exit_code, 0) << known.err;

  // RSA keys sign with SHA-2.
  const std::string rsa = site.dir.Sub("rsa");
  base::Command keygen;
  keygen.argv = {"ssh-keygen", "-q", "-t", "rsa", "-b", "3072", "-N", "", "-f", rsa};
  ASSERT_EQ(testing::RunCommand(keygen).exit_code, 0);
  site.Register(ann, rsa);
  auto viaRSA = site.Ssh(rsa, "api get user");
  EXPECT_EQ(viaRSA.exit_code, 0) << viaRSA.err;

  ASSERT_EQ(gateway.calls().size(), 2u);
  EXPECT_EQ(gateway.calls()[0].user, "ann");
  EXPECT_EQ(gateway.calls()[1].user, "ann");
}

TEST(Session, NoShellTerminalForwardingOrEnvironment) {
  SSHSite site;
  std::string key = site.Key(site.User("ann"));
  GatewayDouble gateway;
  site.srv.API = gateway.Func();
  site.Start();

  auto pty = site.Ssh(key, "", "", {"-tt"});
  EXPECT_EQ(pty.exit_code, 255);
  EXPECT_THAT(pty.err, HasSubstr("PTY allocation request failed"));
  EXPECT_THAT(pty.out, IsEmpty());
  auto shell = site.Ssh(key, "", "", {"-T", "-o", "LogLevel=INFO"});
  EXPECT_EQ(shell.exit_code, 255);
  EXPECT_THAT(shell.err, HasSubstr("shell request failed"));
  EXPECT_THAT(shell.out, IsEmpty());

  auto forward = site.Ssh(key, "", "", {"-W", "127.0.0.1:" + std::to_string(site.port)});
  EXPECT_EQ(forward.exit_code, 255);
  EXPECT_THAT(forward.err, HasSubstr("stdio forwarding failed"));

  auto remote =
      site.Ssh(key, "api get user", "", {"-o", "ExitOnForwardFailure=yes", "-R", "0:127.0.0.1:9"});
  EXPECT_EQ(remote.exit_code, 255);
  EXPECT_THAT(remote.err, HasSubstr("remote port forwarding failed"));

  // An environment request is refused; the command runs all the same.
  auto env = site.Ssh(key, "api get user", "", {"-o", "SetEnv=WENDRIX_ROLE=maintainer"});
  EXPECT_EQ(env.exit_code, 0) << env.err;
  EXPECT_EQ(env.err, "status 200\n");
}

// A stand-in for git: for-each-ref prints a file; receive-pack reports the WENDRIX_ variables
// it sees on its error stream, swallows its input and then runs the given shell lines;
// upload-pack prints its folder.
std::string standInGit(testing::TempDir& dir, const std::string& refs,
                       const std::string& push_lines) {
  std::string path =
      dir.Write("git", "#!/bin/sh\nfor a; do [ \"$a\" = for-each-ref ] && exec cat '" + refs +
                           "'; done\n"
                           // The settings the listener pins come first.
                           "while [ \"$1\" = -c ]; do shift 2; done\n"
                           "case \"$1\" in\n"
                           "receive-pack) env | grep '^WENDRIX_' | "
                           "sed 's/^WENDRIX_PUSH_RECORD=.*/WENDRIX_PUSH_RECORD=(named)/' | "
                           "sort >&2; cat >/dev/null; " +
                           push_lines +
                           " ;;\n"
                           "upload-pack) echo \"upload $2\" ;;\n"
                           "*) exit 99 ;;\n"
                           "esac\n");
  EXPECT_EQ(::chmod(path.c_str(), 0755), 0);
  return path;
}

TEST(GitCommand, PushEnvironmentStatusAndAfterPush) {
  SSHSite site;
  store::User ann = site.User("ann");
  store::User dev = site.User("dev");
  store::Repo repo = site.Repo(ann, "tools", "private", false);
  site.Member(repo, "dev", "developer");
  ASSERT_TRUE(store::AddProtectedTag(*site.db, Ctx(), repo.ID, "v*"));
  std::string key = site.Key(dev);
  const std::string refs = site.dir.Sub("refs");
  const std::string a(40, 'a'), b(40, 'b');
  auto writeRefs = [&](const std::string& id) {
    ASSERT_TRUE(base::WriteFileAtomic(refs, id + " refs/heads/main\n", 0644));
  };
  std::vector<std::pair<RefMap, RefMap>> pushes;
  site.srv.OnPush = [&](const store::Repo&, const store::User&, const RefMap& before,
                        const RefMap& after) { pushes.emplace_back(before, after); };
  ::setenv("WENDRIX_LEAKED", "1", 1);  // Inherited WENDRIX_ variables never reach git.
  site.Start();

  struct Case {
    std::string name, lines;
    int want_exit;
    bool moves;
  };
  // What the hook records when it accepts the push of main from a to b.
  const std::string record =
      "printf '" + a + " " + b + " refs/heads/main\\n' > \"$WENDRIX_PUSH_RECORD\"; ";
  const Case kCases[] = {
      {"refused by the hook", "exit 1", 1, false},
      {"accepted, then refused by git", record + "exit 0", 0, false},
      // git applied the update, as its post-receive hook wrote beside the record, then failed.
      {"failed after moving a ref",
       record + "cp \"$WENDRIX_PUSH_RECORD\" \"${WENDRIX_PUSH_RECORD%/*}/landed\"; printf '" + b +
           " refs/heads/main\\n' > '" + refs + "'; exit 1",
       1, true},
      {"another push moved the ref",
       record + "printf '" + std::string(40, 'c') + " refs/heads/main\\n' > '" + refs + "'; exit 1",
       1, false},
      {"git's own status", "exit 3", 3, false},
      {"ended by a signal", "kill -9 $$", 255, false},
  };
  for (const auto& c : kCases) {
    writeRefs(a);
    pushes.clear();
    site.srv.GitBin = standInGit(site.dir, refs, c.lines);
    auto out = site.Ssh(key, "git-receive-pack 'ann/tools.git'", "pack",
                        {"-o", "SetEnv=WENDRIX_ROLE=maintainer"});
    EXPECT_EQ(out.exit_code, c.want_exit) << c.name << ": " << out.err;
    EXPECT_EQ(out.err,
              "WENDRIX_PROTECTED=main\nWENDRIX_PROTECTED_TAGS=v*\n"
              "WENDRIX_PUSH_RECORD=(named)\nWENDRIX_ROLE=developer\n")
        << c.name;
    if (c.moves) {
      ASSERT_EQ(pushes.size(), 1u) << c.name;
      EXPECT_EQ(pushes[0].first, (RefMap{{"refs/heads/main", a}}));
      EXPECT_EQ(pushes[0].second, (RefMap{{"refs/heads/main", b}}));
    } else {
      EXPECT_TRUE(pushes.empty()) << c.name;
    }
  }
  ::unsetenv("WENDRIX_LEAKED");

  auto fetch = site.Ssh(key, "upload-pack /ann/tools");
  EXPECT_EQ(fetch.exit_code, 0) << fetch.err;
  EXPECT_EQ(fetch.out, "upload " + *gitrepo::Dir(site.storage(), "ann", "tools") + "\n");

  site.srv.GitBin = site.dir.Sub("no-such-git");
  auto missing = site.Ssh(key, "git-upload-pack 'ann/tools.git'");
  EXPECT_EQ(missing.exit_code, 1);
}

// A TCP connection to the listener that says nothing.
int rawConnect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  return fd;
}

// Whether the peer closes the connection within the limit (whatever it sent before).
bool closedWithin(int fd, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  char buf[512];
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return true;
  }
  return false;
}

TEST(Bounds, ConnectionsAuthenticationDeadlineAndSessions) {
  SSHSite site;
  std::string key = site.Key(site.User("ann"));
  GatewayDouble gateway;
  site.srv.API = gateway.Func();
  site.srv.Bounds.max_connections = 1;
  site.srv.Bounds.auth_deadline = std::chrono::seconds(2);
  site.srv.Bounds.max_sessions = 2;
  site.Start();

  // The connection of Start's probe may still hold the one place for a moment.
  int idle = -1;
  ASSERT_TRUE(testing::WaitFor([&] {
    idle = rawConnect(site.port);
    if (!closedWithin(idle, std::chrono::milliseconds(300))) return true;
    ::close(idle);
    return false;
  }));
  // A second connection waits for the place instead of being refused: it gets in once the
  // idle one is cut at its deadline.
  auto second = site.Ssh(key, "api get user");
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_TRUE(closedWithin(idle, std::chrono::seconds(15))) << "no sign-in before the deadline";
  ::close(idle);

  // A client of its own opens sessions on one connection until one is refused. The one place
  // may still be held for a moment by the client that just ended.
  ssh_session s = nullptr;
  unsigned port = static_cast<unsigned>(site.port);
  bool no = false;
  std::string connectError;
  bool connected = testing::WaitFor([&] {
    if (s) ssh_free(s);
    s = ssh_new();
    if (!s) return false;
    ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
    ssh_options_set(s, SSH_OPTIONS_HOST, "127.0.0.1");
    ssh_options_set(s, SSH_OPTIONS_PORT, &port);
    ssh_options_set(s, SSH_OPTIONS_USER, "git");
    if (ssh_connect(s) == SSH_OK) return true;
    connectError = ssh_get_error(s);
    return false;
  });
  if (!connected) {
    if (s) ssh_free(s);
    FAIL() << connectError;
  }
  ssh_key priv = nullptr;
  ASSERT_EQ(ssh_pki_import_privkey_file(key.c_str(), nullptr, nullptr, nullptr, &priv), SSH_OK);
  EXPECT_EQ(ssh_userauth_publickey(s, nullptr, priv), SSH_AUTH_SUCCESS) << ssh_get_error(s);
  ssh_key_free(priv);
  std::vector<ssh_channel> open;
  for (int i = 0; i < 3; ++i) {
    ssh_channel ch = ssh_channel_new(s);
    if (ssh_channel_open_session(ch) != SSH_OK) {
      ssh_channel_free(ch);
      break;
    }
    open.push_back(ch);
  }
  EXPECT_EQ(open.size(), 2u);
  for (ssh_channel ch : open) ssh_channel_free(ch);
  ssh_disconnect(s);
  ssh_free(s);
}

// A TCP connection from the given loopback address that says nothing.
int rawConnectFrom(const char* from, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &local.sin_addr);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  return fd;
}

// Whether the server has closed or reset the connection by now (data it sent does not count).
bool closedNow(int fd) {
  char buf[512];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) continue;
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }
}

// How many of the connections the listener has greeted with its banner: those that hold a
// handshake place.
int greeted(const std::vector<int>& fds) {
  int n = 0;
  for (int fd : fds) {
    char c;
    if (::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0) ++n;
  }
  return n;
}

// One client (a loopback address of another network) holding hundreds of idle connections:
// they wait, none is reset, and another client's ssh call goes through at once, long before
// their deadline.
TEST(Bounds, ManyIdleConnectionsOfOneAddressLeaveOthersRoom) {
  SSHSite site;
  std::string key = site.Key(site.User("ann"));
  GatewayDouble gateway;
  site.srv.API = gateway.Func();
  site.srv.Bounds.auth_deadline = std::chrono::minutes(10);
  site.Start();

  std::vector<int> idle;
  for (int i = 0; i < 300; ++i) idle.push_back(rawConnectFrom("127.0.1.2", site.port));
  // The listener has taken them all in: its handshakes answer with their banner.
  ASSERT_TRUE(testing::WaitFor([&] {
    return greeted(idle) == site.srv.Bounds.max_unauthenticated_per_group;
  })) << "the address holds exactly its share of the handshakes";

  auto call = site.Ssh(key, "api get user", "", {"-o", "ConnectTimeout=60"});
  EXPECT_EQ(call.exit_code, 0) << call.err;
  EXPECT_EQ(call.out, R"({"username":"ann"})");
  int closed = 0;
  for (int fd : idle) closed += closedNow(fd) ? 1 : 0;
  EXPECT_EQ(closed, 0) << "the idle connections wait; none is reset";
  for (int fd : idle) ::close(fd);
}

// A network of many addresses (ten loopback addresses of one /24 here, sixteen idle
// connections each) counts as one client: it holds one share of the handshake places, and a
// clone from another network goes through instead of waiting for their deadline. ssh gives up
// when it is not greeted within a minute.
TEST(Bounds, IdleConnectionsOfOneNetworkLeaveOtherNetworksRoom) {
  SSHSite site;
  store::User ann = site.User("ann");
  store::Repo repo = site.Repo(ann, "tools", "public", false);
  testing::RepoBuilder src(site.dir.Sub("src"));
  src.Write("README", "hello\n");
  src.Commit("first", 1'700'000'000);
  src.Bare(*gitrepo::Dir(site.storage(), ann.Username, repo.Name));
  std::string key = site.Key(ann);
  site.srv.Bounds.auth_deadline = std::chrono::minutes(10);
  site.Start();

  std::vector<int> idle;
  for (int a = 1; a <= 10; ++a) {
    const std::string from = "127.0.5." + std::to_string(a);
    for (int i = 0; i < 16; ++i) idle.push_back(rawConnectFrom(from.c_str(), site.port));
  }
  ASSERT_TRUE(testing::WaitFor(
      [&] { return greeted(idle) >= site.srv.Bounds.max_unauthenticated_per_group; }));

  base::Command clone;
  clone.argv = {"git", "clone", "-q", site.URL(repo), site.dir.Sub("clone")};
  clone.env = testing::GitTestEnv();
  clone.env->Set("GIT_SSH_COMMAND", base::Join(site.SshArgs(key), " ") + " -o ConnectTimeout=60");
  clone.timeout = std::chrono::minutes(3);
  auto out = testing::RunCommand(clone);
  EXPECT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(base::ReadFile(site.dir.Sub("clone/README")).value_or(""), "hello\n");
  EXPECT_EQ(greeted(idle), site.srv.Bounds.max_unauthenticated_per_group)
      << "the network held one share";
  for (int fd : idle) ::close(fd);
}

// Behind a TCP forwarder every client has the forwarder's address. One client's silent
// connections fill that address's share; a client that speaks takes the place of the oldest
// connection that has not sent its SSH version within five seconds, and no other is cut.
TEST(Bounds, SilentConnectionsGiveTheirPlaceToAClientThatSpeaks) {
  SSHSite site;
  std::string key = site.Key(site.User("ann"));
  GatewayDouble gateway;
  site.srv.API = gateway.Func();
  site.srv.Bounds.auth_deadline = std::chrono::minutes(10);
  site.Start();

  std::vector<int> idle;
  for (int i = 0; i < site.srv.Bounds.max_unauthenticated_per_group; ++i)
    idle.push_back(rawConnectFrom("127.0.7.7", site.port));
  ASSERT_TRUE(testing::WaitFor([&] { return greeted(idle) == static_cast<int>(idle.size()); }));

  auto call =
      site.Ssh(key, "api get user", "", {"-o", "BindAddress=127.0.7.7", "-o", "ConnectTimeout=60"});
  EXPECT_EQ(call.exit_code, 0) << call.err;
  EXPECT_EQ(call.out, R"({"username":"ann"})");
  EXPECT_TRUE(closedNow(idle.front())) << "the oldest silent connection made room";
  int closed = 0;
  for (std::size_t i = 1; i < idle.size(); ++i) closed += closedNow(idle[i]) ? 1 : 0;
  EXPECT_EQ(closed, 0) << "no more than the one place was taken";
  for (int fd : idle) ::close(fd);
}

// A bare repository "tools" of the user, public, main holding one commit with README "hello".
store::Repo publicRepo(SSHSite& site, const store::User& owner) {
  store::Repo repo = site.Repo(owner, "tools", "public", false);
  testing::RepoBuilder src(site.dir.Sub("src-" + owner.Username));
  src.Write("README", "hello\n");
  src.Commit("first", 1'700'000'000);
  src.Bare(*gitrepo::Dir(site.storage(), owner.Username, repo.Name));
  return repo;
}

// "ssh -N" with the key: a connection that opens no session. The marker file appears once it
// signed in (ssh runs its local command then).
base::Process holdConnection(SSHSite& site, const std::string& key, const std::string& marker) {
  base::Command cmd;
  cmd.argv = site.SshArgs(key);
  cmd.argv.insert(cmd.argv.begin() + 1,
                  {"-N", "-o", "PermitLocalCommand=yes", "-o", "LocalCommand=touch " + marker});
  cmd.argv.push_back("git@127.0.0.1");
  auto p = base::Process::Start(Ctx(), cmd, {.in = false, .out = false, .err = false});
  EXPECT_TRUE(p) << p.error().Text();
  return std::move(*p);
}

// Whether the process has ended, leaving it to be reaped by its owner.
bool hasEnded(const base::Process& p) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(p.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == p.pid();
}

// One user is served at most their bound of connections at once. One more signs in and waits
// its turn (running nothing), while another user's clone goes through, and is served once one
// of the user's connections ends; past the bound of waiting connections a sign-in is refused
// with a message the client shows.
TEST(Bounds, OneUsersConnectionsBeyondTheirBoundWaitTheirTurn) {
  SSHSite site;
  store::User ann = site.User("ann"), bob = site.User("bob");
  store::Repo repo = publicRepo(site, bob);
  std::string annKey = site.Key(ann), bobKey = site.Key(bob);
  GatewayDouble gateway;
  site.srv.API = gateway.Func();
  site.srv.Bounds.max_per_user = 2;
  site.srv.Bounds.max_waiting_per_user = 1;
  site.Start();

  std::vector<base::Process> held;
  for (int i = 0; i < 2; ++i) {
    std::string marker = site.dir.Sub("signed-in" + std::to_string(i));
    held.push_back(holdConnection(site, annKey, marker));
    ASSERT_TRUE(testing::WaitFor([&] { return base::Exists(marker); }, std::chrono::seconds(60)))
        << "connection " << i << " never signed in";
  }

  // The marker file appears once the third connection signed in.
  const std::string thirdIn = site.dir.Sub("third-signed-in");
  auto third = std::async(std::launch::async, [&] {
    return site.Ssh(annKey, "api get user", "",
                    {"-o", "PermitLocalCommand=yes", "-o", "LocalCommand=touch " + thirdIn});
  });
  ASSERT_TRUE(testing::WaitFor([&] { return base::Exists(thirdIn); }, std::chrono::seconds(60)))
      << "the third connection was not let in to wait";

  auto fourth = site.Ssh(annKey, "api get user", "", {"-o", "LogLevel=INFO"});
  EXPECT_EQ(fourth.exit_code, 255);
  EXPECT_THAT(fourth.err, HasSubstr(std::string(kTooManyWaiting)));

  auto clone = site.Git(bobKey, {"clone", "-q", site.URL(repo), site.dir.Sub("clone")});
  EXPECT_EQ(clone.exit_code, 0) << clone.err;
  EXPECT_EQ(base::ReadFile(site.dir.Sub("clone/README")).value_or(""), "hello\n");
  EXPECT_NE(third.wait_for(std::chrono::seconds(0)), std::future_status::ready)
      << "the waiting connection is not let go";
  EXPECT_EQ(gateway.calls().size(), 0u) << "the waiting connection ran nothing";

  held.front().Kill();
  (void)held.front().Wait();
  base::Output served = third.get();
  EXPECT_EQ(served.exit_code, 0) << served.err;
  EXPECT_EQ(served.out, R"({"username":"ann"})");
  ASSERT_EQ(gateway.calls().size(), 1u);
  for (auto& p : held) p.Kill();
}

// The signed-in connections of all users that wait their turn hold a descriptor each, and their
// sum is bounded. Past it the user with the most waiting gives way, with a message the client
// shows: its newest waiting connection when another user's connection must wait, or its own
// new sign-in. The ones left are served in turn.
TEST(Bounds, WaitingConnectionsOfAllUsersStayWithinTheirBound) {
  SSHSite site;
  store::User ann = site.User("ann"), bob = site.User("bob");
  std::string annKey = site.Key(ann), bobKey = site.Key(bob);
  GatewayDouble gateway;
  site.srv.API = gateway.Func();
  site.srv.Bounds.max_per_user = 1;
  site.srv.Bounds.max_waiting = 2;
  site.Start();

  std::vector<base::Process> held;
  for (const std::string& key : {annKey, bobKey}) {
    std::string marker = site.dir.Sub("held" + std::to_string(held.size()));
    held.push_back(holdConnection(site, key, marker));
    ASSERT_TRUE(testing::WaitFor([&] { return base::Exists(marker); }, std::chrono::seconds(60)));
  }
  // An "api get user" call that waits its turn; its marker appears once it signed in.
  int calls = 0;
  auto waitingCall = [&](const std::string& key) {
    const std::string marker = site.dir.Sub("call" + std::to_string(++calls));
    auto call = std::async(std::launch::async, [&site, key, marker] {
      return site.Ssh(key, "api get user", "",
                      {"-o", "LogLevel=INFO", "-o", "PermitLocalCommand=yes", "-o",
                       "LocalCommand=touch " + marker});
    });
    EXPECT_TRUE(testing::WaitFor([&] { return base::Exists(marker); }, std::chrono::seconds(60)))
        << "call " << calls << " never signed in";
    return call;
  };
  // ann's two waiting connections take the whole bound.
  auto ann1 = waitingCall(annKey);
  auto ann2 = waitingCall(annKey);
  // bob's must wait too: ann, with the most waiting, lets her newest go.
  auto bob1 = waitingCall(bobKey);
  base::Output pushedOut = ann2.get();
  EXPECT_EQ(pushedOut.exit_code, 255);
  EXPECT_THAT(pushedOut.err, HasSubstr(std::string(kTooManyWaitingAll)));
  // Now each waits with one: a further sign-in of ann's is refused.
  auto refused = site.Ssh(annKey, "api get user", "", {"-o", "LogLevel=INFO"});
  EXPECT_EQ(refused.exit_code, 255);
  EXPECT_THAT(refused.err, HasSubstr(std::string(kTooManyWaitingAll)));
  EXPECT_EQ(gateway.calls().size(), 0u) << "the waiting connections ran nothing";

  // The waiting ones are served when their user's connection ends.
  for (auto& p : held) {
    p.Kill();
    (void)p.Wait();
  }
  for (auto* call : {&ann1, &bob1}) {
    base::Output served = call->get();
    EXPECT_EQ(served.exit_code, 0) << served.err;
  }
  EXPECT_EQ(gateway.calls().size(), 2u);
}

// A connection that waits for its turn longer than the bound is let go with a message the
// client shows.
TEST(Bounds, AWaitingConnectionIsLetGoAfterItsWait) {
  SSHSite site;
  store::User ann = site.User("ann");
  std::string key = site.Key(ann);
  GatewayDouble gateway;
  site.srv.API = gateway.Func();
  site.srv.Bounds.max_per_user = 1;
  site.srv.Bounds.turn_wait = std::chrono::seconds(1);
  site.Start();

  std::string marker = site.dir.Sub("signed-in");
  base::Process held = holdConnection(site, key, marker);
  ASSERT_TRUE(testing::WaitFor([&] { return base::Exists(marker); }, std::chrono::seconds(60)));
  auto late = site.Ssh(key, "api get user");
  EXPECT_EQ(late.exit_code, 255);
  EXPECT_THAT(late.err, HasSubstr(std::string(kTurnTooLate)));
  EXPECT_EQ(gateway.calls().size(), 0u);
  held.Kill();
}

// A signed-in connection that opens no session is closed after the idle bound (ssh -N ends by
// itself); one whose session outlasts the bound is not.
TEST(Bounds, ASignedInConnectionWithoutSessionsIsClosed) {
  SSHSite site;
  std::string key = site.Key(site.User("ann"));
  // The gateway answers after a pause longer than the idle bound.
  site.srv.API = [](const base::Context&, const store::User& user, const std::string&,
                    const std::string&, const std::string&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    return APIAnswer{200, R"({"username":")" + user.Username + R"("})"};
  };
  site.srv.Bounds.idle_close = std::chrono::seconds(1);
  site.Start();

  auto slow = site.Ssh(key, "api get user");
  EXPECT_EQ(slow.exit_code, 0) << slow.err;
  EXPECT_EQ(slow.out, R"({"username":"ann"})");

  std::string marker = site.dir.Sub("signed-in");
  base::Process idle = holdConnection(site, key, marker);
  ASSERT_TRUE(testing::WaitFor([&] { return base::Exists(marker); }, std::chrono::seconds(60)));
  // ssh -N never ends by itself: only the server's close ends it.
  auto ended = std::async(std::launch::async, [&] { return idle.Wait(); });
  EXPECT_TRUE(testing::WaitFor(
      [&] { return ended.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
      std::chrono::seconds(60)))
      << "the idle connection is still open";
  idle.Kill();
}

// A client of libssh (the scripted SSH library client) from the given loopback address with
// its key exchange done, signed in with the key when one is given; null (and a test failure)
// when it could not get so far.
ssh_session scriptedClient(int port, const std::string& from, const std::string& key = "") {
  ssh_session s = ssh_new();
  if (s == nullptr) {
    ADD_FAILURE() << "ssh_new";
    return nullptr;
  }
  unsigned portNumber = static_cast<unsigned>(port);
  bool no = false;
  long timeout = 120;
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(s, SSH_OPTIONS_HOST, "127.0.0.1");
  ssh_options_set(s, SSH_OPTIONS_PORT, &portNumber);
  ssh_options_set(s, SSH_OPTIONS_USER, "git");
  ssh_options_set(s, SSH_OPTIONS_BINDADDR, from.c_str());
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout);
  std::string failure;
  if (ssh_connect(s) != SSH_OK) {
    failure = ssh_get_error(s);
  } else if (!key.empty()) {
    ssh_key priv = nullptr;
    if (ssh_pki_import_privkey_file(key.c_str(), nullptr, nullptr, nullptr, &priv) != SSH_OK) {
      failure = "the key does not load";
    } else if (ssh_userauth_publickey(s, nullptr, priv) != SSH_AUTH_SUCCESS) {
      failure = ssh_get_error(s);
    }
    ssh_key_free(priv);
  }
  if (failure.empty()) return s;
  ADD_FAILURE() << from << ": " << failure;
  ssh_free(s);
  return nullptr;
}

// A signed-in connection whose session never asks for a command is as idle as one without a
// session: it is closed after the idle bound.
TEST(Bounds, ASessionThatRunsNoCommandIsIdle) {
  SSHSite site;
  std::string key = site.Key(site.User("ann"));
  site.srv.Bounds.idle_close = std::chrono::seconds(1);
  site.Start();

  ssh_session s = scriptedClient(site.port, "127.0.0.1", key);
  ASSERT_NE(s, nullptr);
  ssh_channel ch = ssh_channel_new(s);
  ASSERT_EQ(ssh_channel_open_session(ch), SSH_OK) << ssh_get_error(s);
  EXPECT_TRUE(testing::WaitFor(
      [&] {
        ssh_channel_poll_timeout(ch, 100, 0);
        return !ssh_is_connected(s) || ssh_channel_is_eof(ch) || ssh_channel_is_closed(ch);
      },
      std::chrono::seconds(30)))
      << "the connection is still open";
  ssh_channel_free(ch);
  ssh_disconnect(s);
  ssh_free(s);
}

// A TCP connection from the given loopback address that sends its SSH version and then
// stalls.
int stallingConnectFrom(const char* from, int port) {
  int fd = rawConnectFrom(from, port);
  const std::string_view version = "SSH-2.0-stalling\r\n";
  EXPECT_EQ(::send(fd, version.data(), version.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(version.size()));
  return fd;
}

// Four networks take every handshake place with connections that sent their version and then
// stall, each network within its share. A clone from a fifth network does not wait for their
// sign-in deadline (ten minutes here, longer than ssh waits to be greeted): the connections
// longest in the handshake give their places up.
TEST(Bounds, StallingConnectionsOfFourNetworksGiveWayToAWaitingClone) {
  SSHSite site;
  store::User ann = site.User("ann");
  store::Repo repo = publicRepo(site, ann);
  std::string key = site.Key(ann);
  site.srv.Bounds.auth_deadline = std::chrono::minutes(10);
  site.Start();

  const int perNetwork = site.srv.Bounds.max_unauthenticated / 4;
  std::vector<int> stalling;
  for (int n = 1; n <= 4; ++n) {
    const std::string from = "127.0.1" + std::to_string(n) + ".1";
    for (int i = 0; i < perNetwork; ++i)
      stalling.push_back(stallingConnectFrom(from.c_str(), site.port));
  }
  ASSERT_TRUE(testing::WaitFor([&] { return greeted(stalling) == 4 * perNetwork; }))
      << "the four networks hold every handshake place";

  base::Command clone;
  clone.argv = {"git", "clone", "-q", site.URL(repo), site.dir.Sub("clone")};
  clone.env = testing::GitTestEnv();
  clone.env->Set("GIT_SSH_COMMAND", base::Join(site.SshArgs(key), " ") + " -o ConnectTimeout=60");
  clone.timeout = std::chrono::minutes(3);
  auto out = testing::RunCommand(clone);
  EXPECT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(base::ReadFile(site.dir.Sub("clone/README")).value_or(""), "hello\n");
  int closed = 0;
  for (int fd : stalling) closed += closedNow(fd) ? 1 : 0;
  EXPECT_GE(closed, 1) << "a stalling connection made room";
  for (int fd : stalling) ::close(fd);
}

// Clients that keep sending without getting anywhere take every handshake place from four
// networks, each within its share: raw connections that trickle their version line a byte at a
// time and never end it, scripted clients that finish the key exchange and then send only
// IGNORE messages, or scripted clients that finish the key exchange and then ask to sign in
// without a key ("none") every second, which the server answers each time. A clone from a fifth
// network does not wait for their sign-in deadline (ten minutes here, longer than ssh waits to be
// greeted): steps toward a session count, not bytes either side sends, so they give their places
// up.
TEST(Bounds, ClientsThatMakeNoProgressGiveWayToAWaitingClone) {
  enum class Mode { kTrickle, kIgnore, kNone };
  for (const Mode mode : {Mode::kTrickle, Mode::kIgnore, Mode::kNone}) {
    const bool trickle = mode == Mode::kTrickle;
    SCOPED_TRACE(trickle                 ? "version lines trickling in"
                 : mode == Mode::kIgnore ? "IGNORE messages after the key exchange"
                                         : "sign-in requests without a key after the key exchange");
    SSHSite site;
    store::User ann = site.User("ann");
    store::Repo repo = publicRepo(site, ann);
    std::string key = site.Key(ann);
    site.srv.Bounds.auth_deadline = std::chrono::minutes(10);
    site.Start();

    // Every connection keeps sending from its start: a byte of its version line every 1.5 s,
    // or an IGNORE message or a sign-in request every second.
    const auto pace = trickle ? std::chrono::milliseconds(1500) : std::chrono::seconds(1);
    std::vector<int> raw;
    std::vector<ssh_session> scripted;
    auto talk = [&] {
      for (int fd : raw) (void)::send(fd, "x", 1, MSG_NOSIGNAL);
      for (ssh_session s : scripted) {
        if (mode == Mode::kIgnore) {
          (void)ssh_send_ignore(s, "still here");
        } else {
          (void)ssh_userauth_none(s, nullptr);  // Answered, and refused.
        }
      }
    };
    auto lastTalk = std::chrono::steady_clock::now();
    const int perNetwork = site.srv.Bounds.max_unauthenticated / 4;
    for (int n = 1; n <= 4; ++n) {
      const std::string from = "127.0.3" + std::to_string(n) + ".1";
      for (int i = 0; i < perNetwork; ++i) {
        if (trickle) {
          raw.push_back(rawConnectFrom(from.c_str(), site.port));
          EXPECT_EQ(::send(raw.back(), "SSH-2.0-", 8, MSG_NOSIGNAL), 8);
        } else if (ssh_session s = scriptedClient(site.port, from)) {
          scripted.push_back(s);
        }
        if (std::chrono::steady_clock::now() - lastTalk >= pace) {
          talk();
          lastTalk = std::chrono::steady_clock::now();
        }
      }
    }
    if (trickle) {
      ASSERT_TRUE(testing::WaitFor([&] { return greeted(raw) == 4 * perNetwork; }))
          << "the four networks hold every handshake place";
    } else {
      ASSERT_EQ(scripted.size(), static_cast<std::size_t>(4 * perNetwork));
    }
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;
    std::thread sender([&] {
      std::unique_lock lock(mu);
      do talk();
      while (!cv.wait_for(lock, pace, [&] { return stop; }));
    });

    base::Command clone;
    clone.argv = {"git", "clone", "-q", site.URL(repo), site.dir.Sub("clone")};
    clone.env = testing::GitTestEnv();
    clone.env->Set("GIT_SSH_COMMAND", base::Join(site.SshArgs(key), " ") +
                                          " -o ConnectTimeout=60 -o BindAddress=127.0.40.1");
    clone.timeout = std::chrono::minutes(3);
    auto out = testing::RunCommand(clone);
    {
      std::lock_guard lock(mu);
      stop = true;
    }
    cv.notify_all();
    sender.join();
    EXPECT_EQ(out.exit_code, 0) << out.err;
    EXPECT_EQ(base::ReadFile(site.dir.Sub("clone/README")).value_or(""), "hello\n");
    int closed = 0;
    for (int fd : raw) closed += closedNow(fd) ? 1 : 0;
    for (ssh_session s : scripted) closed += closedNow(ssh_get_fd(s)) ? 1 : 0;
    EXPECT_GE(closed, 1) << "a connection that made no progress made room";
    for (int fd : raw) ::close(fd);
    for (ssh_session s : scripted) ssh_free(s);
  }
}

// One user's 200 clones at once from one address (a build farm on one account): the ones beyond
// the handshake places and beyond the user's connections wait their turn and all succeed, and
// another user's clone from the same address is served meanwhile.
TEST(Bounds, TwoHundredParallelClonesOfOneUserAllSucceed) {
  SSHSite site;
  store::User ann = site.User("ann"), bob = site.User("bob");
  store::Repo repo = site.Repo(ann, "tools", "public", false);
  testing::RepoBuilder src(site.dir.Sub("src"));
  for (int i = 0; i < 20; ++i) src.Write("file" + std::to_string(i) + ".txt", std::string(i, 'x'));
  src.Commit("files", 1'700'000'000);
  src.Bare(*gitrepo::Dir(site.storage(), ann.Username, repo.Name));
  std::string key = site.Key(ann), bobKey = site.Key(bob);
  site.Start();

  base::Env env = testing::GitTestEnv();
  env.Set("GIT_SSH_COMMAND", base::Join(site.SshArgs(key), " "));
  std::vector<base::Process> clones;
  for (int i = 0; i < 200; ++i) {
    base::Command cmd;
    cmd.argv = {"sh", "-c", "exec git clone -q \"$0\" \"$1\" 2>\"$1.err\"", site.URL(repo),
                site.dir.Sub("clone" + std::to_string(i))};
    cmd.env = env;
    auto p = base::Process::Start(Ctx(), cmd, {.in = false, .out = false, .err = false});
    ASSERT_TRUE(p) << p.error().Text();
    clones.push_back(std::move(*p));
  }
  auto other = site.Git(bobKey, {"clone", "-q", site.URL(repo), site.dir.Sub("bob")});
  EXPECT_EQ(other.exit_code, 0) << other.err;
  EXPECT_TRUE(base::Exists(site.dir.Sub("bob/file19.txt")));
  int failed = 0;
  std::string errors;
  for (std::size_t i = 0; i < clones.size(); ++i) {
    base::Output out = clones[i].Wait();
    if (!out.ok()) {
      ++failed;
      if (errors.size() < 2000)
        errors += base::ReadFile(site.dir.Sub("clone" + std::to_string(i) + ".err")).value_or("");
    }
  }
  EXPECT_EQ(failed, 0) << errors;
  EXPECT_TRUE(base::Exists(site.dir.Sub("clone199/file19.txt")));
}

// One user's 270 signed-in connections that run nothing, more than the listener serves at once:
// the user's bound of them are served, the others wait holding no place, none is refused, and
// another user's clone from the same address goes through.
TEST(Bounds, IdleConnectionsOfOneUserBlockNobody) {
  SSHSite site;
  store::User ann = site.User("ann"), bob = site.User("bob");
  store::Repo repo = publicRepo(site, bob);
  std::string annKey = site.Key(ann), bobKey = site.Key(bob);
  // Nothing is closed for being idle while the test looks.
  site.srv.Bounds.idle_close = std::chrono::minutes(10);
  site.Start();

  constexpr int kIdle = 270;
  ASSERT_GT(kIdle, site.srv.Bounds.max_connections);
  std::vector<base::Process> idle;
  std::vector<std::string> markers;
  for (int i = 0; i < kIdle; ++i) {
    markers.push_back(site.dir.Sub("signed-in" + std::to_string(i)));
    idle.push_back(holdConnection(site, annKey, markers.back()));
  }
  ASSERT_TRUE(
      testing::WaitFor([&] { return std::all_of(markers.begin(), markers.end(), base::Exists); },
                       std::chrono::minutes(3)))
      << "every connection signs in";

  auto clone = site.Git(bobKey, {"clone", "-q", site.URL(repo), site.dir.Sub("clone")});
  EXPECT_EQ(clone.exit_code, 0) << clone.err;
  EXPECT_EQ(base::ReadFile(site.dir.Sub("clone/README")).value_or(""), "hello\n");
  int ended = 0;
  for (const auto& p : idle) ended += hasEnded(p) ? 1 : 0;
  EXPECT_EQ(ended, 0) << "none of the user's connections was refused";
  for (auto& p : idle) p.Kill();
}

TEST(Lifecycle, TheContextClosesTheListenerAndCutsWhatOutlastsTheDrain) {
  SSHSite site;
  store::User ann = site.User("ann");
  site.Repo(ann, "tools", "private", false);
  std::string key = site.Key(ann);
  const std::string pidFile = site.dir.Sub("pid");
  const std::string finished = site.dir.Sub("finished");
  // A git that takes two minutes and then says so.
  std::string git = site.dir.Write("slow-git", "#!/bin/sh\necho $$ > '" + pidFile +
                                                   "'.tmp && mv '" + pidFile + "'.tmp '" + pidFile +
                                                   "'\nsleep 120\ntouch '" + finished + "'\n");
  ASSERT_EQ(::chmod(git.c_str(), 0755), 0);
  site.srv.GitBin = git;
  site.srv.Bounds.drain = std::chrono::milliseconds(300);
  site.Start();

  base::Command cmd;
  cmd.argv = site.SshArgs(key);
  cmd.argv.push_back("git@127.0.0.1");
  cmd.argv.push_back("git-upload-pack 'ann/tools.git'");
  auto client = base::Process::Start(Ctx(), cmd, {});
  ASSERT_TRUE(client) << client.error().Text();
  ASSERT_TRUE(testing::WaitFor([&] { return base::Exists(pidFile); }));
  pid_t gitPid = std::stoi(base::ReadFile(pidFile).value_or("0"));
  ASSERT_GT(gitPid, 0);

  EXPECT_TRUE(site.Stop());
  EXPECT_FALSE(testing::PortAnswers(site.port));
  EXPECT_EQ(::kill(gitPid, 0), -1) << "git was ended with its connection";
  EXPECT_FALSE(base::Exists(finished)) << "the stop waited for git to finish";
  EXPECT_NE(client->Wait().exit_code, 0);
}

TEST(Lifecycle, RunFailsOnAnUnusableHostKeyOrAddress) {
  SSHSite site;
  ASSERT_TRUE(base::MakeDirs(site.dir.Sub("state/ssh"), 0700));
  ASSERT_TRUE(base::WriteFileAtomic(site.srv.HostKey, "garbage\n", 0600));
  auto bad = site.srv.Run(Ctx());
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Text(), HasSubstr("host_ed25519"));
  EXPECT_EQ(base::ReadFile(site.srv.HostKey).value_or(""), "garbage\n");

  // The address is taken by a listener of another.
  SSHSite other;
  int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(other.port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  auto unbound = other.srv.Run(Ctx());
  ::close(taken);
  ASSERT_FALSE(unbound);
  EXPECT_THAT(unbound.error().Text(), HasSubstr("ssh: listen 127.0.0.1:"));
}

}  // namespace
}  // namespace wendrix::sshd
