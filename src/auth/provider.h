// The sign-in interfaces the web server holds: a Provider turns a browser sign-in into an
// Identity and keeps the provider's session alive; a Mailer sends mail to a user the account
// server knows. Implemented by Morvantil (the account server), Dev (development sign-in) and
// Entra (Microsoft Entra ID). Uses base.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace wendrix::auth {

// What a successful code exchange yields.
struct Identity {
  std::int64_t AuthID = 0;  // The provider's stable user id; the store finds the user by it.
  std::string Username;     // Proposed name; the store lower-cases and checks it.
  std::string AvatarURL;    // The provider's picture URL, may be empty.
  bool IsAdmin = false;     // Administers the account server; never an installation admin.
  bool EmailVerified = false;
  std::string AccessToken;  // Kept by the session for Extend, Logout and the Entra photo.
  int ExpiresIn = 0;        // Seconds for the new session; 0 or less means a day.
};

class Provider {
 public:
  virtual ~Provider() = default;

  // Where the browser is sent to sign in.
  virtual std::string AuthorizeURL(std::string_view state, std::string_view nonce,
                                   std::string_view redirect_uri, std::string_view challenge) = 0;
  // Trades the authorisation code for an identity.
  virtual Result<Identity> Exchange(const base::Context& ctx, std::string_view code,
                                    std::string_view redirect_uri, std::string_view nonce,
                                    std::string_view verifier) = 0;
  // Lengthens the provider's session; the caller sets the local expiry to now plus the
  // returned seconds.
  virtual Result<int> Extend(const base::Context& ctx, std::string_view access_token) = 0;
  // Ends the provider's session.
  virtual Status Logout(const base::Context& ctx, std::string_view access_token) = 0;
};

class Mailer {
 public:
  virtual ~Mailer() = default;
  // Mails an HTML message to the user the account server knows by that name.
  virtual Status SendEmail(const base::Context& ctx, std::string_view username,
                           std::string_view subject, std::string_view html) = 0;
};

}  // namespace wendrix::auth
