// Publishing a release with a new tag.
#include "server/releases/release_publish.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "access/patterns.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "gitrepo/read.h"
#include "gitrepo/run.h"
#include "gitrepo/tags.h"
#include "http/request.h"
#include "names/names.h"
#include "server/core/api.h"
#include "server/core/credentials.h"
#include "server/core/errors.h"
#include "server/core/push.h"
#include "server/core/server.h"
#include "server/core/stored_files.h"
#include "server/releases/release_delete.h"
#include "server/repo/gitcache.h"
#include "server/webhooks/hook_events.h"
#include "server/webhooks/webhooks_area.h"
#include "store/ci/artifacts.h"
#include "store/ci/job_tokens.h"
#include "store/ci/pipelines.h"
#include "store/members.h"
#include "store/patterns.h"
#include "store/store.h"
#include "store/token_prefixes.h"

namespace wendrix::server {

namespace fs = std::filesystem;

namespace {

Error fail(int status, std::string key, base::Args args = {}) {
  return opError(status, Error::Localised(std::move(key), std::move(args)));
}

// A git check that said no because the request was cancelled says nothing about the input.
Status notCancelled(const base::Context& ctx) {
  if (auto live = ctx.Err(); !live) return Fail(opError(500, live.error()));
  return {};
}

bool hexText(std::string_view s) {
  for (char c : s) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

bool controlFree(std::string_view s) {
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return false;
  }
  return true;
}

// The role of the user named by a pipeline's actor, and whether that user administers the
// installation; no role when the actor names nobody.
struct actorRights {
  access::Role Role;
  bool Admin = false;
};
actorRights rightsOf(Server& srv, const base::Context& ctx, const store::User& user,
                     const store::Repo& repo) {
  actorRights out;
  if (user.ID == 0) return out;
  out.Admin = user.InstanceAdmin;
  if (auto role = store::EffectiveRole(*srv.Store, ctx, user.ID, repo.ID)) out.Role = *role;
  return out;
}

// Who acts for a publication: the caller, or the user who started the job's pipeline.
store::User actingUser(Server& srv, const base::Context& ctx, const store::User& user,
                       const std::optional<store::Pipeline>& pipeline) {
  if (user.ID != 0) return user;
  if (!pipeline || pipeline->Actor.empty()) return {};
  auto found = store::UserByUsername(*srv.Store, ctx, pipeline->Actor);
  return found ? *found : store::User{};
}

// Creating the tag is judged as a push of it by the acting user would be: developer at least,
// maintainer (or installation administrator) for a protected tag, never from a fork's branch.
Status mayCreateTag(Server& srv, const base::Context& ctx, const store::Repo& repo,
                    const store::User& actor, const std::optional<store::Pipeline>& pipeline,
                    std::string_view tag) {
  if (pipeline && pipeline->Ref.starts_with("refs/heads/forks/")) return Fail(forbidden());
  const actorRights rights = rightsOf(srv, ctx, actor, repo);
  if (!rights.Admin && !rights.Role.CanWriteCode()) return Fail(forbidden());
  auto patterns = store::ProtectedTagPatterns(*srv.Store, ctx, repo.ID);
  if (!patterns) return Fail(opError(500, patterns.error()));
  if (access::BranchProtected(*patterns, tag) && !rights.Admin &&
      !rights.Role.CanManageSettings()) {
    return Fail(fail(403, "err.tagProtected", {std::string(tag)}));
  }
  return {};
}

// A checked asset: its final name and the artifact file, open.
struct srcAsset {
  std::string Name;
  artifactSource Src;
};

// The artifact file behind one asset of the request.
Result<srcAsset> checkAsset(Server& srv, const base::Context& ctx, std::int64_t pipeline_id,
                            const releaseAssetRequest& a, const std::string& name) {
  auto src = store::ArtifactPath(*srv.Store, ctx, pipeline_id, a.Job, a.Path);
  if (!src) return Fail(fail(400, "err.artifactMissing", {a.Job, a.Path}));
  return srcAsset{name, TRY(openArtifactSource(srv, *src, pipeline_id, a.Job, a.Path))};
}

std::string tagFolder(const std::string& storage, const store::Repo& repo, std::string_view tag) {
  return base::JoinPath(
      base::JoinPath(base::JoinPath(base::JoinPath(storage, "releases"), repo.OwnerPath),
                     repo.Name),
      tag);
}

}  // namespace

bool validArtifactKey(std::string_view path) {
  if (path.empty() || path.size() > 512 || path.starts_with("/")) return false;
  if (path.find('\\') != std::string_view::npos) return false;
  if (path == "." || path == ".." || path.starts_with("../") || path.ends_with("/..") ||
      path.find("/../") != std::string_view::npos) {
    return false;
  }
  return controlFree(path);
}

bool releaseTextFits(std::string_view name, std::string_view body) {
  return base::RuneCount(name) <= store::kReleaseNameMax && body.size() <= store::kReleaseBodyMax;
}

Result<std::string> releaseAssetName(std::string_view name_in, std::string_view path) {
  std::string name(name_in);
  if (name.empty()) {
    std::string p = base::ReplaceAll(path, "\\", "/");
    while (!p.empty() && p.back() == '/') p.pop_back();
    name = p.empty() ? "." : p.substr(p.rfind('/') == std::string::npos ? 0 : p.rfind('/') + 1);
  }
  // A name of blanks or invisible format characters shows as nothing; one with a direction
  // control shows as another name ("x\u202Etxt.exe" as "xexe.txt").
  const bool bad = name.empty() || name == "." || name == ".." || name.size() > 255 ||
                   name.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos ||
                   !controlFree(name) || base::ShowsAsNothing(name) || base::HasBidiControl(name);
  if (bad) return Fail(fail(400, "err.assetName"));
  return name;
}

Result<artifactSource> openArtifactSource(Server& srv, const std::string& stored,
                                          std::int64_t pipeline_id, std::string_view job,
                                          std::string_view path) {
  const std::string row = "pipeline " + std::to_string(pipeline_id) + " job " + std::string(job) +
                          " path " + std::string(path);
  auto file = openStoredFile(srv, artifactsFolder(srv), stored, {"artifact", base::Arg(row)});
  if (!file) {
    if (file.error().Is(base::ErrNotExist)) return Fail(fail(400, "err.assetDisk"));
    return Fail(fail(400, "err.assetFile"));
  }
  struct stat st;
  if (::fstat(file->get(), &st) != 0) return Fail(fail(400, "err.assetDisk"));
  return artifactSource{std::move(*file), st.st_size};
}

bool pathInside(const std::string& root, const std::string& path) {
  const fs::path r = fs::path(base::AbsPath(root)).lexically_normal();
  const fs::path p = fs::path(base::AbsPath(path)).lexically_normal();
  const fs::path rel = p.lexically_relative(r);
  if (rel.empty()) return false;
  const std::string text = rel.string();
  return text != ".." && !text.starts_with("../");
}

namespace {

// Writing back a large copy only at the final flush would double its time: the bytes are first
// copied into memory and then written out. Each piece copied is sent to the disk at once, and
// the piece before it is waited for, so writing overlaps copying, the final flush finds little
// left and a copy never holds more than two pieces in memory unwritten. A file system that
// cannot do this simply leaves everything to the final flush.
class earlyWriteback {
 public:
  explicit earlyWriteback(int fd) : fd_(fd) {}
  void wrote(off_t upto) {
    while (upto - started_ >= kPiece) {
      (void)::sync_file_range(fd_, started_, kPiece, SYNC_FILE_RANGE_WRITE);
      if (started_ >= kPiece) {
        (void)::sync_file_range(
            fd_, started_ - kPiece, kPiece,
            SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
      }
      started_ += kPiece;
    }
  }

 private:
  static constexpr off_t kPiece = off_t{32} << 20;
  int fd_;
  off_t started_ = 0;  // Everything before it has been sent to the disk.
};

}  // namespace

Status copyReleaseExclusive(const std::string& source, const std::string& target) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return Fail(base::SysError("open", source, errno));
  return copyReleaseFrom(base::Fd(in), source, target);
}

Status copyReleaseFrom(const base::Fd& source, const std::string& shown,
                       const std::string& target) {
  const int in = source.get();
  const int out =
      ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (out < 0) return Fail(base::SysError("create", target, errno));
  Status result;
  earlyWriteback writeback(out);
  off_t copied = 0;
  // The kernel copies without the bytes passing through this process where it can; a file
  // system that cannot (or an older kernel) takes the loop below from where it stopped.
  bool kernel = true;
  while (kernel) {
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, std::size_t{8} << 20, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
      kernel = false;
      break;
    }
    if (n < 0) {
      result = Fail(base::SysError("copy", shown, errno));
      break;
    }
    if (n == 0) break;
    copied += n;
    writeback.wrote(copied);
  }
  std::vector<char> buf(kernel ? 0 : 1 << 20);
  while (result && !kernel) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = Fail(base::SysError("read", shown, errno));
      break;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        result = Fail(base::SysError("write", target, errno));
        break;
      }
      done += w;
    }
    copied += n;
    writeback.wrote(copied);
  }
  if (result && ::fsync(out) != 0) result = Fail(base::SysError("fsync", target, errno));
  if (::close(out) != 0 && result) result = Fail(base::SysError("close", target, errno));
  return result;
}

Status syncDir(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(base::SysError("open", folder, errno));
  Status result;
  if (::fsync(fd) != 0) result = Fail(base::SysError("fsync", folder, errno));
  ::close(fd);
  return result;
}

Result<std::string> stagingFolder(const std::string& storage) {
  const std::string incoming = base::JoinPath(base::JoinPath(storage, "releases"), ".incoming");
  TRY(base::MakeDirs(incoming, 0755));
  return base::MakeTempDir(incoming, "pub-");
}

void removeOrphanedStaging(Server& srv) {
  const std::string storage = srv.StoragePath();
  if (storage.empty() || !srv.Store) return;
  const std::string incoming = base::JoinPath(base::JoinPath(storage, "releases"), ".incoming");
  auto names = base::ListDir(incoming);
  if (!names) return;
  auto used = store::AllReleaseAssetPaths(*srv.Store, base::Context::Background());
  if (!used) return;  // Without the rows, nothing is known to be orphaned.
  std::set<std::string> kept;
  for (const std::string& path : *used) kept.insert(base::BaseName(base::DirName(path)));
  for (const std::string& name : *names) {
    if (!name.starts_with("pub-") || kept.contains(name)) continue;
    (void)base::RemoveAll(base::JoinPath(incoming, name));
  }
}

Result<store::Release> checkReplace(Server& srv, const base::Context& ctx, std::string_view tag,
                                    const store::Repo& repo, const store::Job& job) {
  if (job.ID == 0) return Fail(fail(403, "err.replaceToken"));
  auto pipeline = store::PipelineByID(*srv.Store, ctx, repo.ID, job.PipelineID);
  if (!pipeline) return Fail(fail(403, "err.replaceRef"));
  constexpr std::string_view kHeads = "refs/heads/";
  const std::string_view ref = pipeline->Ref;
  const std::string_view branch =
      ref.starts_with(kHeads) ? ref.substr(kHeads.size()) : std::string_view();
  if (branch.empty() || branch.starts_with("forks/")) return Fail(fail(403, "err.replaceRef"));
  auto branches = store::ProtectedPatterns(*srv.Store, ctx, repo.ID);
  if (!branches || access::BranchProtected(*branches, branch))
    return Fail(fail(403, "err.replaceRef"));
  auto tags = store::ProtectedTagPatterns(*srv.Store, ctx, repo.ID);
  if (!tags || access::BranchProtected(*tags, tag))
    return Fail(fail(403, "err.tagProtected", {std::string(tag)}));
  if (pipeline->Actor.empty()) return Fail(fail(403, "err.replaceActor"));
  auto actor = store::UserByUsername(*srv.Store, ctx, pipeline->Actor);
  if (!actor || actor->ID == 0) return Fail(fail(403, "err.replaceActor"));
  if (!actor->InstanceAdmin) {
    auto role = store::EffectiveRole(*srv.Store, ctx, actor->ID, repo.ID);
    if (!role || role->Rank() < 4) return Fail(fail(403, "err.replaceActor"));
  }
  const Error origin = fail(409, "err.replaceOrigin", {std::string(tag)});
  auto old = store::ReleaseByTag(*srv.Store, ctx, repo.ID, tag);
  if (!old) return Fail(origin);
  auto old_job_id = store::ReleaseJobID(*srv.Store, ctx, old->ID);
  if (!old_job_id || *old_job_id == 0) return Fail(origin);
  auto old_job = store::JobByID(*srv.Store, ctx, repo.ID, *old_job_id);
  if (!old_job) return Fail(origin);
  auto old_pipeline = store::PipelineByID(*srv.Store, ctx, repo.ID, old_job->PipelineID);
  if (!old_pipeline || old_pipeline->Ref != pipeline->Ref) return Fail(origin);
  return *old;
}

Status doReplace(Server& srv, const base::Context& ctx, std::string_view new_commit,
                 const store::Repo& repo, const store::Job& job, const store::Release& old) {
  auto paths = store::DeleteRelease(*srv.Store, ctx, old.ID);
  if (!paths) return Fail(opError(500, paths.error()));
  for (const std::string& path : *paths) removeAssetFile(srv, path);
  if (auto deleted = gitrepo::DeleteTag(ctx, srv.Git, TRY(repoDir(srv, repo)), old.Tag); !deleted)
    return Fail(opError(statusOf(deleted.error()), deleted.error()));
  refsChanged(srv, repo);
  auto pipeline = store::PipelineByID(*srv.Store, ctx, repo.ID, job.PipelineID);
  if (srv.Log) {
    srv.Log->Info("release audit", {{"action", "replace"},
                                    {"repo", repo.FullPath()},
                                    {"tag", old.Tag},
                                    {"old_commit", old.CommitSHA},
                                    {"new_commit", std::string(new_commit)},
                                    {"job", std::to_string(job.ID)},
                                    {"pipeline", std::to_string(job.PipelineID)},
                                    {"ref", pipeline ? pipeline->Ref : ""},
                                    {"actor", pipeline ? pipeline->Actor : ""}});
  }
  return {};
}

Result<std::int64_t> opPublishRelease(Server& srv, const base::Context& ctx,
                                      const store::Repo& repo, const store::User& user,
                                      const store::Job& job, const releaseRequest& req) {
  const std::string storage = srv.StoragePath();
  if (storage.empty()) return Fail(fail(503, "err.noStorage"));
  if (auto ok = names::ValidTag(req.Tag); !ok) return Fail(opError(400, ok.error()));
  // Names git itself refuses as a ref ("x.lock", ".x") fail here, before anything is copied.
  if (!names::GitRefName("refs/tags/" + req.Tag)) {
    return Fail(fail(400, "err.tag", {req.Tag}));
  }
  if (!releaseTextFits(req.Name, req.Body)) return Fail(fail(400, "err.releaseLong"));
  if (req.Commit.size() < 7 || req.Commit.size() > 64 || !hexText(req.Commit))
    return Fail(fail(400, "err.commitAbsent"));
  const std::string dir = TRY(repoDir(srv, repo));
  if (!gitrepo::HasCommit(ctx, srv.Git, dir, req.Commit)) {
    TRY(notCancelled(ctx));
    return Fail(fail(400, "err.commitMissing"));
  }
  // A branch and a tag never share a name: the tag would stand in for the branch in clones.
  if (gitrepo::HasBranch(ctx, srv.Git, dir, req.Tag)) {
    TRY(notCancelled(ctx));
    return Fail(fail(400, "err.tagIsBranch", {req.Tag}));
  }

  std::optional<store::Pipeline> pipeline;
  if (job.ID != 0) {
    if (auto p = store::PipelineByID(*srv.Store, ctx, repo.ID, job.PipelineID)) pipeline = *p;
  }
  std::optional<store::Release> replaced;
  if (gitrepo::HasTag(ctx, srv.Git, dir, req.Tag)) {
    if (!req.Replace) return Fail(fail(409, "err.tagExists", {req.Tag}));
    replaced = TRY(checkReplace(srv, ctx, req.Tag, repo, job));
  }
  const store::User actor = actingUser(srv, ctx, user, pipeline);
  TRY(mayCreateTag(srv, ctx, repo, actor, pipeline, req.Tag));
  const std::string name = req.Name.empty() ? req.Tag : req.Name;
  if (job.ID == 0 && !req.Assets.empty()) return Fail(fail(400, "err.assetsJob"));

  std::vector<srcAsset> assets;
  std::set<std::string> seen;
  for (const releaseAssetRequest& a : req.Assets) {
    const std::string asset_name = TRY(releaseAssetName(a.Name, a.Path));
    if (a.Path.empty() || asset_name.find("..") != std::string::npos ||
        !seen.insert(asset_name).second) {
      return Fail(fail(400, "err.assetName"));
    }
    assets.push_back(TRY(checkAsset(srv, ctx, job.PipelineID, a, asset_name)));
  }

  // Copies go to a folder of this request first, so a failed copy leaves any release to be
  // replaced untouched and a losing concurrent publication never touches the winner's files.
  std::string staging;
  if (!assets.empty()) {
    auto made = stagingFolder(storage);
    if (!made) return Fail(opError(500, made.error()));
    staging = *made;
  }
  auto drop_staging = [&] {
    if (!staging.empty()) (void)base::RemoveAll(staging);
  };
  for (const srcAsset& a : assets) {
    if (auto copied = copyReleaseFrom(a.Src.File, a.Name, base::JoinPath(staging, a.Name));
        !copied) {
      drop_staging();
      return Fail(shownAs(copied.error(), fail(500, "err.assetCopy")));
    }
  }
  if (replaced) {
    if (auto gone = doReplace(srv, ctx, req.Commit, repo, job, *replaced); !gone) {
      drop_staging();
      return Fail(gone.error());
    }
  }

  const std::string folder = tagFolder(storage, repo, req.Tag);
  std::vector<store::ReleaseAsset> stored;
  for (const srcAsset& a : assets)
    stored.push_back({a.Name, base::JoinPath(folder, a.Name), a.Src.Size});
  auto id = store::CreateRelease(*srv.Store, ctx, repo.ID, req.Tag, req.Commit, name, req.Body,
                                 user.ID, job.ID, stored);
  if (!id) {
    drop_staging();
    return Fail(opError(statusOf(id.error()), id.error()));
  }
  // The row names the files, so undoing removes the row first.
  auto undo = [&](const Error& why) -> Error {
    (void)store::DeleteRelease(*srv.Store, ctx, *id);
    for (const store::ReleaseAsset& a : stored) removeAssetFile(srv, a.StoragePath);
    drop_staging();
    return why;
  };
  if (!assets.empty()) {
    if (auto made = base::MakeDirs(folder, 0755); !made)
      return Fail(undo(shownAs(made.error(), fail(500, "err.assetCopy"))));
    for (const srcAsset& a : assets) {
      if (auto moved =
              base::Rename(base::JoinPath(staging, a.Name), base::JoinPath(folder, a.Name));
          !moved) {
        return Fail(undo(shownAs(moved.error(), fail(500, "err.assetCopy"))));
      }
    }
    drop_staging();
  }

  const std::string domain = srv.Cfg.Git.CommitEmailDomain;
  std::string tagger;
  std::string email;
  if (user.ID != 0) {
    tagger = user.Username;
  } else if (pipeline && !pipeline->Actor.empty()) {
    tagger = pipeline->Actor;
  }
  if (!tagger.empty()) email = tagger + "@" + domain;
  Status tagged = postReceive(
      srv,
      [&] {
        return gitrepo::Tag(ctx, srv.Git, dir, req.Tag, req.Commit, name, tagger, email,
                            srv.Cfg.Git.NoreplyEmail);
      },
      repo, user);
  if (!tagged) {
    if (auto live = notCancelled(ctx); !live) return Fail(undo(live.error()));
    return Fail(undo(fail(400, "err.tagFail", {tagged.error().Text()})));
  }

  // The tag's processing, with its push event, follows in the repository's order; the release's
  // event comes after it, waited for within the queue's bound.
  if (!settleRefs(srv, ctx, repo.ID) && srv.Log)
    srv.Log->Info("release event raised before the repository's changes were processed",
                  {{"repo", repo.FullPath()}, {"tag", req.Tag}});
  Dispatch(srv, repo.ID, releaseEvent(srv, req.Tag, name, req.Commit, repo, stored));
  return *id;
}

void createRelease(Server& srv, http::ResponseWriter& w, http::Request& r) {
  const base::Context& ctx = r.Context();
  // The caller before the repository: a refused caller is answered alike whether the repository
  // exists or not.
  const std::string token = tokenFrom(r);
  const bool job_token = token.size() >= 4 && token.starts_with(store::kJobTokenPrefix);
  store::User user;
  if (!job_token) {
    user = apiUser(r);
    // Only the path outside the gate meets a caller without an actor: it takes a job token (or
    // the SSH caller), and a personal token there is told so.
    if (user.ID == 0) return writeAPIErr(srv, w, r, fail(401, "err.jobTokenNeeded"));
  }
  auto repo = store::RepoByPath(*srv.Store, ctx, r.PathValue("owner"), r.PathValue("repo"));
  if (!repo) {
    if (!repo.error().Is(store::ErrNotFound))
      return writeAPIErr(srv, w, r, opError(500, repo.error()));
    // A job token opens only the repository of its running job, which exists.
    return writeAPIErr(srv, w, r,
                       job_token ? fail(401, "err.jobToken") : fail(404, "err.notFound"));
  }
  store::Job job;
  if (job_token) {
    auto found = store::RunningJobByToken(*srv.Store, ctx, token, repo->ID);
    if (!found) {
      // A lookup the store failed says nothing about the token.
      if (!found.error().Is(store::ErrNotFound))
        return writeAPIErr(srv, w, r, opError(500, found.error()));
      return writeAPIErr(srv, w, r, fail(401, "err.jobToken"));
    }
    job = *found;
  } else {
    auto role = store::EffectiveRole(*srv.Store, ctx, user.ID, repo->ID);
    if (!role) return writeAPIErr(srv, w, r, opError(500, role.error()));
    if (role->Rank() == 0 && repo->Visibility != "public")
      return writeAPIErr(srv, w, r, fail(404, "err.notFound"));
    if (role->Rank() < 4) return writeAPIErr(srv, w, r, fail(403, "err.onlyAdmin"));
  }
  auto body = readJSON(r);
  if (!body || !(body->is_object() || body->is_null())) return writeAPIErr(srv, w, r, errJSON());
  releaseRequest req;
  try {
    const nlohmann::json& b = *body;
    auto text = [&](const nlohmann::json& o, const char* key) {
      return o.contains(key) && !o[key].is_null() ? o[key].get<std::string>() : std::string();
    };
    if (b.is_object()) {
      req.Tag = text(b, "tag");
      req.Commit = text(b, "commit");
      req.Name = text(b, "name");
      req.Body = text(b, "body");
      req.Replace = b.contains("replace") && !b["replace"].is_null() && b["replace"].get<bool>();
      if (b.contains("assets") && !b["assets"].is_null()) {
        for (const nlohmann::json& a : b["assets"])
          req.Assets.push_back({text(a, "job"), text(a, "path"), text(a, "name")});
      }
    }
  } catch (const nlohmann::json::exception&) {
    return writeAPIErr(srv, w, r, errJSON());
  }
  auto id = opPublishRelease(srv, ctx, *repo, user, job, req);
  if (!id) return writeAPIErr(srv, w, r, id.error());
  writeJSON(w, 201, nlohmann::json{{"commit", req.Commit}, {"id", *id}, {"tag", req.Tag}});
}

}  // namespace wendrix::server
