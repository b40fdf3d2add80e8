// Reading the fields of an API request body (api_fields.cpp). A body is a JSON object, or
// nothing at all, which counts as an object with every key absent; a key given as null is
// absent too. Any other shape, or a key of the wrong JSON type, is 400 "err.json" (errJSON).
// Uses the API gateway (api.h).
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

// The body read with readJSON and checked to be an object (null for an empty body).
Result<nlohmann::json> readBody(http::Request& r);

// One key of the body; absent (or null) gives none, a value of another type errJSON.
Result<std::optional<std::string>> bodyString(const nlohmann::json& body, std::string_view key);
Result<std::optional<bool>> bodyBool(const nlohmann::json& body, std::string_view key);
Result<std::optional<std::int64_t>> bodyInt(const nlohmann::json& body, std::string_view key);
Result<std::optional<std::vector<std::string>>> bodyStrings(const nlohmann::json& body,
                                                            std::string_view key);

// A path value that is a signed 64-bit decimal number, or none.
std::optional<std::int64_t> pathID(std::string_view text);

// The public address of a path of this site, built from base_url, never from the request: the
// link previews' one rule, for every page and API answer.
using card::absURL;

}  // namespace wendrix::server
