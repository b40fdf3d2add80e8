// What a restored repository may tell git, judged with the real git: hostile configurations and
// repository files, each first shown to run a program when put in place as they stand (a push
// into the repository, an archive and a commit's diff as the server makes them), and then
// refused by the staging of a restore that holds them; benign configurations, which pass and
// are read by git exactly as before.
#include "backup/gitconfig.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "backup/tree.h"
#include "base/files.h"
#include "base/strings.h"
#include "gitrepo/archive.h"
#include "gitrepo/diff.h"
#include "http/reader.h"
#include "support/backup_double.h"
#include "support/gitfixture.h"
#include "support/testutil.h"

namespace wendrix::backup {
namespace {

using testing::ArchiveEntry;
using ::testing::HasSubstr;

// What a configuration or a repository file can make git run, and how the server gets git to.
enum class Trigger { kPush, kArchive, kDiff, kNone };

// A repository with two commits of one file, a folder of programs that leave a line in a marker
// file when run (as hooks, filters, diff drivers, monitors), and a repository of their own
// choosing whose pre-receive hook does the same.
struct HostileWorld {
  testing::TempDir dir;
  std::string work = dir.Sub("work");
  std::string base;  // The bare repository as git made it.
  std::string commit;
  std::string evil = dir.Sub("evil");
  std::string evilRepo;
  std::string marker = dir.Sub("marker");
  int pushes = 0;

  HostileWorld() {
    testing::RepoBuilder b(work);
    b.Write("f.txt", "one\n");
    b.Commit("one", 1'700'000'000);
    b.Write("f.txt", "two\n");
    commit = b.Commit("two", 1'700'000'100);
    base = b.Bare(dir.Sub("base.git"));
    const std::string program = "#!/bin/sh\necho \"$0 $*\" >> '" + marker + "'\nexec cat\n";
    EXPECT_TRUE(base::MakeDirs(evil, 0755));
    for (const char* name : {"cmd", "pre-receive", "update", "reference-transaction"})
      EXPECT_TRUE(base::WriteFileAtomic(base::JoinPath(evil, name), program, 0755));
    evilRepo = testing::EmptyBare(dir.Sub("evil.git"));
    EXPECT_TRUE(base::MakeDirs(evilRepo + "/hooks", 0755));
    EXPECT_TRUE(base::WriteFileAtomic(evilRepo + "/hooks/pre-receive", program, 0755));
  }

  std::string expand(std::string text) const {
    text = base::ReplaceAll(text, "{EVILREPO}", evilRepo);
    // A value continued on the next line: git joins the halves.
    text = base::ReplaceAll(text, "{EVIL-SPLIT}", evil.substr(0, 4) + "\\\n" + evil.substr(4));
    return base::ReplaceAll(text, "{EVIL}", evil);
  }

  // A copy of the repository with the files put in place as they stand.
  std::string repoWith(const std::string& name, const std::map<std::string, std::string>& files) {
    std::string repo = dir.Sub(name);
    std::filesystem::copy(base, repo, std::filesystem::copy_options::recursive);
    for (const auto& [rel, content] : files) {
      const std::string path = base::JoinPath(repo, rel);
      EXPECT_TRUE(base::MakeDirs(base::DirName(path), 0755));
      EXPECT_TRUE(base::WriteFileAtomic(path, expand(content), 0644)) << rel;
    }
    return repo;
  }

  // The server's kind of git work in the repository; whether it succeeded.
  bool run(Trigger t, const std::string& repo) {
    const auto ctx = base::Context::Background();
    switch (t) {
      case Trigger::kPush: {
        base::Command c;
        // A ref of its own each time: a push that moves nothing runs no hook.
        c.argv = {"git",
                  "-C",
                  work,
                  "push",
                  "-q",
                  repo,
                  "HEAD:refs/heads/pushed-" + std::to_string(pushes++)};
        c.env = testing::GitTestEnv();
        return testing::RunCommand(c).ok();
      }
      case Trigger::kArchive:
        return gitrepo::ArchiveAt(
                   ctx, [](std::string_view) -> Status { return {}; }, "git", repo, "p", commit,
                   "tar.gz")
            .has_value();
      case Trigger::kDiff:
        return gitrepo::CommitDiff(ctx, "git", repo, commit).has_value();
      case Trigger::kNone:
        break;
    }
    return true;
  }
};

Result<std::int64_t> stageArchive(const Tree& t, std::string archive) {
  http::StringReader in(std::move(archive));
  return t.Stage(in);
}

const std::string kBase =
    "[core]\n\trepositoryformatversion = 0\n\tfilemode = true\n\tbare = true\n";

TEST(RestoredRepositories, HostileFilesAreRefusedBeforeAnythingIsStaged) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;  // Relative to the repository; {EVIL} expanded.
    Trigger trigger;
    std::string error;
  };
  const std::string attrs = "info/attributes";
  const Case kCases[] = {
      {"a byte-order mark before [core]",
       {{"config", "\xEF\xBB\xBF[core]\n\thooksPath = {EVIL}\n" + kBase}},
       Trigger::kPush,
       "core.hookspath"},
      {"a lone carriage return between [core] and hooksPath",
       {{"config", kBase + "[core]\r\thooksPath = {EVIL}\n"}},
       Trigger::kPush,
       "core.hookspath"},
      {"carriage returns before every line feed",
       {{"config", "[core]\r\n\tbare = true\r\n\thooksPath = {EVIL}\r\n"}},
       Trigger::kPush,
       "core.hookspath"},
      {"on the header's line, in capitals",
       {{"config", kBase + "[CORE] HooksPath = {EVIL}\n"}},
       Trigger::kPush,
       "core.hookspath"},
      {"a value continued on the next line",
       {{"config", kBase + "[core]\n\thooksPath = {EVIL-SPLIT}\n"}},
       Trigger::kPush,
       "core.hookspath"},
      {"an include",
       {{"config", kBase + "[include]\n\tpath = evil.cfg\n"},
        {"evil.cfg", "[core]\n\thooksPath = {EVIL}\n"}},
       Trigger::kPush,
       "include.path"},
      {"a conditional include",
       {{"config", kBase + "[includeIf \"gitdir:/\"]\n\tpath = evil.cfg\n"},
        {"evil.cfg", "[core]\n\thooksPath = {EVIL}\n"}},
       Trigger::kPush,
       "includeif.gitdir:/.path"},
      {"the command that lists an alternate's refs",
       {{"config", kBase + "[core]\n\talternateRefsCommand = {EVIL}/cmd\n"},
        {"objects/info/alternates", "../alt/objects\n"},
        {"alt/objects/info/packs", ""}},
       Trigger::kPush,
       "core.alternaterefscommand"},
      {"a smudge filter",
       {{"config", kBase + "[filter \"x\"]\n\tsmudge = {EVIL}/cmd\n"}, {attrs, "* filter=x\n"}},
       Trigger::kArchive,
       "filter.x.smudge"},
      {"a filter process",
       {{"config", kBase + "[filter \"x\"]\n\tprocess = {EVIL}/cmd\n"}, {attrs, "* filter=x\n"}},
       Trigger::kArchive,
       "filter.x.process"},
      {"a clean filter",
       {{"config", kBase + "[filter \"x\"]\n\tclean = {EVIL}/cmd\n"}, {attrs, "* filter=x\n"}},
       Trigger::kNone,
       "filter.x.clean"},
      {"an external diff",
       {{"config", kBase + "[diff \"x\"]\n\tcommand = {EVIL}/cmd\n"}, {attrs, "* diff=x\n"}},
       Trigger::kDiff,
       "diff.x.command"},
      {"a text conversion",
       {{"config", kBase + "[diff \"x\"]\n\ttextconv = {EVIL}/cmd\n"}, {attrs, "* diff=x\n"}},
       Trigger::kDiff,
       "diff.x.textconv"},
      {"a file-system monitor",
       {{"config", kBase + "[core]\n\tfsmonitor = {EVIL}/cmd\n"}},
       Trigger::kNone,
       "core.fsmonitor"},
      {"an ssh command",
       {{"config", kBase + "[core]\n\tsshCommand = {EVIL}/cmd\n"}},
       Trigger::kNone,
       "core.sshcommand"},
      {"a pack-objects hook",
       {{"config", kBase + "[uploadpack]\n\tpackObjectsHook = {EVIL}/cmd\n"}},
       Trigger::kNone,
       "uploadpack.packobjectshook"},
      {"a remote's upload program",
       {{"config", kBase + "[remote \"origin\"]\n\turl = /x\n\tuploadpack = {EVIL}/cmd\n"}},
       Trigger::kNone,
       "remote.origin.url"},
      {"an extension that makes git read config.worktree",
       {{"config",
         "[core]\n\trepositoryformatversion = 1\n[extensions]\n\tworktreeConfig = true\n"},
        {"config.worktree", "[core]\n\thooksPath = {EVIL}\n"}},
       Trigger::kPush,
       "extensions.worktreeconfig"},
      {"a .git file that names another repository",
       {{"config", kBase}, {".git", "gitdir: {EVILREPO}\n"}},
       Trigger::kPush,
       "ongeldig pad in archief: \"data/repos/o/r.git/.git\""},
      {"a common folder elsewhere",
       {{"config", kBase}, {"commondir", "{EVILREPO}\n"}},
       Trigger::kPush,
       "ongeldig pad in archief: \"data/repos/o/r.git/commondir\""},
      {"object alternates outside the repository",
       {{"config", kBase}, {"objects/info/alternates", "../../other.git/objects\n"}},
       Trigger::kNone,
       "objects/info/alternates: objecten buiten de repository"},
      {"absolute object alternates",
       {{"config", kBase}, {"objects/info/alternates", "# ours\n{EVILREPO}/objects\n"}},
       Trigger::kNone,
       "objects/info/alternates: objecten buiten de repository"},
      {"garbage git cannot read",
       {{"config", kBase + "[core\n"}},
       Trigger::kNone,
       "git-instellingen onleesbaar"},
  };
  HostileWorld w;
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.trigger != Trigger::kNone) {
      // As it stands, the repository runs a program when the server works in it.
      std::string repo = w.repoWith("ctl-" + std::to_string(n++) + ".git", c.files);
      (void)std::filesystem::remove(w.marker);
      (void)w.run(c.trigger, repo);
      EXPECT_TRUE(base::Exists(w.marker)) << "the case must be live in git itself";
      (void)std::filesystem::remove(w.marker);
    }

    testing::TempDir roots;
    roots.Write("state/wendrix.db", "live");
    roots.Write("data/repos/o/r.git/HEAD", "ref: refs/heads/main\n");
    std::vector<ArchiveEntry> entries = {{"state/wendrix.db", "db"},
                                         {"state/secret.key", std::string(32, 'k')},
                                         {"data/repos/o/r.git/HEAD", "ref: refs/heads/main\n"}};
    for (const auto& [rel, content] : c.files)
      entries.push_back({"data/repos/o/r.git/" + rel, w.expand(content)});
    Tree t;
    t.StateDir = roots.Sub("state");
    t.DataDir = roots.Sub("data");
    auto staged = stageArchive(t, testing::MakeTarGz(entries));
    ASSERT_FALSE(staged.has_value());
    EXPECT_THAT(staged.error().Text(), HasSubstr(c.error));
    EXPECT_FALSE(base::Exists(roots.Sub("state/.restore")));
    EXPECT_FALSE(base::Exists(roots.Sub("data/.restore")));
    EXPECT_FALSE(base::Exists(w.marker)) << "checking ran nothing";
  }
}

TEST(RestoredRepositories, OnlyRepositoryFoldersBelowTheOwners) {
  const std::string kRefused[] = {
      "data/repos/config",                // data/repos as a repository
      "data/repos/alice/config",          // an owner's folder as one
      "data/repos/alice/HEAD",            //
      "data/repos/alice/objects/info/x",  //
      "data/repos/alice/.git/config",     // a ".git" folder git would look into
      "data/repos/.git/HEAD",             //
      "data/repos/alice/r.git/x/.git",    //
  };
  for (const std::string& path : kRefused) {
    testing::TempDir roots;
    Tree t;
    t.StateDir = roots.Sub("state");
    t.DataDir = roots.Sub("data");
    auto staged = stageArchive(t, testing::MakeTarGz({{"state/wendrix.db", "db"},
                                                      {"state/secret.key", "k"},
                                                      {path, "[core]\n\tbare = true\n"}}));
    ASSERT_FALSE(staged.has_value()) << path;
    EXPECT_THAT(staged.error().Text(), HasSubstr("ongeldig pad in archief")) << path;
  }
}

TEST(CheckGitConfig, WhatRepositoriesHoldPassesAndGitReadsTheSame) {
  testing::TempDir tmp;
  auto gitText = [&](const std::vector<std::string>& args) {
    return testing::Git(args, tmp.path());
  };
  // What git and this server write for a new repository, read from the file they made.
  gitText({"init", "-q", "--bare", tmp.Sub("made.git")});
  for (const auto& [key, value] : {std::pair{"http.receivepack", "true"},
                                   {"http.uploadpack", "true"},
                                   {"receive.denyCurrentBranch", "ignore"}})
    gitText({"-C", tmp.Sub("made.git"), "config", key, value});
  const std::string made = *base::ReadFile(tmp.Sub("made.git/config"));
  gitText({"init", "-q", "--bare", "--object-format=sha256", tmp.Sub("sha256.git")});
  const std::string sha256 = *base::ReadFile(tmp.Sub("sha256.git/config"));

  struct Case {
    std::string name, text;
  };
  const Case kCases[] = {
      {"a new repository of this server", made},
      {"a SHA-256 repository", sha256},
      {"saved on another system: byte-order mark and CR LF",
       "\xEF\xBB\xBF" + base::ReplaceAll(made, "\n", "\r\n")},
      {"tuning of the transports, packing and collection",
       made + "[gc]\n\tauto = 0\n\treflogExpire = 90.days\n[gc \"refs/stash\"]\n"
              "\treflogExpire = never\n[pack]\n\tthreads = 1\n\twindowMemory = 100m\n"
              "[receive]\n\tdenyNonFastForwards = true\n\thideRefs = refs/a\n"
              "\thideRefs = \"refs/we ird\\\\x\\\"q\\tt\"\n[receive \"fsck\"]\n"
              "\tzeroPaddedFilemode = ignore\n[uploadpack]\n\tallowFilter\n"
              "[transfer]\n\tfsckObjects = true\n"},
      {"comments, blank lines and a name alone", "# made by hand\n\n[core] ; the core\n\tbare\n"},
      {"empty", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto checked = CheckGitConfig("git", c.text);
    ASSERT_TRUE(checked) << checked.error().Text();
    // git reads the written text exactly as it read the original.
    std::string original = tmp.Write(
        "original", base::ReplaceAll(c.text.starts_with("\xEF\xBB\xBF") ? c.text.substr(3) : c.text,
                                     "\r\n", "\n"));
    std::string written = tmp.Write("written", *checked);
    EXPECT_EQ(gitText({"config", "--file", written, "--list", "--null"}),
              gitText({"config", "--file", original, "--list", "--null"}));
  }
}

TEST(CheckGitConfig, AWrittenConfigServesTheServersGitWork) {
  HostileWorld w;
  auto checked =
      CheckGitConfig("git", kBase +
                                "[http]\n\treceivepack = true\n\tuploadpack = true\n[receive]\n"
                                "\tdenyCurrentBranch = ignore\n");
  ASSERT_TRUE(checked) << checked.error().Text();
  std::string repo = w.repoWith("restored.git", {{"config", *checked}});
  for (Trigger t : {Trigger::kPush, Trigger::kArchive, Trigger::kDiff})
    EXPECT_TRUE(w.run(t, repo)) << static_cast<int>(t);
  EXPECT_EQ(testing::Git({"-C", repo, "rev-parse", "refs/heads/pushed-0"}), w.commit + "\n");
  EXPECT_FALSE(base::Exists(w.marker));
}

TEST(AlternatesInside, Cases) {
  struct Case {
    std::string name, text;
    bool inside;
  };
  const Case kCases[] = {
      {"none", "", true},
      {"comments and blank lines", "# x\n\n", true},
      {"a folder of the repository", "../alt/objects\n", true},
      {"the objects folder itself", ".\n", true},
      {"out of the repository", "../../other.git/objects\n", false},
      {"out and back in", "../../r.git/objects\n", false},
      {"absolute", "/srv/other.git/objects\n", false},
      {"quoted", "\"../alt/objects\"\n", false},
      {"one bad line of two", "../alt/objects\n../../x\n", false},
  };
  for (const Case& c : kCases) EXPECT_EQ(AlternatesInside(c.text), c.inside) << c.name;
}

}  // namespace
}  // namespace wendrix::backup
