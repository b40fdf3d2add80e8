// The repository content API.
#include "server/code/api_content.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "access/roles.h"
#include "base/log.h"
#include "gitrepo/archive.h"
#include "gitrepo/blobstream.h"
#include "gitrepo/branches.h"
#include "gitrepo/diff.h"
#include "gitrepo/gate.h"
#include "gitrepo/read.h"
#include "gitrepo/tags.h"
#include "http/request.h"
#include "http/response.h"
#include "server/code/branches.h"
#include "server/code/commits.h"
#include "server/core/answer.h"
#include "server/core/api.h"
#include "server/core/api_fields.h"
#include "server/core/errors.h"
#include "server/core/server.h"
#include "server/repo/api_guard.h"
#include "server/repo/gitcache.h"
#include "server/repo/refops.h"
#include "server/repo/repo_guard.h"

namespace wendrix::server {

namespace {

using json = nlohmann::json;

// How much of a file decides whether it is served as binary: git's own binary-detection
// window. A zero byte after it does not make a file binary here, since the headers leave
// before the rest is read.
constexpr std::size_t kFileSniffBytes = 8000;

// What a part of an answer that could not be written fails with: its client went away.
const Error kNotSent("antwoord niet verzonden");

// Answers one page of a list built whole.
void answerList(http::ResponseWriter& w, http::Request& r, const std::vector<json>& all) {
  const Page p = pageQuery(r);
  json items = json::array();
  for (const json& item : pageOf(all, p)) items.push_back(item);
  writePage(w, items, all.size(), p);
}

// One page of the branch or tag names in git's order, and how many there are.
struct ListedNames {
  std::vector<std::string> names;
  std::size_t total = 0;
};
ListedNames listedNames(Server& srv, const base::Context& ctx, const store::Repo& repo,
                        gitrepo::RefKind kind, const Page& p) {
  ListedNames out;
  const std::int64_t per = std::max<std::int64_t>(p.per_page, 1);
  // A page past any list stays past it without overflowing the offset.
  const std::int64_t before =
      std::min<std::int64_t>(std::max<std::int64_t>(p.page, 1) - 1, std::int64_t{1} << 32);
  auto page = cRefPage(srv, ctx, repo, kind, gitrepo::RefOrder::kName, "", nullptr,
                       static_cast<std::size_t>(before * per), static_cast<std::size_t>(per));
  if (!page) return out;
  out.total = static_cast<std::size_t>((*page)->Total);
  for (const gitrepo::RefRow& row : (*page)->Rows) out.names.push_back(row.Name);
  return out;
}

// The body's "name" and "confirm" of a branch rename or delete.
struct BranchBody {
  std::string Name, Confirm;
};
Result<BranchBody> branchBody(http::Request& r) {
  const json body = TRY(readBody(r));
  BranchBody b;
  b.Name = TRY(bodyString(body, "name")).value_or("");
  b.Confirm = TRY(bodyString(body, "confirm")).value_or("");
  return b;
}

// Rename (PUT) or delete (DELETE) of a branch named by the path (path variant) or by the
// "name" query (the collection route).
void apiBranchNamed(Server& srv, http::ResponseWriter& w, http::Request& r,
                    const std::string& path_name, bool path_variant) {
  RepoGuard g = apiRepo(srv, w, r, access::kDeveloper);
  if (!g.OK) return;
  auto run = [&]() -> Result<json> {
    const BranchBody body = TRY(branchBody(r));
    const base::Context& ctx = r.Context();
    const store::User me = apiUser(r);
    std::string branch =
        path_variant ? path_name : decodeBranch(std::string(r.Query().Get("name")));
    if (r.Method() == "DELETE" && !path_variant && branch.empty()) {
      branch = decodeBranch(body.Name);
    }
    std::string confirm = decodeBranch(body.Confirm);
    if (!path_variant && confirm.empty()) confirm = branch;
    if (r.Method() == "DELETE") {
      TRY(opDeleteBranch(srv, ctx, me, g.Repo, branch, confirm));
      return json();
    }
    TRY(opRenameBranch(srv, ctx, me, g.Repo, branch, body.Name, confirm));
    return json{{"name", body.Name}};
  };
  answerJSON(srv, w, r, run(), r.Method() == "DELETE" ? 204 : 200);
}

json commitJSON(const gitrepo::Commit& c) {
  return json{{"id", c.SHA},
              {"short_id", c.SHA.substr(0, std::min<std::size_t>(10, c.SHA.size()))},
              {"title", c.Subject},
              {"message", c.Body},
              {"author_name", c.Author},
              {"author_email", c.Email},
              {"authored_date", c.Date},
              {"message_truncated", c.Cut}};
}

// A JSON string's content as writeJSON writes it, without its quotes.
std::string jsonChars(const std::string& text) {
  std::string quoted = jsonText(json(text));
  return quoted.substr(1, quoted.size() - 2);
}

// The commit the path's "sha" names: a commit id, full or abbreviated, and never a branch or tag
// named like one; empty for none.
std::string commitOfPath(Server& srv, http::Request& r, const std::string& dir) {
  return gitrepo::CommitOfID(r.Context(), srv.Git, dir, r.PathValue("sha")).value_or("");
}

}  // namespace

void apiBranches(Server& srv, http::ResponseWriter& w, http::Request& r) {
  if (r.Method() == "DELETE" || r.Method() == "PUT") return apiBranchNamed(srv, w, r, "", false);
  RepoGuard g = apiRepo(srv, w, r, access::kReadonly);
  if (!g.OK) return;
  const base::Context& ctx = r.Context();
  if (r.Method() == "GET") {
    // The page's names as git lists them (none held but the page's), then their tips.
    const Page p = pageQuery(r);
    const ListedNames page = listedNames(srv, ctx, g.Repo, gitrepo::RefKind::kBranches, p);
    json items = json::array();
    for (const gitrepo::BranchTip& t : cBranchTipsNamed(srv, ctx, g.Repo, page.names)
                                           .value_or(std::vector<gitrepo::BranchTip>{})) {
      items.push_back(json{{"name", t.Name},
                           {"commit", t.SHA},
                           {"subject", t.Subject},
                           {"date", t.Date},
                           {"default", t.Name == g.Repo.DefaultBranch}});
    }
    return writePage(w, items, page.total, p);
  }
  auto run = [&]() -> Result<json> {
    const json body = TRY(readBody(r));
    const std::string name = TRY(bodyString(body, "name")).value_or("");
    const std::string from = TRY(bodyString(body, "from")).value_or("");
    TRY(opCreateBranch(srv, ctx, apiUser(r), g.Repo, name, from));
    return json{{"name", name}};
  };
  answerJSON(srv, w, r, run(), 201);
}

void apiBranch(Server& srv, http::ResponseWriter& w, http::Request& r) {
  apiBranchNamed(srv, w, r, pathWildcard(r, "branch"), true);
}

void apiTags(Server& srv, http::ResponseWriter& w, http::Request& r) {
  RepoGuard g = apiRepo(srv, w, r, access::kReadonly);
  if (!g.OK) return;
  const base::Context& ctx = r.Context();
  if (r.Method() == "GET") {
    const Page p = pageQuery(r);
    const ListedNames page = listedNames(srv, ctx, g.Repo, gitrepo::RefKind::kTags, p);
    json items = json::array();
    for (const std::string& name : page.names) items.push_back(name);
    return writePage(w, items, page.total, p);
  }
  auto run = [&]() -> Result<json> {
    const json body = TRY(readBody(r));
    const std::string name = TRY(bodyString(body, "name")).value_or("");
    const std::string target = TRY(bodyString(body, "target")).value_or("");
    const std::string message = TRY(bodyString(body, "message")).value_or("");
    TRY(opCreateTag(srv, ctx, apiUser(r), g.Repo, name, target, message));
    return json{{"name", name}};
  };
  answerJSON(srv, w, r, run(), 201);
}

void apiDeleteTag(Server& srv, http::ResponseWriter& w, http::Request& r) {
  RepoGuard g = apiRepo(srv, w, r, access::kDeveloper);
  if (!g.OK) return;
  auto done = opDeleteTag(srv, r.Context(), apiUser(r), g.Repo, r.PathValue("tag"));
  if (!done) return writeAPIErr(srv, w, r, done.error());
  writeJSON(w, 204, json());
}

void apiTagArchive(Server& srv, http::ResponseWriter& w, http::Request& r) {
  RepoGuard g = apiRepo(srv, w, r, access::kReadonly);
  if (!g.OK) return;
  const base::Context& ctx = r.Context();
  const std::string tag(r.PathValue("tag"));
  std::string format(r.Query().Get("format"));
  if (format.empty()) format = "tar.gz";
  const std::string dir = g.Dir;
  if (!gitrepo::HasTag(ctx, srv.Git, dir, tag)) return writeAPIErr(srv, w, r, notFound());
  std::string prefix = g.Repo.Name + "-" + tag;
  std::replace(prefix.begin(), prefix.end(), '/', '-');
  // The download's headers go with git's first bytes, so a refusal before them is told as one.
  auto sink = [&](std::string_view chunk) -> Status {
    if (!w.HeadersSent()) {
      w.Header().Set("Content-Type", format == "zip" ? "application/zip" : "application/gzip");
      w.Header().Set("Content-Disposition",
                     "attachment; filename=\"" + archiveFilename(g.Repo.Name, tag, format) + "\"");
      w.WriteHeader(200);
    }
    return w.Write(chunk);
  };
  auto done = gitrepo::Archive(ctx, sink, srv.Git, dir, prefix, tag, format);
  if (done) {
    if (!w.HeadersSent()) (void)sink("");
    return;
  }
  if (w.HeadersSent()) {
    // What git wrote has gone out: the answer is cut off, so it never looks whole.
    if (!ctx.Done() && srv.Log)
      srv.Log->Warn("api archive", {base::ErrAttr(done.error()), {"path", r.Path()}});
    return w.Abort();
  }
  // No place at the gate of large git reads, or the client left: 503; a bad name or format 400.
  if (done.error().Is(gitrepo::ErrGitBusy) || ctx.Done())
    return writeAPIErr(srv, w, r, gitrepo::ErrGitBusy);
  writeAPIErr(srv, w, r, opError(400, done.error()));
}

void apiTree(Server& srv, http::ResponseWriter& w, http::Request& r) {
  RepoGuard g = apiRepo(srv, w, r, access::kReadonly);
  if (!g.OK) return;
  // A bare name is its branch's before its tag's (revKey).
  const std::string rev = safeRev(r.Query().Get("ref"), g.Repo.DefaultBranch);
  const std::string query_path(r.Query().Get("path"));
  std::string_view path = query_path;
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  // Only the page is held: the folder's listing streams past.
  const Page p = pageQuery(r);
  const std::int64_t per = std::max<std::int64_t>(p.per_page, 1);
  const std::int64_t before =
      std::min<std::int64_t>(std::max<std::int64_t>(p.page, 1) - 1, std::int64_t{1} << 32);
  auto page = cFolderPage(srv, r.Context(), g.Repo, rev, std::string(path),
                          static_cast<std::size_t>(before * per), static_cast<std::size_t>(per));
  if (!page) return writeJSON(w, 200, json::array());
  json items = json::array();
  for (const gitrepo::Entry& e : (*page)->Entries) {
    items.push_back(json{{"name", e.Name}, {"type", e.Type}, {"mode", e.Mode}, {"id", e.SHA}});
  }
  writePage(w, items, static_cast<std::size_t>((*page)->Total), p);
}

void apiFile(Server& srv, http::ResponseWriter& w, http::Request& r) {
  RepoGuard g = apiRepo(srv, w, r, access::kReadonly);
  if (!g.OK) return;
  std::string raw = pathWildcard(r, "path");
  if (raw.empty()) raw = std::string(r.Query().Get("path"));
  auto path = repoPath(raw);
  if (!path) return writeAPIErr(srv, w, r, opError(400, Error::Localised("err.sugFile")));
  // A branch or tag is handed to git by its full name, which git's listing of a folder repeats.
  const std::string rev =
      revKey(srv, r.Context(), g.Repo, safeRev(r.Query().Get("ref"), g.Repo.DefaultBranch)).named;
  // The file goes out as git prints it, never held whole; its first bytes choose the type.
  auto begin = [&](std::string_view head) -> Status {
    w.Header().Set("Content-Type", head.find('\0') != std::string_view::npos
                                       ? "application/octet-stream"
                                       : "text/plain; charset=utf-8");
    w.WriteHeader(200);
    return {};
  };
  auto sink = [&](std::string_view chunk) -> Status { return w.Write(chunk); };
  auto served =
      gitrepo::StreamShow(r.Context(), srv.Git, g.Dir, rev, *path, kFileSniffBytes, begin, sink);
  if (served) return;
  // Nothing was written before git failed: no such file at that revision.
  if (!w.HeadersSent()) return writeAPIErr(srv, w, r, notFound());
  // What git wrote has gone out: a late failure (most often a client that went away) cuts the
  // answer off, so it never looks whole.
  if (!r.Context().Done() && srv.Log)
    srv.Log->Warn("api file", {base::ErrAttr(served.error()), {"path", r.Path()}});
  w.Abort();
}

void apiCommits(Server& srv, http::ResponseWriter& w, http::Request& r) {
  RepoGuard g = apiRepo(srv, w, r, access::kReadonly);
  if (!g.OK) return;
  const base::Context& ctx = r.Context();
  if (r.Method() == "POST") {
    auto run = [&]() -> Result<json> {
      const json body = TRY(readBody(r));
      const std::string branch = TRY(bodyString(body, "branch")).value_or("");
      const std::string start = TRY(bodyString(body, "start_branch")).value_or("");
      const std::string message = TRY(bodyString(body, "commit_message")).value_or("");
      std::vector<fileAction> actions;
      if (body.is_object() && body.contains("actions") && !body["actions"].is_null()) {
        if (!body["actions"].is_array()) return Fail(errJSON());
        for (const json& a : body["actions"]) {
          if (!a.is_object()) return Fail(errJSON());
          fileAction f;
          f.Action = TRY(bodyString(a, "action")).value_or("");
          f.Path = TRY(bodyString(a, "file_path")).value_or("");
          f.Content = TRY(bodyString(a, "content")).value_or("");
          actions.push_back(std::move(f));
        }
      }
      const std::string id =
          TRY(opCommitActions(srv, ctx, apiUser(r), g.Repo, branch, start, message, "", actions));
      return json{{"id", id}, {"branch", branch}};
    };
    return answerJSON(srv, w, r, run(), 201);
  }
  const Page p = pageQuery(r);
  const std::string rev =
      revKey(srv, ctx, g.Repo, safeRev(r.Query().Get("ref"), g.Repo.DefaultBranch)).rev;
  const std::int64_t limit = p.page > 200 / std::max<std::int64_t>(p.per_page, 1)
                                 ? 200
                                 : std::min<std::int64_t>(p.page * p.per_page, 200);
  auto commits = gitrepo::LogPage(ctx, srv.Git, g.Dir, rev, 0, static_cast<int>(limit))
                     .value_or(std::vector<gitrepo::Commit>{});
  std::vector<json> all;
  for (const gitrepo::Commit& c : commits) all.push_back(commitJSON(c));
  answerList(w, r, all);
}

void apiCommit(Server& srv, http::ResponseWriter& w, http::Request& r) {
  RepoGuard g = apiRepo(srv, w, r, access::kReadonly);
  if (!g.OK) return;
  const std::string sha = commitOfPath(srv, r, g.Dir);
  if (sha.empty()) return writeAPIErr(srv, w, r, notFound());
  auto c = gitrepo::Show(r.Context(), srv.Git, g.Dir, sha);
  if (!c) return writeAPIErr(srv, w, r, notFound());
  writeJSON(w, 200, commitJSON(*c));
}

void apiCommitMessage(Server& srv, http::ResponseWriter& w, http::Request& r) {
  RepoGuard g = apiRepo(srv, w, r, access::kReadonly);
  if (!g.OK) return;
  const std::string sha = commitOfPath(srv, r, g.Dir);
  if (sha.empty()) return writeAPIErr(srv, w, r, notFound());
  sendCommitMessage(srv, w, r, g.Dir, sha);
}

Status writeCommitDiff(http::ResponseWriter& w, const base::Context& ctx, std::string_view git,
                       const std::string& dir, const std::string& sha,
                       const std::optional<gitrepo::DiffRange>& range, gitrepo::DiffBounds bounds) {
  // The diff text is sent a few lines at a time. Pieces end at line ends, where the escaping of
  // the whole text would also stand between two characters, so the pieces escaped one by one
  // give the whole text's escaping.
  constexpr std::size_t kPiece = 64 << 10;
  bool begun = false, first = true;
  std::string piece;
  auto put = [&](std::string_view text) -> Status {
    if (!w.Write(text)) return Fail(kNotSent);
    return {};
  };
  auto begin = [&]() -> Status {
    if (begun) return {};
    begun = true;
    w.Header().Set("Content-Type", "application/json; charset=utf-8");
    w.Header().Set("Cache-Control", "no-store");
    w.WriteHeader(200);
    return put("{\"files\":[");
  };
  gitrepo::PatchStreamed read;
  if (range) {
    const gitrepo::PatchLines out{
        .file = [&](const gitrepo::PatchFile& head) -> Status {
          TRY(begin());
          std::string text = first ? "{" : ",{";
          first = false;
          text += "\"binary\":" + std::string(head.Binary ? "true" : "false") +
                  ",\"old_path\":" + jsonText(json(head.OldPath)) +
                  ",\"path\":" + jsonText(json(head.Path)) +
                  ",\"status\":" + jsonText(json(std::string(gitrepo::StatusText(head.Status)))) +
                  ",\"diff\":\"";
          return put(text);
        },
        .line = [&](const gitrepo::DiffLine& l) -> Status {
          switch (l.Kind) {
            case gitrepo::LineKind::kHunk:
              break;
            case gitrepo::LineKind::kAdd:
              piece += '+';
              break;
            case gitrepo::LineKind::kDel:
              piece += '-';
              break;
            case gitrepo::LineKind::kCtx:
              piece += ' ';
              break;
          }
          piece += l.Text;
          piece += '\n';
          if (piece.size() < kPiece) return {};
          Status sent = put(jsonChars(piece));
          piece.clear();
          return sent;
        },
        .end = [&](const gitrepo::PatchFile& counts, bool cut) -> Status {
          std::string text = std::move(piece);
          piece.clear();
          if (!text.empty()) text = jsonChars(text);
          text += "\",\"added\":" + std::to_string(counts.Added) +
                  ",\"deleted\":" + std::to_string(counts.Deleted) +
                  ",\"truncated\":" + (cut ? "true" : "false") + "}";
          return put(text);
        },
    };
    read = TRY(gitrepo::StreamPatch(ctx, git, dir, *range, bounds, out));
  }
  TRY(begin());
  const std::vector<std::string> parents = range ? range->parents : std::vector<std::string>{};
  return put("],\"id\":" + jsonText(json(sha)) + ",\"parents\":" + jsonText(json(parents)) +
             ",\"truncated\":" + (read.cut ? "true" : "false") + "}\n");
}

void apiCommitDiff(Server& srv, http::ResponseWriter& w, http::Request& r) {
  RepoGuard g = apiRepo(srv, w, r, access::kReadonly);
  if (!g.OK) return;
  const std::string dir = g.Dir;
  const std::string sha = commitOfPath(srv, r, dir);
  if (sha.empty()) return writeAPIErr(srv, w, r, notFound());
  if (!gitrepo::HasCommit(r.Context(), srv.Git, dir, sha))
    return writeAPIErr(srv, w, r, notFound());
  // A commit that rev-list names nothing for answers no files, as CommitPatch reads it.
  auto range = gitrepo::CommitRange(r.Context(), srv.Git, dir, sha);
  if (!range && !range.error().Is(gitrepo::ErrCommitNotFound))
    return writeAPIErr(srv, w, r, notFound());
  const Status sent = writeCommitDiff(w, r.Context(), srv.Git, dir, sha,
                                      range ? std::optional(std::move(*range)) : std::nullopt,
                                      {.bytes = gitrepo::kDiffLimit, .paths = gitrepo::kViewPaths});
  if (sent) return;
  if (!w.HeadersSent())
    return writeAPIErr(srv, w, r, sent.error().Is(gitrepo::ErrGitBusy) ? sent.error() : notFound());
  if (sent.error().Is(kNotSent)) return;  // The client went away.
  if (srv.Log) srv.Log->Warn("diff", {base::ErrAttr(sent.error()), {"path", r.Path()}});
  w.Abort();  // Cut off, so the answer never looks whole.
}

}  // namespace wendrix::server
