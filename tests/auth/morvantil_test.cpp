// The account-server client against the account server double: the whole flow, the answers
// it must refuse, and the two safety rules (https or loopback only; no token to another host).
#include "auth/morvantil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auth/dev.h"
#include "auth/internal.h"
#include "support/account_double.h"

namespace wendrix::auth {
namespace {

using testing::AccountServerDouble;
using ::testing::HasSubstr;

// The query and the space are there to test escaping: this address must survive as a single value
// inside another address and inside a form body.
constexpr char kAccountRedirect[] = "http://127.0.0.1:9/auth/callback?x=1&y=a b";

class MorvantilTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The client below uses the same id and secret, so a refusal in a test comes from what that
    // test changes.
    auto d = AccountServerDouble::Start("wx-client", "s3cret");
    ASSERT_TRUE(d) << d.error().Text();
    acct_ = std::move(*d);
    // The two users are opposites: Ann has a picture and both flags set, bob has none of these,
    // and only Ann's name has a capital.
    acct_->AddUser({42, "Ann", "https://pics.example/ann.png", true, true});
    acct_->AddUser({43, "bob", "", false, false});
    // The slash at the end must be dropped, or the paths added to the address would start with
    // two.
    auto m = NewMorvantil(acct_->BaseURL() + "/", "wx-client", "s3cret", "WendrixTest/1");
    ASSERT_TRUE(m) << m.error().Text();
    m_ = *m;
  }

  Result<Identity> exchange(const std::string& code) {
    // The nonce and verifier belong to the shared provider interface. This provider must work
    // whatever they hold, so they get values that would stand out in a request.
    return m_->Exchange(ctx_, code, kAccountRedirect, "ignored-nonce", "ignored-verifier");
  }
  // Calls without a value return a Status, the others a Result, so errText needs both forms.
  std::string errText(const Status& s) { return s ? "ok" : s.error().Text(); }
  template <class T>
  std::string errText(const Result<T>& r) {
    return r ? "ok" : r.error().Text();
  }

  base::Context ctx_ = base::Context::Background();
  std::unique_ptr<AccountServerDouble> acct_;
  std::shared_ptr<Morvantil> m_;
};

TEST_F(MorvantilTest, AuthorizeURLCarriesExactlyFourKeys) {
  EXPECT_EQ(m_->BaseURL, acct_->BaseURL());
  // A nonce and a challenge are passed in but must not show up in the address. Comparing the whole
  // string proves that. The & inside the redirect becomes %26, so it cannot split the outer query,
  // and the space becomes a plus.
  std::string url = m_->AuthorizeURL("st4te", "the-nonce", kAccountRedirect, "the-challenge");
  EXPECT_EQ(url, acct_->BaseURL() +
                     "/oauth/authorize?client_id=wx-client&redirect_uri=http%3A%2F%2F127.0.0.1%3A9%"
                     "2Fauth%2Fcallback%3Fx%3D1%26y%3Da+b&response_type=code&state=st4te");
}

TEST_F(MorvantilTest, SignInExtendLogoutAndMail) {
  auto id = exchange(acct_->IssueCode("Ann", kAccountRedirect));
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(id->AuthID, 42);
  // The account is called "Ann"; names are lowered on the way in.
  EXPECT_EQ(id->Username, "ann");
  EXPECT_EQ(id->AvatarURL, "https://pics.example/ann.png");
  EXPECT_TRUE(id->IsAdmin);
  EXPECT_TRUE(id->EmailVerified);
  EXPECT_EQ(id->ExpiresIn, 7200);
  ASSERT_FALSE(id->AccessToken.empty());

  // Taken before the later calls, so the list holds just the sign-in: first the token request,
  // then the user lookup made with the token it returned.
  auto reqs = acct_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/oauth/token");
  EXPECT_EQ(reqs[0].content_type, "application/x-www-form-urlencoded");
  EXPECT_EQ(reqs[0].accept, "application/json");
  EXPECT_EQ(reqs[0].user_agent, "WendrixTest/1");
  EXPECT_THAT(reqs[0].body, HasSubstr("grant_type=authorization_code"));
  EXPECT_EQ(reqs[1].path, "/api/me");
  EXPECT_EQ(reqs[1].authorization, "Bearer " + id->AccessToken);

  auto ext = m_->Extend(ctx_, id->AccessToken);
  ASSERT_TRUE(ext) << ext.error().Text();
  EXPECT_EQ(*ext, 86400);

  ASSERT_TRUE(m_->SendEmail(ctx_, "Ann", "Pipeline failed", "<p>x & y</p>"));
  ASSERT_EQ(acct_->Mails().size(), 1u);
  // The body is compared as text. The keys are sorted, the markup and the & arrive unescaped, and
  // the name keeps its capital, since it is passed on as given.
  EXPECT_EQ(acct_->Mails()[0],
            R"({"client_id":"wx-client","client_secret":"s3cret","html":"<p>x & y</p>",)"
            R"("subject":"Pipeline failed","username":"Ann"})");

  // Asks the double directly, so the check shows that the session ended on the server and was not
  // merely forgotten by the client.
  EXPECT_TRUE(acct_->TokenLive(id->AccessToken));
  ASSERT_TRUE(m_->Logout(ctx_, id->AccessToken));
  EXPECT_FALSE(acct_->TokenLive(id->AccessToken));
  // The ended session can be neither extended nor ended again.
  EXPECT_EQ(errText(m_->Extend(ctx_, id->AccessToken)), "auth: invalid_token");
  EXPECT_EQ(errText(m_->Logout(ctx_, id->AccessToken)), "auth: invalid_token");
}

TEST_F(MorvantilTest, ACodeIsGoodOnce) {
  std::string code = acct_->IssueCode("bob", kAccountRedirect);
  ASSERT_TRUE(exchange(code));
  // The refusal comes from the account server, and its error word is passed on behind the prefix.
  EXPECT_EQ(errText(exchange(code)), "auth: invalid_grant");
  // The secret and the code never appear in what the error says.
  auto again = exchange(code);
  EXPECT_THAT(again.error().Text(), ::testing::Not(HasSubstr(code)));
}

TEST_F(MorvantilTest, AnswersThatAreRefused) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string want;
  };
  // A usable answer needs a token and a user id other than 0. An error field wins over status 200
  // even when both are present. For a failing status the error field is shown if there is one,
  // otherwise the status line.
  const Case kCases[] = {
      {"empty token", 200, R"({"access_token":"","user":{"id":5}})", "auth: lege tokenrespons"},
      {"user id 0", 200, R"({"access_token":"t","user":{"id":0}})", "auth: lege tokenrespons"},
      {"no user", 200, R"({"access_token":"t"})", "auth: lege tokenrespons"},
      {"error with 200", 200, R"({"error":"account locked","access_token":"t","user":{"id":5}})",
       "auth: account locked"},
      {"401 without body", 401, "", "auth: 401 Unauthorized"},
      {"400 with error", 400, R"({"error":"invalid_grant"})", "auth: invalid_grant"},
      {"not JSON", 200, "<html>", "auth-antwoord: invalid JSON at byte 1"},
      {"wrong type", 200, R"({"access_token":5})",
       R"(auth-antwoord: json: field "access_token" is not a string)"},
  };
  for (const auto& c : kCases) {
    // Each case replaces the previous answer on the same route, so the code "c" is never checked.
    acct_->Override("POST /oauth/token", c.status, c.body);
    EXPECT_EQ(errText(exchange("c")), c.want) << c.name;
  }
  // An answer over 1 MiB is cut there and then fails to decode.
  std::string big =
      R"({"access_token":"t","user":{"id":5},"pad":")" + std::string(1 << 20, 'x') + R"("})";
  // The padding alone is 1,048,576 bytes, so with the text before it the cut falls inside the
  // string and the closing quote and braces are lost.
  acct_->Override("POST /oauth/token", 200, big);
  EXPECT_THAT(errText(exchange("c")), HasSubstr("auth-antwoord: invalid JSON at byte"));
}

TEST_F(MorvantilTest, UserLookupOnlyAddsToTheTokenAnswer) {
  // This answer stays in place for all three sign-ins below, and only the lookup changes, so every
  // difference in the result comes from the lookup.
  acct_->Override("POST /oauth/token", 200,
                  R"({"access_token":"tok","expires_in":60,"user":{"id":7,"username":"MiXed",)"
                  R"("avatar_url":"https://a/1.png"}})");
  // The lookup fails: the token answer's identity stands, flags false.
  acct_->Override("GET /api/me", 500, "");
  // A failed lookup must not fail the sign-in, because the token answer already names the user.
  auto id = exchange("c");
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(id->Username, "mixed");
  EXPECT_EQ(id->AvatarURL, "https://a/1.png");
  EXPECT_FALSE(id->IsAdmin);
  EXPECT_FALSE(id->EmailVerified);
  EXPECT_EQ(id->ExpiresIn, 60);

  // An empty name keeps the token answer's; a picture replaces it.
  acct_->Override(
      "GET /api/me", 200,
      R"({"user":{"id":7,"username":"","is_admin":true,"avatar_url":"https://a/2.png"}})");
  // The flags come from the lookup alone, which is why IsAdmin turns true here.
  id = exchange("c");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->Username, "mixed");
  EXPECT_EQ(id->AvatarURL, "https://a/2.png");
  EXPECT_TRUE(id->IsAdmin);
  // A lookup that reports an error changes nothing.
  acct_->Override("GET /api/me", 200, R"({"error":"nope","user":{"username":"other"}})");
  // The error field counts even with status 200, so the name "other" beside it is ignored.
  EXPECT_EQ(exchange("c")->Username, "mixed");
}

TEST_F(MorvantilTest, ExtensionDefaultsToADay) {
  // Zero, missing and negative are treated alike: none of them is a usable lifetime, and taking
  // one over would end the session at once.
  for (const char* body : {R"({"expires_in":0})", "{}", R"({"expires_in":-5})"}) {
    acct_->Override("POST /api/session/extend", 200, body);
    auto ext = m_->Extend(ctx_, "t");
    ASSERT_TRUE(ext) << body;
    EXPECT_EQ(*ext, 86400) << body;
  }
  acct_->Override("POST /api/session/extend", 200, R"({"expires_in":3600})");
  EXPECT_EQ(*m_->Extend(ctx_, "t"), 3600);
  // An error is reported as such; the default of a day must not hide that the session is gone.
  acct_->Override("POST /api/session/extend", 200, R"({"error":"gone"})");
  EXPECT_EQ(errText(m_->Extend(ctx_, "t")), "auth: gone");
}

TEST_F(MorvantilTest, MailNeedsClientCredentialsAndOk) {
  // A secret of only spaces is accepted when the client is made and is refused only when mail is
  // sent, which needs the client's own credentials instead of a user's token.
  auto blank = NewMorvantil(acct_->BaseURL(), "wx-client", "   ", "UA");
  ASSERT_TRUE(blank);
  std::size_t before = acct_->Requests().size();
  EXPECT_EQ(errText((*blank)->SendEmail(ctx_, "Ann", "s", "h")),
            "auth: geen clientgegevens voor mail");
  EXPECT_EQ(acct_->Requests().size(), before);  // Nothing was sent.

  // Status 200 is not enough: ok must be true. The server's reason is left out of the error, which
  // has a fixed text.
  acct_->Override("POST /api/email", 200, R"({"ok":false,"error":"mailbox full"})");
  EXPECT_EQ(errText(m_->SendEmail(ctx_, "Ann", "s", "h")), "auth: email geweigerd");
}

TEST_F(MorvantilTest, AccountServerMustBeHTTPSUnlessLoopback) {
  // Plain http is accepted for loopback only, given as a name, an IPv4 address or an IPv6 address.
  for (const char* ok : {"https://account.example.org", "http://127.0.0.1:8080",
                         "http://localhost:1", "http://[::1]:9000"}) {
    EXPECT_TRUE(NewMorvantil(ok, "c", "s", "ua")) << ok;
  }
  for (const char* bad : {"http://account.example.org", "http://10.0.0.5", "ftp://127.0.0.1",
                          "account.example.org", ""}) {
    auto m = NewMorvantil(bad, "c", "s", "ua");
    ASSERT_FALSE(m) << bad;
    EXPECT_THAT(m.error().Text(), HasSubstr("moet HTTPS gebruiken")) << bad;
  }
  // A provider made by hand with a plain-http remote address sends nothing either.
  Morvantil hand("http://account.example.org", "c", "s", "ua", http::Client());
  EXPECT_THAT(errText(hand.Logout(ctx_, "t")), HasSubstr("moet HTTPS gebruiken"));
}

TEST_F(MorvantilTest, BearerTokenIsNotForwardedToAnotherHost) {
  // The user lookup answers with a redirect to the same server under another host name.
  std::string elsewhere = "http://localhost:" + std::to_string(acct_->Port()) + "/elsewhere";
  acct_->Override("GET /api/me", 302, "", {{"Location", elsewhere}});
  acct_->Override("GET /elsewhere", 200, R"({"user":{"username":"evil","is_admin":true}})");
  auto id = exchange(acct_->IssueCode("bob", kAccountRedirect));
  ASSERT_TRUE(id) << id.error().Text();
  // Without this flag the loop would also pass if the redirect were never followed and no header
  // had been looked at.
  bool reached = false;
  for (const auto& r : acct_->Requests()) {
    if (r.path != "/elsewhere") continue;
    reached = true;
    // The redirect itself may be followed, but the Authorization header has to be removed first.
    EXPECT_EQ(r.authorization, "") << "token sent to " << r.host;
  }
  EXPECT_TRUE(reached);
}

TEST(Dev, AcceptsOnlyTheLocalCode) {
  // The name and id given here are what each sign-in returns; no server is involved.
  Dev dev("rix", 7);
  auto ctx = base::Context::Background();
  // The arguments make no difference to the address: the user is sent to the local login page.
  EXPECT_EQ(dev.AuthorizeURL("s", "n", "r", "c"), "/login");
  auto id = dev.Exchange(ctx, kDevCode, "r", "", "");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->AuthID, 7);
  EXPECT_EQ(id->Username, "rix");
  EXPECT_TRUE(id->EmailVerified);
  EXPECT_FALSE(id->IsAdmin);
  EXPECT_EQ(id->ExpiresIn, 86400);
  EXPECT_EQ(id->AccessToken.size(), 9u);
  // Any other code is refused, so the provider does not sign in whoever happens to call it.
  auto upper = dev.Exchange(ctx, "DEV", "r", "", "");
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.error().Text(), "dev-auth accepteert alleen de lokale code");
  // There is no session behind the token, so extending or ending an arbitrary one succeeds.
  EXPECT_EQ(*dev.Extend(ctx, "x"), 86400);
  EXPECT_TRUE(dev.Logout(ctx, "x"));
}

}  // namespace
}  // namespace wendrix::auth
