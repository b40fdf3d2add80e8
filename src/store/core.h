// Routines shared by every family of store operations: stored times, identifiers and secret
// tokens, IN lists, recognising unique-constraint failures, and lists and maps kept in a row
// as JSON text.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "store/store.h"

namespace wendrix::store {

// The current time as stored text: RFC 3339 in UTC, whole seconds, "Z".
std::string now();
// A given time in the stored form (fractions of a second dropped).
std::string timeText(std::chrono::system_clock::time_point t);

// 64 lower-case hexadecimal digits from 32 random bytes (session ids, CSRF tokens).
Result<std::string> randomID();
// A secret token: the kind prefix (token_prefixes.h) and 64 lower-case hexadecimal digits from
// 32 fresh random bytes.
Result<std::string> newToken(std::string_view prefix);
// The stored form of a token: the SHA-256 of all of it as 64 lower-case hexadecimal digits.
std::string hashToken(std::string_view token);

// The placeholders of an SQL IN list ("?,?,?") and the ids as arguments in the same order.
// Callers answer an empty list themselves and never pass one.
struct InClause {
  std::string placeholders;
  Args args;
};
InClause inClause(const std::vector<std::int64_t>& ids);

// Whether a database failure is a violated unique constraint (its message names "UNIQUE").
bool isUniqueViolation(const Error& err);

// JSON text for a row. Invalid UTF-8 in any text is written as U+FFFD instead of failing:
// text from git and from users is not guaranteed to be UTF-8.
std::string jsonText(const nlohmann::json& v);
std::string jsonText(const nlohmann::ordered_json& v);
std::string stringListJSON(const std::vector<std::string>& list);
std::string stringMapJSON(const std::map<std::string, std::string>& map);
// Reading back: text that is not a JSON array of strings (or object of strings) gives an
// empty result, as a bad stored time gives the zero time.
std::vector<std::string> stringListFromJSON(std::string_view text);
std::map<std::string, std::string> stringMapFromJSON(std::string_view text);

}  // namespace wendrix::store
