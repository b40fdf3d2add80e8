// Fixture for the git transport tests: a state folder with its instance key and a store opened
// directly to make users, repositories (row and bare repository on the storage path),
// memberships and tokens, then the real wendrix serve on a free loopback port, and the real
// git client run against it without the machine's git configuration.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "base/exec.h"
#include "base/files.h"
#include "base/strings.h"
#include "gitrepo/bare.h"
#include "http/form.h"
#include "sshkey/sshkey.h"
#include "store/members.h"
#include "store/repos.h"
#include "store/sessions.h"
#include "store/sshkeys.h"
#include "store/store.h"
#include "store/tokens.h"
#include "store/users.h"
#include "support/gitfixture.h"
#include "support/serveproc.h"
#include "support/sshclient.h"
#include "support/testutil.h"

namespace wendrix::e2e {

inline base::Context Ctx() { return base::Context::Background(); }

class GitSite {
 public:
  GitSite() {
    EXPECT_TRUE(base::MakeDirs(state(), 0750));
    EXPECT_TRUE(base::MakeDirs(storage(), 0755));
    EXPECT_TRUE(base::MakeDirs(dir.Sub("home"), 0755));
    auto key = base::RandomBytes(32);
    EXPECT_TRUE(key);
    EXPECT_TRUE(base::WriteFileExclusive(state() + "/secret.key", *key, 0600));
    configText_ = "base_url: http://127.0.0.1:" + std::to_string(port) +
                  "\nlisten: 127.0.0.1:" + std::to_string(port) + "\nstate_path: " + state() +
                  "\nstorage_path: " + storage() + "\nauth:\n  mode: dev\n  dev_user: rix\n";
    config = dir.Write("config.yml", configText_);
    auto opened = store::Store::Open(state() + "/wendrix.db", *key);
    EXPECT_TRUE(opened) << opened.error().Text();
    if (opened) db = std::move(*opened);
  }
  ~GitSite() {
    if (server) {
      server->Signal(SIGTERM);
      server->WaitExit(std::chrono::seconds(20));
    }
    if (db) (void)db->Close();
  }

  std::string state() const { return dir.Sub("state"); }
  std::string storage() const { return dir.Sub("storage"); }

  store::User User(const std::string& name) {
    auto u = store::UpsertUser(*db, Ctx(), ++authID_, name, "", false);
    EXPECT_TRUE(u) << u.error().Text();
    return u ? *u : store::User{};
  }
  // The row and its bare repository with the hook that runs this build's wendrix.
  store::Repo Repo(const store::User& owner, const std::string& name,
                   const std::string& visibility) {
    auto r = store::CreateRepo(*db, Ctx(), store::RepoOwner::kUser, owner.ID, name, "", "main",
                               visibility);
    EXPECT_TRUE(r) << r.error().Text();
    if (!r) return {};
    auto made = gitrepo::Init("git", Bare(*r), "main", testing::WendrixBinary());
    EXPECT_TRUE(made) << made.error().Text();
    return *r;
  }
  std::string Bare(const store::Repo& r) const {
    return *gitrepo::Dir(storage(), r.OwnerPath, r.Name);
  }
  void Member(const store::Repo& r, const std::string& name, const std::string& role) {
    auto st = store::SetMember(*db, Ctx(), store::ScopeKind::kRepo, r.ID, name, role);
    EXPECT_TRUE(st) << st.error().Text();
  }
  std::string Token(const store::User& u, const std::string& scopes = "api") {
    auto t = store::IssueToken(*db, Ctx(), u.ID, store::TokenRequest{"git", scopes, {}});
    EXPECT_TRUE(t) << t.error().Text();
    return t ? t->Token : "";
  }

  // Turns the SSH listener on, on a free port of its own, for the next Start; extra is more
  // configuration text.
  void EnableSSH(const std::string& extra = "") {
    sshPort = testing::FreePort();
    config = dir.Write("config.yml", configText_ + "ssh:\n  enabled: true\n  listen: 127.0.0.1:" +
                                         std::to_string(sshPort) + "\n" + extra);
  }
  // A new client key registered for the user; its private key file.
  std::string SSHKey(const store::User& u) {
    std::string path = dir.Sub("key-" + u.Username + std::to_string(++keys_));
    testing::MakeClientKey(path);
    auto parsed = sshkey::ParseAuthorizedKey(base::ReadFile(path + ".pub").value_or(""));
    EXPECT_TRUE(parsed);
    if (!parsed) return path;
    auto added = store::AddSSHKey(*db, Ctx(), u.ID, "test", parsed->PublicKey, parsed->Fingerprint);
    EXPECT_TRUE(added) << added.error().Text();
    return path;
  }
  std::string SSHURL(const store::Repo& r) const {
    return "ssh://git@127.0.0.1:" + std::to_string(sshPort) + "/" + r.FullPath() + ".git";
  }

  // Adds lines to the configuration before Start.
  void AddConfig(const std::string& yaml) {
    EXPECT_TRUE(base::WriteFileAtomic(config, base::ReadFile(config).value_or("") + yaml, 0644));
  }

  // Starts wendrix serve with the given variables added to the test's environment (whose
  // WENDRIX_ variables are left out), and waits until it listens.
  void StartWith(const std::map<std::string, std::string>& extra) {
    base::Env e = base::Env::FromProcess();
    for (const auto& [k, v] : extra) e.Set(k, v);
    Start(std::move(e));
  }
  // Starts wendrix serve with the environment and waits until it listens.
  void Start(base::Env env = base::Env::FromProcess()) {
    std::vector<std::string> argv = launcher;
    argv.insert(argv.end(), {testing::WendrixBinary(), "serve", "--config", config});
    server = testing::Running::Start(argv, std::move(env));
    ASSERT_TRUE(server);
    ASSERT_TRUE(server->WaitLog("msg=\"Wendrix luistert\"")) << server->Out() << server->Err();
  }

  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }
  // The repository's URL with a user name and a token as password.
  std::string URL(const store::Repo& r, const std::string& user = "",
                  const std::string& token = "") const {
    std::string creds = user.empty() && token.empty() ? "" : user + ":" + token + "@";
    return "http://" + creds + "127.0.0.1:" + std::to_string(port) + "/" + r.FullPath() + ".git";
  }

  // Runs the git client with a home of its own, no configuration from the machine and no
  // prompts; the outcome is the caller's to judge.
  base::Output Git(const std::vector<std::string>& args, const std::string& in_dir = "") {
    base::Command cmd;
    cmd.argv = {"git"};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.env = testing::GitTestEnv();
    cmd.env->Set("HOME", dir.Sub("home"));
    cmd.env->Set("GIT_TERMINAL_PROMPT", "0");
    cmd.env->Set("GIT_ASKPASS", "/bin/false");
    cmd.dir = in_dir;
    cmd.timeout = std::chrono::minutes(5);
    auto out = base::Run(Ctx(), cmd);
    EXPECT_TRUE(out) << out.error().Text();
    return out ? *out : base::Output{};
  }
  // Runs the git client as Git does, reaching the SSH listener through the real OpenSSH client
  // with only the private key file key.
  base::Output GitOverSSH(const std::string& key, const std::vector<std::string>& args,
                          const std::string& in_dir = "") {
    base::Command cmd;
    cmd.argv = {"git"};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.env = testing::GitTestEnv();
    cmd.env->Set("HOME", dir.Sub("home"));
    cmd.env->Set("GIT_SSH_COMMAND", base::Join(testing::SshClientArgs(key, sshPort), " "));
    cmd.dir = in_dir;
    cmd.timeout = std::chrono::minutes(5);
    return testing::RunCommand(cmd);
  }
  // Waits until the server has done the work after every push it answered (fork mirrors,
  // merge requests, events): its journal of queued pushes in the state folder holds none.
  bool PushesProcessed(std::chrono::seconds limit = std::chrono::seconds(180)) {
    return testing::WaitFor(
        [&] {
          auto names = base::ListDir(state() + "/pushes");
          if (!names) return true;
          for (const std::string& name : *names)
            if (name.ends_with(".push")) return false;
          return true;
        },
        limit);
  }
  // The id a ref of the bare repository names, or empty.
  std::string Rev(const store::Repo& r, const std::string& ref) {
    auto out = Git({"-C", Bare(r), "rev-parse", "--verify", "-q", ref});
    return base::Trim(out.out);
  }

  testing::TempDir dir;
  int port = testing::FreePort();
  int sshPort = 0;  // Set by EnableSSH.
  std::string config;
  // A program that runs serve (as prlimit and its options do), or none.
  std::vector<std::string> launcher;
  std::unique_ptr<store::Store> db;
  std::unique_ptr<testing::Running> server;

 private:
  std::int64_t authID_ = 0;
  int keys_ = 0;
  std::string configText_;
};

// Writes size bytes that do not compress (a fixed pseudo-random sequence per seed).
inline void WriteRandomFile(const std::string& path, std::size_t size, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::string data(size, '\0');
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    std::uint64_t v = gen();
    std::memcpy(&data[i], &v, 8);
  }
  EXPECT_TRUE(base::WriteFileAtomic(path, data, 0644));
}

// Commits everything in the work tree with message and answers the new commit's id.
inline std::string CommitAll(GitSite& site, const std::string& work, const std::string& message) {
  EXPECT_EQ(site.Git({"add", "-A"}, work).exit_code, 0);
  auto c = site.Git({"commit", "-q", "-m", message}, work);
  EXPECT_EQ(c.exit_code, 0) << c.err << message;
  return base::Trim(site.Git({"rev-parse", "HEAD"}, work).out);
}

// Writes name with content in the work tree and commits everything with message.
inline std::string CommitFile(GitSite& site, const std::string& work, const std::string& name,
                              const std::string& content, const std::string& message) {
  EXPECT_TRUE(base::WriteFileAtomic(work + "/" + name, content, 0644));
  return CommitAll(site, work, message);
}

// curl's answer to a GET: the status, the headers (lower-case names) and the body.
struct CurlAnswer {
  int code = 0;
  std::string headers;
  std::string body;
};
// Its time limit only keeps a server that hangs from holding the test until ctest's limit; no
// answer is expected to come near it, however loaded the machine.
inline CurlAnswer Curl(const std::string& url, const std::vector<std::string>& extra = {}) {
  testing::TempDir tmp;
  base::Command cmd;
  cmd.argv = {"curl",       "-sS", "--max-time", "300", "-D",
              tmp.Sub("h"), "-o",  tmp.Sub("b"), "-w",  "%{http_code}"};
  cmd.argv.insert(cmd.argv.end(), extra.begin(), extra.end());
  cmd.argv.push_back(url);
  auto out = base::Run(Ctx(), cmd);
  CurlAnswer a;
  if (!out || !out->ok()) {
    ADD_FAILURE() << "curl " << url << ": " << (out ? out->err : out.error().Text());
    return a;
  }
  a.code = std::stoi(out->out);
  a.headers = base::ReadFile(tmp.Sub("h")).value_or("");
  a.body = base::ReadFile(tmp.Sub("b")).value_or("");
  return a;
}

// The value of the answer's header name (any case), or empty when it has none.
inline std::string CurlHeader(const CurlAnswer& a, const std::string& name) {
  for (const std::string& line : base::Split(a.headers, "\r\n")) {
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (base::ToLower(line.substr(0, colon)) == base::ToLower(name))
      return base::Trim(line.substr(colon + 1));
  }
  return "";
}

// The one-shot message cookie of that name ("wendrix_notice", "wendrix_error") an answer set,
// unescaped; "" when it set none.
inline std::string OneShot(const CurlAnswer& a, const std::string& name) {
  for (const std::string& line : base::Split(a.headers, "\r\n")) {
    if (!base::ToLower(line).starts_with("set-cookie:")) continue;
    std::string v = base::Trim(line.substr(11));
    if (!v.starts_with(name + "=")) continue;
    v = v.substr(name.size() + 1);
    v = v.substr(0, v.find(';'));
    if (v.empty()) continue;
    return http::QueryUnescape(v).value_or(v);
  }
  return "";
}
inline std::string NoticeOf(const CurlAnswer& a) { return OneShot(a, "wendrix_notice"); }
inline std::string ErrorOf(const CurlAnswer& a) { return OneShot(a, "wendrix_error"); }

// A signed-in session of the user made in the store: the cookie argument for curl
// ("wendrix_session=…") and the form token.
struct WebSession {
  std::string cookie;
  std::string csrf;
};
inline WebSession SessionOf(GitSite& site, const store::User& u) {
  auto s = store::CreateSession(*site.db, Ctx(), u.ID, "tok", base::Now() + std::chrono::hours(24));
  EXPECT_TRUE(s) << s.error().Text();
  if (!s) return {};
  return {"wendrix_session=" + s->ID, s->CSRF};
}

// Posts the form as the user, the form token added, from a file, since a body may be larger
// than one command-line argument may hold.
inline CurlAnswer PostForm(GitSite& site, const store::User& u, const std::string& path,
                           const std::vector<std::pair<std::string, std::string>>& form) {
  WebSession session = SessionOf(site, u);
  http::Values v;
  v.Add("csrf", session.csrf);
  for (const auto& [k, val] : form) v.Add(k, val);
  testing::TempDir tmp;
  EXPECT_TRUE(base::WriteFileAtomic(tmp.Sub("form"), v.Encode(), 0600));
  return Curl(site.URL(path), {"-b", session.cookie, "--data-binary", "@" + tmp.Sub("form"), "-H",
                               "Content-Type: application/x-www-form-urlencoded"});
}

}  // namespace wendrix::e2e
