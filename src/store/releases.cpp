// Release rows with their assets.
#include "store/releases.h"

#include "base/utf8.h"
#include "names/names.h"
#include "store/core.h"

namespace wendrix::store {

namespace {

// Stores releases in two tables, one row per release and one per asset file, and touches only the
// database. Creation and deletion change both tables in a single transaction, so a failure leaves
// neither half behind. Lookups read the release row first and then fill its assets with a second
// query by release id. The deleting functions hand back storage paths, since the files themselves
// are left to the caller. The column list here and the positions read by scanRelease must change
// together.
constexpr std::string_view kReleaseColumns = "id, repo_id, tag, commit_sha, name, body, created_at";

// Leaves Assets empty; ListReleases and ReleaseByTag fill it afterwards through releaseAssets.
Release scanRelease(const Row& r) {
  Release out;
  out.ID = r.Int(0);
  out.RepoID = r.Int(1);
  out.Tag = r.Text(2);
  out.CommitSHA = r.Text(3);
  out.Name = r.Text(4);
  out.Body = r.Text(5);
  out.CreatedAt = r.Time(6);
  return out;
}

// Callers pass 0 for "no author" or "no job"; the column then holds NULL instead of an id that
// names no row.
Value idOrNull(std::int64_t id) { return id == 0 ? Value() : Value(id); }

// A release without assets gives an empty list, not an error. The name order carries through to
// Release::Assets and to the paths DeleteRelease returns.
Result<std::vector<ReleaseAsset>> releaseAssets(Store& st, const base::Context& ctx,
                                                std::int64_t release_id) {
  std::vector<ReleaseAsset> out;
  TRY(st.Each(ctx,
              "SELECT name, storage_path, size FROM release_assets WHERE release_id = ? "
              "ORDER BY name",
              {release_id}, [&](const Row& r) -> Status {
                // Filled by position, so the selected columns must keep the field order of
                // ReleaseAsset.
                out.push_back({r.Text(0), r.Text(1), r.Int(2)});
                return {};
              }));
  return out;
}

}  // namespace

Result<std::int64_t> CreateRelease(Store& st, const base::Context& ctx, std::int64_t repo_id,
                                   std::string_view tag, std::string_view commit_sha,
                                   std::string_view name, std::string_view body,
                                   std::int64_t author_id, std::int64_t job_id,
                                   const std::vector<ReleaseAsset>& assets) {
  TRY(names::ValidTag(tag));
  // The name is counted in characters and the notes in bytes: 200 two-byte letters pass as a name,
  // but count as 400 towards the notes' 65536. Values exactly at a limit pass.
  if (base::RuneCount(name) > kReleaseNameMax || body.size() > kReleaseBodyMax) {
    return Fail(Error::Localised("err.releaseLong"));
  }
  return st.TxValue<std::int64_t>(ctx, [&](Conn& c) -> Result<std::int64_t> {
    // The id comes from the table's sequence, past every release id ever handed out.
    auto res = c.Exec(
        ctx,
        "INSERT INTO releases (repo_id, tag, commit_sha, name, body, author_id, "
        "job_id, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        {repo_id, tag, commit_sha, name, body, idOrNull(author_id), idOrNull(job_id), now()});
    if (!res) {
      // Only a clash on the release row itself becomes the tag message; other database errors go
      // through unchanged.
      if (isUniqueViolation(res.error()))
        return Fail(Error::Localised("err.tagExists", {std::string(tag)}));
      return Fail(res.error());
    }
    // A failure here, such as a repeated asset name, also undoes the release row inserted above.
    for (const ReleaseAsset& a : assets)
      TRY(c.Exec(ctx,
                 "INSERT INTO release_assets (release_id, name, storage_path, size) "
                 "VALUES (?, ?, ?, ?)",
                 {res->last_insert_id, a.Name, a.StoragePath, a.Size}));
    return res->last_insert_id;
  });
}

Result<std::vector<Release>> ListReleases(Store& st, const base::Context& ctx,
                                          std::int64_t repo_id) {
  std::vector<Release> out;
  TRY(st.Each(ctx,
              "SELECT " + std::string(kReleaseColumns) +
                  " FROM releases WHERE repo_id = ? ORDER BY id DESC",
              {repo_id}, [&](const Row& r) -> Status {
                out.push_back(scanRelease(r));
                return {};
              }));
  // One further query per release: 30 releases take 31 queries.
  for (Release& r : out) r.Assets = TRY(releaseAssets(st, ctx, r.ID));
  return out;
}

Result<Release> ReleaseByTag(Store& st, const base::Context& ctx, std::int64_t repo_id,
                             std::string_view tag) {
  auto row = TRY(st.QueryRow(
      ctx,
      "SELECT " + std::string(kReleaseColumns) + " FROM releases WHERE repo_id = ? AND tag = ?",
      {repo_id, tag}));
  Release out = scanRelease(row);
  out.Assets = TRY(releaseAssets(st, ctx, out.ID));
  return out;
}

Result<std::string> DeleteReleaseAsset(Store& st, const base::Context& ctx, std::int64_t release_id,
                                       std::string_view name) {
  // The path is read before the delete because it is gone with the row; a missing asset ends here
  // with ErrNotFound.
  auto row = TRY(
      st.QueryRow(ctx, "SELECT storage_path FROM release_assets WHERE release_id = ? AND name = ?",
                  {release_id, name}));
  TRY(st.Exec(ctx, "DELETE FROM release_assets WHERE release_id = ? AND name = ?",
              {release_id, name}));
  return row.Text(0);
}

Result<std::vector<std::string>> DeleteRelease(Store& st, const base::Context& ctx,
                                               std::int64_t release_id) {
  // Assets are only ever added with their release, so the list read here cannot grow before
  // the transaction removes it.
  auto assets = TRY(releaseAssets(st, ctx, release_id));
  TRY(st.Tx(ctx, [&](Conn& c) -> Status {
    TRY(c.Exec(ctx, "DELETE FROM release_assets WHERE release_id = ?", {release_id}));
    TRY(c.Exec(ctx, "DELETE FROM releases WHERE id = ?", {release_id}));
    return {};
  }));
  // Reached only once the transaction has succeeded, so a caller never gets paths of files whose
  // rows are still there.
  std::vector<std::string> paths;
  for (const ReleaseAsset& a : assets) paths.push_back(a.StoragePath);
  return paths;
}

Result<std::int64_t> ReleaseJobID(Store& st, const base::Context& ctx, std::int64_t release_id) {
  auto row = st.QueryRow(ctx, "SELECT job_id FROM releases WHERE id = ?", {release_id});
  if (!row) {
    // Replaces ErrNotFound with a plain error, so that callers testing for ErrNotFound do not take
    // a missing release for an ordinary absence.
    if (row.error().Is(ErrNotFound)) return Fail(Error("release has no row"));
    return Fail(row.error());
  }
  return row->Int(0);
}

// The query sets no order, so callers must not rely on one.
Result<std::vector<std::string>> AllReleaseAssetPaths(Store& st, const base::Context& ctx) {
  auto rows = TRY(st.Query(ctx, "SELECT storage_path FROM release_assets"));
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (const Row& row : rows) out.push_back(row.Text(0));
  return out;
}

}  // namespace wendrix::store
