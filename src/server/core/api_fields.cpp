// The reader of ids and of API request bodies.
#include "server/core/api_fields.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "server/core/api.h"

namespace wendrix::server {

namespace {

using json = nlohmann::json;

const json* field(const json& body, std::string_view key) { return bodyMember(body, key); }

}  // namespace

// The value passes three gates in turn: a failed read, a body with nothing in it, and a shape that
// is neither object nor null. All refusals give the same errJSON, so a caller cannot tell which
// gate refused.
Result<json> readBody(http::Request& r, emptyBody empty) {
  auto body = readJSONValue(r);
  if (!body) return Fail(errJSON());
  // An empty optional stands for blanks only. A literal null arrives as a value, so it passes even
  // under kRefused.
  if (!*body) {
    if (empty == emptyBody::kRefused) return Fail(errJSON());
    return json();
  }
  // null is a value whose members are all absent.
  if ((*body)->is_object() || (*body)->is_null()) return std::move(**body);
  return Fail(errJSON());
}

const json* bodyMember(const json& body, std::string_view key) {
  // readBody lets null through, and it.key() below throws on anything but an object.
  if (!body.is_object()) return nullptr;
  // readJSON keeps one member per name in any letter case.
  const json* found = nullptr;
  for (auto it = body.begin(); it != body.end(); ++it) {
    if (base::EqualFold(it.key(), key)) {
      found = &*it;
      break;
    }
  }
  // Given as null and left out become the same here, so the typed readers below never meet a null.
  return found && !found->is_null() ? found : nullptr;
}

Result<std::optional<std::string>> bodyString(const json& body, std::string_view key) {
  const json* v = field(body, key);
  if (!v) return std::optional<std::string>();
  if (!v->is_string()) return Fail(errJSON());
  return std::optional<std::string>(v->get<std::string>());
}

Result<std::optional<bool>> bodyBool(const json& body, std::string_view key) {
  const json* v = field(body, key);
  if (!v) return std::optional<bool>();
  if (!v->is_boolean()) return Fail(errJSON());
  return std::optional<bool>(v->get<bool>());
}

std::optional<std::int64_t> jsonInt64(const json& v) {
  // This holds for signed and unsigned integers alike, which is why the range needs its own test:
  // 9223372036854775807 passes, 9223372036854775808 gives none.
  if (!v.is_number_integer()) return std::nullopt;
  // The parser keeps a number from 2^63 to 2^64 - 1 unsigned; read as signed it would wrap
  // into a negative one.
  if (v.is_number_unsigned() &&
      v.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
    return std::nullopt;
  return v.get<std::int64_t>();
}

Result<std::optional<std::int64_t>> bodyInt(const json& body, std::string_view key) {
  const json* v = field(body, key);
  if (!v) return std::optional<std::int64_t>();
  auto n = jsonInt64(*v);
  if (!n) return Fail(errJSON());
  return std::optional<std::int64_t>(*n);
}

Result<std::optional<std::vector<std::string>>> bodyStrings(const json& body,
                                                            std::string_view key) {
  const json* v = field(body, key);
  if (!v) return std::optional<std::vector<std::string>>();
  if (!v->is_array()) return Fail(errJSON());
  std::vector<std::string> out;
  for (const json& item : *v) {
    // One wrong item refuses the whole list: ["a", 1] is errJSON, and so is ["a", null], since
    // null counts as absent only for members. An empty array gives a present, empty list.
    if (!item.is_string()) return Fail(errJSON());
    out.push_back(item.get<std::string>());
  }
  return std::optional<std::vector<std::string>>(std::move(out));
}

std::optional<std::int64_t> idOf(std::string_view text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // A number too large sets ec, so 9223372036854775808 is none. Leading zeros pass: "007" gives 7.
  if (ec != std::errc() || end != text.data() + text.size() || v < 1) return std::nullopt;
  return v;
}

std::optional<std::int64_t> pathID(std::string_view text) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars takes a minus but no plus and no leading blank: "-5" gives -5, "+5" none. It stops
  // at the first other character, so without the test of end "12x" would pass as 12.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace wendrix::server
