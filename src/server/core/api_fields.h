// The one reader of what API callers send (api_fields.cpp): ids in paths, forms and queries,
// and JSON bodies with their members. A body is the first JSON value of at most 1 MiB of the
// request (readJSON of api.h); it must be an object, or nothing at all where the route allows
// that (an object with every member absent). A member is found by its name, else by a name
// equal in any letter case; a member given as null is absent. Any other shape, or a member of
// the wrong JSON type, is 400 "err.json" (errJSON). Uses the API gateway (api.h).
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "card/urls.h"
#include "http/fwd.h"

namespace wendrix::server {

// Whether a route takes a request without a body (or with only blanks) as an empty object.
enum class emptyBody { kAbsent, kRefused };
// The body read with readJSON and checked to be an object or null (an object with every member
// absent); null for an empty body where the route takes one.
Result<nlohmann::json> readBody(http::Request& r, emptyBody empty = emptyBody::kAbsent);

// The member of the body named key (exactly, else in any letter case); null when absent or
// given as null, and when the body is no object.
const nlohmann::json* bodyMember(const nlohmann::json& body, std::string_view key);

// One key of the body; absent (or null) gives none, a value of another type errJSON.
Result<std::optional<std::string>> bodyString(const nlohmann::json& body, std::string_view key);
Result<std::optional<bool>> bodyBool(const nlohmann::json& body, std::string_view key);
// bodyInt takes a JSON integer that fits a signed 64-bit number; a fraction, an exponent or a
// number from 2^63 up is errJSON like any other wrong type.
Result<std::optional<std::int64_t>> bodyInt(const nlohmann::json& body, std::string_view key);
// The same rule for a value of the body (an item of a list): none when it is no such integer.
std::optional<std::int64_t> jsonInt64(const nlohmann::json& v);
Result<std::optional<std::vector<std::string>>> bodyStrings(const nlohmann::json& body,
                                                            std::string_view key);

// An id as the site writes them: decimal digits only (no sign, no blank), a value from 1 up to
// the largest 64-bit integer. Anything else, 0 included, is none, which every caller answers
// as an id that names nothing.
std::optional<std::int64_t> idOf(std::string_view text);

// A path, form or query value that is a signed 64-bit decimal number, or none: for numbers
// that are no ids (counts, offsets, limits).
std::optional<std::int64_t> pathID(std::string_view text);

// The public address of a path of this site, built from base_url, never from the request: the
// link previews' one rule, for every page and API answer.
using card::absURL;

}  // namespace wendrix::server
