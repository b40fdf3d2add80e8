// Prepares the state folder for bench/group_page.sh: the instance key, the user "bench" with a
// session, and the group "big" that bench owns with the given number of repositories (every
// other one private), each with its bare repository on the storage path. Prints the session id.
//   group_fixture <state folder> <storage folder> <wendrix program> <repositories>
#include <chrono>
#include <cstdio>
#include <string>

#include "base/files.h"
#include "base/time.h"
#include "fixture.h"
#include "gitrepo/bare.h"
#include "store/groups.h"
#include "store/repos.h"
#include "store/sessions.h"
#include "store/store.h"
#include "store/users.h"

namespace {

int fail(const std::string& what, const wendrix::Error& err) {
  std::fprintf(stderr, "group_fixture: %s: %s\n", what.c_str(), err.Text().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace wendrix;
  if (argc != 5) {
    std::fputs(
        "usage: group_fixture <state folder> <storage folder> <wendrix program> <repositories>\n",
        stderr);
    return 2;
  }
  const std::string state = argv[1], storage = argv[2], program = argv[3];
  const int count = std::stoi(argv[4]);
  auto db = bench::NewState(state);
  if (!db) return fail("state", db.error());
  auto ctx = base::Context::Background();
  auto user = store::UpsertUser(**db, ctx, 1, "bench", "", false);
  if (!user) return fail("user", user.error());
  auto session =
      store::CreateSession(**db, ctx, user->ID, "bench", base::Now() + std::chrono::hours(24));
  if (!session) return fail("session", session.error());
  auto group = store::CreateGroup(**db, ctx, user->ID, "Big", "big", "", "");
  if (!group) return fail("group", group.error());
  for (int i = 0; i < count; ++i) {
    const std::string name = "repo-" + std::to_string(i);
    auto repo = store::CreateRepo(**db, ctx, store::RepoOwner::kGroup, group->ID, name, "", "main",
                                  i % 2 ? "private" : "public");
    if (!repo) return fail("repository " + name, repo.error());
    std::string dir = *gitrepo::Dir(storage, repo->OwnerPath, repo->Name);
    if (auto init = gitrepo::Init("git", dir, "main", program); !init)
      return fail("bare repository " + name, init.error());
  }
  if (auto closed = (*db)->Close(); !closed) return fail("store", closed.error());
  std::printf("%s\n", session->ID.c_str());
  return 0;
}
