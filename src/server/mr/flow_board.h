// The list board that merge requests and issues share (flow_board.cpp): state tabs whose counts
// follow the search, a free-text search, a sort by creation or update time in either direction,
// and one row per item. The merge-request board (mr_board.h) and the issue list fill a
// FlowBoard from their own items through flowQuery, flowPick and flowTabs, and the template
// "flowlist" shows it (flowBoardValue). This header is the whole of what the issue list needs of
// the merge-request area. Uses the store's users, i18n and the request pipeline.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/time.h"
#include "tmpl/value.h"

namespace wendrix::http {
class Request;
}  // namespace wendrix::http

namespace wendrix::server {

class Server;

// Which board: merge requests have a "merged" tab, issues a label and assignee filter.
enum class FlowKind { kMergeRequests, kIssues };

struct FlowTab {
  std::string Href;  // Selects this tab and keeps every other parameter.
  std::string Key;   // Message key of the caption.
  std::int64_t Count = 0;
  bool On = false;
};

struct AccountLink {
  std::string Name;  // Display text.
  std::string URL;   // The profile, or empty for a name that belongs to no user.
};

struct FlowLabel {
  std::string Name;
  std::string Color;
};

struct FlowRow {
  std::string Href;  // Base + "/" + number.
  std::string Title;
  std::string Ref;               // "!12" or "#12".
  std::string State;             // "open", "merged" or "closed"; also the badge's CSS class.
  std::string StateLabel;        // Translated.
  std::string Created, Updated;  // Relative times; empty for an unset time.
  std::string Author, AuthorURL;
  std::string Target;                           // Open merge requests only.
  std::int64_t Comments = 0;                    // Open rows only.
  std::string PipeStatus, PipeLabel, PipeHref;  // Open merge requests with a pipeline only.
  bool Draft = false;
  bool Confidential = false;
  std::vector<FlowLabel> Labels;
  std::vector<AccountLink> People;
  std::string Extra;
};

struct FlowBoard {
  std::string Base;  // "/<owner>/<repo>/-/merge-requests" or ".../-/issues".
  std::string Query;
  std::string Sort;   // "created" or "updated".
  std::string Dir;    // "asc" or "desc".
  std::string State;  // The chosen tab.
  std::string FlipHref;
  bool CanNew = false;
  std::string NewHref;
  std::string NewKey;
  std::string EmptyKey;
  bool Filters = false;  // Label and assignee choosers (issues).
  std::string Label;
  std::string Assignee;
  std::vector<std::string> Labels;  // Label options, by name.
  std::vector<std::string> People;  // Assignee options, by user name.
  std::vector<FlowTab> Tabs;
  std::vector<FlowRow> Rows;
};

// The board's query parameters, each the first value of the URL query: "sort" is "updated" or
// "created", "dir" "asc" or "desc", "state" one the kind knows ("open" otherwise), "q" trimmed.
struct FlowQuery {
  std::string Query;
  std::string Sort;
  std::string Dir;
  std::string State;
};
FlowQuery flowQuery(const http::Request& r, FlowKind kind);

// Whether the query hits any of the texts: both lower-cased, the query trimmed and stripped of
// one leading "!" and then one leading "#"; what is left must be part of a text. A query that
// is or becomes empty hits everything.
bool flowHit(std::string_view query, const std::vector<std::string>& texts);

// base, "?" and the parameters in name order, URL-escaped: "state" always, "q" when not blank,
// "sort" only when "updated", "dir" only when "asc", "label" and "assignee" when not empty.
std::string flowHref(std::string_view base, std::string_view state, std::string_view query,
                     std::string_view sort, std::string_view dir, std::string_view label,
                     std::string_view assignee);

// One item of a board as counting, filtering and sorting see it.
struct FlowItem {
  std::int64_t Number = 0;
  std::string Status;  // As stored.
  base::Time Created{};
  base::Time Updated{};
  std::vector<std::string> Texts;  // What the search looks in.
};

// The items the search hits counted per state (before the tab's filter), and the indices of
// those that pass the chosen tab, in display order.
struct FlowPick {
  std::int64_t Open = 0, Merged = 0, Closed = 0;
  std::vector<std::size_t> Order;
};
FlowPick flowPick(const FlowQuery& q, FlowKind kind, const std::vector<FlowItem>& items);

// The state a row shows: "closed" and, on a merge-request board, "merged" when the stored
// status is exactly that; "open" otherwise.
std::string flowState(std::string_view status, FlowKind kind);

// Fills the query fields, the new-item address, the direction link and the tabs of the board
// from its Base, Label and Assignee, the query and the counts.
void flowTabs(FlowBoard& board, const FlowQuery& q, FlowKind kind, const FlowPick& pick);

// Author lookups of one board build, by trimmed user name.
using FlowPeople = std::map<std::string, AccountLink, std::less<>>;
// The author as a row shows it: the user's display name (else the user name) with a link to
// "/users/<name>", or the stored name without a link when no user has it; nothing for an empty
// name. Each name is looked up once per board.
AccountLink flowAuthor(Server& srv, const base::Context& ctx, std::string_view name,
                       FlowPeople& people);
// "issue.closed", "list.merged" or "issue.open" translated.
std::string flowStateLabel(const http::Request& r, std::string_view status);
// The time relative to now in the request's language; empty for an unset time.
std::string ago(const http::Request& r, base::Time t);

// The board as the template "flowlist" reads it, every field under its own name.
tmpl::Value flowBoardValue(const FlowBoard& board);

}  // namespace wendrix::server
