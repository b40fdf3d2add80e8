// Helpers for the store tests: opening a store in a temporary folder, reading a database file
// directly (beside the store) and describing its schema and rows as text.
#pragma once

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/files.h"
#include "store/store.h"
#include "support/testutil.h"

namespace wendrix::store::testing {

inline std::string TestKey() { return std::string(32, 'k'); }

inline base::Context Ctx() { return base::Context::Background(); }

inline std::unique_ptr<Store> MustOpen(const std::string& path) {
  auto s = Store::Open(path, TestKey());
  EXPECT_TRUE(s) << s.error().Text();
  return s ? std::move(*s) : nullptr;
}

inline std::string FileBytes(const std::string& path) {
  auto b = base::ReadFile(path);
  EXPECT_TRUE(b) << b.error().Text();
  return b ? *b : "";
}

// The CREATE statement with white space folded, one column or table constraint per line, the
// way the expected schema file keeps it.
inline std::string Normalise(const std::string& sql) {
  std::string flat;
  for (char c : sql) {
    bool space = c == ' ' || c == '\n' || c == '\t' || c == '\r';
    if (space) {
      if (!flat.empty() && flat.back() != ' ') flat += ' ';
    } else {
      flat += c;
    }
  }
  // No blank next to parentheses and commas.
  std::string tight;
  for (std::size_t i = 0; i < flat.size(); ++i) {
    char c = flat[i];
    if (c == ' ') {
      char prev = tight.empty() ? '(' : tight.back();
      char next = i + 1 < flat.size() ? flat[i + 1] : ')';
      if (prev == '(' || prev == ',' || next == '(' || next == ')' || next == ',') continue;
    }
    tight += c;
  }
  // Top-level list items on lines of their own.
  std::string out;
  int depth = 0;
  bool quoted = false;
  for (char c : tight) {
    if (c == '\'') quoted = !quoted;
    if (!quoted && c == ')' && --depth == 0) out += '\n';
    out += c;
    if (!quoted && c == '(' && depth++ == 0) out += "\n  ";
    if (!quoted && c == ',' && depth == 1) out += "\n  ";
  }
  return out;
}

// Every table and index that has a CREATE statement, sorted by kind and name.
inline std::string SchemaText(SQLite::Database& db) {
  SQLite::Statement q(
      db, "SELECT sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY type DESC, name");
  std::string out;
  while (q.executeStep()) out += Normalise(q.getColumn(0).getString()) + "\n";
  return out;
}

inline std::string SchemaText(const std::string& path) {
  SQLite::Database db(path, SQLite::OPEN_READONLY);
  return SchemaText(db);
}

// Every row of every table, in row order, as text.
inline std::string DataText(const std::string& path) {
  SQLite::Database db(path, SQLite::OPEN_READONLY);
  SQLite::Statement tables(db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
  std::string out;
  while (tables.executeStep()) {
    std::string t = tables.getColumn(0).getString();
    out += "[" + t + "]\n";
    SQLite::Statement rows(db, "SELECT * FROM " + t + " ORDER BY rowid");
    while (rows.executeStep()) {
      for (int i = 0; i < rows.getColumnCount(); ++i) {
        out += rows.getColumn(i).isNull() ? "NULL" : "'" + rows.getColumn(i).getString() + "'";
        out += i + 1 < rows.getColumnCount() ? "|" : "\n";
      }
    }
  }
  return out;
}

inline std::string One(SQLite::Database& db, const std::string& sql) {
  SQLite::Statement q(db, sql);
  if (!q.executeStep()) return "<no row>";
  return q.getColumn(0).isNull() ? "NULL" : q.getColumn(0).getString();
}

}  // namespace wendrix::store::testing
