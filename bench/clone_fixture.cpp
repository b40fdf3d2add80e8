// Prepares the state folder for bench/clone.sh and bench/ssh_clone.sh: the instance key, the
// user "bench" and its public repository "large" in the store, and the bare repository on the
// storage path with the hook of the given wendrix program; with a public key file, that key is
// registered for "bench", with a second one, that key for a second user, "other", and with a
// third, that key for a third user, "third". Prints the bare repository's path.
//   clone_fixture <state folder> <storage folder> <wendrix program> [<public key file>
//                 [<public key file of "other"> [<public key file of "third">]]]
#include <cstdio>
#include <string>

#include "base/files.h"
#include "fixture.h"
#include "gitrepo/bare.h"
#include "sshkey/sshkey.h"
#include "store/repos.h"
#include "store/sshkeys.h"
#include "store/store.h"
#include "store/users.h"

namespace {

int fail(const std::string& what, const wendrix::Error& err) {
  std::fprintf(stderr, "clone_fixture: %s: %s\n", what.c_str(), err.Text().c_str());
  return 1;
}

// Registers the public key in the file for the user.
wendrix::Status addKey(wendrix::store::Store& db, const wendrix::store::User& user,
                       const std::string& file) {
  using namespace wendrix;
  auto text = TRY(base::ReadFile(file));
  auto key = TRY(sshkey::ParseAuthorizedKey(text));
  TRY(store::AddSSHKey(db, base::Context::Background(), user.ID, user.Username, key.PublicKey,
                       key.Fingerprint));
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  using namespace wendrix;
  if (argc < 4 || argc > 7) {
    std::fputs(
        "usage: clone_fixture <state folder> <storage folder> <wendrix program> [<public key "
        "file> [<public key file of \"other\"> [<public key file of \"third\">]]]\n",
        stderr);
    return 2;
  }
  const std::string state = argv[1], storage = argv[2], program = argv[3];
  auto db = bench::NewState(state);
  if (!db) return fail("state", db.error());
  auto ctx = base::Context::Background();
  auto user = store::UpsertUser(**db, ctx, 1, "bench", "", false);
  if (!user) return fail("user", user.error());
  if (argc >= 5) {
    if (auto added = addKey(**db, *user, argv[4]); !added) return fail("public key", added.error());
  }
  const char* const others[] = {"other", "third"};
  for (int i = 5; i < argc; ++i) {
    const std::string name = others[i - 5];
    auto other = store::UpsertUser(**db, ctx, i - 3, name, "", false);
    if (!other) return fail("user", other.error());
    if (auto added = addKey(**db, *other, argv[i]); !added)
      return fail("public key of " + name, added.error());
  }
  auto repo = store::CreateRepo(**db, ctx, store::RepoOwner::kUser, user->ID, "large", "", "main",
                                "public");
  if (!repo) return fail("repository", repo.error());
  std::string dir = *gitrepo::Dir(storage, repo->OwnerPath, repo->Name);
  if (auto init = gitrepo::Init("git", dir, "main", program); !init)
    return fail("bare repository", init.error());
  if (auto closed = (*db)->Close(); !closed) return fail("store", closed.error());
  std::printf("%s\n", dir.c_str());
  return 0;
}
