/*
 * Drives the real git program to build repositories for tests. Every command goes through gitIn,
 * which adds a 60-second limit and turns a failure into a test failure without stopping the test.
 * RepoBuilder changes its working tree and history step by step, so the order of calls matters:
 * Commit and Merge act on the branch checked out last. Bare then copies the finished result.
 */
#include "support/gitfixture.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/strings.h"

namespace wendrix::testing {

namespace {

std::string dateOf(std::int64_t unix, const std::string& zone) {
  // The "@" makes git read the number as seconds since 1970 even when it is small: 0 with "+0200"
  // gives "@0 +0200".
  return "@" + std::to_string(unix) + " " + zone;
}

std::string gitIn(const base::Env& env, const std::vector<std::string>& args,
                  const std::string& dir) {
  base::Command cmd;
  cmd.argv.push_back("git");
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.env = env;
  cmd.dir = dir;
  cmd.timeout = std::chrono::seconds(60);
  auto out = base::Run(base::Context::Background(), cmd);
  // No result at all is reported apart from a git that ran and failed, whose own error text is
  // shown below.
  if (!out) {
    ADD_FAILURE() << "git " << base::Join(args, " ") << ": " << out.error().Text();
    return "";
  }
  if (!out->ok()) {
    ADD_FAILURE() << "git " << base::Join(args, " ") << ": " << out->err;
    return "";
  }
  return out->out;
}

}  // namespace

base::Env GitTestEnv() {
  base::Env env = base::Env::FromProcess();
  // An empty global file and no system file keep settings such as commit signing or hooks on the
  // machine from changing the results.
  env.Set("GIT_CONFIG_GLOBAL", "/dev/null");
  env.Set("GIT_CONFIG_NOSYSTEM", "1");
  env.Set("GIT_AUTHOR_NAME", "Ann Example");
  env.Set("GIT_AUTHOR_EMAIL", "ann@example.test");
  env.Set("GIT_COMMITTER_NAME", "Ann Example");
  env.Set("GIT_COMMITTER_EMAIL", "ann@example.test");
  env.Set("LC_ALL", "C");
  return env;
}

std::string Git(const std::vector<std::string>& args, const std::string& dir) {
  return gitIn(GitTestEnv(), args, dir);
}

RepoBuilder::RepoBuilder(std::string work) : work_(std::move(work)) {
  EXPECT_TRUE(base::MakeDirs(work_, 0755));
  Git({"init", "-q", "--initial-branch", "main", work_});
}

void RepoBuilder::Write(const std::string& path, const std::string& content) {
  std::string full = base::JoinPath(work_, path);
  EXPECT_TRUE(base::MakeDirs(base::DirName(full), 0755));
  EXPECT_TRUE(base::WriteFileAtomic(full, content, 0644));
}

std::string RepoBuilder::Commit(const std::string& message, std::int64_t unix,
                                const std::string& author, const std::string& email,
                                const std::string& zone) {
  // Stages deletions as well as new and changed files.
  Git({"add", "-A"}, work_);
  base::Env env = GitTestEnv();
  // Only the author changes; the committer stays the fixed identity. With both dates set as well,
  // the same content, parents and message give the same commit id on each run.
  env.Set("GIT_AUTHOR_NAME", author);
  env.Set("GIT_AUTHOR_EMAIL", email);
  env.Set("GIT_AUTHOR_DATE", dateOf(unix, zone));
  env.Set("GIT_COMMITTER_DATE", dateOf(unix, zone));
  // Verbatim cleanup keeps blank lines and trailing spaces in the message that git would otherwise
  // trim.
  gitIn(env, {"commit", "-q", "--allow-empty", "--cleanup=verbatim", "-m", message}, work_);
  return RevParse("HEAD");
}

std::string RepoBuilder::Merge(const std::string& branch, const std::string& message,
                               std::int64_t unix) {
  base::Env env = GitTestEnv();
  env.Set("GIT_AUTHOR_DATE", dateOf(unix, "+0000"));
  env.Set("GIT_COMMITTER_DATE", dateOf(unix, "+0000"));
  // Without --no-ff git could just move the branch forward and make no merge commit. After a
  // conflict the test has failed and the id returned is that of the unchanged HEAD.
  gitIn(env, {"merge", "-q", "--no-ff", "-m", message, branch}, work_);
  return RevParse("HEAD");
}

void RepoBuilder::Branch(const std::string& name, const std::string& at) {
  Git({"branch", name, at}, work_);
}

void RepoBuilder::Checkout(const std::string& name) { Git({"checkout", "-q", name}, work_); }

void RepoBuilder::Tag(const std::string& name, const std::string& at, const std::string& message,
                      std::int64_t unix) {
  // A light tag is only a ref without a date, so unix is ignored. An annotated tag takes its
  // tagger and time from the committer variables.
  if (message.empty()) {
    Git({"tag", name, at}, work_);
    return;
  }
  base::Env env = GitTestEnv();
  env.Set("GIT_COMMITTER_DATE", dateOf(unix, "+0000"));
  gitIn(env, {"tag", "-a", "-m", message, name, at}, work_);
}

std::string RepoBuilder::RevParse(const std::string& rev) {
  // For an annotated tag this is the id of the tag object; add "^{commit}" to the name for the
  // commit. A failed lookup gives an empty text.
  return base::Trim(Git({"rev-parse", "--verify", rev}, work_));
}

std::string RepoBuilder::Bare(const std::string& path) {
  Git({"clone", "-q", "--bare", work_, path});
  // The clone takes HEAD from the branch checked out in work_, so it is set back to main whatever
  // the last Checkout was.
  Git({"symbolic-ref", "HEAD", "refs/heads/main"}, path);
  return path;
}

std::string EmptyBare(const std::string& path) {
  Git({"init", "-q", "--bare", "--initial-branch", "main", path});
  return path;
}

}  // namespace wendrix::testing
