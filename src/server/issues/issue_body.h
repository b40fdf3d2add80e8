// The request bodies of the issue API (issue_body.cpp), read with the API's one body reader
// (api_fields.h): the first JSON value of at most 1 MiB of the body, decoded into the target
// with member names matched in any letter case and null counted as absent; a later member of
// the same name replaces an earlier one, unknown members are ignored. Any failure, an empty
// body included, is 400 "err.json". Uses the core's reader.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "http/fwd.h"

namespace wendrix::server {

// The body of creating and of updating an issue; each member given or not.
struct issueWrite {
  std::optional<std::string> Title;
  std::optional<std::string> Description;
  std::optional<std::string> State;
  std::optional<bool> Confidential;
  std::optional<std::vector<std::string>> Labels;     // Label names.
  std::optional<std::vector<std::string>> Assignees;  // User names.
  std::optional<std::string> Milestone;               // A title; blank means none.
  std::optional<std::string> DueDate;                 // YYYY-MM-DD; blank means none.

  // Any of the members that only reporters and above may set on an update.
  bool triage() const { return Labels || Assignees || Milestone || DueDate || Confidential; }
};

struct noteWrite {
  std::string Body;
};
struct labelWrite {
  std::string Name, Color;
};
struct milestoneWrite {
  std::string Title, DueOn;
};

// What a body may hold at most; the rest is never read.
inline constexpr std::size_t kIssueBodyLimit = 1 << 20;

Status readJSON(http::Request& r, issueWrite& target);
Status readJSON(http::Request& r, noteWrite& target);
Status readJSON(http::Request& r, labelWrite& target);
Status readJSON(http::Request& r, milestoneWrite& target);

}  // namespace wendrix::server
