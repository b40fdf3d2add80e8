// The account page "/settings" and the account operations behind it (account.cpp,
// account_export.cpp): display name and biography, interface language, personal access tokens
// (a new one shown once through a sealed one-shot cookie), SSH public keys and the export of
// the account's data. The operations are shared with the JSON API. Uses store, access,
// sshkey, secretbox and the request pipeline.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "http/fwd.h"
#include "store/tokens.h"
#include "store/users.h"

namespace wendrix::server {

class Server;

// The one-shot cookie that carries a token just issued to the page that shows it.
inline constexpr std::string_view kTokenOnceCookie = "wendrix_token_once";

// Pages and forms.
void account(Server& srv, http::ResponseWriter& w, http::Request& r);
void saveProfile(Server& srv, http::ResponseWriter& w, http::Request& r);
void saveLanguage(Server& srv, http::ResponseWriter& w, http::Request& r);
void createToken(Server& srv, http::ResponseWriter& w, http::Request& r);
void deleteToken(Server& srv, http::ResponseWriter& w, http::Request& r);
void addSSH(Server& srv, http::ResponseWriter& w, http::Request& r);
void deleteSSH(Server& srv, http::ResponseWriter& w, http::Request& r);
void exportAccount(Server& srv, http::ResponseWriter& w, http::Request& r);

// The account operations; every failure carries its HTTP status.
// Scopes outside the known list: "err.scopeName", 400; the store's refusals ("err.tokenNeedsName",
// "err.tokenExpired") 400. No scopes mean "api"; a zero expiry none.
Result<store::IssuedToken> opIssueToken(Server& srv, const base::Context& ctx,
                                        std::string_view name,
                                        const std::vector<std::string>& scopes,
                                        const store::User& user, base::Time expires);
// Only the user's own token; "err.notFound" with 404 otherwise.
Status opRevokeToken(Server& srv, const base::Context& ctx, std::int64_t token_id,
                     const store::User& user);
// "err.sshBad" for text that is no OpenSSH public key, "err.sshDup" for a key registered by
// anyone, both 400.
Status opAddSSH(Server& srv, const base::Context& ctx, std::string_view name,
                std::string_view key_text, const store::User& user);
Status opRemoveSSH(Server& srv, const base::Context& ctx, std::int64_t key_id,
                   const store::User& user);

struct Profile {
  std::string DisplayName;
  std::string Bio;
};
// Trimmed texts; a display name over 80 characters or holding a line break or NUL
// ("err.profileName"), a biography over 280 characters or holding NUL ("err.profileBio").
Result<Profile> cleanProfile(std::string_view display_name, std::string_view bio);
Result<store::User> opSetProfile(Server& srv, const base::Context& ctx,
                                 std::string_view display_name, std::string_view bio,
                                 const store::User& user);

// The export document "wendrix-export.json" of the user, as its JSON text (keys sorted, two
// spaces per level, "<", ">" and "&" escaped, ending in a line break). Never fails: a read that
// fails leaves its part null. A write-only secret is listed with an empty value.
std::string opExport(Server& srv, const base::Context& ctx, const store::User& user,
                     base::Time now);

// A form's id field: a decimal number; any other text is 0.
std::int64_t formID(std::string_view text);

}  // namespace wendrix::server
