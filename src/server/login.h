// Sign-in and sign-out (login.cpp): "GET /login", "GET /auth/callback", finishLogin and
// "POST /logout" are handlers of the Server; recordSignIn is the sign-in's record of the person,
// with the work outside the database that a new name brings. Uses store, gitrepo and base.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "store/users.h"

namespace wendrix::server {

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
