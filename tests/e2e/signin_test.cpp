// Sign-in end to end: the real wendrix serve in each sign-in mode against the doubles of the
// account server and of an Entra ID tenant, driven by curl with a cookie jar (and, once, by
// headless Chromium). Signing in sets the session cookie, signing out ends it; the first user
// administers the installation, the second does not; a forged state, a replayed code and
// every kind of wrong ID token are refused with no session.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <map>

#include "base/crypto.h"
#include "base/exec.h"
#include "base/files.h"
#include "base/strings.h"
#include "http/form.h"
#include "logo/logo.h"
#include "support/account_double.h"
#include "support/browser.h"
#include "support/entra_double.h"
#include "support/serveproc.h"
#include "support/testutil.h"

namespace wendrix {
namespace {

using testing::AccountServerDouble;
using testing::EntraTenantDouble;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Running;
using Tamper = EntraTenantDouble::Tamper;

// One HTTP exchange as curl saw it (redirects are not followed).
struct Reply {
  int code = 0;
  std::map<std::string, std::string> headers;  // Lower-case names, last value wins.
  std::vector<std::string> cookies;            // Set-Cookie lines.
  std::string body;
  std::string location() const {
    auto it = headers.find("location");
    return it == headers.end() ? "" : it->second;
  }
  std::string cookie(const std::string& name) const {
    for (const auto& c : cookies)
      if (c.starts_with(name + "=")) return c;
    return "";
  }
};

// A browser's cookie store: curl with a jar file.
class Browser {
 public:
  Reply Get(const std::string& url) { return run(url, ""); }
  Reply Post(const std::string& url, const std::string& form) { return run(url, form, true); }
  // The jar's value of a cookie ("" when absent). curl does not always drop a cookie that an
  // answer expires while it adds others, so tests read removals from the answers instead.
  std::string Cookie(const std::string& name) {
    auto jar = base::ReadFile(dir_.Sub("jar"));
    if (!jar) return "";
    for (const auto& line : base::Split(*jar, "\n")) {
      auto f = base::Split(line, "\t");
      if (f.size() == 7 && f[5] == name) return f[6];
    }
    return "";
  }

 private:
  Reply run(const std::string& url, const std::string& form, bool post = false) {
    base::Command cmd;
    cmd.argv = {"curl",       "-sS",
                "--max-time", "300",
                "-b",         dir_.Sub("jar"),
                "-c",         dir_.Sub("jar"),
                "-D",         dir_.Sub("head"),
                "-o",         dir_.Sub("body"),
                "-w",         "%{http_code}"};
    if (post) {
      cmd.argv.push_back("--data-raw");
      cmd.argv.push_back(form);
    }
    cmd.argv.push_back(url);
    Reply r;
    auto out = base::Run(base::Context::Background(), cmd);
    if (!out || !out->ok()) {
      ADD_FAILURE() << "curl " << url << ": " << (out ? out->err : out.error().Text());
      return r;
    }
    r.code = std::stoi(out->out);
    r.body = base::ReadFile(dir_.Sub("body")).value_or("");
    for (const auto& line : base::Split(base::ReadFile(dir_.Sub("head")).value_or(""), "\n")) {
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = base::ToLower(line.substr(0, colon));
      std::string value = base::Trim(line.substr(colon + 1));
      if (name == "set-cookie") r.cookies.push_back(value);
      r.headers[name] = value;
    }
    return r;
  }
  testing::TempDir dir_;
};

std::string htmlUnescape(std::string s) {
  for (auto [from, to] : {std::pair{"&quot;", "\""},
                          {"&#34;", "\""},
                          {"&#39;", "'"},
                          {"&lt;", "<"},
                          {"&gt;", ">"},
                          {"&amp;", "&"}}) {
    s = base::ReplaceAll(s, from, to);
  }
  return s;
}

// The text between the first `before` at or after `from` and the next double quote.
std::string attrAfter(const std::string& html, const std::string& before, std::size_t& from) {
  std::size_t at = html.find(before, from);
  if (at == std::string::npos) {
    from = std::string::npos;
    return "";
  }
  at += before.size();
  std::size_t end = html.find('"', at);
  from = end;
  return htmlUnescape(html.substr(at, end - at));
}

// Submits a double's consent page as a person would: its hidden fields, the user, Allow.
Reply approve(Browser& b, const std::string& origin, const Reply& page, const std::string& user,
              bool deny = false) {
  std::size_t pos = 0;
  std::string action = attrAfter(page.body, "action=\"", pos);
  EXPECT_FALSE(action.empty()) << page.body;
  http::Values form;
  for (pos = 0;;) {
    std::string name = attrAfter(page.body, "type=\"hidden\" name=\"", pos);
    if (pos == std::string::npos) break;
    form.Set(name, attrAfter(page.body, "value=\"", pos));
  }
  form.Set("user", user);
  if (deny) form.Set("deny", "1");
  return b.Post(origin + action, form.Encode());
}

// The query of a URL as values.
http::Values queryOf(const std::string& url) {
  auto q = http::ParseQuery(url.substr(url.find('?') + 1));
  return q ? *q : http::Values();
}

std::string sql(const std::string& db, const std::string& query) {
  base::Command cmd;
  cmd.argv = {"sqlite3", "-readonly", db, query};
  auto out = base::Run(base::Context::Background(), cmd);
  EXPECT_TRUE(out && out->ok()) << (out ? out->err : out.error().Text());
  return out ? base::Trim(out->out) : "";
}

// A wendrix serve in one sign-in mode, on a free loopback port.
class SignInSite {
 public:
  explicit SignInSite(const std::string& auth_yaml) {
    config_ = dir_.Write("config.yml",
                         "base_url: " + url("") + "\nlisten: 127.0.0.1:" + std::to_string(port_) +
                             "\nstate_path: " + dir_.Sub("state") +
                             "\nstorage_path: " + dir_.Sub("storage") + "\nauth:\n" + auth_yaml);
    (void)base::MakeDirs(dir_.Sub("storage"), 0755);
    srv_ = Running::Start({testing::WendrixBinary(), "serve", "--config", config_},
                          base::Env::FromProcess());
    EXPECT_TRUE(srv_);
    bool up = testing::WaitFor([&] { return testing::PortAnswers(port_); });
    EXPECT_TRUE(up) << (srv_ ? srv_->Out() + srv_->Err() : "");
  }
  ~SignInSite() {
    if (!srv_) return;
    srv_->Signal(SIGTERM);
    (void)srv_->WaitExit(std::chrono::seconds(20));
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::string db() const { return dir_.Sub("state/wendrix.db"); }
  std::string Log() const { return srv_ ? srv_->Out() + srv_->Err() : ""; }
  // instance_admin and auth_admin of a user, "" when absent.
  std::string Flags(const std::string& name) const {
    return sql(db(), "select instance_admin || ',' || auth_admin from users where username = '" +
                         name + "'");
  }
  int Sessions() const { return std::stoi(sql(db(), "select count(*) from sessions")); }
  // The form token of the session behind a cookie value.
  std::string CSRF(const std::string& session_id) const {
    return sql(db(), "select csrf from sessions where id = '" + base::Sha256Hex(session_id) + "'");
  }

 private:
  testing::TempDir dir_;
  int port_ = testing::FreePort();
  std::string config_;
  std::unique_ptr<Running> srv_;
};

// The redirect-based sign-in through a double's consent page. Returns the callback's reply.
Reply signInThrough(Browser& b, const SignInSite& site, const std::string& origin,
                    const std::string& user, std::string* callback_url = nullptr) {
  Reply login = b.Get(site.url("/login"));
  EXPECT_EQ(login.code, 302);
  EXPECT_TRUE(login.location().starts_with(origin)) << login.location();
  EXPECT_FALSE(b.Cookie("wendrix_oauth_state").empty());
  Reply page = b.Get(login.location());
  EXPECT_EQ(page.code, 200);
  EXPECT_THAT(page.body, HasSubstr("Allow"));
  Reply approved = approve(b, origin, page, user);
  EXPECT_EQ(approved.code, 302);
  EXPECT_TRUE(approved.location().starts_with(site.url("/auth/callback?"))) << approved.location();
  if (callback_url) *callback_url = approved.location();
  return b.Get(approved.location());
}

// What every successful sign-in shows.
void expectSignedIn(Browser& b, const SignInSite& site, const Reply& cb, const std::string& name,
                    bool attempt = true) {
  ASSERT_EQ(cb.code, 303) << cb.body << site.Log();
  EXPECT_EQ(cb.location(), "/");
  std::string cookie = cb.cookie("wendrix_session");
  EXPECT_THAT(cookie, HasSubstr("Path=/"));
  EXPECT_THAT(cookie, HasSubstr("HttpOnly"));
  EXPECT_THAT(cookie, HasSubstr("SameSite=Lax"));
  EXPECT_THAT(cookie, HasSubstr("Expires="));
  EXPECT_THAT(cb.cookie("wendrix_notice"), HasSubstr("Welcome%2C+" + name));
  // The attempt's cookies are removed (development mode makes none).
  for (const char* name : {"wendrix_oauth_state", "wendrix_oauth_nonce", "wendrix_oauth_pkce"}) {
    if (!attempt) break;
    EXPECT_THAT(cb.cookie(name), HasSubstr("Max-Age=0")) << name;
  }
  // Signed in: the sign-in page sends the visitor home.
  Reply again = b.Get(site.url("/login"));
  EXPECT_EQ(again.code, 302);
  EXPECT_EQ(again.location(), "/");
}

// A callback that must not sign anybody in.
void expectRefused(Browser& b, const SignInSite& site, const Reply& cb, int sessions_before) {
  EXPECT_EQ(cb.cookie("wendrix_session"), "");
  EXPECT_EQ(b.Cookie("wendrix_session"), "");
  EXPECT_EQ(site.Sessions(), sessions_before);
}

void signOut(Browser& b, const SignInSite& site, bool dev = false) {
  std::string id = b.Cookie("wendrix_session");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(b.Post(site.url("/logout"), "csrf=wrong").code, 400);
  int before = site.Sessions();
  Reply out = b.Post(site.url("/logout"), "csrf=" + site.CSRF(id));
  EXPECT_EQ(out.code, 303);
  EXPECT_EQ(out.location(), "/");
  EXPECT_THAT(out.cookie("wendrix_session"), HasSubstr("Max-Age=0"));
  EXPECT_EQ(site.Sessions(), before - 1);
  // Signed out: the sign-in page starts a new attempt again (in development mode it signs in
  // afresh at once).
  Reply login = b.Get(site.url("/login"));
  if (dev) {
    EXPECT_EQ(login.code, 303);
  } else {
    EXPECT_EQ(login.code, 302);
    EXPECT_NE(login.location(), "/");
  }
}

class AccountServerSignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = AccountServerDouble::Start("wx-e2e", "e2e-secret");
    ASSERT_TRUE(d) << d.error().Text();
    acct_ = std::move(*d);
    acct_->AddUser({501, "ann", "", false, true});
    acct_->AddUser({502, "Bob", "", true, true});
    site_ = std::make_unique<SignInSite>("  mode: oauth\n  base_url: " + acct_->BaseURL() +
                                         "\n  client_id: wx-e2e\n  client_secret: e2e-secret\n");
  }
  std::unique_ptr<AccountServerDouble> acct_;
  std::unique_ptr<SignInSite> site_;
};

TEST_F(AccountServerSignIn, SignInAndOutFirstUserAdministers) {
  Browser ann, bob;
  expectSignedIn(ann, *site_, signInThrough(ann, *site_, acct_->BaseURL(), "ann"), "ann");
  expectSignedIn(bob, *site_, signInThrough(bob, *site_, acct_->BaseURL(), "Bob"), "bob");
  EXPECT_EQ(site_->Flags("ann"), "1,0");  // First user: installation administrator.
  EXPECT_EQ(site_->Flags("bob"), "0,1");  // The provider's administrator only.
  signOut(ann, *site_);
  // The account server's session ended too.
  bool logged_out = false;
  for (const auto& r : acct_->Requests()) logged_out |= r.path == "/api/logout";
  EXPECT_TRUE(logged_out);
  // Bob stays signed in.
  EXPECT_EQ(bob.Get(site_->url("/login")).location(), "/");
}

TEST_F(AccountServerSignIn, ForgedStateReplayedCodeAndDenialAreRefused) {
  // A forged state: the callback carries a state this browser never got.
  Browser mallory;
  Reply login = mallory.Get(site_->url("/login"));
  ASSERT_EQ(login.code, 302);
  std::string code = acct_->IssueCode("ann", site_->url("/auth/callback"));
  Reply forged = mallory.Get(site_->url("/auth/callback?code=" + code + "&state=forged"));
  EXPECT_EQ(forged.code, 400);
  EXPECT_EQ(forged.body, "invalid sign-in state\n");
  expectRefused(mallory, *site_, forged, 0);

  // A replayed code: a code already traded for a session is good for nothing else.
  Browser ann;
  std::string used;
  expectSignedIn(ann, *site_, signInThrough(ann, *site_, acct_->BaseURL(), "ann", &used), "ann");
  Browser replay;
  Reply fresh = replay.Get(site_->url("/login"));
  std::string state = queryOf(fresh.location()).Get("state");
  Reply again = replay.Get(
      site_->url("/auth/callback?code=" + queryOf(used).Get("code") + "&state=" + state));
  EXPECT_EQ(again.code, 303);
  EXPECT_EQ(again.location(), "/");
  EXPECT_THAT(again.cookie("wendrix_error"), HasSubstr("=Sign-in+failed"));
  expectRefused(replay, *site_, again, 1);
  EXPECT_THAT(site_->Log(), HasSubstr("invalid_grant"));

  // The person says no at the consent page.
  Browser shy;
  Reply page = shy.Get(shy.Get(site_->url("/login")).location());
  Reply denied = shy.Get(approve(shy, acct_->BaseURL(), page, "ann", /*deny=*/true).location());
  EXPECT_EQ(denied.code, 303);
  EXPECT_EQ(denied.location(), "/login");
  EXPECT_THAT(denied.cookie("wendrix_error"), HasSubstr("Sign-in+failed%3A+access_denied"));
  expectRefused(shy, *site_, denied, 1);
}

class EntraSignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = EntraTenantDouble::Start("tenant-e2e", "wx-app", "app-secret");
    ASSERT_TRUE(d) << d.error().Text();
    tenant_ = std::move(*d);
    logo::Image img{700, 350, std::vector<std::uint8_t>(700 * 350 * 4, 180)};
    tenant_->AddUser({"oid-ann", "ann@tenant.example", "Ann", "", *logo::EncodePNG(img)});
    tenant_->AddUser({"oid-bob", "bob@tenant.example", "Bob", "", ""});
    site_ = std::make_unique<SignInSite>(
        "  mode: entra\n  tenant_id: tenant-e2e\n  client_id: wx-app\n"
        "  client_secret: app-secret\n  issuer: " +
        tenant_->Issuer() + "\n");
  }
  std::unique_ptr<EntraTenantDouble> tenant_;
  std::unique_ptr<SignInSite> site_;
};

TEST_F(EntraSignIn, SignInWithPhotoAndOut) {
  Browser ann, bob;
  expectSignedIn(ann, *site_, signInThrough(ann, *site_, tenant_->Origin(), "ann@tenant.example"),
                 "ann");
  expectSignedIn(bob, *site_, signInThrough(bob, *site_, tenant_->Origin(), "bob@tenant.example"),
                 "bob");
  EXPECT_EQ(site_->Flags("ann"), "1,0");
  EXPECT_EQ(site_->Flags("bob"), "0,0");
  // Ann's profile photo is stored, fitted, and served as her avatar; Bob has none.
  Reply pic = bob.Get(site_->url("/users/ann/avatar"));
  ASSERT_EQ(pic.code, 200);
  EXPECT_EQ(pic.headers["content-type"], "image/png");
  auto img = logo::Decode(pic.body);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->width, 512);
  EXPECT_EQ(bob.Get(site_->url("/users/bob/avatar")).code, 404);
  signOut(ann, *site_);
}

TEST_F(EntraSignIn, WrongTokensForgedStateAndReplayedCodeAreRefused) {
  struct Case {
    Tamper tamper;
    const char* logged;
  };
  const Case kCases[] = {
      {Tamper::kAudience, "auth: ongeldige audience"},
      {Tamper::kIssuer, "auth: ongeldige issuer"},
      {Tamper::kNonce, "auth: ongeldige nonce"},
      {Tamper::kSignature, "auth: jwt-handtekening ongeldig"},
      {Tamper::kExpired, "auth: id_token verlopen of mist exp"},
  };
  for (const auto& c : kCases) {
    tenant_->SetTamper(c.tamper);
    Browser b;
    Reply cb = signInThrough(b, *site_, tenant_->Origin(), "ann@tenant.example");
    EXPECT_EQ(cb.code, 303) << c.logged;
    EXPECT_EQ(cb.location(), "/") << c.logged;
    EXPECT_THAT(cb.cookie("wendrix_error"), HasSubstr("=Sign-in+failed;")) << c.logged;
    expectRefused(b, *site_, cb, 0);
    EXPECT_TRUE(testing::WaitFor([&] { return site_->Log().find(c.logged) != std::string::npos; }))
        << c.logged;
  }
  EXPECT_EQ(site_->Flags("ann"), "");  // Nobody was recorded.
  // The reasons are in the log, the tokens are not.
  EXPECT_THAT(site_->Log(), Not(HasSubstr("eyJ")));

  tenant_->SetTamper(Tamper::kNone);
  Browser mallory;
  ASSERT_EQ(mallory.Get(site_->url("/login")).code, 302);
  Reply forged = mallory.Get(site_->url("/auth/callback?code=x&state=forged"));
  EXPECT_EQ(forged.code, 400);
  EXPECT_EQ(forged.body, "invalid sign-in state\n");
  expectRefused(mallory, *site_, forged, 0);

  Browser ann, replay;
  std::string used;
  expectSignedIn(ann, *site_,
                 signInThrough(ann, *site_, tenant_->Origin(), "ann@tenant.example", &used), "ann");
  std::string state = queryOf(replay.Get(site_->url("/login")).location()).Get("state");
  Reply again = replay.Get(
      site_->url("/auth/callback?code=" + queryOf(used).Get("code") + "&state=" + state));
  EXPECT_THAT(again.cookie("wendrix_error"), HasSubstr("=Sign-in+failed"));
  expectRefused(replay, *site_, again, 1);
}

TEST(DevSignIn, SignsInAtOnceAndOut) {
  SignInSite site("  mode: dev\n  dev_user: rix\n");
  Browser b;
  EXPECT_EQ(b.Get(site.url("/auth/callback?code=dev&state=x")).code, 404);
  Reply in = b.Get(site.url("/login"));
  expectSignedIn(b, site, in, "rix", /*attempt=*/false);
  EXPECT_EQ(site.Flags("rix"), "1,0");
  signOut(b, site, /*dev=*/true);
}

// In a real browser: the sign-in link leads through the consent page back to a signed-in
// page, shown in a screenshot.
TEST_F(AccountServerSignIn, InHeadlessChromium) {
  if (!testing::HaveChromium()) GTEST_SKIP() << "chromium is not installed";
  auto browser = testing::Browser::Start();
  ASSERT_TRUE(browser) << browser.error().Text();
  auto& br = **browser;
  ASSERT_TRUE(br.Load(site_->url("/login")));
  auto title = br.Eval("document.title");
  ASSERT_TRUE(title);
  EXPECT_THAT(*title, HasSubstr("Account server"));  // The double's consent page.
  auto after = br.Click("#allow");
  ASSERT_TRUE(after) << after.error().Text();
  auto where = br.Eval("location.href");
  ASSERT_TRUE(where);
  EXPECT_EQ(*where, "\"" + site_->url("/") + "\"");
  // Signed in: asking for the sign-in page again leads home, not to the account server.
  auto next = br.Eval("fetch('/login').then(r => r.url)");
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, "\"" + site_->url("/") + "\"");
  EXPECT_EQ(site_->Flags("ann"), "1,0");
  auto shot = br.CapturePNG();
  ASSERT_TRUE(shot) << shot.error().Text();
  EXPECT_GT(shot->size(), 100u);
  EXPECT_TRUE(shot->starts_with("\x89PNG\r\n\x1a\n"));
  auto decoded = logo::Decode(*shot);
  ASSERT_TRUE(decoded);
  EXPECT_GT(decoded->width, 0);
  // Kept beside the test for a person to look at.
  (void)base::WriteFileAtomic("signin-chromium.png", *shot, 0644);
}

}  // namespace
}  // namespace wendrix
