// The list board of merge requests and issues.
#include "server/mr/flow_board.h"

#include <algorithm>

#include "base/strings.h"
#include "base/utf8.h"
#include "http/form.h"
#include "http/request.h"
#include "i18n/i18n.h"
#include "server/core/errors.h"
#include "server/core/pipeline.h"
#include "server/core/server.h"
#include "store/store.h"
#include "store/users.h"

namespace wendrix::server {

// Turns a URL query and a list of items into the tabs, order and values of a list board. flowQuery
// reduces the parameters to known values, flowPick counts and sorts the items by them, and
// flowTabs writes the counts and links into the board. The caller builds the rows, with
// flowAuthor, flowStateLabel and ago supplying texts, and flowBoardValue hands the finished board
// to the template. The links flowHref builds are read back by flowQuery on the next request, so
// the two must agree on parameter names and defaults.
FlowQuery flowQuery(const http::Request& r, FlowKind kind) {
  const http::Values& v = r.Query();
  FlowQuery q;
  q.Query = std::string(base::TrimUnicodeSpace(v.Get("q")));
  q.Sort = v.Get("sort") == "updated" ? "updated" : "created";
  q.Dir = v.Get("dir") == "asc" ? "asc" : "desc";
  const std::string state = v.Get("state");
  const bool known = state == "all" || state == "closed" ||
                     (kind == FlowKind::kMergeRequests && state == "merged");
  q.State = known ? state : "open";
  return q;
}

bool flowHit(std::string_view query, const std::vector<std::string>& texts) {
  std::string q = base::LowerText(base::TrimUnicodeSpace(query));
  if (q.empty()) return true;
  // The order matters: "!#12" becomes "12", while "#!12" keeps its "!" and is searched as "!12".
  if (q.starts_with('!')) q.erase(0, 1);
  if (q.starts_with('#')) q.erase(0, 1);
  // A lone "!" or "#" is empty only now. Without this check an item with no texts would be
  // dropped, since any_of over an empty list is false.
  if (q.empty()) return true;
  return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) {
    return base::LowerText(t).find(q) != std::string::npos;
  });
}

// Leaves out the values flowQuery falls back to, so sort "created" with dir "desc" and no search
// gives just "?state=open". A changed default there has to be changed here too, or the links would
// select something else.
std::string flowHref(std::string_view base, std::string_view state, std::string_view query,
                     std::string_view sort, std::string_view dir, std::string_view label,
                     std::string_view assignee) {
  http::Values v;
  v.Add("state", std::string(state));
  if (!base::TrimUnicodeSpace(query).empty()) v.Add("q", std::string(query));
  if (sort == "updated") v.Add("sort", "updated");
  if (dir == "asc") v.Add("dir", "asc");
  if (!label.empty()) v.Add("label", std::string(label));
  if (!assignee.empty()) v.Add("assignee", std::string(assignee));
  return std::string(base) + "?" + v.Encode();
}

std::string flowState(std::string_view status, FlowKind kind) {
  if (status == "closed") return "closed";
  if (status == "merged" && kind == FlowKind::kMergeRequests) return "merged";
  return "open";
}

FlowPick flowPick(const FlowQuery& q, FlowKind kind, const std::vector<FlowItem>& items) {
  FlowPick pick;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const FlowItem& item = items[i];
    // Comes before the counting, so the tab counts follow the search but not the chosen tab.
    if (!flowHit(q.Query, item.Texts)) continue;
    const std::string state = flowState(item.Status, kind);
    if (state == "closed") {
      ++pick.Closed;
    } else if (state == "merged") {
      ++pick.Merged;
    } else {
      ++pick.Open;
    }
    // Order holds positions in items, not item numbers, so it is valid only while the caller keeps
    // that vector unchanged.
    if (q.State == "all" || q.State == state) pick.Order.push_back(i);
  }
  const bool updated = q.Sort == "updated";
  const bool asc = q.Dir == "asc";
  // Equal times fall back to the number in the same direction: items 7 and 9 created at the same
  // instant show 9 first for "desc" and 7 first for "asc". Neither branch calls an item less than
  // itself, which the sort requires.
  std::stable_sort(pick.Order.begin(), pick.Order.end(), [&](std::size_t a, std::size_t b) {
    const FlowItem& x = items[a];
    const FlowItem& y = items[b];
    const base::Time tx = updated ? x.Updated : x.Created;
    const base::Time ty = updated ? y.Updated : y.Created;
    if (tx != ty) return asc ? tx < ty : tx > ty;
    return asc ? x.Number < y.Number : x.Number > y.Number;
  });
  return pick;
}

// Base, Label and Assignee must be set before the call, because every link built here carries
// them; setting them later leaves links without the filters.
void flowTabs(FlowBoard& board, const FlowQuery& q, FlowKind kind, const FlowPick& pick) {
  board.Query = q.Query;
  board.Sort = q.Sort;
  board.Dir = q.Dir;
  board.State = q.State;
  board.NewHref = board.Base + "/new";
  auto href = [&](std::string_view state, std::string_view dir) {
    return flowHref(board.Base, state, q.Query, q.Sort, dir, board.Label, board.Assignee);
  };
  // Keeps tab, search and sort and turns only the direction. From "asc" the link carries no dir at
  // all, as "desc" is the default.
  board.FlipHref = href(q.State, q.Dir == "asc" ? "desc" : "asc");
  auto tab = [&](std::string state, std::string key, std::int64_t count) {
    board.Tabs.push_back({href(state, q.Dir), std::move(key), count, state == q.State});
  };
  // Emptied first, so filling the same board again does not double its tabs.
  board.Tabs.clear();
  tab("open", "issue.open", pick.Open);
  if (kind == FlowKind::kMergeRequests) tab("merged", "list.merged", pick.Merged);
  tab("closed", "issue.closed", pick.Closed);
  // Each hit was counted under exactly one state, so 3 open, 2 merged and 1 closed give 6. On an
  // issue board flowState never yields "merged", so that count stays 0.
  tab("all", "issue.all", pick.Open + pick.Merged + pick.Closed);
}

// Looks in people first and asks the store only for a name not met yet, so one map should serve
// all rows of a board build.
AccountLink flowAuthor(Server& srv, const base::Context& ctx, std::string_view name_in,
                       FlowPeople& people) {
  const std::string name = base::Trim(name_in);
  if (name.empty()) return {};
  if (auto it = people.find(name); it != people.end()) return it->second;
  // The fallback when no user is found: the bare name without a link.
  AccountLink link{name, ""};
  auto user = store::UserByUsername(*srv.Store, ctx, name);
  if (user && user->ID != 0) {
    const std::string display = base::Trim(user->DisplayName);
    link = {display.empty() ? user->Username : display, "/users/" + user->Username};
  }
  // Misses are kept as well, including a failed store read, so such a name stays unlinked for the
  // rest of the build instead of being asked for again.
  people.emplace(name, link);
  return link;
}

// Takes no board kind, so a stored "merged" is labelled merged even for an issue unless the caller
// passes the state from flowState.
std::string flowStateLabel(const http::Request& r, std::string_view status) {
  if (status == "closed") return tr(r, "issue.closed");
  if (status == "merged") return tr(r, "list.merged");
  return tr(r, "issue.open");
}

std::string ago(const http::Request& r, base::Time t) {
  if (base::IsZero(t)) return "";
  return i18n::Ago(langOf(r), base::Unix(t));
}

namespace {

tmpl::Value accountValue(const AccountLink& a) {
  return tmpl::Value(tmpl::Map{{"Name", a.Name}, {"URL", a.URL}});
}

tmpl::Value rowValue(const FlowRow& row) {
  return tmpl::Value(tmpl::Map{
      {"Href", row.Href},
      {"Title", row.Title},
      {"Ref", row.Ref},
      {"State", row.State},
      {"StateLabel", row.StateLabel},
      {"Created", row.Created},
      {"Updated", row.Updated},
      {"Author", row.Author},
      {"AuthorURL", row.AuthorURL},
      {"Target", row.Target},
      {"Comments", row.Comments},
      {"PipeStatus", row.PipeStatus},
      {"PipeLabel", row.PipeLabel},
      {"PipeHref", row.PipeHref},
      {"Draft", row.Draft},
      {"Confidential", row.Confidential},
      {"Labels", tmpl::ListOf(row.Labels,
                              [](const FlowLabel& l) {
                                return tmpl::Value(tmpl::Map{{"Name", l.Name}, {"Color", l.Color}});
                              })},
      {"People", tmpl::ListOf(row.People, accountValue)},
      {"Extra", row.Extra},
  });
}

// Wraps each name in a map with a "Name" entry, so the template reads an option by key, as it does
// a label.
tmpl::Value namesValue(const std::vector<std::string>& names) {
  return tmpl::ListOf(names, [](const std::string& n) {
    return tmpl::Value(tmpl::Map{{"Name", n}});
  });
}

}  // namespace

// Tab captions, NewKey and EmptyKey pass through as message keys, whereas a row's StateLabel is
// already translated text.
tmpl::Value flowBoardValue(const FlowBoard& b) {
  return tmpl::Value(tmpl::Map{
      {"Base", b.Base},
      {"Query", b.Query},
      {"Sort", b.Sort},
      {"Dir", b.Dir},
      {"State", b.State},
      {"FlipHref", b.FlipHref},
      {"CanNew", b.CanNew},
      {"NewHref", b.NewHref},
      {"NewKey", b.NewKey},
      {"EmptyKey", b.EmptyKey},
      {"Filters", b.Filters},
      {"Label", b.Label},
      {"Assignee", b.Assignee},
      {"Labels", namesValue(b.Labels)},
      {"People", namesValue(b.People)},
      {"Tabs",
       tmpl::ListOf(b.Tabs,
                    [](const FlowTab& t) {
                      return tmpl::Value(tmpl::Map{
                          {"Href", t.Href}, {"Key", t.Key}, {"Count", t.Count}, {"On", t.On}});
                    })},
      {"Rows", tmpl::ListOf(b.Rows, rowValue)},
  });
}

}  // namespace wendrix::server
