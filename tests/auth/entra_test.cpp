// The Entra ID provider against the test tenant: discovery, the authorise address, the code
// exchange with PKCE and nonce, the complete ID token check (every way a token can be wrong is
// refused), the key cache, the user name rules and the Graph photo.
#include "auth/entra.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "auth/pkce.h"
#include "base/base64.h"
#include "base/crypto.h"
#include "http/form.h"
#include "logo/logo.h"
#include "support/entra_double.h"

namespace wendrix::auth {
namespace {

using nlohmann::json;
using testing::EntraTenantDouble;
using ::testing::HasSubstr;
using Tamper = EntraTenantDouble::Tamper;

// The double ties each code to this address, so IssueCode and Exchange must be given the same one.
// The tests never request it.
constexpr char kRedirect[] = "http://127.0.0.1:9/auth/callback";

// Whole seconds since the epoch, the unit in which a token's exp, nbf and iat are written.
std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A real PNG is needed because the photo fetch refuses bytes that are not an image. The 16 bytes
// fill 2 x 2 pixels at four bytes each.
std::string tinyPNG() {
  logo::Image img{2, 2, std::vector<std::uint8_t>(16, 200)};
  return *logo::EncodePNG(img);
}

class EntraTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running, so the tests can use tenant_ and e_
    // without checking them.
    auto d = EntraTenantDouble::Start("tenant-abc", "wx-app", "app-secret");
    ASSERT_TRUE(d) << d.error().Text();
    tenant_ = std::move(*d);
    // Ann is kept as a member because claims() builds her token from this record and ProfilePhoto
    // compares the fetched bytes with its photo.
    ann_ = {"oid-ann", "Ann.Smith@contoso.example", "Ann Smith", "ann@contoso.example", tinyPNG()};
    tenant_->AddUser(ann_);
    // Bob has an empty sign-in name, so signIn("") signs him in. He also lacks an e-mail and a
    // photo, which the fallback cases need.
    tenant_->AddUser({"oid-bob", "", "Bob", "", ""});
    // The trailing slash and the upper-case tenant are deliberate: the provider must drop the
    // slash and still accept tokens that carry the tenant in lower case.
    e_ = NewEntra(tenant_->Issuer() + "/", "TENANT-ABC", "wx-app", "app-secret", "WendrixTest/1");
    // Photo requests go to the double instead of the public Graph address.
    e_->GraphPhotoURL = tenant_->GraphPhotoURL();
  }

  // A sign-in through the consent step: code for the user, exchanged with the right verifier.
  Result<Identity> signIn(const std::string& user, const std::string& nonce = "n0nce") {
    // Each call makes its own verifier. Only the challenge derived from it goes with the code, and
    // the verifier itself is first shown at the exchange.
    std::string verifier = *NewPKCEVerifier();
    std::string code = tenant_->IssueCode(user, kRedirect, nonce, PKCEChallenge(verifier));
    return e_->Exchange(ctx_, code, kRedirect, nonce, verifier);
  }
  // Turns success into "ok" and failure into its text, so a table can hold both outcomes in one
  // string column.
  template <class T>
  std::string errText(const Result<T>& r) {
    return r ? "ok" : r.error().Text();
  }
  // Claims of Ann's token with one field changed (null removes it).
  std::string claims(const std::string& key, json value) {
    // Starts from a complete set of claims with the nonce that verify() expects, so a refusal can
    // only come from the one field that was changed.
    json c = json::parse(tenant_->ClaimsFor(ann_, "n0nce"));
    if (value.is_null()) {
      c.erase(key);
    } else {
      c[key] = value;
    }
    return c.dump();
  }
  std::string verify(const std::string& token) {
    // Goes straight to the token check, without a code or a token request. The nonce must stay
    // equal to the one in claims().
    return errText(e_->verifyIDToken(ctx_, token, "n0nce"));
  }

  base::Context ctx_ = base::Context::Background();
  std::unique_ptr<EntraTenantDouble> tenant_;
  EntraTenantDouble::User ann_;
  std::shared_ptr<Entra> e_;
};

TEST_F(EntraTest, AuthorizeURLFromDiscovery) {
  // The provider was given this issuer with a slash at the end.
  EXPECT_EQ(e_->Issuer, tenant_->Issuer());
  std::string url = e_->AuthorizeURL("st", "nn", kRedirect, "ch");
  std::string endpoint = tenant_->Origin() + "/tenant-abc/oauth2/v2.0/authorize?";
  ASSERT_EQ(url.rfind(endpoint, 0), 0u) << url;
  // The whole query is compared, so an extra key or another order fails as well. The keys are
  // sorted by name, and the spaces in the scope become plus signs.
  EXPECT_EQ(url.substr(endpoint.size()),
            "client_id=wx-app&code_challenge=ch&code_challenge_method=S256&nonce=nn&"
            "redirect_uri=http%3A%2F%2F127.0.0.1%3A9%2Fauth%2Fcallback&response_mode=query&"
            "response_type=code&scope=openid+profile+email+User.Read&state=st");
  // Without a challenge there are no PKCE keys; the nonce is always there.
  std::string plain = e_->AuthorizeURL("st", "nn", kRedirect, "");
  EXPECT_THAT(plain, ::testing::Not(HasSubstr("code_challenge")));
  EXPECT_THAT(plain, HasSubstr("nonce=nn"));

  // With discovery down the address is built from the issuer.
  auto down = NewEntra("http://127.0.0.1:1/tenant-x/v2.0", "tenant-x", "c", "s", "");
  // The /v2.0 at the end of the issuer gives way to /oauth2/v2.0/authorize. The address up to
  // there is 49 characters, so 52 also takes in "?cl", the start of the query.
  EXPECT_EQ(down->AuthorizeURL("s", "n", kRedirect, "").substr(0, 52),
            "http://127.0.0.1:1/tenant-x/oauth2/v2.0/authorize?cl");
}

TEST_F(EntraTest, SignInYieldsAStableIdentity) {
  auto id = signIn("Ann.Smith@contoso.example");
  ASSERT_TRUE(id) << id.error().Text();
  // The name is the part before the @ in lower case, with the dot turned into a dash.
  EXPECT_EQ(id->Username, "ann-smith");
  EXPECT_EQ(id->AuthID, StableAuthID("TENANT-ABC", "oid-ann"));
  EXPECT_EQ(id->ExpiresIn, 86400);
  EXPECT_FALSE(id->IsAdmin);
  // Stays false even though Ann has an e-mail address: signing in here does not vouch for it.
  EXPECT_FALSE(id->EmailVerified);
  EXPECT_EQ(id->AvatarURL, "");
  ASSERT_FALSE(id->AccessToken.empty());
  // The same person again: the same id.
  EXPECT_EQ(signIn("Ann.Smith@contoso.example")->AuthID, id->AuthID);

  // The token request carried the code, the verifier and the client's secret.
  bool saw = false;
  // The list also holds requests to other paths, so the loop skips all but the token calls.
  // Without the saw flag the test would pass when no token call was made.
  for (const auto& r : tenant_->Requests()) {
    if (r.path != "/tenant-abc/oauth2/v2.0/token") continue;
    saw = true;
    auto form = http::ParseQuery(r.body);
    ASSERT_TRUE(form);
    EXPECT_EQ(form->Get("scope"), "openid profile email User.Read");
    EXPECT_EQ(form->Get("client_secret"), "app-secret");
    // 43 characters is the shortest verifier that PKCE allows.
    EXPECT_EQ(form->Get("code_verifier").size(), 43u);
    EXPECT_EQ(r.user_agent, "WendrixTest/1");
  }
  EXPECT_TRUE(saw);
  // A user without a preferred name or e-mail is named from the display name.
  EXPECT_EQ(signIn("")->Username, "bob");
}

TEST_F(EntraTest, EveryWrongTokenIsRefused) {
  struct Case {
    Tamper tamper;
    const char* want;
  };
  // Each case goes through the full sign-in, so the double issues a token with one defect and the
  // provider has to name that defect.
  const Case kCases[] = {
      {Tamper::kAudience, "auth: ongeldige audience"},
      {Tamper::kIssuer, "auth: ongeldige issuer"},
      {Tamper::kNonce, "auth: ongeldige nonce"},
      {Tamper::kSignature, "auth: jwt-handtekening ongeldig"},
      {Tamper::kExpired, "auth: id_token verlopen of mist exp"},
      {Tamper::kTenant, "auth: onverwachte tenant"},
      {Tamper::kAlgNone, "auth: onverwacht jwt-algorithme \"none\""},
      // The tenant lists its 1024-bit key, but such a key is never accepted.
      {Tamper::kWeakKey, "auth: jwks-sleutel \"weak-key\" ontbreekt"},
  };
  for (const auto& c : kCases) {
    // The setting stays in force until it is changed, so it must be cleared before the last
    // sign-in.
    tenant_->SetTamper(c.tamper);
    auto id = signIn("Ann.Smith@contoso.example");
    EXPECT_EQ(errText(id), c.want);
  }
  tenant_->SetTamper(Tamper::kNone);
  // The same provider accepts a good token after all the refusals, so no failed attempt leaves it
  // unable to sign people in.
  EXPECT_TRUE(signIn("Ann.Smith@contoso.example"));
}

TEST_F(EntraTest, ExchangeNeedsNonceVerifierAndAFreshCode) {
  // Compared again below: an unchanged count shows that a missing nonce or verifier is refused
  // before anything is sent, discovery included.
  auto before = tenant_->Requests().size();
  EXPECT_EQ(errText(e_->Exchange(ctx_, "c", kRedirect, "", "v")), "auth: nonce ontbreekt");
  // A verifier of only spaces counts as missing.
  EXPECT_EQ(errText(e_->Exchange(ctx_, "c", kRedirect, "n", "  ")),
            "auth: PKCE-verifier ontbreekt");
  EXPECT_EQ(tenant_->Requests().size(), before);

  // From here the code is real and bound to this verifier, so the refusals that follow come from
  // the tenant and not from the checks made beforehand.
  std::string verifier = *NewPKCEVerifier();
  std::string code =
      tenant_->IssueCode("Ann.Smith@contoso.example", kRedirect, "n0nce", PKCEChallenge(verifier));
  // The wrong verifier burns the code; the right one afterwards finds it used.
  EXPECT_EQ(errText(e_->Exchange(ctx_, code, kRedirect, "n0nce", *NewPKCEVerifier())),
            "auth: PKCE verification failed");
  EXPECT_EQ(errText(e_->Exchange(ctx_, code, kRedirect, "n0nce", verifier)),
            "auth: the code is not valid");

  // An answer with an access token but no id_token is treated as empty, since there is nothing to
  // take an identity from.
  tenant_->Override("POST /tenant-abc/oauth2/v2.0/token", 200, R"({"access_token":"a"})");
  EXPECT_EQ(errText(e_->Exchange(ctx_, "c", kRedirect, "n", "v")), "auth: lege tokenrespons");
  // The error field wins over status 200 and over the id_token beside it, and the description is
  // shown rather than the short code "x".
  tenant_->Override("POST /tenant-abc/oauth2/v2.0/token", 200,
                    R"({"error":"x","error_description":"described","id_token":"a.b.c"})");
  EXPECT_EQ(errText(e_->Exchange(ctx_, "c", kRedirect, "n", "v")), "auth: described");
}

TEST_F(EntraTest, TokenChecksInDetail) {
  // Read once, so all the cases are offsets from the same moment.
  std::int64_t now = unixNow();
  struct Case {
    const char* name;
    std::string payload;
    const char* want;
  };
  // The client's own id comes second, so looking only at the first entry would fail.
  json both_aud = json::array({"someone-else", "wx-app"});
  // The time cases bracket a tolerance of about a minute: 30 s past and 59 s ahead pass, 61 s past
  // and 75 s ahead do not. The 61 s case needs no margin, because a slow run only makes that token
  // older. The tenant is compared without regard to case, but the issuer must match exactly, so
  // one added slash is refused.
  const Case kCases[] = {
      {"valid", claims("aud", "wx-app"), "ok"},
      {"audience list with us", claims("aud", both_aud), "ok"},
      {"audience list without us", claims("aud", json::array({"x"})), "auth: ongeldige audience"},
      {"audience a number", claims("aud", 5),
       "auth: id_token claims: json: aud is neither a string nor a list"},
      {"expired 30 s ago", claims("exp", now - 30), "ok"},
      {"expired 61 s ago", claims("exp", now - 61), "auth: id_token verlopen of mist exp"},
      {"no exp", claims("exp", nullptr), "auth: id_token verlopen of mist exp"},
      {"nbf 59 s ahead", claims("nbf", now + 59), "ok"},
      // Times ahead are checked with a margin: the clock moves on while the cases run.
      {"nbf 75 s ahead", claims("nbf", now + 75), "auth: id_token nog niet geldig"},
      {"iat 59 s ahead", claims("iat", now + 59), "ok"},
      {"iat 75 s ahead", claims("iat", now + 75), "auth: id_token iat ligt in de toekomst"},
      {"no tid", claims("tid", nullptr), "auth: onverwachte tenant"},
      {"tid in other case", claims("tid", "Tenant-ABC"), "ok"},
      {"empty nonce", claims("nonce", ""), "auth: ongeldige nonce"},
      {"issuer with slash", claims("iss", tenant_->Issuer() + "/"), "auth: ongeldige issuer"},
  };
  for (const auto& c : kCases) EXPECT_EQ(verify(tenant_->Sign(c.payload)), c.want) << c.name;

  // An untouched token as the base for the damaged ones below.
  std::string good = tenant_->Sign(claims("aud", "wx-app"));
  std::string flipped = good;
  // This position lies inside the signature. The very last character is avoided because it can
  // carry spare bits that belong to no byte, so changing it might not change the signature.
  char& c = flipped[flipped.size() - 20];
  // Swaps in another valid base64url letter, so the text still decodes and it is the signature
  // check itself that fails. Testing for 'A' first makes sure the character really changes.
  c = c == 'A' ? 'B' : 'A';
  EXPECT_EQ(verify(flipped), "auth: jwt-handtekening ongeldig");
  // The colon after the prefix marks a different error from the failed check above, followed by a
  // cause that is not pinned here.
  EXPECT_THAT(verify(good + "x"), HasSubstr("auth: jwt-handtekening: "));
  // Two parts instead of three.
  EXPECT_EQ(verify("a.b"), "auth: ongeldig jwt");
  // "!!" is not base64url, while "e30" is the encoding of {}. In the next check the header is that
  // empty object without an alg, yet the payload is what gets reported, so both parts are decoded
  // before the algorithm is judged.
  EXPECT_THAT(verify("!!.e30.x"), HasSubstr("auth: jwt-header: "));
  EXPECT_THAT(verify("e30.!!.x"), HasSubstr("auth: jwt-payload: "));
}

TEST_F(EntraTest, HMACAndNoneAreRefusedBeforeAnyKeyIsFetched) {
  std::string payload = claims("aud", "wx-app");
  // RS512 is an RSA signature too, but RS256 is the one algorithm accepted, so it is refused like
  // the others.
  for (const char* alg : {"HS256", "none", "RS512"}) {
    EXPECT_EQ(verify(tenant_->Sign(payload, "", alg)),
              std::string("auth: onverwacht jwt-algorithme \"") + alg + "\"");
  }
  // Zero over all three tokens: the algorithm is judged from the header alone, so a token that
  // names another one cannot cause a request to the tenant.
  EXPECT_EQ(tenant_->KeySetFetches(), 0);
}

TEST_F(EntraTest, KeyCache) {
  // One payload serves the whole test; only the key id and the tenant's answer change, so each
  // result is about the keys.
  std::string payload = claims("aud", "wx-app");
  ASSERT_EQ(verify(tenant_->Sign(payload)), "ok");
  ASSERT_EQ(verify(tenant_->Sign(payload)), "ok");
  EXPECT_EQ(tenant_->KeySetFetches(), 1);  // Cached.
  // An unknown key id makes a fresh fetch each time before it is refused.
  EXPECT_EQ(verify(tenant_->Sign(payload, "unknown")), "auth: jwks-sleutel \"unknown\" ontbreekt");
  // One fetch for the two good tokens and one more for the unknown id.
  EXPECT_EQ(tenant_->KeySetFetches(), 2);
  // A key set with nothing usable fails and leaves the old keys in place.
  tenant_->Override("GET /tenant-abc/discovery/v2.0/keys", 200,
                    R"({"keys":[{"kty":"RSA","n":"AQAB","e":"AQAB"},{"kty":"EC","kid":"e"}]})");
  // The first entry has no kid and a modulus of a few bytes, the second is not RSA. With neither
  // usable the error is about the set as a whole, not about the id asked for.
  EXPECT_EQ(verify(tenant_->Sign(payload, "unknown")), "auth: jwks zonder bruikbare sleutels");
  // The useless key set is still being served, so this success can only come from the keys fetched
  // earlier.
  EXPECT_EQ(verify(tenant_->Sign(payload)), "ok");
  tenant_->Override("GET /tenant-abc/discovery/v2.0/keys", 503, "");
  // A failed fetch is reported with its status, not as a missing key.
  EXPECT_EQ(verify(tenant_->Sign(payload, "unknown")), "auth: jwks 503 Service Unavailable");
}

TEST_F(EntraTest, DiscoveryChecksTheEndpoints) {
  std::string o = tenant_->Origin();
  std::string t = o + "/tenant-abc";
  // Only the key address and the issuer vary between the cases. The other endpoints stay on the
  // tenant's own host, so they cannot cause the refusal.
  auto doc = [&](const std::string& jwks, const std::string& issuer) {
    return json({{"issuer", issuer},
                 {"authorization_endpoint", t + "/oauth2/v2.0/authorize"},
                 {"token_endpoint", t + "/oauth2/v2.0/token"},
                 {"jwks_uri", jwks}})
        .dump();
  };
  const std::string path = "GET /tenant-abc/v2.0/.well-known/openid-configuration";
  // The same machine and port under another name. Hosts are compared by name, so localhost does
  // not pass for 127.0.0.1.
  std::string other_host = "http://localhost:" + o.substr(o.rfind(':') + 1) + "/keys";
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  };
  // A different port on the issuer's host is allowed. An empty issuer in the document is accepted,
  // while one that differs is refused.
  const Case kCases[] = {
      {"keys on another host", doc(other_host, tenant_->Issuer()),
       "auth: OIDC-eindpunt host localhost past niet bij issuer-host 127.0.0.1"},
      {"keys on another port", doc("http://127.0.0.1:1/keys", tenant_->Issuer()), "ok"},
      {"other issuer", doc(t + "/keys", "https://elsewhere/v2.0"),
       "auth: discovery-issuer wijkt af"},
      {"no issuer", doc(t + "/keys", ""), "ok"},
      {"incomplete", R"({"authorization_endpoint":"x"})", "auth: onvolledige oidc discovery"},
  };
  for (const auto& c : kCases) {
    tenant_->Override(path, 200, c.body);
    // A new provider for each case, so nothing an earlier case discovered can answer for this one.
    auto fresh = NewEntra(tenant_->Issuer(), "tenant-abc", "wx-app", "app-secret", "");
    EXPECT_EQ(errText(fresh->ensureDiscovery(ctx_)), c.want) << c.name;
  }
  tenant_->Override(path, 404, "");
  auto fresh = NewEntra(tenant_->Issuer(), "tenant-abc", "wx-app", "app-secret", "");
  // The prefix appears twice because the discovery error wraps the error of the request inside it.
  EXPECT_EQ(errText(fresh->ensureDiscovery(ctx_)), "auth: oidc discovery: auth: 404 Not Found");

  EXPECT_EQ(
      oidcEndpointHostOK("http://login.example/x", "https://LOGIN.example/t/v2.0").error().Text(),
      "auth: OIDC-eindpunt moet HTTPS zijn: http://login.example/x");
  // The port may differ and the case of the host name does not count, but with an https issuer the
  // endpoint must be https too.
  EXPECT_TRUE(oidcEndpointHostOK("https://login.example:8443/x", "https://LOGIN.example/t/v2.0"));
  // A scheme other than http or https makes the address invalid, which is a different error from
  // the HTTPS one above.
  EXPECT_EQ(oidcEndpointHostOK("ftp://login.example/x", "https://login.example").error().Text(),
            "auth: ongeldig OIDC-eindpunt \"ftp://login.example/x\"");
}

TEST(EntraNames, UserNames) {
  struct Case {
    const char* preferred;
    const char* email;
    const char* name;
    // Null stands for the shortened name, 63 times 'a', which the loop below builds.
    const char* want;
  };
  // Must outlive the table, which keeps a pointer into it.
  const std::string seventy(70, 'a');
  // The preferred name is tried first, then the e-mail, then the display name. Letters outside
  // ASCII are dropped, runs of separators become one dash, and dashes at the ends go: "_-x.-y_"
  // gives "x-y". "admin" and names with nothing left get the same substitute whatever was typed,
  // so it does not depend on the name.
  const Case kCases[] = {
      {"First.Last@contoso.example", "", "", "first-last"},
      {"", "Dev.Ops@contoso.example", "", "dev-ops"},
      {"", "", "Build  Bot", "build-bot"},
      {"Ünïcode.Tëst", "", "", "ncode-tst"},
      {"_-x.-y_", "", "", "x-y"},
      {"42", "", "", "42"},
      {"@home", "", "", "home"},
      {seventy.c_str(), "", "", nullptr},
      {"admin", "", "", "uba7816bf"},
      {"...", "", "", "uba7816bf"},
      {"", "", "", "uba7816bf"},
  };
  for (const auto& c : kCases) {
    auto got = entraUsername(c.preferred, c.email, c.name, "abc");
    ASSERT_TRUE(got) << c.preferred;
    // Seventy letters are cut to 63.
    EXPECT_EQ(*got, c.want ? c.want : std::string(63, 'a')) << c.preferred;
  }
  EXPECT_EQ(StableAuthID("t1", "oid"), StableAuthID("t1", "oid"));
  // The tenant is part of the id, so equal object ids in two tenants do not share an account.
  EXPECT_NE(StableAuthID("t1", "oid"), StableAuthID("t2", "oid"));
  EXPECT_GT(StableAuthID("t1", "oid"), 0);
}

TEST(EntraKeys, RSAPublicRefusesBadExponentsAndShortKeys) {
  // 1 + 255 bytes make 2048 bits. The first byte has its top bit set, so the number really has
  // that full length; the same goes for the 1024-bit one below, with 1 + 127 bytes.
  std::string n2048 = std::string(1, '\xc1') + std::string(255, '\x5a');
  std::string n1024 = std::string(1, '\xc1') + std::string(127, '\x5a');
  auto enc = [](std::string s) { return base::Base64URLEncode(s); };
  EXPECT_TRUE(rsaPublic(enc(n2048), "AQAB"));
  // An exponent of zero.
  EXPECT_EQ(rsaPublic(enc(n2048), enc(std::string(3, '\0'))).error().Text(), "ongeldige exponent");
  // Eight bytes with the top bit set, which would turn negative in a signed 64-bit integer. The
  // length is passed because the literal contains zero bytes and would otherwise end at the first.
  EXPECT_EQ(rsaPublic(enc(n2048), enc(std::string("\x80\0\0\0\0\0\0\x01", 8))).error().Text(),
            "ongeldige exponent");
  // Nine bytes, one more than 64 bits can hold. If the overflow were dropped, this would read as 1
  // instead of being refused.
  EXPECT_EQ(rsaPublic(enc(n2048), enc(std::string("\x01\0\0\0\0\0\0\0\x01", 9))).error().Text(),
            "ongeldige exponent");
  // Twelve bytes, but nine of them are leading zeros. The value is 01 00 01, or 65537, so the size
  // limit must apply to the number and not to the byte count.
  EXPECT_TRUE(rsaPublic(enc(n2048), enc(std::string("\0\0\0\0\0\0\0\0\0\x01\0\x01", 12))));
  auto short_key = rsaPublic(enc(n1024), "AQAB");
  ASSERT_FALSE(short_key);
  EXPECT_THAT(short_key.error().Text(), HasSubstr("te kort"));
  // A null key is an error, not a crash.
  EXPECT_EQ(verifyRS256(nullptr, "a.b.c").error().Text(), "auth: geen rsa-sleutel");
}

TEST_F(EntraTest, ProfilePhoto) {
  auto id = signIn("Ann.Smith@contoso.example");
  ASSERT_TRUE(id) << id.error().Text();
  auto photo = e_->FetchPhoto(ctx_, id->AccessToken);
  ASSERT_TRUE(photo) << photo.error().Text();
  // The bytes come back exactly as the tenant stored them, without being encoded again.
  EXPECT_EQ(*photo, ann_.photo);
  auto last = tenant_->Requests().back();
  EXPECT_EQ(last.authorization, "Bearer " + id->AccessToken);
  EXPECT_EQ(last.accept, "image/*");

  // Bob has none; an empty token asks nothing.
  auto bob = signIn("");
  ASSERT_TRUE(bob);
  // Having no photo is its own error value, so a caller can tell it from a failed request.
  EXPECT_TRUE(e_->FetchPhoto(ctx_, bob->AccessToken).error().Is(ErrNoPhoto));
  EXPECT_TRUE(e_->FetchPhoto(ctx_, "  ").error().Is(ErrNoPhoto));

  const std::string path = "GET /v1.0/me/photo/$value";
  // The digits after the last colon, needed for a redirect that changes the host name but not the
  // port.
  std::string port = tenant_->Origin().substr(tenant_->Origin().rfind(':') + 1);
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::map<std::string, std::string> headers;
    std::string want;
  };
  // A body must be both small enough and a real image: 3 MiB is refused for its size and "hello"
  // for its type. The host of a redirect is checked before it is followed, and the last case
  // points at itself, so only a limit on the number of hops ends it.
  const Case kCases[] = {
      {"no content", 204, "", {}, "auth: geen Entra-profielfoto"},
      {"three MiB", 200, std::string(3 << 20, 'x'), {}, "auth: Graph-foto te groot"},
      {"text", 200, "hello", {}, "auth: Graph-foto ongeldig: err.logoType"},
      {"server error", 500, "", {}, "auth: Graph-foto: 500 Internal Server Error"},
      {"redirect to another host",
       302,
       "",
       {{"Location", "http://localhost:" + port + "/v1.0/me/photo/$value"}},
       "auth: Graph-foto: auth: Graph-foto alleen vanaf 127.0.0.1:" + port},
      {"redirect loop",
       302,
       "",
       {{"Location", "/v1.0/me/photo/$value"}},
       "auth: Graph-foto: auth: te veel redirects"},
  };
  for (const auto& c : kCases) {
    tenant_->Override(path, c.status, c.body, c.headers);
    auto r = e_->FetchPhoto(ctx_, id->AccessToken);
    EXPECT_EQ(errText(r), c.want) << c.name;
  }
  // A redirect on the same host is followed, with the token.
  tenant_->Override(path, 0, "");
  tenant_->Override("GET /photo-moved", 302, "", {{"Location", "/v1.0/me/photo/$value"}});
  // Fetching now starts at an address that answers with a redirect, so success means the hop was
  // made.
  e_->GraphPhotoURL = tenant_->Origin() + "/photo-moved";
  EXPECT_TRUE(e_->FetchPhoto(ctx_, id->AccessToken));

  // The real Graph address must be https; an override may be http.
  auto svc = NewEntra("https://login.example/t/v2.0", "t", "c", "s", "");
  // No photo address was set on this provider, so the public one applies.
  EXPECT_EQ(svc->photoURL(), "https://graph.microsoft.com/v1.0/me/photo/$value");
  // The right host is not enough without https.
  EXPECT_EQ(svc->graphURLOK("http://graph.microsoft.com/x").error().Text(),
            "auth: Graph-foto moet HTTPS zijn");
  EXPECT_TRUE(svc->graphURLOK("https://GRAPH.microsoft.com/v1.0/x"));
  // Here the port counts as well, unlike for the discovery endpoints, where another port is
  // accepted.
  EXPECT_EQ(svc->graphURLOK("https://graph.microsoft.com:444/x").error().Text(),
            "auth: Graph-foto alleen vanaf graph.microsoft.com");

  // Only a tenant on this machine gets its Graph beside it.
  EXPECT_EQ(LocalGraphPhotoURL(tenant_->Issuer()), tenant_->GraphPhotoURL());
  // The brackets and the port of an IPv6 address are kept, and the issuer's whole path is
  // replaced.
  EXPECT_EQ(LocalGraphPhotoURL("http://[::1]:8/t/v2.0"), "http://[::1]:8/v1.0/me/photo/$value");
  // An empty result for a remote tenant means no override.
  EXPECT_EQ(LocalGraphPhotoURL("https://login.microsoftonline.com/t/v2.0"), "");
}

}  // namespace
}  // namespace wendrix::auth
