// SSH keys of users: stored once across all users, found by fingerprint.
#include <gtest/gtest.h>

#include "accounts.h"
#include "sshkey/sshkey.h"

namespace wendrix::store {
namespace {

using testing::Ctx;

// Registers public keys for two users and checks listing, lookup by fingerprint, refusal of
// duplicates and deletion. Each key starts as an authorized_keys line, which the fixture parses so
// that the store receives only the bare key and its fingerprint. Two different keys are enough:
// one is registered repeatedly, the other shows that distinct keys can coexist.
const char kEd25519[] =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIMjiUDCaySAKtreIBPjnpy7XVxdAtxAQlsVU4nmBKAeL rix@laptop";
const char kECDSA[] =
    "ecdsa-sha2-nistp256 "
    "AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBGxVyFKnts3U1GzPf5AIPW9tfR4+I4jC53+"
    "WG99A897t"
    "+LXps/R3O/nApddp56ntyloai5n5I9O3WdKId3H0/eY=";

class SSHKeys : public testing::AccountTest {
 protected:
  // Options and the trailing comment of the line are not passed on. The text must be a line the
  // parser accepts, since its result is used right away.
  Status add(std::int64_t user, const std::string& name, const std::string& text) {
    auto k = sshkey::ParseAuthorizedKey(text);
    EXPECT_TRUE(k);
    return AddSSHKey(s(), Ctx(), user, name, k->PublicKey, k->Fingerprint);
  }
};

TEST_F(SSHKeys, AddListFindAndRefuseDuplicatesUnderAnyUser) {
  User rix = signIn(1, "rix");
  User ann = signIn(2, "ann");
  ASSERT_TRUE(add(rix.ID, "  laptop ", kEd25519));
  // A name of blanks only is stored as the default "sleutel", as the second list entry shows.
  ASSERT_TRUE(add(rix.ID, "  ", kECDSA));

  auto keys = ListSSHKeys(s(), Ctx(), rix.ID);
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->size(), 2u);
  EXPECT_EQ((*keys)[0].Name, "laptop");
  // The stored text ends after the key data; "rix@laptop" is gone.
  EXPECT_EQ((*keys)[0].PublicKey,
            "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIMjiUDCaySAKtreIBPjnpy7XVxdAtxAQlsVU4nmBKAeL");
  EXPECT_EQ((*keys)[0].Fingerprint, "SHA256:KbEcpYnF1IawYQvj4TBzrjo/VBJ+1gqHVqtaAvuSbr0");
  EXPECT_FALSE(base::IsZero((*keys)[0].CreatedAt));
  EXPECT_EQ((*keys)[1].Name, "sleutel");

  auto found =
      SSHKeyByFingerprint(s(), Ctx(), "SHA256:KbEcpYnF1IawYQvj4TBzrjo/VBJ+1gqHVqtaAvuSbr0");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->UserID, rix.ID);
  EXPECT_TRUE(SSHKeyByFingerprint(s(), Ctx(), "SHA256:nope").error().Is(ErrNotFound));

  for (std::int64_t user : {rix.ID, ann.ID}) {
    // Options in front and a longer comment behind leave the key itself unchanged, so the
    // fingerprint matches the stored one. The owner is refused just like another user.
    auto dup = add(user, "again", std::string("no-pty ") + kEd25519 + " other comment");
    ASSERT_FALSE(dup);
    EXPECT_EQ(key(dup.error()), "err.sshDup");
    EXPECT_EQ(dup.error().Text(), "this key is already registered");
  }
  EXPECT_EQ(count("ssh_keys"), 2);
  EXPECT_TRUE(ListSSHKeys(s(), Ctx(), ann.ID)->empty());
}

TEST_F(SSHKeys, DeleteOnlyOwnKeys) {
  User rix = signIn(1, "rix");
  User ann = signIn(2, "ann");
  ASSERT_TRUE(add(rix.ID, "k", kEd25519));
  std::int64_t id = ListSSHKeys(s(), Ctx(), rix.ID)->front().ID;
  // Another user's key gives the same answer as an id that does not exist, and the row stays.
  EXPECT_TRUE(DeleteSSHKey(s(), Ctx(), ann.ID, id).error().Is(ErrNotFound));
  EXPECT_TRUE(DeleteSSHKey(s(), Ctx(), rix.ID, id + 100).error().Is(ErrNotFound));
  EXPECT_EQ(count("ssh_keys"), 1);
  ASSERT_TRUE(DeleteSSHKey(s(), Ctx(), rix.ID, id));
  EXPECT_EQ(count("ssh_keys"), 0);
  // Once removed, the key may be registered again, by anyone.
  EXPECT_TRUE(add(ann.ID, "", kEd25519));
}

}  // namespace
}  // namespace wendrix::store
