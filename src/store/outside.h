// A database file from outside the running installation (the one a restore archive brings),
// rewritten to hold the product's own schema only and read for what it names on the data disk
// and hands to git before anything trusts it: opened with nothing of its schema run, and read
// only from plain tables. Uses base and the store's schema.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace wendrix::store {

// One column of a table of a database from outside whose values are judged.
struct OutsideColumn {
  std::string_view Table;
  std::string_view Column;
  bool Added = false;  // A later build added the column: a table without it gives no values.
};

// A stored text whose length the product bounds: the operations that write the field refuse a
// longer value or cut it to Max, counted in bytes or in characters (as base::RuneCount counts
// them).
struct FieldLimit {
  enum class Unit { kBytes, kCharacters };
  std::string_view Table;
  std::string_view Column;
  std::size_t Max = 0;
  Unit In = Unit::kCharacters;
};

// Hands every value of each column of the database at path to judge with the column's index,
// column after column, one value at a time and each as its bytes (a NULL as empty text), so
// the database's size never becomes the memory's; stops at judge's first error and returns it.
// A table the database lacks gives no values, as does a column that a later build added; a
// table name that is a view, or anything but a table, fails, as does a file that is no
// database. Nothing of the file's schema runs.
Status EachOutsideValue(
    const std::string& path, const std::vector<OutsideColumn>& columns,
    const std::function<Status(std::size_t column, std::string_view value)>& judge);

// Rewrites the database at path so that it holds the product's own schema and nothing else: a
// new file made by the schema's creation script takes, table by table, the rows of each of the
// product's tables in the columns the product gives that table (row ids kept; a column a later
// build added is added as that build adds it, so opening the file migrates it as it would the
// original). The next id of each table whose ids are never handed out twice follows the largest
// the archive's file handed out (its own sequence, or its largest id when it has none). The
// identity of the data (data_id.h) is left out: the file is made to describe other data.
// Triggers, views, other tables, indexes and columns stay behind, and so does
// whatever the file's own definition of a product table adds (constraints, collations,
// defaults, generated columns). The new file then replaces the one at path, with its mode.
// Answers what stayed behind, one line each: "trigger <name>", "view <name>", "table <name>",
// "index <name>" (also one of the product's names defined otherwise), "column <table>.<name>".
// Fails, leaving the file as it was, when the file lacks a table that every build of the
// product made (an empty file, another program's database), when a product table is anything
// but a plain table, when its rows do not fit the product's definition (a NULL where none may
// be, a duplicate where names are unique, a value of another type than its column's, such as
// a text in an integer column, a value longer than its field's limit among limits), when a
// sequence is no integer, or when a table holds an id, or one whose ids are never handed out
// twice has handed out an id (its sequence), that leaves too few ids after it: ids at or past
// 2^52 do not fit, so the ids made after the restore stay within 2^53 - 1, the largest that
// every reader of the API's JSON takes exactly. A value's length is read without the value:
// one past its limit is refused whatever its size, and none is held in memory whole before it
// is judged.
Result<std::vector<std::string>> KeepOwnSchema(const std::string& path,
                                               std::span<const FieldLimit> limits = {});

// Raises the next id of each table of the database at path whose ids are never handed out
// twice (one KeepOwnSchema wrote) past every id the database at replaced handed out for that
// table: its sequence, or its largest id. So the file that replaces another hands out none of
// the ids the replaced one handed out after the copy was made. A sequence already beyond stays;
// raising again changes nothing. A file at replaced that cannot be read as a database (none, or
// one damaged, which may be why it is replaced) raises nothing, and a file at path that is no
// database is left as it is. Fails, leaving the file at path as it was, when it cannot be
// written.
Status FollowHandedOutIds(const std::string& path, const std::string& replaced);

}  // namespace wendrix::store
