// SSH public keys as people paste them: one OpenSSH authorized-keys line (options, key type,
// base64 key, comment), checked by decoding the key, re-encoded without options and comment,
// and its SHA-256 fingerprint as OpenSSH prints it.
// Uses: base, libssh.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace wendrix::sshkey {

struct AuthorizedKey {
  std::string Type;         // "ssh-ed25519", "ssh-rsa", "ecdsa-sha2-nistp256", ...
  std::string PublicKey;    // The authorized-keys form without options and comment.
  std::string Fingerprint;  // "SHA256:" and the unpadded base64 of the key's SHA-256.
  std::string Comment;      // What followed the key, trimmed; may be empty.
};

// Parses the text, trimmed, as one authorized-keys line. Anything else (several lines, an
// unknown or certificate key type, a key whose bytes do not decode as its type says) fails
// with "err.sshBad".
Result<AuthorizedKey> ParseAuthorizedKey(std::string_view text);

// The fingerprint of a key in its wire encoding (the decoded base64 of its public form).
std::string Fingerprint(std::string_view blob);

}  // namespace wendrix::sshkey
