// The pre-receive hook end to end: real pushes into a repository made by Init, whose hook
// starts the built wendrix binary, with the environment PushEnv gives the receiving git.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <optional>
#include <thread>

#include "base/files.h"
#include "base/strings.h"
#include "gitrepo/bare.h"
#include "gitrepo/namelease.h"
#include "gitrepo/read.h"
#include "store/patterns.h"
#include "support/gitfixture.h"
#include "support/testutil.h"

namespace wendrix::gitrepo {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class HookPush : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = *Dir(tmp_.Sub("data"), "team", "site");
    auto st = Init("git", dir_, "main", testing::WendrixBinary());
    ASSERT_TRUE(st) << st.error().Text();
    work_.Write("README.md", "one\n");
    work_.Commit("one", 1700000000);
  }

  // git push from the work repository with the push environment of the role; inherited
  // WENDRIX_ variables never reach it.
  base::Output push(const std::string& role, const std::vector<std::string>& refspecs,
                    const std::vector<std::string>& protected_branches = {"main"},
                    const std::vector<std::string>& protected_tags = {"v*"}) {
    base::Command cmd;
    cmd.argv = {"git", "push", "--porcelain", dir_};
    cmd.argv.insert(cmd.argv.end(), refspecs.begin(), refspecs.end());
    cmd.env = PushEnv(role, protected_branches, protected_tags, testing::GitTestEnv());
    cmd.dir = work_.work();
    cmd.timeout = std::chrono::seconds(60);
    auto out = base::Run(base::Context::Background(), cmd);
    EXPECT_TRUE(out) << out.error().Text();
    return out ? *out : base::Output{};
  }

  std::unordered_map<std::string, std::string> refs() {
    auto r = Refs(base::Context::Background(), "git", dir_);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : std::unordered_map<std::string, std::string>{};
  }

  testing::TempDir tmp_;
  std::string dir_;
  testing::RepoBuilder work_{tmp_.Sub("work")};
};

TEST_F(HookPush, ProtectedBranchNeedsAMaintainer) {
  auto first = push("maintainer", {"HEAD:refs/heads/main"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  std::string one = work_.RevParse("HEAD");
  EXPECT_EQ(refs().at("refs/heads/main"), one);

  work_.Write("README.md", "two\n");
  std::string two = work_.Commit("two", 1700000100);
  auto before = refs();
  auto dev = push("developer", {"HEAD:refs/heads/main"});
  EXPECT_NE(dev.exit_code, 0);
  EXPECT_THAT(dev.err, HasSubstr("branch main is protected; only a maintainer may change it"));
  EXPECT_EQ(refs(), before);

  // A developer may write unprotected branches, in the same push or alone.
  auto topic = push("developer", {"HEAD:refs/heads/topic"});
  EXPECT_EQ(topic.exit_code, 0) << topic.err;
  EXPECT_EQ(refs().at("refs/heads/topic"), two);

  // One refused update refuses the whole push.
  auto mixed = push("developer", {"HEAD:refs/heads/other", "HEAD:refs/heads/main"});
  EXPECT_NE(mixed.exit_code, 0);
  EXPECT_EQ(refs().count("refs/heads/other"), 0u);

  auto maint = push("maintainer", {"HEAD:refs/heads/main"});
  EXPECT_EQ(maint.exit_code, 0) << maint.err;
  EXPECT_EQ(refs().at("refs/heads/main"), two);

  // Deleting a protected branch (git itself keeps the current branch, so another one).
  const std::vector<std::string> kProtected = {"main", "release/*"};
  ASSERT_EQ(push("maintainer", {"HEAD:refs/heads/release/1"}, kProtected).exit_code, 0);
  auto devDel = push("developer", {":refs/heads/release/1"}, kProtected);
  EXPECT_NE(devDel.exit_code, 0);
  EXPECT_THAT(devDel.err, HasSubstr("branch release/1 is protected"));
  EXPECT_EQ(refs().count("refs/heads/release/1"), 1u);
  auto del = push("maintainer", {":refs/heads/release/1"}, kProtected);
  EXPECT_EQ(del.exit_code, 0) << del.err;
  EXPECT_EQ(refs().count("refs/heads/release/1"), 0u);
}

// A repository's patterns reach the hook in one environment value per list: both lists at the
// store's bounds (as many patterns as a repository may hold, each as long as one may be) still
// start it, and it judges the push by them.
TEST_F(HookPush, PatternListsAtTheirBoundsReachTheHook) {
  std::vector<std::string> branches, tags;
  for (std::size_t i = 0; i < store::kPatternsMax; ++i) {
    std::string p = std::to_string(i) + "-";
    p.resize(store::kPatternMax, 'x');
    branches.push_back(p);
    tags.push_back(p);
  }
  branches.back() = "main" + std::string(store::kPatternMax - 4, '*');
  auto first = push("maintainer", {"HEAD:refs/heads/main"}, branches, tags);
  ASSERT_EQ(first.exit_code, 0) << first.err;
  work_.Write("README.md", "two\n");
  work_.Commit("two", 1700000100);
  auto dev = push("developer", {"HEAD:refs/heads/main"}, branches, tags);
  EXPECT_NE(dev.exit_code, 0);
  EXPECT_THAT(dev.err, HasSubstr("branch main is protected"));
  auto topic = push("developer", {"HEAD:refs/heads/topic"}, branches, tags);
  EXPECT_EQ(topic.exit_code, 0) << topic.err;
}

TEST_F(HookPush, ReaderAndNoRoleAreRefused) {
  auto reporter = push("reporter", {"HEAD:refs/heads/topic"});
  EXPECT_NE(reporter.exit_code, 0);
  EXPECT_THAT(reporter.err, HasSubstr("no write access on refs/heads/topic"));

  // An inherited role in the server's own environment does not count.
  ::setenv("WENDRIX_ROLE", "maintainer", 1);
  auto none = push("", {"HEAD:refs/heads/topic"});
  ::unsetenv("WENDRIX_ROLE");
  EXPECT_NE(none.exit_code, 0);
  EXPECT_THAT(none.err, HasSubstr("push geweigerd: geen Wendrix-rol"));
  EXPECT_TRUE(refs().empty());
}

TEST_F(HookPush, ProgramPathWithAQuote) {
  std::string odd = tmp_.Sub("it's here");
  ASSERT_TRUE(base::MakeDirs(odd, 0755));
  std::string program = odd + "/wendrix";
  ASSERT_EQ(::symlink(testing::WendrixBinary().c_str(), program.c_str()), 0);
  ASSERT_TRUE(InstallHook(dir_, program));

  auto dev = push("developer", {"HEAD:refs/heads/main"});
  EXPECT_NE(dev.exit_code, 0);
  EXPECT_THAT(dev.err, HasSubstr("branch main is protected; only a maintainer may change it"));
  auto ok = push("developer", {"HEAD:refs/heads/topic"});
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_THAT(ok.err, Not(HasSubstr("not found")));
}

// The command itself: its arguments, and the pattern lists read from its environment.
TEST(HookCommand, ArgumentsAndEnvironment) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"hook"}, {"hook", "pre-receive", "extra"}, {"hook", "update"}}) {
    auto out = testing::RunWendrix(args, {{"WENDRIX_ROLE", "maintainer"}}, "");
    EXPECT_EQ(out.exit_code, 2);
    EXPECT_EQ(out.err, "gebruik: wendrix hook pre-receive\n");
  }
  const std::string ids = std::string(40, '0') + " " + std::string(40, 'a') + " ";
  const std::map<std::string, std::string> env = {
      {"WENDRIX_ROLE", "developer"},
      {"WENDRIX_PROTECTED", "docs\n\nmain\n"},
      {"WENDRIX_PROTECTED_TAGS", "\nv*"},
  };
  struct Case {
    std::string ref;
    int status;
    std::string err;
  };
  const Case kCases[] = {
      {"refs/heads/main", 1, "branch main is protected; only a maintainer may change it\n"},
      {"refs/heads/docs", 1, "branch docs is protected; only a maintainer may change it\n"},
      {"refs/heads/other", 0, ""},
      {"refs/tags/v1", 1, "tag v1 is protected; only a maintainer may change it\n"},
      {"refs/tags/x1", 0, ""},
  };
  for (const auto& c : kCases) {
    auto out = testing::RunWendrix({"hook", "pre-receive"}, env, ids + c.ref + "\n");
    EXPECT_EQ(out.exit_code, c.status) << c.ref << ": " << out.err;
    EXPECT_EQ(out.err, c.err) << c.ref;
    EXPECT_EQ(out.out, "") << c.ref;
  }
  auto empty = testing::RunWendrix({"hook", "pre-receive"}, {{"WENDRIX_ROLE", "developer"}}, "\n");
  EXPECT_EQ(empty.exit_code, 1);
  EXPECT_EQ(empty.err, "empty push\n");
  auto bad = testing::RunWendrix({"hook", "pre-receive"}, {{"WENDRIX_ROLE", "developer"}}, "a b\n");
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.err, "onverwachte hookregel \"a b\"\n");
}

// The process of a pre-receive hook of the repository in dir that runs now (a process of the
// hook command whose working folder is the repository), or 0.
pid_t hookIn(const std::string& dir) {
  const std::string want = base::AbsPath(dir);
  for (const std::string& pid : base::ListDir("/proc").value_or(std::vector<std::string>{})) {
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmdline = base::ReadFile("/proc/" + pid + "/cmdline").value_or("");
    if (cmdline.find(std::string("hook\0pre-receive", 16)) == std::string::npos) continue;
    char cwd[4096];
    const ssize_t n = ::readlink(("/proc/" + pid + "/cwd").c_str(), cwd, sizeof cwd - 1);
    if (n > 0 && std::string(cwd, static_cast<std::size_t>(n)) == want) return std::stoi(pid);
  }
  return 0;
}
bool hookRunsIn(const std::string& dir) { return hookIn(dir) != 0; }

// A push that makes a name another push is making waits for that push's updates and is judged
// on what it made: a tag pushed while another push makes the branch of its name is refused once
// the branch is there, never left beside it. A push returns its own lease when git is done.
TEST_F(HookPush, APushWaitsForAnotherThatMakesTheSameName) {
  ASSERT_EQ(push("maintainer", {"HEAD:refs/heads/main", "HEAD:refs/heads/made"}).exit_code, 0);
  auto leases = [&] {
    std::vector<std::string> out;
    for (const std::string& name :
         base::ListDir(dir_ + "/" + std::string(kNamesFolder)).value_or(std::vector<std::string>{}))
      if (name.starts_with("lease-")) out.push_back(name);
    return out;
  };
  EXPECT_THAT(leases(), ::testing::IsEmpty()) << "the push returned its lease";

  // The other push, between its hook and its update: its receive-pack holds a lease on "rc".
  base::Command sleeper;
  sleeper.argv = {"sleep", "600"};
  auto other = base::Process::Start(base::Context::Background(), sleeper, {false, false, false});
  ASSERT_TRUE(other);
  {
    auto gate = NameGate::Take(base::Context::Background(), dir_, {"rc"});
    ASSERT_TRUE(gate) << gate.error().Text();
    ASSERT_TRUE(gate->Lease(*HolderOf(other->pid()), {"rc"}));
  }
  std::optional<base::Output> tagPush;
  std::jthread pusher([&] { tagPush = push("maintainer", {"HEAD:refs/tags/rc"}); });
  ASSERT_TRUE(testing::WaitFor([&] { return hookRunsIn(dir_); }, std::chrono::seconds(30)))
      << "the tag's push did not wait for the other";
  // The other push's update lands, then its receive-pack ends.
  testing::Git({"-C", dir_, "update-ref", "refs/heads/rc", work_.RevParse("HEAD")});
  other->Kill();
  other->Wait();
  pusher.join();
  ASSERT_TRUE(tagPush);
  EXPECT_NE(tagPush->exit_code, 0) << "the tag was made beside the branch";
  EXPECT_THAT(tagPush->err,
              HasSubstr("a branch named rc exists; a tag may not have the same name"));
  EXPECT_EQ(refs().count("refs/tags/rc"), 0u);
}

// A receive-pack that ends while its hook waits for the gate (the server was killed, and git
// with it) leaves no lease that outlives it: the waiting hook's parent is then another process
// that lives on, and a lease left to that one held the names until the next start.
TEST_F(HookPush, AHookWhoseReceivePackEndedWhileItWaitedLeavesNoLease) {
  ASSERT_EQ(push("maintainer", {"HEAD:refs/heads/main"}).exit_code, 0);
  std::optional<NameGate> held;
  {
    auto gate = NameGate::Take(base::Context::Background(), dir_, {"other"});
    ASSERT_TRUE(gate) << gate.error().Text();
    held.emplace(std::move(*gate));
  }
  std::optional<base::Output> tagPush;
  std::jthread pusher([&] { tagPush = push("maintainer", {"HEAD:refs/tags/orphan"}); });
  // The hook waits for the gate once it holds the gate's file open.
  const std::string gateFile = base::AbsPath(dir_) + "/" + std::string(kNamesFolder) + "/gate";
  pid_t hook = 0;
  auto waits = [&] {
    hook = hookIn(dir_);
    const std::string fds = "/proc/" + std::to_string(hook) + "/fd";
    for (const std::string& fd : base::ListDir(fds).value_or(std::vector<std::string>{})) {
      char target[4096];
      const ssize_t n = ::readlink((fds + "/" + fd).c_str(), target, sizeof target - 1);
      if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == gateFile) return true;
    }
    return false;
  };
  ASSERT_TRUE(testing::WaitFor(waits, std::chrono::seconds(30)))
      << "the push did not wait for the gate";
  // Its receive-pack alone ends; the hook waits on.
  const std::string stat = base::ReadFile("/proc/" + std::to_string(hook) + "/stat").value_or("");
  const std::vector<std::string> fields =
      base::Fields(std::string_view(stat).substr(stat.rfind(')') + 1));
  ASSERT_GE(fields.size(), 2u) << stat;
  const pid_t receivePack = std::stoi(fields[1]);
  ASSERT_EQ(::kill(receivePack, SIGKILL), 0);
  pusher.join();
  held.reset();
  ASSERT_TRUE(testing::WaitFor([&] { return !hookRunsIn(dir_); }, std::chrono::seconds(60)));
  auto free =
      NameGate::Take(base::Context::Background(), dir_, {"orphan"}, std::chrono::milliseconds(500));
  EXPECT_TRUE(free) << "the name stays leased: " << free.error().Text();
}

}  // namespace
}  // namespace wendrix::gitrepo
