// Issue rows: the one query that reads an issue with its author, milestone, labels and
// assignees, creation with its per-repository number, the list with its filters, and the
// updates of text, triage data and state.
#include "store/issues.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "base/strings.h"
#include "base/utf8.h"
#include "store/core.h"
#include "store/issues_internal.h"

namespace wendrix::store {

namespace detail {

// Labels and assignees travel packed in two text columns of the issue's own row, so a list of
// issues is one query however many of each they carry.
const std::string_view kIssueSelect =
    "SELECT i.id, i.repo_id, i.number, i.title, i.description, i.author_id, u.username, "
    "i.status, i.confidential, i.milestone_id, COALESCE(m.title, ''), i.due_on, i.created_at, "
    "i.updated_at, i.closed_at, "
    "COALESCE((SELECT group_concat(l.id || char(31) || l.name || char(31) || l.color, char(30)) "
    "FROM issue_labels il JOIN labels l ON l.id = il.label_id WHERE il.issue_id = i.id), ''), "
    "COALESCE((SELECT group_concat(au.id || char(31) || au.username, char(30)) "
    "FROM issue_assignees ia JOIN users au ON au.id = ia.user_id WHERE ia.issue_id = i.id), '') "
    "FROM issues i JOIN users u ON u.id = i.author_id "
    "LEFT JOIN milestones m ON i.milestone_id <> 0 AND m.id = i.milestone_id ";

namespace {

// The whole text must be a number in range. "12x" stops at the x and returns 12 with ok false, so
// callers must look at ok before they use the value.
std::int64_t parseID(std::string_view text, bool& ok) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  ok = ec == std::errc() && end == text.data() + text.size() && !text.empty();
  return v;
}

}  // namespace

// Undoes the packing of kIssueSelect: byte 0x1E, char(30) in the SQL, separates records, and 0x1F,
// char(31), separates id, name and colour. ValidLabelName admits neither byte, so a name that
// passed it cannot break a record apart. The separators here and in the query must change
// together.
std::vector<Label> parsePackedLabels(std::string_view packed) {
  std::vector<Label> out;
  // The query's COALESCE turns an issue without labels into empty text.
  if (packed.empty()) return out;
  for (const std::string& rec : base::Split(packed, "\x1e")) {
    std::vector<std::string> f = base::Split(rec, "\x1f");
    // A record of the wrong shape, or with an unreadable id below, is skipped so that the
    // remaining labels still come through.
    if (f.size() != 3) continue;
    bool ok = false;
    Label l;
    l.ID = parseID(f[0], ok);
    if (!ok) continue;
    l.Name = std::move(f[1]);
    l.Color = std::move(f[2]);
    out.push_back(std::move(l));
  }
  // The aggregate has no defined order.
  std::sort(out.begin(), out.end(), [](const Label& a, const Label& b) { return a.Name < b.Name; });
  return out;
}

// Fills two parallel lists in which ids[i] belongs to names[i]. Both are cleared first, so earlier
// contents never mix with the new ones.
void parsePackedUsers(std::string_view packed, std::vector<std::int64_t>& ids,
                      std::vector<std::string>& names) {
  ids.clear();
  names.clear();
  if (packed.empty()) return;
  // Id and name stay together until after the sort. Records for 9 "bob" and 4 "amy" end up as ids
  // 4, 9 and names "amy", "bob"; sorting the lists separately would break the pairing.
  std::vector<std::pair<std::string, std::int64_t>> pairs;
  for (const std::string& rec : base::Split(packed, "\x1e")) {
    std::size_t cut = rec.find('\x1f');
    if (cut == std::string::npos) continue;
    bool ok = false;
    std::int64_t id = parseID(std::string_view(rec).substr(0, cut), ok);
    if (!ok) continue;
    pairs.emplace_back(rec.substr(cut + 1), id);
  }
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [name, id] : pairs) {
    ids.push_back(id);
    names.push_back(std::move(name));
  }
}

// Positions follow kIssueSelect: 0 to 14 are plain values, 15 holds the packed labels and 16 the
// packed assignees. A new column placed before those two moves both indexes.
Issue scanIssue(const Row& row) {
  Issue is;
  is.ID = row.Int(0);
  is.RepoID = row.Int(1);
  is.Number = row.Int(2);
  is.Title = row.Text(3);
  is.Description = row.Text(4);
  is.AuthorID = row.Int(5);
  is.Author = row.Text(6);
  is.Status = row.Text(7);
  is.Confidential = row.Bool(8);
  is.MilestoneID = row.Int(9);
  is.Milestone = row.Text(10);
  is.DueOn = row.Text(11);
  is.CreatedAt = row.Time(12);
  is.UpdatedAt = row.Time(13);
  is.ClosedAt = row.Time(14);
  is.Labels = parsePackedLabels(row.Text(15));
  parsePackedUsers(row.Text(16), is.AssigneeIDs, is.Assignees);
  return is;
}

// Confirms that the ids exist before a caller writes them. Milestone 0 and empty lists mean
// nothing to check, which lets callers use it for just one kind of reference. The first bad id
// ends the check, and for labels and assignees the error names it.
Status ensureIssueRefs(Conn& c, const base::Context& ctx, std::int64_t repo_id,
                       std::int64_t milestone_id, const std::vector<std::int64_t>& label_ids,
                       const std::vector<std::int64_t>& user_ids) {
  if (milestone_id != 0) {
    // The repository is part of the condition, so a milestone of another repository is refused
    // like a missing one. The label query does the same.
    auto n = TRY(c.QueryRow(ctx, "SELECT COUNT(*) FROM milestones WHERE id = ? AND repo_id = ?",
                            {milestone_id, repo_id}));
    if (n.Int(0) != 1) return Fail(Error::Localised("err.milestone"));
  }
  for (std::int64_t id : label_ids) {
    auto n = TRY(
        c.QueryRow(ctx, "SELECT COUNT(*) FROM labels WHERE id = ? AND repo_id = ?", {id, repo_id}));
    if (n.Int(0) != 1) return Fail(Error::Localised("err.labelMissing", {std::to_string(id)}));
  }
  for (std::int64_t id : user_ids) {
    // Users belong to no single repository, so only their existence is tested.
    auto n = TRY(c.QueryRow(ctx, "SELECT COUNT(*) FROM users WHERE id = ?", {id}));
    if (n.Int(0) < 1) return Fail(Error::Localised("err.assignee", {std::to_string(id)}));
  }
  return {};
}

// A long title is shortened to the limit, whereas a long body is refused by checkIssueBody.
Result<std::string> issueTitle(std::string_view title) {
  std::string_view trimmed = base::TrimUnicodeSpace(title);
  if (trimmed.empty()) return Fail(Error::Localised("err.issueTitle"));
  // Cut, not trimmed again: a title cut after a blank keeps it.
  return base::CutRunes(trimmed, kIssueTitleMax);
}

// Counts characters, not bytes. Comments go through this check too and so share the limit and the
// error of descriptions.
Status checkIssueBody(std::string_view body) {
  if (base::RuneCount(body) > kIssueBodyMax) return Fail(Error::Localised("err.issueBody"));
  return {};
}

}  // namespace detail

namespace {

using detail::kIssueSelect;
using detail::scanIssue;

// The where text becomes part of the SQL and must be a literal in the code; values belong in args.
// It follows kIssueSelect directly, whose trailing blank separates the two.
Result<Issue> issueWhere(Store& st, const base::Context& ctx, std::string_view where,
                         const Args& args) {
  auto row = TRY(st.QueryRow(ctx, std::string(kIssueSelect) + std::string(where), args));
  return scanIssue(row);
}

// The links of a new issue; repeated ids are harmless here.
Status replaceIssueLinks(Conn& c, const base::Context& ctx, std::int64_t issue_id,
                         const std::vector<std::int64_t>& label_ids,
                         const std::vector<std::int64_t>& user_ids) {
  for (std::int64_t id : label_ids) {
    TRY(c.Exec(ctx, "INSERT OR IGNORE INTO issue_labels (issue_id, label_id) VALUES (?, ?)",
               {issue_id, id}));
  }
  for (std::int64_t id : user_ids) {
    TRY(c.Exec(ctx, "INSERT OR IGNORE INTO issue_assignees (issue_id, user_id) VALUES (?, ?)",
               {issue_id, id}));
  }
  return {};
}

// The labels or assignees of an issue replaced as a whole, in one transaction.
enum class LinkSet { kLabels, kAssignees };

// An empty list passes the checks, clears the set and still moves updated_at.
Status replaceSet(Store& st, const base::Context& ctx, LinkSet which, std::int64_t repo_id,
                  std::int64_t issue_id, const std::vector<std::int64_t>& ids) {
  const bool labels = which == LinkSet::kLabels;
  return st.Tx(ctx, [&](Conn& c) -> Status {
    static const std::vector<std::int64_t> kNone;
    // Zero and the empty list switch off the checks that do not concern this set. The check runs
    // before the delete and in the same transaction, so the references are still valid when the
    // new rows go in.
    TRY(detail::ensureIssueRefs(c, ctx, repo_id, 0, labels ? ids : kNone, labels ? kNone : ids));
    TRY(c.Exec(ctx,
               labels ? "DELETE FROM issue_labels WHERE issue_id = ?"
                      : "DELETE FROM issue_assignees WHERE issue_id = ?",
               {issue_id}));
    for (std::int64_t id : ids) {
      // A plain insert: an id named twice fails and leaves the old set.
      TRY(c.Exec(ctx,
                 labels ? "INSERT INTO issue_labels (issue_id, label_id) VALUES (?, ?)"
                        : "INSERT INTO issue_assignees (issue_id, user_id) VALUES (?, ?)",
                 {issue_id, id}));
    }
    // Last, so the issue's time moves only together with a complete new set.
    TRY(c.Exec(ctx, "UPDATE issues SET updated_at = ? WHERE id = ?", {now(), issue_id}));
    return {};
  });
}

}  // namespace

Result<Issue> CreateIssue(Store& st, const base::Context& ctx, std::int64_t repo_id,
                          std::int64_t author_id, const NewIssue& in) {
  // Text and date are checked before the transaction, so a refused issue never holds the write
  // lock.
  std::string title = TRY(detail::issueTitle(in.Title));
  TRY(detail::checkIssueBody(in.Description));
  // ValidDue returns no cleaned text, so the trimmed copy made here is the one that is stored.
  std::string due(base::TrimUnicodeSpace(in.DueOn));
  TRY(ValidDue(due));
  // The transaction begins immediately, so two creations in one repository queue for the
  // write lock and read the highest number one after the other: consecutive numbers, no
  // failure on the unique constraint.
  std::int64_t number = TRY(st.TxValue<std::int64_t>(ctx, [&](Conn& c) -> Result<std::int64_t> {
    // Checked under the same lock as the insert, so a label or milestone cannot vanish between the
    // two.
    TRY(detail::ensureIssueRefs(c, ctx, repo_id, in.MilestoneID, in.LabelIDs, in.AssigneeIDs));
    // MAX over no rows is NULL, which COALESCE turns into 0, so the first issue gets number 1.
    // Where the highest number is 7, the next is 8.
    auto top = TRY(c.QueryRow(ctx, "SELECT COALESCE(MAX(number), 0) FROM issues WHERE repo_id = ?",
                              {repo_id}));
    std::int64_t next = top.Int(0) + 1;
    // Used for both created_at and updated_at, so a new issue shows the two as equal.
    std::string at = now();
    auto ins = TRY(c.Exec(ctx,
                          "INSERT INTO issues (repo_id, number, title, description, author_id, "
                          "status, confidential, milestone_id, due_on, created_at, updated_at) "
                          "VALUES (?, ?, ?, ?, ?, 'open', ?, ?, ?, ?, ?)",
                          {repo_id, next, title, in.Description, author_id, in.Confidential,
                           in.MilestoneID, due, at, at}));
    TRY(replaceIssueLinks(c, ctx, ins.last_insert_id, in.LabelIDs, in.AssigneeIDs));
    return next;
  }));
  // Read after the transaction has ended, because the shared query runs on the store and not on
  // the transaction's connection. The number together with the repository identifies the new row.
  return IssueByNumber(st, ctx, repo_id, number);
}

Result<Issue> IssueByNumber(Store& st, const base::Context& ctx, std::int64_t repo_id,
                            std::int64_t number) {
  return issueWhere(st, ctx, "WHERE i.repo_id = ? AND i.number = ?", {repo_id, number});
}

// The repository stays in the condition although the id alone would select the row, so an id from
// another repository is not found.
Result<Issue> IssueByID(Store& st, const base::Context& ctx, std::int64_t repo_id,
                        std::int64_t issue_id) {
  return issueWhere(st, ctx, "WHERE i.repo_id = ? AND i.id = ?", {repo_id, issue_id});
}

// Builds the condition piece by piece. Each piece that brings a "?" must append its value to args
// at the same point, since values are matched to placeholders by order alone.
Result<std::vector<Issue>> ListIssues(Store& st, const base::Context& ctx, std::int64_t repo_id,
                                      const IssueFilter& filter) {
  std::string sql(kIssueSelect);
  sql += "WHERE i.repo_id = ?";
  Args args{repo_id};
  // Without Triage, viewer 5 sees the issues that are not confidential and the confidential ones
  // that user 5 wrote.
  if (!filter.Triage) {
    // In parentheses: the rule narrows this repository's list and never widens it to the
    // viewer's confidential issues elsewhere.
    sql += " AND (i.confidential = 0 OR i.author_id = ?)";
    args.emplace_back(filter.ViewerID);
  }
  // "closed" and "all" are the two special values; anything else, including empty text, lists open
  // issues.
  if (filter.State == "closed") {
    sql += " AND i.status = 'closed'";
  } else if (filter.State != "all") {
    sql += " AND i.status = 'open'";
  }
  std::string_view query = base::TrimUnicodeSpace(filter.Query);
  if (!query.empty()) {
    // instr, not LIKE: "%" and "_" in a query are ordinary characters.
    sql +=
        " AND (instr(lower(i.title), lower(?)) > 0 OR instr(lower(i.description), lower(?)) > 0)";
    // Added twice because the condition has two placeholders, one for the title and one for the
    // description.
    args.emplace_back(query);
    args.emplace_back(query);
  }
  std::string_view label = base::TrimUnicodeSpace(filter.Label);
  if (!label.empty()) {
    // A subquery instead of a join: the issue still appears once, and its packed list keeps all
    // its labels, not just the one searched for.
    sql +=
        " AND EXISTS (SELECT 1 FROM issue_labels fl JOIN labels fn ON fn.id = fl.label_id "
        "WHERE fl.issue_id = i.id AND fn.name = ?)";
    args.emplace_back(label);
  }
  std::string_view assignee = base::TrimUnicodeSpace(filter.Assignee);
  if (!assignee.empty()) {
    sql +=
        " AND EXISTS (SELECT 1 FROM issue_assignees fa JOIN users fu ON fu.id = fa.user_id "
        "WHERE fa.issue_id = i.id AND fu.username = ?)";
    // Lower-cased before the comparison, so a filter of "Bob" looks for the user name "bob".
    args.emplace_back(base::ToLower(assignee));
  }
  sql += " ORDER BY i.number DESC";
  std::vector<Issue> out;
  TRY(st.Each(ctx, sql, args, [&](const Row& r) -> Status {
    out.push_back(scanIssue(r));
    return {};
  }));
  return out;
}

Status UpdateIssueText(Store& st, const base::Context& ctx, std::int64_t issue_id,
                       std::string_view title, std::string_view description) {
  // The same rule as at creation, so an edit cannot store an empty or overlong title.
  std::string t = TRY(detail::issueTitle(title));
  TRY(detail::checkIssueBody(description));
  TRY(st.Exec(ctx, "UPDATE issues SET title = ?, description = ?, updated_at = ? WHERE id = ?",
              {t, description, now(), issue_id}));
  return {};
}

// The old text is part of the condition, so the check and the write are a single step. If someone
// changed the description after the caller read it, no row matches, the newer text and updated_at
// stay as they are, and the result is false.
Result<bool> SwapIssueDescription(Store& st, const base::Context& ctx, std::int64_t issue_id,
                                  std::string_view old_text, std::string_view description) {
  TRY(detail::checkIssueBody(description));
  auto res = TRY(st.Exec(ctx,
                         "UPDATE issues SET description = ?, updated_at = ? "
                         "WHERE id = ? AND description = ?",
                         {description, now(), issue_id, old_text}));
  return res.rows_affected > 0;
}

// Sets all three values at once, so a caller that changes one must pass the current values of the
// others. Milestone 0 takes the issue off its milestone, and an empty due date clears the date.
Status SetIssueMeta(Store& st, const base::Context& ctx, std::int64_t repo_id,
                    std::int64_t issue_id, std::int64_t milestone_id, bool confidential,
                    std::string_view due) {
  std::string d(base::TrimUnicodeSpace(due));
  TRY(ValidDue(d));
  {
    // The inner scope gives the connection back before st.Exec below asks the store for one;
    // otherwise this call would hold on to the lease while needing another connection.
    auto lease = TRY(st.Acquire(ctx));
    TRY(detail::ensureIssueRefs(*lease, ctx, repo_id, milestone_id, {}, {}));
  }
  TRY(st.Exec(ctx,
              "UPDATE issues SET confidential = ?, milestone_id = ?, due_on = ?, updated_at = ? "
              "WHERE id = ?",
              {confidential, milestone_id, d, now(), issue_id}));
  return {};
}

Status SetIssueLabels(Store& st, const base::Context& ctx, std::int64_t repo_id,
                      std::int64_t issue_id, const std::vector<std::int64_t>& label_ids) {
  return replaceSet(st, ctx, LinkSet::kLabels, repo_id, issue_id, label_ids);
}

Status SetIssueAssignees(Store& st, const base::Context& ctx, std::int64_t repo_id,
                         std::int64_t issue_id, const std::vector<std::int64_t>& user_ids) {
  return replaceSet(st, ctx, LinkSet::kAssignees, repo_id, issue_id, user_ids);
}

// Closing an open issue changes one row and gives true; closing it again matches none and gives
// false. An unknown id gives false too, so false does not prove that the issue exists.
Result<bool> SetIssueState(Store& st, const base::Context& ctx, std::int64_t issue_id,
                           std::string_view state) {
  if (state != "open" && state != "closed") return Fail(Error::Localised("err.issueState"));
  std::string at = now();
  // Conditional on the other status: a second close changes nothing, not even updated_at, and
  // only the call that changed the row reports it.
  auto res = TRY(st.Exec(ctx,
                         "UPDATE issues SET status = ?, closed_at = ?, updated_at = ? "
                         "WHERE id = ? AND status <> ?",
                         {state, state == "closed" ? at : std::string(), at, issue_id, state}));
  return res.rows_affected > 0;
}

// The dependent rows are selected by issue id alone; only the final delete tests the repository,
// so its row count decides whether the whole transaction stands.
Status DeleteIssue(Store& st, const base::Context& ctx, std::int64_t repo_id,
                   std::int64_t issue_id) {
  return st.Tx(ctx, [&](Conn& c) -> Status {
    TRY(c.Exec(ctx, "DELETE FROM issue_notes WHERE issue_id = ?", {issue_id}));
    TRY(c.Exec(ctx, "DELETE FROM issue_labels WHERE issue_id = ?", {issue_id}));
    TRY(c.Exec(ctx, "DELETE FROM issue_assignees WHERE issue_id = ?", {issue_id}));
    // LinkIssues stores every pair in both directions, so the issue is removed from both columns;
    // otherwise its partners would keep links to a deleted issue.
    TRY(c.Exec(ctx, "DELETE FROM issue_links WHERE a = ?1 OR b = ?1", {issue_id}));
    auto res =
        TRY(c.Exec(ctx, "DELETE FROM issues WHERE id = ? AND repo_id = ?", {issue_id, repo_id}));
    // Another repository's issue: everything above is rolled back.
    if (res.rows_affected == 0) return Fail(ErrNotFound);
    return {};
  });
}

}  // namespace wendrix::store
