// Sign-in, callback, sign-out and avatars through the whole handler: the attempt's cookies,
// the state check, the session cookie, the first user as administrator, the refusals, and
// the stored Entra ID profile photo.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "auth/dev.h"
#include "auth/entra.h"
#include "auth/pkce.h"
#include "base/files.h"
#include "base/strings.h"
#include "http/form.h"
#include "logo/logo.h"
#include "server/people/avatars.h"
#include "site.h"
#include "support/entra_double.h"

namespace wendrix::server {
namespace {

using testing::CookiesFrom;
using testing::Ctx;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::SetCookieOf;
using testing::Site;

// The absolute redirect address the handler is expected to send. The provider must be given the
// same one at the exchange, so it is compared with last_redirect and passed to IssueCode in the
// avatar tests.
constexpr char kCallback[] = "http://127.0.0.1:3000/auth/callback";

// Hands out the identity the test chooses and records what it was asked.
class ScriptedProvider : public auth::Provider {
 public:
  // Starts as a failure, so a test that reaches Exchange without scripting an identity gets an
  // error and not an empty person.
  Result<auth::Identity> identity = Fail(Error("auth: nothing scripted"));
  // These stay empty until the provider is called, which lets a test use an empty last_code as
  // proof that no exchange took place.
  std::string last_code, last_nonce, last_verifier, last_redirect, challenge;
  std::vector<std::string> logged_out;

  std::string AuthorizeURL(std::string_view state, std::string_view nonce,
                           std::string_view redirect, std::string_view ch) override {
    challenge = ch;
    http::Values q;
    q.Set("state", std::string(state));
    q.Set("nonce", std::string(nonce));
    q.Set("redirect_uri", std::string(redirect));
    return "https://idp.example/authorize?" + q.Encode();
  }
  // Checks nothing itself: it records the arguments for the test to compare with the attempt's
  // cookies. The scripted result is returned as a copy, so one script can serve several callbacks.
  Result<auth::Identity> Exchange(const base::Context&, std::string_view code,
                                  std::string_view redirect, std::string_view nonce,
                                  std::string_view verifier) override {
    last_code = code;
    last_redirect = redirect;
    last_nonce = nonce;
    last_verifier = verifier;
    return identity;
  }
  Result<int> Extend(const base::Context&, std::string_view) override { return 86400; }
  // Records the token before failing, so one call shows both that the token arrived and that
  // sign-out completes although the provider reports an error.
  Status Logout(const base::Context&, std::string_view token) override {
    logged_out.emplace_back(token);
    return Fail(Error("auth: the provider is down"));  // Ignored by sign-out.
  }
};

// The access token is built from the name, so person(1, "ann") carries token-ann. An expires of 0
// stands for a provider that states no lifetime.
auth::Identity person(std::int64_t id, const std::string& name, bool admin = false,
                      int expires = 3600) {
  auth::Identity i;
  i.AuthID = id;
  i.Username = name;
  i.IsAdmin = admin;
  i.AccessToken = "token-" + name;
  i.ExpiresIn = expires;
  return i;
}

// Drives the whole handler through site_.Do. No cookie jar is kept between requests: each test
// takes the cookies out of one response and passes them to the next by hand. GoogleTest builds a
// new fixture for each test, so users and log lines do not carry over.
class LoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    site_.srv.Auth = provider_;
    site_.srv.StateDir = state_.path();
    site_.srv.Log = &log_;
  }

  // GET /login; the Cookie line of the attempt's three cookies.
  std::string startAttempt() {
    auto w = site_.Do("GET", "/login");
    // EXPECT and not ASSERT, because ASSERT returns without a value and would not compile in a
    // function that returns a string.
    EXPECT_EQ(w->Code(), 302);
    return CookiesFrom(*w);
  }
  // Looks a cookie up in a line such as "a=1; b=2". The name is matched together with its equals
  // sign, so a longer name with the same beginning does not match. With name b the result is 2; an
  // absent cookie gives an empty string.
  std::string cookieValue(const std::string& cookies, const std::string& name) {
    for (const auto& part : base::Split(cookies, "; ")) {
      if (part.starts_with(name + "=")) return part.substr(name.size() + 1);
    }
    return "";
  }
  // The query is appended as it stands, so callers must pass values that are already fit for a
  // URL.
  std::unique_ptr<http::Recorder> callback(const std::string& cookies, const std::string& query) {
    return site_.Do("GET", "/auth/callback?" + query, {{"Cookie", cookies}});
  }
  // A whole sign-in of the scripted identity; the response of the callback.
  std::unique_ptr<http::Recorder> signIn(const auth::Identity& id) {
    provider_->identity = id;
    // The attempt has to come first: the state the callback must repeat exists only in the cookies
    // it sets.
    std::string cookies = startAttempt();
    return callback(cookies, "code=c0de&state=" + cookieValue(cookies, "wendrix_oauth_state"));
  }
  // Turns a lookup without a result into an empty optional. Tests that dereference it directly
  // first make sure that the sign-in creating the user succeeded.
  std::optional<store::User> user(const std::string& name) {
    auto u = store::UserByUsername(site_.Store(), Ctx(), name);
    return u ? std::optional(*u) : std::nullopt;
  }

  wendrix::testing::TempDir state_;
  std::vector<std::string> logs_;
  // The logger writes into logs_ and site_ holds a pointer to the logger. Members are destroyed in
  // reverse order, so this order of declaration keeps each one alive for as long as the next may
  // use it.
  base::Logger log_{[this](std::string_view line) { logs_.emplace_back(line); }};
  Site site_;
  // Shared with site_.srv.Auth, so the test can script the provider and read its records while the
  // server uses it.
  std::shared_ptr<ScriptedProvider> provider_ = std::make_shared<ScriptedProvider>();
};

TEST_F(LoginTest, LoginStartsAnAttemptWithThreeCookies) {
  auto w = site_.Do("GET", "/login");
  ASSERT_EQ(w->Code(), 302);
  std::string cookies = CookiesFrom(*w);
  std::string state = cookieValue(cookies, "wendrix_oauth_state");
  std::string nonce = cookieValue(cookies, "wendrix_oauth_nonce");
  std::string verifier = cookieValue(cookies, "wendrix_oauth_pkce");
  EXPECT_EQ(state.size(), 64u);
  EXPECT_EQ(nonce.size(), 64u);
  EXPECT_NE(state, nonce);
  // 43 characters is the shortest verifier that the PKCE standard permits.
  EXPECT_EQ(verifier.size(), 43u);
  for (const char* name : {"wendrix_oauth_state", "wendrix_oauth_nonce", "wendrix_oauth_pkce"}) {
    std::string line = SetCookieOf(*w, name);
    EXPECT_THAT(line, HasSubstr("Path=/")) << line;
    EXPECT_THAT(line, HasSubstr("Max-Age=600")) << line;
    EXPECT_THAT(line, HasSubstr("HttpOnly")) << line;
    // Lax is needed here: the provider sends the browser back by a top-level navigation from
    // another site, and Strict cookies would be left out of that request.
    EXPECT_THAT(line, HasSubstr("SameSite=Lax")) << line;
    EXPECT_THAT(line, Not(HasSubstr("Secure"))) << line;  // base_url is http.
  }
  std::string location = w->SentHeaders().Get("Location");
  EXPECT_THAT(location, HasSubstr("state=" + state));
  EXPECT_THAT(location, HasSubstr("redirect_uri=http%3A%2F%2F127.0.0.1%3A3000%2Fauth%2Fcallback"));
  // The provider sees only the challenge at this stage. Recomputing it from the cookie proves that
  // the verifier sent later at the exchange will belong to it.
  EXPECT_EQ(provider_->challenge, auth::PKCEChallenge(verifier));

  // Signed in already: straight home, no cookie.
  auto session = site_.SignIn("ann", base::Now() + std::chrono::hours(24));
  auto again = site_.Do("GET", "/login", {{"Cookie", "wendrix_session=" + session.ID}});
  EXPECT_EQ(again->Code(), 302);
  EXPECT_EQ(again->SentHeaders().Get("Location"), "/");
  EXPECT_TRUE(again->SentHeaders().Values("Set-Cookie").empty());
}

TEST_F(LoginTest, CallbackChecksTheStateFirst) {
  // Scripted to succeed, so if the state check were skipped the exchange would go through and the
  // checks after the loop would fail.
  provider_->identity = person(1, "ann");
  std::string cookies = startAttempt();
  std::string state = cookieValue(cookies, "wendrix_oauth_state");
  std::string off_by_one = state;
  // Changes only the last character, to b if it was a and otherwise to a. The length and the rest
  // stay equal, so a comparison of just the length or a prefix would be caught.
  off_by_one.back() = off_by_one.back() == 'a' ? 'b' : 'a';
  for (const auto& [name, jar, query] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"one character off", cookies, "code=c&state=" + off_by_one},
           {"no state", cookies, "code=c"},
           {"cookies expired", "", "code=c&state=" + state}}) {
    auto w = callback(jar, query);
    EXPECT_EQ(w->Code(), 400) << name;
    EXPECT_EQ(w->Body(), "invalid sign-in state\n") << name;
    EXPECT_TRUE(w->SentHeaders().Values("Set-Cookie").empty()) << name;
  }
  EXPECT_EQ(provider_->last_code, "");  // The provider was never asked.
  EXPECT_FALSE(user("ann"));

  // The provider's own refusal goes back to /login, whatever the state.
  auto denied = callback(cookies, "error=access_denied&state=wrong");
  EXPECT_EQ(denied->Code(), 303);
  EXPECT_EQ(denied->SentHeaders().Get("Location"), "/login");
  EXPECT_THAT(SetCookieOf(*denied, "wendrix_error"), HasSubstr("Sign-in+failed%3A+access_denied"));
}

TEST_F(LoginTest, SuccessfulCallbackOpensTheSession) {
  // The capital in Ann is deliberate too: the welcome notice below reads ann, so the name is
  // folded to lower case on the way in.
  provider_->identity = person(7, "Ann", false, 0);
  std::string cookies = startAttempt();
  std::string state = cookieValue(cookies, "wendrix_oauth_state");
  // Taken before the callback, as the lower bound for the session's expiry.
  base::Time before = base::Now();
  auto w = callback(cookies, "code=c0de&state=" + state);
  ASSERT_EQ(w->Code(), 303) << w->Body();
  EXPECT_EQ(w->SentHeaders().Get("Location"), "/");
  EXPECT_EQ(provider_->last_code, "c0de");
  EXPECT_EQ(provider_->last_redirect, kCallback);
  EXPECT_EQ(provider_->last_nonce, cookieValue(cookies, "wendrix_oauth_nonce"));
  EXPECT_EQ(provider_->last_verifier, cookieValue(cookies, "wendrix_oauth_pkce"));
  // Max-Age=0 makes the browser drop the attempt's cookies, so a finished attempt leaves nothing
  // behind for a second callback.
  for (const char* name : {"wendrix_oauth_state", "wendrix_oauth_nonce", "wendrix_oauth_pkce"}) {
    EXPECT_THAT(SetCookieOf(*w, name), HasSubstr("Max-Age=0")) << name;
  }
  std::string session = SetCookieOf(*w, "wendrix_session");
  EXPECT_THAT(session, HasSubstr("Path=/"));
  EXPECT_THAT(session, HasSubstr("HttpOnly"));
  EXPECT_THAT(session, HasSubstr("SameSite=Lax"));
  EXPECT_THAT(session, HasSubstr("Expires="));
  EXPECT_THAT(SetCookieOf(*w, "wendrix_notice"), HasSubstr("Welcome%2C+ann"));

  // The identity gave no lifetime: the session lasts a day.
  std::string id = cookieValue(CookiesFrom(*w), "wendrix_session");
  base::Time expires = site_.ExpiryOf(id);
  // The expiry is set at an unknown moment during the callback. One day after before and one day
  // after the present enclose it, so the test does not depend on how long the request took.
  EXPECT_GE(expires, before + std::chrono::seconds(86400));
  EXPECT_LE(expires, base::Now() + std::chrono::seconds(86400));

  // With the cookie, the visitor is signed in.
  auto home = site_.Do("GET", "/login", {{"Cookie", "wendrix_session=" + id}});
  EXPECT_EQ(home->SentHeaders().Get("Location"), "/");
}

TEST_F(LoginTest, FirstUserAdministersTheInstallation) {
  ASSERT_EQ(signIn(person(1, "ann", /*admin=*/false))->Code(), 303);
  ASSERT_EQ(signIn(person(2, "bob", /*admin=*/true))->Code(), 303);
  // Being first decides this, not the provider's flag: ann came with admin false and gets
  // InstanceAdmin. Bob came with admin true, which sets only AuthAdmin.
  EXPECT_TRUE(user("ann")->InstanceAdmin);
  EXPECT_FALSE(user("bob")->InstanceAdmin);
  EXPECT_TRUE(user("bob")->AuthAdmin);
  // A new person with a name another account holds is refused, with no session.
  auto taken = signIn(person(3, "bob"));
  EXPECT_EQ(taken->Code(), 400);
  EXPECT_EQ(taken->Body(), "username bob is already in use\n");
  EXPECT_EQ(SetCookieOf(*taken, "wendrix_session"), "");
}

TEST_F(LoginTest, FailedExchangeIsLoggedAndShownPlainly) {
  provider_->identity = Fail(Error("auth: ongeldige audience"));
  std::string cookies = startAttempt();
  auto w = callback(cookies, "code=c&state=" + cookieValue(cookies, "wendrix_oauth_state"));
  EXPECT_EQ(w->Code(), 303);
  EXPECT_EQ(w->SentHeaders().Get("Location"), "/");
  // The leading equals sign pins the message to the start of the cookie's value.
  EXPECT_THAT(SetCookieOf(*w, "wendrix_error"), HasSubstr("=Sign-in+failed"));
  EXPECT_EQ(SetCookieOf(*w, "wendrix_session"), "");
  bool logged = false;
  for (const auto& line : logs_) {
    // Both fragments must be in the same line, so an unrelated oauth line does not count.
    if (line.find("msg=oauth") != std::string::npos &&
        line.find("ongeldige audience") != std::string::npos) {
      logged = true;
    }
  }
  EXPECT_TRUE(logged);
}

TEST_F(LoginTest, LogoutNeedsTheFormToken) {
  auto session = site_.SignIn("ann", base::Now() + std::chrono::hours(24));
  std::string cookie = "wendrix_session=" + session.ID;
  // Without the token, or without a session, nothing happens.
  EXPECT_EQ(site_.Do("POST", "/logout", {{"Cookie", cookie}}, "x=1")->Code(), 400);
  EXPECT_EQ(site_.Do("POST", "/logout", {}, "csrf=" + session.CSRF)->Code(), 400);
  EXPECT_TRUE(store::SessionByID(site_.Store(), Ctx(), session.ID));
  EXPECT_TRUE(provider_->logged_out.empty());

  auto w = site_.Do("POST", "/logout", {{"Cookie", cookie}}, "csrf=" + session.CSRF);
  EXPECT_EQ(w->Code(), 303);
  EXPECT_EQ(w->SentHeaders().Get("Location"), "/");
  EXPECT_THAT(SetCookieOf(*w, "wendrix_session"), HasSubstr("Max-Age=0"));
  EXPECT_THAT(SetCookieOf(*w, "wendrix_session"), HasSubstr("Path=/"));
  EXPECT_FALSE(store::SessionByID(site_.Store(), Ctx(), session.ID));
  // Comparing the whole list also proves that the provider was told exactly once. Its failure did
  // not prevent the redirect or the removal of the session.
  EXPECT_EQ(provider_->logged_out, std::vector<std::string>{"token-of-ann"});
}

TEST_F(LoginTest, DevelopmentModeSignsInAtOnce) {
  site_.srv.Dev = true;
  // Replaces the scripted provider from SetUp. In this mode /login opens the session itself and
  // answers 303 instead of sending the visitor to a provider, so the callback route is answered
  // with 404.
  site_.srv.Auth = std::make_shared<auth::Dev>("rix", 1);
  EXPECT_EQ(site_.Do("GET", "/auth/callback?code=dev&state=x")->Code(), 404);
  auto w = site_.Do("GET", "/login");
  EXPECT_EQ(w->Code(), 303);
  EXPECT_THAT(SetCookieOf(*w, "wendrix_session"), HasSubstr("HttpOnly"));
  EXPECT_THAT(SetCookieOf(*w, "wendrix_notice"), HasSubstr("Welcome%2C+rix"));
  // The store is new for this test, so rix is its first user and becomes administrator.
  EXPECT_TRUE(user("rix")->InstanceAdmin);
}

// --- Avatars.

std::string png(int w, int h) {
  logo::Image img{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4, 90)};
  return *logo::EncodePNG(img);
}

// Runs the same handler with the real Entra client, pointed at a tenant double, in place of the
// scripted provider.
class AvatarTest : public LoginTest {
 protected:
  void SetUp() override {
    // Must run first: it sets srv.Auth to the scripted provider and would otherwise overwrite the
    // Entra client set below.
    LoginTest::SetUp();
    auto d = wendrix::testing::EntraTenantDouble::Start("t-1", "wx-app", "sec");
    ASSERT_TRUE(d) << d.error().Text();
    tenant_ = std::move(*d);
    // Twice as wide as high and wider than 512, so that both the scaling and the kept proportions
    // can be seen in the stored picture.
    tenant_->AddUser({"oid-1", "ann@t.example", "Ann", "", png(600, 300)});
    entra_ = auth::NewEntra(tenant_->Issuer(), "t-1", "wx-app", "sec", "");
    entra_->GraphPhotoURL = tenant_->GraphPhotoURL();
    site_.srv.Auth = entra_;
  }
  // A real Entra ID sign-in through the callback.
  std::unique_ptr<http::Recorder> entraSignIn() {
    std::string cookies = startAttempt();
    // Stands in for the visitor's stop at the tenant's sign-in page. The code is issued for this
    // attempt's nonce and challenge, so it can be made only after startAttempt has set the
    // cookies.
    std::string code =
        tenant_->IssueCode("ann@t.example", kCallback, cookieValue(cookies, "wendrix_oauth_nonce"),
                           auth::PKCEChallenge(cookieValue(cookies, "wendrix_oauth_pkce")));
    return callback(cookies,
                    "code=" + code + "&state=" + cookieValue(cookies, "wendrix_oauth_state"));
  }

  std::unique_ptr<wendrix::testing::EntraTenantDouble> tenant_;
  std::shared_ptr<auth::Entra> entra_;
};

TEST_F(AvatarTest, EntraPhotoIsStoredAndServed) {
  auto w = entraSignIn();
  ASSERT_EQ(w->Code(), 303) << w->Body();
  auto ann = user("ann");
  ASSERT_TRUE(ann);
  EXPECT_EQ(ann->AvatarURL, "/users/ann/avatar");
  EXPECT_EQ(ann->AvatarSource, "entra");
  EXPECT_EQ(ann->AvatarMIME, "image/png");
  // The capitals show that the name in the path is matched without regard to case.
  auto pic = site_.Do("GET", "/users/ANN/avatar");
  ASSERT_EQ(pic->Code(), 200);
  EXPECT_EQ(pic->SentHeaders().Get("Content-Type"), "image/png");
  EXPECT_EQ(pic->SentHeaders().Get("Cache-Control"), "private, max-age=60");
  auto img = logo::Decode(base::Context::Background(), pic->Body());
  ASSERT_TRUE(img);
  // Scaled by 512/600: the width of 600 becomes 512 and the height of 300 becomes 256.
  EXPECT_EQ(img->width, 512);  // Fitted into the box.
  EXPECT_EQ(img->height, 256);
  // Both ends of a byte range are included, so 0-7 is eight bytes: exactly the PNG signature.
  auto part = site_.Do("GET", "/users/ann/avatar", {{"Range", "bytes=0-7"}});
  EXPECT_EQ(part->Code(), 206);
  EXPECT_EQ(part->Body(), "\x89PNG\r\n\x1a\n");
}

TEST_F(AvatarTest, PhotoGoneClearsTheAvatarButAnUploadStays) {
  ASSERT_EQ(entraSignIn()->Code(), 303);
  ASSERT_EQ(user("ann")->AvatarSource, "entra");
  tenant_->Override("GET /v1.0/me/photo/$value", 404, "");
  ASSERT_EQ(entraSignIn()->Code(), 303);
  EXPECT_EQ(user("ann")->AvatarURL, "");
  EXPECT_EQ(user("ann")->AvatarSource, "");
  EXPECT_EQ(site_.Do("GET", "/users/ann/avatar")->Code(), 404);

  // An uploaded picture is never replaced by the photo.
  tenant_->Override("GET /v1.0/me/photo/$value", 0, "");
  auto ann = *user("ann");
  // An 8 by 8 picture differs from the tenant's photo, so a replacement would change the stored
  // bytes.
  ASSERT_TRUE(storeUserAvatar(site_.srv, Ctx(), png(8, 8), "upload", ann));
  // Read back from disk after storing, so the comparison holds even if the stored form differs
  // from the bytes uploaded.
  std::string before = *base::ReadFile(*userAvatarPath(site_.srv, ann.ID));
  ASSERT_EQ(entraSignIn()->Code(), 303);
  EXPECT_EQ(user("ann")->AvatarSource, "upload");
  EXPECT_EQ(*base::ReadFile(*userAvatarPath(site_.srv, ann.ID)), before);
}

TEST_F(LoginTest, AFailedAvatarLookupIsAnInternalErrorNotAMissingPicture) {
  ASSERT_EQ(signIn(person(1, "ann"))->Code(), 303);
  // Makes the lookup itself fail while the user's row still exists. The rename has to follow the
  // sign-in, which needs the table intact to create the user.
  ASSERT_TRUE(site_.Store().Exec(Ctx(), "ALTER TABLE users RENAME COLUMN avatar_mime TO mime"));
  EXPECT_EQ(site_.Do("GET", "/users/ann/avatar")->Code(), 500);
  bool logged = false;
  for (const auto& line : logs_) logged = logged || line.find("msg=request") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST_F(LoginTest, AvatarRouteServesOnlyStoredPictures) {
  // The identity brings a picture address on another host. The route does not fetch or redirect to
  // it: with nothing stored, the answer is a plain 404.
  ASSERT_EQ(signIn([] {
              auth::Identity i = person(1, "ann");
              i.AvatarURL = "https://pics.example/ann.png";
              return i;
            }())
                ->Code(),
            303);
  EXPECT_EQ(site_.Do("GET", "/users/ann/avatar")->Body(), "404 page not found\n");
  EXPECT_EQ(site_.Do("GET", "/users/nobody/avatar")->Code(), 404);

  // A stored picture without a recorded type is sniffed.
  auto ann = *user("ann");
  ASSERT_TRUE(storeUserAvatar(site_.srv, Ctx(), png(4, 4), "upload", ann));
  // Blanks only the recorded type; the file just stored stays, so the content type must be found
  // from its bytes.
  ASSERT_TRUE(
      store::SetUserAvatar(site_.Store(), Ctx(), ann.ID, "/users/ann/avatar", "upload", ""));
  auto w = site_.Do("GET", "/users/ann/avatar");
  EXPECT_EQ(w->Code(), 200);
  EXPECT_EQ(w->SentHeaders().Get("Content-Type"), "image/png");
  EXPECT_EQ(w->SentHeaders().Get("Cache-Control"), "private, max-age=60");

  // A stored drawing may run nothing, even opened on its own.
  std::string svg = R"(<svg xmlns="http://www.w3.org/2000/svg"><rect width="4" height="4"/></svg>)";
  ASSERT_TRUE(storeUserAvatar(site_.srv, Ctx(), svg, "upload", *user("ann")));
  auto s = site_.Do("GET", "/users/ann/avatar");
  EXPECT_EQ(s->SentHeaders().Get("Content-Type"), "image/svg+xml");
  // default-src 'none' blocks scripts and outside loads, and sandbox puts a drawing opened as a
  // page in an origin of its own. Inline styles stay allowed, since drawings commonly use them.
  EXPECT_EQ(s->SentHeaders().Get("Content-Security-Policy"),
            "default-src 'none'; style-src 'unsafe-inline'; sandbox");
  EXPECT_EQ(s->SentHeaders().Get("X-Content-Type-Options"), "nosniff");
  // A drawing is served byte for byte as it was uploaded.
  EXPECT_EQ(s->Body(), svg);
  // Pictures that are refused leave the stored one alone.
  EXPECT_TRUE(storeUserAvatar(site_.srv, Ctx(), "<svg onload=x()>", "upload", *user("ann"))
                  .error()
                  .AsLocalised());
  EXPECT_EQ(site_.Do("GET", "/users/ann/avatar")->Body(), svg);
}

}  // namespace
}  // namespace wendrix::server
