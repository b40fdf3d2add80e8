// The API's one reader: which ids it takes, and how it reads a body and finds its members.
#include "server/core/api_fields.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "http/request.h"

namespace wendrix::server {
namespace {

using json = nlohmann::json;

// An id is one or more ASCII digits with a value from 1 to INT64_MAX. Leading zeros are allowed,
// so "007" is 7, but "000" is refused because its value is zero. Signs, blanks, fractions and
// exponents are refused and not skipped over.
TEST(APIReader, Ids) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> want;
  };
  const Case kCases[] = {
      {"1", 1},
      {"42", 42},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"0", std::nullopt},
      {"000", std::nullopt},
      {"-1", std::nullopt},
      {"+5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"5a", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
      {"1.0", std::nullopt},
      {"\xd9\xa3", std::nullopt},  // An Arabic-Indic digit.
  };
  // The text is quoted in the failure message so that the blanks in " 5" and "5 " can be seen.
  for (const Case& c : kCases) EXPECT_EQ(idOf(c.text), c.want) << "\"" << c.text << "\"";
}

TEST(APIReader, BodiesAndMembers) {
  // The opening takes 10 bytes and the x's fill a whole mebibyte, so the closing quote lies past
  // the limit and the value read is incomplete.
  const std::string cut = "{\"name\": \"" + std::string(1 << 20, 'x') + "\"}";
  // Longer than the limit too, but the object is complete after 18 bytes and only blanks are cut
  // off, so it has to be accepted.
  const std::string padded = "{\"name\": \"padded\"}" + std::string((1 << 20) + 10, ' ');
  struct Case {
    std::string name, body;
    // Decides what a body of nothing but blanks means: kAbsent accepts it as having no members,
    // kRefused makes it an error. A body with a value in it is not affected.
    emptyBody empty;
    bool ok;
    std::string want;  // The member "name", "" when absent.
  };
  const Case kCases[] = {
      {"no body where none is needed", "", emptyBody::kAbsent, true, ""},
      {"blanks where none is needed", " \n\t", emptyBody::kAbsent, true, ""},
      {"no body where one is needed", "", emptyBody::kRefused, false, ""},
      {"blanks where one is needed", " \n", emptyBody::kRefused, false, ""},
      {"null has no members", "null", emptyBody::kRefused, true, ""},
      {"a list", "[\"name\"]", emptyBody::kAbsent, false, ""},
      {"a string", "\"name\"", emptyBody::kAbsent, false, ""},
      {"cut short", "{\"name\": \"a\"", emptyBody::kAbsent, false, ""},
      {"a value the limit cuts", cut, emptyBody::kAbsent, false, ""},
      {"padding past the limit", padded, emptyBody::kAbsent, true, "padded"},
      {"what follows the value", "{\"name\": \"one\"} {\"name\": \"two\"} x", emptyBody::kAbsent,
       true, "one"},
      {"a name in another case", "{\"NaMe\": \"upper\"}", emptyBody::kAbsent, true, "upper"},
      {"a later spelling wins", "{\"name\": \"first\", \"NAME\": \"second\"}", emptyBody::kAbsent,
       true, "second"},
      {"a later exact name wins", "{\"Name\": \"first\", \"name\": \"second\"}", emptyBody::kAbsent,
       true, "second"},
      {"null is absent", "{\"name\": \"x\", \"Name\": null}", emptyBody::kAbsent, true, ""},
  };
  for (const Case& c : kCases) {
    auto r = http::Request::Make("POST", "/x", {}, c.body);
    auto body = readBody(r, c.empty);
    // Has to be an ASSERT: the lines below use either the value or the error, and a wrong outcome
    // would have them read the one that is not there.
    ASSERT_EQ(bool(body), c.ok) << c.name;
    if (!body) {
      EXPECT_EQ(body.error().AsLocalised()->key, "err.json") << c.name;
      continue;
    }
    const json* v = bodyMember(*body, "name");
    // A null pointer stands for a missing member and for one whose value is JSON null. In the last
    // row the later "Name": null therefore hides the earlier "x".
    EXPECT_EQ(v ? v->get<std::string>() : "", c.want) << c.name;
  }
  // A member of the wrong type is refused by the typed readers.
  auto r = http::Request::Make("POST", "/x", {}, "{\"Name\": 5}");
  auto body = readBody(r);
  ASSERT_TRUE(body);
  // The body itself is accepted. The member is found although its name is written "Name", and only
  // then is 5 refused for not being a string.
  EXPECT_FALSE(bodyString(*body, "name"));
}

// A number that does not fit a signed 64-bit field is the wrong type, never a wrapped value.
TEST(APIReader, IntegersAtTheEdgesOfTheirRange) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> want;
  };
  // The JSON library keeps 2^63 and 2^64 - 1 as unsigned integers and turns 2^64 and numbers below
  // INT64_MIN into floating point, so the range check has to handle both forms.
  const Case kCases[] = {
      {"0", 0},
      {"-1", -1},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},   // 2^63.
      {"18446744073709551615", std::nullopt},  // 2^64 - 1, which once became -1.
      {"18446744073709551616", std::nullopt},  // 2^64.
      {"-9223372036854775809", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"\"5\"", std::nullopt},
      {"true", std::nullopt},
  };
  for (const Case& c : kCases) {
    // The text is pasted in unquoted, so each row decides its own JSON type: "\"5\"" arrives as a
    // string and "true" as a boolean.
    auto r = http::Request::Make("POST", "/x", {}, "{\"n\": " + c.text + "}");
    auto body = readBody(r);
    ASSERT_TRUE(body) << c.text;
    auto got = bodyInt(*body, "n");
    // The same value goes through both readers, which must agree: jsonInt64 reports a misfit as
    // nullopt, bodyInt as the localised "err.json".
    auto item = jsonInt64((*body)["n"]);
    EXPECT_EQ(item, c.want) << c.text;
    if (c.want) {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().AsLocalised()->key, "err.json") << c.text;
    }
  }
}

}  // namespace
}  // namespace wendrix::server
