/*
 * Seals and opens strings with AES-GCM through OpenSSL's EVP interface, the key's length choosing
 * the AES variant. Encrypt and Decrypt keep the nonce apart from the sealed bytes; SealText and
 * OpenText wrap them to carry both in one base64 text. Each call makes its own cipher context,
 * freed on every return path.
 */
#include "secretbox/secretbox.h"

#include <openssl/evp.h>

#include <memory>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/format.h"

namespace wendrix::secretbox {
namespace {

// Shared by bad base64, wrong lengths and a failed tag check, so the caller cannot tell these
// apart.
const Error kErrOpen("geheim ontcijferen mislukt");

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

Result<const EVP_CIPHER*> gcmFor(std::string_view key) {
  switch (key.size()) {
    case 16:
      return EVP_aes_128_gcm();
    case 24:
      return EVP_aes_192_gcm();
    case 32:
      return EVP_aes_256_gcm();
    default:
      return Fail(Error(base::Sprintf("invalid key size %d", key.size())));
  }
}

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

Result<Sealed> Encrypt(std::string_view key, std::string_view value) {
  auto cipher = gcmFor(key);
  if (!cipher) return Fail(Wrap("sleutel", cipher.error()));
  Sealed out;
  out.nonce = TRY(base::RandomBytes(kNonceSize));
  CipherCtx c(EVP_CIPHER_CTX_new());
  if (!c) return Fail(Error("cipher context"));
  // GCM output is as long as its input: a 5-byte value gives 21 bytes, with the tag at offset 5.
  out.sealed.resize(value.size() + kTagSize);
  auto* dst = reinterpret_cast<unsigned char*>(out.sealed.data());
  int n = 0, tail = 0;
  // The tag exists only once the final step has run, so it is fetched last.
  if (EVP_EncryptInit_ex(c.get(), *cipher, nullptr, bytes(key), bytes(out.nonce)) != 1 ||
      EVP_EncryptUpdate(c.get(), dst, &n, bytes(value), static_cast<int>(value.size())) != 1 ||
      EVP_EncryptFinal_ex(c.get(), dst + n, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, dst + value.size()) != 1) {
    return Fail(Error("seal failed"));
  }
  return out;
}

Result<std::string> Decrypt(std::string_view key, std::string_view nonce, std::string_view sealed) {
  const EVP_CIPHER* cipher = TRY(gcmFor(key));
  if (nonce.size() != kNonceSize || sealed.size() < kTagSize) return Fail(kErrOpen);
  CipherCtx c(EVP_CIPHER_CTX_new());
  if (!c) return Fail(Error("cipher context"));
  // The length check above keeps this from wrapping; exactly 16 sealed bytes give an empty value.
  std::size_t len = sealed.size() - kTagSize;
  std::string out(len, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  std::string tag(sealed.substr(len));
  int n = 0, tail = 0;
  // The tag must be set before the final step, which compares it. Until that succeeds the
  // plaintext in out is unauthenticated, so a failure returns none of it.
  if (EVP_DecryptInit_ex(c.get(), cipher, nullptr, bytes(key), bytes(nonce)) != 1 ||
      EVP_DecryptUpdate(c.get(), dst, &n, bytes(sealed), static_cast<int>(len)) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(c.get(), dst + n, &tail) != 1) {
    return Fail(kErrOpen);
  }
  return out;
}

Result<std::string> SealText(std::string_view key, std::string_view value) {
  auto s = TRY(Encrypt(key, value));
  return base::Base64Encode(s.nonce + s.sealed);
}

Result<std::string> OpenText(std::string_view key, std::string_view text) {
  auto raw = base::Base64Decode(text);
  if (!raw) return Fail(kErrOpen);
  std::string_view bytes = *raw;
  // At least 12 + 16 = 28 bytes, so both substr calls below stay in range.
  if (bytes.size() < kNonceSize + kTagSize) return Fail(kErrOpen);
  return Decrypt(key, bytes.substr(0, kNonceSize), bytes.substr(kNonceSize));
}

}  // namespace wendrix::secretbox
