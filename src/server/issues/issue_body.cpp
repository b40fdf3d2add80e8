// The issue API's body reader.
#include "server/issues/issue_body.h"

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string_view>

#include "base/strings.h"
#include "http/request.h"
#include "server/core/errors.h"

namespace wendrix::server {

namespace {

// Members keep the order they came in, so a later one replaces an earlier one of the same name
// in another letter case.
using ojson = nlohmann::ordered_json;

Error badJSON() { return opError(400, Error::Localised("err.json")); }

Result<ojson> readValue(http::Request& r) {
  // The limit is this reader's; the request's own must not refuse a longer body first.
  r.SetBodyLimit(http::kNoLimit);
  std::string body;
  char buf[16384];
  while (body.size() < kIssueBodyLimit) {
    auto n = r.Body().Read(buf, std::min(sizeof buf, kIssueBodyLimit - body.size()));
    if (!n) return Fail(badJSON());
    if (*n == 0) break;
    body.append(buf, *n);
  }
  std::istringstream in(body);
  ojson value;
  try {
    // One value is read; what follows it stays unread. An empty body, or a value the limit
    // cut off, does not parse.
    in >> value;
  } catch (const ojson::exception&) {
    return Fail(badJSON());
  }
  return value;
}

using setter = std::function<Status(const ojson&)>;

struct member {
  std::string_view name;
  setter set;
};

// Null clears a member that may be absent.
setter optText(std::optional<std::string>& to) {
  return [&to](const ojson& v) -> Status {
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
  return [&to](const ojson& v) -> Status {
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
  return [&to](const ojson& v) -> Status {
    if (v.is_null()) {
      to.reset();
      return {};
    }
    if (!v.is_array()) return Fail(badJSON());
    std::vector<std::string> names;
    for (const ojson& e : v) {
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
  return [&to](const ojson& v) -> Status {
    if (v.is_string()) {
      to = v.get<std::string>();
    } else if (!v.is_null()) {
      return Fail(badJSON());
    }
    return {};
  };
}

Status decode(http::Request& r, std::initializer_list<member> members) {
  ojson v = TRY(readValue(r));
  if (v.is_null()) return {};
  if (!v.is_object()) return Fail(badJSON());
  for (const auto& [key, value] : v.items()) {
    for (const member& m : members) {
      if (base::EqualFold(key, m.name)) {
        TRY(m.set(value));
        break;
      }
    }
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
