// The facts of an "issue" webhook event (issueops), apart from the event record of the
// webhook package: the web layer's issueHook calls issueEvent, copies the result into its
// Event and IssueInfo field by field and hands that to Dispatch. Uses store, i18n and the
// helpers.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/repos.h"

namespace wendrix::store {
class Store;
}

namespace wendrix::issueops {

// How long the event's fresh read may take.
inline constexpr std::chrono::seconds kEventReadLimit{60};

// What the event's IssueInfo carries.
struct IssueEventInfo {
  std::int64_t ID = 0;  // The issue's number in its repository (IssueInfo's Number stays 0).
  std::string Title;
  std::string Description;
  std::string Status;
  bool Confidential = false;
  std::string Author;                  // User name.
  std::vector<std::string> Assignees;  // User names.
  std::vector<std::string> Labels;     // Label names in the issue's order.
  std::string Milestone;               // Title.
  std::string DueDate;                 // YYYY-MM-DD or empty.
  std::string Action;                  // The kind.
  std::string URL;                     // The same as the event's.
};

// The fields of the Event to set; every other field stays empty.
struct IssueEvent {
  std::string Type = "issue";
  std::string Project;  // "owner/name".
  std::string Summary;  // English, whatever the actor's language.
  std::string URL;      // The base URL without trailing "/", then issuePath.
  std::string Actor;    // User name.
  std::string Comment;  // The comment text for "commented", else empty.
  IssueEventInfo Issue;
};

// "issue #7 closed: title"; "comment on issue #7" for "commented"; any kind not known reads
// as "opened".
std::string issueSummary(std::string_view kind, std::int64_t number, std::string_view title);

// The event for the issue as it is now, read afresh by number where no request can cancel the
// read (within limit), so the payload shows the state after the change. None when the issue
// is gone or cannot be read: then no event is raised.
std::optional<IssueEvent> issueEvent(store::Store& st, std::string_view base_url,
                                     std::int64_t number, std::string_view actor,
                                     std::string_view kind, std::string_view comment,
                                     const store::Repo& repo,
                                     std::chrono::milliseconds limit = kEventReadLimit);

}  // namespace wendrix::issueops
