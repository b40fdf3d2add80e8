// The listener's host key: made once, on the first start with SSH on, as an Ed25519 key in the
// OpenSSH private-key format, and read back on every start.
#include <libssh/libssh.h>
#include <openssl/evp.h>

#include <memory>
#include <string>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/files.h"
#include "sshd/internal.h"

namespace wendrix::sshd {

namespace {

constexpr std::size_t kMaxKeyFile = 1 << 20;  // Far above any key a file of this kind holds.
constexpr std::string_view kComment = "wendrix";

void putU32(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v >> 24);
  out += static_cast<char>(v >> 16);
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}

// An SSH "string": its length as 32-bit big-endian, then the bytes.
void putString(std::string& out, std::string_view s) {
  putU32(out, static_cast<std::uint32_t>(s.size()));
  out += s;
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

// A new Ed25519 key pair from the system's secure random source: seed and public key.
Result<std::pair<std::string, std::string>> newEd25519() {
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1)
    return Fail(Error("ed25519-sleutel maken mislukt"));
  std::unique_ptr<EVP_PKEY, PkeyFree> key(raw);
  std::string seed(32, '\0'), pub(32, '\0');
  std::size_t seedLen = seed.size(), pubLen = pub.size();
  if (EVP_PKEY_get_raw_private_key(key.get(), reinterpret_cast<unsigned char*>(seed.data()),
                                   &seedLen) != 1 ||
      EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(pub.data()),
                                  &pubLen) != 1 ||
      seedLen != 32 || pubLen != 32)
    return Fail(Error("ed25519-sleutel maken mislukt"));
  return std::make_pair(std::move(seed), std::move(pub));
}

Status createKey(const std::string& path) {
  TRY(base::MakeDirs(base::DirName(path), 0700));
  auto [seed, pub] = TRY(newEd25519());
  std::string check = TRY(base::RandomBytes(4));
  std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(check[0])) << 24 |
                    static_cast<std::uint32_t>(static_cast<unsigned char>(check[1])) << 16 |
                    static_cast<std::uint32_t>(static_cast<unsigned char>(check[2])) << 8 |
                    static_cast<std::uint32_t>(static_cast<unsigned char>(check[3]));
  auto written = base::WriteFileExclusive(path, OpenSSHEd25519(seed, pub, kComment, n), 0600);
  // Another process that started at the same time made the key first: that one counts.
  if (!written && !written.error().Is(base::ErrExist)) return written;
  return {};
}

}  // namespace

void KeyFree::operator()(ssh_key_struct* k) const { ssh_key_free(k); }

std::string OpenSSHEd25519(std::string_view seed, std::string_view pub, std::string_view comment,
                           std::uint32_t check) {
  std::string pubBlob;
  putString(pubBlob, "ssh-ed25519");
  putString(pubBlob, pub);

  std::string secret;
  putU32(secret, check);
  putU32(secret, check);
  putString(secret, "ssh-ed25519");
  putString(secret, pub);
  putString(secret, std::string(seed) + std::string(pub));
  putString(secret, comment);
  for (char pad = 1; secret.size() % 8 != 0; ++pad) secret += pad;  // Cipher "none": blocks of 8.

  std::string body("openssh-key-v1", 15);  // The magic with its terminating NUL.
  putString(body, "none");                 // Cipher.
  putString(body, "none");                 // Key derivation.
  putString(body, "");                     // Its options.
  putU32(body, 1);                         // One key.
  putString(body, pubBlob);
  putString(body, secret);

  std::string b64 = base::Base64Encode(body);
  std::string pem = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  for (std::size_t i = 0; i < b64.size(); i += 70) pem += b64.substr(i, 70) + "\n";
  pem += "-----END OPENSSH PRIVATE KEY-----\n";
  return pem;
}

Result<KeyPtr> LoadHostKey(const std::string& path) {
  auto text = base::ReadFileLimited(path, kMaxKeyFile);
  if (!text && text.error().Is(base::ErrNotExist)) {
    TRY(createKey(path));
    text = base::ReadFileLimited(path, kMaxKeyFile);
  }
  if (!text) return Fail(Wrap("ssh-hostsleutel", text.error()));
  ssh_key raw = nullptr;
  // No passphrase callback: an encrypted key fails here instead of asking anybody.
  if (ssh_pki_import_privkey_base64(text->c_str(), nullptr, nullptr, nullptr, &raw) != SSH_OK) {
    ssh_key_free(raw);
    return Fail(Errorf("ssh-hostsleutel %s: geen leesbare privésleutel", path));
  }
  return KeyPtr(raw);
}

}  // namespace wendrix::sshd
