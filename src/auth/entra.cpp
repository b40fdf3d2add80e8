// The Entra ID provider: discovery, the authorise address, the code exchange and the complete
// check of the ID token.

#include "auth/entra.h"

#include <nlohmann/json.hpp>

#include "auth/internal.h"
#include "base/base64.h"
#include "base/crypto.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "http/form.h"
#include "names/names.h"

namespace wendrix::auth {

using nlohmann::json;

const Error ErrNoPhoto("auth: geen Entra-profielfoto");

namespace {

// Sent both in the authorise address and in the token request. "openid" is what makes the tenant
// return the ID token that Exchange requires; "User.Read" lets the access token read the profile
// from Microsoft Graph.
constexpr std::string_view kScope = "openid profile email User.Read";
// Clock skew allowed between this machine and the tenant.
constexpr std::int64_t kSkew = 60;

// One request whose answer is JSON: below 400 the decoded value; at 400 or more an "auth: "
// error with the answer's error_description, error or status line.
Result<json> doJSON(const http::Client& client, const base::Context& ctx, http::ClientRequest req) {
  auto resp = client.Do(ctx, std::move(req));
  if (!resp) return Fail(Errorf("auth: %w", resp.error()));
  if (resp->status >= 400) {
    std::string desc, err;
    // Failed reads are ignored on purpose: the request has already failed, and the status line
    // remains as the text when neither field yields one.
    if (auto j = detail::ParseJSON(resp->body)) {
      (void)detail::ReadString(*j, "error_description", desc);
      (void)detail::ReadString(*j, "error", err);
    }
    std::string text = !desc.empty() ? desc : !err.empty() ? err : detail::StatusLine(resp->status);
    return Fail(Errorf("auth: %s", text));
  }
  auto j = detail::ParseJSON(resp->body);
  if (!j) return Fail(Errorf("auth-antwoord: %w", j.error()));
  if (auto s = detail::RequireObject(*j); !s) return Fail(Errorf("auth-antwoord: %w", s.error()));
  return std::move(*j);
}

// Stops at the first field that cannot be read; outputs before it are already written, so callers
// drop them all on an error.
Status readAll(const json& j, std::initializer_list<std::pair<const char*, std::string*>> f) {
  for (auto [name, out] : f) TRY(detail::ReadString(j, name, *out));
  return {};
}

// Splits a compact JWT and decodes its header and payload.
struct JWT {
  std::string alg, kid, typ;
  json payload;
};

// Only decodes: the signature part is counted but not checked, so nothing in the result is proven
// until verifyIDToken has run verifyRS256 on the same token.
Result<JWT> parseJWT(std::string_view token) {
  auto parts = base::Split(token, ".");
  if (parts.size() != 3) return Fail(Error("auth: ongeldig jwt"));
  JWT t;
  // A lambda, so that a failure in any of its steps leaves through one place and gets the same
  // "jwt-header" prefix; the payload below works alike.
  auto header = [&]() -> Status {
    std::string raw = TRY(base::Base64URLDecode(parts[0]));
    json h = TRY(detail::ParseJSON(raw));
    TRY(detail::RequireObject(h));
    return readAll(h, {{"alg", &t.alg}, {"kid", &t.kid}, {"typ", &t.typ}});
  };
  if (auto s = header(); !s) return Fail(Errorf("auth: jwt-header: %w", s.error()));
  auto payload = [&]() -> Status {
    std::string raw = TRY(base::Base64URLDecode(parts[1]));
    t.payload = TRY(detail::ParseJSON(raw));
    return {};
  };
  if (auto s = payload(); !s) return Fail(Errorf("auth: jwt-payload: %w", s.error()));
  return t;
}

Status decodeClaims(const json& p, Entra::Claims& c) {
  TRY(detail::RequireObject(p));
  TRY(readAll(p, {{"iss", &c.iss},
                  {"nonce", &c.nonce},
                  {"oid", &c.oid},
                  {"sub", &c.sub},
                  {"tid", &c.tid},
                  {"preferred_username", &c.preferred_username},
                  {"email", &c.email},
                  {"name", &c.name}}));
  TRY(detail::ReadInt(p, "exp", c.exp));
  TRY(detail::ReadInt(p, "iat", c.iat));
  TRY(detail::ReadInt(p, "nbf", c.nbf));
  // The audience is one string or a list of strings.
  if (auto it = p.find("aud"); it != p.end() && !it->is_null()) {
    // Both forms end up as a list: "app" becomes one entry, ["app","other"] two. A missing or null
    // audience leaves the list empty, which verifyIDToken then refuses.
    if (it->is_string()) {
      c.aud = {it->get<std::string>()};
    } else if (it->is_array()) {
      for (const auto& a : *it) {
        if (!a.is_string()) return Fail(Error("json: aud holds a non-string"));
        c.aud.push_back(a.get<std::string>());
      }
    } else {
      return Fail(Error("json: aud is neither a string nor a list"));
    }
  }
  return {};
}

}  // namespace

// Makes no request; discovery waits for first use. The trailing "/" goes because the discovery
// path is appended to Issuer and the token's "iss" is compared with it exactly.
Entra::Entra(std::string issuer, std::string tenant_id, std::string client_id, std::string secret,
             std::string user_agent)
    : Issuer(base::TrimRightView(issuer, "/")),
      TenantID(std::move(tenant_id)),
      ClientID(std::move(client_id)),
      Secret(std::move(secret)),
      UserAgent(std::move(user_agent)),
      HTTP(detail::ClientOptions()) {}

std::shared_ptr<Entra> NewEntra(std::string_view issuer, std::string tenant_id,
                                std::string client_id, std::string secret, std::string user_agent) {
  return std::make_shared<Entra>(std::string(issuer), std::move(tenant_id), std::move(client_id),
                                 std::move(secret), std::move(user_agent));
}

// The client secret and the code go to a discovered endpoint, so it must share the issuer's host.
// An https issuer also demands https endpoints; an http issuer accepts either scheme.
Status oidcEndpointHostOK(std::string_view endpoint, std::string_view issuer) {
  auto e = detail::SplitURL(endpoint);
  if (!e || (e->scheme != "https" && e->scheme != "http")) {
    return Fail(Errorf("auth: ongeldig OIDC-eindpunt %q", endpoint));
  }
  auto i = detail::SplitURL(issuer);
  if (!i) return Fail(Errorf("auth: ongeldige issuer %q", issuer));
  if (e->host != i->host) {
    return Fail(
        Errorf("auth: OIDC-eindpunt host %s past niet bij issuer-host %s", e->host, i->host));
  }
  if (i->scheme == "https" && e->scheme != "https") {
    return Fail(Errorf("auth: OIDC-eindpunt moet HTTPS zijn: %s", endpoint));
  }
  return {};
}

// Returns the stored endpoints, or fetches, checks and stores them. A failure stores nothing, so
// the next call tries again. Callers arriving together before the first success may each fetch;
// the last one to finish overwrites the others.
Result<Entra::Endpoints> Entra::ensureDiscovery(const base::Context& ctx) {
  {
    // The inner block releases the mutex before the request, so a slow tenant does not hold up
    // other callers, and the lock further down does not deadlock on it.
    std::lock_guard lock(mu_);
    if (!authz_.empty() && !token_.empty() && !jwksURI_.empty()) {
      return Endpoints{authz_, token_, jwksURI_};
    }
  }
  http::ClientRequest req;
  req.url = Issuer + "/.well-known/openid-configuration";
  if (!UserAgent.empty()) req.headers.Set("User-Agent", UserAgent);
  auto doc = doJSON(HTTP, ctx, std::move(req));
  if (!doc) return Fail(Errorf("auth: oidc discovery: %w", doc.error()));
  Endpoints ep;
  std::string issuer;
  if (auto s = readAll(*doc, {{"authorization_endpoint", &ep.authz},
                              {"token_endpoint", &ep.token},
                              {"jwks_uri", &ep.jwks_uri},
                              {"issuer", &issuer}});
      !s) {
    return Fail(Errorf("auth: oidc discovery: %w", Errorf("auth-antwoord: %w", s.error())));
  }
  if (ep.authz.empty() || ep.token.empty() || ep.jwks_uri.empty()) {
    return Fail(Error("auth: onvolledige oidc discovery"));
  }
  if (!issuer.empty() && issuer != Issuer) return Fail(Error("auth: discovery-issuer wijkt af"));
  for (const std::string* ep_url : {&ep.authz, &ep.token, &ep.jwks_uri}) {
    // All three must pass before any is stored, so the cache holds no partly checked set.
    TRY(oidcEndpointHostOK(*ep_url, Issuer));
  }
  std::lock_guard lock(mu_);
  authz_ = ep.authz;
  token_ = ep.token;
  jwksURI_ = ep.jwks_uri;
  return ep;
}

std::string Entra::AuthorizeURL(std::string_view state, std::string_view nonce,
                                std::string_view redirect_uri, std::string_view challenge) {
  std::string endpoint;
  // This method can return neither an error nor take a context, so it discovers with the
  // background one and falls back to an address derived from Issuer.
  if (auto ep = ensureDiscovery(base::Context::Background())) {
    endpoint = ep->authz;
  } else {
    std::string_view base = Issuer;
    // An issuer path "/tenant/v2.0" loses its last five characters and becomes
    // "/tenant/oauth2/v2.0/authorize".
    if (base.ends_with("/v2.0")) base.remove_suffix(5);
    endpoint = std::string(base) + "/oauth2/v2.0/authorize";
  }
  http::Values q;
  q.Set("client_id", ClientID);
  q.Set("redirect_uri", std::string(redirect_uri));
  q.Set("response_type", "code");
  q.Set("response_mode", "query");
  q.Set("scope", std::string(kScope));
  q.Set("state", std::string(state));
  q.Set("nonce", std::string(nonce));
  if (!challenge.empty()) {
    q.Set("code_challenge", std::string(challenge));
    q.Set("code_challenge_method", "S256");
  }
  return endpoint + "?" + q.Encode();
}

Result<Identity> Entra::Exchange(const base::Context& ctx, std::string_view code,
                                 std::string_view redirect_uri, std::string_view nonce,
                                 std::string_view verifier) {
  // Both values must be the ones behind this sign-in's authorise address; without them the call
  // ends before the code is spent on a request.
  if (nonce.empty()) return Fail(Error("auth: nonce ontbreekt"));
  if (base::TrimView(verifier).empty()) return Fail(Error("auth: PKCE-verifier ontbreekt"));
  Endpoints ep = TRY(ensureDiscovery(ctx));

  http::Values form;
  form.Set("grant_type", "authorization_code");
  form.Set("code", std::string(code));
  form.Set("redirect_uri", std::string(redirect_uri));
  form.Set("client_id", ClientID);
  form.Set("client_secret", Secret);
  form.Set("scope", std::string(kScope));
  form.Set("code_verifier", std::string(verifier));
  http::ClientRequest req;
  req.method = "POST";
  req.url = ep.token;
  req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  req.headers.Set("Accept", "application/json");
  if (!UserAgent.empty()) req.headers.Set("User-Agent", UserAgent);
  req.body = form.Encode();
  json tok = TRY(doJSON(HTTP, ctx, std::move(req)));

  std::string access, id_token, error, desc;
  if (auto s = readAll(tok, {{"access_token", &access},
                             {"id_token", &id_token},
                             {"error", &error},
                             {"error_description", &desc}});
      !s) {
    return Fail(Errorf("auth-antwoord: %w", s.error()));
  }
  if (!error.empty() || id_token.empty()) {
    return Fail(Errorf("auth: %s", !desc.empty()    ? desc
                                   : !error.empty() ? error
                                                    : std::string("lege tokenrespons")));
  }
  Claims c = TRY(verifyIDToken(ctx, id_token, nonce));
  // "oid" is preferred because it is the same for a user in every application of the tenant, while
  // "sub" differs per application. The reference points into c, so c must outlive it.
  const std::string& object_id = c.oid.empty() ? c.sub : c.oid;
  if (object_id.empty()) return Fail(Error("auth: id_token zonder oid/sub"));
  Identity id;
  id.Username = TRY(entraUsername(c.preferred_username, c.email, c.name, object_id));
  // Derived from tenant and object id only, so a renamed user keeps the same AuthID.
  id.AuthID = StableAuthID(TenantID, object_id);
  id.AccessToken = access;
  id.ExpiresIn = 86400;
  return id;
}

// Runs the local checks first and fetches a key only for a token that passed them. The signature
// comes last, and the claims are returned only after it holds; until then they are merely what the
// token says.
Result<Entra::Claims> Entra::verifyIDToken(const base::Context& ctx, std::string_view token,
                                           std::string_view nonce) {
  JWT jwt = TRY(parseJWT(token));
  // Only RS256: "none" and the HMAC algorithms (whose key would be public) are refused here,
  // before any key is fetched.
  if (jwt.alg != "RS256") return Fail(Errorf("auth: onverwacht jwt-algorithme %q", jwt.alg));
  Claims c;
  if (auto s = decodeClaims(jwt.payload, c); !s) {
    return Fail(Errorf("auth: id_token claims: %w", s.error()));
  }
  if (c.iss != Issuer) return Fail(Error("auth: ongeldige issuer"));
  if (std::find(c.aud.begin(), c.aud.end(), ClientID) == c.aud.end()) {
    return Fail(Error("auth: ongeldige audience"));
  }
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  // With now at 1000, an exp of 940 is refused and 941 still passes. A missing exp reads as 0 and
  // is refused, while nbf and iat are checked only when above 0: there 1060 passes and 1061 does
  // not.
  if (c.exp == 0 || c.exp <= now - kSkew) return Fail(Error("auth: id_token verlopen of mist exp"));
  if (c.nbf > 0 && c.nbf > now + kSkew) return Fail(Error("auth: id_token nog niet geldig"));
  if (c.iat > 0 && c.iat > now + kSkew) {
    return Fail(Error("auth: id_token iat ligt in de toekomst"));
  }
  // The empty test stands on its own because an empty claim would equal an empty nonce argument.
  if (c.nonce.empty() || !base::ConstantTimeEqual(c.nonce, nonce)) {
    return Fail(Error("auth: ongeldige nonce"));
  }
  if (c.tid.empty() || !base::EqualFold(c.tid, TenantID)) {
    return Fail(Error("auth: onverwachte tenant"));
  }
  Endpoints ep = TRY(ensureDiscovery(ctx));
  // The shared pointer keeps the key alive during the check, even if another request replaces the
  // cached set meanwhile.
  auto key = TRY(jwks_.key(ctx, HTTP, ep.jwks_uri, jwt.kid));
  TRY(verifyRS256(key.get(), token));
  return c;
}

Result<int> Entra::Extend(const base::Context&, std::string_view) { return 86400; }

Status Entra::Logout(const base::Context&, std::string_view) { return {}; }

// The zero byte keeps the two parts apart: "ab" with "c" and "a" with "bc" hash differently. The
// tenant id is hashed as configured, so changing even its letter case changes the ids.
std::int64_t StableAuthID(std::string_view tenant_id, std::string_view object_id) {
  std::string in(tenant_id);
  in += '\0';
  in += object_id;
  std::string d = base::Sha256(in);
  std::uint64_t v = 0;
  // Bytes 01 02 give 1, then 258. Without the unsigned cast a byte of 0x80 or more could be
  // sign-extended and overwrite the bits gathered so far.
  for (int i = 0; i < 8; ++i) v = v << 8 | static_cast<unsigned char>(d[i]);
  // With bit 63 cleared the value fits a positive int64.
  v &= ~(std::uint64_t{1} << 63);
  return v == 0 ? 1 : static_cast<std::int64_t>(v);
}

namespace {

std::string trimDashes(std::string_view s) {
  return std::string(base::TrimRightView(base::TrimLeftView(s, "-_"), "-_"));
}

}  // namespace

// Yields only a-z, 0-9, "-" and "_", at most 63 characters, and possibly nothing: "J. Smit"
// becomes "j--smit" and then "j-smit".
std::string sanitizeUsername(std::string_view s) {
  std::string in(base::TrimView(s));
  std::string out;
  // Lower-case as Unicode does; only the two letters whose lower case is plain ASCII (the
  // Kelvin sign and the dotted capital I) matter, every other non-ASCII letter is dropped.
  for (std::size_t i = 0; i < in.size();) {
    unsigned char b = static_cast<unsigned char>(in[i]);
    if (b < 0x80) {
      char c = static_cast<char>(b >= 'A' && b <= 'Z' ? b - 'A' + 'a' : b);
      if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
        out += c;
      } else if (c == ' ' || c == '.') {
        out += '-';
      }
      ++i;
      continue;
    }
    std::string_view rest = std::string_view(in).substr(i);
    if (rest.starts_with("\xE2\x84\xAA")) out += 'k';  // U+212A KELVIN SIGN.
    if (rest.starts_with("\xC4\xB0")) out += 'i';      // U+0130.
    // The lead byte gives the sequence length, so a two-byte letter is skipped whole and a stray
    // continuation byte alone. A sequence cut off at the end moves i past the size, which just
    // ends the loop.
    std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    i += len;
  }
  out = trimDashes(out);
  while (out.find("--") != std::string::npos) out = base::ReplaceAll(out, "--", "-");
  // The cut can leave a dash or underscore at the end, hence the second trim. Bytes equal
  // characters here, as out is pure ASCII.
  if (out.size() >= 64) out = trimDashes(std::string_view(out).substr(0, 63));
  return out;
}

Result<std::string> entraUsername(std::string_view preferred, std::string_view email,
                                  std::string_view name, std::string_view object_id) {
  std::string base(base::TrimView(preferred));
  if (base.empty()) base = base::TrimView(email);
  // Keeps the part before the "@". A text that starts with "@" stays whole and merely loses that
  // sign in sanitizeUsername, so base does not become empty here.
  if (auto at = base.find('@'); at != std::string::npos && at != 0) base.resize(at);
  if (base.empty()) base = base::TrimView(name);
  std::string user = sanitizeUsername(base);
  // The fallback is "u" and eight hex digits from the first four hash bytes, so the same object id
  // gives the same name each time.
  if (user.empty() || !names::ValidUsername(user)) {
    user = "u" + base::HexEncode(base::Sha256(object_id).substr(0, 4));
  }
  if (!names::ValidUsername(user)) return Fail(Error("auth: geen bruikbare gebruikersnaam"));
  return user;
}

}  // namespace wendrix::auth
