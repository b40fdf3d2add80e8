// Publishing a release for an existing tag.
#include "server/releases/release_existing.h"

#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "gitrepo/taghold.h"
#include "http/request.h"
#include "names/names.h"
#include "server/core/api.h"
#include "server/core/credentials.h"
#include "server/core/errors.h"
#include "server/core/server.h"
#include "server/webhooks/hook_events.h"
#include "server/webhooks/webhooks_area.h"
#include "store/ci/artifacts.h"
#include "store/ci/job_tokens.h"
#include "store/ci/pipelines.h"
#include "store/members.h"
#include "store/store.h"
#include "store/token_prefixes.h"

namespace wendrix::server {

namespace {

// A request with 32 assets passes and one with 33 is refused before any asset is looked up. Each
// source file stays open until the request ends, so this also bounds the descriptors one
// publication holds.
constexpr std::size_t kAssetsMax = 32;

// Only builds the error and logs nothing, so a branch that hides its cause behind a general key
// calls logRelease first when the cause must be kept.
Error refusal(int status, std::string key, base::Args args = {}) {
  return opError(status, Error::Localised(std::move(key), std::move(args)));
}

void logRelease(Server& srv, std::string_view msg, const Error& err, const store::Repo& repo,
                std::string_view tag) {
  // The answer to the caller carries only a general key; the cause, with repository and tag, goes
  // to the log when there is one.
  if (srv.Log)
    srv.Log->Error(msg, {base::ErrAttr(err), {"repo", repo.FullPath()}, {"tag", std::string(tag)}});
}

// The tag layer's failures as the caller sees them.
Error mapTagErr(Server& srv, const Error& err) {
  const std::string detail = gitrepo::TagRefDetail(err);
  // Logged before the mapping, so failures answered as 404, 400 or 409 leave their detail too. The
  // later log call runs only when the detail is empty, which keeps a 500 from being logged twice.
  if (!detail.empty() && srv.Log) {
    srv.Log->Error("tag ref", {base::ErrAttr(err), {"detail", detail}});
  }
  if (err.Is(gitrepo::ErrTagMissing)) return refusal(404, "err.notFound");
  if (err.Is(gitrepo::ErrSymbolicTag) || err.Is(gitrepo::ErrTagNotCommit))
    return refusal(400, "err.releaseTag");
  // The same answer as the comparison after the second authorisation gives: to the caller it makes
  // no difference at which point the move was noticed.
  if (err.Is(gitrepo::ErrTagRefChanged)) return refusal(409, "err.releaseMoved");
  if (detail.empty() && srv.Log) srv.Log->Error("tag ref", {base::ErrAttr(err)});
  return refusal(500, "err.releaseFail");
}

// An error without a status is the server's own failure: logged, and shown as such.
Error wrapPublishErr(Server& srv, const Error& err) {
  // Lets a step choose its own answer: an error that already has a status passes unchanged and
  // unlogged.
  if (err.Status() != 0) return err;
  if (srv.Log) srv.Log->Error("release publicatie", {base::ErrAttr(err)});
  return refusal(500, "err.releaseFail");
}

// Finds the running job of the token within this repository. It runs once up front as an early
// refusal and again inside each authorizeExistingTag, so a job that stops running while files are
// copied is noticed before the insert.
Result<store::Job> runningReleaseJob(Server& srv, const base::Context& ctx,
                                     const std::string& token, const store::Repo& repo) {
  auto job = store::RunningJobByToken(*srv.Store, ctx, token, repo.ID);
  // A lookup the store failed says nothing about the token.
  if (!job && !job.error().Is(store::ErrNotFound)) return Fail(opError(500, job.error()));
  // A missing job here can only mean ErrNotFound, as other errors returned above. A job without a
  // pipeline is refused alike, because the ref and the actor are both read from the pipeline.
  if (!job || job->PipelineID == 0) return Fail(refusal(401, "err.jobToken"));
  return *job;
}

// What one authorisation saw. The operation takes two of these and compares Object and Commit; for
// an annotated tag the two differ, Object being the tag object and Commit the commit it leads to.
struct tagAuthorisation {
  store::Job Job;
  store::Pipeline Pipeline;
  std::string Object;  // What the tag's ref points to.
  std::string Commit;  // The tag's commit.
};

// Checks in turn the job, its pipeline, the pipeline's actor, the commit text and the tag in git.
// It only reads, so it can run once before the copying and again under the hold, where it sees
// rights or a job that changed in between.
Result<tagAuthorisation> authorizeExistingTag(Server& srv, const base::Context& ctx,
                                              const std::string& token, const std::string& tag,
                                              const std::string& commit, const store::Repo& repo) {
  tagAuthorisation out;
  out.Job = TRY(runningReleaseJob(srv, ctx, token, repo));
  auto pipeline = store::PipelineByID(*srv.Store, ctx, repo.ID, out.Job.PipelineID);
  if (!pipeline) {
    // A pipeline that is not there and a lookup that failed get the same 403; only the failed
    // lookup is worth a log line.
    if (!pipeline.error().Is(store::ErrNotFound))
      logRelease(srv, "release pipeline", pipeline.error(), repo, tag);
    return Fail(refusal(403, "err.releaseRef"));
  }
  // The ref must match whole: for tag "v1.2" a pipeline of "refs/tags/v1.2.1" or "refs/heads/v1.2"
  // is refused, and so is one that was not started by a push or belongs to a merge request.
  if (pipeline->RepoID != repo.ID || pipeline->Ref != "refs/tags/" + tag ||
      pipeline->Source != "push" || pipeline->MRID != 0) {
    return Fail(refusal(403, "err.releaseRef"));
  }
  out.Pipeline = *pipeline;
  // One error serves every refusal about the actor: none recorded, unknown, lookup failed or rank
  // too low. A failed read therefore refuses instead of letting the job through.
  const Error actor_refused = refusal(403, "err.releaseActor");
  if (pipeline->Actor.empty()) return Fail(actor_refused);
  auto actor = store::UserByUsername(*srv.Store, ctx, pipeline->Actor);
  if (!actor || actor->ID == 0) return Fail(actor_refused);
  // An installation administrator needs no role in the repository. Anyone else needs rank 4 or
  // higher, so rank 3 is refused.
  if (!actor->InstanceAdmin) {
    auto role = store::EffectiveRole(*srv.Store, ctx, actor->ID, repo.ID);
    if (!role || role->Rank() < 4) return Fail(actor_refused);
  }
  if (commit.empty()) return Fail(refusal(400, "err.commitAbsent"));
  // An abbreviated id such as "abc1234" is refused here, because the ids are compared below by
  // plain equality.
  const std::optional<std::string> wanted = fullCommit(commit);
  if (!wanted) return Fail(refusal(400, "err.commitFull"));
  auto resolved = gitrepo::ResolveTag(ctx, srv.Git, TRY(repoDir(srv, repo)), tag);
  if (!resolved) return Fail(mapTagErr(srv, resolved.error()));
  const auto job_commit = fullCommit(out.Job.CommitSHA);
  const auto pipeline_commit = fullCommit(pipeline->CommitSHA);
  // The job, its pipeline and the tag as it stands now must all agree with the commit the caller
  // named. The two stored ids are normalised first, so letter case does not matter, and one that
  // is not a full id counts as a mismatch. The emptiness tests must stay ahead of the
  // dereferences.
  if (!job_commit || !pipeline_commit || *job_commit != *wanted || *pipeline_commit != *wanted ||
      resolved->commit != *wanted) {
    return Fail(refusal(409, "err.releaseCommit"));
  }
  out.Object = resolved->object;
  out.Commit = resolved->commit;
  return out;
}

// Turns the lookup round: a release found is the refusal, ErrNotFound is success, and any other
// error is a 500 rather than being taken for absence. The early call spares needless copying, the
// later one runs under the hold.
Status noRelease(Server& srv, const base::Context& ctx, const store::Repo& repo,
                 const std::string& tag) {
  auto existing = store::ReleaseByTag(*srv.Store, ctx, repo.ID, tag);
  if (existing) return Fail(refusal(409, "err.releaseExists", {tag}));
  if (!existing.error().Is(store::ErrNotFound)) return Fail(refusal(500, "err.releaseFail"));
  return {};
}

}  // namespace

ReleaseSteps& releaseSteps(Server& srv) { return srv.area<ReleaseSteps>(); }

std::optional<std::string> fullCommit(std::string_view text) {
  if (text.size() != 40 && text.size() != 64) return std::nullopt;
  // Lowering first leaves one range of letters to test and gives callers a single spelling they
  // can compare with ==.
  std::string id = base::ToLower(text);
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  return id;
}

// Goes from checks on the request through a first authorisation and the copying to the hold, a
// second authorisation and the insert. The slow copying happens without the hold, so the ref is
// held only briefly; the second pass covers what changed meanwhile.
Result<existingRelease> opPublishExistingTag(Server& srv, const base::Context& ctx,
                                             const std::string& token, const std::string& tag,
                                             const store::Repo& repo,
                                             const existingReleaseRequest& req) {
  const std::string storage = srv.StoragePath();
  if (storage.empty()) return Fail(refusal(503, "err.noStorage"));
  // The job itself is not needed yet: the call makes a caller without a running job get its
  // refusal before anything about the request's content is answered.
  TRY(runningReleaseJob(srv, ctx, token, repo));
  if (req.Replace) return Fail(refusal(400, "err.releaseReplace"));
  if (req.Tag && *req.Tag != tag) return Fail(refusal(400, "err.releaseTag"));
  if (auto ok = names::ValidTag(tag); !ok) return Fail(opError(400, ok.error()));
  if (!releaseTextFits(req.Name, req.Body)) return Fail(refusal(400, "err.releaseLong"));
  if (req.Assets.size() > kAssetsMax) return Fail(refusal(400, "err.releaseMany"));
  struct named {
    releaseAssetRequest Req;
    std::string Name;
  };
  std::vector<named> wanted;
  std::set<std::string> seen;
  for (const releaseAssetRequest& a : req.Assets) {
    if (!validArtifactKey(a.Path) || base::Trim(a.Job).empty())
      return Fail(refusal(400, "err.assetName"));
    std::string name = TRY(releaseAssetName(a.Name, a.Path));
    // Names must be unique because all files land in one folder. Without names of their own,
    // "out/app.zip" and "bin/app.zip" both become "app.zip", and the second is refused.
    if (!seen.insert(name).second) return Fail(refusal(400, "err.assetName"));
    wanted.push_back({a, std::move(name)});
  }
  const tagAuthorisation first = TRY(authorizeExistingTag(srv, ctx, token, tag, req.Commit, repo));
  TRY(noRelease(srv, ctx, repo, tag));

  struct stagedAsset {
    std::string Name;
    artifactSource Src;
  };
  std::vector<stagedAsset> sources;
  for (const named& a : wanted) {
    // The lookup is bound to the token's own pipeline, so a request cannot name files of another
    // one.
    auto src =
        store::ArtifactForPublish(*srv.Store, ctx, first.Job.PipelineID, a.Req.Job, a.Req.Path);
    if (!src) {
      const bool expired = src.error().Is(store::ErrArtifactExpired);
      return Fail(refusal(400, expired ? "err.artifactExpired" : "err.artifactMissing",
                          {a.Req.Job, a.Req.Path}));
    }
    // The file is opened now and its size noted; the copy later reads this same descriptor,
    // whatever happens to the path in between.
    sources.push_back(
        {a.Name, TRY(openArtifactSource(srv, *src, first.Job.PipelineID, a.Req.Job, a.Req.Path))});
  }

  auto staging = stagingFolder(storage);
  if (!staging) return Fail(refusal(500, "err.releaseFail"));
  // Becomes true only once the row is stored. The row names paths inside the staging folder, so
  // removing that folder afterwards would leave a release without files.
  bool keep = false;
  std::optional<gitrepo::RefHold> hold;
  // Whatever way out: the hold is given up first, then an unused staging folder goes.
  struct cleanup {
    // Declared after staging, keep and hold, so it is destroyed before them and the references
    // captured by fn are still valid.
    std::function<void()> fn;
    ~cleanup() { fn(); }
  } done{[&] {
    if (hold) (void)hold->Release();
    if (!keep) (void)base::RemoveAll(*staging);
  }};

  ReleaseSteps& steps = releaseSteps(srv);
  std::vector<store::ReleaseAsset> stored;
  for (const stagedAsset& a : sources) {
    const std::string target = base::JoinPath(*staging, a.Name);
    // pathInside accepts the root itself, whose relative path is ".", hence the separate
    // comparison with the folder.
    if (!pathInside(*staging, target) || target == *staging)
      return Fail(refusal(400, "err.assetName"));
    if (auto copied = steps.Copy(a.Src.File, a.Name, target); !copied) {
      logRelease(srv, "release kopie", copied.error(), repo, tag);
      return Fail(refusal(500, "err.assetCopy"));
    }
    // Compares the copy with the size noted at opening, without following a link: a source of 1000
    // bytes that yields 900 fails here instead of being published short.
    auto info = base::Lstat(target);
    if (!info || !info->is_regular || info->size != a.Src.Size)
      return Fail(refusal(500, "err.assetCopy"));
    stored.push_back({a.Name, target, a.Src.Size});
  }
  // Syncing a file does not secure its entry in the folder. The folder is synced before the
  // insert, so that a crash does not leave a row naming files that vanished.
  if (!syncDir(*staging)) return Fail(refusal(500, "err.assetCopy"));
  if (auto ok = steps.CheckBeforeHold(ctx); !ok) return Fail(wrapPublishErr(srv, ok.error()));
  // Asks for the object the first authorisation saw, not for whatever the tag points to by now.
  auto held = gitrepo::HoldTagRef(ctx, srv.Git, TRY(repoDir(srv, repo)), tag, first.Object);
  if (!held) return Fail(mapTagErr(srv, held.error()));
  hold = std::move(*held);
  if (auto ok = steps.CheckBeforeInsert(ctx); !ok) return Fail(wrapPublishErr(srv, ok.error()));
  const tagAuthorisation second = TRY(authorizeExistingTag(srv, ctx, token, tag, req.Commit, repo));
  // The commit alone is not enough: an annotated tag made anew on the same commit has another
  // object.
  if (second.Object != first.Object || second.Commit != first.Commit)
    return Fail(refusal(409, "err.releaseMoved"));
  TRY(noRelease(srv, ctx, repo, tag));
  const std::string name = req.Name.empty() ? tag : req.Name;
  // The 0 stands where opPublishRelease passes the user's id: this release is recorded under the
  // job alone.
  auto id = steps.Insert ? steps.Insert(srv, ctx, repo.ID, tag, second.Commit, name, req.Body,
                                        second.Job.ID, stored)
                         : store::CreateRelease(*srv.Store, ctx, repo.ID, tag, second.Commit, name,
                                                req.Body, 0, second.Job.ID, stored);
  if (!id) {
    // Another publication may have inserted the release after the last noRelease; the store's
    // refusal is then turned into the same 409.
    if (const auto* loc = id.error().AsLocalised(); loc && loc->key == "err.tagExists")
      return Fail(refusal(409, "err.releaseExists", {tag}));
    logRelease(srv, "release insert", id.error(), repo, tag);
    return Fail(refusal(500, "err.releaseFail"));
  }
  keep = true;
  // The release is already stored, so a failure to let go of the ref is logged and the caller
  // still gets success.
  if (auto released = hold->Release(); !released)
    logRelease(srv, "release ref lock", released.error(), repo, tag);
  // Emptied so that the cleanup does not release the hold a second time.
  hold.reset();
  if (srv.Log) {
    srv.Log->Info("release audit", {{"action", "create"},
                                    {"repo", repo.FullPath()},
                                    {"tag", tag},
                                    {"commit", second.Commit},
                                    {"job", std::to_string(second.Job.ID)},
                                    {"pipeline", std::to_string(second.Job.PipelineID)},
                                    {"actor", second.Pipeline.Actor}});
  }
  Dispatch(srv, repo.ID, releaseEvent(srv, tag, name, second.Commit, repo, stored));
  return existingRelease{*id, second.Commit};
}

void publishExistingTag(Server& srv, http::ResponseWriter& w, http::Request& r) {
  const base::Context& ctx = r.Context();
  const std::string token = tokenFrom(r);
  // Other kinds of token are turned away by their prefix, before the store is asked anything.
  if (token.size() < 4 || !token.starts_with(store::kJobTokenPrefix))
    return writeAPIErr(srv, w, r, refusal(401, "err.jobToken"));
  auto repo = store::RepoByPath(*srv.Store, ctx, r.PathValue("owner"), r.PathValue("repo"));
  if (!repo) {
    if (!repo.error().Is(store::ErrNotFound))
      return writeAPIErr(srv, w, r, opError(500, repo.error()));
    // A job token opens only the repository of its running job, which exists.
    return writeAPIErr(srv, w, r, refusal(401, "err.jobToken"));
  }
  auto body = readJSON(r);
  // A JSON null counts as a request without members; the operation then refuses it for its absent
  // commit, if nothing earlier does.
  if (!body || !(body->is_object() || body->is_null())) return writeAPIErr(srv, w, r, errJSON());
  existingReleaseRequest req;
  try {
    const nlohmann::json& b = *body;
    // A member that is missing or null reads as empty, while one of another type throws and ends
    // in the JSON error below.
    auto text = [](const nlohmann::json& o, const char* key) {
      return o.contains(key) && !o[key].is_null() ? o[key].get<std::string>() : std::string();
    };
    if (b.is_object()) {
      req.Commit = text(b, "commit");
      req.Name = text(b, "name");
      req.Body = text(b, "body");
      req.Replace = b.contains("replace");
      if (b.contains("tag") && !b["tag"].is_null()) req.Tag = b["tag"].get<std::string>();
      if (b.contains("assets") && !b["assets"].is_null()) {
        // An element that is not an object gives three empty texts, and the operation refuses its
        // empty path.
        for (const nlohmann::json& a : b["assets"])
          req.Assets.push_back({text(a, "job"), text(a, "path"), text(a, "name")});
      }
    }
  } catch (const nlohmann::json::exception&) {
    return writeAPIErr(srv, w, r, errJSON());
  }
  const std::string tag = r.PathValue("tag");
  auto done = opPublishExistingTag(srv, ctx, token, tag, *repo, req);
  if (!done) return writeAPIErr(srv, w, r, done.error());
  writeJSON(w, 201, nlohmann::json{{"commit", done->Commit}, {"id", done->ID}, {"tag", tag}});
}

}  // namespace wendrix::server
