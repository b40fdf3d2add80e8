// The account page and the account operations.
#include "server/people/account.h"

#include <string>
#include <utility>
#include <vector>

#include "access/scopes.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "http/request.h"
#include "http/response.h"
#include "secretbox/secretbox.h"
#include "server/core/answer.h"
#include "server/core/cookies.h"
#include "server/core/drafts.h"
#include "server/core/errors.h"
#include "server/core/lang.h"
#include "server/core/server.h"
#include "server/core/view.h"
#include "server/people/people_area.h"
#include "sshkey/sshkey.h"
#include "store/sshkeys.h"
#include "store/store.h"

namespace wendrix::server {

namespace {

// Serves the settings page, runs the forms posted from it and holds the account operations that
// the JSON API calls too. A form handler first goes through formUser, which checks sign-in and
// then the form token, and afterwards ends in a redirect to the page with either a notice or an
// error text. The op functions know nothing of pages: they call the store and turn its refusals
// into errors with an HTTP status. A new token travels from its form to the next page view in a
// sealed cookie, because a redirect lies between the two.
constexpr std::string_view kSettings = "/settings";
// Two minutes bound the life of a token cookie that no page view has picked up.
constexpr int kTokenOnceSeconds = 120;
// Both limits count code points, not bytes: cleanProfile measures with RuneCount, so "é" uses one
// place although UTF-8 stores it in two bytes.
constexpr std::size_t kNameMax = store::kDisplayNameMax;
constexpr std::size_t kBioMax = store::kBioMax;

// The one-shot cookie holds the token sealed with the instance key, so the browser's store
// never keeps a usable token in the clear.
void setTokenOnce(Server& srv, http::ResponseWriter& w, std::string_view token) {
  auto sealed = secretbox::SealText(srv.Store->key(), token);
  if (!sealed) {
    if (srv.Log) srv.Log->Error("token cookie", {base::ErrAttr(sealed.error())});
    return;
  }
  // The path keeps the browser from sending the cookie outside the settings address. takeTokenOnce
  // has to clear it with the same path, since browsers tell cookies apart by name and path.
  writeCookie(srv, w, kTokenOnceCookie, *sealed, {.max_age = kTokenOnceSeconds}, kSettings);
}

// The token of the one-shot cookie, cleared in this answer; empty when there is none or it does
// not open under the instance key.
std::string takeTokenOnce(Server& srv, http::ResponseWriter& w, const http::Request& r) {
  std::string sealed = cookieVal(r, kTokenOnceCookie);
  if (sealed.empty()) return "";
  // Cleared before the attempt to open it, so a cookie that does not open is removed as well and a
  // reload shows no token.
  writeCookie(srv, w, kTokenOnceCookie, "", {.max_age = 0}, kSettings);
  auto token = secretbox::OpenText(srv.Store->key(), sealed);
  return token ? *token : "";
}

// Holds no token text; the plain token reaches the page only as "NewToken", out of the one-shot
// cookie.
tmpl::Value tokenValue(const store::TokenInfo& t) {
  return tmpl::Value(tmpl::Map{{"ID", t.ID},
                               {"Name", t.Name},
                               {"Prefix", t.Prefix},
                               {"Scopes", t.Scopes},
                               {"CreatedAt", t.CreatedAt},
                               {"LastUsedAt", t.LastUsedAt},
                               {"ExpiresAt", t.ExpiresAt}});
}

tmpl::Value keyValue(const store::SSHKey& k) {
  return tmpl::Value(tmpl::Map{{"ID", k.ID},
                               {"Name", k.Name},
                               {"PublicKey", k.PublicKey},
                               {"Fingerprint", k.Fingerprint},
                               {"CreatedAt", k.CreatedAt}});
}

// The end of every account form once sign-in and form token passed: back to the page with the
// notice, or with the error's text.
void back(Server& srv, http::ResponseWriter& w, http::Request& r, const Status& done,
          std::string notice) {
  // Exactly one of the two texts is filled: the notice on success, the error otherwise.
  if (done) return srv.redirect(w, r, kSettings, notice, "");
  srv.redirect(w, r, kSettings, "", formError(srv, r, done.error()));
}

// The signed-in user of a form with a valid form token; otherwise the request was answered.
std::optional<store::User> formUser(http::ResponseWriter& w, http::Request& r) {
  // Sign-in comes before the form token. On a failed check the response is already written, so
  // callers must return without writing anything more.
  auto user = loginRequired(w, r);
  if (!user) return std::nullopt;
  if (!csrfOK(w, r)) return std::nullopt;
  return user;
}

}  // namespace

// Digits only, with no sign or blanks: "42" gives 4, then 42, while "-1", "4 2" and "" give 0. The
// delete forms pass that 0 on as an id and rely on the store finding no such row.
std::int64_t formID(std::string_view text) {
  // Eighteen digits reach at most 999999999999999999, which fits in 64 signed bits, so the sum
  // below cannot overflow. Longer text is refused even when it is padded with zeros.
  if (text.empty() || text.size() > 18) return 0;
  std::int64_t id = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    id = id * 10 + (c - '0');
  }
  return id;
}

Result<store::IssuedToken> opIssueToken(Server& srv, const base::Context& ctx,
                                        std::string_view name,
                                        const std::vector<std::string>& scopes,
                                        const store::User& user, base::Time expires) {
  // Scopes are parsed before the store is touched, so an unknown one leaves no token behind. What
  // gets saved is the parser's stored form, not the caller's list.
  auto parsed = access::ParseScopes(scopes);
  if (!parsed) return Fail(opError(400, parsed.error()));
  auto issued = store::IssueToken(
      *srv.Store, ctx, user.ID,
      {.Name = std::string(name), .Scopes = parsed->stored, .ExpiresAt = expires});
  if (!issued) return Fail(opError(400, issued.error()));
  return issued;
}

Status opRevokeToken(Server& srv, const base::Context& ctx, std::int64_t token_id,
                     const store::User& user) {
  // The user's id goes along with the token's, which confines the deletion to the caller's own
  // tokens. Every store error is passed through notFound.
  auto done = store::DeleteToken(*srv.Store, ctx, user.ID, token_id);
  if (!done) return Fail(notFound(done.error()));
  return {};
}

Status opAddSSH(Server& srv, const base::Context& ctx, std::string_view name,
                std::string_view key_text, const store::User& user) {
  // The parser's own error is dropped for one localised text. The store receives the key and
  // fingerprint from the parsed result, not the text as typed.
  auto key = sshkey::ParseAuthorizedKey(base::Trim(key_text));
  if (!key) return Fail(opError(400, Error::Localised("err.sshBad")));
  auto added = store::AddSSHKey(*srv.Store, ctx, user.ID, name, base::Trim(key->PublicKey),
                                key->Fingerprint);
  if (!added) return Fail(opError(400, added.error()));
  return {};
}

Status opRemoveSSH(Server& srv, const base::Context& ctx, std::int64_t key_id,
                   const store::User& user) {
  // Bound to the owner in the same way as opRevokeToken.
  auto done = store::DeleteSSHKey(*srv.Store, ctx, user.ID, key_id);
  if (!done) return Fail(notFound(done.error()));
  return {};
}

Result<Profile> cleanProfile(std::string_view display_name, std::string_view bio) {
  // Trimming comes first, so blanks around the text do not count towards the limits below.
  Profile p{base::Trim(display_name), base::Trim(bio)};
  // Each refusal names what is wrong: a NUL is neither a line break nor a length.
  if (p.DisplayName.find('\0') != std::string::npos)
    return Fail(Error::Localised("err.profileNameNul"));
  // A name has to stay on one line. The biography has no such check and may hold line breaks.
  if (p.DisplayName.find_first_of("\r\n") != std::string::npos ||
      base::RuneCount(p.DisplayName) > kNameMax) {
    return Fail(Error::Localised("err.profileName"));
  }
  if (p.Bio.find('\0') != std::string::npos) return Fail(Error::Localised("err.profileBioNul"));
  if (base::RuneCount(p.Bio) > kBioMax) return Fail(Error::Localised("err.profileBio"));
  return p;
}

Result<store::User> opSetProfile(Server& srv, const base::Context& ctx,
                                 std::string_view display_name, std::string_view bio,
                                 const store::User& user) {
  // Cleans the texts itself, so callers may pass raw form or body values, and only the trimmed
  // texts are saved.
  auto clean = cleanProfile(display_name, bio);
  if (!clean) return Fail(opError(400, clean.error()));
  auto saved = store::SetProfile(*srv.Store, ctx, user.ID, clean->DisplayName, clean->Bio);
  if (!saved) return Fail(opError(400, saved.error()));
  // Read again after the write, because the caller's user still holds the old name and biography.
  return store::UserByID(*srv.Store, ctx, user.ID);
}

void account(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto user = loginRequired(w, r);
  if (!user) return;
  const base::Context& ctx = r.Context();
  View v = srv.view(w, r, "title.account");
  v.Page = "account";
  // A failed read of tokens or keys shows an empty list instead of failing the whole page.
  auto tokens =
      store::ListTokens(*srv.Store, ctx, user->ID).value_or(std::vector<store::TokenInfo>{});
  bool show_expiry = false;
  // True as soon as one token has an expiry; a zero time means none.
  for (const auto& t : tokens) show_expiry = show_expiry || !base::IsZero(t.ExpiresAt);
  auto keys = store::ListSSHKeys(*srv.Store, ctx, user->ID).value_or(std::vector<store::SSHKey>{});
  v.Set("Tokens", tmpl::ListOf(tokens, tokenValue));
  v.Set("ShowExpiry", show_expiry);
  v.Set("Keys", tmpl::ListOf(keys, keyValue));
  // Must run before render: clearing the cookie sets a response header, which has to go out ahead
  // of the body.
  v.Set("NewToken", takeTokenOnce(srv, w, r));
  // An optional hook that gets the view by reference, so it has to run before render takes the
  // view by move.
  if (auto& runners = peopleArea(srv).AccountRunners) runners(w, r, v, *user);
  srv.render(w, "account", std::move(v));
}

void saveProfile(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto user = formUser(w, r);
  if (!user) return;
  keepDraft(r, "profile", {"name", "bio"});
  auto saved = opSetProfile(srv, r.Context(), r.FormValue("name"), r.FormValue("bio"), *user);
  // The saved user is dropped here, as the redirect loads the page anew; only success or the error
  // goes on.
  back(srv, w, r, saved ? Status{} : Status(Fail(saved.error())), tr(r, "flash.profile"));
}

void saveLanguage(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto user = formUser(w, r);
  if (!user) return;
  keepDraft(r, "language", {"language"});
  // The operation returns the language code it settled on, which is parsed again for the notice.
  auto lang = opSetLanguage(srv, r.Context(), user->ID, r.FormValue("language"));
  if (!lang) return back(srv, w, r, Fail(lang.error()), "");
  // The notice speaks the language just chosen.
  back(srv, w, r, {}, i18n::T(i18n::Parse(*lang), "flash.language"));
}

void createToken(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto user = formUser(w, r);
  if (!user) return;
  keepDraft(r, "token", {"name"});
  // The form offers neither scopes nor expiry: the empty list stands for "api" and the zero time
  // for no expiry.
  auto issued = opIssueToken(srv, r.Context(), r.FormValue("name"), {}, *user, base::Time{});
  if (!issued) return back(srv, w, r, Fail(issued.error()), "");
  // The cookie is a header, so it has to be set before back writes the redirect.
  setTokenOnce(srv, w, issued->Token);
  back(srv, w, r, {}, tr(r, "flash.tokenCreated"));
}

void deleteToken(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto user = formUser(w, r);
  if (!user) return;
  // Whatever the failure, from a malformed id to a token of someone else, the user sees the same
  // missing-token text.
  if (!opRevokeToken(srv, r.Context(), formID(r.FormValue("id")), *user)) {
    return srv.redirect(w, r, kSettings, "", tr(r, "err.tokenMissing"));
  }
  srv.redirect(w, r, kSettings, tr(r, "flash.tokenRevoked"), "");
}

void addSSH(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto user = formUser(w, r);
  if (!user) return;
  keepDraft(r, "ssh", {"name", "key"});
  // Arguments are evaluated before the call, so the key is stored or refused by the time back
  // chooses between notice and error.
  back(srv, w, r, opAddSSH(srv, r.Context(), r.FormValue("name"), r.FormValue("key"), *user),
       tr(r, "flash.sshAdded"));
}

void deleteSSH(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto user = formUser(w, r);
  if (!user) return;
  // As in deleteToken, one text covers every failure.
  if (!opRemoveSSH(srv, r.Context(), formID(r.FormValue("id")), *user)) {
    return srv.redirect(w, r, kSettings, "", tr(r, "err.sshMissing"));
  }
  srv.redirect(w, r, kSettings, tr(r, "flash.sshRemoved"), "");
}

void exportAccount(Server& srv, http::ResponseWriter& w, http::Request& r) {
  // A plain download that changes nothing, so it asks for sign-in but no form token.
  auto user = loginRequired(w, r);
  if (!user) return;
  std::string doc = opExport(srv, r.Context(), *user, base::Now());
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.Header().Set("Content-Disposition", "attachment; filename=\"wendrix-export.json\"");
  // The file carries the values of CI secrets, as the API's export and the reveals do.
  w.Header().Set("Cache-Control", "no-store");
  // The status can be fixed at 200 because opExport reports no failure: unreadable parts are null
  // in the document. Headers set after this call would come too late.
  w.WriteHeader(200);
  (void)w.Write(doc);
}

}  // namespace wendrix::server
