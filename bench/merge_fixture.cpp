// Prepares the state folder for bench/merge.sh: the instance key, the user "bench" with a
// session and an access token, and its repository "merge" in the store with the bare
// repository on the storage path (hook of the given wendrix program). Prints four lines: the
// bare repository's path, the session id, the session's form token and the access token.
//   merge_fixture <state folder> <storage folder> <wendrix program>
#include <chrono>
#include <cstdio>
#include <string>

#include "base/files.h"
#include "base/time.h"
#include "fixture.h"
#include "gitrepo/bare.h"
#include "store/repos.h"
#include "store/sessions.h"
#include "store/store.h"
#include "store/tokens.h"
#include "store/users.h"

namespace {

int fail(const std::string& what, const wendrix::Error& err) {
  std::fprintf(stderr, "merge_fixture: %s: %s\n", what.c_str(), err.Text().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace wendrix;
  if (argc != 4) {
    std::fputs("usage: merge_fixture <state folder> <storage folder> <wendrix program>\n", stderr);
    return 2;
  }
  const std::string state = argv[1], storage = argv[2], program = argv[3];
  auto db = bench::NewState(state);
  if (!db) return fail("state", db.error());
  auto ctx = base::Context::Background();
  auto user = store::UpsertUser(**db, ctx, 1, "bench", "", false);
  if (!user) return fail("user", user.error());
  auto session =
      store::CreateSession(**db, ctx, user->ID, "bench", base::Now() + std::chrono::hours(24));
  if (!session) return fail("session", session.error());
  auto token = store::CreateToken(**db, ctx, user->ID, "bench");
  if (!token) return fail("token", token.error());
  auto repo = store::CreateRepo(**db, ctx, store::RepoOwner::kUser, user->ID, "merge", "", "main",
                                "public");
  if (!repo) return fail("repository", repo.error());
  std::string dir = *gitrepo::Dir(storage, repo->OwnerPath, repo->Name);
  if (auto init = gitrepo::Init("git", dir, "main", program); !init)
    return fail("bare repository", init.error());
  if (auto closed = (*db)->Close(); !closed) return fail("store", closed.error());
  std::printf("%s\n%s\n%s\n%s\n", dir.c_str(), session->ID.c_str(), session->CSRF.c_str(),
              token->c_str());
  return 0;
}
