// Fixture for the pages that show commit authors: a site with real storage and the real git,
// the public repository ann/web made through its form (on its default branch), and commits with
// chosen author names and e-mails written in a work folder and pushed into the bare repository.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/strings.h"
#include "create_site.h"
#include "gitrepo/bare.h"
#include "store/repos.h"

namespace wendrix::server::testing {

class AuthoredRepo {
 public:
  AuthoredRepo() {
    ann = site.As("ann");
    auto made = site.Post(&ann, "/new/repo", {{"name", "web"}, {"visibility", "public"}});
    EXPECT_EQ(made->Code(), 303);
    auto stored = store::RepoByPath(site.st(), Ctx(), "ann", "web");
    EXPECT_TRUE(stored);
    if (stored) repo = *stored;
    work_ = site.dir.Sub("work");
    git({"init", "-q", "-b", repo.DefaultBranch, work_}, site.dir.path());
  }

  // Writes the file, commits it with the author and pushes the default branch; the new
  // commit's SHA.
  std::string Commit(const std::string& name, const std::string& email, const std::string& path,
                     const std::string& message) {
    return CommitFiles(name, email, {{path, message + "\n"}}, message);
  }
  // The same with the files' contents given (path, content).
  std::string CommitFiles(const std::string& name, const std::string& email,
                          const std::vector<std::pair<std::string, std::string>>& files,
                          const std::string& message) {
    std::vector<std::string> add = {"add", "--"};
    for (const auto& [path, content] : files) {
      EXPECT_TRUE(base::WriteFileAtomic(work_ + "/" + path, content));
      add.push_back(path);
    }
    git(add, work_);
    base::Env env = base::Env::FromProcess();
    env.Set("GIT_AUTHOR_NAME", name);
    env.Set("GIT_AUTHOR_EMAIL", email);
    git({"-c", "user.name=Committer", "-c", "user.email=committer@example.test", "commit", "-q",
         "-m", message},
        work_, env);
    git({"push", "-q", *gitrepo::Dir(site.dir.Sub("storage"), "ann", "web"),
         "HEAD:refs/heads/" + repo.DefaultBranch},
        work_);
    return git({"rev-parse", "HEAD"}, work_);
  }

  // The page as a visitor sees it; expects 200.
  std::string Page(const std::string& path) {
    auto w = site.Get(nullptr, path);
    EXPECT_EQ(w->Code(), 200) << path;
    return w->Body();
  }

  CreateSite site;
  store::Session ann;
  store::Repo repo;

 private:
  std::string git(std::vector<std::string> args, const std::string& dir,
                  std::optional<base::Env> env = std::nullopt) {
    base::Command cmd;
    cmd.argv = {"git"};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.dir = dir;
    cmd.env = std::move(env);
    cmd.stderr_to_stdout = true;
    base::Output out = wendrix::testing::RunCommand(cmd);
    EXPECT_EQ(out.exit_code, 0) << base::Join(args, " ") << ": " << out.out << out.err;
    return base::Trim(out.out);
  }

  std::string work_;
};

// The part of a page from the first occurrence of the marker to the next occurrence of the
// closing text; empty when the marker is missing.
inline std::string Slice(const std::string& body, const std::string& marker,
                         const std::string& closing) {
  std::size_t at = body.find(marker);
  if (at == std::string::npos) return "";
  std::size_t end = body.find(closing, at);
  return body.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

}  // namespace wendrix::server::testing
