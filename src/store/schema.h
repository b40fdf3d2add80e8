// The database schema and its in-place migration, run at every open.
#pragma once

#include <string_view>

#include "base/error.h"
#include "store/store.h"

namespace wendrix::store {

// The creation script: every table and index, each "IF NOT EXISTS", without the columns that
// the follow-up statements add.
extern const std::string_view kCreationScript;

// Brings the database on conn up to the current schema: runs the creation script, then every
// follow-up statement in order (a column that exists already is no error), then the back-fill.
// Every step is harmless to repeat, so it runs at every open; an up-to-date file is left as it
// is. Any other failure stops the set-up with that error; steps already done stay done.
Status setupSchema(Conn& conn);

}  // namespace wendrix::store
