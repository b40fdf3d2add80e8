// The database schema and its in-place migration, run at every open.
#pragma once

#include <string_view>
#include <vector>

#include "base/error.h"
#include "store/store.h"

namespace wendrix::store {

// The creation script: every table and index, each "IF NOT EXISTS", without the columns that
// the follow-up statements add.
extern const std::string_view kCreationScript;

// A column that a follow-up statement adds to a table of the creation script, with its
// declaration as the statement gives it.
struct AddedColumn {
  std::string_view table;
  std::string_view column;
  std::string_view declaration;
};
// Every such column, in the order the follow-up statements add them.
std::vector<AddedColumn> AddedColumns();

// The tables of the creation script that a later build added: every file the product ever
// made holds all the others.
std::vector<std::string_view> AddedTables();

// Brings the database on conn up to the current schema: runs the creation script, then every
// follow-up statement in order (a column that exists already is no error), then rebuilds the
// tables whose ids are never handed out twice when a file from before lacks that, then the
// back-fill. Every step is harmless to repeat, so it runs at every open; an up-to-date file is
// left as it is. Any other failure stops the set-up with that error; steps already done stay
// done. Runs inside the caller's write transaction, with foreign keys off on conn.
Status setupSchema(Conn& conn);

}  // namespace wendrix::store
