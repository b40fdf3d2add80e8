// A separate runner's run on its own machine (RunRemote) with the real git and a recording
// stand-in for the docker client: the payload handed out by the server, the workspace
// prepared as for a local run with the runner program's clone and inputs, masked log lines,
// the artifacts the job must leave, this machine's caches, and the failure of each preparing
// step.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "base/strings.h"
#include "fakedocker.h"
#include "fixture.h"
#include "gitrepo/bare.h"
#include "runner/joblog.h"
#include "runner/remote.h"
#include "runner/workspace.h"
#include "store/ci/job_runs.h"
#include "store/ci/runners.h"

namespace wendrix::runner {
namespace {

using ::testing::Contains;
using testing::Ctx;
using testing::FakeDocker;
using ::testing::HasSubstr;
using testing::JobSpec;
using ::testing::Not;
using ::testing::StartsWith;

// The server with the repository's owner's runner "box" first in its tiers, and box's
// machine: its own docker client and storage (for caches).
class RunRemoteTest : public ::testing::Test {
 protected:
  // A constructor cannot use ASSERT, so each step records its failure with EXPECT and guards the
  // next one: without a token an empty string goes to RegisterRunner, and without a runner box_
  // keeps its default value.
  RunRemoteTest() : server_(site_.runner()) {
    store::Store& st = site_.st();
    std::int64_t owner = site_.repo().OwnerID;
    EXPECT_TRUE(store::SetUserRunnerPref(st, Ctx(), owner, "own_first"));
    auto reg = store::CreateRunnerRegToken(st, Ctx(), store::RunnerOwner::kUser, owner, 1);
    EXPECT_TRUE(reg) << reg.error().Text();
    auto r = store::RegisterRunner(st, Ctx(), reg ? *reg : "", "box", "v1");
    EXPECT_TRUE(r) << r.error().Text();
    if (r) box_ = r->runner;
    p_ = site_.AddPipeline();
    // machine_ is a Runner apart from site_.runner(). It shares neither docker client nor storage
    // with it, which lets a test tell on whose side a file ended up.
    machine_.Docker = docker_.path();
    machine_.Storage = site_.dir().Sub("machine");
    machine_.Name = "box";
  }

  // The job handed to box: its payload as the runner program receives it.
  RemotePayload handOut(JobSpec spec) {
    // The job must be queued and carry an offer before Claim is called. Claim's answer has two
    // layers: a failed call, and a successful call with nothing in it. Either one fails the test
    // here and yields an empty payload.
    spec.status = "queued";
    store::Job j = site_.AddJob(p_, spec);
    EXPECT_TRUE(store::SetJobOffer(site_.st(), Ctx(), j.ID, 0, std::chrono::system_clock::now()));
    auto got = server_.Claim(Ctx(), box_);
    EXPECT_TRUE(got && *got) << (got ? "nothing offered" : got.error().Text());
    return got && *got ? **got : RemotePayload{};
  }

  // The runner program's clone: from the server's bare repository.
  Runner::FillFunc cloneRepo() const {
    // The path is looked up now and captured by value, so the returned function does not refer to
    // the fixture and can be copied into a table of cases.
    std::string bare = *gitrepo::Dir(site_.storage(), site_.repo().OwnerPath, site_.repo().Name);
    return [bare](const base::Context& c, const std::string& dir) -> Status {
      TRY(execOut(c, "git", {"clone", "--quiet", "--", bare, dir}));
      return {};
    };
  }

  // Clears only lines_, so texts() describes the latest run. The calls recorded by docker_ are not
  // reset and add up over a test.
  Status run(const RemotePayload& pay, const std::string& dir, const Runner::FillFunc& clone,
             const Runner::FillFunc& inputs) {
    lines_.clear();
    return machine_.RunRemote(
        Ctx(), pay, dir, [this](const std::string& line) { lines_.push_back(line); }, clone,
        inputs);
  }

  // The texts of the lines sent, without their stamps and line feeds.
  std::vector<std::string> texts() const {
    // Cuts each line after its first tab, so "stamp\ttext\n" becomes "text". A line without a tab
    // is kept whole, and a line that lacks its line feed fails the test.
    std::vector<std::string> out;
    for (const auto& line : lines_) {
      EXPECT_TRUE(line.ends_with("\n")) << line;
      std::size_t tab = line.find('\t');
      std::string text = tab == std::string::npos ? line : line.substr(tab + 1);
      if (!text.empty() && text.back() == '\n') text.pop_back();
      out.push_back(text);
    }
    return out;
  }

  // Looks through the calls of the whole test, not just those of the latest run, so false means
  // that no run so far has started a container.
  bool containerRan() const {
    for (const auto& c : docker_.Calls())
      if (!c.args.empty() && c.args[0] == "run") return true;
    return false;
  }

  // site_ stays above server_, because members are built in the order of declaration and server_
  // is made from site_.runner().
  testing::Site site_;
  Remote server_;
  store::Runner box_;
  store::Pipeline p_;
  FakeDocker docker_;
  Runner machine_;
  std::vector<std::string> lines_;
};

// Turns success into a text as well, so a table can hold "<ok>" and error texts in one column.
std::string statusText(const Status& st) { return st ? "<ok>" : st.error().Text(); }

TEST_F(RunRemoteTest, RunsThePayloadInAPreparedWorkspaceAndKeepsIt) {
  JobSpec spec;
  spec.name = "build";
  // The script prints deps.txt before it overwrites it. The first run therefore shows an empty
  // "restored=", and only a later run with a restored cache can show "kept".
  spec.script =
      "echo \"token=$CI_JOB_TOKEN\"\ncat input.txt\nmkdir -p out\necho built > out/app\n"
      "echo \"restored=$(cat deps.txt 2>/dev/null)\"\necho kept > deps.txt";
  spec.artifacts = {"out/app"};
  spec.cache_paths = {"deps.txt"};
  spec.cache_key = "deps";
  RemotePayload pay = handOut(spec);
  const std::string token = pay.Env["CI_JOB_TOKEN"];
  // Without this check an empty token would make the masking check below meaningless, since an
  // empty string is part of every line.
  ASSERT_FALSE(token.empty());

  std::string dir = site_.dir().Sub("box-work/build");
  auto inputs = [](const base::Context&, const std::string& d) -> Status {
    TRY(base::WriteFileAtomic(base::JoinPath(d, "input.txt"), "from the server\n"));
    return {};
  };
  Status st = run(pay, dir, cloneRepo(), inputs);
  ASSERT_TRUE(st) << statusText(st) << "\n" << base::Join(lines_, "");

  auto log = texts();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0], "section_start:prepare:Preparing the docker executor");
  EXPECT_THAT(log, Contains(StartsWith("section_end:prepare:done")));
  EXPECT_THAT(log, Contains("Running on box via box..."));
  EXPECT_THAT(log, Contains("token=[MASKED]"));
  EXPECT_THAT(log, Contains("from the server"));
  // Contains compares whole lines, so this holds only if nothing followed the equals sign: no
  // cache was there yet.
  EXPECT_THAT(log, Contains("restored="));
  // Checks the raw lines instead of texts(), so the token may not appear in the part before the
  // tab either.
  for (const auto& line : lines_) EXPECT_THAT(line, Not(HasSubstr(token)));

  // The commit checked out in the folder, which stays with the job's files.
  auto head = execOut(Ctx(), "git", {"-C", dir, "rev-parse", "HEAD"});
  ASSERT_TRUE(head) << head.error().Text();
  EXPECT_EQ(base::Trim(*head), site_.commit());
  // A file that cannot be read becomes an empty string and fails the comparison, so no separate
  // check for its existence is needed.
  EXPECT_EQ(base::ReadFile(base::JoinPath(dir, "out/app")).value_or(""), "built\n");
  EXPECT_EQ(base::ReadFile(base::JoinPath(dir, "README")).value_or(""), "hi\n");

  // The cache lives on the runner's machine, not on the server.
  std::string cache = machine_.cacheDir(site_.repo().ID, "deps");
  EXPECT_TRUE(cache.starts_with(site_.dir().Sub("machine"))) << cache;
  EXPECT_EQ(base::ReadFile(base::JoinPath(cache, "deps.txt")).value_or(""), "kept\n");
  // Asks the server's own runner for the folder of the same repository and key, which must not
  // have been made.
  EXPECT_FALSE(base::Exists(site_.runner().cacheDir(site_.repo().ID, "deps")));

  // A second run in the same folder starts from a clean checkout and restores the cache.
  ASSERT_TRUE(base::WriteFileAtomic(base::JoinPath(dir, "stale.txt"), "old\n"));
  // The artifacts, cache paths and key stay as they were in spec. The same key is what leads this
  // second job to the first one's cache.
  spec.name = "again";
  spec.script =
      "test ! -e stale.txt\necho \"restored=$(cat deps.txt)\"\nmkdir -p out\n"
      "touch out/app";
  st = run(handOut(spec), dir, cloneRepo(), nullptr);
  ASSERT_TRUE(st) << statusText(st) << "\n" << base::Join(lines_, "");
  EXPECT_THAT(texts(), Contains("restored=kept"));
}

// Every case breaks one step and leaves those before it intact, so the text that comes back shows
// which step stopped the run. The cases share one payload but have a folder each.
TEST_F(RunRemoteTest, EachPreparingStepFailsWithItsOwnText) {
  JobSpec spec;
  spec.name = "job";
  spec.script = "true";
  RemotePayload pay = handOut(spec);
  // A plain file, so that no folder can be made beneath it in the first case.
  site_.dir().Write("a-file", "x");
  const std::string sha = pay.SHA;

  // Wraps the real clone and then changes the folder, for a failure that can only be set up once
  // the clone has succeeded.
  auto cloneThen = [this](std::function<void(const std::string&)> after) -> Runner::FillFunc {
    auto clone = cloneRepo();
    return [clone, after](const base::Context& c, const std::string& d) -> Status {
      TRY(clone(c, d));
      after(d);
      return {};
    };
  };
  struct Case {
    std::string name;
    std::string dir;
    Runner::FillFunc clone;
    Runner::FillFunc inputs;
    std::string want;  // The beginning of the error's text.
  };
  const std::vector<Case> kCases = {
      {"the folder cannot be made", site_.dir().Sub("a-file/work"), cloneRepo(), nullptr,
       "runner_system_failure: work dir: "},
      {"the clone fails", site_.dir().Sub("w1"),
       [](const base::Context&, const std::string&) -> Status {
         return Fail(Error("could not reach the server"));
       },
       nullptr, "clone: could not reach the server"},
      {"the commit is not there", site_.dir().Sub("w2"),
       [](const base::Context& c, const std::string& d) -> Status {
         // An empty repository: the clone function itself succeeds, but the payload's commit
         // cannot be found in it, so the checkout is the step that fails.
         TRY(execOut(c, "git", {"init", "--quiet", d}));
         return {};
       },
       nullptr, "checkout " + sha + ": "},
      {"the inputs cannot be fetched", site_.dir().Sub("w3"), cloneRepo(),
       [](const base::Context&, const std::string&) -> Status {
         return Fail(Error("server answered 500"));
       },
       "artifacts: server answered 500"},
      {"the job script cannot be written", site_.dir().Sub("w4"),
       cloneThen([](const std::string& d) {
         // A folder already has the script's name, so renaming the finished script onto it is
         // refused.
         std::filesystem::create_directories(base::JoinPath(d, ".wendrix-job.sh"));
       }),
       nullptr, "rename " + site_.dir().Sub("w4/.wendrix-job.sh") + ": is a directory"},
  };
  for (const auto& c : kCases) {
    Status st = run(pay, c.dir, c.clone, c.inputs);
    ASSERT_FALSE(st) << c.name;
    EXPECT_THAT(st.error().Text(), StartsWith(c.want)) << c.name;
    auto log = texts();
    // Even a failed preparation sends both the opening and the closing line of its section, and
    // the closing one comes last.
    ASSERT_GE(log.size(), 2u) << c.name;
    EXPECT_EQ(log.front(), "section_start:prepare:Preparing the docker executor") << c.name;
    EXPECT_THAT(log.back(), StartsWith("section_end:prepare:done")) << c.name;
    EXPECT_FALSE(containerRan()) << c.name;
  }
}

TEST_F(RunRemoteTest, TheJobMustLeaveItsArtifactsAsFiles) {
  // The link's target exists and has content. A check that merely followed the link would accept
  // it, so the case fails for where it leads and not for a missing file.
  std::string outside = site_.dir().Write("outside.txt", "not the job's\n");
  struct Case {
    std::string name;
    std::string script;
    std::string want;
  };
  // The last case leaves no artifact either, yet expects the exit status: the script's own failure
  // takes precedence over the missing file.
  const Case kCases[] = {
      {"left", "mkdir -p out\necho ok > out/app", "<ok>"},
      {"absent", "true", "artifact out/app ontbreekt"},
      {"a folder", "mkdir -p out/app", "artifact out/app ontbreekt"},
      {"a link out of the workspace", "mkdir -p out\nln -s " + outside + " out/app",
       "artifact out/app ontbreekt"},
      {"the script fails first", "exit 3", "container ended with an error: exit status 3"},
  };
  int n = 0;
  for (const auto& c : kCases) {
    JobSpec spec;
    spec.name = "job" + std::to_string(n);
    spec.script = c.script;
    spec.artifacts = {"out/app"};
    RemotePayload pay = handOut(spec);
    // The counter moves on only here, after the name was made from it, so job0 works in art0, job1
    // in art1, and no case sees files left by another.
    Status st = run(pay, site_.dir().Sub("art" + std::to_string(n++)), cloneRepo(), nullptr);
    EXPECT_EQ(statusText(st), c.want) << c.name << "\n" << base::Join(lines_, "");
  }
}

}  // namespace
}  // namespace wendrix::runner
