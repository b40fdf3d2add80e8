// SSH public keys of users (sshkeys.cpp), found by fingerprint when a client connects. Uses
// store and base.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace wendrix::store {

class Store;

struct SSHKey {
  std::int64_t ID = 0;
  std::int64_t UserID = 0;
  std::string Name;
  std::string PublicKey;    // Authorized-keys form without comment: "ssh-ed25519 AAAA...".
  std::string Fingerprint;  // "SHA256:" and unpadded base64.
  base::Time CreatedAt{};
};

// key is the authorized-keys form without comment (see sshkey::ParseAuthorizedKey);
// "err.sshDup" when the fingerprint is stored already, under any user.
Status AddSSHKey(Store& st, const base::Context& ctx, std::int64_t user_id, std::string_view name,
                 std::string_view public_key, std::string_view fingerprint);
// Oldest first.
Result<std::vector<SSHKey>> ListSSHKeys(Store& st, const base::Context& ctx, std::int64_t user_id);
Result<SSHKey> SSHKeyByFingerprint(Store& st, const base::Context& ctx,
                                   std::string_view fingerprint);
// ErrNotFound unless the key is the user's.
Status DeleteSSHKey(Store& st, const base::Context& ctx, std::int64_t user_id, std::int64_t key_id);

}  // namespace wendrix::store
