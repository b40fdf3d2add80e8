// Fixture of the listener tests: a state folder, a store opened on it with users, keys and
// repositories made directly, the listener running in this process on a free loopback port,
// and the real OpenSSH client (and git) run against it without the machine's configuration.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/exec.h"
#include "base/files.h"
#include "base/strings.h"
#include "gitrepo/bare.h"
#include "sshd/sshd.h"
#include "sshkey/sshkey.h"
#include "store/members.h"
#include "store/repos.h"
#include "store/sshkeys.h"
#include "store/store.h"
#include "store/users.h"
#include "support/gitfixture.h"
#include "support/serveproc.h"
#include "support/sshclient.h"
#include "support/testutil.h"

namespace wendrix::sshd {

inline base::Context Ctx() { return base::Context::Background(); }

class SSHSite {
 public:
  SSHSite() {
    EXPECT_TRUE(base::MakeDirs(dir.Sub("state"), 0750));
    EXPECT_TRUE(base::MakeDirs(storage(), 0755));
    auto key = base::RandomBytes(32);
    EXPECT_TRUE(key);
    auto opened = store::Store::Open(dir.Sub("state/wendrix.db"), *key);
    EXPECT_TRUE(opened) << opened.error().Text();
    if (opened) db = std::move(*opened);
    srv.Listen = "127.0.0.1:" + std::to_string(port);
    srv.Store = db.get();
    srv.GitBin = "git";
    srv.HostKey = dir.Sub("state/ssh/host_ed25519");
    srv.SetStorage(storage());
  }
  ~SSHSite() {
    Stop();
    if (db) (void)db->Close();
  }

  std::string storage() const { return dir.Sub("storage"); }

  store::User User(const std::string& name) {
    auto u = store::UpsertUser(*db, Ctx(), ++authID_, name, "", false);
    EXPECT_TRUE(u) << u.error().Text();
    return u ? *u : store::User{};
  }
  // A new Ed25519 client key registered for the user; its private key file.
  std::string Key(const store::User& u) { return Register(u, NewKeyFile()); }
  // Registers the key pair at path (path + ".pub" holds the public key) for the user.
  std::string Register(const store::User& u, const std::string& path) {
    auto parsed = sshkey::ParseAuthorizedKey(base::ReadFile(path + ".pub").value_or(""));
    EXPECT_TRUE(parsed);
    auto added = store::AddSSHKey(*db, Ctx(), u.ID, "test", parsed->PublicKey, parsed->Fingerprint);
    EXPECT_TRUE(added) << added.error().Text();
    return path;
  }
  // A new client key that nobody registered.
  std::string NewKeyFile() {
    std::string path = dir.Sub("key" + std::to_string(++keys_));
    testing::MakeClientKey(path);
    return path;
  }
  // The row and, when asked, its bare repository with the hook of this build's wendrix.
  store::Repo Repo(const store::User& owner, const std::string& name, const std::string& visibility,
                   bool bare = true) {
    auto r = store::CreateRepo(*db, Ctx(), store::RepoOwner::kUser, owner.ID, name, "", "main", visibility);
    EXPECT_TRUE(r) << r.error().Text();
    if (!r) return {};
    if (bare) {
      auto made = gitrepo::Init("git", *gitrepo::Dir(storage(), r->OwnerPath, r->Name), "main",
                                testing::WendrixBinary());
      EXPECT_TRUE(made) << made.error().Text();
    }
    return *r;
  }
  void Member(const store::Repo& r, const std::string& name, const std::string& role) {
    auto st = store::SetMember(*db, Ctx(), store::ScopeKind::kRepo, r.ID, name, role);
    EXPECT_TRUE(st) << st.error().Text();
  }

  // Runs the listener on a task and waits until it listens.
  void Start() {
    auto [ctx, cancel] = base::WithCancel(Ctx());
    cancel_ = cancel;
    runner_ = std::thread([this, ctx = ctx] { ran_ = srv.Run(ctx); });
    ASSERT_TRUE(testing::WaitFor([&] { return testing::PortAnswers(port); }));
  }
  // Ends the listener's context and waits for Run; its result.
  Status Stop() {
    if (!runner_.joinable()) return ran_;
    cancel_();
    runner_.join();
    return ran_;
  }

  // ssh with only the given key and nothing of the machine's; the remote command is one
  // argument, sent as written.
  std::vector<std::string> SshArgs(const std::string& key) const {
    return testing::SshClientArgs(key, port);
  }
  base::Output Ssh(const std::string& key, const std::string& command,
                   const std::string& input = "", const std::vector<std::string>& options = {}) {
    base::Command cmd;
    cmd.argv = SshArgs(key);
    // ssh keeps the first value of an option: the extra ones go first.
    cmd.argv.insert(cmd.argv.begin() + 1, options.begin(), options.end());
    cmd.argv.push_back("git@127.0.0.1");
    if (!command.empty()) cmd.argv.push_back(command);
    cmd.input = input;
    cmd.timeout = std::chrono::minutes(2);
    return testing::RunCommand(cmd);
  }
  // The git client with GIT_SSH_COMMAND using the key; the URL of a repository.
  base::Output Git(const std::string& key, const std::vector<std::string>& args,
                   const std::string& in_dir = "") {
    base::Command cmd;
    cmd.argv = {"git"};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.env = testing::GitTestEnv();
    cmd.env->Set("GIT_SSH_COMMAND", base::Join(SshArgs(key), " "));
    cmd.dir = in_dir;
    cmd.timeout = std::chrono::minutes(2);
    return testing::RunCommand(cmd);
  }
  std::string URL(const store::Repo& r) const {
    return "ssh://git@127.0.0.1:" + std::to_string(port) + "/" + r.FullPath() + ".git";
  }

  testing::TempDir dir;
  int port = testing::FreePort();
  std::unique_ptr<store::Store> db;
  Server srv;

 private:
  std::int64_t authID_ = 0;
  int keys_ = 0;
  base::CancelFunc cancel_;
  std::thread runner_;
  Status ran_;
};

}  // namespace wendrix::sshd
