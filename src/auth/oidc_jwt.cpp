// ID token pieces: RSA public keys from JWKs, the RS256 signature check and the key cache.

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <nlohmann/json.hpp>

#include "auth/entra.h"
#include "auth/internal.h"
#include "base/base64.h"

namespace wendrix::auth {

// Owns one EVP_PKEY and frees it once. Copying is off because two owners would free the same key
// twice; sharing goes through shared_ptr instead.
struct RSAKey {
  explicit RSAKey(EVP_PKEY* k) : pkey(k) {}
  ~RSAKey() { EVP_PKEY_free(pkey); }
  RSAKey(const RSAKey&) = delete;
  RSAKey& operator=(const RSAKey&) = delete;
  EVP_PKEY* pkey;
};

namespace {

// Signing keys shorter than this are refused: they can be factored.
constexpr int kMinRSABits = 2048;

// Puts the OpenSSL free function in the type, so the unique_ptr aliases below need no stored
// function pointer and release their object on every early return.
template <class T, void (*F)(T*)>
struct Freer {
  void operator()(T* p) const { F(p); }
};
using BN = std::unique_ptr<BIGNUM, Freer<BIGNUM, BN_free>>;
using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, Freer<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Freer<OSSL_PARAM, OSSL_PARAM_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Freer<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MDCtx = std::unique_ptr<EVP_MD_CTX, Freer<EVP_MD_CTX, EVP_MD_CTX_free>>;

// Reads the bytes as a big-endian number. The result is null when the allocation fails, so callers
// must test it.
BN bignum(std::string_view bytes) {
  return BN(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()),
                      static_cast<int>(bytes.size()), nullptr));
}

}  // namespace

// Builds a public key from the base64url modulus and exponent of a JWK. Numbers that cannot be
// decoded or are out of range come back as errors, which refresh uses to skip that one key.
Result<std::shared_ptr<const RSAKey>> rsaPublic(std::string_view n, std::string_view e) {
  std::string nb = TRY(base::Base64URLDecode(n));
  std::string eb = TRY(base::Base64URLDecode(e));
  // The exponent, left-padded to 8 bytes, is read as a big-endian number; 0, more than 8
  // bytes, or the top bit set are refused.
  std::size_t first = eb.find_first_not_of('\0');
  // Leading zero bytes do not count towards the 8. The common exponent "AQAB" decodes to 01 00 01,
  // so first is 0, three bytes remain, and the value is 65537.
  if (first == std::string::npos || eb.size() - first > 8 ||
      (eb.size() - first == 8 && (static_cast<unsigned char>(eb[first]) & 0x80))) {
    return Fail(Error("ongeldige exponent"));
  }
  BN bn_n = bignum(nb), bn_e = bignum(eb);
  if (!bn_n || !bn_e) return Fail(Error("rsa: geheugen"));
  // Counts the bits of the value, not the length of the text: a 256-byte modulus whose top bit is
  // clear has at most 2047 bits and is refused.
  if (BN_num_bits(bn_n.get()) < kMinRSABits) {
    return Fail(Errorf("rsa-sleutel van %d bits is te kort (minstens %d)", BN_num_bits(bn_n.get()),
                       kMinRSABits));
  }
  // The builder holds on to the numbers it is given until OSSL_PARAM_BLD_to_param runs, so bn_n
  // and bn_e must live at least that long.
  ParamBld bld(OSSL_PARAM_BLD_new());
  if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get())) {
    return Fail(Error("rsa: parameters"));
  }
  Params params(OSSL_PARAM_BLD_to_param(bld.get()));
  PkeyCtx pctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* pkey = nullptr;
  // The order matters: params and pctx are tested for null before they are used. Until fromdata
  // succeeds pkey owns nothing.
  if (!params || !pctx || EVP_PKEY_fromdata_init(pctx.get()) <= 0 ||
      EVP_PKEY_fromdata(pctx.get(), &pkey, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0) {
    return Fail(Error("rsa: ongeldige sleutel"));
  }
  // From here on RSAKey owns pkey.
  return std::shared_ptr<const RSAKey>(std::make_shared<RSAKey>(pkey));
}

// Checks the signature only; the claims are not looked at here. The method is fixed to RSA with
// SHA-256, and the algorithm named in the token's header is not consulted.
Status verifyRS256(const RSAKey* key, std::string_view token) {
  if (key == nullptr || key->pkey == nullptr || EVP_PKEY_get_base_id(key->pkey) != EVP_PKEY_RSA) {
    return Fail(Error("auth: geen rsa-sleutel"));
  }
  std::size_t d1 = token.find('.');
  // Exactly two dots are required. For "a.b.c", d1 is 1 and d2 is 3, so the signature is "c" and
  // the signed text is "a.b".
  std::size_t d2 = d1 == std::string_view::npos ? d1 : token.find('.', d1 + 1);
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos) {
    return Fail(Error("auth: ongeldig jwt"));
  }
  auto sig = base::Base64URLDecode(token.substr(d2 + 1));
  if (!sig) return Fail(Errorf("auth: jwt-handtekening: %w", sig.error()));
  // The signature covers the encoded text as received, so this part must not be decoded or rebuilt
  // first.
  std::string_view signed_part = token.substr(0, d2);
  MDCtx md(EVP_MD_CTX_new());
  // Success is exactly 1. Zero and negative results both mean failure, so a plain truth test would
  // let errors through.
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key->pkey) != 1 ||
      EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                       reinterpret_cast<const unsigned char*>(signed_part.data()),
                       signed_part.size()) != 1) {
    return Fail(Error("auth: jwt-handtekening ongeldig"));
  }
  return {};
}

// Serves a key from the cache when the address matches and the set is under an hour old.
// Otherwise, and also for an unknown kid in a fresh set, it fetches the set again, so a newly
// published key is found without waiting for the hour to pass.
Result<std::shared_ptr<const RSAKey>> jwksCache::key(const base::Context& ctx,
                                                     const http::Client& client,
                                                     const std::string& uri,
                                                     const std::string& kid) {
  {
    // Held for the lookup only: refresh takes mu_ itself, and other callers need not wait for its
    // request. Two callers that miss together may both fetch.
    std::lock_guard lock(mu_);
    auto it = keys_.find(kid);
    if (it != keys_.end() && uri_ == uri &&
        std::chrono::system_clock::now() - fetched_ < std::chrono::hours(1)) {
      // The shared pointer keeps the key alive even when a refresh replaces the map meanwhile.
      return it->second;
    }
  }
  TRY(refresh(ctx, client, uri));
  std::lock_guard lock(mu_);
  auto it = keys_.find(kid);
  if (it == keys_.end()) return Fail(Errorf("auth: jwks-sleutel %q ontbreekt", kid));
  return it->second;
}

// Fetches and reads the whole set before touching the cache, so any failure leaves the old keys,
// address and time as they were.
Status jwksCache::refresh(const base::Context& ctx, const http::Client& client,
                          const std::string& uri) {
  auto resp = client.Get(ctx, uri);
  if (!resp) return Fail(Errorf("auth: jwks: %w", resp.error()));
  if (resp->status >= 400) return Fail(Errorf("auth: jwks %s", detail::StatusLine(resp->status)));
  auto doc = detail::ParseJSON(resp->body);
  if (!doc) return Fail(Errorf("auth: jwks: %w", doc.error()));
  struct JWK {
    std::string kty, kid, n, e, use, alg;
  };
  std::vector<JWK> jwks;
  auto decode = [&]() -> Status {
    TRY(detail::RequireObject(*doc));
    auto it = doc->find("keys");
    // A set without keys is not a decoding error; it fails further on as a set with no usable
    // keys.
    if (it == doc->end() || it->is_null()) return {};
    if (!it->is_array()) return Fail(Error("json: keys is not a list"));
    for (const auto& k : *it) {
      JWK j;
      // A null entry becomes an empty JWK, which is skipped below. A field of the wrong type fails
      // the whole set.
      if (!k.is_null()) {
        TRY(detail::RequireObject(k));
        for (auto [name, field] : {std::pair{"kty", &j.kty},
                                   {"kid", &j.kid},
                                   {"n", &j.n},
                                   {"e", &j.e},
                                   {"use", &j.use},
                                   {"alg", &j.alg}}) {
          TRY(detail::ReadString(k, name, *field));
        }
      }
      jwks.push_back(std::move(j));
    }
    return {};
  };
  if (auto s = decode(); !s) return Fail(Errorf("auth: jwks: %w", s.error()));
  std::map<std::string, std::shared_ptr<const RSAKey>> keys;
  for (const JWK& j : jwks) {
    if (j.kty != "RSA" || j.kid.empty() || j.n.empty() || j.e.empty()) continue;
    auto k = rsaPublic(j.n, j.e);
    // One unusable key, such as a modulus under 2048 bits, does not cost the others.
    if (!k) continue;
    // With a repeated kid the last usable key wins.
    keys[j.kid] = *k;
  }
  if (keys.empty()) return Fail(Error("auth: jwks zonder bruikbare sleutels"));
  // Keys, address and time change under one lock, so key() cannot see a new set with an old
  // address.
  std::lock_guard lock(mu_);
  keys_ = std::move(keys);
  uri_ = uri;
  fetched_ = std::chrono::system_clock::now();
  return {};
}

}  // namespace wendrix::auth
