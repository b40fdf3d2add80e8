#include "store/outside.h"

#include <sqlite3.h>

#include <memory>
#include <string_view>

#include "base/format.h"

namespace wendrix::store {

namespace {

struct Closer {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct Finaliser {
  void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
};
using DB = std::unique_ptr<sqlite3, Closer>;
using Stmt = std::unique_ptr<sqlite3_stmt, Finaliser>;

// The path as a URI file name: what would end the path or start a parameter is escaped.
std::string uriOf(const std::string& path) {
  std::string out = "file:";
  for (char c : path) {
    if (c == '%' || c == '?' || c == '#') {
      out += base::Sprintf("%%%02X", static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  return out + "?immutable=1";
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

// What the schema calls name: "table", "view", ... or "" when it has nothing of that name.
Result<std::string> kindOf(sqlite3* db, std::string_view name) {
  Stmt st = TRY(prepare(db, "SELECT type FROM sqlite_schema WHERE name = ?1 COLLATE NOCASE"));
  sqlite3_bind_text(st.get(), 1, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
  std::string kind;
  for (;;) {
    int rc = sqlite3_step(st.get());
    if (rc == SQLITE_DONE) return kind;
    if (rc != SQLITE_ROW) return Fail(sqlError(db, "database lezen"));
    const auto* text = sqlite3_column_text(st.get(), 0);
    std::string k = text ? reinterpret_cast<const char*>(text) : "";
    // A table and an index of one name are one table still; anything else beside it is not.
    if (k == "index") continue;
    if (!kind.empty() || k.empty()) return Fail(Errorf("database: %s is geen tabel", name));
    kind = k;
  }
}

// Every value of one column of one table, as its bytes.
Status column(sqlite3* db, std::string_view table, std::string_view col,
              std::vector<std::string>& out) {
  std::string kind = TRY(kindOf(db, table));
  if (kind.empty()) return {};
  if (kind != "table") return Fail(Errorf("database: %s is geen tabel", table));
  Stmt st = TRY(prepare(db, base::Sprintf("SELECT \"%s\" FROM \"%s\"", col, table)));
  for (;;) {
    int rc = sqlite3_step(st.get());
    if (rc == SQLITE_DONE) return {};
    if (rc != SQLITE_ROW) return Fail(sqlError(db, "database lezen"));
    // As bytes: a blob or a text with a NUL in it is judged whole.
    const void* bytes = sqlite3_column_blob(st.get(), 0);
    int n = sqlite3_column_bytes(st.get(), 0);
    out.emplace_back(bytes ? static_cast<const char*>(bytes) : "", bytes ? n : 0);
  }
}

}  // namespace

Result<OutsideNames> ReadOutsideNames(const std::string& path) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(uriOf(path).c_str(), &raw,
                           SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  DB db(raw);
  if (rc != SQLITE_OK) return Fail(sqlError(raw, "database openen"));
  // Nothing that the file's schema holds (views, triggers, defaults) may call a function with
  // side effects, and nothing may change the file.
  sqlite3_db_config(db.get(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(db.get(), SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_db_config(db.get(), SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
  sqlite3_db_config(db.get(), SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
  OutsideNames n;
  TRY(column(db.get(), "users", "username", n.Usernames));
  TRY(column(db.get(), "groups", "path", n.GroupPaths));
  TRY(column(db.get(), "repos", "name", n.RepoNames));
  TRY(column(db.get(), "release_assets", "storage_path", n.AssetPaths));
  TRY(column(db.get(), "artifacts", "storage_path", n.ArtifactPaths));
  return n;
}

}  // namespace wendrix::store
