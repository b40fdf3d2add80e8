// Sign-in and sign-out (login.cpp): "GET /login" starts an attempt at the provider (in
// development mode it signs in at once), "GET /auth/callback" checks it and trades the code,
// finishLogin records the user and opens the session, "POST /logout" ends it. recordSignIn is
// the sign-in's record of the person, with the work outside the database that a new name
// brings. Uses store, gitrepo, auth and the request pipeline.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "http/fwd.h"
#include "store/users.h"

namespace wendrix::auth {
struct Identity;
}

namespace wendrix::server {

class Server;

void login(Server& srv, http::ResponseWriter& w, http::Request& r);
void callback(Server& srv, http::ResponseWriter& w, http::Request& r);
void finishLogin(Server& srv, http::ResponseWriter& w, http::Request& r, const auth::Identity& id);
void logout(Server& srv, http::ResponseWriter& w, http::Request& r);

// store::UpsertUser for a sign-in, with what follows a user who takes a new name: a picture
// the program stores moves to the new name's address, and the user's repositories folder below
// the storage path (gitrepo::OwnerDir) moves in the same operation. The sign-in fails with
// "err.userMove" when the folder cannot move (a folder of the new name that holds anything is
// never merged into); a move whose database commit then fails is undone. An empty storage path
// means no storage is set up yet: nothing moves.
Result<store::User> recordSignIn(store::Store& st, const base::Context& ctx, std::int64_t auth_id,
                                 std::string_view username, std::string_view avatar_url,
                                 bool auth_admin, std::string_view storage_path);

}  // namespace wendrix::server
