// The identity of the data the database describes: a random name kept in instance_settings,
// made the first time it is asked for. A restored database never brings its archive's along
// (store::KeepOwnSchema leaves it out), so what was kept for the data a restore replaced, named
// by this identity, is known to be someone else's. Uses store.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace wendrix::store {

class Store;

// The key of instance_settings that holds it.
inline constexpr std::string_view kDataIDKey = "data_id";

// The identity: 32 lower-case hexadecimal digits, the same for every call until the database
// is replaced.
Result<std::string> DataID(Store& st, const base::Context& ctx);

}  // namespace wendrix::store
