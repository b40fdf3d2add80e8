// The branches and tags pages, their forms, the archive downloads and protected tag patterns.
#include "server/code/branches.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "access/patterns.h"
#include "access/roles.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/time.h"
#include "gitrepo/archive.h"
#include "gitrepo/branches.h"
#include "gitrepo/pages.h"
#include "gitrepo/read.h"
#include "gitrepo/run.h"
#include "gitrepo/tags.h"
#include "http/form.h"
#include "http/request.h"
#include "http/response.h"
#include "i18n/i18n.h"
#include "server/ci/pipeline_rows.h"
#include "server/code/code_area.h"
#include "server/code/list_pages.h"
#include "server/code/repo_pages.h"
#include "server/core/answer.h"
#include "server/core/drafts.h"
#include "server/core/errors.h"
#include "server/core/pipeline.h"
#include "server/core/server.h"
#include "server/core/view.h"
#include "server/repo/gitcache.h"
#include "server/repo/mr_rules.h"
#include "server/repo/refops.h"
#include "server/repo/repo_guard.h"
#include "store/ci/jobs.h"
#include "store/ci/pipelines.h"
#include "store/merge_requests.h"
#include "store/patterns.h"
#include "store/releases.h"

namespace wendrix::server {

namespace {

// Ninety days, 7,776,000 seconds. branchIsStale compares strictly, so a tip exactly this old still
// counts as active.
constexpr std::int64_t kStaleSeconds = 90LL * 24 * 3600;

// Builds the link of one pager page, carrying the tab and the search so that paging stays within
// the same list. The state goes in unescaped, so it must be one of the four fixed words that
// branches() reduces it to. Page 1 has no "page" part.
std::string branchesPageURL(const store::Repo& repo, const std::string& state,
                            const std::string& query, std::int64_t page) {
  std::string url = "/" + repo.FullPath() + "/-/branches?state=" + state;
  if (!query.empty()) url += "&q=" + http::QueryEscape(query);
  if (page > 1) url += "&page=" + std::to_string(page);
  return url;
}

// The separator starts as "?" and turns into "&" once a search has been added: search "v1" on page
// 2 ends in "?q=v1&page=2", and page 2 without a search in "?page=2".
std::string tagsPageURL(const store::Repo& repo, const std::string& query, std::int64_t page) {
  std::string url = "/" + repo.FullPath() + "/-/tags";
  std::string sep = "?";
  if (!query.empty()) {
    url += sep + "q=" + http::QueryEscape(query);
    sep = "&";
  }
  if (page > 1) url += sep + "page=" + std::to_string(page);
  return url;
}

// The page text is appended as it stands, so it may carry a query of its own, as
// "settings?tab=tags" does, and must be fixed text rather than input.
std::string repoPage(const store::Repo& repo, std::string_view page) {
  return "/" + repo.OwnerPath + "/" + repo.Name + "/-/" + std::string(page);
}

// One row of the branches page, flattened for the template by branchRowValue. Zero often means
// "not known" here: Unix is 0 when the tip's date could not be read, PipeID when no pipeline was
// found, and Ahead and Behind stay 0 when they could not be counted as well as when the branches
// are level.
struct BranchRow {
  std::string Name, SHA, Short, Subject, When, WhenTitle, RepoPath, ZipURL, TarURL, Target;
  std::string PipeStatus, PipeLabel;
  bool Protected = false, Default = false, CanEdit = false;
  bool CanMR = false;  // The viewer may open a merge request from it.
  std::int64_t Ahead = 0, Behind = 0, Unix = 0, PipeID = 0;
  std::vector<std::int64_t> OpenMRs;
};

// The keys are the names the template sees, so a field added to BranchRow reaches the page once it
// is listed here too.
tmpl::Value branchRowValue(const BranchRow& b) {
  tmpl::List mrs;
  for (std::int64_t n : b.OpenMRs) mrs.push_back(tmpl::Value(n));
  return tmpl::Value(tmpl::Map{
      {"Name", b.Name},
      {"SHA", b.SHA},
      {"Short", b.Short},
      {"Subject", b.Subject},
      {"When", b.When},
      {"WhenTitle", b.WhenTitle},
      {"RepoPath", b.RepoPath},
      {"ZipURL", b.ZipURL},
      {"TarURL", b.TarURL},
      {"Target", b.Target},
      {"Protected", b.Protected},
      {"Default", b.Default},
      {"CanEdit", b.CanEdit},
      {"CanMR", b.CanMR},
      {"Ahead", b.Ahead},
      {"Behind", b.Behind},
      {"Unix", b.Unix},
      {"PipeID", b.PipeID},
      {"PipeStatus", b.PipeStatus},
      {"PipeLabel", b.PipeLabel},
      {"OpenMRs", tmpl::Value(std::move(mrs))},
  });
}

// The newest pipeline of the commit with its display status.
void attachPipeline(Server& s, const base::Context& ctx, const store::Repo& repo,
                    const i18n::Lang& lang, BranchRow& row) {
  // With no pipeline to show, the row keeps PipeID 0 and empty texts, and the page still renders.
  auto pipe = store::LatestPipelineByCommit(*s.Store, ctx, repo.ID, row.SHA);
  if (!pipe) return;
  // Jobs that cannot be read count as none, so the status then follows from the pipeline's stored
  // status and an empty list.
  const std::vector<store::Job> jobs =
      store::JobsByPipeline(*s.Store, ctx, pipe->ID).value_or(std::vector<store::Job>{});
  row.PipeID = pipe->ID;
  // The status shown is worked out from the stored one and the jobs together. It also forms the
  // translation key below, so a new display status needs a "pipe." text.
  row.PipeStatus = displayStatus(store::StoredStatus(*pipe), jobs);
  row.PipeLabel = i18n::T(lang, "pipe." + row.PipeStatus, base::Args{});
}

// Counts bytes, which suits hexadecimal ids; other text could be cut inside an encoded character.
std::string firstN(const std::string& s, std::size_t n) {
  return s.substr(0, std::min(n, s.size()));
}

// The plain 404 of a download that cannot be served.
void notFound404(http::ResponseWriter& w, http::Request& r) { http::NotFound(w, r); }

// An exact match in lower case. A missing format is empty and therefore refused, where
// apiTagArchive takes "tar.gz" for it.
bool archiveFormat(std::string_view f) { return f == "zip" || f == "tar.gz"; }

std::string formValue(http::Request& r, std::string_view key) { return r.FormValue(key); }

}  // namespace

// The test on tip_unix keeps a tip of unknown date (0) from looking decades old; it counts as
// active, and so does a tip dated in the future, whose age is negative. With now at 10,000,000, a
// tip at 2,224,000 is exactly 90 days old and active, and one at 2,223,999 is stale.
bool branchIsStale(std::int64_t tip_unix, bool is_default, std::int64_t now_unix) {
  return !is_default && tip_unix > 0 && now_unix - tip_unix > kStaleSeconds;
}

// Turns git's date, a text of Unix seconds, into a relative time and a UTC title. Text that is
// empty, holds anything but digits, is too large or comes to zero gives two empty strings.
// branches() relies on this: a non-empty first part tells it that the text is a number that fits
// in 64 bits.
std::pair<std::string, std::string> branchWhen(const i18n::Lang& lang, std::string_view date) {
  const std::string text = base::Trim(date);
  std::int64_t secs = 0;
  if (text.empty()) return {};
  for (char c : text) {
    // The bound is tested before multiplying, because signed overflow is undefined: a value that
    // passes can be multiplied by 10 and take a digit up to 9 without exceeding INT64_MAX. A sign
    // or an inner space fails the digit test.
    if (c < '0' || c > '9' || secs > (INT64_MAX - 9) / 10) return {};
    secs = secs * 10 + (c - '0');
  }
  if (secs <= 0) return {};
  base::Time t = base::FromUnix(secs);
  // Splits the time into its UTC day and what is left of that day. For 90060 the day is 1970-01-02
  // and the remainder 3660 seconds, so the title reads "1970-01-02 01:01 UTC".
  auto day = std::chrono::floor<std::chrono::days>(t);
  std::chrono::year_month_day ymd(day);
  std::chrono::hh_mm_ss hms(t - day);
  std::string title =
      base::Sprintf("%04d-%02d-%02d %02d:%02d UTC", int(ymd.year()), unsigned(ymd.month()),
                    unsigned(ymd.day()), int(hms.hours().count()), int(hms.minutes().count()));
  return {i18n::Ago(lang, secs), title};
}

// The name travels as a query value, so a branch such as "feature/x" adds no segments to the path.
// The format is not escaped; the rows pass "zip" or "tar.gz".
std::string branchArchiveURL(const store::Repo& repo, std::string_view name,
                             std::string_view format) {
  return "/" + repo.FullPath() + "/-/branches/archive?name=" + http::QueryEscape(name) +
         "&format=" + std::string(format);
}

// Tags have a route apart from branches, so a tag and a branch of the same name each download
// their own content.
std::string tagArchiveURL(const store::Repo& repo, std::string_view name, std::string_view format) {
  return "/" + repo.FullPath() + "/-/tags/archive?name=" + http::QueryEscape(name) +
         "&format=" + std::string(format);
}

// The result stands between quotes in a Content-Disposition header, so the two names are reduced
// to ASCII letters, digits, ".", "_" and "-"; a quote or line break in them would otherwise alter
// the header. Repository "demo" with ref "feature/é1" and format "zip" gives
// "demo-feature--1.zip": one "-" for the slash and one for the "é". The format is appended
// unchanged.
std::string archiveFilename(std::string_view repo_name, std::string_view ref,
                            std::string_view format) {
  std::string raw = std::string(repo_name) + "-" + std::string(ref);
  std::replace(raw.begin(), raw.end(), '/', '-');
  std::string out;
  for (std::size_t i = 0; i < raw.size();) {
    // The cast comes before std::isalnum because that function is undefined for negative values,
    // which a plain char above 0x7F can be.
    unsigned char c = static_cast<unsigned char>(raw[i]);
    // The second test keeps a locale that counts high bytes as letters from letting them through.
    if (std::isalnum(c) && c < 0x80) {
      out += static_cast<char>(c);
    } else if (c == '.' || c == '_' || c == '-') {
      out += static_cast<char>(c);
    } else {
      out += '-';
      // One "-" for a whole encoded character: skip its continuation bytes.
      if (c >= 0x80) {
        // Continuation bytes have the form 10xxxxxx, which the mask 0xC0 reduces to 0x80. For "é",
        // the bytes C3 A9, the "-" is written at C3, and A9 is skipped here.
        std::size_t j = i + 1;
        while (j < raw.size() && (static_cast<unsigned char>(raw[j]) & 0xC0) == 0x80) ++j;
        i = j;
        // i already stands on the next character; falling through to the increment below would
        // drop that one.
        continue;
      }
    }
    ++i;
  }
  // The "-" that joins the two names is in the text even when both are empty, so "-" alone means
  // there was no name to use.
  if (out.empty() || out == "-") out = "archive";
  return out + "." + std::string(format);
}

// Streams one archive to the client. rev is what git reads, while ref serves for the folder prefix
// and the file name, so a caller can pass a full ref or commit id and still show a short name.
// Callers check access, the format and that the revision exists beforehand. How a failure is told
// depends on whether the headers have left: a proper error answer before that, a cut connection
// after it.
void writeArchive(Server& s, http::ResponseWriter& w, http::Request& r, const std::string& dir,
                  const std::string& rev, const store::Repo& repo, const std::string& ref,
                  const std::string& format) {
  // Slashes become "-" so that a ref such as "feature/x" adds no folder levels to the prefix.
  std::string prefix = repo.Name + "-" + ref;
  std::replace(prefix.begin(), prefix.end(), '/', '-');
  bool gone = false;  // A write to the client failed.
  // The download's headers go with git's first bytes, so a refusal before them is told as one.
  auto sink = [&](std::string_view chunk) -> Status {
    if (!w.HeadersSent()) {
      w.Header().Set("Content-Type", format == "zip" ? "application/zip" : "application/gzip");
      w.Header().Set("Content-Disposition",
                     "attachment; filename=\"" + archiveFilename(repo.Name, ref, format) + "\"");
      w.WriteHeader(200);
    }
    auto wrote = w.Write(chunk);
    // Once set it stays set, so that the failure handling below can tell a lost client from a
    // failure of git, whichever error ArchiveAt returns.
    gone = gone || !wrote;
    return wrote;
  };
  auto done = gitrepo::ArchiveAt(r.Context(), sink, s.Git, dir, prefix, rev, format);
  if (done) {
    // A successful run that wrote no bytes never reached the header code in sink; the empty chunk
    // sends the headers now.
    if (!w.HeadersSent()) (void)sink("");
    return;
  }
  // Before the first byte the failure is answered as one: 503 with Retry-After when the gate
  // of large git reads had no place.
  if (!w.HeadersSent()) return answerGitRead(s, w, r, done.error());
  // After it the answer is cut off, so that no client takes a part for the whole archive. A
  // visitor who stops the download is no failure of the server's.
  const bool left = gone || r.Context().Done();
  if (s.Log)
    s.Log->Log(left ? base::Level::kInfo : base::Level::kError, "archief",
               {base::ErrAttr(done.error()), {"rev", rev}});
  w.Abort();
}

// Lists one page of branches in two stages: cRefPage picks the names that fit tab and search, then
// tips, counts, pipelines and merge requests are read for those names alone. The default branch is
// kept out of the paged list and handled by hand, because it heads the first page and is the base
// of the ahead and behind counts. The finished rows are then split into an active and a stale
// group.
void branches(Server& s, http::ResponseWriter& w, http::Request& r) {
  Guarded g = guard(s, w, r, access::kReadonly);
  if (!g.ok) return;
  const base::Context& ctx = r.Context();
  // The hook may be unset. It runs before the branches and merge requests below are read, so these
  // reads come after whatever it changes.
  if (const auto& absorb = codeArea(s).AbsorbMerged) absorb(ctx, g.repo);
  View v = repoView(s, w, r, g.repo, g.role, "title.branches");
  v.Page = "branches";
  v.Set("Wide", true);
  std::vector<std::string> patterns =
      store::ProtectedPatterns(*s.Store, ctx, g.repo.ID).value_or(std::vector<std::string>{});
  const i18n::Lang lang = langOf(r);
  // Taken once, so that the filter and the grouping at the end measure age from the same moment.
  const std::int64_t now = base::Unix(base::Now());
  const std::string& def = g.repo.DefaultBranch;
  std::string state = r.Query().Get("state");
  // An unknown or missing tab becomes the overview. This also makes the state fit to go unescaped
  // into the pager's links.
  if (state != "active" && state != "stale" && state != "all") state = "overview";
  const std::string query = base::Trim(r.Query().Get("q"));
  // One page, the default branch first and then the newest: the names read as git lists them
  // (none held but the page's), then the page's branches in detail. The default branch is never
  // stale and stands above the first page of every tab that shows active branches.
  const std::int64_t page = listPageNum(r.Query().Get("page"));
  // Page 1 starts at offset 0 and page 3 after two full pages. The page must be at least 1, since
  // a negative product would become a huge offset in the cast.
  const auto offset = static_cast<std::size_t>((page - 1) * kBranchesPerPage);
  // The default branch is refused here because it is added separately; otherwise it would be
  // listed and counted twice. That is also why false can be passed as is_default. The overview and
  // "all" take branches of either age.
  auto keep = [&](const gitrepo::RefRow& row) {
    if (row.Name == def || !gitrepo::NameHolds(row.Name, query)) return false;
    const bool stale = branchIsStale(row.Unix, false, now);
    return state == "active" ? !stale : state == "stale" ? stale : true;
  };
  // The text argument spells out what keep depends on besides the row: tab, default branch, search
  // and the day, since age changes with time. At 1,700,000,000 seconds the day is 19675. A new
  // input to keep belongs in this text too.
  auto listed = cRefPage(
      s, ctx, g.repo, gitrepo::RefKind::kBranches, gitrepo::RefOrder::kNewest,
      "tab:" + state + ":default:" + def + ":q:" + query + ":day:" + std::to_string(now / 86400),
      keep, offset, kBranchesPerPage);
  std::vector<std::string> names;
  std::int64_t total = 0;
  const bool withDefault = !def.empty() && state != "stale" && gitrepo::NameHolds(def, query);
  // Goes in before the paged names, because the check on tips.front() below looks for the default
  // branch in first place.
  if (withDefault) names.push_back(def);
  if (listed) {
    total = (*listed)->Total;
    for (const gitrepo::RefRow& row : (*listed)->Rows) names.push_back(row.Name);
  }
  std::vector<gitrepo::BranchTip> tips =
      cBranchTipsNamed(s, ctx, g.repo, names).value_or(std::vector<gitrepo::BranchTip>{});
  // The default branch's tip, against which every row counts: by its id, so no name is looked
  // up once per row.
  std::string defTip;
  // The default branch was left out of the listed total, so it is added on whichever page is
  // shown: 40 other branches make 41. On later pages its tip was read just for the id, and the row
  // is removed again.
  if (!tips.empty() && tips.front().Name == def) {
    defTip = tips.front().SHA;
    ++total;
    if (page > 1) tips.erase(tips.begin());
  } else if (!def.empty()) {
    // Reached when the tab or the search leaves the default branch out, or its tip was not found.
    // The other rows still need its id to count against; if that stays empty, their counts are
    // skipped.
    defTip = resolvedID(s, ctx, g.repo, gitrepo::BranchRef(def));
  }
  std::vector<BranchRow> rows;
  for (const gitrepo::BranchTip& t : tips) {
    BranchRow b;
    b.Name = t.Name;
    b.SHA = t.SHA;
    b.Short = firstN(t.SHA, 8);
    b.Subject = t.Subject;
    std::tie(b.When, b.WhenTitle) = branchWhen(lang, t.Date);
    // std::stoll throws on text that is no number or does not fit. A non-empty When shows that
    // branchWhen has already read the same trimmed text as a number.
    if (!b.When.empty()) b.Unix = std::stoll(base::Trim(t.Date));
    b.RepoPath = g.repo.FullPath();
    b.ZipURL = branchArchiveURL(g.repo, t.Name, "zip");
    b.TarURL = branchArchiveURL(g.repo, t.Name, "tar.gz");
    b.Protected = access::BranchProtected(patterns, t.Name);
    b.Default = t.Name == def;
    // Steers what the row offers. The forms do not rely on it: they go through refForm and the
    // operation, which receive the user and the repository anew.
    b.CanEdit = g.role.CanWriteCode() && !b.Default && !b.Protected;
    b.CanMR = mayOpenMR(g.role);
    b.Target = def;
    if (!b.Default && !defTip.empty()) {
      if (auto ab = cAheadBehind(s, ctx, g.repo, defTip, t.SHA)) {
        b.Ahead = ab->ahead;
        b.Behind = ab->behind;
      }
    }
    attachPipeline(s, ctx, g.repo, lang, b);
    if (auto mrs = store::OpenMergeRequestsBySource(*s.Store, ctx, g.repo.ID, t.Name)) {
      // A branch can be the source of several open merge requests; sorting by number keeps their
      // order independent of the store's.
      for (const store::MergeRequest& mr : *mrs) b.OpenMRs.push_back(mr.Number);
      std::sort(b.OpenMRs.begin(), b.OpenMRs.end());
    }
    rows.push_back(std::move(b));
  }
  // Each group keeps the order of the rows. Rows without a readable date have Unix 0 and land in
  // the active group, as does the default branch.
  tmpl::List active, stale;
  for (const BranchRow& b : rows) {
    (branchIsStale(b.Unix, b.Default, now) ? stale : active).push_back(branchRowValue(b));
  }
  // The overview shows a group when this page has rows of it, or neither has any.
  bool showActive = state == "all" || state == "active" ||
                    (state == "overview" && (!active.empty() || stale.empty()));
  // Both flags are worked out before the lists are moved into the map below, after which their
  // emptiness would say nothing. In the overview, a page holding nothing but stale rows hides the
  // active group, and an empty page shows the active group alone.
  bool showStale = state == "all" || state == "stale" || (state == "overview" && !stale.empty());
  v.Set("Board", tmpl::Value(tmpl::Map{
                     {"State", state},
                     {"ShowActive", showActive},
                     {"ShowStale", showStale},
                     {"Active", tmpl::Value(std::move(active))},
                     {"Stale", tmpl::Value(std::move(stale))},
                 }));
  v.Set("Query", query);
  // The number of matches over all pages, the default branch included when it is listed, not the
  // number of rows shown.
  v.Set("BranchCount", total);
  v.Set("Pager", listPager(page, kBranchesPerPage, total, [&](std::int64_t n) {
          return branchesPageURL(g.repo, state, query, n);
        }));
  // The create form's suggestions: the branches of this page and the first tags by name.
  tmpl::List tagRows;
  // No filter and an empty filter text: the suggestions do not follow the search box. If the read
  // fails, the form just has no tags to suggest.
  if (auto first = cRefPage(s, ctx, g.repo, gitrepo::RefKind::kTags, gitrepo::RefOrder::kName, "",
                            nullptr, 0, kPickerRows)) {
    for (const gitrepo::RefRow& t : (*first)->Rows)
      tagRows.push_back(tmpl::Value(tmpl::Map{{"Name", t.Name}}));
  }
  v.Set("Tags", tmpl::Value(std::move(tagRows)));
  // Taken from the finished rows, so from page 2 on the default branch is not among these
  // suggestions.
  tmpl::List shown;
  for (const BranchRow& b : rows) shown.push_back(tmpl::Value(tmpl::Map{{"Name", b.Name}}));
  v.Set("Branches", tmpl::Value(std::move(shown)));
  s.render(w, "branches", std::move(v));
}

namespace {

// The five forms of the two pages: guard as developer, the token, the operation, back to the
// page with its notice.
template <class Op>
void refForm(Server& s, http::ResponseWriter& w, http::Request& r, std::string_view page,
             std::string_view notice, Op op) {
  // guard, csrfOK and uiOK are given the response and answer a refusal themselves, so the code
  // returns without writing more. The order matters: op changes the repository and may run only
  // after the role and the token have been accepted.
  Guarded g = guard(s, w, r, access::kDeveloper);
  if (!g.ok) return;
  if (!csrfOK(w, r)) return;
  // Built from the repository that guard found, not from a form field, so the form cannot choose
  // where the redirect leads.
  const std::string back = repoPage(g.repo, page);
  Status done = op(g);
  if (!s.uiOK(w, r, back, done)) return;
  s.redirect(w, r, back, tr(r, notice), "");
}

}  // namespace

void createBranch(Server& s, http::ResponseWriter& w, http::Request& r) {
  // Comes before refForm, which may end the answer with a redirect at several points.
  keepDraft(r, "branch-create", {"name", "from"});
  refForm(s, w, r, "branches", "flash.branchCreated", [&](const Guarded& g) {
    return opCreateBranch(s, r.Context(), g.user, g.repo, formValue(r, "name"),
                          formValue(r, "from"));
  });
}

// Unlike the API's collection route, which fills in a missing confirmation with the branch's name,
// this hands "confirm" to opDeleteBranch as the form sent it.
void deleteBranch(Server& s, http::ResponseWriter& w, http::Request& r) {
  refForm(s, w, r, "branches", "flash.branchDeleted", [&](const Guarded& g) {
    return opDeleteBranch(s, r.Context(), g.user, g.repo, formValue(r, "name"),
                          formValue(r, "confirm"));
  });
}

void renameBranch(Server& s, http::ResponseWriter& w, http::Request& r) {
  // The confirmation is not among the fields named for the draft.
  keepDraft(r, "branch-rename", {"name", "new_name"});
  refForm(s, w, r, "branches", "flash.branchRenamed", [&](const Guarded& g) {
    return opRenameBranch(s, r.Context(), g.user, g.repo, formValue(r, "name"),
                          formValue(r, "new_name"), formValue(r, "confirm"));
  });
}

void createTag(Server& s, http::ResponseWriter& w, http::Request& r) {
  keepDraft(r, "tag-create", {"name", "target", "message"});
  refForm(s, w, r, "tags", "flash.tagCreated", [&](const Guarded& g) {
    return opCreateTag(s, r.Context(), g.user, g.repo, formValue(r, "name"), formValue(r, "target"),
                       formValue(r, "message"));
  });
}

// refForm asks for a developer here, while the tags page offers deletion of a protected tag to
// maintainers only. That flag just steers the page, so the operation is given the user to decide
// by.
void deleteTag(Server& s, http::ResponseWriter& w, http::Request& r) {
  refForm(s, w, r, "tags", "flash.tagDeleted", [&](const Guarded& g) {
    return opDeleteTag(s, r.Context(), g.user, g.repo, formValue(r, "name"));
  });
}

void branchArchive(Server& s, http::ResponseWriter& w, http::Request& r) {
  Guarded g = guard(s, w, r, access::kReadonly);
  if (!g.ok) return;
  const std::string name = r.Query().Get("name");
  const std::string format = r.Query().Get("format");
  const std::string dir = g.dir;
  // Every branch the repository has, also one whose name the rules for new names refuse (kept
  // from before them): the name reaches git only as the one full ref it spells, and a text that
  // is no ref name git takes names no branch.
  if (!archiveFormat(format) || !gitrepo::HasBranch(r.Context(), s.Git, dir, name)) {
    return notFound404(w, r);
  }
  // git gets the full ref, so a tag of the same name cannot be served instead; the short name is
  // used for the folder and the file.
  writeArchive(s, w, r, dir, gitrepo::BranchRef(name), g.repo, name, format);
}

void tagArchive(Server& s, http::ResponseWriter& w, http::Request& r) {
  Guarded g = guard(s, w, r, access::kReadonly);
  if (!g.ok) return;
  const std::string name = r.Query().Get("name");
  const std::string format = r.Query().Get("format");
  const std::string dir = g.dir;
  // The format is tested first, so an unknown one is refused without asking git about the tag.
  if (!archiveFormat(format) || !gitrepo::HasTag(r.Context(), s.Git, dir, name)) {
    return notFound404(w, r);
  }
  writeArchive(s, w, r, dir, gitrepo::TagRef(name), g.repo, name, format);
}

// Serves a commit by its full id. The file part of the path supplies nothing but the format
// through its ending; the download's name is made from the repository and the id.
void commitArchive(Server& s, http::ResponseWriter& w, http::Request& r) {
  Guarded g = guard(s, w, r, access::kReadonly);
  if (!g.ok) return;
  const std::string file = r.PathValue("file");
  std::string format;
  if (file.ends_with(".tar.gz")) {
    format = "tar.gz";
  } else if (file.ends_with(".zip")) {
    format = "zip";
  } else {
    return notFound404(w, r);
  }
  const std::string rev = r.PathValue("rev");
  // Exactly 40 lower-case hexadecimal digits: abbreviated ids, branch names and anything
  // resembling a git option are turned away before git runs.
  if (rev.size() != 40 || rev.find_first_not_of("0123456789abcdef") != std::string::npos) {
    return notFound404(w, r);
  }
  const std::string dir = g.dir;
  auto out = gitrepo::run(
      r.Context(), s.Git, std::nullopt,
      gitrepo::WithRevs({"-C", dir, "rev-parse", "--verify", "--quiet"}, {rev + "^{commit}"}));
  // "^{commit}" makes git follow an annotated tag to its commit. The id of a tag object therefore
  // comes back as a different id and is refused, and an unknown id makes the command fail. The
  // output is trimmed because git ends it with a newline.
  if (!out || base::Trim(*out) != rev) return notFound404(w, r);
  writeArchive(s, w, r, dir, rev, g.repo, rev, format);
}

// Works in the same two stages as branches(): a page of names first, then the details of those
// names. It reads the fields "Rev" and "ShowReleases" back from the view, so repoView has to run
// before them.
void tags(Server& s, http::ResponseWriter& w, http::Request& r) {
  Guarded g = guard(s, w, r, access::kReadonly);
  if (!g.ok) return;
  const base::Context& ctx = r.Context();
  View v = repoView(s, w, r, g.repo, g.role, "title.tags");
  v.Page = "tags";
  v.Set("Wide", true);
  const std::string query = base::Trim(r.Query().Get("q"));
  v.Set("Query", query);
  auto rev = v.Fields().find("Rev");
  branchList(s, r, v, g.repo, rev == v.Fields().end() ? "" : std::string(rev->second.Text()));
  const i18n::Lang lang = i18n::Parse(v.Lang);
  std::vector<std::string> patterns =
      store::ProtectedTagPatterns(*s.Store, ctx, g.repo.ID).value_or(std::vector<std::string>{});
  // Stays empty when the view does not show releases or they cannot be read; every row's
  // HasRelease is then false.
  std::set<std::string> released;
  auto show = v.Fields().find("ShowReleases");
  if (show != v.Fields().end() && show->second.AsBool()) {
    if (auto list = store::ListReleases(*s.Store, ctx, g.repo.ID)) {
      for (const auto& rel : *list) released.insert(rel.Tag);
    }
  }
  const bool maintainer = g.role.AtLeast(access::Role(access::kMaintainer));
  // One page, newest first: the names read as git lists them (none held but the page's), then
  // the page's tags in detail.
  const std::int64_t page = listPageNum(r.Query().Get("page"));
  const auto offset = static_cast<std::size_t>((page - 1) * kTagsPerPage);
  // Left empty without a search, so that cRefPage gets no filter at all.
  std::function<bool(const gitrepo::RefRow&)> keep;
  if (!query.empty())
    keep = [&](const gitrepo::RefRow& row) { return gitrepo::NameHolds(row.Name, query); };
  auto listed = cRefPage(s, ctx, g.repo, gitrepo::RefKind::kTags, gitrepo::RefOrder::kNewest,
                         "q:" + query, keep, offset, kTagsPerPage);
  std::vector<std::string> names;
  std::int64_t total = 0;
  if (listed) {
    total = (*listed)->Total;
    for (const gitrepo::RefRow& row : (*listed)->Rows) names.push_back(row.Name);
  }
  tmpl::List rows;
  for (const gitrepo::TagInfo& t :
       cTagsNamed(s, ctx, g.repo, names).value_or(std::vector<gitrepo::TagInfo>{})) {
    // The matcher for branches serves here as well, but with the tag patterns read above.
    const bool prot = access::BranchProtected(patterns, t.Name);
    // A tag without a usable time gets empty Date and When rather than a date in 1970. An
    // unprotected tag can be deleted by anyone who may write code; a protected one also needs the
    // maintainer role.
    rows.push_back(tmpl::Value(tmpl::Map{
        {"Name", t.Name},
        {"Message", t.Message},
        {"SHA", t.CommitSHA},
        {"Short", firstN(t.CommitSHA, 10)},
        {"Subject", t.CommitSubject},
        {"Date", t.Unix > 0 ? i18n::FormatDate(lang, base::FromUnix(t.Unix)) : ""},
        {"When", t.Unix > 0 ? i18n::Ago(lang, t.Unix) : ""},
        {"Annotated", t.Annotated},
        {"Protected", prot},
        {"HasRelease", released.count(t.Name) > 0},
        {"CanDelete", g.role.CanWriteCode() && (!prot || maintainer)},
        {"ZipURL", tagArchiveURL(g.repo, t.Name, "zip")},
        {"TarURL", tagArchiveURL(g.repo, t.Name, "tar.gz")},
    }));
  }
  v.Set("TagCount", total);
  v.Set("Pager", listPager(page, kTagsPerPage, total,
                           [&](std::int64_t n) { return tagsPageURL(g.repo, query, n); }));
  v.Set("TagRows", tmpl::Value(std::move(rows)));
  s.render(w, "tags", std::move(v));
}

// Role and token are checked before the draft and the store are touched. Both outcomes return to
// the settings tab, with the error in the redirect's last argument or the notice in the one before
// it.
void addProtectedTag(Server& s, http::ResponseWriter& w, http::Request& r) {
  Guarded g = guard(s, w, r, access::kMaintainer);
  if (!g.ok) return;
  if (!csrfOK(w, r)) return;
  const std::string back = repoPage(g.repo, "settings?tab=tags");
  keepDraft(r, "protect-tag", {"pattern"});
  auto added = store::AddProtectedTag(*s.Store, r.Context(), g.repo.ID, formValue(r, "pattern"));
  if (!added) return s.redirect(w, r, back, "", formError(s, r, added.error()));
  s.redirect(w, r, back, tr(r, "flash.tagOn"), "");
}

void removeProtectedTag(Server& s, http::ResponseWriter& w, http::Request& r) {
  Guarded g = guard(s, w, r, access::kMaintainer);
  if (!g.ok) return;
  if (!csrfOK(w, r)) return;
  const std::string back = repoPage(g.repo, "settings?tab=tags");
  // A failure is reported, never passed off as a removal; a pattern that is not there is none.
  auto removed =
      store::RemoveProtectedTag(*s.Store, r.Context(), g.repo.ID, formValue(r, "pattern"));
  if (!removed) return s.redirect(w, r, back, "", formError(s, r, removed.error()));
  s.redirect(w, r, back, tr(r, "flash.tagOff"), "");
}

}  // namespace wendrix::server
