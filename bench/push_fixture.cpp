// Prepares the state folder for bench/push_hooks.sh: the instance key, the user "bench" with a
// personal access token, and bench's private repositories "plain" and "hooked" with their bare
// repositories on the storage path; and each further user named, with a token of their own.
// Prints bench's token, then each further user's on a line of its own.
//   push_fixture <state folder> <storage folder> <wendrix program> [<user>...]
#include <cstdio>
#include <string>
#include <vector>

#include "base/files.h"
#include "fixture.h"
#include "gitrepo/bare.h"
#include "store/repos.h"
#include "store/store.h"
#include "store/tokens.h"
#include "store/users.h"

namespace {

int fail(const std::string& what, const wendrix::Error& err) {
  std::fprintf(stderr, "push_fixture: %s: %s\n", what.c_str(), err.Text().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace wendrix;
  if (argc < 4) {
    std::fputs(
        "usage: push_fixture <state folder> <storage folder> <wendrix program> [<user>...]\n",
        stderr);
    return 2;
  }
  const std::string state = argv[1], storage = argv[2], program = argv[3];
  auto db = bench::NewState(state);
  if (!db) return fail("state", db.error());
  auto ctx = base::Context::Background();
  auto user = store::UpsertUser(**db, ctx, 1, "bench", "", false);
  if (!user) return fail("user", user.error());
  auto token = store::CreateToken(**db, ctx, user->ID, "bench");
  if (!token) return fail("token", token.error());
  for (const std::string name : {"plain", "hooked"}) {
    auto repo = store::CreateRepo(**db, ctx, store::RepoOwner::kUser, user->ID, name, "", "main",
                                  "private");
    if (!repo) return fail("repository " + name, repo.error());
    std::string dir = *gitrepo::Dir(storage, repo->OwnerPath, repo->Name);
    if (auto init = gitrepo::Init("git", dir, "main", program); !init)
      return fail("bare repository " + name, init.error());
  }
  std::vector<std::string> tokens = {*token};
  for (int i = 4; i < argc; ++i) {
    auto other = store::UpsertUser(**db, ctx, i - 2, argv[i], "", false);
    if (!other) return fail("user", other.error());
    auto t = store::CreateToken(**db, ctx, other->ID, "bench");
    if (!t) return fail("token", t.error());
    tokens.push_back(*t);
  }
  if (auto closed = (*db)->Close(); !closed) return fail("store", closed.error());
  for (const std::string& t : tokens) std::printf("%s\n", t.c_str());
  return 0;
}
