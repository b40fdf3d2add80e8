// What a restored repository may tell git, judged with the real git: hostile configurations and
// repository files, each first shown to run a program when put in place as they stand (a push
// into the repository, an archive and a commit's diff as the server makes them), and then left
// out by the staging of a restore that holds them, wherever the repository lies in the archive,
// or refused where leaving out cannot make them safe; benign configurations, which pass and are
// read by git exactly as before.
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

// Roots with a live installation, a tree over them that records what it leaves out, and the
// archive entries of a whole repository (every file of a folder) at a logical folder.
struct StageRoots {
  testing::TempDir dir;
  std::vector<std::string> told;  // "path" or "path key".
  Tree tree;
  StageRoots() {
    dir.Write("state/wendrix.db", "live");
    tree.StateDir = dir.Sub("state");
    tree.DataDir = dir.Sub("data");
    tree.LeftOut = [this](std::string_view path, std::string_view key) {
      told.push_back(key.empty() ? std::string(path) : std::string(path) + " " + std::string(key));
    };
  }
  std::string staged(const std::string& logical) const {
    return dir.Sub("data/.restore/" + logical);
  }
};

std::vector<ArchiveEntry> withKey() {
  return {{"state/wendrix.db", "db"}, {"state/secret.key", std::string(32, 'k')}};
}

void addFolder(std::vector<ArchiveEntry>& entries, const std::string& folder,
               const std::string& logical) {
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
    if (!e.is_regular_file()) continue;
    entries.push_back({logical + "/" + std::filesystem::relative(e.path(), folder).string(),
                       *base::ReadFile(e.path().string())});
  }
}

// Settings that make git run a program or read another file, each first shown live in git as it
// stands; a restore leaves the setting out (and says so), and the restored repository, put to
// the same work, runs nothing. The same holds for a folder that git would take for a
// repository deeper down: inside a repository, among release assets and among artifacts.
TEST(RestoredRepositories, HostileSettingsAreLeftOutAndRunNothing) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;  // Relative to the repository; {EVIL} expanded.
    Trigger trigger;
    std::vector<std::string> dropped;  // Keys left out of "config".
  };
  const std::string attrs = "info/attributes";
  const Case kCases[] = {
      {"a byte-order mark before [core]",
       {{"config", "\xEF\xBB\xBF[core]\n\thooksPath = {EVIL}\n" + kBase}},
       Trigger::kPush,
       {"core.hookspath"}},
      {"a lone carriage return between [core] and hooksPath",
       {{"config", kBase + "[core]\r\thooksPath = {EVIL}\n"}},
       Trigger::kPush,
       {"core.hookspath"}},
      {"carriage returns before every line feed",
       {{"config", "[core]\r\n\tbare = true\r\n\thooksPath = {EVIL}\r\n"}},
       Trigger::kPush,
       {"core.hookspath"}},
      {"on the header's line, in capitals",
       {{"config", kBase + "[CORE] HooksPath = {EVIL}\n"}},
       Trigger::kPush,
       {"core.hookspath"}},
      {"a value continued on the next line",
       {{"config", kBase + "[core]\n\thooksPath = {EVIL-SPLIT}\n"}},
       Trigger::kPush,
       {"core.hookspath"}},
      {"an include",
       {{"config", kBase + "[include]\n\tpath = evil.cfg\n"},
        {"evil.cfg", "[core]\n\thooksPath = {EVIL}\n"}},
       Trigger::kPush,
       {"include.path"}},
      {"a conditional include",
       {{"config", kBase + "[includeIf \"gitdir:/\"]\n\tpath = evil.cfg\n"},
        {"evil.cfg", "[core]\n\thooksPath = {EVIL}\n"}},
       Trigger::kPush,
       {"includeif.gitdir:/.path"}},
      {"the command that lists an alternate's refs",
       {{"config", kBase + "[core]\n\talternateRefsCommand = {EVIL}/cmd\n"},
        {"objects/info/alternates", "../alt/objects\n"},
        {"alt/objects/info/packs", ""}},
       Trigger::kPush,
       {"core.alternaterefscommand"}},
      {"a smudge filter",
       {{"config", kBase + "[filter \"x\"]\n\tsmudge = {EVIL}/cmd\n"}, {attrs, "* filter=x\n"}},
       Trigger::kArchive,
       {"filter.x.smudge"}},
      {"a filter process",
       {{"config", kBase + "[filter \"x\"]\n\tprocess = {EVIL}/cmd\n"}, {attrs, "* filter=x\n"}},
       Trigger::kArchive,
       {"filter.x.process"}},
      {"an external diff",
       {{"config", kBase + "[diff \"x\"]\n\tcommand = {EVIL}/cmd\n"}, {attrs, "* diff=x\n"}},
       Trigger::kDiff,
       {"diff.x.command"}},
      {"a text conversion",
       {{"config", kBase + "[diff \"x\"]\n\ttextconv = {EVIL}/cmd\n"}, {attrs, "* diff=x\n"}},
       Trigger::kDiff,
       {"diff.x.textconv"}},
      {"hooks of its own",
       {{"config", kBase},
        {"hooks/pre-receive", "#!/bin/sh\n{EVIL}/cmd\n"},
        {"hooks/update", "#!/bin/sh\n{EVIL}/cmd\n"}},
       Trigger::kNone,
       {}},
      {"a clean filter, a monitor, an ssh command, a pack-objects hook and a remote",
       {{"config", kBase + "[filter \"x\"]\n\tclean = {EVIL}/cmd\n[core]\n\tfsmonitor = "
                           "{EVIL}/cmd\n\tsshCommand = {EVIL}/cmd\n[uploadpack]\n\t"
                           "packObjectsHook = {EVIL}/cmd\n[remote \"origin\"]\n\turl = /x\n\t"
                           "uploadpack = {EVIL}/cmd\n[user]\n\tname = Ann\n"}},
       Trigger::kNone,
       {"filter.x.clean", "core.fsmonitor", "core.sshcommand", "uploadpack.packobjectshook",
        "remote.origin.url", "remote.origin.uploadpack", "user.name"}},
      {"an extension that makes git read config.worktree",
       {{"config",
         "[core]\n\trepositoryformatversion = 1\n[extensions]\n\tworktreeConfig = true\n"},
        {"config.worktree", "[core]\n\thooksPath = {EVIL}\n"}},
       Trigger::kPush,
       {"extensions.worktreeconfig"}},
  };
  // Where the repository lies in the archive: the repository folder itself, a repository
  // folder inside it, and folders among release assets and artifacts.
  const std::string kPlaces[] = {"data/repos/o/r.git", "data/repos/o/r.git/objects/nest.git",
                                 "data/releases/o/r/v1/x.git", "data/artifacts/7/src/.git"};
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
    for (const std::string& place : kPlaces) {
      SCOPED_TRACE(place);
      StageRoots roots;
      std::vector<ArchiveEntry> entries = withKey();
      if (place != kPlaces[0]) addFolder(entries, w.base, kPlaces[0]);
      std::vector<ArchiveEntry> repo;
      addFolder(repo, w.base, place);
      for (ArchiveEntry& e : repo) {
        const std::string rel = e.name.substr(place.size() + 1);
        if (c.files.contains(rel) || rel.starts_with("hooks/")) continue;
        entries.push_back(std::move(e));
      }
      for (const auto& [rel, content] : c.files)
        entries.push_back({place + "/" + rel, w.expand(content)});
      // A refs folder, which only a file in it brings along, makes the folder a repository.
      if (place != kPlaces[0]) entries.push_back({place + "/refs/tags/kept", w.commit + "\n"});
      auto staged = stageArchive(roots.tree, testing::MakeTarGz(entries));
      ASSERT_TRUE(staged.has_value()) << staged.error().Text();
      std::vector<std::string> dropped;
      for (const std::string& line : roots.told) {
        if (line.starts_with(place + "/config ")) dropped.push_back(line.substr(place.size() + 8));
      }
      EXPECT_EQ(dropped, c.dropped);
      const std::string restored = roots.staged(place);
      EXPECT_FALSE(base::Exists(restored + "/hooks/pre-receive"));
      EXPECT_FALSE(base::Exists(restored + "/hooks/update"));
      EXPECT_FALSE(base::Exists(restored + "/" + attrs));
      const std::string config = *base::ReadFile(restored + "/config");
      EXPECT_THAT(config, ::testing::Not(HasSubstr(w.evil)));
      if (c.files.contains("config.worktree")) {
        EXPECT_THAT(*base::ReadFile(restored + "/config.worktree"),
                    ::testing::Not(HasSubstr(w.evil)));
      }
      if (c.trigger != Trigger::kNone) {
        EXPECT_TRUE(w.run(c.trigger, restored)) << "the restored repository still serves";
        EXPECT_FALSE(base::Exists(w.marker)) << *base::ReadFile(w.marker);
        (void)std::filesystem::remove(w.marker);
      }
    }
  }
}

TEST(RestoredRepositories, WhatLeavingOutCannotMakeSafeIsRefused) {
  struct Case {
    std::string name;
    std::string place;                         // The repository's logical folder.
    std::map<std::string, std::string> files;  // Relative to it; {EVIL}, {EVILREPO} expanded.
    std::string error;
  };
  const std::string repo = "data/repos/o/r.git";
  const Case kCases[] = {
      {"a .git file that names another repository",
       repo,
       {{"config", kBase}, {".git", "gitdir: {EVILREPO}\n"}},
       "ongeldig pad in archief: \"data/repos/o/r.git/.git\""},
      {"a common folder elsewhere",
       repo,
       {{"config", kBase}, {"commondir", "{EVILREPO}\n"}},
       "ongeldig pad in archief: \"data/repos/o/r.git/commondir\""},
      {"object alternates outside the repository",
       repo,
       {{"config", kBase}, {"objects/info/alternates", "../../other.git/objects\n"}},
       "objects/info/alternates: objecten buiten de repository"},
      {"absolute object alternates",
       repo,
       {{"config", kBase}, {"objects/info/alternates", "# ours\n{EVILREPO}/objects\n"}},
       "objects/info/alternates: objecten buiten de repository"},
      {"a chain whose second link leaves the repository",
       repo,
       {{"config", kBase},
        {"objects/info/alternates", "hop\n"},
        {"objects/hop/info/alternates", "../../../other.git/objects\n"}},
       "data/repos/o/r.git/objects/hop/info/alternates: objecten buiten de repository"},
      {"a chain through a folder beside the objects",
       repo,
       {{"config", kBase},
        {"objects/info/alternates", "../extra\n"},
        {"extra/info/alternates", "{EVILREPO}/objects\n"}},
       "data/repos/o/r.git/extra/info/alternates: objecten buiten de repository"},
      {"garbage git cannot read",
       repo,
       {{"config", kBase + "[core\n"}},
       "git-instellingen onleesbaar"},
      {"a repository among release assets with alternates outside it",
       "data/releases/o/r/v1/x.git",
       {{"HEAD", "ref: refs/heads/main\n"}, {"objects/info/alternates", "../../../r.git\n"}},
       "data/releases/o/r/v1/x.git/objects/info/alternates: objecten buiten de repository"},
      {"a nested repository with a common folder elsewhere",
       "data/artifacts/7/src/.git",
       {{"HEAD", "ref: refs/heads/main\n"}, {"commondir", "{EVILREPO}\n"}},
       "ongeldig pad in archief: \"data/artifacts/7/src/.git/commondir\""},
  };
  HostileWorld w;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    StageRoots roots;
    roots.dir.Write("data/repos/o/r.git/HEAD", "ref: refs/heads/main\n");
    std::vector<ArchiveEntry> entries = withKey();
    entries.push_back({"data/repos/o/r.git/HEAD", "ref: refs/heads/main\n"});
    for (const auto& [rel, content] : c.files)
      entries.push_back({c.place + "/" + rel, w.expand(content)});
    auto staged = stageArchive(roots.tree, testing::MakeTarGz(entries));
    ASSERT_FALSE(staged.has_value());
    EXPECT_THAT(staged.error().Text(), HasSubstr(c.error));
    EXPECT_FALSE(base::Exists(roots.dir.Sub("state/.restore")));
    EXPECT_FALSE(base::Exists(roots.dir.Sub("data/.restore")));
    EXPECT_EQ(*base::ReadFile(roots.dir.Sub("data/repos/o/r.git/HEAD")), "ref: refs/heads/main\n");
    EXPECT_FALSE(base::Exists(w.marker)) << "checking ran nothing";
  }
}

TEST(RestoredRepositories, OnlyRepositoryFoldersBelowTheOwners) {
  // A ".git" folder, which git would look into, refuses the archive wherever it lies.
  const std::string kRefused[] = {
      "data/repos/alice/.git/config",
      "data/repos/.git/HEAD",
      "data/repos/alice/r.git/x/.git",
  };
  for (const std::string& path : kRefused) {
    StageRoots roots;
    std::vector<ArchiveEntry> entries = withKey();
    entries.push_back({path, "[core]\n\tbare = true\n"});
    auto staged = stageArchive(roots.tree, testing::MakeTarGz(entries));
    ASSERT_FALSE(staged.has_value()) << path;
    EXPECT_THAT(staged.error().Text(), HasSubstr("ongeldig pad in archief")) << path;
  }
  // A file outside any repository folder is left out, and said so; the rest is restored.
  const std::vector<std::string> kLeftOut = {
      "data/repos/config",                // data/repos as a repository
      "data/repos/alice/HEAD",            // an owner's folder as one
      "data/repos/alice/config",          //
      "data/repos/alice/objects/info/x",  //
      "data/repos/alice/notes.txt",       // a stray file
  };
  StageRoots roots;
  std::vector<ArchiveEntry> entries = withKey();
  for (const std::string& path : kLeftOut) entries.push_back({path, "[core]\n\tbare = true\n"});
  entries.push_back({"data/repos/alice/r.git/HEAD", "ref: refs/heads/main\n"});
  auto staged = stageArchive(roots.tree, testing::MakeTarGz(entries));
  ASSERT_TRUE(staged.has_value()) << staged.error().Text();
  EXPECT_EQ(*staged, 3);
  EXPECT_EQ(roots.told, kLeftOut);
  for (const std::string& path : kLeftOut) EXPECT_FALSE(base::Exists(roots.staged(path))) << path;
  EXPECT_TRUE(base::Exists(roots.staged("data/repos/alice/r.git/HEAD")));
}

// Files that only look like a repository's, in folders that git would never take for one (no
// HEAD), stay as the archive holds them: artifacts and assets are restored byte for byte.
TEST(RestoredRepositories, LookalikesOutsideRepositoriesStayAsTheyAre) {
  const std::vector<ArchiveEntry> kFiles = {
      {"data/artifacts/7/hooks/pre-commit", "#!/bin/sh\nlint\n"},
      {"data/artifacts/7/site/config", "not = [ git\n"},
      {"data/artifacts/7/objects/info/alternates", "/elsewhere\n"},
      {"data/releases/o/r/v1/config", "any bytes\n"},
      {"data/repos/o/r.git/docs/config", "not = [ git\n"},
  };
  StageRoots roots;
  std::vector<ArchiveEntry> entries = withKey();
  entries.insert(entries.end(), kFiles.begin(), kFiles.end());
  entries.push_back({"data/repos/o/r.git/HEAD", "ref: refs/heads/main\n"});
  auto staged = stageArchive(roots.tree, testing::MakeTarGz(entries));
  ASSERT_TRUE(staged.has_value()) << staged.error().Text();
  for (const ArchiveEntry& e : kFiles)
    EXPECT_EQ(base::ReadFile(roots.staged(e.name)).value_or("(none)"), e.content) << e.name;
  EXPECT_TRUE(roots.told.empty());
}

TEST(FilterGitConfig, WhatRepositoriesHoldPassesAndGitReadsTheSame) {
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
    auto checked = FilterGitConfig("git", c.text);
    ASSERT_TRUE(checked) << checked.error().Text();
    EXPECT_THAT(checked->Dropped, ::testing::IsEmpty());
    // git reads the written text exactly as it read the original.
    std::string original = tmp.Write(
        "original", base::ReplaceAll(c.text.starts_with("\xEF\xBB\xBF") ? c.text.substr(3) : c.text,
                                     "\r\n", "\n"));
    std::string written = tmp.Write("written", checked->Text);
    EXPECT_EQ(gitText({"config", "--file", written, "--list", "--null"}),
              gitText({"config", "--file", original, "--list", "--null"}));
  }
}

TEST(FilterGitConfig, AWrittenConfigServesTheServersGitWork) {
  HostileWorld w;
  // A setting added by hand among the server's own is left out; the rest reads as before.
  auto checked = FilterGitConfig(
      "git", kBase +
                 "[user]\n\tname = Ann\n[http]\n\treceivepack = true\n\tuploadpack = "
                 "true\n[receive]\n\tdenyCurrentBranch = ignore\n");
  ASSERT_TRUE(checked) << checked.error().Text();
  EXPECT_THAT(checked->Dropped, ::testing::ElementsAre("user.name"));
  EXPECT_EQ(checked->Text, kBase +
                               "[http]\n\treceivepack = true\n\tuploadpack = true\n[receive]\n"
                               "\tdenycurrentbranch = ignore\n");
  std::string repo = w.repoWith("restored.git", {{"config", checked->Text}});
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
  // An object folder deeper in the repository may climb as far as the repository itself.
  EXPECT_TRUE(AlternatesInside("../../../alt/objects\n", 3));
  EXPECT_FALSE(AlternatesInside("../../../../other.git/objects\n", 3));
  EXPECT_FALSE(AlternatesInside("../x\n", 0)) << "the repository folder as an object folder";
}

}  // namespace
}  // namespace wendrix::backup
