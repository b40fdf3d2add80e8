// The list board's rules as tables: the search, the links, and the counting, filtering and
// sorting of items; then the merge-request board's rows built from the store.
#include "server/mr/flow_board.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http/request.h"

namespace wendrix::server::testing {
namespace {

using ::testing::ElementsAreArray;

TEST(FlowHit, Cases) {
  // "12" and "!12" are separate texts, so the cases can tell whether a bang was dropped from the
  // query. "Über" needs case folding beyond ASCII to match "über".
  const std::vector<std::string> texts = {"Fix the login", "",    "12", "!12", "ann", "Ann Example",
                                          "feature/Über",  "main"};
  struct Case {
    const char* name;
    const char* query;
    bool want;
  };
  // The query is trimmed, then loses one leading bang, then one leading hash, in that order. So
  // "!#12" becomes "12", while "#!12" becomes "!12" because the bang's turn has passed. A query
  // that ends up empty hits everything.
  const Case kCases[] = {
      {"empty hits all", "", true},
      {"blanks hit all", "  \t", true},
      {"only a bang hits all", "!", true},
      {"only a hash hits all", "#", true},
      {"bang and hash hit all", "!#", true},
      {"case does not matter", "FIX", true},
      {"inside a branch, any case", "über", true},
      {"a number after a bang", "!12", true},
      {"bang then hash are both dropped", "!#12", true},
      {"hash then bang keeps the bang", "#!12", true},  // "!12" is one of the texts.
      {"hash then bang misses without it", "#!1x", false},
      {"display name", "example", true},
      {"trimmed", "  login ", true},
      {"no text has it", "logout", false},
  };
  for (const auto& c : kCases) EXPECT_EQ(flowHit(c.query, texts), c.want) << c.name;
  // The query becomes "!12", which the text "12" does not contain. The table cannot show this, as
  // its texts include "!12".
  EXPECT_FALSE(flowHit("#!12", {"12"}));
}

TEST(FlowHref, Cases) {
  struct Case {
    const char* name;
    const char *state, *query, *sort, *dir, *label, *assignee;
    const char* want;
  };
  // The state is written even when it is the default. Sort appears only as "updated" and dir only
  // as "asc"; other values count as the default and are left out, so equal views get equal links.
  const Case kCases[] = {
      {"defaults: only the state", "open", "", "created", "desc", "", "", "/b?state=open"},
      {"blank query left out", "all", "  ", "created", "desc", "", "", "/b?state=all"},
      {"query escaped, blank as plus", "open", "fix login&x", "created", "desc", "", "",
       "/b?q=fix+login%26x&state=open"},
      {"updated and asc kept", "closed", "", "updated", "asc", "", "",
       "/b?dir=asc&sort=updated&state=closed"},
      {"other values left out", "open", "", "nonsense", "DESC", "", "", "/b?state=open"},
      {"every parameter, in name order", "merged", "q", "updated", "asc", "bug", "ann",
       "/b?assignee=ann&dir=asc&label=bug&q=q&sort=updated&state=merged"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(flowHref("/b", c.state, c.query, c.sort, c.dir, c.label, c.assignee), c.want)
        << c.name;
  }
}

TEST(FlowQuery, FallsBackToTheDefaults) {
  struct Case {
    const char* target;
    FlowKind kind;
    // Given as query, sort, dir, state, which is not the order of the parameters in the targets.
    FlowQuery want;
  };
  // Values must match exactly, so "MERGED" falls back to "open". On an issue board "merged" falls
  // back as well. Of a repeated parameter the first one counts, and "+a+b+" decodes to blanks that
  // are trimmed at the ends only.
  const Case kCases[] = {
      {"/x", FlowKind::kMergeRequests, {"", "created", "desc", "open"}},
      {"/x?state=MERGED&sort=Updated&dir=ASC",
       FlowKind::kMergeRequests,
       {"", "created", "desc", "open"}},
      {"/x?state=merged&sort=updated&dir=asc&q=+a+b+",
       FlowKind::kMergeRequests,
       {"a b", "updated", "asc", "merged"}},
      {"/x?state=merged", FlowKind::kIssues, {"", "created", "desc", "open"}},
      {"/x?state=closed&state=all", FlowKind::kIssues, {"", "created", "desc", "closed"}},
      {"/x?state=all", FlowKind::kIssues, {"", "created", "desc", "all"}},
  };
  for (const auto& c : kCases) {
    auto r = http::Request::Make("GET", c.target);
    const FlowQuery q = flowQuery(r, c.kind);
    EXPECT_EQ(q.Query, c.want.Query) << c.target;
    EXPECT_EQ(q.Sort, c.want.Sort) << c.target;
    EXPECT_EQ(q.Dir, c.want.Dir) << c.target;
    EXPECT_EQ(q.State, c.want.State) << c.target;
  }
}

// Five merge requests whose texts hold "fix", 3 open (one of an unknown status) and 2 closed,
// and two merged ones without it.
std::vector<FlowItem> items() {
  // Times are seconds after one fixed moment; the first of an item is its creation, the second its
  // last update.
  auto at = [](int s) { return base::FromUnix(1'700'000'000 + s); };
  // Items 1 and 4 share a creation time, which forces the tie rule. The update times run
  // differently, so a sort by the wrong field shows up in the order.
  return {
      {1, "open", at(10), at(50), {"fix one"}},    {2, "closed", at(20), at(20), {"fix two"}},
      {3, "merged", at(30), at(30), {"other"}},    {4, "open", at(10), at(40), {"fix four"}},
      {5, "draft?", at(40), at(10), {"fix five"}}, {6, "closed", at(50), at(60), {"FIX six"}},
      {7, "merged", at(60), at(70), {"other"}},
  };
}

TEST(FlowPick, CountsFollowTheSearchNotTheTab) {
  for (const char* state : {"open", "merged", "closed", "all"}) {
    FlowQuery q{"fix", "created", "desc", state};
    FlowPick pick = flowPick(q, FlowKind::kMergeRequests, items());
    // Items 1, 4 and 5 make the three: the status "draft?" of item 5 counts as open. The counts
    // must be the same whichever tab is selected.
    EXPECT_EQ(pick.Open, 3) << state;
    EXPECT_EQ(pick.Merged, 0) << state;
    EXPECT_EQ(pick.Closed, 2) << state;
  }
  FlowPick all = flowPick({"", "created", "desc", "open"}, FlowKind::kMergeRequests, items());
  EXPECT_EQ(all.Open, 3);
  EXPECT_EQ(all.Merged, 2);
  EXPECT_EQ(all.Closed, 2);
  // On an issue board "merged" is no state of its own: such items count as open.
  FlowPick issues = flowPick({"", "created", "desc", "open"}, FlowKind::kIssues, items());
  // The three open items plus the two merged ones.
  EXPECT_EQ(issues.Open, 5);
  EXPECT_EQ(issues.Merged, 0);
}

TEST(FlowPick, FiltersAndSorts) {
  struct Case {
    const char* name;
    FlowQuery q;
    std::vector<std::int64_t> want;  // Numbers in display order.
  };
  // On a tie the number follows the direction. Items 1 and 4 were both created at second 10, so
  // descending gives 5, 4, 1 and ascending gives 1, 4, 5.
  const Case kCases[] = {
      {"newest first, the higher number first on a tie",
       {"", "created", "desc", "open"},
       {5, 4, 1}},
      {"oldest first, the lower number first on a tie", {"", "created", "asc", "open"}, {1, 4, 5}},
      {"by update time", {"", "updated", "desc", "open"}, {1, 4, 5}},
      {"an unknown status is open", {"five", "created", "desc", "open"}, {5}},
      {"merged", {"", "created", "desc", "merged"}, {7, 3}},
      {"closed, oldest update first", {"", "updated", "asc", "closed"}, {2, 6}},
      {"all of a search", {"fix", "created", "asc", "all"}, {1, 4, 2, 5, 6}},
  };
  for (const auto& c : kCases) {
    // Kept in a variable because Order holds positions in this list, not item numbers: position 4
    // is the item with number 5.
    const std::vector<FlowItem> list = items();
    FlowPick pick = flowPick(c.q, FlowKind::kMergeRequests, list);
    std::vector<std::int64_t> got;
    for (std::size_t i : pick.Order) got.push_back(list[i].Number);
    EXPECT_THAT(got, ElementsAreArray(c.want)) << c.name;
  }
}

TEST(FlowTabs, LinksKeepTheOtherParameters) {
  // Base and Label are inputs that must be set before flowTabs; it fills in the tabs and the other
  // links from them.
  FlowBoard board;
  board.Base = "/ann/site/-/merge-requests";
  FlowPick pick;
  pick.Open = 3;
  pick.Closed = 2;
  flowTabs(board, {"fix it", "updated", "desc", "closed"}, FlowKind::kMergeRequests, pick);
  ASSERT_EQ(board.Tabs.size(), 4u);
  // The state is last in name order, so each tab's link is this text plus its state. The direction
  // is missing because "desc" is the default.
  const std::string base = "/ann/site/-/merge-requests?q=fix+it&sort=updated&state=";
  const std::vector<std::tuple<std::string, std::string, std::int64_t, bool>> want = {
      {base + "open", "issue.open", 3, false},
      {base + "merged", "list.merged", 0, false},
      {base + "closed", "issue.closed", 2, true},
      {base + "all", "issue.all", 5, false},
  };
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(board.Tabs[i].Href, std::get<0>(want[i]));
    EXPECT_EQ(board.Tabs[i].Key, std::get<1>(want[i]));
    EXPECT_EQ(board.Tabs[i].Count, std::get<2>(want[i]));
    EXPECT_EQ(board.Tabs[i].On, std::get<3>(want[i]));
  }
  // The flip link stays on the current tab and only turns the direction round, here from "desc" to
  // "asc".
  EXPECT_EQ(board.FlipHref,
            "/ann/site/-/merge-requests?dir=asc&q=fix+it&sort=updated&state=closed");
  EXPECT_EQ(board.NewHref, "/ann/site/-/merge-requests/new");
  FlowBoard issues;
  issues.Base = "/ann/site/-/issues";
  issues.Label = "bug";
  flowTabs(issues, {"", "created", "asc", "open"}, FlowKind::kIssues, pick);
  ASSERT_EQ(issues.Tabs.size(), 3u);
  // Issue boards have no merged tab, so "closed" moves up to position 1. The label comes from the
  // board, not from the query.
  EXPECT_EQ(issues.Tabs[1].Href, "/ann/site/-/issues?dir=asc&label=bug&state=closed");
  // Flipping "asc" gives "desc", the default, so the direction disappears from the link.
  EXPECT_EQ(issues.FlipHref, "/ann/site/-/issues?label=bug&state=open");
}

}  // namespace
}  // namespace wendrix::server::testing
