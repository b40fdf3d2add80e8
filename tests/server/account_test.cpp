// The account page and its operations through the whole handler: the forms with the session's
// form token, what each operation accepts and refuses, who may act on which token or key, the
// token shown once, and the export.
#include "server/people/account.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "base/strings.h"
#include "server/core/errors.h"
#include "site.h"
#include "sshkey/sshkey.h"
#include "store/kinds.h"
#include "store/members.h"
#include "store/repos.h"
#include "store/secrets.h"
#include "store/sshkeys.h"
#include "store/tokens.h"
#include "store/users.h"

namespace wendrix::server::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kKeyA =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl";
// This key contains both "/" and "+". A raw "+" in a form body is read as a space, so the key only
// arrives whole when formEscape has encoded it.
constexpr std::string_view kKeyB =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBjd8fDmP4W0mu0s3RbrP1tsLPuXhzS/0ZDBoIzhvN+k";

// Percent-encodes each byte outside ASCII letters, digits, "-", "_" and ".", so "é" in UTF-8
// becomes "%C3%A9" and a newline "%0A". The loop variable is an unsigned char because std::isalnum
// is undefined for negative values other than EOF, and a negative char would print as more than
// two hex digits.
std::string formEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      out += base::Sprintf("%%%02X", static_cast<int>(c));
    }
  }
  return out;
}

// Signs in two users on one site and gives the tests the steps of a browser. A test calls post to
// send a form, hands the reply to follow to load the page behind the redirect, and then reads
// tokens or keys from the store to check what really changed.
class AccountPage : public ::testing::Test {
 protected:
  void SetUp() override {
    ann_ = site_.SignIn("ann", base::Now() + std::chrono::hours(24));
    bob_ = site_.SignIn("bob", base::Now() + std::chrono::hours(24));
  }

  // Builds the Cookie header with the session first. The extra cookies follow after "; ", and
  // without any there is no dangling separator.
  std::string cookie(const store::Session& s, const std::string& more = "") {
    std::string c = "wendrix_session=" + s.ID;
    if (!more.empty()) c += "; " + more;
    return c;
  }

  // Posts the form with the session's token; more is the rest of the URL-encoded body.
  std::unique_ptr<http::Recorder> post(const store::Session& s, const std::string& path,
                                       const std::string& more) {
    // The "&" is added only when there are more fields, so an empty rest leaves a body of just the
    // form token.
    return site_.Do("POST", path, {{"Cookie", cookie(s)}},
                    "csrf=" + s.CSRF + (more.empty() ? "" : "&" + more));
  }

  // The page that a form's redirect leads to, with the cookies it set.
  std::string follow(const store::Session& s, const http::Recorder& w) {
    // These are EXPECT checks because the function returns a string: the ASSERT macros leave with
    // a plain return and compile only in functions that return void.
    EXPECT_EQ(w.Code(), 303);
    EXPECT_EQ(w.SentHeaders().Get("Location"), "/settings");
    auto page = site_.Do("GET", "/settings", {{"Cookie", cookie(s, CookiesFrom(w))}});
    EXPECT_EQ(page->Code(), 200);
    return page->Body();
  }

  // A store error comes back as an empty list. A test that expects a token then fails on its size
  // check or in at(0).
  std::vector<store::TokenInfo> tokens(const store::Session& s) {
    return store::ListTokens(site_.Store(), Ctx(), s.UserID)
        .value_or(std::vector<store::TokenInfo>{});
  }
  std::vector<store::SSHKey> keys(const store::Session& s) {
    return store::ListSSHKeys(site_.Store(), Ctx(), s.UserID)
        .value_or(std::vector<store::SSHKey>{});
  }

  Site site_;
  store::Session ann_, bob_;
};

TEST_F(AccountPage, NeedsSignInAndTheFormToken) {
  auto page = site_.Do("GET", "/settings");
  EXPECT_EQ(page->Code(), 302);
  EXPECT_EQ(page->SentHeaders().Get("Location"), "/login");
  auto exported = site_.Do("GET", "/settings/export");
  EXPECT_EQ(exported->Code(), 302);
  // Without a session the visitor is sent to sign in before the missing form token matters, so the
  // answer is 302 and not 400.
  auto visitor = site_.Do("POST", "/settings/tokens", {}, "name=x");
  EXPECT_EQ(visitor->Code(), 302);
  // Ann's session with Bob's form token: the token must belong to the session that sends it. The
  // request is signed in, so it is refused with 400 and not redirected.
  auto forged = site_.Do("POST", "/settings/tokens", {{"Cookie", cookie(ann_)}},
                         "csrf=" + bob_.CSRF + "&name=x");
  EXPECT_EQ(forged->Code(), 400);
  EXPECT_THAT(forged->Body(), HasSubstr("form"));
  // Both accounts are checked, because a mix-up could have created the token for the owner of the
  // session or for the owner of the form token.
  EXPECT_TRUE(tokens(ann_).empty());
  EXPECT_TRUE(tokens(bob_).empty());
}

TEST_F(AccountPage, TokenIsShownOnceThroughASealedCookie) {
  // The reply to the form is a redirect, so the new token travels to the next page view in a
  // cookie. That cookie is limited to /settings and to two minutes, and scripts cannot read it.
  auto made = post(ann_, "/settings/tokens", "name=laptop");
  std::string set = SetCookieOf(*made, "wendrix_token_once");
  EXPECT_THAT(set, HasSubstr("Path=/settings"));
  EXPECT_THAT(set, HasSubstr("Max-Age=120"));
  EXPECT_THAT(set, HasSubstr("HttpOnly"));
  auto list = tokens(ann_);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Name, "laptop");
  // The form sent neither a scope nor an expiry: the scope falls back to "api" and the expiry
  // stays the zero time.
  EXPECT_EQ(list[0].Scopes, "api");
  EXPECT_TRUE(base::IsZero(list[0].ExpiresAt));
  // The cookie does not carry the token in the clear.
  EXPECT_THAT(set, Not(HasSubstr(list[0].Prefix)));

  // The sealed value may end in "=", which CookiesFrom takes for a cleared cookie.
  auto page = site_.Do(
      "GET", "/settings",
      {{"Cookie", cookie(ann_, CookiesFrom(*made) + "; " + set.substr(0, set.find(';')))}});
  ASSERT_EQ(page->Code(), 200);
  EXPECT_THAT(page->Body(), HasSubstr("Token created"));
  std::string body = page->Body();
  auto at = body.find("<code id=\"new-token\">");
  // The test must stop here when the marker is absent: npos + 21 wraps around to 20, and substr
  // would then cut text from the top of the page.
  ASSERT_NE(at, std::string::npos);
  // The opening tag is 21 characters long, so the token starts right behind it. The 67 characters
  // are "wx_" and 64 more.
  std::string token = body.substr(at + 21, 67);
  EXPECT_TRUE(token.starts_with(list[0].Prefix)) << token;
  // Looking the token up proves that the page shows the working token in full, not just text with
  // the right prefix.
  auto user = store::UserByToken(site_.Store(), Ctx(), token);
  ASSERT_TRUE(user) << user.error().Text();
  EXPECT_EQ(user->Username, "ann");
  // The view clears the cookie; without it the token is not shown again.
  std::string cleared = SetCookieOf(*page, "wendrix_token_once");
  EXPECT_THAT(cleared, HasSubstr("Max-Age=0"));
  EXPECT_THAT(cleared, HasSubstr("Path=/settings"));
  // This request leaves the token cookie out, as a browser does once Max-Age=0 has removed it.
  auto again = site_.Do("GET", "/settings", {{"Cookie", cookie(ann_)}});
  EXPECT_THAT(again->Body(), Not(HasSubstr("new-token")));
  // A cookie that does not open under the instance key shows nothing.
  auto forged =
      site_.Do("GET", "/settings",
               {{"Cookie", cookie(ann_, "wendrix_token_once=wx_" + std::string(64, 'a'))}});
  EXPECT_THAT(forged->Body(), Not(HasSubstr("new-token")));
}

TEST_F(AccountPage, FormsAcceptAndRefuse) {
  // The string has 80 characters but 160 bytes in UTF-8. It tells the two limits apart: token
  // names are counted in bytes and refuse it, display names are counted in characters and accept
  // it.
  const std::string accented80 = [] {
    std::string s;
    for (int i = 0; i < 80; ++i) s += "é";
    return s;
  }();
  // The path and body are posted as Ann, and shows is text that the settings page must contain
  // afterwards, for a success as well as for a refusal.
  struct Case {
    std::string name, path, body, shows;
  };
  // The cases run in this order on one account, and the checks after the loop depend on what the
  // accepted ones leave behind. In a form body "+" stands for a space, so "+++" is a name of three
  // blanks.
  const Case kCases[] = {
      {"token name of 80 bytes", "/settings/tokens", "name=" + std::string(80, 'n'),
       "Token created"},
      {"token name of 81 bytes", "/settings/tokens", "name=" + std::string(81, 'n'),
       "give the token a name"},
      {"blank token name", "/settings/tokens", "name=+++", "give the token a name"},
      {"80 accented letters are too many bytes for a token", "/settings/tokens",
       "name=" + formEscape(accented80), "give the token a name"},
      {"80 accented letters are a display name", "/settings/profile",
       "name=" + formEscape(accented80) + "&bio=", "Profile saved"},
      {"display name with a line break", "/settings/profile",
       "name=a%0Ab&bio=", "the display name is too long"},
      {"display name of 81 characters", "/settings/profile", "name=" + std::string(81, 'x'),
       "the display name is too long"},
      {"biography with line breaks", "/settings/profile", "name=Ann&bio=line%0Aline",
       "Profile saved"},
      {"biography of 281 characters", "/settings/profile", "name=Ann&bio=" + std::string(281, 'b'),
       "the bio is too long"},
      {"biography with NUL", "/settings/profile", "name=Ann&bio=a%00b",
       "the bio cannot contain a NUL character"},
      {"display name with NUL", "/settings/profile",
       "name=A%00n&bio=", "the display name cannot contain a NUL character"},
      {"not a key", "/settings/ssh", "name=k&key=hello", "that is not an OpenSSH public key"},
      {"revoke with a letter in the id", "/settings/tokens/delete", "id=1a", "token not found"},
      {"revoke with an empty id", "/settings/tokens/delete", "id=", "token not found"},
      {"remove a key that does not exist", "/settings/ssh/delete", "id=999", "key not found"},
  };
  for (const Case& c : kCases) {
    auto w = post(ann_, c.path, c.body);
    // A refused form also answers with a redirect to /settings and explains itself there, so
    // follow fits every case.
    EXPECT_THAT(follow(ann_, *w), HasSubstr(c.shows)) << c.name;
  }
  auto user = store::UserByID(site_.Store(), Ctx(), ann_.UserID);
  ASSERT_TRUE(user);
  // The biography with line breaks is the last accepted profile, and it replaced the accented name
  // with "Ann". The refused profiles after it must leave both fields alone; "%0A" has been stored
  // as a real newline.
  EXPECT_EQ(user->DisplayName, "Ann");
  EXPECT_EQ(user->Bio, "line\nline");
  // Of the token names only the one of 80 bytes was accepted.
  EXPECT_EQ(tokens(ann_).size(), 1u);
}

TEST_F(AccountPage, OthersTokensAndKeysAreOutOfReach) {
  // This sees only that a reply came back, not what it says. The at(0) calls below throw if the
  // token or the key was not stored.
  ASSERT_TRUE(post(bob_, "/settings/tokens", "name=bobs"));
  ASSERT_TRUE(post(bob_, "/settings/ssh", "name=&key=" + formEscape(kKeyA)));
  auto token = tokens(bob_).at(0);
  auto key = keys(bob_).at(0);
  // The form sent an empty name, and the key got this default instead.
  EXPECT_EQ(key.Name, "sleutel");

  auto revoke = post(ann_, "/settings/tokens/delete", "id=" + std::to_string(token.ID));
  // Another user's token gives the same message as an id that does not exist, so the answer does
  // not tell Ann that the id is in use.
  EXPECT_THAT(follow(ann_, *revoke), HasSubstr("token not found"));
  auto remove = post(ann_, "/settings/ssh/delete", "id=" + std::to_string(key.ID));
  EXPECT_THAT(follow(ann_, *remove), HasSubstr("key not found"));
  EXPECT_EQ(tokens(bob_).size(), 1u);
  EXPECT_EQ(keys(bob_).size(), 1u);
  // The same key for another user, or again for its owner, is refused.
  auto dup = post(ann_, "/settings/ssh", "name=mine&key=" + formEscape(kKeyA));
  EXPECT_THAT(follow(ann_, *dup), HasSubstr("this key is already registered"));
  auto dup2 = post(bob_, "/settings/ssh", "name=again&key=" + formEscape(kKeyA));
  EXPECT_THAT(follow(bob_, *dup2), HasSubstr("this key is already registered"));

  // The ids are the ones Ann was refused with. That they work for Bob shows that the refusals were
  // about the owner and not about the ids.
  auto own = post(bob_, "/settings/tokens/delete", "id=" + std::to_string(token.ID));
  EXPECT_THAT(follow(bob_, *own), HasSubstr("Token revoked"));
  auto ownKey = post(bob_, "/settings/ssh/delete", "id=" + std::to_string(key.ID));
  EXPECT_THAT(follow(bob_, *ownKey), HasSubstr("Key removed"));
  EXPECT_TRUE(tokens(bob_).empty());
  EXPECT_TRUE(keys(bob_).empty());
}

TEST_F(AccountPage, KeyTextIsTrimmedAndStoredWithoutComment) {
  auto w = post(ann_, "/settings/ssh",
                "name=work&key=" + formEscape("\n\n  " + std::string(kKeyB) + " ann@laptop \n\n"));
  EXPECT_THAT(follow(ann_, *w), HasSubstr("Key added"));
  auto list = keys(ann_);
  ASSERT_EQ(list.size(), 1u);
  // The blank lines, the indentation and the trailing "ann@laptop" are gone; what is stored is the
  // key type and the base64 text, nothing more.
  EXPECT_EQ(list[0].PublicKey, kKeyB);
  EXPECT_EQ(list[0].Name, "work");
  auto parsed = sshkey::ParseAuthorizedKey(kKeyB);
  ASSERT_TRUE(parsed);
  // The expected fingerprint is computed from the key text by the parser, so the stored one must
  // belong to this very key.
  EXPECT_EQ(list[0].Fingerprint, parsed->Fingerprint);
}

TEST_F(AccountPage, LanguageIsStoredNormalisedAndAnnouncedInIt) {
  struct Case {
    std::string name, sent, stored, notice;
  };
  // The order matters: the first case leaves "de" in the account, so the "en" of the second shows
  // that an unknown language falls back to English and does not keep the earlier choice. Each
  // notice is already in the language just stored.
  const Case kCases[] = {
      {"capitals", "DE", "de", "Sprache gespeichert"},
      {"outside the list", "tlh", "en", "Language saved"},
  };
  for (const Case& c : kCases) {
    auto w = post(ann_, "/settings/language", "language=" + c.sent);
    EXPECT_EQ(w->Code(), 303) << c.name;
    auto user = store::UserByID(site_.Store(), Ctx(), ann_.UserID);
    EXPECT_EQ(user->Language, c.stored) << c.name;
    // The cookies of the reply are put into a new request and the notice is read from there, so no
    // second page has to be loaded.
    EXPECT_THAT(
        flashVal(http::Request::Make("GET", "/", {{"Cookie", CookiesFrom(*w)}}), kNoticeCookie),
        HasSubstr(c.notice))
        << c.name;
  }
}

TEST_F(AccountPage, ExportListsTheAccountWithoutSecretsItMayNotShow) {
  auto empty = site_.Do("GET", "/settings/export", {{"Cookie", cookie(bob_)}});
  ASSERT_EQ(empty->Code(), 200);
  EXPECT_EQ(empty->SentHeaders().Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(empty->SentHeaders().Get("Content-Disposition"),
            "attachment; filename=\"wendrix-export.json\"");
  auto bare = nlohmann::json::parse(empty->Body());
  // Bob has no tokens, keys or secrets. Such lists are exported as null and not as an empty array,
  // which a reader of the export has to expect.
  EXPECT_TRUE(bare["tokens"].is_null());
  EXPECT_TRUE(bare["ssh_keys"].is_null());
  EXPECT_TRUE(bare["secrets"].is_null());
  EXPECT_EQ(bare["account"]["username"], "bob");

  store::Store& st = site_.Store();
  auto own = store::CreateRepo(st, Ctx(), store::RepoOwner::kUser, ann_.UserID, "garden", "",
                               "main", "private");
  ASSERT_TRUE(own) << own.error().Text();
  auto other = store::CreateRepo(st, Ctx(), store::RepoOwner::kUser, bob_.UserID, "shed", "",
                                 "main", "private");
  ASSERT_TRUE(other);
  // Ann becomes a developer in Bob's repository. Membership alone must not bring its secrets into
  // her export.
  ASSERT_TRUE(store::SetMember(st, Ctx(), store::ScopeKind::kRepo, other->ID, "ann", "developer"));
  // The value holds "<", "&" and ">" to show below that they are escaped in the raw text and come
  // back unchanged after parsing.
  ASSERT_TRUE(store::CreateSecret(st, Ctx(), store::ScopeKind::kRepo, own->ID, "DEPLOY", "v<&>1",
                                  true, store::SecretKind::kVisible));
  ASSERT_TRUE(store::CreateSecret(st, Ctx(), store::ScopeKind::kRepo, own->ID, "HIDDEN", "never",
                                  false, store::SecretKind::kWriteOnly));
  ASSERT_TRUE(store::CreateSecret(st, Ctx(), store::ScopeKind::kRepo, other->ID, "BOBS", "bobs",
                                  false, store::SecretKind::kVisible));
  ASSERT_TRUE(post(ann_, "/settings/tokens", "name=laptop"));

  auto w = site_.Do("GET", "/settings/export", {{"Cookie", cookie(ann_)}});
  ASSERT_EQ(w->Code(), 200);
  // Secret values in it: no browser or proxy may keep a copy.
  EXPECT_EQ(w->SentHeaders().Get("Cache-Control"), "no-store");
  const std::string& body = w->Body();
  EXPECT_TRUE(body.ends_with("}\n"));
  EXPECT_THAT(body, HasSubstr("v\\u003c\\u0026\\u003e1"));
  EXPECT_THAT(body, Not(HasSubstr("never")));
  // The search is case-sensitive and finds the value "bobs" but not the name "BOBS"; the count of
  // two secrets below rules out the name as well.
  EXPECT_THAT(body, Not(HasSubstr("bobs")));
  // The members in sorted key order, two spaces per level.
  EXPECT_LT(body.find("\"account\""), body.find("\"exported_at\""));
  EXPECT_LT(body.find("\"exported_at\""), body.find("\"secrets\""));
  EXPECT_LT(body.find("\"ssh_keys\""), body.find("\"tokens\""));
  EXPECT_THAT(body, HasSubstr("\n  \"account\": {\n    \"avatar_url\""));
  auto doc = nlohmann::json::parse(body);
  ASSERT_EQ(doc["secrets"].size(), 2u);
  EXPECT_EQ(doc["secrets"][0]["scope"], "repo:ann/garden");
  EXPECT_EQ(doc["secrets"][0]["name"], "DEPLOY");
  EXPECT_EQ(doc["secrets"][0]["value"], "v<&>1");
  EXPECT_EQ(doc["secrets"][1]["name"], "HIDDEN");
  // A write-only secret is listed by name, with an empty value in place of its content.
  EXPECT_EQ(doc["secrets"][1]["value"], "");
  ASSERT_EQ(doc["tokens"].size(), 1u);
  // A token that was never used is exported with the zero time, year 1, and not with null.
  EXPECT_EQ(doc["tokens"][0]["LastUsedAt"], "0001-01-01T00:00:00Z");
  // The count makes a new field in the token export fail here, so that exposing it is a deliberate
  // step. The next check refuses a member whose name ends in "Token".
  EXPECT_EQ(doc["tokens"][0].size(), 7u);
  EXPECT_THAT(doc["tokens"][0].dump(), Not(HasSubstr("Token\"")));
}

TEST(AccountOps, IssueTokenChecksScopesAndExpiry) {
  Site site;
  auto s = site.SignIn("cy", base::Now() + std::chrono::hours(1));
  auto user = store::UserByID(site.Store(), Ctx(), s.UserID);
  ASSERT_TRUE(user);
  struct Case {
    std::string name;
    std::vector<std::string> scopes;
    base::Time expires;
    int status;  // 0: issued.
    std::string stored;
  };
  // Scopes are trimmed, blanks dropped, duplicates merged and the rest sorted and joined: "
  // read_api", "read_repository", "read_api" and "" become "read_api,read_repository". An empty
  // list becomes "api", and the zero time asks for no expiry, so it does not count as being in the
  // past.
  const Case kCases[] = {
      {"no scopes", {}, {}, 0, "api"},
      {"sorted and deduplicated",
       {" read_api", "read_repository", "read_api", ""},
       {},
       0,
       "read_api,read_repository"},
      {"unknown scope", {"admin"}, {}, 400, ""},
      {"expiry in the past", {}, base::Now() - std::chrono::hours(1), 400, ""},
      {"expiry ahead", {}, base::Now() + std::chrono::hours(1), 0, "api"},
  };
  for (const Case& c : kCases) {
    auto got = opIssueToken(site.srv, Ctx(), "t", c.scopes, *user, c.expires);
    if (c.status == 0) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
      EXPECT_EQ(got->Info.Scopes, c.stored) << c.name;
      EXPECT_TRUE(got->Token.starts_with("wx_")) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(statusOf(got.error()), c.status) << c.name;
    }
  }
  // No token with this id was issued in the test, so the operation reports 404 where the page
  // would show its "token not found" text.
  auto missing = opRevokeToken(site.srv, Ctx(), 12345, *user);
  ASSERT_FALSE(missing);
  EXPECT_EQ(statusOf(missing.error()), 404);
}

// Only plain digits that fit the number are read as an id. A sign, a space, a letter or a value
// too large for 64 bits gives 0 as a whole; "4a" does not become 4.
TEST(AccountOps, FormIDs) {
  EXPECT_EQ(formID("42"), 42);
  EXPECT_EQ(formID(""), 0);
  EXPECT_EQ(formID("4a"), 0);
  EXPECT_EQ(formID("-4"), 0);
  EXPECT_EQ(formID(" 4"), 0);
  EXPECT_EQ(formID("99999999999999999999999"), 0);
}

}  // namespace
}  // namespace wendrix::server::testing
