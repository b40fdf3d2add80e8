/*
 * Runs an OpenID Connect provider on a loopback port. Start fills a shared State, registers routes
 * that capture it, wraps them in a handler that records each request and looks for an override,
 * and then listens. A sign-in goes from the authorize page to the consent post, which stores a
 * code and redirects; the token endpoint then exchanges that code for an access token and an ID
 * token. The access token opens the photo endpoint. Test calls and server handlers meet in State,
 * whose mutex guards what changes after Start.
 */
#include "support/entra_double.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

#include "base/base64.h"
#include "base/crypto.h"
#include "http/form.h"
#include "http/request.h"
#include "http/response.h"
#include "http/router.h"
#include "http/server.h"
#include "support/double_util.h"

namespace wendrix::testing {

using nlohmann::json;

namespace {

// Owns one RSA key pair. Copying is deleted because two owners would free the same EVP_PKEY. A
// failed generation throws, so it leaves EntraTenantDouble::Start as an exception and not as an
// error Result.
struct PKey {
  EVP_PKEY* k = nullptr;
  explicit PKey(int bits) {
    k = EVP_RSA_gen(static_cast<unsigned>(bits));
    if (!k) throw std::runtime_error("RSA key generation failed");
  }
  ~PKey() { EVP_PKEY_free(k); }
  PKey(const PKey&) = delete;
  PKey& operator=(const PKey&) = delete;

  std::string param(const char* name) const {
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(k, name, &bn);
    // BN_num_bytes gives the shortest length, so the big-endian number has no leading zero bytes,
    // as a JWK requires: a 2048-bit modulus takes 256 bytes.
    std::string out(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
    BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
    BN_free(bn);
    return out;
  }
  json jwk(const std::string& kid) const {
    return {{"kty", "RSA"},
            {"use", "sig"},
            {"alg", "RS256"},
            {"kid", kid},
            {"n", base::Base64URLEncode(param(OSSL_PKEY_PARAM_RSA_N))},
            {"e", base::Base64URLEncode(param(OSSL_PKEY_PARAM_RSA_E))}};
  }
  std::string sign(std::string_view data) const {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    std::size_t len = 0;
    EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, k);
    // The first call has no output buffer and only reports the largest signature size; the second
    // one signs. For an RSA key the default padding is PKCS #1 v1.5, which is what RS256 means.
    EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()),
                   data.size());
    std::string sig(len, '\0');
    EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(data.data()), data.size());
    EVP_MD_CTX_free(md);
    // The second call sets len to the bytes really written, which may be fewer than the size asked
    // for.
    sig.resize(len);
    return sig;
  }
};

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// mu guards users, tamper, codes, tokens, seen and keyset_fetches. The methods here never lock it
// themselves: user, idToken and newCode expect the caller to hold it, and locking again would
// deadlock. The names, origin, kid and keys are only read once Start has returned, so issuer,
// claims and sign need no lock. overrides has a mutex of its own.
struct EntraTenantDouble::State {
  std::string tenant, client_id, secret, origin;
  std::string kid = "tenant-key-1";
  // The key set lists key and weak but not rogue, so a rogue signature matches no published key.
  PKey key{2048}, rogue{2048}, weak{1024};
  mutable std::mutex mu;
  std::vector<User> users;
  Tamper tamper = Tamper::kNone;
  struct Code {
    std::string user, redirect_uri, nonce, challenge;
    bool used = false;
  };
  std::map<std::string, Code> codes;
  std::map<std::string, std::string> tokens;  // Access token -> preferred user name.
  DoubleOverrides overrides;
  std::vector<Seen> seen;
  int keyset_fetches = 0;

  std::string issuer() const { return origin + "/" + tenant + "/v2.0"; }
  // The pointer goes into the users vector, so use it only while mu is held: a later AddUser may
  // move the elements. With duplicate names the first user added wins.
  const User* user(const std::string& name) const {
    for (const auto& u : users)
      if (u.preferred_username == name) return &u;
    return nullptr;
  }
  std::string claims(const User& u, const std::string& nonce) const {
    std::int64_t now = unixNow();
    // The token is valid from now for 3600 seconds. sub is derived from oid but differs from it:
    // oid "7" gives sub "sub-7".
    json c = {{"iss", issuer()},   {"aud", client_id},
              {"exp", now + 3600}, {"iat", now},
              {"nbf", now},        {"nonce", nonce},
              {"oid", u.oid},      {"sub", "sub-" + u.oid},
              {"tid", tenant},     {"preferred_username", u.preferred_username},
              {"email", u.email},  {"name", u.name},
              {"ver", "2.0"}};
    return c.dump();
  }
  std::string sign(const std::string& payload, std::string kid, const std::string& alg,
                   Signer signer) const {
    // An empty kid picks the default for the signer. The rogue key gets the tenant's kid, so a
    // verifier finds the real key by its id and then fails on the signature; the weak key gets the
    // id it has in the key set.
    if (kid.empty()) kid = signer == Signer::kWeak ? "weak-key" : this->kid;
    json header = {{"typ", "JWT"}, {"alg", alg}, {"kid", kid}};
    std::string input = base::Base64URLEncode(header.dump()) + "." + base::Base64URLEncode(payload);
    // An unsigned token keeps its second dot, so it still has three parts with the last one empty.
    if (alg == "none") return input + ".";
    // alg only fills the header. Any name other than "none" is still signed with RSA and SHA-256.
    const PKey& k = signer == Signer::kTenant ? key : signer == Signer::kRogue ? rogue : weak;
    return input + "." + base::Base64URLEncode(k.sign(input));
  }
  // The ID token of a sign-in, spoilt as the tamper switch says.
  std::string idToken(const User& u, const std::string& nonce) const {
    // Starts from the correct claims, so each tamper case departs from a good token in its one
    // respect and a refusal can be traced to it.
    json c = json::parse(claims(u, nonce));
    std::int64_t now = unixNow();
    Signer signer = Signer::kTenant;
    std::string alg = "RS256";
    switch (tamper) {
      case Tamper::kNone:
        break;
      case Tamper::kAudience:
        c["aud"] = "some-other-application";
        break;
      case Tamper::kIssuer:
        c["iss"] = origin + "/another-tenant/v2.0";
        break;
      case Tamper::kNonce:
        c["nonce"] = "a-nonce-of-another-sign-in";
        break;
      case Tamper::kSignature:
        signer = Signer::kRogue;
        break;
      case Tamper::kExpired:
        // All three times move back together: the token was valid from two hours ago until one
        // hour ago, so exp still lies after iat and nbf.
        c["exp"] = now - 3600;
        c["iat"] = now - 7200;
        c["nbf"] = now - 7200;
        break;
      case Tamper::kTenant:
        c["tid"] = "another-tenant";
        break;
      case Tamper::kWeakKey:
        signer = Signer::kWeak;
        break;
      case Tamper::kAlgNone:
        alg = "none";
        break;
    }
    return sign(c.dump(), "", alg, signer);
  }
  std::string newCode(const std::string& user, const std::string& redirect_uri,
                      const std::string& nonce, const std::string& challenge) {
    std::string c = "ecode-" + *base::RandomHex(12);
    // Keeps what the token endpoint needs later: the redirect address and challenge to compare,
    // the nonce to put into the ID token and the user to name in it.
    codes[c] = Code{user, redirect_uri, nonce, challenge, false};
    return c;
  }
};

Result<std::unique_ptr<EntraTenantDouble>> EntraTenantDouble::Start(std::string tenant,
                                                                    std::string client_id,
                                                                    std::string secret) {
  std::unique_ptr<EntraTenantDouble> d(new EntraTenantDouble());
  d->st_ = std::make_shared<State>();
  d->st_->tenant = std::move(tenant);
  d->st_->client_id = std::move(client_id);
  d->st_->secret = std::move(secret);
  d->router_ = std::make_unique<http::Router>();
  // The handlers capture this shared pointer by value, so State lives as long as any of them does.
  auto st = d->st_;
  http::Router& r = *d->router_;
  const std::string t = "/" + st->tenant;

  r.Handle("GET " + t + "/v2.0/.well-known/openid-configuration",
           [st](http::ResponseWriter& w, http::Request&) {
             std::string base = st->origin + "/" + st->tenant;
             json doc = {{"issuer", st->issuer()},
                         {"authorization_endpoint", base + "/oauth2/v2.0/authorize"},
                         {"token_endpoint", base + "/oauth2/v2.0/token"},
                         {"jwks_uri", base + "/discovery/v2.0/keys"},
                         {"response_types_supported", {"code"}},
                         {"id_token_signing_alg_values_supported", {"RS256"}}};
             WriteJSON(w, 200, doc.dump());
           });
  r.Handle("GET " + t + "/discovery/v2.0/keys", [st](http::ResponseWriter& w, http::Request&) {
    std::lock_guard l(st->mu);
    ++st->keyset_fetches;
    // Both public keys are listed, so a token signed by the weak one can be verified by its kid
    // and has to be refused for the key's size.
    json keys = {{"keys", {st->key.jwk(st->kid), st->weak.jwk("weak-key")}}};
    WriteJSON(w, 200, keys.dump());
  });
  r.Handle("GET " + t + "/oauth2/v2.0/authorize",
           [st](http::ResponseWriter& w, http::Request& req) {
             const auto& q = req.Query();
             // A request without a nonce or with a PKCE method other than S256 gets a 400 here and
             // never reaches the consent page.
             if (q.Get("client_id") != st->client_id || q.Get("response_type") != "code" ||
                 q.Get("nonce").empty() || q.Get("code_challenge_method") != "S256") {
               return WriteJSON(w, 400, R"({"error":"invalid_request"})");
             }
             // The name is copied under the lock, so the page can be written after the lock is
             // released.
             std::string first;
             {
               std::lock_guard l(st->mu);
               if (!st->users.empty()) first = st->users.front().preferred_username;
             }
             // The page carries the sign-in's values as hidden fields, and the consent post sends
             // them back; nothing is stored until a code is made.
             ConsentPage(w, "Test tenant sign-in", "/" + st->tenant + "/oauth2/v2.0/consent", first,
                         {{"redirect_uri", q.Get("redirect_uri")},
                          {"state", q.Get("state")},
                          {"nonce", q.Get("nonce")},
                          {"code_challenge", q.Get("code_challenge")}});
           });
  r.Handle("POST " + t + "/oauth2/v2.0/consent", [st](http::ResponseWriter& w, http::Request& req) {
    (void)req.ParseForm();
    auto f = [&](const char* k) { return req.PostFormValue(k); };
    http::Values back;
    back.Set("state", f("state"));
    // A denial goes back to the application by the same redirect as an approval, with the state
    // but with an error in place of the code.
    if (!f("deny").empty()) {
      back.Set("error", "access_denied");
    } else {
      std::lock_guard l(st->mu);
      // An unknown user gets a 400 and no redirect, so no code is stored under a name typed
      // wrongly on the page.
      if (!st->user(f("user"))) return WriteJSON(w, 400, R"({"error":"no such user"})");
      back.Set("code", st->newCode(f("user"), f("redirect_uri"), f("nonce"), f("code_challenge")));
    }
    http::Redirect(w, req, WithQuery(f("redirect_uri"), back), 302);
  });
  r.Handle("POST " + t + "/oauth2/v2.0/token", [st](http::ResponseWriter& w, http::Request& req) {
    auto f = [&](const char* k) { return req.PostFormValue(k); };
    // Held to the end of the handler, so two requests with the same code cannot both find it
    // unused.
    std::lock_guard l(st->mu);
    if (f("client_id") != st->client_id || f("client_secret") != st->secret) {
      return WriteJSON(
          w, 401,
          R"({"error":"invalid_client","error_description":"client authentication failed"})");
    }
    // A wrong client secret, grant type or redirect address is refused before the code is marked
    // as used, so the same code still works in a corrected request. A wrong verifier comes after
    // the marking and spends it.
    auto it = st->codes.find(f("code"));
    if (f("grant_type") != "authorization_code" || it == st->codes.end() || it->second.used ||
        it->second.redirect_uri != f("redirect_uri")) {
      return WriteJSON(w, 400,
                       R"({"error":"invalid_grant","error_description":"the code is not valid"})");
    }
    it->second.used = true;  // A code is good once, even when the rest fails.
    // The stored challenge must equal the base64url form of the verifier's SHA-256 hash, which is
    // PKCE's S256 method.
    if (base::Base64URLEncode(base::Sha256(f("code_verifier"))) != it->second.challenge) {
      return WriteJSON(
          w, 400, R"({"error":"invalid_grant","error_description":"PKCE verification failed"})");
    }
    const User* u = st->user(it->second.user);
    std::string access = "eat-" + *base::RandomHex(16);
    st->tokens[access] = u->preferred_username;
    // The tamper switch is read here, when the ID token is made, so it also affects codes issued
    // before it was set.
    json out = {{"token_type", "Bearer"},
                {"scope", f("scope")},
                {"expires_in", 3599},
                {"access_token", access},
                {"id_token", st->idToken(*u, it->second.nonce)}};
    WriteJSON(w, 200, out.dump());
  });
  r.Handle("GET /v1.0/me/photo/$value", [st](http::ResponseWriter& w, http::Request& req) {
    std::lock_guard l(st->mu);
    std::string h = req.Header().Get("Authorization");
    // rfind with position 0 tests only for a prefix, and 7 is the length of "Bearer " with its
    // space. Another scheme, or no header, ends in the 401 below, as an unknown token does.
    auto it = h.rfind("Bearer ", 0) == 0 ? st->tokens.find(h.substr(7)) : st->tokens.end();
    if (it == st->tokens.end())
      return WriteJSON(w, 401, R"({"error":{"code":"InvalidAuthenticationToken"}})");
    const User* u = st->user(it->second);
    if (!u || u->photo.empty()) return WriteJSON(w, 404, R"({"error":{"code":"ImageNotFound"}})");
    w.Header().Set("Content-Type", "image/png");
    w.WriteHeader(200);
    (void)w.Write(u->photo);
  });
  // Reports a failed route registration before the server is opened.
  TRY(r.Err());

  http::Handler inner = r.AsHandler();
  auto handler = [st, inner](http::ResponseWriter& w, http::Request& req) {
    // Each request is recorded before it is answered, overridden ones included, so a test that has
    // its reply finds the request in Requests.
    Seen s{req.Method(),
           req.Path(),
           req.RawQuery(),
           req.Header().Get("Authorization"),
           req.Header().Get("User-Agent"),
           req.Header().Get("Accept"),
           ""};
    if (req.Method() == "POST") {
      (void)req.ParseForm();
      // This is the parsed form encoded again, not the raw bytes, so compare fields and not exact
      // text. For other methods body stays empty.
      s.body = req.PostForm().Encode();
    }
    {
      std::lock_guard l(st->mu);
      st->seen.push_back(s);
    }
    // The path is looked up without its query, so an override key must not contain one. An
    // overridden route does not run: a replaced key set leaves keyset_fetches as it was.
    std::optional<DoubleAnswer> over = st->overrides.Find(req.Method(), req.Path());
    if (over) return over->Write(w);
    inner(w, req);
  };
  // Port 0 lets the system choose a free port, so origin can be filled in only after Listen; it is
  // set before Start because the handlers build their addresses from it.
  d->server_ = TRY(http::Server::Listen("127.0.0.1:0", handler));
  d->st_->origin = "http://127.0.0.1:" + std::to_string(d->server_->Port());
  d->server_->Start();
  return d;
}

EntraTenantDouble::~EntraTenantDouble() {
  // server_ is null when Start returned early with an error.
  if (server_) server_->Shutdown(std::chrono::seconds(1));
}

std::string EntraTenantDouble::Origin() const { return st_->origin; }
std::string EntraTenantDouble::Issuer() const { return st_->issuer(); }
std::string EntraTenantDouble::GraphPhotoURL() const {
  return st_->origin + "/v1.0/me/photo/$value";
}
const std::string& EntraTenantDouble::Tenant() const { return st_->tenant; }
const std::string& EntraTenantDouble::KeyID() const { return st_->kid; }

void EntraTenantDouble::AddUser(User u) {
  std::lock_guard l(st_->mu);
  st_->users.push_back(std::move(u));
}

void EntraTenantDouble::SetTamper(Tamper t) {
  std::lock_guard l(st_->mu);
  st_->tamper = t;
}

// Skips the authorize and consent steps. challenge must already be the S256 form of the verifier
// that the token request will send.
std::string EntraTenantDouble::IssueCode(const std::string& preferred_username,
                                         const std::string& redirect_uri, const std::string& nonce,
                                         const std::string& challenge) {
  std::lock_guard l(st_->mu);
  return st_->newCode(preferred_username, redirect_uri, nonce, challenge);
}

// Not affected by the tamper switch, and neither is Sign: a test can alter these claims itself and
// sign the result.
std::string EntraTenantDouble::ClaimsFor(const User& u, const std::string& nonce) const {
  return st_->claims(u, nonce);
}

std::string EntraTenantDouble::Sign(const std::string& payload_json, const std::string& kid,
                                    const std::string& alg, Signer signer) const {
  return st_->sign(payload_json, kid, alg, signer);
}

void EntraTenantDouble::Override(const std::string& method_path, int status, std::string body,
                                 std::map<std::string, std::string> headers) {
  st_->overrides.Set(method_path, status, std::move(body), std::move(headers));
}

std::vector<EntraTenantDouble::Seen> EntraTenantDouble::Requests() const {
  std::lock_guard l(st_->mu);
  return st_->seen;
}

int EntraTenantDouble::KeySetFetches() const {
  std::lock_guard l(st_->mu);
  return st_->keyset_fetches;
}

}  // namespace wendrix::testing
