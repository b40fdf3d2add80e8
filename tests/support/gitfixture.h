// Builds small git repositories for tests with the real git: commits with set authors and
// dates, branches, light and annotated tags, then a bare copy as the server keeps them. git
// runs without the machine's global and system configuration; identities come from the
// environment.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/exec.h"

namespace wendrix::testing {

// The environment of fixture git runs: the test's own (without WENDRIX_ variables), no global
// or system configuration, a fixed identity.
base::Env GitTestEnv();

// Runs git with the arguments in the environment above; a failure is a test failure and gives
// an empty text. The output is returned untrimmed.
std::string Git(const std::vector<std::string>& args, const std::string& dir = "");

class RepoBuilder {
 public:
  // A new working repository at work, on the branch main.
  explicit RepoBuilder(std::string work);

  const std::string& work() const { return work_; }

  // Writes a file of the working tree (creating folders).
  void Write(const std::string& path, const std::string& content);
  // Commits everything in the working tree (empty commits allowed) with author and committer
  // date unix in the given zone (such as "+0200"); returns the new commit's id.
  std::string Commit(const std::string& message, std::int64_t unix,
                     const std::string& author = "Ann Example",
                     const std::string& email = "ann@example.test",
                     const std::string& zone = "+0000");
  // Merges the branch into the current one with a merge commit; returns its id.
  std::string Merge(const std::string& branch, const std::string& message, std::int64_t unix);
  void Branch(const std::string& name, const std::string& at = "HEAD");
  void Checkout(const std::string& name);
  // A light tag when message is empty, else an annotated one made at the time unix.
  void Tag(const std::string& name, const std::string& at, const std::string& message = "",
           std::int64_t unix = 0);
  // The id the revision names.
  std::string RevParse(const std::string& rev);
  // A bare copy with every branch and tag, HEAD on main; returns its path.
  std::string Bare(const std::string& path);

 private:
  std::string work_;
};

// A bare repository without any commit; returns its path.
std::string EmptyBare(const std::string& path);

}  // namespace wendrix::testing
