// Installation administrators (admins.cpp): the list of users and the administrator flag,
// which nobody takes from themselves and which the last administrator keeps. Uses store,
// base and the users family.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "store/users.h"

namespace wendrix::store {

class Store;

enum class AdminChange { kGrant, kRevoke };

// The refusals of SetInstanceAdmin; compare with err.Is.
extern const Error ErrAdminSelf;  // "you cannot remove your own admin rights"
extern const Error ErrAdminLast;  // "there must always be at least one admin"

// Every user, by name.
Result<std::vector<User>> ListUsers(Store& st, const base::Context& ctx);
Result<std::int64_t> CountAdmins(Store& st, const base::Context& ctx);
// Grants or revokes the installation-administrator flag and gives the target as stored.
// Nobody revokes their own rights (ErrAdminSelf, before anything else), and the last
// administrator stays (ErrAdminLast); an unknown target is ErrNotFound.
Result<User> SetInstanceAdmin(Store& st, const base::Context& ctx, std::int64_t acting_id,
                              std::int64_t target_id, AdminChange change);

}  // namespace wendrix::store
