// Commits in scratch clones against real bare repositories whose pre-receive hook runs the
// built wendrix binary, and the classification of git's failures.
#include "gitrepo/commit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <unordered_map>

#include "base/files.h"
#include "base/strings.h"
#include "gitrepo/bare.h"
#include "gitrepo/diff.h"
#include "gitrepo/read.h"
#include "gitrepo/suggest.h"
#include "support/gitfixture.h"
#include "support/testutil.h"

namespace wendrix::gitrepo {
namespace {

using wendrix::testing::KeyOf;

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  // The old value is copied into a string before the change, since the pointer getenv returns need
  // not survive the setenv that follows. A null value removes the variable for the scope, which
  // differs from setting it to an empty string.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    // An empty optional means the variable was absent, so it is removed again; one that was set to
    // "" has a value here and comes back as "".
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Borrowed, not copied: the name must outlive the object because the destructor uses it again.
  // The tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

// A bare repository with main (protected) and topic: README.md, docs/guide.md, a symbolic link
// "outside" to a folder outside the repository and "inlink" to docs.
class ScratchCommit : public ::testing::Test {
 protected:
  // The order matters: both links exist before the commit, so they are part of it, and topic
  // branches off afterwards, so main and topic start at the same commit. The hook goes into the
  // finished bare repository, where pushes arrive.
  void SetUp() override {
    ASSERT_TRUE(base::MakeDirs(outside_, 0755));
    testing::RepoBuilder b(tmp_.Sub("work"));
    b.Write("README.md", "hello\n");
    b.Write("docs/guide.md", "one\ntwo\nthree\n");
    // This link has a full path as its target and so leads to the same outside folder from
    // whichever clone checks it out; the next one is relative and stays within the clone.
    ASSERT_EQ(::symlink(outside_.c_str(), (b.work() + "/outside").c_str()), 0);
    ASSERT_EQ(::symlink("docs", (b.work() + "/inlink").c_str()), 0);
    b.Commit("first", 1700000000);
    b.Branch("topic");
    dir_ = b.Bare(tmp_.Sub("repo.git"));
    ASSERT_TRUE(InstallHook(dir_, testing::WendrixBinary()));
  }

  // Fills in what the tests have in common and leaves files and deletes empty, so a request sent
  // as it is asks for nothing. Only main is protected unless a test changes the list.
  CommitRequest request(std::string role, std::string branch = "main") {
    CommitRequest r;
    r.branch = std::move(branch);
    r.name = "rix";
    r.email = "rix@commits.example.test";
    r.message = "Edit from the browser";
    r.role = std::move(role);
    r.protected_branches = {"main"};
    return r;
  }

  // Runs one commit in a scratch folder of its own, which goes away when this returns; a test that
  // needs the folder afterwards or another git program calls CommitChanges itself. An empty bare
  // stands for dir_. The explicit return after EXPECT_TRUE is needed because ASSERT macros work
  // only in functions returning void.
  Result<RefChanges> commit(const CommitRequest& r, const std::string& bare = "") {
    auto scratch = ScratchDir(tmp_.Sub("state"), "", "api-commit");
    EXPECT_TRUE(scratch) << scratch.error().Text();
    if (!scratch) return Fail(scratch.error());
    return CommitChanges(ctx_, "git", bare.empty() ? dir_ : bare, scratch->path(), r);
  }

  // Maps full ref names to ids, so two calls compared with each other show whether a ref was
  // moved, made or removed in between. A failed read is recorded as a test failure and gives an
  // empty map.
  std::unordered_map<std::string, std::string> refs(const std::string& dir = "") {
    auto r = Refs(ctx_, "git", dir.empty() ? dir_ : dir);
    EXPECT_TRUE(r) << r.error().Text();
    return r.value_or(std::unordered_map<std::string, std::string>{});
  }

  base::Context ctx_ = base::Context::Background();
  testing::TempDir tmp_;
  // Must stay declared after tmp_, as its initialiser calls tmp_.Sub and members are initialised
  // in the order of declaration.
  std::string outside_ = tmp_.Sub("outside");
  std::string dir_;
};

TEST_F(ScratchCommit, FirstCommitCreatesTheBranch) {
  std::string empty = testing::EmptyBare(tmp_.Sub("empty.git"));
  ASSERT_TRUE(InstallHook(empty, testing::WendrixBinary()));
  // The server's own identity and git settings never reach the commit.
  ScopedEnv author("GIT_AUTHOR_NAME", "Intruder");
  ScopedEnv committer("GIT_COMMITTER_EMAIL", "intruder@example.test");
  // Git reads this variable as if its settings had come through -c on the command line, so they
  // would outrank the configuration files.
  ScopedEnv params("GIT_CONFIG_PARAMETERS", "'user.name'='Intruder'");

  CommitRequest r = request("maintainer", "trunk");
  r.protected_branches = {};
  r.files = {{"hello.txt", "hi\n"}, {"deep/er/file.txt", "deep\n"}};
  auto st = commit(r, empty);
  ASSERT_TRUE(st) << st.error().Text();
  // The branch did not exist, so there is no earlier id to report and before stays empty instead
  // of holding a zero id.
  EXPECT_TRUE(st->before.empty());
  EXPECT_EQ(st->after.size(), 1u);
  EXPECT_EQ(st->after["refs/heads/trunk"], refs(empty)["refs/heads/trunk"]);

  auto branches = Branches(ctx_, "git", empty);
  ASSERT_TRUE(branches);
  EXPECT_THAT(*branches, ElementsAre("trunk"));
  auto text = BlobText(ctx_, "git", empty, "trunk", "deep/er/file.txt");
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_EQ(*text, "deep\n");
  // The last field, %P, lists the parents. It is empty for a root commit, which is why the
  // expected line ends right after the final slash and space.
  std::string who =
      testing::Git({"-C", empty, "log", "-1", "--format=%an <%ae> / %cn <%ce> / %s / %P", "trunk"});
  EXPECT_EQ(who,
            "rix <rix@commits.example.test> / rix <rix@commits.example.test> / "
            "Edit from the browser / \n");
}

TEST_F(ScratchCommit, WritesDeletesAndDescribes) {
  // Read before the commit moves topic, as it is the id that before has to report.
  const std::string was = base::Trim(testing::Git({"-C", dir_, "rev-parse", "refs/heads/topic"}));
  CommitRequest r = request("developer", "topic");
  r.files = {{"docs/guide.md", "one\n2\nthree\n"}, {"new/file.txt", "new\n"}};
  // README.md exists on topic and missing.txt does not. Deleting an absent file is no error as
  // long as something else changes, and it leaves no entry in the change list below.
  r.deletes = {"README.md", "missing.txt"};
  r.description = "  Why it changed.\n";
  auto st = commit(r);
  ASSERT_TRUE(st) << st.error().Text();
  // The commit reports the branch's move from where the clone found it.
  using Ids = std::unordered_map<std::string, std::string>;
  EXPECT_EQ(st->before, (Ids{{"refs/heads/topic", was}}));
  EXPECT_EQ(st->after, (Ids{{"refs/heads/topic", refs().at("refs/heads/topic")}}));

  auto head = Show(ctx_, "git", dir_, "topic");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Subject, "Edit from the browser");
  EXPECT_EQ(head->Body, "Why it changed.");
  auto changes = CommitFileChanges(ctx_, "git", dir_, "topic");
  ASSERT_TRUE(changes) << changes.error().Text();
  std::vector<std::string> got;
  // Turns each change into one line of text. In docs/guide.md the line "two" became "2", which
  // counts as one line added and one deleted: "+1 -1".
  for (const auto& c : *changes)
    got.push_back(std::string(StatusText(c.Status)) + " " + c.Path + " +" +
                  std::to_string(c.Added) + " -" + std::to_string(c.Deleted));
  EXPECT_THAT(got, ElementsAre("removed README.md +0 -1", "modified docs/guide.md +1 -1",
                               "added new/file.txt +1 -0"));

  // A blank description adds no body.
  r = request("developer", "topic");
  // The content has to differ from the "new\n" committed above, or the commit would be refused as
  // unchanged.
  r.files = {{"new/file.txt", "newer\n"}};
  r.description = " \n\t";
  ASSERT_TRUE(commit(r));
  auto next = Show(ctx_, "git", dir_, "topic");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Body, "");
  // The message ends in one newline and git log adds another after the entry, hence two; a blank
  // body that had slipped in would show here as more text.
  EXPECT_EQ(testing::Git({"-C", dir_, "log", "-1", "--format=%B", "topic"}),
            "Edit from the browser\n\n");
}

// A tag named like the branch (made before the rule that keeps branch and tag names apart)
// neither takes the commit's place as its base nor stops the push.
TEST_F(ScratchCommit, ATagNamedLikeTheBranchIsNotItsBase) {
  // Full ref names are used throughout this test, since git resolves a bare "topic" to the tag
  // before the branch once both exist.
  const std::string topic = base::Trim(testing::Git({"-C", dir_, "rev-parse", "refs/heads/topic"}));
  // commit-tree writes a commit without parents that has topic's own tree, and moves no ref. Since
  // the files are the same, only the parent id tells whether the new commit was based on the tag
  // or on the branch.
  const std::string other = base::Trim(
      testing::Git({"-C", dir_, "commit-tree", "-m", "other", "refs/heads/topic^{tree}"}));
  testing::Git({"-C", dir_, "tag", "topic", other});
  CommitRequest r = request("developer", "topic");
  r.files = {{"new.txt", "new\n"}};
  auto st = commit(r);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(base::Trim(testing::Git({"-C", dir_, "log", "-1", "--format=%P", "refs/heads/topic"})),
            topic);
  EXPECT_EQ(base::Trim(testing::Git({"-C", dir_, "rev-parse", "refs/tags/topic"})), other);
}

// The push replaces only the branch as the clone found it: one that another push moved in the
// meantime (back to an older commit, over which the new commit would still be a fast-forward)
// stays as that push left it, and the commit fails instead of reporting a move it did not make.
TEST_F(ScratchCommit, ThePushReplacesOnlyTheBranchItCloned) {
  // This first commit gives topic a second commit, so that topic~1 below names an older one to
  // move back to.
  CommitRequest r = request("developer", "topic");
  r.files = {{"a.txt", "1\n"}};
  auto one = commit(r);
  ASSERT_TRUE(one) << one.error().Text();
  const std::string older = base::Trim(testing::Git({"-C", dir_, "rev-parse", "topic~1"}));
  // A git that lets the other push move topic back just before it pushes.
  const std::string racing = tmp_.Sub("racing-git");
  // The script looks for the word push among all its arguments, because options may stand before
  // the command. It then runs the real git with the arguments unchanged. update-ref writes
  // straight into the bare repository, so the pre-receive hook does not see that move.
  ASSERT_TRUE(base::WriteFileAtomic(
      racing,
      "#!/bin/sh\nfor a do\n  if [ \"$a\" = push ]; then\n    git -C " + dir_ +
          " update-ref refs/heads/topic " + older + "\n    break\n  fi\ndone\nexec git \"$@\"\n",
      0755));
  r.files = {{"a.txt", "2\n"}};
  auto scratch = ScratchDir(tmp_.Sub("state"), "", "api-commit");
  ASSERT_TRUE(scratch);
  // Called directly because the commit helper always runs plain "git", and the race needs the
  // script in its place.
  auto raced = CommitChanges(ctx_, racing, dir_, scratch->path(), r);
  EXPECT_FALSE(raced);
  EXPECT_EQ(refs().at("refs/heads/topic"), older);
}

// Two different refusals: a request whose files and deletes make no difference gets as far as
// git's "nothing to commit" and is edit.same, while one that names no files or deletes is
// err.commitEmpty.
TEST_F(ScratchCommit, UnchangedContentAndNothingToDo) {
  auto before = refs();
  CommitRequest same = request("maintainer");
  same.files = {{"README.md", "hello\n"}};
  same.deletes = {"missing.txt"};
  auto st = commit(same);
  ASSERT_FALSE(st);
  EXPECT_EQ(KeyOf(st.error()), "edit.same");
  EXPECT_THAT(st.error().Text(), HasSubstr("nothing to commit"));

  auto none = commit(request("maintainer"));
  ASSERT_FALSE(none);
  EXPECT_EQ(KeyOf(none.error()), "err.commitEmpty");
  EXPECT_EQ(refs(), before);
}

TEST_F(ScratchCommit, UnsafePathsAreRefusedAndNothingIsCommitted) {
  auto before = refs();
  const std::string kPaths[] = {
      ".git/config", ".GIT/hooks/pre-commit", "docs/.Git/x", "../x", "docs/../../x", "/etc/x",
      "a\\b", "a..b", "tab\tname", "bell\x01", "",
      // Through committed symbolic links, out of the repository or within it, or onto one.
      "outside/x", "outside", "inlink/guide.md", "inlink/new.txt"};
  for (const auto& path : kPaths) {
    CommitRequest w = request("maintainer");
    // A harmless change goes along with the refused path, so the comparison of refs at the end
    // also proves that a request is not committed in part.
    w.files = {{"README.md", "changed\n"}, {path, "owned\n"}};
    auto st = commit(w);
    ASSERT_FALSE(st) << "write " << base::Quote(path);
    EXPECT_EQ(KeyOf(st.error()), "err.sugFile") << base::Quote(path) << ": " << st.error().Text();

    if (path.starts_with("outside") || path.starts_with("inlink")) continue;  // git refuses.
    CommitRequest d = request("maintainer");
    d.files = {{"README.md", "changed\n"}};
    d.deletes = {path};
    auto del = commit(d);
    ASSERT_FALSE(del) << "delete " << base::Quote(path);
    EXPECT_EQ(KeyOf(del.error()), "err.sugFile") << base::Quote(path);
  }
  EXPECT_EQ(refs(), before);
  // SetUp made this folder empty, so an entry in it could only have come through the link.
  auto left = base::ListDir(outside_);
  ASSERT_TRUE(left);
  EXPECT_THAT(*left, IsEmpty()) << "nothing was written through the link";
  EXPECT_FALSE(base::Exists(tmp_.Sub("x")));

  // Two names that would read as options, two that git does not allow in a ref, and an empty one.
  // The file change is valid, so the branch name alone decides the refusal.
  for (const std::string branch : {"-f", "--force", "a..b", "a b", ""}) {
    CommitRequest r = request("maintainer", branch);
    r.files = {{"README.md", "changed\n"}};
    auto st = commit(r);
    ASSERT_FALSE(st) << branch;
    EXPECT_EQ(KeyOf(st.error()), "edit.badBranch") << branch;
  }
  EXPECT_EQ(refs(), before);
}

// The same change is tried three times. A developer on main is refused as edit.protected, a
// reporter on the unprotected topic gets the general edit.failGit, and a maintainer on main
// succeeds. The refusals leave the refs alone, so README.md still differs from the request at the
// last try.
TEST_F(ScratchCommit, ProtectedBranchNeedsAMaintainer) {
  auto before = refs();
  CommitRequest r = request("developer");
  r.files = {{"README.md", "changed\n"}};
  auto st = commit(r);
  ASSERT_FALSE(st);
  EXPECT_EQ(KeyOf(st.error()), "edit.protected");
  EXPECT_THAT(st.error().Text(), HasSubstr("branch main is protected"));
  EXPECT_EQ(refs(), before);

  r.role = "reporter";
  r.branch = "topic";
  auto reporter = commit(r);
  ASSERT_FALSE(reporter);
  EXPECT_EQ(KeyOf(reporter.error()), "edit.failGit");
  EXPECT_EQ(refs(), before);

  r.role = "maintainer";
  r.branch = "main";
  ASSERT_TRUE(commit(r));
  auto text = BlobText(ctx_, "git", dir_, "main", "README.md");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "changed\n");
}

TEST_F(ScratchCommit, SuggestionsApplyAsOneCommit) {
  std::map<std::string, std::string> texts;
  for (const std::string path : {"README.md", "docs/guide.md"}) {
    auto t = BlobText(ctx_, "git", dir_, "topic", path);
    ASSERT_TRUE(t) << t.error().Text();
    texts[path] = *t;
  }
  // The comment text has CRLF line ends, but the committed file is expected to hold "TWO\n"
  // without a carriage return.
  auto body = ParseSuggestion("Better:\r\n```suggestion\r\nTWO\r\n```\r\n");
  ASSERT_TRUE(body);
  auto changed =
      ApplySuggestions(texts, {SuggestionEdit{"docs/guide.md", "two", *body, 2, 2},
                               SuggestionEdit{"README.md", "hello", "hello,\nworld", 1, 1},
                               SuggestionEdit{"docs/guide.md", "three", "", 3, 3}});
  ASSERT_TRUE(changed) << changed.error().Text();
  // Taken before the commit, so that the range from here to topic holds just what the suggestions
  // added.
  auto old_tip = refs().at("refs/heads/topic");

  CommitRequest r = request("developer", "topic");
  r.files = *changed;
  r.message = "Apply 3 suggestions";
  auto scratch = ScratchDir(tmp_.Sub("state"), "", "suggest");
  ASSERT_TRUE(scratch);
  ASSERT_TRUE(CommitChanges(ctx_, "git", dir_, scratch->path(), r));

  auto log = RangeLog(ctx_, "git", dir_, old_tip, "topic");
  ASSERT_TRUE(log);
  ASSERT_EQ(log->size(), 1u) << "one commit";
  EXPECT_EQ((*log)[0].Subject, "Apply 3 suggestions");
  EXPECT_EQ(BlobText(ctx_, "git", dir_, "topic", "docs/guide.md").value_or(""), "one\nTWO\n");
  EXPECT_EQ(BlobText(ctx_, "git", dir_, "topic", "README.md").value_or(""), "hello,\nworld\n");
}

TEST_F(ScratchCommit, ScratchFolders) {
  std::string state = tmp_.Sub("state");
  std::string path;
  {
    // The space and newline around the state directory are trimmed, and the storage path is passed
    // over because a state directory is given.
    auto scratch = ScratchDir(" " + state + "\n", tmp_.Sub("storage"), "api-commit");
    ASSERT_TRUE(scratch) << scratch.error().Text();
    path = scratch->path();
    EXPECT_EQ(base::DirName(path), state + "/tmp");
    EXPECT_TRUE(base::BaseName(path).starts_with("api-commit-")) << path;
    // The shared parent lets the group read it, while the folder of a single run is open to its
    // owner alone.
    EXPECT_EQ(base::Stat(state + "/tmp")->mode & 0777, 0750u);
    EXPECT_EQ(base::Stat(path)->mode & 0777, 0700u);

    CommitRequest r = request("maintainer");
    r.files = {{"README.md", "scratch\n"}};
    // CommitChanges leaves its clone in repo and its home folder in place; it is the end of the
    // scratch object's scope that removes them.
    ASSERT_TRUE(CommitChanges(ctx_, "git", dir_, path, r));
    EXPECT_TRUE(base::Exists(path + "/repo/.git"));
    EXPECT_EQ(base::Stat(path + "/home")->mode & 0777, 0700u);
  }
  EXPECT_FALSE(base::Exists(path)) << "removed on the way out";

  // The base: the state directory, else STATE_DIRECTORY, else the storage path.
  {
    // A state directory of blanks counts as not given. The variable's own value is trimmed as
    // well, and it wins over the storage path.
    ScopedEnv env("STATE_DIRECTORY", (" " + tmp_.Sub("systemd") + " ").c_str());
    auto s = ScratchDir("  ", tmp_.Sub("storage"), "merge");
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(base::DirName(s->path()), tmp_.Sub("systemd") + "/tmp");
  }
  {
    // Removed for this scope, because a value inherited from the test's surroundings would win
    // over the storage path and keep the last call from failing.
    ScopedEnv env("STATE_DIRECTORY", nullptr);
    auto s = ScratchDir("", tmp_.Sub("storage"), "suggest");
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(base::DirName(s->path()), tmp_.Sub("storage") + "/tmp");
    auto none = ScratchDir("", " ", "suggest");
    ASSERT_FALSE(none);
    EXPECT_EQ(KeyOf(none.error()), "edit.failWrite");
  }
  // A plain file cannot hold a tmp folder, so making the scratch folder fails, and the error text
  // names the path.
  ASSERT_TRUE(base::WriteFileAtomic(tmp_.Sub("file"), "x"));
  auto blocked = ScratchDir(tmp_.Sub("file"), "", "merge");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(KeyOf(blocked.error()), "edit.failWrite");
  EXPECT_THAT(blocked.error().Text(), HasSubstr(tmp_.Sub("file")));
}

TEST(CommandEnv, ReplacesTheServersIdentityAndConfiguration) {
  ScopedEnv a("GIT_AUTHOR_DATE", "@1 +0000");
  ScopedEnv b("GIT_COMMITTER_NAME", "Server");
  ScopedEnv c("GIT_CONFIG_COUNT", "1");
  ScopedEnv d("GIT_CONFIG_NOSYSTEM", "1");
  ScopedEnv e("WENDRIX_ROLE", "maintainer");
  ScopedEnv f("TMPDIR", "/somewhere");
  ScopedEnv g("KEEP_ME", "yes");
  // Built from the process environment as it is at this call, so the variables above must be set
  // first; KEEP_ME shows that unrelated ones are kept.
  base::Env env = CommandEnv("rix", "rix@x.test", "/s/home", "/s/tmp");
  EXPECT_EQ(env.Get("HOME"), "/s/home");
  EXPECT_EQ(env.Get("TMPDIR"), "/s/tmp");
  EXPECT_EQ(env.Get("GIT_CONFIG_GLOBAL"), "/dev/null");
  EXPECT_EQ(env.Get("GIT_CONFIG_SYSTEM"), "/dev/null");
  for (const char* k : {"GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME"}) EXPECT_EQ(env.Get(k), "rix");
  for (const char* k : {"GIT_AUTHOR_EMAIL", "GIT_COMMITTER_EMAIL"})
    EXPECT_EQ(env.Get(k), "rix@x.test");
  // These must be absent, not blank: nullopt tells the two apart, and for git an empty variable is
  // not the same as none.
  for (const char* k :
       {"GIT_AUTHOR_DATE", "GIT_CONFIG_COUNT", "GIT_CONFIG_NOSYSTEM", "WENDRIX_ROLE"})
    EXPECT_EQ(env.Get(k), std::nullopt) << k;
  EXPECT_EQ(env.Get("KEEP_ME"), "yes");
}

TEST(ClassifyGit, Cases) {
  struct Case {
    std::string text, key;
  };
  // Each text stands for output of git or the hook and maps to the key shown to the user. Words
  // about protection count in several languages, and a rejected push, which fits none of the
  // narrower kinds, ends as edit.failGit.
  const Case kCases[] = {
      {"On branch main\nnothing to commit, working tree clean", "edit.same"},
      {"nothing added to commit but untracked files present", "edit.same"},
      {"remote: branch main is protected; only a maintainer may change it", "edit.protected"},
      {"remote: branch main is beschermd", "edit.protected"},
      {"la branche est protégée", "edit.protected"},
      {"Author identity unknown\n*** Please tell me who you are.", "edit.failIdentity"},
      {"fatal: unable to auto-detect email address (got 'x@y.(none)'); set user.email",
       "edit.failIdentity"},
      {"open /s/repo/a: Permission denied", "edit.failWrite"},
      {"error: insufficient permission: Read-only file system", "edit.failWrite"},
      {"fatal: unable to access '/x/': oops", "edit.failWrite"},
      {"! [rejected] HEAD -> main (fetch first)", "edit.failGit"},
  };
  for (const auto& c : kCases) {
    Error e = classifyGit(Error(c.text));
    EXPECT_EQ(KeyOf(e), c.key) << c.text;
    EXPECT_EQ(e.Text(), c.text) << "the log keeps git's words";
  }
  // An error that already has a key is passed on instead of being classified again by its text.
  Error localised = Error::Localised("err.sugFile");
  EXPECT_TRUE(classifyGit(localised).Is(localised));
}

}  // namespace
}  // namespace wendrix::gitrepo
