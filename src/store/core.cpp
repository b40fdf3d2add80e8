/*
 * Converts between program values and the forms kept in rows: times become UTC text, tokens become
 * digests, and lists and maps become JSON. Both JSON writers go through jsonText, and their
 * readers answer malformed text with an empty result instead of an error. The functions share no
 * state.
 */
#include "store/core.h"

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/strings.h"

namespace wendrix::store {

std::string now() { return base::FormatRFC3339(base::Now()); }

// Floor rounds towards the past, also before 1970, so 12:00:00.9 is stored as 12:00:00.
std::string timeText(std::chrono::system_clock::time_point t) {
  return base::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(t));
}

Result<std::string> randomID() { return base::RandomHex(32); }

Result<std::string> newToken(std::string_view prefix) {
  auto hex = TRY(base::RandomHex(32));
  return std::string(prefix) + hex;
}

std::string hashToken(std::string_view token) { return base::Sha256Hex(token); }

// Ids {4, 9} give "?,?" with arguments 4 and 9; values are bound, never written into the SQL.
InClause inClause(const std::vector<std::int64_t>& ids) {
  InClause in;
  in.args.reserve(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) in.placeholders += ',';
    in.placeholders += '?';
    in.args.emplace_back(static_cast<long long>(ids[i]));
  }
  return in;
}

bool isUniqueViolation(const Error& err) { return base::Contains(err.Text(), "UNIQUE"); }

std::string jsonText(const nlohmann::json& v) {
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string jsonText(const nlohmann::ordered_json& v) {
  return v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string stringListJSON(const std::vector<std::string>& list) {
  return jsonText(nlohmann::json(list));
}

std::string stringMapJSON(const std::map<std::string, std::string>& map) {
  return jsonText(nlohmann::json(map));
}

std::vector<std::string> stringListFromJSON(std::string_view text) {
  // With exceptions off, a parse failure yields a discarded value, which is no array and so ends
  // as an empty list.
  auto v = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const auto& e : v) {
    // One element of another type discards the whole list: ["a", 1] gives an empty list, not "a".
    if (!e.is_string()) return {};
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::map<std::string, std::string> stringMapFromJSON(std::string_view text) {
  auto v = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  std::map<std::string, std::string> out;
  if (!v.is_object()) return out;
  for (const auto& [k, e] : v.items()) {
    if (!e.is_string()) return {};
    out.emplace(k, e.get<std::string>());
  }
  return out;
}

}  // namespace wendrix::store
