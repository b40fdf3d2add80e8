/*
 * Drives requests through the layers around the site's handlers and checks what each layer passes
 * on, answers or writes to cookies and the store. Small tests wrap a lambda in one layer and look
 * at the request or the recorded answer, while others send a request through the whole server with
 * Do. The session layer has to run before form checks, login checks and the language choice, since
 * these work from the principal it attaches to the request. Flash texts and the visitor's language
 * travel in cookies, so those tests carry cookies from one answer into the next request. Each test
 * builds its own Site, which keeps accounts, the freeze and provider answers apart.
 */
#include "server/core/pipeline.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/strings.h"
#include "http/multipart.h"
#include "server/core/lang.h"
#include "site.h"

namespace wendrix::server::testing {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

// Runs a handler behind one layer (or more) of the site's server and returns the response.
std::unique_ptr<http::Recorder> Through(const http::Handler& h, http::Request& r) {
  auto w = std::make_unique<http::Recorder>();
  h(*w, r);
  return w;
}

http::Request Req(const std::string& method, const std::string& target, http::Headers headers = {},
                  const std::string& body = "") {
  // The type is added, not set, so a caller that passes both a body and its own Content-Type would
  // send two values. CheckForm builds its request directly and sends one.
  if (!body.empty()) headers.Add("Content-Type", "application/x-www-form-urlencoded");
  return http::Request::Make(method, target, headers, body);
}

// The layer rewrites the remote address only if the direct peer lies in a trusted range. It then
// reads X-Forwarded-For from the right, because each proxy appends the address it saw and the left
// part may have been sent by the client itself.
TEST(RealIP, ForwardedHeadersOnlyFromTrustedProxies) {
  Site trusting({.trusted = {"10.0.0.0/8"}});
  Site trustingNone;
  struct Case {
    const char* name;
    Site* site;
    const char* peer;
    const char* xff;
    const char* realIP;
    const char* want;
  };
  const Case cases[] = {
      {"nothing trusted", &trustingNone, "10.0.0.5:51000", "203.0.113.9", "", "10.0.0.5:51000"},
      {"rightmost untrusted", &trusting, "10.0.0.5:51000", "198.51.100.7, 203.0.113.9, 10.0.0.2",
       "", "203.0.113.9:0"},
      {"all trusted or bad: X-Real-IP", &trusting, "10.0.0.5:51000", "10.0.0.9, junk",
       "198.51.100.1", "198.51.100.1:0"},
      {"nothing qualifies: the peer with its port", &trusting, "10.0.0.5:51000", "10.0.0.9, junk",
       "", "10.0.0.5:51000"},
      {"bracketed IPv6 with a port", &trusting, "10.0.0.5:51000", "[2001:db8::1]:443", "",
       "[2001:db8::1]:0"},
      {"quoted address", &trusting, "10.0.0.5:51000", "\"203.0.113.9\"", "", "203.0.113.9:0"},
      {"untrusted peer", &trusting, "192.0.2.1:4000", "203.0.113.9", "198.51.100.1",
       "192.0.2.1:4000"},
  };
  for (const auto& c : cases) {
    std::string seen;
    http::Handler h =
        c.site->srv.realIP([&](http::ResponseWriter&, http::Request& r) { seen = r.RemoteAddr(); });
    http::Headers headers;
    // An empty text in the table means the header is not sent at all, which is not the same as
    // sending it empty.
    if (*c.xff) headers.Add("X-Forwarded-For", c.xff);
    if (*c.realIP) headers.Add("X-Real-IP", c.realIP);
    auto r = Req("GET", "/", headers);
    // The peer must be set before the handler runs, since the layer decides by it whether the
    // headers count.
    r.SetRemoteAddr(c.peer);
    Through(h, r);
    EXPECT_EQ(seen, c.want) << c.name;
  }
}

// The principal the session layer hands on, for a request with the given cookie header.
principal SessionOf(Site& site, const std::string& cookie) {
  // The inner handler fills this by reference, and it is returned by value because the request
  // that who reads from ends with this function.
  principal seen;
  http::Handler h =
      site.srv.withSession([&](http::ResponseWriter&, http::Request& r) { seen = who(r); });
  http::Headers headers;
  if (!cookie.empty()) headers.Add("Cookie", cookie);
  auto r = Req("GET", "/", headers);
  Through(h, r);
  return seen;
}

// A missing, empty, unknown or expired session ID does not stop the request: the inner handler
// still runs, with a principal whose OK is false.
TEST(Session, CookieToPrincipal) {
  Site site;
  auto live = site.SignIn("ann", base::Now() + hours(24));
  auto expired = site.SignIn("bob", base::Now());  // Exactly now is not valid any more.

  principal p = SessionOf(site, "wendrix_session=" + live.ID);
  EXPECT_TRUE(p.OK);
  EXPECT_EQ(p.User.Username, "ann");
  EXPECT_EQ(p.Session.CSRF, live.CSRF);
  EXPECT_EQ(p.Session.CSRF.size(), 64u);

  EXPECT_FALSE(SessionOf(site, "").OK);
  EXPECT_FALSE(SessionOf(site, "wendrix_session=").OK);
  // This ID is as long as a token but belongs to no session that was signed in.
  EXPECT_FALSE(SessionOf(site, "wendrix_session=" + std::string(64, 'a')).OK);
  principal gone = SessionOf(site, "wendrix_session=" + expired.ID);
  EXPECT_FALSE(gone.OK);
  EXPECT_EQ(gone.User.Username, "") << "an expired session is the anonymous visitor";
  EXPECT_TRUE(site.provider->extended.empty()) << "a day left is not extended";
}

// One hour left is inside the window of six hours, so passing the session layer is enough to
// trigger the extension. The new expiry is the current time plus the provider's 7200 seconds, not
// the old expiry plus that amount.
TEST(Session, NearExpiryIsExtendedInTheStoreOnly) {
  Site site;
  auto s = site.SignIn("ann", base::Now() + hours(1));
  site.provider->extend = 7200;
  // The layer reads the clock itself, so the exact expiry cannot be known here. Readings before
  // and after the call bracket it.
  base::Time before = base::Now();
  http::Handler h = site.srv.withSession([](http::ResponseWriter&, http::Request&) {});
  auto r = Req("GET", "/", {{"Cookie", "wendrix_session=" + s.ID}});
  auto w = Through(h, r);
  base::Time after = base::Now();

  // The provider is asked with its own token for the account, not with the session ID from the
  // cookie.
  EXPECT_EQ(site.provider->extended, std::vector<std::string>{"token-of-ann"});
  base::Time stored = site.ExpiryOf(s.ID);
  EXPECT_GE(stored, before + seconds(7200));
  EXPECT_LE(stored, after + seconds(7200));
  EXPECT_EQ(SetCookieOf(*w, "wendrix_session"), "") << "the cookie keeps its sign-in expiry";
}

// maybeExtend takes the current time as an argument, so the limit can be tested to the second
// without waiting on the real clock.
TEST(Session, ExtensionBoundaryAndIgnoredFailures) {
  Site site;
  base::Time now = base::Now();
  base::Time start = now + hours(6);
  auto exact = site.SignIn("ann", start);
  auto later = site.SignIn("bob", start + seconds(1));
  site.provider->extend = 100000;

  // The session that must stay untouched goes first, while the provider's list of calls is still
  // empty. After the next call that check could not tell the two apart.
  site.srv.maybeExtend(Ctx(), later, now);
  EXPECT_EQ(site.ExpiryOf(later.ID), start + seconds(1)) << "6h and 1s left: not extended";
  EXPECT_TRUE(site.provider->extended.empty());

  site.srv.maybeExtend(Ctx(), exact, now);
  EXPECT_EQ(site.ExpiryOf(exact.ID), now + seconds(100000)) << "exactly 6h left: extended";

  // An extension is an extra: an error or a lifetime of zero or less leaves the stored expiry as
  // it was. Applying -5 would end a session that still has an hour to run.
  struct Case {
    const char* name;
    Result<int> answer;
  };
  const Case cases[] = {
      {"provider error", Fail(Error("auth: session gone"))},
      {"zero lifetime", 0},
      {"negative lifetime", -5},
  };
  for (const auto& c : cases) {
    // The count of extensions so far goes into the name, which gives u1 in the first case because
    // ann has been extended by then.
    auto s = site.SignIn(std::string("u") + std::to_string(site.provider->extended.size()),
                         now + hours(1));
    site.provider->extend = c.answer;
    site.srv.maybeExtend(Ctx(), s, now);
    EXPECT_EQ(site.ExpiryOf(s.ID), now + hours(1)) << c.name;
    // This request passes the session layer with under an hour left, so the failing provider is
    // met a second time on the ordinary path. It must not sign the person out there either.
    EXPECT_TRUE(SessionOf(site, "wendrix_session=" + s.ID).OK) << c.name << ": still signed in";
  }
}

// The headers must also be on answers that never reach a page handler, so the layer that sets them
// has to lie outside the router, the storage gate and the restore freeze.
TEST(SecurityHeaders, OnEveryAnswer) {
  Site site;
  // Empty storage makes the gate answer 503 before the API is reached, and the freeze on the next
  // site does the same for a write.
  Site unset({.storage = ""});
  Site restoring;
  restoring.srv.SetRestoreActive(true);
  struct Case {
    const char* name;
    Site* site;
    const char* method;
    const char* target;
    int status;
  };
  const Case cases[] = {
      {"200", &site, "GET", "/healthz", 200},
      {"404", &site, "GET", "/nope", 404},
      {"405", &site, "DELETE", "/-/lang", 405},
      {"503 of the storage gate", &unset, "GET", "/api/v1/projects", 503},
      {"503 of the restore freeze", &restoring, "POST", "/-/lang", 503},
  };
  for (const auto& c : cases) {
    auto w = c.site->Do(c.method, c.target);
    EXPECT_EQ(w->Code(), c.status) << c.name;
    const http::Headers& h = w->SentHeaders();
    EXPECT_EQ(h.Get("X-Content-Type-Options"), "nosniff") << c.name;
    EXPECT_EQ(h.Get("X-Frame-Options"), "DENY") << c.name;
    EXPECT_EQ(h.Get("Referrer-Policy"), "strict-origin-when-cross-origin") << c.name;
    EXPECT_EQ(h.Get("Content-Security-Policy"),
              "default-src 'self'; img-src 'self' https: data:; style-src 'self'; form-action "
              "'self'; base-uri 'self'; frame-ancestors 'none'")
        << c.name;
  }
}

// The layer sets its headers before calling the handler, so a Set in the handler has the last
// word. Reading the full list of values proves that the default policy was replaced and not sent
// beside the new one.
TEST(SecurityHeaders, AHandlerMayReplaceOne) {
  Site site;
  http::Handler h = site.srv.secure([](http::ResponseWriter& w, http::Request&) {
    w.Header().Set("Content-Security-Policy", "default-src 'none'");
  });
  auto r = Req("GET", "/");
  auto w = Through(h, r);
  EXPECT_EQ(w->SentHeaders().Values("Content-Security-Policy"),
            std::vector<std::string>{"default-src 'none'"});
}

// The method decides: POST is refused before its handler runs, while GET, HEAD and OPTIONS go
// through to the router.
TEST(BackupWatch, FreezeRefusesWritesOnly) {
  Site site;
  site.srv.SetRestoreActive(true);
  auto post = site.Do("POST", "/-/lang", {}, "lang=de");
  EXPECT_EQ(post->Code(), 503);
  EXPECT_EQ(post->Body(), "backup wordt teruggezet; Wendrix herstart zo\n\n");
  EXPECT_EQ(SetCookieOf(*post, "wendrix_lang"), "") << "the switch never ran";
  EXPECT_EQ(site.Do("GET", "/healthz")->Code(), 200);
  EXPECT_EQ(site.Do("HEAD", "/healthz")->Code(), 200);
  EXPECT_EQ(site.Do("OPTIONS", "/healthz")->Code(), 405) << "passed on to the router";

  // The flag is looked at for each request, so the same server accepts the same post as soon as
  // the freeze is lifted.
  site.srv.SetRestoreActive(false);
  EXPECT_EQ(site.Do("POST", "/-/lang", {}, "lang=de")->Code(), 303);
}

// A signed-in request through the session layer to a handler that runs the form check.
struct CSRFResult {
  bool ok = false;
  // 0 means nothing was written: csrfOK answers only when it refuses and leaves an accepted
  // request to its caller.
  int status = 0;
  std::string body;
};
// The session layer wraps the check because csrfOK compares the sent token with the one in the
// principal. Without that layer there would be no token to compare with.
CSRFResult CheckForm(Site& site, const std::string& cookie, const std::string& target,
                     const std::string& body, const std::string& content_type = "") {
  CSRFResult out;
  http::Handler h = site.srv.withSession(
      [&](http::ResponseWriter& w, http::Request& r) { out.ok = csrfOK(w, r); });
  http::Headers headers;
  if (!cookie.empty()) headers.Add("Cookie", cookie);
  headers.Add("Content-Type",
              content_type.empty() ? "application/x-www-form-urlencoded" : content_type);
  auto r = http::Request::Make("POST", target, headers, body);
  auto w = Through(h, r);
  out.status = w->StatusCode();
  out.body = w->Body();
  // Checked here so that each refusal in the tests below, whatever its reason, must be plain text
  // in UTF-8.
  if (!out.ok) {
    EXPECT_EQ(w->SentHeaders().Get("Content-Type"), "text/plain; charset=utf-8");
  }
  return out;
}

// The token may come in the body or the query, and must match the token of the session in the
// cookie exactly; 63 of its 64 characters are refused.
TEST(CSRF, TokenOfTheSession) {
  Site site;
  auto s = site.SignIn("ann", base::Now() + hours(24));
  auto other = site.SignIn("bob", base::Now() + hours(24));
  std::string cookie = "wendrix_session=" + s.ID;
  const std::string bad = "invalid form, reload the page\n";
  struct Case {
    const char* name;
    std::string cookie, target, body;
    bool ok;
    std::string answer;  // Body of the refusal.
  };
  // A wrong value in the body is not rescued by the right one in the query, since only the first
  // value found counts. The last three cases carry the right token and still fail, with the other
  // message, because parsing comes before the comparison. Their largest body has 10 << 20 =
  // 10485760 filler bytes, and the token and field names push it over the limit.
  const Case cases[] = {
      {"token in the body", cookie, "/f", "a=1&csrf=" + s.CSRF, true, ""},
      {"token in the query", cookie, "/f?csrf=" + s.CSRF, "a=1", true, ""},
      {"body value comes first", cookie, "/f?csrf=" + s.CSRF, "csrf=" + other.CSRF, false, bad},
      {"no token", cookie, "/f", "a=1", false, bad},
      {"empty token", cookie, "/f", "csrf=", false, bad},
      {"another session's token", cookie, "/f", "csrf=" + other.CSRF, false, bad},
      {"token cut short", cookie, "/f", "csrf=" + s.CSRF.substr(0, 63), false, bad},
      {"no session", "", "/f", "csrf=" + s.CSRF, false, bad},
      {"malformed body", cookie, "/f", "csrf=" + s.CSRF + "&x=%zz", false, "invalid form\n"},
      {"malformed query", cookie, "/f?x=%zz", "csrf=" + s.CSRF, false, "invalid form\n"},
      {"body over 10 MiB", cookie, "/f", "csrf=" + s.CSRF + "&x=" + std::string(10 << 20, 'a'),
       false, "invalid form\n"},
  };
  for (const auto& c : cases) {
    CSRFResult got = CheckForm(site, c.cookie, c.target, c.body);
    EXPECT_EQ(got.ok, c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(got.status, 0) << c.name << ": nothing answered";
    } else {
      EXPECT_EQ(got.status, 400) << c.name;
      EXPECT_EQ(got.body, c.answer) << c.name;
    }
  }
}

// The account's language reaches the refusal through the principal, even though the form itself
// could not be parsed.
TEST(CSRF, RefusalInThePageLanguage) {
  Site site;
  auto s = site.SignIn("ann", base::Now() + hours(24), "nl");
  CSRFResult got = CheckForm(site, "wendrix_session=" + s.ID, "/f", "x=%zz");
  EXPECT_EQ(got.body, "ongeldig formulier\n");
}

// csrfValue is for forms that the handler has parsed already, so it takes the token from the form
// it is handed and not from the request. An empty value fails like a wrong one.
TEST(CSRF, ValueOfAParsedMultipartForm) {
  Site site;
  auto s = site.SignIn("ann", base::Now() + hours(24));
  for (const auto& [value, want] : {std::pair{s.CSRF, true}, std::pair{std::string("x"), false},
                                    std::pair{std::string(), false}}) {
    http::MultipartForm form;
    form.values.Add("csrf", value);
    bool ok = false;
    http::Handler h = site.srv.withSession(
        [&](http::ResponseWriter& w, http::Request& r) { ok = csrfValue(w, r, form); });
    // The request has neither body nor token, so only the form object can make the check pass.
    auto r = Req("POST", "/logo", {{"Cookie", "wendrix_session=" + s.ID}});
    auto w = Through(h, r);
    EXPECT_EQ(ok, want) << value;
    EXPECT_EQ(w->StatusCode(), want ? 0 : 400) << value;
  }
}

// An empty result means the redirect has already been written, so a handler must return at once. A
// user means nothing has been written and the handler still owes the answer.
TEST(LoginRequired, SignedInOrSentToLogin) {
  Site site;
  auto s = site.SignIn("ann", base::Now() + hours(24));
  for (const auto& [cookie, signedIn] :
       {std::pair{"wendrix_session=" + s.ID, true}, std::pair{std::string(), false}}) {
    std::optional<store::User> user;
    http::Handler h = site.srv.withSession(
        [&](http::ResponseWriter& w, http::Request& r) { user = loginRequired(w, r); });
    http::Headers headers;
    if (!cookie.empty()) headers.Add("Cookie", cookie);
    auto r = Req("GET", "/settings", headers);
    auto w = Through(h, r);
    // This has to be an ASSERT: the branch below dereferences the user, which is undefined on an
    // empty optional.
    ASSERT_EQ(user.has_value(), signedIn);
    if (signedIn) {
      EXPECT_EQ(user->Username, "ann");
      EXPECT_EQ(w->StatusCode(), 0);
    } else {
      EXPECT_EQ(w->Code(), 302);
      EXPECT_EQ(w->SentHeaders().Get("Location"), "/login");
    }
  }
}

// Follows a notice through three requests: a form redirects with two cookies, the next page reads
// and clears them, and the page after that finds none.
TEST(Flash, ShownOnceAndUnchanged) {
  Site site;
  // Spaces, quotes, commas, semicolons and bytes outside ASCII cannot stand in a cookie value as
  // they are, and a bare percent sign would break the unescaping if it were not escaped too.
  const std::string notice = "Opgeslagen: naïve café ✓ 100% & meer; \"klaar\"";
  const std::string err = "a+b=c, d";
  http::Handler form = [&](http::ResponseWriter& w, http::Request& r) {
    site.srv.redirect(w, r, "/back?x=1", notice, err);
  };
  auto r1 = Req("POST", "/form");
  auto w1 = Through(form, r1);
  EXPECT_EQ(w1->Code(), 303);
  EXPECT_EQ(w1->SentHeaders().Get("Location"), "/back?x=1");
  std::string set = SetCookieOf(*w1, "wendrix_notice");
  EXPECT_TRUE(base::Contains(set, "; Path=/; Max-Age=120; HttpOnly; SameSite=Lax")) << set;
  EXPECT_FALSE(base::Contains(set, "Secure")) << set;
  // The notice contains a semicolon of its own, so cutting at the first one yields the whole value
  // only because that character was escaped.
  std::string value = set.substr(0, set.find(';'));
  EXPECT_EQ(value.find_first_of(" \",\\"), std::string::npos) << "escaped: " << value;
  EXPECT_TRUE(SetCookieOf(*w1, "wendrix_error").starts_with("wendrix_error=a%2Bb%3Dc%2C+d;"));

  Server::Flash shown;
  http::Handler page = [&](http::ResponseWriter& w, http::Request& r) {
    shown = site.srv.takeFlash(w, r);
  };
  // CookiesFrom stands in for the browser, which sends back what the redirect has set.
  auto r2 = Req("GET", "/back?x=1", {{"Cookie", CookiesFrom(*w1)}});
  auto w2 = Through(page, r2);
  EXPECT_EQ(shown.notice, notice);
  EXPECT_EQ(shown.err, err);
  // Clearing needs the same path as the original cookie, or the browser would keep the old one and
  // show the text again.
  for (const char* name : {"wendrix_notice", "wendrix_error"})
    EXPECT_EQ(SetCookieOf(*w2, name),
              std::string(name) + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");

  // The browser dropped the cleared cookies: the next page shows nothing and clears nothing.
  auto r3 = Req("GET", "/back?x=1", {{"Cookie", CookiesFrom(*w2)}});
  auto w3 = Through(page, r3);
  EXPECT_EQ(shown.notice, "");
  EXPECT_EQ(shown.err, "");
  EXPECT_TRUE(w3->SentHeaders().Values("Set-Cookie").empty());
}

// The Secure mark follows from the scheme of the configured base URL. A browser returns such a
// cookie only over HTTPS, which is why the plain site in the test above must leave it out.
TEST(Flash, EmptyTextsWriteNoCookieAndHTTPSMarksThemSecure) {
  Site site({.base_url = "https://git.example.org"});
  http::Recorder w;
  site.srv.flash(w, "", "only the error");
  EXPECT_EQ(SetCookieOf(w, "wendrix_notice"), "");
  EXPECT_TRUE(base::Contains(SetCookieOf(w, "wendrix_error"), "; Secure"));

  http::Recorder none;
  site.srv.flash(none, "", "");
  EXPECT_TRUE(none.Header().Values("Set-Cookie").empty());
}

TEST(Flash, CookieValues) {
  struct Case {
    const char* name;
    const char* cookie;
    const char* want;
  };
  // %zz is no valid escape, so the reader falls back to the raw text instead of dropping the
  // notice. A plus sign stands for a space, as in a query.
  const Case cases[] = {
      {"escaped text", "wendrix_notice=caf%C3%A9+ok", "café ok"},
      {"does not unescape: raw", "wendrix_notice=100%zz", "100%zz"},
      {"first of two", "wendrix_notice=one; wendrix_notice=two", "one"},
      {"absent", "other=1", ""},
  };
  for (const auto& c : cases) {
    auto r = Req("GET", "/", {{"Cookie", c.cookie}});
    EXPECT_EQ(flashVal(r, "wendrix_notice"), c.want) << c.name;
  }
  // A cookie without a name must not be found by asking for the empty name, and it must not keep
  // the pairs after it from being read.
  auto r = Req("GET", "/", {{"Cookie", "=x; a=b"}});
  EXPECT_EQ(cookieVal(r, ""), "");
  EXPECT_EQ(cookieVal(r, "a"), "b");
}

TEST(Session, CookieWrittenForTheSignIn) {
  Site plain;
  Site secure({.base_url = "https://git.example.org"});
  // A fixed moment gives a fixed Expires text. The cookie carries this absolute date, so a later
  // extension in the store does not move it.
  base::Time expires = base::FromUnix(1800000000);
  http::Recorder w;
  plain.srv.setSessionCookie(w, "abc123", expires);
  EXPECT_EQ(SetCookieOf(w, "wendrix_session"),
            "wendrix_session=abc123; Path=/; Expires=Fri, 15 Jan 2027 08:00:00 GMT; HttpOnly; "
            "SameSite=Lax");
  http::Recorder ws;
  secure.srv.setSessionCookie(ws, "abc123", expires);
  EXPECT_TRUE(base::Contains(SetCookieOf(ws, "wendrix_session"), "; Secure"));
}

// For someone signed in only the account counts, and for a visitor only the cookie. English is the
// fallback in both cases.
TEST(Language, AccountThenCookieThenEnglish) {
  Site site;
  auto fr = site.SignIn("ann", base::Now() + hours(24), "fr");
  auto unset = site.SignIn("bob", base::Now() + hours(24));
  struct Case {
    const char* name;
    std::string cookie;
    std::string acceptLanguage;
    const char* want;
  };
  // Bob never chose a language, but his account still outranks the cookie with de, so he gets en.
  // Codes are matched without regard to case, and an unknown code is treated like none.
  const Case cases[] = {
      {"account wins over the cookie", "wendrix_session=" + fr.ID + "; wendrix_lang=de", "", "fr"},
      {"account without a choice is English", "wendrix_session=" + unset.ID + "; wendrix_lang=de",
       "", "en"},
      {"visitor's cookie in capitals", "wendrix_lang=DE", "", "de"},
      {"first cookie of the name", "wendrix_lang=nl; wendrix_lang=fr", "", "nl"},
      {"unknown code", "wendrix_lang=xx", "", "en"},
      {"cuneiform", "wendrix_lang=cuneiform", "", "cuneiform"},
      {"no header is consulted", "", "de-DE,de;q=0.9", "en"},
  };
  for (const auto& c : cases) {
    std::string got;
    http::Handler h = site.srv.withSession(
        [&](http::ResponseWriter&, http::Request& r) { got = langOf(r).Code(); });
    http::Headers headers;
    if (!c.cookie.empty()) headers.Add("Cookie", c.cookie);
    if (!c.acceptLanguage.empty()) headers.Add("Accept-Language", c.acceptLanguage);
    auto r = Req("GET", "/", headers);
    Through(h, r);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// Only a path on this site is accepted as the way back: one leading slash, no second one and no
// backslash. Browsers read //host as another site and treat a backslash like a slash, so checking
// the first character alone would not do.
TEST(SwitchLang, VisitorGetsACookieAndASafeWayBack) {
  Site site;
  struct Case {
    const char* back;
    const char* want;
  };
  const Case cases[] = {
      {"/ann/garden/-/tree?ref=main", "/ann/garden/-/tree?ref=main"},
      {"//evil.example/x", "/"},
      {"/a\\b", "/"},
      {"help", "/"},
      {"", "/"},
      {"https://evil.example/", "/"},
  };
  for (const auto& c : cases) {
    // Escaping keeps the question mark and equals sign of the target inside the back field; an
    // ampersand there would otherwise start a new field.
    auto w = site.Do("POST", "/-/lang", {}, "lang=DE&back=" + http::QueryEscape(c.back));
    EXPECT_EQ(w->Code(), 303) << c.back;
    EXPECT_EQ(w->SentHeaders().Get("Location"), c.want) << c.back;
    EXPECT_EQ(SetCookieOf(*w, "wendrix_lang"),
              "wendrix_lang=de; Path=/; Max-Age=31536000; HttpOnly; SameSite=Lax")
        << c.back;
  }
  // An unknown code is no error: the cookie is written with en, where 31536000 seconds would keep
  // a known choice for 365 days.
  auto odd = site.Do("POST", "/-/lang", {}, "lang=klingon&back=/");
  EXPECT_TRUE(SetCookieOf(*odd, "wendrix_lang").starts_with("wendrix_lang=en;"));
}

// Once signed in, the switch changes stored data and so needs the token of the session, which the
// visitor's version does without.
TEST(SwitchLang, SignedInSavesOnTheAccount) {
  Site site;
  auto s = site.SignIn("ann", base::Now() + hours(24));
  http::Headers cookie{{"Cookie", "wendrix_session=" + s.ID}};

  auto refused = site.Do("POST", "/-/lang", cookie, "lang=nl&back=/help");
  EXPECT_EQ(refused->Code(), 400);
  EXPECT_EQ(refused->Body(), "invalid form, reload the page\n");
  // Read back from the store to show that the refusal came before the save and not after it.
  EXPECT_EQ(store::UserByID(site.Store(), Ctx(), s.UserID)->Language, "en");

  auto w = site.Do("POST", "/-/lang", cookie, "lang=NL&back=/help&csrf=" + s.CSRF);
  EXPECT_EQ(w->Code(), 303);
  EXPECT_EQ(w->SentHeaders().Get("Location"), "/help");
  EXPECT_TRUE(w->SentHeaders().Values("Set-Cookie").empty()) << "no cookie and no notice";
  EXPECT_EQ(store::UserByID(site.Store(), Ctx(), s.UserID)->Language, "nl");
}

// The trigger fires only on updates of the language column, so other changes to the user still
// work. A failed save redirects like a good one, and the flash cookie alone tells the person about
// it.
TEST(SwitchLang, FailedSaveGoesBackWithTheError) {
  Site site;
  auto s = site.SignIn("ann", base::Now() + hours(24));
  ASSERT_TRUE(site.Store().Exec(Ctx(),
                                "CREATE TRIGGER refuse BEFORE UPDATE OF language ON users "
                                "BEGIN SELECT RAISE(ABORT, 'language refused'); END"));
  auto w = site.Do("POST", "/-/lang", {{"Cookie", "wendrix_session=" + s.ID}},
                   "lang=de&back=/settings&csrf=" + s.CSRF);
  EXPECT_EQ(w->Code(), 303);
  EXPECT_EQ(w->SentHeaders().Get("Location"), "/settings");
  // The database's own text stays in the log; the person reads the server's.
  auto r = Req("GET", "/settings", {{"Cookie", CookiesFrom(*w)}});
  EXPECT_EQ(flashVal(r, "wendrix_error"),
            "the server could not do this; the failure has been logged");
}

// The operation trims and lowercases the code, so the stored value is already in its normal form.
// An unknown code is saved as en and counts as success; only a failing store gives an error.
TEST(OpSetLanguage, NormalisesAndFailsWithStatus400) {
  Site site;
  auto s = site.SignIn("ann", base::Now() + hours(24));
  ASSERT_TRUE(opSetLanguage(site.srv, Ctx(), s.UserID, " FR "));
  EXPECT_EQ(store::UserByID(site.Store(), Ctx(), s.UserID)->Language, "fr");
  ASSERT_TRUE(opSetLanguage(site.srv, Ctx(), s.UserID, "tlh"));
  EXPECT_EQ(store::UserByID(site.Store(), Ctx(), s.UserID)->Language, "en")
      << "unknown is no error";

  // Installed after the successful saves, because this trigger refuses every update of a user.
  ASSERT_TRUE(site.Store().Exec(Ctx(),
                                "CREATE TRIGGER refuse BEFORE UPDATE ON users "
                                "BEGIN SELECT RAISE(ABORT, 'no'); END"));
  auto failed = opSetLanguage(site.srv, Ctx(), s.UserID, "de");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Status(), 400);
}

// 64 hex digits hold 32 bytes, or 256 bits, so two equal values in a row point to a broken source
// rather than to chance.
TEST(RandomState, SixtyFourHexDigitsEachTimeNew) {
  auto a = randomState();
  auto b = randomState();
  // Both results may carry an error, so they must be checked before they are dereferenced.
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 64u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace wendrix::server::testing
