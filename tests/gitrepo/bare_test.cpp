// Bare repositories: layout, creation, the hook file, the push environment and the hook's
// reading of git's ref updates.
#include "gitrepo/bare.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <sstream>

#include "base/files.h"
#include "base/strings.h"
#include "gitrepo/read.h"
#include "support/gitfixture.h"
#include "support/testutil.h"

namespace wendrix::gitrepo {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A read error comes back as its text in angle brackets. That can never equal a hook script, and
// the failed comparison then prints the reason.
std::string hookOf(const std::string& dir) {
  auto text = base::ReadFile(dir + "/hooks/pre-receive");
  return text ? *text : "<" + text.error().Text() + ">";
}

// A path that cannot be examined gives 0, which matches none of the modes expected below.
mode_t modeOf(const std::string& path) {
  auto info = base::Stat(path);
  return info ? info->mode : 0;
}

TEST(Dir, JoinsStorageReposOwnerAndName) {
  EXPECT_EQ(Dir("/srv/data", "team", "site").value_or(""), "/srv/data/repos/team/site.git");
  // A slash at the end of the storage path is not doubled.
  EXPECT_EQ(Dir("/srv/data/", "ann", "x.y").value_or(""), "/srv/data/repos/ann/x.y.git");
  EXPECT_EQ(OwnerDir("/srv/data", "ann").value_or(""), "/srv/data/repos/ann");
}

// A row of the store may say anything (a restored database): an owner path or a name that
// would leave the repositories folder, or put the folder inside another repository's, gives
// no folder at all.
TEST(Dir, RefusesWhatWouldNotBeAFolderOfItsOwn) {
  struct Case {
    std::string name, owner, repo;
    bool ok;
  };
  // The owner may have several segments, but none may be empty, a dot or dot-dot, or end in .git
  // in whatever case, since such a folder could be a repository itself. The repository name is a
  // single segment, in which dots are fine as long as it is not just a dot or dot-dot. The strings
  // with a NUL get an explicit length, because the plain literal would stop at the NUL and the
  // case would test a harmless name.
  const Case kCases[] = {
      {"plain", "rix", "pub", true},
      {"a name with dots inside", "rix", "a.b..c", true},
      {"an owner of several plain segments", "team/sub", "pub", true},
      {"inside a repository's objects", "rix/pub.git/objects", "nest", false},
      {"inside a repository", "rix/pub.git", "nest", false},
      {"an owner ending in .git in another case", "rix/Pub.GIT", "nest", false},
      {"an owner that is a repository folder's name", "pub.git", "nest", false},
      {"up into the data disk", "../releases", "pub", false},
      {"out of the data disk", "../../../elsewhere/storage/repos/rix", "pub", false},
      {"dot-dot in the middle", "rix/../ann", "pub", false},
      {"the repositories folder itself", ".", "pub", false},
      {"an empty owner", "", "pub", false},
      {"an empty segment", "rix//team", "pub", false},
      {"an absolute owner", "/etc", "pub", false},
      {"a trailing slash", "rix/", "pub", false},
      {"an owner with NUL", std::string("ri\0x", 4), "pub", false},
      {"an empty name", "rix", "", false},
      {"a name with a slash", "rix", "a/b", false},
      {"a name of dot-dot", "rix", "..", false},
      {"a name of a dot", "rix", ".", false},
      {"a name with NUL", "rix", std::string("p\0b", 3), false},
  };
  for (const Case& c : kCases) {
    auto dir = Dir("/srv/data", c.owner, c.repo);
    // When a bad path is let through, the message shows the folder that came out.
    EXPECT_EQ(dir.has_value(), c.ok) << c.name << ": " << dir.value_or("");
    if (dir) {
      EXPECT_EQ(*dir, "/srv/data/repos/" + c.owner + "/" + c.repo + ".git") << c.name;
      continue;
    }
    // Each refusal is the same error with status 404, so a bad row looks to the client like a
    // repository that does not exist.
    EXPECT_TRUE(dir.error().Is(ErrRepoPath)) << c.name;
    EXPECT_EQ(dir.error().Status(), 404) << c.name;
  }
  // The owner's folder is checked by itself as well, not just as part of a repository's path.
  EXPECT_FALSE(OwnerDir("/srv/data", "../releases"));
  EXPECT_FALSE(OwnerDir("/srv/data", "rix/pub.git"));
}

TEST(Init, MakesTheRepositoryWithSettingsAndHook) {
  testing::TempDir tmp;
  std::string dir = *Dir(tmp.path(), "team", "site");
  auto st = Init("git", dir, "trunk", "/usr/local/bin/wendrix");
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(testing::Git({"-C", dir, "rev-parse", "--is-bare-repository"}), "true\n");
  // HEAD names trunk although the repository has no commit yet, so the first push to trunk makes
  // it the branch that a clone checks out.
  EXPECT_EQ(testing::Git({"-C", dir, "symbolic-ref", "HEAD"}), "refs/heads/trunk\n");
  for (const char* key : {"http.receivepack", "http.uploadpack"})
    EXPECT_EQ(testing::Git({"-C", dir, "config", key}), "true\n") << key;
  EXPECT_EQ(testing::Git({"-C", dir, "config", "receive.denyCurrentBranch"}), "ignore\n");
  // With exec the program takes the place of the shell, so it reads git's ref updates from the
  // same standard input, and its exit status is the one git sees.
  EXPECT_EQ(hookOf(dir), "#!/bin/sh\nset -eu\nexec '/usr/local/bin/wendrix' hook pre-receive\n");
  EXPECT_EQ(modeOf(dir + "/hooks/pre-receive"), 0755u);
  EXPECT_EQ(base::ReadFile(dir + "/hooks/post-receive").value_or(""),
            "#!/bin/sh\nset -eu\nexec '/usr/local/bin/wendrix' hook post-receive\n");
  EXPECT_EQ(modeOf(dir + "/hooks/post-receive"), 0755u);
  // The owner's folder did not exist before; Init makes it on the way.
  EXPECT_EQ(modeOf(tmp.Sub("repos/team")), 0755u);

  // A program that cannot be started must give an error that names it, so that a wrong setting can
  // be recognised.
  auto bad = Init("/nonexistent/git", *Dir(tmp.path(), "team", "other"), "main", "/x");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Text(), HasSubstr("/nonexistent/git"));
}

TEST(InstallHook, QuotesThePathAndMakesTheHookExecutable) {
  testing::TempDir tmp;
  std::string dir = testing::EmptyBare(tmp.Sub("r.git"));
  std::string hook = dir + "/hooks/pre-receive";

  ASSERT_TRUE(InstallHook(dir, "/opt/it's/app"));
  // Inside single quotes the shell has no escape for a single quote. The script therefore closes
  // the quotes, adds an escaped one and opens them again: it's becomes it'\''s.
  EXPECT_EQ(hookOf(dir), "#!/bin/sh\nset -eu\nexec '/opt/it'\\''s/app' hook pre-receive\n");
  EXPECT_EQ(modeOf(hook), 0755u);

  // A hook that lost its execute bit (copied by a tool that drops modes) would be skipped by
  // git: the rewrite makes it executable again, and replaces the content.
  for (mode_t lost : {0644u, 0600u, 0750u}) {
    ASSERT_EQ(::chmod(hook.c_str(), lost), 0);
    ASSERT_TRUE(InstallHook(dir, "/usr/bin/wendrix"));
    EXPECT_EQ(hookOf(dir), "#!/bin/sh\nset -eu\nexec '/usr/bin/wendrix' hook pre-receive\n");
    EXPECT_EQ(modeOf(hook), 0755u) << std::oct << lost;
  }
  // Written through a temporary file: nothing else is left in the folder.
  auto names = base::ListDir(dir + "/hooks");
  // The .sample files are allowed because git's own template can put them there.
  ASSERT_TRUE(names);
  for (const auto& n : *names)
    EXPECT_TRUE(n == "pre-receive" || n == "post-receive" || n.ends_with(".sample")) << n;

  // Refused before the file is touched: the hook from the loop above is still in place afterwards,
  // so a bad call does not leave the repository without its checks.
  auto empty = InstallHook(dir, "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "hook-binary ontbreekt");
  EXPECT_EQ(hookOf(dir), "#!/bin/sh\nset -eu\nexec '/usr/bin/wendrix' hook pre-receive\n");

  // Without a repository the call fails and creates nothing. A missing hooks folder inside an
  // existing repository, as below, is made instead.
  EXPECT_FALSE(InstallHook(tmp.Sub("no-repo"), "/usr/bin/wendrix"));  // No repository.
  EXPECT_FALSE(base::Exists(tmp.Sub("no-repo")));

  // A restored repository comes without its hooks folder; the hook brings it back.
  ASSERT_TRUE(base::RemoveAll(dir + "/hooks"));
  ASSERT_TRUE(InstallHook(dir, "/usr/bin/wendrix"));
  EXPECT_EQ(hookOf(dir), "#!/bin/sh\nset -eu\nexec '/usr/bin/wendrix' hook pre-receive\n");
  EXPECT_EQ(modeOf(hook), 0755u);
}

// The script hands the exact path to the shell, whatever characters it holds.
TEST(InstallHook, ScriptStartsTheExactProgram) {
  testing::TempDir tmp;
  // A blank, a dollar sign, backticks, a backslash and both kinds of quotes: the shell would act
  // on them if the path stood bare or in double quotes.
  std::string odd = tmp.Sub("it's a $HOME `dir`\\ \"x\"");
  ASSERT_TRUE(base::MakeDirs(odd, 0755));
  std::string program =
      tmp.Write(base::BaseName(odd) + "/prog", "#!/bin/sh\necho \"ran $0 with $*\"\n");
  // Needs the execute bit, or the exec in the hook would fail.
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  std::string dir = testing::EmptyBare(tmp.Sub("r.git"));
  ASSERT_TRUE(InstallHook(dir, program));
  base::Command cmd;
  cmd.argv = {dir + "/hooks/pre-receive"};
  auto out = base::Run(base::Context::Background(), cmd);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->exit_code, 0) << out->err;
  // The program prints $0, the path it was started by, so a single character changed by the shell
  // would show here.
  EXPECT_EQ(out->out, "ran " + program + " with hook pre-receive\n");
}

TEST(PushEnv, SetsAllThreeAndDropsInheritedOnes) {
  // The empty environment as last argument shows exactly what is added. Several patterns are
  // joined by a line feed, which cannot occur in a ref name, and an empty list still sets its
  // variable.
  base::Env bare = PushEnv("developer", {"main", "release/*"}, {}, base::Env());
  EXPECT_THAT(bare.Entries(), ElementsAre("WENDRIX_PROTECTED=main\nrelease/*",
                                          "WENDRIX_PROTECTED_TAGS=", "WENDRIX_ROLE=developer"));

  ::setenv("WENDRIX_ROLE", "maintainer", 1);
  ::setenv("WENDRIX_PROTECTED_TAGS", "v*", 1);
  ::setenv("WENDRIX_SOMETHING", "x", 1);
  // Without a fourth argument the process's own environment is the base, so the call has to stand
  // between the setenv and unsetenv lines.
  base::Env env = PushEnv("", {}, {"v*"});
  ::unsetenv("WENDRIX_ROLE");
  ::unsetenv("WENDRIX_PROTECTED_TAGS");
  ::unsetenv("WENDRIX_SOMETHING");
  // Present but empty, which is not the same as absent: the role maintainer from the surrounding
  // environment must not reach the hook of a push that has no role.
  EXPECT_EQ(env.Get("WENDRIX_ROLE"), "");
  EXPECT_EQ(env.Get("WENDRIX_PROTECTED"), "");
  EXPECT_EQ(env.Get("WENDRIX_PROTECTED_TAGS"), "v*");
  // A variable with the WENDRIX_ prefix is dropped even when it is not one of the three; PATH and
  // the like stay, since git needs them.
  EXPECT_EQ(env.Get("WENDRIX_SOMETHING"), std::nullopt);
  EXPECT_NE(env.Get("PATH"), std::nullopt);
}

TEST(ReadUpdates, Cases) {
  const std::string a(40, 'a'), z(40, '0');
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> want;  // "old new ref" per update.
    std::string error;
  };
  // Fields may be separated by several blanks or tabs, blank lines do not count, and the last line
  // may lack its line feed. A line needs exactly three fields; one bad line fails the whole
  // reading. The message quotes it with control characters written out, so a byte 1 appears as
  // \x01 and cannot disturb a terminal. The long line has 65537 bytes, one more than the 65536
  // allowed.
  const Case kCases[] = {
      {"nothing", "", {}, ""},
      {"only blank lines", "\n  \n\t\n", {}, ""},
      {"creation with tabs and blanks",
       z + " \t " + a + "\trefs/heads/new\n",
       {z + " " + a + " refs/heads/new"},
       ""},
      {"carriage returns and a last line without line feed",
       z + " " + a + " refs/heads/x\r\n\r\n" + a + " " + z + " refs/tags/v1",
       {z + " " + a + " refs/heads/x", a + " " + z + " refs/tags/v1"},
       ""},
      {"two fields", z + " " + a + "\n", {}, "onverwachte hookregel \"" + z + " " + a + "\""},
      {"four fields", "a b c d\n", {}, "onverwachte hookregel \"a b c d\""},
      {"control character", "a\x01 b\n", {}, "onverwachte hookregel \"a\\x01 b\""},
      {"line over 64 KiB", std::string(65537, 'x') + "\n", {}, "hookregel langer dan 64 KiB"},
  };
  for (const auto& c : kCases) {
    std::istringstream in(c.input);
    auto got = ReadUpdates(in);
    // An empty error text in the table marks a case that must succeed.
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Text(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    std::vector<std::string> lines;
    for (const auto& u : *got) lines.push_back(u.old_id + " " + u.new_id + " " + u.ref);
    EXPECT_EQ(lines, c.want) << c.name;
  }
  // Exactly 65536 bytes passes the length check and then fails for having one field, so the limit
  // itself is still allowed.
  std::istringstream exact(std::string(65536, 'x'));
  auto atLimit = ReadUpdates(exact);
  ASSERT_FALSE(atLimit);
  EXPECT_THAT(atLimit.error().Text(), HasSubstr("onverwachte hookregel"));
}

// A repository without branches or tags.
Result<access::RefNames> noNames(const std::vector<std::string>&) { return access::RefNames{}; }

TEST(EvaluatePush, JudgesTheWholePush) {
  // An old id of zeros is how git reports a ref that is being created.
  const std::string line = std::string(40, '0') + " " + std::string(40, 'a') + " refs/heads/main\n";
  {
    std::istringstream in(line);
    // The role is checked before anything else: without one, the push is refused whatever it
    // contains.
    auto st = EvaluatePush("", {"main"}, {}, in, noNames);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "push geweigerd: geen Wendrix-rol");
    EXPECT_EQ(in.tellg(), 0);  // Standard input is not read.
  }
  {
    std::istringstream in("\n\n");
    // Even a maintainer is refused when no update arrives, since an empty list would otherwise
    // pass as a push in which nothing is wrong.
    auto st = EvaluatePush("maintainer", {}, {}, in, noNames);
    ASSERT_FALSE(st);
    ASSERT_NE(st.error().AsLocalised(), nullptr);
    EXPECT_EQ(st.error().AsLocalised()->key, "err.hook.empty");
  }
  {
    std::istringstream in(line);
    auto st = EvaluatePush("developer", {"main"}, {}, in, noNames);
    ASSERT_FALSE(st);
    ASSERT_NE(st.error().AsLocalised(), nullptr);
    EXPECT_EQ(st.error().AsLocalised()->key, "err.hook.protected");
    // The argument is the branch name without refs/heads/, ready for the translated message.
    EXPECT_EQ(st.error().AsLocalised()->args, base::Args{"main"});
  }
  {
    std::istringstream in("x y\n");
    auto st = EvaluatePush("developer", {}, {}, in, noNames);
    ASSERT_FALSE(st);
    // The error of ReadUpdates comes through unchanged.
    EXPECT_EQ(st.error().Text(), "onverwachte hookregel \"x y\"");
  }
  std::istringstream in(line);
  // The same update of the protected branch that the developer was refused above: the role makes
  // the difference.
  auto accepted = EvaluatePush("maintainer", {"main"}, {}, in, noNames);
  ASSERT_TRUE(accepted) << accepted.error().Text();
  ASSERT_EQ(accepted->size(), 1u) << "the accepted updates come back for the push's record";
  EXPECT_EQ((*accepted)[0].ref, "refs/heads/main");
  EXPECT_EQ((*accepted)[0].new_id, std::string(40, 'a'));
}

// A tag named like a branch is refused by the hook; the repository's names are read only for a
// push that makes a branch or a tag, and a failure to read them refuses the push.
TEST(EvaluatePush, TagNamedLikeABranchIsRefused) {
  const std::string zero(40, '0'), a(40, 'a'), b(40, 'b');
  int lookups = 0;
  std::vector<std::string> asked;
  // Stands in for the lookup in the repository: it counts the calls and keeps the names it was
  // asked about, so the test can see when EvaluatePush needs it.
  auto names = [&](const std::vector<std::string>& made) -> Result<access::RefNames> {
    ++lookups;
    asked = made;
    return access::RefNames{{"master"}, {}};
  };
  std::istringstream tag(zero + " " + a + " refs/tags/master\n");
  auto st = EvaluatePush("maintainer", {}, {}, tag, names);
  ASSERT_FALSE(st);
  ASSERT_NE(st.error().AsLocalised(), nullptr);
  EXPECT_EQ(st.error().AsLocalised()->key, "err.tagIsBranch");
  EXPECT_EQ(st.error().Text(), "a branch named master exists; a tag may not have the same name");
  EXPECT_EQ(asked, std::vector<std::string>{"master"}) << "the names the push makes";

  // Neither id is zero, so the branch already exists and merely moves. No new name is made, and
  // the count stays at 1.
  std::istringstream move(a + " " + b + " refs/heads/master\n");
  EXPECT_TRUE(EvaluatePush("maintainer", {}, {}, move, names));
  EXPECT_EQ(lookups, 1) << "moving a branch needs no names";

  auto broken = [](const std::vector<std::string>&) -> Result<access::RefNames> {
    return Fail(Error("kapot"));
  };
  std::istringstream other(zero + " " + a + " refs/tags/v1\n");
  // The tag itself would be fine, but when the names cannot be read a clash cannot be ruled out,
  // so the push is refused.
  auto refused = EvaluatePush("maintainer", {}, {}, other, broken);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Text(), HasSubstr("kapot"));
  auto busy = [](const std::vector<std::string>& made) -> Result<access::RefNames> {
    // Taking the name with at(0) also checks that the lookup receives the new tag, because at
    // throws on an empty list.
    return Fail(Error::Localised("err.refsBusy", {made.at(0)}));
  };
  std::istringstream waited(zero + " " + a + " refs/tags/v1\n");
  auto gaveUp = EvaluatePush("maintainer", {}, {}, waited, busy);
  ASSERT_FALSE(gaveUp);
  EXPECT_EQ(gaveUp.error().Text(),
            "a branch or tag named v1 is being made by another push; try again");
}

// The names the push rule judges against: branches and tags, each of its own kind; other refs
// take no part.
TEST(RefNamesOf, ReadsBranchesAndTagsByTheirKind) {
  testing::TempDir tmp;
  testing::RepoBuilder b(tmp.Sub("work"));
  const std::string main = b.Commit("main", 1700000000);
  b.Tag("v1", main);
  b.Branch("feat/x");
  const std::string dir = b.Bare(tmp.Sub("repo.git"));
  // These refs lie outside refs/heads and refs/tags. The last one ends in main, so a reader that
  // went by the final part of the path would mix it up with the branch.
  for (const char* ref : {"refs/release/1.0", "refs/notes/commits", "refs/remotes/origin/main"})
    testing::Git({"-C", dir, "update-ref", ref, main});
  auto names = RefNamesOf(base::Context::Background(), "git", dir);
  ASSERT_TRUE(names) << names.error().Text();
  // Names keep their inner slashes, so feat/x stays whole. The sets compare without regard to
  // order, so git may list the refs in whatever order it likes.
  EXPECT_EQ(names->branches, (std::unordered_set<std::string>{"main", "feat/x"}));
  EXPECT_EQ(names->tags, (std::unordered_set<std::string>{"v1"}));
}

}  // namespace
}  // namespace wendrix::gitrepo
