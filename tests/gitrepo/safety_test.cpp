// Revisions that look like options, and cancellation of a running query.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "base/strings.h"
#include "gitrepo/archive.h"
#include "gitrepo/blobstream.h"
#include "gitrepo/branches.h"
#include "gitrepo/diff.h"
#include "gitrepo/history.h"
#include "gitrepo/read.h"
#include "gitrepo/taghold.h"
#include "gitrepo/tags.h"
#include "support/gitfixture.h"
#include "support/testutil.h"

namespace wendrix::gitrepo {
namespace {

// A revision such as "--output=/x" reaches git after "--end-of-options", so git reads it as a
// (missing) revision and never as its option that writes a file.
TEST(OptionLikeRevisions, NeverActAsOptions) {
  testing::TempDir tmp;
  testing::RepoBuilder b(tmp.Sub("work"));
  b.Write("f.txt", "x\n");
  // This commit is the valid partner wherever a call below takes two revisions, so the option-like
  // text is the one bad argument.
  std::string c = b.Commit("one", 1700000000);
  std::string dir = b.Bare(tmp.Sub("repo.git"));
  auto ctx = base::Context::Background();
  const std::string git = "git";

  // opt() hands out a fresh path at every use and records it, out-0 for the first lambda, out-1
  // for the second. The order of files therefore matches the order of calls, and a file found at
  // the end points to the call that made it.
  int n = 0;
  std::vector<std::string> files;
  auto opt = [&] {
    files.push_back(tmp.Sub("out-" + std::to_string(n++)));
    return "--output=" + files.back();
  };
  // Each lambda must use opt() exactly once, since the size check after the loop compares the two
  // lists. Several functions have an entry per argument position, because guarding one argument
  // says nothing about the next.
  const std::vector<std::function<void()>> calls = {
      [&] { (void)LogPage(ctx, git, dir, opt(), 1, 5); },
      [&] { (void)Show(ctx, git, dir, opt()); },
      [&] { (void)RangeLog(ctx, git, dir, c, opt()); },
      [&] { (void)RangeLog(ctx, git, dir, opt(), c); },
      [&] { (void)CommitsSince(ctx, git, dir, c, opt()); },
      [&] { (void)CommitsSince(ctx, git, dir, opt(), c); },
      [&] { (void)Messages(ctx, git, dir, opt(), 5); },
      [&] { (void)LastCommit(ctx, git, dir, opt(), ""); },
      [&] { (void)LastCommit(ctx, git, dir, opt(), "f.txt"); },
      [&] { (void)LastCommit(ctx, git, dir, c, opt()); },
      [&] { (void)Touch(ctx, git, dir, opt()); },
      [&] { (void)Tree(ctx, git, dir, opt(), ""); },
      [&] { (void)TreeAll(ctx, git, dir, opt()); },
      [&] { (void)Blob(ctx, git, dir, opt(), "f.txt", 100); },
      [&] { (void)BlobSize(ctx, git, dir, opt(), "f.txt"); },
      [&] { (void)HasCommit(ctx, git, dir, opt()); },
      [&] { (void)HasBranch(ctx, git, dir, opt()); },
      [&] { (void)Stats(ctx, git, dir, opt()); },
      [&] { (void)DiffStat(ctx, git, dir, opt(), "main"); },
      [&] { (void)DiffStat(ctx, git, dir, c, opt()); },
      [&] { (void)Subjects(ctx, git, dir, opt(), 3); },
      [&] { (void)CommitFileChanges(ctx, git, dir, opt()); },
      [&] { (void)CompareChanges(ctx, git, dir, opt(), c); },
      [&] { (void)CompareChanges(ctx, git, dir, c, opt()); },
      [&] { (void)CommitDiff(ctx, git, dir, opt()); },
      [&] { (void)CompareDiff(ctx, git, dir, opt(), c); },
      [&] { (void)CompareDiff(ctx, git, dir, c, opt()); },
      [&] { (void)CommitPatch(ctx, git, dir, opt()); },
      [&] { (void)BlobText(ctx, git, dir, opt(), "f.txt"); },
      [&] { (void)ComparePatch(ctx, git, dir, opt(), c); },
      [&] { (void)ComparePatch(ctx, git, dir, c, opt()); },
      [&] { (void)AheadBehind(ctx, git, dir, opt(), c); },
      [&] { (void)CreateBranch(ctx, git, dir, "x", opt()); },
      [&] { (void)IsAncestor(ctx, git, dir, opt(), c); },
      [&] { (void)Conflicts(ctx, git, dir, opt(), c); },
      [&] { (void)Conflicts(ctx, git, dir, c, opt()); },
      [&] { (void)CommitterTimestamp(ctx, git, dir, opt()); },
      [&] { (void)ResolveName(ctx, git, dir, opt()); },
      [&] { (void)CommitOfID(ctx, git, dir, opt()); },
      [&] { (void)HasTag(ctx, git, dir, opt()); },
      [&] { (void)BlobHead(ctx, git, dir, opt(), "f.txt", 10); },
      [&] {
        // The same callback fills both function parameters. It drops the text and returns a
        // default Status, as the streamed content plays no part in this test.
        auto none = [](std::string_view) -> Status { return {}; };
        (void)StreamBlob(ctx, git, dir, opt(), "f.txt", 10, none, none);
      },
      [&] {
        auto none = [](std::string_view) -> Status { return {}; };
        (void)StreamShow(ctx, git, dir, opt(), "f.txt", 10, none, none);
      },
      [&] {
        auto none = [](std::string_view) -> Status { return {}; };
        (void)ArchiveAt(ctx, none, git, dir, "p", opt(), "zip");
      },
      [&] { (void)CreateTag(ctx, git, dir, "t", opt(), "", "ann", "ann@example.test"); },
      [&] { (void)RenameBranch(ctx, git, dir, "nothere", opt()); },
      [&] { (void)DeleteBranch(ctx, git, dir, opt()); },
      [&] { (void)ResolveTag(ctx, git, dir, opt()); },
  };
  // Results are thrown away: an error, false or an empty answer would all do here. What counts is
  // which files and refs exist once every call has run.
  for (const auto& call : calls) call();
  ASSERT_EQ(files.size(), calls.size());
  for (const auto& f : files) EXPECT_FALSE(base::Exists(f)) << f;
  // Nothing else was made or moved either: the refs are as they were.
  EXPECT_EQ(testing::Git({"-C", dir, "for-each-ref", "--format=%(refname)"}), "refs/heads/main\n");
  // The same revision without the guard would have written the file: the test can fail.
  testing::Git({"-C", dir, "log", "--output=" + tmp.Sub("control")});
  EXPECT_TRUE(base::Exists(tmp.Sub("control")));
}

// One entry read from /proc/<pid>/stat: comm is the program name without its parentheses, state
// the one-letter process state.
struct ProcInfo {
  pid_t pid;
  std::string comm;
  char state;
};

// The processes of a process group that have not ended (zombies count as ended).
std::vector<ProcInfo> liveInGroup(pid_t pgid) {
  std::vector<ProcInfo> found;
  auto names = base::ListDir("/proc");
  // An unreadable /proc gives an empty list. The cancellation test must first find git in the
  // group, so it would stop there and not mistake this for a group that has ended.
  if (!names) return found;
  for (const auto& name : *names) {
    // Process directories are named by digits alone. The test skips entries such as "self" and
    // keeps std::stol below from meeting a name it cannot parse.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process can end between the listing and this read. The text is then empty, has no
    // parentheses and is skipped below.
    std::ifstream in("/proc/" + name + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The name may itself hold spaces and parentheses, so it runs from the first '(' to the last
    // ')'. For "42 (a) b) S 1 40" open is 3 and close is 8, which gives the name "a) b" and leaves
    // " S 1 40" for the fields.
    auto open = stat.find('(');
    auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    long ppid = 0, group = 0;
    // After the name come the state, the parent's pid and the process group. The parent is read
    // just to reach the group.
    rest >> state >> ppid >> group;
    // A killed process stays listed as 'Z' until its parent reaps it. Counting it would make the
    // wait for an empty group depend on reaping.
    if (group != pgid || state == 'Z' || state == 'X') continue;
    found.push_back(
        {static_cast<pid_t>(std::stol(name)), stat.substr(open + 1, close - open - 1), state});
  }
  return found;
}

// A query whose git hangs (its packed-refs is a FIFO nobody writes) is cancelled: the whole
// process group goes, the real git below the wrapper included.
TEST(Cancellation, KillsTheWholeProcessGroup) {
  testing::TempDir tmp;
  std::string dir = testing::EmptyBare(tmp.Sub("stuck.git"));
  // Opening a FIFO for reading blocks until someone opens it for writing, so git stays stuck at
  // packed-refs for as long as the test needs. mkfifo fails if the path exists, hence the
  // assertion.
  ASSERT_EQ(::mkfifo((dir + "/packed-refs").c_str(), 0644), 0);
  // The wrapper leads the group (its pid is the group id) and runs git as its own child.
  std::string pidfile = tmp.Sub("pid");
  // The shell writes its pid before it starts git, and it runs git without exec, so two processes
  // exist. Killing the wrapper alone would leave git blocked on the FIFO, which is the case this
  // test must catch.
  std::string wrapper =
      tmp.Write("git-wrapper", "#!/bin/sh\necho $$ > '" + pidfile + "'\ngit \"$@\"\n");
  ASSERT_EQ(::chmod(wrapper.c_str(), 0755), 0);

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  Result<std::unordered_map<std::string, std::string>> result;
  // ctx is a structured binding, which a plain reference capture cannot take before C++20, so it
  // is copied by name. The thread writes result and the test reads it after join(), so no lock is
  // needed.
  std::thread query([&, ctx = ctx] { result = Refs(ctx, wrapper, dir); });

  pid_t group = 0;
  ASSERT_TRUE(testing::WaitFor([&] {
    auto text = base::ReadFile(pidfile);
    // The shell creates the file before echo fills it, so an empty text means "not yet"; std::stol
    // would throw on it.
    if (!text || base::Trim(*text).empty()) return false;
    group = static_cast<pid_t>(std::stol(base::Trim(*text)));
    for (const auto& p : liveInGroup(group))
      if (p.comm == "git") return true;
    return false;
  })) << "git did not start";

  // The order is fixed: cancel, then join, then read result. Without the cancellation the query
  // would stay blocked and join() would not return.
  cancel();
  query.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(base::ErrCanceled)) << result.error().Text();
  // Killed processes take a moment to disappear, so the group is polled for up to ten seconds and
  // not checked once.
  EXPECT_TRUE(
      testing::WaitFor([&] { return liveInGroup(group).empty(); }, std::chrono::seconds(10)))
      << "processes left in group " << group << ": " << liveInGroup(group).size();
}

}  // namespace
}  // namespace wendrix::gitrepo
