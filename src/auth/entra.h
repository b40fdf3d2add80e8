// The Microsoft Entra ID provider (sign-in mode "entra"): OpenID Connect authorisation-code
// flow with PKCE and a nonce against one tenant, endpoints found by discovery, the ID token
// verified here (RS256 with the tenant's published RSA keys, cached for an hour; issuer,
// audience, times, nonce, tenant), and the user's profile photo from Microsoft Graph. Uses
// http, names and OpenSSL.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "auth/provider.h"
#include "http/client.h"

namespace wendrix::auth {

// "auth: geen Entra-profielfoto": the user has no photo.
extern const Error ErrNoPhoto;

// Microsoft Graph's host, for the default photo address.
inline constexpr std::string_view kGraphHost = "graph.microsoft.com";
inline constexpr std::string_view kGraphPhotoPath = "/v1.0/me/photo/$value";

// An RSA public key that can check signatures; shared by every request.
struct RSAKey;

// The tenant's signing keys by key id, fetched from the key-set address and kept an hour.
class jwksCache {
 public:
  // The key with that id from the key set at uri, fetched again when the cache is older than
  // an hour, came from another address or lacks the id.
  Result<std::shared_ptr<const RSAKey>> key(const base::Context& ctx, const http::Client& client,
                                            const std::string& uri, const std::string& kid);
  // Fetches the key set and replaces the cache when it holds at least one usable key.
  Status refresh(const base::Context& ctx, const http::Client& client, const std::string& uri);

 private:
  std::mutex mu_;
  std::chrono::system_clock::time_point fetched_{};
  std::map<std::string, std::shared_ptr<const RSAKey>> keys_;
  std::string uri_;
};

class Entra : public Provider {
 public:
  Entra(std::string issuer, std::string tenant_id, std::string client_id, std::string secret,
        std::string user_agent);

  const std::string Issuer;  // Without trailing "/".
  const std::string TenantID;
  const std::string ClientID;
  const std::string Secret;  // Never logged.
  const std::string UserAgent;
  const http::Client HTTP;
  // Overrides the photo address; empty in service (Microsoft Graph). Set before first use.
  std::string GraphPhotoURL;

  std::string AuthorizeURL(std::string_view state, std::string_view nonce,
                           std::string_view redirect_uri, std::string_view challenge) override;
  Result<Identity> Exchange(const base::Context& ctx, std::string_view code,
                            std::string_view redirect_uri, std::string_view nonce,
                            std::string_view verifier) override;
  // No remote session: a day, without a request.
  Result<int> Extend(const base::Context& ctx, std::string_view access_token) override;
  // Ends nothing remote; the ID token stays valid until it expires.
  Status Logout(const base::Context& ctx, std::string_view access_token) override;

  // The signed-in user's photo bytes (a PNG, JPEG or GIF), ErrNoPhoto when there is none.
  Result<std::string> FetchPhoto(const base::Context& ctx, std::string_view access_token);

  // The claims of a verified ID token that sign-in uses.
  struct Claims {
    std::string iss;
    std::vector<std::string> aud;
    std::int64_t exp = 0, iat = 0, nbf = 0;
    std::string nonce, oid, sub, tid, preferred_username, email, name;
  };
  // Checks the token completely against this provider (see the source for the order).
  Result<Claims> verifyIDToken(const base::Context& ctx, std::string_view token,
                               std::string_view nonce);

  // The discovered endpoints, after discovery (for tests).
  struct Endpoints {
    std::string authz, token, jwks_uri;
  };
  Result<Endpoints> ensureDiscovery(const base::Context& ctx);

  std::string photoURL() const;
  Status graphURLOK(std::string_view url) const;

 private:
  std::mutex mu_;  // Guards the three endpoints.
  std::string authz_, token_, jwksURI_;
  jwksCache jwks_;
};

// The photo address of a test tenant on this machine: when the issuer's host is a loopback
// address, Graph is looked for on the issuer's own host and port (so a tenant double serves
// both and no request leaves the machine); "" for every other issuer, which keeps Microsoft
// Graph.
std::string LocalGraphPhotoURL(std::string_view issuer);

std::shared_ptr<Entra> NewEntra(std::string_view issuer, std::string tenant_id,
                                std::string client_id, std::string secret, std::string user_agent);

// SHA-256 over tenant id, a zero byte and object id: the first 8 bytes big-endian with the top
// bit cleared (0 becomes 1).
std::int64_t StableAuthID(std::string_view tenant_id, std::string_view object_id);
// The user name for an Entra account (preferred name, e-mail, display name, object id).
Result<std::string> entraUsername(std::string_view preferred, std::string_view email,
                                  std::string_view name, std::string_view object_id);
std::string sanitizeUsername(std::string_view s);
Status oidcEndpointHostOK(std::string_view endpoint, std::string_view issuer);

// RSASSA-PKCS1-v1_5 with SHA-256 over the first two parts of a compact JWT.
Status verifyRS256(const RSAKey* key, std::string_view token);
// A public key from a JWK's n and e (base64url); refused when e is 0, wider than 63 bits, or
// the modulus is shorter than 2048 bits.
Result<std::shared_ptr<const RSAKey>> rsaPublic(std::string_view n, std::string_view e);

}  // namespace wendrix::auth
