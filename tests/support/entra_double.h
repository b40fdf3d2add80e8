// A Microsoft Entra ID test tenant on 127.0.0.1: OpenID discovery, the tenant's key set, a
// consent page at the authorisation endpoint, a token endpoint that checks the client, the
// single-use code, the redirect address and PKCE and issues RS256-signed ID tokens (signed
// here with OpenSSL), and the Graph photo endpoint. A tamper switch makes the next tokens
// wrong in one chosen way, for the refusal tests.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace wendrix::http {
class Server;
class Router;
}  // namespace wendrix::http

namespace wendrix::testing {

class EntraTenantDouble {
 public:
  struct User {
    std::string oid;
    std::string preferred_username;
    std::string name;
    std::string email;
    std::string photo;  // Bytes of the Graph photo; empty: none (404).
  };
  enum class Tamper {
    kNone,
    kAudience,   // aud names another application.
    kIssuer,     // iss names another tenant's issuer.
    kNonce,      // nonce is not the one the sign-in sent.
    kSignature,  // signed by a key that is not the tenant's, under the tenant's key id.
    kExpired,    // exp an hour ago.
    kTenant,     // tid of another tenant.
    kWeakKey,    // signed by a 1024-bit key that the key set lists.
    kAlgNone,    // alg "none" and no signature.
  };
  struct Seen {
    std::string method, path, query, authorization, user_agent, accept, body;
  };

  static Result<std::unique_ptr<EntraTenantDouble>> Start(std::string tenant, std::string client_id,
                                                          std::string secret);
  ~EntraTenantDouble();

  std::string Origin() const;         // "http://127.0.0.1:PORT".
  std::string Issuer() const;         // Origin + "/" + tenant + "/v2.0".
  std::string GraphPhotoURL() const;  // Origin + "/v1.0/me/photo/$value".
  const std::string& Tenant() const;
  const std::string& KeyID() const;

  void AddUser(User u);
  void SetTamper(Tamper t);
  // A code as if the user had approved the consent page.
  std::string IssueCode(const std::string& preferred_username, const std::string& redirect_uri,
                        const std::string& nonce, const std::string& challenge);

  // The claims the tenant puts into a user's ID token (JSON text).
  std::string ClaimsFor(const User& u, const std::string& nonce) const;
  // A compact JWT over the payload, signed with the tenant's key (or the rogue or weak one)
  // under that key id and algorithm name.
  enum class Signer { kTenant, kRogue, kWeak };
  std::string Sign(const std::string& payload_json, const std::string& kid = "",
                   const std::string& alg = "RS256", Signer signer = Signer::kTenant) const;

  // Replaces the answer to "METHOD /path" (status 0 removes the replacement).
  void Override(const std::string& method_path, int status, std::string body,
                std::map<std::string, std::string> headers = {});
  std::vector<Seen> Requests() const;
  int KeySetFetches() const;

 private:
  EntraTenantDouble() = default;
  struct State;
  std::shared_ptr<State> st_;
  std::unique_ptr<http::Router> router_;
  std::unique_ptr<http::Server> server_;
};

}  // namespace wendrix::testing
