// The merge-request rows of the JSON API.
#include "server/mr/mr_api.h"

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "access/roles.h"
#include "base/strings.h"
#include "http/request.h"
#include "server/ci/api_pipelines.h"
#include "server/core/answer.h"
#include "server/core/api.h"
#include "server/core/api_fields.h"
#include "server/core/errors.h"
#include "server/core/server.h"
#include "server/mr/mr_merge.h"
#include "server/mr/mr_ops.h"
#include "server/mr/suggest.h"
#include "server/repo/api_guard.h"

namespace wendrix::server {

namespace {

using json = nlohmann::json;

// Answers the JSON API for merge requests: listing, creating, changing, reviewing, commenting,
// merging, closing and reopening. A handler first passes a guard, apiRepo for the collection or
// mrRoute for a single request, and stops if that has already answered. Changes then run in a
// lambda that reads the body, calls an operation and returns a Result, so that TRY can leave early
// and the response is written in one place. The operations receive the signed-in user, and mrJSON
// and noteJSON give the stored records their outer shape.
std::string mrPath(std::int64_t number) { return "/-/merge-requests/" + std::to_string(number); }

// The guard and the {number} of the path; none when either has answered.
struct Found {
  RepoGuard g;
  std::int64_t number = 0;
};
// An empty result means the response has already been written, so callers must return at once. The
// guard runs before the number is parsed, so a caller without access learns nothing from the form
// of the path.
std::optional<Found> mrRoute(Server& srv, http::ResponseWriter& w, http::Request& r,
                             std::string_view need) {
  Found f;
  f.g = apiRepo(srv, w, r, need);
  if (!f.g.OK) return std::nullopt;
  // A number that does not parse is answered as not found, like a merge request that does not
  // exist, and not as a bad request.
  auto number = idOf(r.PathValue("number"));
  if (!number) {
    writeAPIErr(srv, w, r, notFound());
    return std::nullopt;
  }
  f.number = *number;
  return f;
}

// Whatever goes wrong while reading, the client gets the same JSON error. The value need not be an
// object, which is why apiSuggestions tests for that itself.
Result<json> body(http::Request& r) {
  auto b = readJSON(r);
  if (!b) return Fail(errJSON());
  return b;
}

}  // namespace

// "iid" is the number used in paths and looked up within one repository; "id" is the key of the
// row, which SetMergeOptions and ListNotes take. Mixing them up would reach another merge request.
json mrJSON(Server& srv, const store::Repo& repo, const store::MergeRequest& mr) {
  return json{{"id", mr.ID},
              {"iid", mr.Number},
              {"title", mr.Title},
              {"description", mr.Description},
              {"source_branch", mr.SourceBranch},
              {"target_branch", mr.TargetBranch},
              {"author", mr.Author},
              {"state", std::string(store::MRStatusText(mr.Status))},
              {"draft", mr.Draft},
              {"labels", mr.Labels},
              {"remove_source_branch", mr.RemoveSourceBranch},
              {"squash", mr.Squash},
              {"squash_commit_message", mr.SquashMessage},
              {"web_url", pageURL(srv, mrPath(mr.Number), repo)},
              {"created_at", rfcTime(mr.CreatedAt)},
              {"updated_at", rfcTime(mr.UpdatedAt)}};
}

// The file is called "file_path" here, while a new note in apiMRNotes takes it as "path".
json noteJSON(const store::Note& n) {
  return json{{"id", n.ID},
              {"body", n.Body},
              {"author", n.Author},
              {"file_path", n.FilePath},
              {"line_start", n.LineStart},
              {"line_end", n.LineEnd},
              {"suggestion", n.Suggestion},
              {"parent_id", n.ParentID},
              {"created_at", rfcTime(n.CreatedAt)}};
}

// One handler serves both methods behind a guard for read access; for a POST the user goes on to
// opCreateMR. Errors raised by TRY inside the lambda all leave through the one answerJSON call.
void apiMRs(Server& srv, http::ResponseWriter& w, http::Request& r) {
  RepoGuard g = apiRepo(srv, w, r, access::kReadonly);
  if (!g.OK) return;
  const base::Context& ctx = r.Context();
  if (r.Method() == "POST") {
    auto run = [&]() -> Result<json> {
      const json b = TRY(body(r));
      const auto title = TRY(bodyString(b, "title")).value_or("");
      const auto description = TRY(bodyString(b, "description")).value_or("");
      const auto source = TRY(bodyString(b, "source_branch")).value_or("");
      const auto target = TRY(bodyString(b, "target_branch")).value_or("");
      const bool draft = TRY(bodyBool(b, "draft")).value_or(false);
      // This option defaults to true when absent or null, unlike draft and squash, so a client
      // that wants to keep the source branch has to send false.
      const bool remove = TRY(bodyBool(b, "remove_source_branch")).value_or(true);
      const bool squash = TRY(bodyBool(b, "squash")).value_or(false);
      const auto message = TRY(bodyString(b, "squash_commit_message")).value_or("");
      const store::MergeRequest mr =
          TRY(opCreateMR(srv, ctx, apiUser(r), g.Repo, title, description, source, target, draft));
      // opCreateMR takes no merge options, so they are stored in a second step that needs the new
      // row's id.
      TRY(store::SetMergeOptions(*srv.Store, ctx, mr.ID, remove, squash, message));
      // The record from opCreateMR predates the options; reading it again makes the answer show
      // what is stored.
      const store::MergeRequest back =
          TRY(found(store::MergeRequestByNumber(*srv.Store, ctx, g.Repo.ID, mr.Number)));
      return mrJSON(srv, g.Repo, back);
    };
    return answerJSON(srv, w, r, run(), 201);
  }
  auto all = store::ListMergeRequests(*srv.Store, ctx, g.Repo.ID);
  if (!all) return writeAPIErr(srv, w, r, opError(500, all.error()));
  const http::Values& q = r.Query();
  const std::string state = base::Trim(q.Get("state"));
  const std::string source = base::Trim(q.Get("source_branch"));
  const std::string target = base::Trim(q.Get("target_branch"));
  std::vector<store::MergeRequest> kept;
  for (store::MergeRequest& mr : *all) {
    // An empty state and "all" both keep everything. Other words must equal the status text
    // exactly, so an unknown one gives an empty list and no error.
    if (!state.empty() && state != "all" && store::MRStatusText(mr.Status) != state) continue;
    if (!source.empty() && mr.SourceBranch != source) continue;
    if (!target.empty() && mr.TargetBranch != target) continue;
    // Moving is fine because the full list is not used after this loop.
    kept.push_back(std::move(mr));
  }
  const Page p = pageQuery(r);
  json items = json::array();
  for (const store::MergeRequest& mr : pageOf(kept, p)) items.push_back(mrJSON(srv, g.Repo, mr));
  // The total is the count after filtering and before paging: with 45 matches and 20 to a page,
  // each page reports 45. Filtering after paging would give short pages and a wrong total.
  writePage(w, items, kept.size(), p);
}

// A PUT changes the request and any other method reads it. Both answer with the same object.
void apiMR(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto f = mrRoute(srv, w, r, access::kReadonly);
  if (!f) return;
  const base::Context& ctx = r.Context();
  const store::Repo& repo = f->g.Repo;
  if (r.Method() == "PUT") {
    auto run = [&]() -> Result<json> {
      const json b = TRY(body(r));
      const auto title = TRY(bodyString(b, "title")).value_or("");
      const auto description = TRY(bodyString(b, "description")).value_or("");
      const auto labels = TRY(bodyString(b, "labels")).value_or("");
      // These three stay optional, so that a field left out can be told from one sent as false or
      // as empty text.
      const auto remove = TRY(bodyBool(b, "remove_source_branch"));
      const auto squash = TRY(bodyBool(b, "squash"));
      const auto message = TRY(bodyString(b, "squash_commit_message"));
      store::MergeRequest mr =
          TRY(opUpdateMR(srv, ctx, apiUser(r), repo, f->number, title, description, labels));
      // SetMergeOptions writes all three values at once, so those not sent are filled from the
      // row. Sending only "squash": true on a request that removes its branch and has the message
      // "x" writes true, true and "x". With none sent, the write is skipped.
      if (remove || squash || message) {
        TRY(store::SetMergeOptions(*srv.Store, ctx, mr.ID, remove.value_or(mr.RemoveSourceBranch),
                                   squash.value_or(mr.Squash), message.value_or(mr.SquashMessage)));
        // The copy in hand still has the old options, so it is fetched again for the answer.
        mr = TRY(found(store::MergeRequestByNumber(*srv.Store, ctx, repo.ID, f->number)));
      }
      return mrJSON(srv, repo, mr);
    };
    return answerJSON(srv, w, r, run());
  }
  auto mr = store::MergeRequestByNumber(*srv.Store, ctx, repo.ID, f->number);
  if (!mr) return writeAPIErr(srv, w, r, notFound(mr.error()));
  answerJSON(srv, w, r, mrJSON(srv, repo, *mr));
}

void apiMRNotes(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto f = mrRoute(srv, w, r, access::kReadonly);
  if (!f) return;
  const base::Context& ctx = r.Context();
  if (r.Method() == "POST") {
    auto run = [&]() -> Result<json> {
      const json b = TRY(body(r));
      const auto note_body = TRY(bodyString(b, "body")).value_or("");
      const auto path = TRY(bodyString(b, "path")).value_or("");
      const auto start = TRY(bodyInt(b, "line_start")).value_or(0);
      const auto end = TRY(bodyInt(b, "line_end")).value_or(0);
      const auto parent = TRY(bodyInt(b, "parent_id")).value_or(0);
      // Narrows 64 bits to int without wrapping: 5,000,000,000 becomes 1,073,741,824, where a bare
      // cast would typically give 705,032,704. Anything below zero becomes -1, which keeps it
      // apart from the 0 of an absent line.
      auto clamp = [](std::int64_t v) {
        return static_cast<int>(std::clamp<std::int64_t>(v, -1, 1 << 30));
      };
      const store::Note n = TRY(opAddNote(srv, ctx, apiUser(r), f->g.Repo, f->number, note_body,
                                          path, clamp(start), clamp(end), parent));
      return json{{"id", n.ID}};
    };
    return answerJSON(srv, w, r, run(), 201);
  }
  // Notes are stored under the row's id, so the number from the path has to be resolved first.
  // This also gives a missing merge request a 404 instead of an empty list.
  auto mr = store::MergeRequestByNumber(*srv.Store, ctx, f->g.Repo.ID, f->number);
  if (!mr) return writeAPIErr(srv, w, r, notFound(mr.error()));
  auto notes = store::ListNotes(*srv.Store, ctx, mr->ID);
  if (!notes) return writeAPIErr(srv, w, r, opError(500, notes.error()));
  const Page p = pageQuery(r);
  json items = json::array();
  for (const store::Note& n : pageOf(*notes, p)) items.push_back(noteJSON(n));
  writePage(w, items, notes->size(), p);
}

// An absent status reaches opReview as empty text, and the operation decides what it accepts. The
// status is echoed only after it has succeeded.
void apiReview(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto f = mrRoute(srv, w, r, access::kDeveloper);
  if (!f) return;
  auto run = [&]() -> Result<json> {
    const json b = TRY(body(r));
    const auto status = TRY(bodyString(b, "status")).value_or("");
    TRY(opReview(srv, r.Context(), apiUser(r), f->g.Repo, f->number, status));
    return json{{"status", status}};
  };
  answerJSON(srv, w, r, run());
}

// Dismissing asks for maintainer where giving a review asks for developer. The "user_id" in the
// body names whose review is meant; the user making the call is passed separately.
void apiDismissReview(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto f = mrRoute(srv, w, r, access::kMaintainer);
  if (!f) return;
  auto run = [&]() -> Result<json> {
    const json b = TRY(body(r));
    const auto user = TRY(bodyInt(b, "user_id")).value_or(0);
    TRY(opDismissReview(srv, r.Context(), apiUser(r), f->g.Repo, f->number, user));
    return json{{"status", "dismissed"}};
  };
  answerJSON(srv, w, r, run());
}

void apiSuggestions(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto f = mrRoute(srv, w, r, access::kDeveloper);
  if (!f) return;
  auto run = [&]() -> Result<json> {
    const json b = TRY(body(r));
    const auto title = TRY(bodyString(b, "title")).value_or("");
    const auto description = TRY(bodyString(b, "description")).value_or("");
    std::vector<std::int64_t> ids;
    // The order of the tests matters: the body is const, and the const operator[] of
    // nlohmann::json requires the key to exist. An absent or null list leaves ids empty.
    if (b.is_object() && b.contains("ids") && !b["ids"].is_null()) {
      if (!b["ids"].is_array()) return Fail(errJSON());
      for (const json& id : b["ids"]) {
        auto n = jsonInt64(id);
        // One bad entry refuses the whole request before anything is applied: [3, "x"] does not
        // apply 3.
        if (!n) return Fail(errJSON());
        ids.push_back(*n);
      }
    }
    TRY(opApplySuggestions(srv, r.Context(), apiUser(r), f->g.Repo, f->number, title, description,
                           ids));
    return json{{"applied", ids.size()}};
  };
  answerJSON(srv, w, r, run());
}

void apiMerge(Server& srv, http::ResponseWriter& w, http::Request& r) {
  auto f = mrRoute(srv, w, r, access::kDeveloper);
  if (!f) return;
  // ordered_json sends the fields in the order written below, where plain json would sort them by
  // key.
  auto run = [&]() -> Result<nlohmann::ordered_json> {
    const json b = TRY(body(r));
    mergeChoice c;
    // The choices are handed over as optionals, so opMergeMR can tell a field that was left out
    // from an explicit false.
    c.remove = TRY(bodyBool(b, "remove_source_branch"));
    c.squash = TRY(bodyBool(b, "squash"));
    c.message = TRY(bodyString(b, "squash_commit_message"));
    // The API never forces a merge.
    const mergeOutcome out = TRY(opMergeMR(srv, r, apiUser(r), f->g.Repo, f->number, c));
    // The reason for keeping the branch is blanked when the branch was removed, so the two fields
    // can't contradict each other.
    return nlohmann::ordered_json{{"state", "merged"},
                                  {"source_branch_removed", out.removed},
                                  {"source_branch_skip", out.removed ? "" : out.skip},
                                  {"web_url", pageURL(srv, mrPath(f->number), f->g.Repo)}};
  };
  auto merged = run();
  if (!merged) return writeAPIErr(srv, w, r, merged.error());
  writeJSON(w, 200, *merged);
}

namespace {

// Shared by close and reopen, which differ only in the flag. The guard asks just for read access,
// and opCloseMR is given the user and the direction.
void apiSetMR(Server& srv, http::ResponseWriter& w, http::Request& r, bool reopen) {
  auto f = mrRoute(srv, w, r, access::kReadonly);
  if (!f) return;
  auto run = [&]() -> Result<json> {
    // The body is checked before the state changes, so a refusal here leaves the merge request as
    // it was.
    TRY(noBody(r));
    TRY(opCloseMR(srv, r.Context(), apiUser(r), f->g.Repo, f->number, reopen));
    // The state comes from the flag and is not read back; this line is reached only once opCloseMR
    // has succeeded.
    return json{{"state", reopen ? "open" : "closed"},
                {"web_url", pageURL(srv, mrPath(f->number), f->g.Repo)}};
  };
  answerJSON(srv, w, r, run());
}

}  // namespace

void apiCloseMR(Server& srv, http::ResponseWriter& w, http::Request& r) {
  apiSetMR(srv, w, r, false);
}
void apiReopenMR(Server& srv, http::ResponseWriter& w, http::Request& r) {
  apiSetMR(srv, w, r, true);
}

}  // namespace wendrix::server
