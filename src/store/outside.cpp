#include "store/outside.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "store/data_id.h"
#include "store/schema.h"

namespace wendrix::store {

namespace {

struct Closer {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct Finaliser {
  void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
};
struct BlobCloser {
  void operator()(sqlite3_blob* blob) const { sqlite3_blob_close(blob); }
};
using DB = std::unique_ptr<sqlite3, Closer>;
using Stmt = std::unique_ptr<sqlite3_stmt, Finaliser>;
using Blob = std::unique_ptr<sqlite3_blob, BlobCloser>;

// The path as a URI file name, opened read-only and as a file nothing changes: what would end
// the path or start a parameter is escaped.
std::string uriOf(const std::string& path) {
  std::string out = "file:";
  for (char c : path) {
    if (c == '%' || c == '?' || c == '#') {
      out += base::Sprintf("%%%02X", static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  return out + "?mode=ro&immutable=1";
}

Error sqlError(sqlite3* db, std::string_view what) {
  return Error(base::Sprintf("%s: %s", what, db ? sqlite3_errmsg(db) : "geen geheugen"));
}

Result<Stmt> prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK)
    return Fail(sqlError(db, "database lezen"));
  return Stmt(raw);
}

void bindText(sqlite3_stmt* st, int i, std::string_view text) {
  sqlite3_bind_text(st, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

std::string textAt(sqlite3_stmt* st, int col) {
  const auto* text = sqlite3_column_text(st, col);
  return text ? std::string(reinterpret_cast<const char*>(text),
                            static_cast<std::size_t>(sqlite3_column_bytes(st, col)))
              : std::string();
}

// Nothing that a file's schema holds (views, triggers, defaults, generated columns) may call a
// function with side effects, and no trigger or view of it runs.
void distrust(sqlite3* db) {
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
}

// The database named, opened with flags (never created), its contents distrusted.
Result<DB> openDistrusted(const std::string& name, int flags) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  DB db(raw);
  if (rc != SQLITE_OK) return Fail(sqlError(raw, "database openen"));
  distrust(db.get());
  return db;
}

// What the schema calls name: "table", "view", ... or "" when it has nothing of that name.
Result<std::string> kindOf(sqlite3* db, std::string_view name) {
  Stmt st = TRY(prepare(db, "SELECT type FROM sqlite_schema WHERE name = ?1 COLLATE NOCASE"));
  bindText(st.get(), 1, name);
  std::string kind;
  for (;;) {
    int rc = sqlite3_step(st.get());
    if (rc == SQLITE_DONE) return kind;
    if (rc != SQLITE_ROW) return Fail(sqlError(db, "database lezen"));
    std::string k = textAt(st.get(), 0);
    // A table and an index of one name are one table still; anything else beside it is not.
    if (k == "index") continue;
    if (!kind.empty() || k.empty()) return Fail(Errorf("database: %s is geen tabel", name));
    kind = k;
  }
}

// The columns of a table of the schema ("main" or "src"): name and whether it is hidden or
// generated (pragma table_xinfo's "hidden").
struct ColumnInfo {
  std::string name;
  int hidden = 0;
  std::string type;
  int pk = 0;
};
Result<std::vector<ColumnInfo>> columnsOf(sqlite3* db, std::string_view schema,
                                          std::string_view table) {
  Stmt st = TRY(prepare(db, "SELECT name, hidden, type, pk FROM pragma_table_xinfo(?1, ?2)"));
  bindText(st.get(), 1, table);
  bindText(st.get(), 2, schema);
  std::vector<ColumnInfo> out;
  for (;;) {
    int rc = sqlite3_step(st.get());
    if (rc == SQLITE_DONE) return out;
    if (rc != SQLITE_ROW) return Fail(sqlError(db, "database lezen"));
    out.push_back({textAt(st.get(), 0), sqlite3_column_int(st.get(), 1), textAt(st.get(), 2),
                   sqlite3_column_int(st.get(), 3)});
  }
}

// Hands every value of one column of one table to judge, one at a time, as its bytes. A
// column the table lacks gives none when a later build added it, and fails otherwise.
Status eachValue(sqlite3* db, const OutsideColumn& c,
                 const std::function<Status(std::string_view)>& judge) {
  std::string kind = TRY(kindOf(db, c.Table));
  if (kind.empty()) return {};
  if (kind != "table") return Fail(Errorf("database: %s is geen tabel", c.Table));
  if (c.Added) {
    bool found = false;
    for (const ColumnInfo& col : TRY(columnsOf(db, "main", c.Table)))
      found = found || base::ToLower(col.name) == c.Column;
    if (!found) return {};
  }
  Stmt st = TRY(prepare(db, base::Sprintf("SELECT \"%s\" FROM \"%s\"", c.Column, c.Table)));
  for (;;) {
    int rc = sqlite3_step(st.get());
    if (rc == SQLITE_DONE) return {};
    if (rc != SQLITE_ROW) return Fail(sqlError(db, "database lezen"));
    // As bytes: a blob or a text with a NUL in it is judged whole.
    const void* bytes = sqlite3_column_blob(st.get(), 0);
    int n = sqlite3_column_bytes(st.get(), 0);
    TRY(judge(bytes ? std::string_view(static_cast<const char*>(bytes), static_cast<std::size_t>(n))
                    : std::string_view()));
  }
}

Status exec(sqlite3* db, const std::string& sql, std::string_view what) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errmsg(db);
    sqlite3_free(err);
    return Fail(Error(base::Sprintf("%s: %s", what, msg)));
  }
  return {};
}

// Runs a statement that answers no rows.
Status step(sqlite3* db, sqlite3_stmt* st, std::string_view what) {
  int rc = sqlite3_step(st);
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) return Fail(sqlError(db, what));
  return {};
}

// Names are compared as SQLite compares them: ASCII letters in any case.
std::string folded(std::string_view name) { return base::ToLower(name); }

// A name of the product's schema in SQL; none holds a double quote.
std::string quoted(std::string_view name) { return "\"" + std::string(name) + "\""; }

struct SchemaEntry {
  std::string type, name, table, sql;
};

Result<std::vector<SchemaEntry>> schemaOf(sqlite3* db, std::string_view schema) {
  Stmt st = TRY(
      prepare(db, base::Sprintf("SELECT type, name, tbl_name, sql FROM %s.sqlite_schema", schema)));
  std::vector<SchemaEntry> out;
  for (;;) {
    int rc = sqlite3_step(st.get());
    if (rc == SQLITE_DONE) return out;
    if (rc != SQLITE_ROW) return Fail(sqlError(db, "database lezen"));
    out.push_back(
        {textAt(st.get(), 0), textAt(st.get(), 1), textAt(st.get(), 2), textAt(st.get(), 3)});
  }
}

bool virtualTable(std::string_view sql) {
  return folded(base::TrimView(sql)).starts_with("create virtual");
}

// Every copied value has its column's declared type, or is NULL where the column takes one.
// The copy's affinity turned what reads as that type into it (the text "5" in an integer
// column); a value left of another type is one the product never stores, which its readers
// would take for something else (the text "yes" in a flag reads as 0), so the row does not fit.
// One pass over the table finds the first such value.
Status checkTypes(sqlite3* db, const std::string& table, const std::vector<ColumnInfo>& cols) {
  std::string which;  // The first column whose value is of another type, in a CASE.
  std::vector<const ColumnInfo*> typed;
  for (const ColumnInfo& c : cols) {
    const std::string type = folded(c.type);
    if (type != "integer" && type != "text" && type != "blob") continue;
    which += base::Sprintf(" WHEN typeof(%s) NOT IN ('%s', 'null') THEN %d", quoted(c.name), type,
                           static_cast<int>(typed.size()));
    typed.push_back(&c);
  }
  if (typed.empty()) return {};
  Stmt find = TRY(prepare(db, "SELECT bad FROM (SELECT CASE" + which + " END AS bad FROM main." +
                                  quoted(table) + ") WHERE bad IS NOT NULL LIMIT 1"));
  int rc = sqlite3_step(find.get());
  if (rc == SQLITE_DONE) return {};
  if (rc != SQLITE_ROW) return Fail(sqlError(db, "database lezen"));
  const ColumnInfo& bad = *typed.at(static_cast<std::size_t>(sqlite3_column_int(find.get(), 0)));
  const std::string type = folded(bad.type);
  Stmt value =
      TRY(prepare(db, base::Sprintf("SELECT substr(quote(%s), 1, 40) FROM main.%s WHERE "
                                    "typeof(%s) NOT IN ('%s', 'null') LIMIT 1",
                                    quoted(bad.name), quoted(table), quoted(bad.name), type)));
  rc = sqlite3_step(value.get());
  if (rc != SQLITE_ROW) return Fail(sqlError(db, "database lezen"));
  return Fail(Errorf("database: %s.%s houdt %s, geen waarde van het type %s", table, bad.name,
                     textAt(value.get(), 0), bad.type));
}

// The name under which the archive's table answers its row ids: one that no column of it takes.
const char* rowidName(const std::vector<ColumnInfo>& cols) {
  for (const char* name : {"rowid", "_rowid_", "oid"}) {
    bool taken = false;
    for (const ColumnInfo& c : cols) taken = taken || folded(c.name) == name;
    if (!taken) return name;
  }
  return nullptr;
}

// A value of the archive's column past the field's limit does not fit. Each value's length comes
// from its row's header through a blob handle, and a value is read only when it is short enough
// to be within the limit (to count its characters), so no value is ever held whole before it is
// judged, however large. Numbers and NULL are no text; the type check judges them.
Status checkLimit(sqlite3* db, const std::string& table, const std::vector<ColumnInfo>& theirs,
                  const ColumnInfo& col, const FieldLimit& limit) {
  const char* rowid = rowidName(theirs);
  sqlite3_stmt* raw = nullptr;
  const std::string sql =
      base::Sprintf("SELECT %s FROM src.%s WHERE typeof(%s) IN ('text', 'blob')",
                    rowid ? rowid : "rowid", quoted(table), quoted(col.name));
  // A table without row ids (WITHOUT ROWID) is none the product makes.
  if (!rowid || sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
    sqlite3_finalize(raw);
    return Fail(Errorf("database: %s is geen gewone tabel", table));
  }
  Stmt rows(raw);
  const bool characters = limit.In == FieldLimit::Unit::kCharacters;
  // A character takes at most four bytes, so a longer value holds more than Max characters.
  const std::size_t most = characters ? 4 * limit.Max : limit.Max;
  const char* unit = characters ? "tekens" : "bytes";
  Blob blob;
  std::string value;
  for (;;) {
    int rc = sqlite3_step(rows.get());
    if (rc == SQLITE_DONE) return {};
    if (rc != SQLITE_ROW) return Fail(sqlError(db, "database lezen"));
    const sqlite3_int64 id = sqlite3_column_int64(rows.get(), 0);
    if (blob) {
      rc = sqlite3_blob_reopen(blob.get(), id);
    } else {
      sqlite3_blob* opened = nullptr;
      rc = sqlite3_blob_open(db, "src", table.c_str(), col.name.c_str(), id, 0, &opened);
      blob.reset(opened);
    }
    if (rc != SQLITE_OK) return Fail(sqlError(db, "database lezen"));
    const auto bytes = static_cast<std::size_t>(sqlite3_blob_bytes(blob.get()));
    if (bytes > most)
      return Fail(
          Errorf("database: %s.%s houdt een waarde van %d bytes; het veld houdt ten "
                 "hoogste %d %s",
                 table, col.name, bytes, limit.Max, unit));
    if (bytes <= limit.Max) continue;  // Within the limit, counted in bytes or in characters.
    value.resize(bytes);
    if (sqlite3_blob_read(blob.get(), value.data(), static_cast<int>(bytes), 0) != SQLITE_OK)
      return Fail(sqlError(db, "database lezen"));
    const std::size_t length = characters ? base::RuneCount(value) : bytes;
    if (length > limit.Max)
      return Fail(
          Errorf("database: %s.%s houdt een waarde van %d %s; het veld houdt er ten "
                 "hoogste %d",
                 table, col.name, length, unit, limit.Max));
  }
}

// Copies the rows of the archive's table into the product's table of the same name, in the
// product's columns, once every value of a field with a limit is found within it. A column that
// a later build added and that the archive's table has is added to the new table first, in the
// follow-up statements' order.
Status copyTable(sqlite3* db, const std::string& table, const std::vector<AddedColumn>& added,
                 std::span<const FieldLimit> limits, std::vector<std::string>& dropped) {
  const std::vector<ColumnInfo> theirs = TRY(columnsOf(db, "src", table));
  // A column the archive lacks, or holds as one computed from others, takes its default.
  for (const FieldLimit& limit : limits) {
    if (folded(limit.Table) != folded(table)) continue;
    for (const ColumnInfo& c : theirs)
      if (c.hidden == 0 && folded(c.name) == folded(limit.Column))
        TRY(checkLimit(db, table, theirs, c, limit));
  }
  std::set<std::string> plain;  // The archive's ordinary columns, folded.
  for (const ColumnInfo& c : theirs)
    if (c.hidden == 0) plain.insert(folded(c.name));
  for (const AddedColumn& a : added) {
    if (a.table != table || !plain.contains(folded(a.column))) continue;
    bool have = false;
    for (const ColumnInfo& c : TRY(columnsOf(db, "main", table)))
      have = have || folded(c.name) == folded(a.column);
    // Written as the follow-up statement writes it, so the table's definition reads the same.
    if (!have)
      TRY(exec(db,
               "ALTER TABLE main." + table + " ADD COLUMN " + std::string(a.column) + " " +
                   std::string(a.declaration),
               "database herschrijven"));
  }
  const std::vector<ColumnInfo> ours = TRY(columnsOf(db, "main", table));
  std::map<std::string, std::string> ourNames;  // Folded to the product's spelling.
  int keys = 0;
  bool alias = false;  // The table's row id is a column of its own ("id INTEGER PRIMARY KEY").
  for (const ColumnInfo& c : ours) {
    ourNames[folded(c.name)] = c.name;
    if (c.pk > 0) {
      ++keys;
      alias = folded(c.type) == "integer";
    }
  }
  alias = alias && keys == 1;
  std::string cols;
  for (const ColumnInfo& c : theirs) {
    auto it = ourNames.find(folded(c.name));
    if (c.hidden != 0 || it == ourNames.end()) {
      dropped.push_back("column " + table + "." + c.name);
      continue;
    }
    cols += (cols.empty() ? "" : ", ") + quoted(it->second);
  }
  if (!alias) cols = cols.empty() ? "rowid" : "rowid, " + cols;
  if (cols.empty()) return {};  // No product column, so no row of it.
  const std::string copy = "INSERT INTO main." + quoted(table) + " (" + cols + ") SELECT " + cols +
                           " FROM src." + quoted(table);
  TRY(exec(db, copy, base::Sprintf("database: %s", table)));
  return checkTypes(db, table, ours);
}

// The ids the API's answers carry exactly everywhere (numbers in JSON) end at 2^53 - 1. A restored
// table may have handed out the lower half of them: the upper half stays for the rows made
// after the restore (more than any installation makes), so none of those goes past the end and
// a backup of the restored installation restores again.
constexpr sqlite3_int64 kLargestID = (sqlite3_int64{1} << 52) - 1;

// Calls row with each row the statement answers.
Status eachRow(sqlite3* db, std::string_view sql, const std::function<Status(sqlite3_stmt*)>& row) {
  Stmt st = TRY(prepare(db, sql));
  for (;;) {
    int rc = sqlite3_step(st.get());
    if (rc == SQLITE_DONE) return {};
    if (rc != SQLITE_ROW) return Fail(sqlError(db, "database lezen"));
    TRY(row(st.get()));
  }
}

// The archive's sequences carry over: a table whose ids are never handed out twice goes on
// after the largest id the archive's installation handed out, not only after the largest it
// still holds, which the copied rows have set and which stays the floor (an archive from
// before ids were kept has no sequences). The sequences are written as the archive has them, in
// its order, so the product's own file comes back row for row; a sequence of a table the
// product keeps none for stays behind as SQLite's own, and one that is no integer does not fit.
Status carrySequences(sqlite3* db) {
  struct Sequence {
    std::string table;  // The product's spelling.
    sqlite3_int64 seq = 0;
  };
  // The product's tables that keep a sequence, by folded name.
  std::map<std::string, std::string> kept;
  TRY(eachRow(db, "SELECT name, sql FROM main.sqlite_schema WHERE type = 'table'",
              [&](sqlite3_stmt* st) -> Status {
                if (base::Contains(folded(textAt(st, 1)), "autoincrement"))
                  kept[folded(textAt(st, 0))] = textAt(st, 0);
                return {};
              }));
  std::vector<Sequence> floors;  // What the copied rows set; a zero says nothing.
  TRY(eachRow(db, "SELECT name, seq FROM main.sqlite_sequence ORDER BY rowid",
              [&](sqlite3_stmt* st) -> Status {
                if (sqlite3_column_int64(st, 1) > 0)
                  floors.push_back({textAt(st, 0), sqlite3_column_int64(st, 1)});
                return {};
              }));
  std::vector<Sequence> out;
  auto find = [](std::vector<Sequence>& in, std::string_view table) -> Sequence* {
    for (Sequence& s : in)
      if (s.table == table) return &s;
    return nullptr;
  };
  std::string kind;
  TRY(eachRow(db, "SELECT type FROM src.sqlite_schema WHERE name = 'sqlite_sequence'",
              [&](sqlite3_stmt* st) -> Status {
                kind = textAt(st, 0);
                return {};
              }));
  if (!kind.empty() && kind != "table")
    return Fail(Error("database: sqlite_sequence is geen tabel"));
  if (!kind.empty()) {
    TRY(eachRow(db, "SELECT name, seq, typeof(seq) FROM src.sqlite_sequence ORDER BY rowid",
                [&](sqlite3_stmt* st) -> Status {
                  auto table = kept.find(folded(textAt(st, 0)));
                  if (table == kept.end()) return {};
                  if (textAt(st, 2) != "integer")
                    return Fail(Errorf("database: sqlite_sequence van %s is geen geheel getal",
                                       table->second));
                  const sqlite3_int64 seq = sqlite3_column_int64(st, 1);
                  if (Sequence* s = find(out, table->second)) {
                    s->seq = std::max(s->seq, seq);
                  } else {
                    out.push_back({table->second, seq});
                  }
                  return {};
                }));
  }
  for (const Sequence& f : floors) {
    if (Sequence* s = find(out, f.table)) {
      s->seq = std::max(s->seq, f.seq);
    } else {
      out.push_back(f);
    }
  }
  // Past the largest id, the next rows would get ids that the API's answers no longer carry
  // exactly, and at the very last one a table whose ids are never handed out twice refuses
  // every new row.
  for (const Sequence& s : out)
    if (s.seq > kLargestID)
      return Fail(Errorf("database: %s gaat voorbij de grootste id (%d)", s.table, kLargestID));
  TRY(exec(db, "DELETE FROM main.sqlite_sequence", "database herschrijven"));
  Stmt add = TRY(prepare(db, "INSERT INTO main.sqlite_sequence (name, seq) VALUES (?1, ?2)"));
  for (const Sequence& s : out) {
    sqlite3_reset(add.get());
    bindText(add.get(), 1, s.table);
    sqlite3_bind_int64(add.get(), 2, s.seq);
    TRY(step(db, add.get(), "database herschrijven"));
  }
  return {};
}

// A file the product made holds every table of the product, those a later build added aside;
// one without them is another program's, or none at all (SQLite takes an empty file for an
// empty database), and taking it would empty the installation.
Status holdsOwnTables(const std::vector<SchemaEntry>& own, const std::vector<SchemaEntry>& theirs) {
  std::set<std::string> have;  // A view of a table's name is refused as no table later on.
  for (const SchemaEntry& e : theirs)
    if (e.type == "table" || e.type == "view") have.insert(folded(e.name));
  const std::vector<std::string_view> later = AddedTables();
  for (const SchemaEntry& e : own) {
    const std::string name = folded(e.name);
    if (e.type != "table" || name.starts_with("sqlite_") || have.contains(name) ||
        std::find(later.begin(), later.end(), name) != later.end())
      continue;
    return Fail(
        Errorf("database: de tabel %s ontbreekt; dit is geen database van Wendrix", e.name));
  }
  return {};
}

// Fills the empty database db with the product's schema and the product's part of the file
// at src_path.
Status copyOwn(sqlite3* db, const std::string& src_path, std::span<const FieldLimit> limits,
               std::vector<std::string>& dropped) {
  distrust(db);
  TRY(exec(db, "PRAGMA foreign_keys = OFF", "database herschrijven"));
  TRY(exec(db, std::string(kCreationScript), "database herschrijven"));
  {
    Stmt attach = TRY(prepare(db, "ATTACH DATABASE ?1 AS src"));
    bindText(attach.get(), 1, uriOf(src_path));
    TRY(step(db, attach.get(), "database openen"));
  }
  const std::vector<SchemaEntry> own = TRY(schemaOf(db, "main"));
  const std::vector<SchemaEntry> theirs = TRY(schemaOf(db, "src"));
  std::map<std::string, const SchemaEntry*> tables, indexes;  // The product's, by folded name.
  for (const SchemaEntry& e : own) (e.type == "table" ? tables : indexes)[folded(e.name)] = &e;
  const std::vector<AddedColumn> added = AddedColumns();
  TRY(holdsOwnTables(own, theirs));

  TRY(exec(db, "BEGIN", "database herschrijven"));
  for (const SchemaEntry& e : theirs) {
    const std::string name = folded(e.name);
    if (name == "sqlite_sequence") continue;  // Carried below, once every table holds its rows.
    auto table = tables.find(name);
    if (e.type == "table" && table != tables.end()) {
      if (virtualTable(e.sql)) return Fail(Errorf("database: %s is geen tabel", e.name));
      TRY(copyTable(db, table->second->name, added, limits, dropped));
    } else if (e.type == "index") {
      auto index = indexes.find(name);
      if (e.sql.empty()) continue;  // The index of a table's own key or unique constraint.
      if (index == indexes.end() || index->second->sql != e.sql ||
          folded(index->second->table) != folded(e.table))
        dropped.push_back("index " + e.name);
    } else {
      // A view of a product table's name would stand where the table's rows should be.
      if (e.type == "view" && table != tables.end())
        return Fail(Errorf("database: %s is geen tabel", e.name));
      dropped.push_back(e.type + " " + e.name);
    }
  }
  TRY(carrySequences(db));
  // Each table goes on after its largest row id: one past the largest leaves too few after it.
  for (const auto& [name, entry] : tables) {
    if (name.starts_with("sqlite_")) continue;
    TRY(eachRow(
        db, "SELECT max(rowid) FROM main." + quoted(entry->name), [&](sqlite3_stmt* st) -> Status {
          if (sqlite3_column_int64(st, 0) > kLargestID)
            return Fail(
                Errorf("database: %s gaat voorbij de grootste id (%d)", entry->name, kLargestID));
          return {};
        }));
  }
  // The restored file describes the archive's data, not the data its identity names anywhere.
  {
    Stmt forget = TRY(prepare(db, "DELETE FROM main.instance_settings WHERE key = ?1"));
    bindText(forget.get(), 1, kDataIDKey);
    TRY(step(db, forget.get(), "database herschrijven"));
  }
  TRY(exec(db, "COMMIT", "database herschrijven"));
  return exec(db, "DETACH DATABASE src", "database herschrijven");
}

Status syncFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Fail(base::SysError("open", path, errno));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return Fail(base::SysError("sync", path, err));
  return {};
}

// The largest id the file at path handed out for each table that keeps a sequence there or is
// named in tables: its sequence or its largest id, whichever is larger. Tables it lacks, and
// sequences that are no integer, count for nothing.
Result<std::map<std::string, sqlite3_int64>> handedOut(const std::string& path,
                                                       const std::vector<std::string>& tables) {
  // Read-write, without creating: a log the replaced installation left beside it is read in.
  DB db = TRY(openDistrusted(path, SQLITE_OPEN_READWRITE));
  std::map<std::string, sqlite3_int64> out;
  if (!TRY(kindOf(db.get(), "sqlite_sequence")).empty()) {
    TRY(eachRow(db.get(), "SELECT name, seq FROM sqlite_sequence WHERE typeof(seq) = 'integer'",
                [&](sqlite3_stmt* st) -> Status {
                  sqlite3_int64& seq = out[folded(textAt(st, 0))];
                  seq = std::max(seq, sqlite3_column_int64(st, 1));
                  return {};
                }));
  }
  for (const std::string& table : tables) {
    if (TRY(kindOf(db.get(), table)) != "table") continue;
    TRY(eachRow(db.get(), "SELECT max(rowid) FROM " + quoted(table),
                [&](sqlite3_stmt* st) -> Status {
                  sqlite3_int64& seq = out[folded(table)];
                  seq = std::max(seq, sqlite3_column_int64(st, 0));
                  return {};
                }));
  }
  return out;
}

}  // namespace

Status FollowHandedOutIds(const std::string& path, const std::string& replaced) {
  DB db = TRY(openDistrusted(path, SQLITE_OPEN_READWRITE));
  // The product's tables that keep a sequence. A file that is no database keeps none; opening
  // it as the database refuses it later.
  std::vector<std::string> kept;
  Status read = eachRow(db.get(), "SELECT name, sql FROM sqlite_schema WHERE type = 'table'",
                        [&](sqlite3_stmt* st) -> Status {
                          if (base::Contains(folded(textAt(st, 1)), "autoincrement"))
                            kept.push_back(textAt(st, 0));
                          return {};
                        });
  if (!read && sqlite3_errcode(db.get()) == SQLITE_NOTADB) return {};
  TRY(read);
  auto theirs = handedOut(replaced, kept);
  if (!theirs) return {};
  TRY(exec(db.get(), "BEGIN IMMEDIATE", "database herschrijven"));
  Status raised = [&]() -> Status {
    Stmt raise = TRY(prepare(db.get(), "UPDATE sqlite_sequence SET seq = ?2 WHERE name = ?1"));
    Stmt add = TRY(prepare(db.get(), "INSERT INTO sqlite_sequence (name, seq) VALUES (?1, ?2)"));
    for (const std::string& table : kept) {
      auto floor = theirs->find(folded(table));
      if (floor == theirs->end() || floor->second <= 0) continue;
      sqlite3_int64 seq = -1;  // None yet.
      Stmt now = TRY(prepare(db.get(), "SELECT max(seq) FROM sqlite_sequence WHERE name = ?1"));
      bindText(now.get(), 1, table);
      if (sqlite3_step(now.get()) == SQLITE_ROW && sqlite3_column_type(now.get(), 0) != SQLITE_NULL)
        seq = sqlite3_column_int64(now.get(), 0);
      if (seq >= floor->second) continue;
      sqlite3_stmt* st = seq < 0 ? add.get() : raise.get();
      sqlite3_reset(st);
      bindText(st, 1, table);
      sqlite3_bind_int64(st, 2, floor->second);
      TRY(step(db.get(), st, "database herschrijven"));
    }
    return {};
  }();
  if (!raised) {
    (void)exec(db.get(), "ROLLBACK", "database herschrijven");
    return raised;
  }
  return exec(db.get(), "COMMIT", "database herschrijven");
}

Status EachOutsideValue(
    const std::string& path, const std::vector<OutsideColumn>& columns,
    const std::function<Status(std::size_t column, std::string_view value)>& judge) {
  DB db = TRY(openDistrusted(uriOf(path), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI));
  for (std::size_t i = 0; i < columns.size(); ++i)
    TRY(eachValue(db.get(), columns[i], [&](std::string_view v) { return judge(i, v); }));
  return {};
}

Result<std::vector<std::string>> KeepOwnSchema(const std::string& path,
                                               std::span<const FieldLimit> limits) {
  const base::FileInfo info = TRY(base::Lstat(path));
  if (!info.is_regular) return Fail(Errorf("%s: geen gewoon bestand", path));
  const std::string fresh = path + ".own";
  auto removeFresh = [&] {
    (void)base::RemoveAll(fresh);
    (void)base::RemoveAll(fresh + "-journal");
  };
  removeFresh();
  std::vector<std::string> dropped;
  {
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(
        fresh.c_str(), &raw,
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
        nullptr);
    DB db(raw);
    Status built = rc == SQLITE_OK ? copyOwn(db.get(), path, limits, dropped)
                                   : Status(Fail(sqlError(raw, "database openen")));
    db.reset();
    if (!built) {
      removeFresh();
      return Fail(built.error());
    }
  }
  Status placed = [&]() -> Status {
    if (::chmod(fresh.c_str(), info.mode & 0777) != 0)
      return Fail(base::SysError("chmod", fresh, errno));
    TRY(syncFile(fresh));
    return base::Rename(fresh, path);
  }();
  if (!placed) {
    removeFresh();
    return Fail(placed.error());
  }
  return dropped;
}

}  // namespace wendrix::store
