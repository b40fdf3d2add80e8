// The commit list and the commit page with the shared diff presentation.
#include "server/code/commits.h"

#include <algorithm>
#include <memory>
#include <optional>

#include "access/roles.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/time.h"
#include "gitrepo/blobstream.h"
#include "gitrepo/gate.h"
#include "gitrepo/read.h"
#include "http/form.h"
#include "http/request.h"
#include "http/response.h"
#include "i18n/i18n.h"
#include "server/code/commit_rows.h"
#include "server/code/repo_pages.h"
#include "server/core/answer.h"
#include "server/core/errors.h"
#include "server/core/pagefuncs.h"
#include "server/core/pipeline.h"
#include "server/core/server.h"
#include "server/core/view.h"
#include "server/repo/gitcache.h"
#include "server/repo/repo_guard.h"

namespace wendrix::server {

namespace {

// The commits as the list and the commit page show them: authors matched to users (one
// lookup per distinct e-mail for the whole list), each with its newest pipeline and the first
// eight characters of its SHA.
std::vector<CommitRow> commitRows(Server& s, const base::Context& ctx, const store::Repo& repo,
                                  const i18n::Lang& lang,
                                  const std::vector<gitrepo::Commit>& commits) {
  std::vector<CommitRow> rows = presentCommits(s, ctx, repo.ID, commits, lang.Code());
  for (CommitRow& row : rows) {
    // Replaces the abbreviation git gave, so all rows show the same length; a shorter SHA is kept
    // whole.
    row.Short = row.SHA.substr(0, std::min<std::size_t>(8, row.SHA.size()));
    // Unlike the author lookups, this runs once per row, so its cost grows with the length of the
    // list.
    attachHeadPipeline(s, ctx, &row, lang, repo);
  }
  return rows;
}

// Cuts the text to at most n bytes without splitting a character.
std::string cutBytes(std::string_view s, std::size_t n) {
  if (s.size() <= n) return std::string(s);
  // s[end] is the first byte left out. While it is a UTF-8 continuation byte, the cut lies inside
  // a character and moves back: "aé" cut to 2 bytes becomes "a". The early return above keeps this
  // index in range.
  std::size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return std::string(s.substr(0, end));
}

}  // namespace

// The needle must already be lower-cased, as commitWindow does, because only the fields are folded
// here. The whole needle has to occur within one field, and an empty one matches every commit.
bool commitMatches(std::string_view needle, const gitrepo::Commit& c) {
  for (const std::string* field : {&c.Subject, &c.Body, &c.Author, &c.Email}) {
    if (base::ToLower(*field).find(needle) != std::string::npos) return true;
  }
  return false;
}

// Without a search text, one page is read straight from the log. With one, the log is scanned from
// its start in batches, because offset then counts matches and not commits. A failed read gives no
// error, only fewer or no commits.
CommitWindow commitWindow(Server& s, const base::Context& ctx, const store::Repo& repo,
                          const std::string& rev, std::string_view text, int offset, int limit) {
  const std::string needle = base::ToLower(base::Trim(text));
  if (limit < 1) limit = kCommitsPerPage;
  if (offset < 0) offset = 0;
  const int want = offset + limit;
  CommitWindow out;
  if (needle.empty()) {
    // One commit more than the page holds is requested; if it comes, there is a next page, and it
    // is dropped again.
    auto page = cLogPage(s, ctx, repo, rev, offset, limit + 1);
    if (!page || page->empty()) return out;
    if (static_cast<int>(page->size()) > limit) {
      page->resize(limit);
      out.more = true;
    }
    out.commits = std::move(*page);
    return out;
  }
  std::vector<gitrepo::Commit> matches;
  int scanned = 0;
  // Offset 40 with limit 20 makes want 60, and the scan ends once it has 61 matches, the last one
  // proving a next page. kCommitScanMax bounds the work for rare words, so matches further back
  // are not found and more stays false.
  while (static_cast<int>(matches.size()) < want + 1 && scanned < kCommitScanMax) {
    auto batch = cLogPage(s, ctx, repo, rev, scanned, kCommitScanBatch);
    if (!batch || batch->empty()) break;
    for (gitrepo::Commit& c : *batch) {
      if (commitMatches(needle, c)) matches.push_back(std::move(c));
    }
    scanned += static_cast<int>(batch->size());
    // A batch shorter than requested is the end of the log, which saves a further read that would
    // come back empty.
    if (static_cast<int>(batch->size()) < kCommitScanBatch) break;
  }
  // Needed before the iterators below are formed: an offset beyond the matches would put begin
  // past end.
  if (offset >= static_cast<int>(matches.size())) return out;
  const int end = std::min<int>(want, static_cast<int>(matches.size()));
  out.commits.assign(std::make_move_iterator(matches.begin() + offset),
                     std::make_move_iterator(matches.begin() + end));
  out.more = static_cast<int>(matches.size()) > want;
  return out;
}

std::string commitDayLabel(const i18n::Lang& lang, std::string_view date) {
  const std::string d = base::Trim(date);
  auto digits = [&](std::size_t from, std::size_t n) {
    return std::all_of(d.begin() + from, d.begin() + from + n,
                       [](char c) { return c >= '0' && c <= '9'; });
  };
  // The length is tested first, which keeps the indexes and digit ranges inside the string; the
  // digit tests in turn keep stoi and stoul from throwing.
  if (d.size() != 10 || d[4] != '-' || d[7] != '-' || !digits(0, 4) || !digits(5, 2) ||
      !digits(8, 2)) {
    return std::string(date);
  }
  std::chrono::year_month_day ymd{std::chrono::year(std::stoi(d.substr(0, 4))),
                                  std::chrono::month(std::stoul(d.substr(5, 2))),
                                  std::chrono::day(std::stoul(d.substr(8, 2)))};
  // "2024-02-30" passes the digit tests but names no real day, so the text is returned as it came.
  if (!ymd.ok()) return std::string(date);
  return i18n::FormatDate(lang, base::Time(std::chrono::sys_days(ymd)));
}

// Only neighbouring rows with the same label are joined; a day that returns after another one
// starts a second group. The rows must therefore come in the order they are to be shown.
tmpl::List groupCommitDays(const tmpl::List& rows, const i18n::Lang& lang) {
  tmpl::List days;
  std::string last;
  tmpl::List items;
  bool open = false;
  auto close = [&] {
    if (open)
      days.push_back(
          tmpl::Value(tmpl::Map{{"Label", last}, {"Items", tmpl::Value(std::move(items))}}));
    // items was moved from when a group was stored, so it is given a fresh list before the next
    // rows go in.
    items = tmpl::List{};
  };
  for (const tmpl::Value& row : rows) {
    std::string label = commitDayLabel(lang, row.Get("Date").Text());
    // open tells the first row apart from a repeated label: last starts empty, so a first row with
    // an empty label would otherwise look like part of a group.
    if (!open || label != last) {
      close();
      last = label;
      open = true;
    }
    items.push_back(row);
  }
  // The last group has no following row to close it. For an empty list nothing is open, and no
  // group is added.
  close();
  return days;
}

// "+3" gives 3, while "", "-3", "0" and "3x" all give 1, so a mistyped page shows the start of the
// list. Large numbers end at kCommitPageMax, which also bounds the offset computed from the page.
int commitPageNum(std::string_view text) {
  const std::string t = base::Trim(text);
  if (t.empty()) return 1;
  std::size_t i = 0;
  bool neg = false;
  if (t[0] == '-' || t[0] == '+') {
    neg = t[0] == '-';
    i = 1;
  }
  if (i >= t.size()) return 1;
  long long n = 0;
  for (; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return 1;
    // Clamping at every digit keeps n * 10 far below the long long limit, however many digits the
    // text has.
    n = std::min<long long>(n * 10 + (t[i] - '0'), 1LL << 40);
  }
  if (neg || n < 1) return 1;
  return static_cast<int>(std::min<long long>(n, kCommitPageMax));
}

// Defaults are left out, so the first page without search or revision has the bare address. Path
// "group/app", revision "main", text "fix" and page 2 give
// "/group/app/-/commits?page=2&q=fix&rev=main".
std::string commitListURL(std::string_view full_path, std::string_view rev, std::string_view text,
                          int page) {
  std::string url = "/" + std::string(full_path) + "/-/commits";
  std::vector<std::string> parts;
  if (page > 1) parts.push_back("page=" + std::to_string(page));
  if (!text.empty()) parts.push_back("q=" + http::QueryEscape(text));
  if (!rev.empty()) parts.push_back("rev=" + http::QueryEscape(rev));
  if (!parts.empty()) url += "?" + base::Join(parts, "&");
  return url;
}

Result<tmpl::Value> commitDiffShown(Server& s, const base::Context& ctx, const store::Repo& repo,
                                    const std::string& sha) {
  // What a full commit id names never changes, so its diff is made once and then shared; the
  // repository's path is in the key because the file links carry it.
  std::shared_ptr<readcache::Cache> cache = isFullID(sha) ? ReadCache(s) : nullptr;
  const std::string key = "commitdiff:" + sha + ":" + repo.FullPath();
  if (cache) {
    if (auto held = cache->Held<tmpl::Value>(repo.ID, readcache::Bucket::kSha, key)) return *held;
  }
  // Taken before git is read, so that HoldAt receives the generation the diff was made under and
  // not a later one.
  const std::uint64_t gen = cache ? cache->Gen(repo.ID) : 0;
  auto dir = gdir(s, repo);
  auto shown = dir ? showDiff(ctx, s.Git, *dir, repo.FullPath(), DiffOf{.commit = sha})
                   : Result<ShownDiff>(Fail(dir.error()));
  if (!shown) {
    // A busy git and an ended request go back to the caller as errors. Other failures are logged
    // and shown as an empty diff, which returns before HoldAt and so is not kept for later
    // requests.
    if (shown.error().Is(gitrepo::ErrGitBusy)) return Fail(shown.error());
    TRY(ctx.Err());
    if (s.Log) s.Log->Warn("commitdiff", {{"sha", sha}, base::ErrAttr(shown.error())});
    return commitDiffValue(presentCommitDiff(repo.FullPath(), sha, {}, {}));
  }
  // The page's card counts the same change: it finds the count held.
  if (!shown->unread) holdCommitTotals(s, repo, sha, shown->whole);
  // The cache and this call share one constant value; the caller receives a copy and may move from
  // it.
  auto value = std::make_shared<const tmpl::Value>(std::move(shown->value));
  if (cache) cache->HoldAt(repo.ID, readcache::Bucket::kSha, key, value, shown->bytes, gen);
  return *value;
}

void commits(Server& s, http::ResponseWriter& w, http::Request& r) {
  Guarded g = guard(s, w, r, access::kReadonly);
  if (!g.ok) return;
  const base::Context& ctx = r.Context();
  View v = repoView(s, w, r, g.repo, g.role, "title.commits");
  v.Page = "commits";
  v.Set("Wide", true);
  const std::string query = cutBytes(base::Trim(r.Query().Get("q")), kCommitQueryMax);
  v.Set("Query", query);
  // The revision comes from the model repoView built; if it has no Rev, an empty one is passed on.
  auto revIt = v.Fields().find("Rev");
  const std::string rev = revIt == v.Fields().end() ? "" : std::string(revIt->second.Text());
  branchList(s, r, v, g.repo, rev);
  const int page = commitPageNum(r.Query().Get("page"));
  // Pages count from 1, so page 3 skips two pages of commits, or of matches when there is a query.
  CommitWindow win =
      commitWindow(s, ctx, g.repo, rev, query, (page - 1) * kCommitsPerPage, kCommitsPerPage);
  const i18n::Lang lang = i18n::Parse(v.Lang);
  tmpl::List rows;
  for (const CommitRow& row : commitRows(s, ctx, g.repo, lang, win.commits)) {
    rows.push_back(commitRowValue(row));
  }
  v.Set("CommitDays", tmpl::Value(groupCommitDays(rows, lang)));
  // Must be worked out before the next statement moves rows away.
  const bool pastEnd = rows.empty() && page > 1;
  v.Set("Commits", tmpl::Value(std::move(rows)));
  if (pastEnd) {
    // An empty page after the first lies past the end of the list, which says nothing about
    // the repository having commits: the way back is the first page.
    v.Set("PastEnd", true);
    v.Set("CommitFirst", commitListURL(g.repo.FullPath(), rev, query, 1));
  } else if (page > 1) {
    v.Set("CommitPrev", commitListURL(g.repo.FullPath(), rev, query, page - 1));
  }
  if (win.more) v.Set("CommitNext", commitListURL(g.repo.FullPath(), rev, query, page + 1));
  s.render(w, "commits", std::move(v));
}

void commit(Server& s, http::ResponseWriter& w, http::Request& r) {
  Guarded g = guard(s, w, r, access::kReadonly);
  if (!g.ok) return;
  const base::Context& ctx = r.Context();
  // A commit id, full or abbreviated, and never a branch or tag named like one.
  const std::string sha =
      gitrepo::CommitOfID(ctx, s.Git, g.dir, r.PathValue("sha")).value_or(std::string());
  // An id that is malformed, unknown or names no commit ends as not found, since the failed lookup
  // was turned into an empty string.
  if (sha.empty()) return http::NotFound(w, r);
  auto c = cShow(s, ctx, g.repo, sha);
  if (!c || c->SHA.empty()) return http::NotFound(w, r);
  // The diff before the page's model, whose card counts the change the diff holds then.
  auto diff = commitDiffShown(s, ctx, g.repo, c->SHA);
  if (!diff) return answerGitRead(s, w, r, diff.error());
  View v = repoView(s, w, r, g.repo, g.role, c->Subject);
  v.Page = "commit";
  v.Set("Wide", true);
  const i18n::Lang lang = i18n::Parse(v.Lang);
  // A list of one goes through the same helper as the commit list, so both pages show author and
  // pipeline alike.
  std::vector<CommitRow> shown = commitRows(s, ctx, g.repo, lang, {*c});
  if (!shown.empty()) v.Set("Commit", commitRowValue(shown.front()));
  v.Set("CommitDiff", std::move(*diff));
  s.renderStreamed(w, "commit", std::move(v));
}

// The status and headers wait until StreamMessage calls begin, so a failure before that can still
// be answered as not found. Once they are out, the status cannot change and the failure is only
// logged.
void sendCommitMessage(Server& s, http::ResponseWriter& w, http::Request& r, const std::string& dir,
                       const std::string& sha) {
  auto begin = [&](std::string_view) -> Status {
    http::Headers& h = w.Header();
    h.Set("Content-Type", "text/plain; charset=utf-8");
    // The message is text anyone with push rights may have written; this header keeps a browser
    // from guessing another type for it, and the policy below stops it loading or running
    // anything.
    h.Set("X-Content-Type-Options", "nosniff");
    h.Set("Content-Security-Policy", "default-src 'none'; sandbox");
    h.Set("Cache-Control", "private, no-cache");
    w.WriteHeader(200);
    return {};
  };
  auto sink = [&](std::string_view chunk) -> Status {
    // HEAD gets the same status and headers as GET, while the chunks are accepted and dropped.
    if (r.Method() == "HEAD") return {};
    return w.Write(chunk);
  };
  auto sent = gitrepo::StreamMessage(r.Context(), s.Git, dir, sha, begin, sink);
  if (sent) return;
  if (!w.HeadersSent()) return http::NotFound(w, r);
  if (s.Log) s.Log->Warn("commit message", {base::ErrAttr(sent.error()), {"path", r.Path()}});
}

// Resolves the id just as the commit page does, but neither reads the diff nor builds a page
// model.
void commitMessage(Server& s, http::ResponseWriter& w, http::Request& r) {
  Guarded g = guard(s, w, r, access::kReadonly);
  if (!g.ok) return;
  const std::string sha =
      gitrepo::CommitOfID(r.Context(), s.Git, g.dir, r.PathValue("sha")).value_or(std::string());
  if (sha.empty()) return http::NotFound(w, r);
  sendCommitMessage(s, w, r, g.dir, sha);
}

}  // namespace wendrix::server
