// The issue API's body reader.
#include "server/issues/issue_body.h"

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/strings.h"
#include "http/request.h"
#include "server/core/api_fields.h"
#include "server/core/errors.h"

namespace wendrix::server {

namespace {

using json = nlohmann::json;

Error badJSON() { return opError(400, Error::Localised("err.json")); }

using setter = std::function<Status(const json&)>;

struct member {
  std::string_view name;
  setter set;
};

// Null clears a member that may be absent.
setter optText(std::optional<std::string>& to) {
  return [&to](const json& v) -> Status {
    if (v.is_null()) {
      to.reset();
    } else if (v.is_string()) {
      to = v.get<std::string>();
    } else {
      return Fail(badJSON());
    }
    return {};
  };
}

setter optFlag(std::optional<bool>& to) {
  return [&to](const json& v) -> Status {
    if (v.is_null()) {
      to.reset();
    } else if (v.is_boolean()) {
      to = v.get<bool>();
    } else {
      return Fail(badJSON());
    }
    return {};
  };
}

// A null entry of the list reads as an empty name, which the resolvers skip.
setter optNames(std::optional<std::vector<std::string>>& to) {
  return [&to](const json& v) -> Status {
    if (v.is_null()) {
      to.reset();
      return {};
    }
    if (!v.is_array()) return Fail(badJSON());
    std::vector<std::string> names;
    for (const json& e : v) {
      if (e.is_null()) {
        names.emplace_back();
      } else if (e.is_string()) {
        names.push_back(e.get<std::string>());
      } else {
        return Fail(badJSON());
      }
    }
    to = std::move(names);
    return {};
  };
}

// A member that is always present: null leaves it as it was.
setter text(std::string& to) {
  return [&to](const json& v) -> Status {
    if (v.is_string()) {
      to = v.get<std::string>();
    } else if (!v.is_null()) {
      return Fail(badJSON());
    }
    return {};
  };
}

// The API's one body reader: an empty body and anything but an object (or null) are refused;
// each member is found by its name in any letter case, a later spelling replacing an earlier.
Status decode(http::Request& r, std::initializer_list<member> members) {
  auto body = readBody(r, emptyBody::kRefused);
  if (!body) return Fail(badJSON());
  for (const member& m : members) {
    if (const json* v = bodyMember(*body, m.name)) TRY(m.set(*v));
  }
  return {};
}

}  // namespace

Status readJSON(http::Request& r, issueWrite& t) {
  return decode(r, {{"title", optText(t.Title)},
                    {"description", optText(t.Description)},
                    {"state", optText(t.State)},
                    {"confidential", optFlag(t.Confidential)},
                    {"labels", optNames(t.Labels)},
                    {"assignees", optNames(t.Assignees)},
                    {"milestone", optText(t.Milestone)},
                    {"due_date", optText(t.DueDate)}});
}

Status readJSON(http::Request& r, noteWrite& t) { return decode(r, {{"body", text(t.Body)}}); }

Status readJSON(http::Request& r, labelWrite& t) {
  return decode(r, {{"name", text(t.Name)}, {"color", text(t.Color)}});
}

Status readJSON(http::Request& r, milestoneWrite& t) {
  return decode(r, {{"title", text(t.Title)}, {"due_on", text(t.DueOn)}});
}

}  // namespace wendrix::server
