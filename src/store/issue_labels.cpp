// Labels and milestones of a repository's issues, and the validators of their names, colours
// and due dates.
#include <re2/re2.h>

#include "base/strings.h"
#include "base/utf8.h"
#include "store/core.h"
#include "store/issues.h"

namespace wendrix::store {

namespace {

// Validates, stores and reads the labels and milestones that a repository's issues refer to. An
// upsert trims its input, runs it through validators that need no database, writes it under the
// repository and the name or title, and reads the row back by that key. The result thus carries
// the right id whether the entry is new or already existed. The scanners read by position and
// depend on the column order of the two SELECT texts.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Needs two digits at that position, which the caller checks first: "27" gives 2 * 10 + 7.
int twoDigits(std::string_view s, std::size_t at) { return (s[at] - '0') * 10 + (s[at + 1] - '0'); }

// The text consists of 1 to max characters of the class (a regular expression class of
// letters and decimal digits plus the given ASCII marks).
bool namedWith(const re2::RE2& re, std::string_view text, std::size_t max) {
  // The limit counts characters, not bytes. FullMatch covers the whole text, so one character
  // outside the class refuses it.
  return !text.empty() && base::RuneCount(text) <= max && re2::RE2::FullMatch(text, re);
}

// Compiled once, on the first call, and kept for the life of the program. The hyphen stands last
// in the class and so means itself, not a range.
const re2::RE2& labelChars() {
  static const re2::RE2 re(R"([\p{L}\p{Nd} _-]+)");
  return re;
}

// Differs from the label class by the dot: "v1.2" can be a milestone title but not a label name.
const re2::RE2& milestoneChars() {
  static const re2::RE2 re(R"([\p{L}\p{Nd} ._-]+)");
  return re;
}

Label scanLabel(const Row& r) { return Label{r.Int(0), r.Int(1), r.Text(2), r.Text(3)}; }

Milestone scanMilestone(const Row& r) {
  return Milestone{r.Int(0), r.Int(1), r.Text(2), r.Text(3), r.Text(4)};
}

// The trailing blank lets callers append their WHERE clause directly.
constexpr std::string_view kLabelSelect = "SELECT id, repo_id, name, color FROM labels ";
constexpr std::string_view kMilestoneSelect =
    "SELECT id, repo_id, title, due_on, state FROM milestones ";

}  // namespace

// Empty text is valid and means no due date. Only a verdict is returned, so callers store their
// own trimmed copy.
Status ValidDue(std::string_view text) {
  std::string_view s = base::TrimUnicodeSpace(text);
  if (s.empty()) return {};
  const Error bad = Error::Localised("err.issueDue");
  // The length test comes first and makes the fixed positions used below valid.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return Fail(bad);
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (!isDigit(s[i])) return Fail(bad);
  }
  int year = twoDigits(s, 0) * 100 + twoDigits(s, 2);
  int month = twoDigits(s, 5);
  int day = twoDigits(s, 8);
  // The month must be in range before it is used as an index into kDays.
  if (month < 1 || month > 12 || day < 1) return Fail(bad);
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // 2024 and 2000 are leap years, 1900 is not. For 2023-02-29 the last day is 28, so the date is
  // refused.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  int last = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day > last) return Fail(bad);
  return {};
}

Status ValidLabelName(std::string_view text) {
  if (!namedWith(labelChars(), base::TrimUnicodeSpace(text), kLabelNameMax)) {
    return Fail(Error::Localised("err.labelName"));
  }
  return {};
}

Result<std::string> NormalizeColor(std::string_view text) {
  std::string_view s = base::TrimUnicodeSpace(text);
  if (s.empty()) return std::string(kDefaultLabelColor);
  // A hash sign and six hexadecimal digits: "#1A2b3C" is stored as "#1a2b3c", while the short form
  // "#abc" is refused.
  bool ok = s.size() == 7 && s[0] == '#';
  for (std::size_t i = 1; ok && i < s.size(); ++i) {
    char c = s[i];
    ok = isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }
  if (!ok) return Fail(Error::Localised("err.labelColor"));
  return base::ToLower(s);
}

Status ValidMilestoneTitle(std::string_view text) {
  if (!namedWith(milestoneChars(), base::TrimUnicodeSpace(text), kMilestoneTitleMax)) {
    return Fail(Error::Localised("err.milestoneName"));
  }
  return {};
}

// For an existing label only the colour changes. An empty colour is not "leave as it is": it sets
// the default colour.
Result<Label> UpsertLabel(Store& st, const base::Context& ctx, std::int64_t repo_id,
                          std::string_view name, std::string_view color) {
  std::string_view n = base::TrimUnicodeSpace(name);
  TRY(ValidLabelName(n));
  std::string c = TRY(NormalizeColor(color));
  TRY(st.Exec(ctx,
              "INSERT INTO labels (repo_id, name, color) VALUES (?, ?, ?) "
              "ON CONFLICT (repo_id, name) DO UPDATE SET color = excluded.color",
              {repo_id, n, c}));
  // Looked up by name, because an upsert that took the update branch yields no new insert id.
  return LabelByName(st, ctx, repo_id, n);
}

Result<Label> LabelByName(Store& st, const base::Context& ctx, std::int64_t repo_id,
                          std::string_view name) {
  auto row = TRY(st.QueryRow(ctx, std::string(kLabelSelect) + "WHERE repo_id = ? AND name = ?",
                             {repo_id, base::TrimUnicodeSpace(name)}));
  return scanLabel(row);
}

Result<std::vector<Label>> ListLabels(Store& st, const base::Context& ctx, std::int64_t repo_id) {
  std::vector<Label> out;
  TRY(st.Each(ctx, std::string(kLabelSelect) + "WHERE repo_id = ? ORDER BY name", {repo_id},
              [&](const Row& r) -> Status {
                out.push_back(scanLabel(r));
                return {};
              }));
  return out;
}

// An existing milestone gets the new due date, and an empty one clears it. The state is left
// alone, so a closed milestone stays closed.
Result<Milestone> UpsertMilestone(Store& st, const base::Context& ctx, std::int64_t repo_id,
                                  std::string_view title, std::string_view due) {
  std::string_view t = base::TrimUnicodeSpace(title);
  std::string_view d = base::TrimUnicodeSpace(due);
  TRY(ValidMilestoneTitle(t));
  TRY(ValidDue(d));
  TRY(st.Exec(ctx,
              "INSERT INTO milestones (repo_id, title, due_on, state) VALUES (?, ?, ?, 'open') "
              "ON CONFLICT (repo_id, title) DO UPDATE SET due_on = excluded.due_on",
              {repo_id, t, d}));
  return MilestoneByTitle(st, ctx, repo_id, t);
}

Result<Milestone> MilestoneByTitle(Store& st, const base::Context& ctx, std::int64_t repo_id,
                                   std::string_view title) {
  auto row = TRY(st.QueryRow(ctx, std::string(kMilestoneSelect) + "WHERE repo_id = ? AND title = ?",
                             {repo_id, base::TrimUnicodeSpace(title)}));
  return scanMilestone(row);
}

Result<std::vector<Milestone>> ListMilestones(Store& st, const base::Context& ctx,
                                              std::int64_t repo_id) {
  std::vector<Milestone> out;
  TRY(st.Each(ctx, std::string(kMilestoneSelect) + "WHERE repo_id = ? ORDER BY title", {repo_id},
              [&](const Row& r) -> Status {
                out.push_back(scanMilestone(r));
                return {};
              }));
  return out;
}

}  // namespace wendrix::store
